#!/usr/bin/env bash
# Every figure of the project in one command:
#
#   bash bench/run.sh
#
# Builds the benchmarks in Release (build-rel/, or $VX_BENCH_BUILD), starts the Firebird and
# MariaDB servers they need (scripts/test-servers.sh with a state folder of its own unless
# VX_TEST_STATE is set; servers it started are stopped at the end), runs each benchmark and prints
# one line per figure:
#
#   what | value | floor measured in the same run | ratio R
#
# For times the ratio is value/floor (lower is better); for throughputs it is value/floor
# (higher is better). Raw output goes to $VX_BENCH_OUT (default build-rel/bench-out/).
# TICK_BENCH_ARGS passes options to tick_bench's tick figures (for instance "--sizes=1,10"),
# RSS_TICKS the tick counts of its memory figures (default "1000,10000"), RSS_PRACTICES the
# practice counts of its memory-per-practice figures (default "100 1000"; each in a process of its
# own),
# DISPATCH_BENCH_ARGS the arguments of dispatch_bench ("practices messages repetitions"),
# ZONE_BENCH_ARGS options of zone_bench (for instance "--practices=10 --latencies=0,100").
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VX_BENCH_BUILD:-$root/build-rel}"
out="${VX_BENCH_OUT:-$build/bench-out}"
mkdir -p "$out"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
echo "bench: building in $build (Release)" >&2
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  >"$out/cmake.log"
cmake --build "$build" -j2 --target query_bench http_bench vendor_post_bench dispatch_bench \
  tick_bench zone_bench vx-sim \
  >"$out/build.log"

export VX_TEST_STATE="${VX_TEST_STATE:-/tmp/vx-bench-servers-$(id -u)}"
export VX_TEST_FB_PORT="${VX_TEST_FB_PORT:-23091}" VX_TEST_MYSQL_PORT="${VX_TEST_MYSQL_PORT:-23391}"
servers="$root/scripts/test-servers.sh"
started=0
if ! bash "$servers" status | grep -q "MariaDB: running" ||
  ! bash "$servers" status | grep -q "Firebird: running"; then
  started=1
fi
bash "$servers" start
eval "$(bash "$servers" env)"
if [ "$started" = 1 ]; then trap 'bash "$servers" stop' EXIT; fi
export VX_SOURCE_DIR="$root"

bin="$build/bin"
run() {
  local name="$1"
  shift
  echo "bench: running $name" >&2
  "$bin/$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
    >"$out/$name.txt" 2>&1
}
run query_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
run http_bench
run vendor_post_bench
echo "bench: running dispatch_bench" >&2
# shellcheck disable=SC2086
"$bin/dispatch_bench" ${DISPATCH_BENCH_ARGS:-} >"$out/dispatch_bench.txt" 2>&1 ||
  echo "bench: dispatch_bench failed, see $out/dispatch_bench.txt" >&2
echo "bench: running tick_bench" >&2
# shellcheck disable=SC2086
"$bin/tick_bench" --rss-ticks= ${TICK_BENCH_ARGS:-} | tee "$out/tick_bench.txt" >&2
# The memory figures in a process of their own: a process's peak RSS would otherwise be that of
# the 1,000-practice ticks before them.
"$bin/tick_bench" --sizes= --rss-ticks="${RSS_TICKS:-1000,10000}" | tee -a "$out/tick_bench.txt" >&2
for practices in ${RSS_PRACTICES:-100 1000}; do
  "$bin/tick_bench" --sizes= --rss-ticks= --rss-practices="$practices" |
    tee -a "$out/tick_bench.txt" >&2
done

echo "bench: running zone_bench" >&2
# shellcheck disable=SC2086
"$bin/zone_bench" ${ZONE_BENCH_ARGS:-} | tee "$out/zone_bench.txt" >&2 ||
  echo "bench: zone_bench failed" >&2

python3 - "$out" <<'EOF'
import json, sys, os
out = sys.argv[1]

def load(name):
    with open(os.path.join(out, name + ".json")) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            print(f"{name}: {b['name']} failed: {b.get('error_message')}")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
            continue
        # Benchmarks timed in real time carry "/real_time" in their names.
        runs[b.get("run_name", b["name"]).removesuffix("/real_time")] = b
    return runs

def figure(what, value, floor, unit, higher_is_better=False):
    ratio = value / floor if floor else float("nan")
    print(f"{what} | {value:.3f} {unit} | {floor:.3f} {unit} | ratio {ratio:.2f}")

print("what | value | floor (same run) | ratio")
q = load("query_bench")
for name, layer in sorted(q.items()):
    if name.endswith("/layer") and name[:-6] + "/bare" in q:
        bare = q[name[:-6] + "/bare"]
        figure(f"query layer {name[:-6]} (time per operation, target <= 1.3)",
               layer["real_time"], bare["real_time"], layer["time_unit"])

h = load("http_bench")
for arg, label in (("0", "on a kept connection, against a bare keep-alive libcurl loop"),
                   ("1", "a new connection each, against a bare loop with a new handle each")):
    client = h.get("BM_ClientPost/" + arg)
    floor = h.get("BM_BareCurlPost/" + arg)
    if client and floor:
        figure(f"HTTPS client order posts (a new client object per post) {label} "
               "(posts per second)", client["items_per_second"], floor["items_per_second"], "/s")

v = load("vendor_post_bench")
for engine, bare, label in (("BM_EnginePostMessage", "BM_FloorOrderPost", "order posts"),
                            ("BM_EnginePostReportRequest", "BM_FloorReportPost",
                             "report requests")):
    if engine in v and bare in v:
        figure(f"engine {label} against a keep-alive libcurl loop after the same account reads "
               "(per second, target >= 0.9)", v[engine]["items_per_second"],
               v[bare]["items_per_second"], "/s")

for name in ("dispatch_bench", "tick_bench", "zone_bench"):
    with open(os.path.join(out, name + ".txt")) as f:
        for line in f:
            if line.startswith("FIGURE "):
                what, value, floor, ratio = [p.strip() for p in line[7:].split("|")]
                print(f"{what} | {value} | {floor} | ratio {ratio}")
EOF
