#!/usr/bin/env python3
"""Build-time check of the folder layers (run by the build for each folder's target).

Usage: check-layers.py --root SRC --map LAYERS --target NAME --stamp FILE

LAYERS is written by CMake (cmake/layers.cmake): one line per target, "name|folder|dep dep ...",
naming the target's own folder and the targets it links. The check fails (and the build with it)
when the declared links form a cycle, or when a source or header of NAME's folder includes a
header of another layer's folder that NAME does not link: a folder may use only the folders below
it that it links. On success it touches FILE.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_map(path):
    layers = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, folder, deps = line.split("|")
            layers[name] = (folder, deps.split())
    return layers


def find_cycle(layers):
    """A list of target names that closes a cycle of links, or None."""
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in layers[name][1]:
            if dep not in layers:
                continue
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(layers):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


def owner(path, folders):
    """The layer folder that holds `path` (its own folder, when that is a layer), or None."""
    folder = os.path.dirname(path)
    return folder if folder in folders else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()

    layers = read_map(args.map)
    cycle = find_cycle(layers)
    if cycle:
        print("error: the folder layers link in a cycle: " + " -> ".join(cycle), file=sys.stderr)
        return 1
    folder, deps = layers[args.target]
    folder_of = {name: entry[0] for name, entry in layers.items()}
    allowed = {folder} | {folder_of[d] for d in deps if d in folder_of
}
    folders = set(folder_of.values())

    errors = []
    here = os.path.join(args.root, folder)
    for name in sorted(os.listdir(here)):
        if not name.endswith((".h", ".cpp")):
            continue
        relative = folder + "/" + name
        with open(os.path.join(here, name), errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                layer = owner(included, folders)
                if layer is None or layer in allowed:
                    continue
                errors.append(
                    "%s:%d: error: %s includes %s, but %s does not link the layer of %s"
                    % (relative, number, relative, included, args.target, layer))
    if errors:
        for error in errors:
            print(error, file=sys.stderr)
        print("%s (%s) may include only its own folder and the layers it links: %s"
              % (args.target, folder, ", ".join(sorted(allowed))), file=sys.stderr)
        return 1
    with open(args.stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
