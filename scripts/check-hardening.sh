#!/usr/bin/env bash
# Checks that each program given was built with the hardening the build promises: a
# position-independent executable, full RELRO with every symbol bound at start, the stack
# protector and checked (fortified) buffer functions. Reads the binaries with readelf.
#   scripts/check-hardening.sh PROGRAM...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
failed=0
for program in "$@"; do
  header=$(readelf -W -h "$program")
  dynamic=$(readelf -W -d "$program")
  segments=$(readelf -W -l "$program")
  symbols=$(readelf -W --dyn-syms "$program")
  problems=()
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" || problems+=("not a position-independent executable")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no RELRO segment")
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    problems+=("symbols not bound at start (no BIND_NOW)")
  grep -q '__stack_chk_fail' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
  grep -Eq '__[a-z_]+_chk(@|$)' <<<"$symbols" || problems+=("no fortified functions (__*_chk)")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$program: hardened (PIE, full RELRO, BIND_NOW, stack protector, fortified functions)"
  else
    for problem in "${problems[@]}"; do echo "$program: $problem" >&2; done
    failed=1
  fi
done
exit $failed
