#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, fuzz/*_fuzz.cpp) and runs each over its corpus in
# fuzz/corpus/<name>/ for a short time. The targets of the sanitizer build (build-asan/, made by
# VX_SANITIZE=1 scripts/test.sh) are used when it exists; otherwise they are built in build-fuzz/.
#   scripts/fuzz.sh                  every target for FUZZ_SECONDS (default 5) seconds
#   FUZZ_SECONDS=180 scripts/fuzz.sh ini_fuzz sql_text_fuzz     the named targets, longer
#   FUZZ_SEED=0 scripts/fuzz.sh      a random seed (default 1: a run that passed here passes again
#                                    in CI, where the machine only goes less far along the same way)
# New inputs found on the way go to a scratch folder, not into the repository. A crash, a
# sanitizer report or a broken property fails the script; the input is left in <build>/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh || { echo "fuzz.sh: run as root once to install packages" >&2; exit 1; }
fi

seconds=${FUZZ_SECONDS:-5}
seed=${FUZZ_SEED:-1}
if grep -qs '^VX_FUZZ:BOOL=ON' build-asan/CMakeCache.txt; then
  # The sanitizer build of scripts/test.sh is instrumented for libFuzzer: its targets are used.
  build=build-asan
else
  build=build-fuzz
  # Only the libraries the targets link are built; a light optimisation keeps the build short.
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF \
    -DVX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
    >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/crashes"
failed=()
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/$target
  mkdir -p "$scratch/$target"
  start=$(date +%s)
  if "$build/bin/$target" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
      "$scratch/$target" "$corpus" >"$scratch/$target.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
    echo "fuzz.sh: $target: ${runs:-?} runs in $(($(date +%s) - start)) s, no fault"
  else
    failed+=("$target")
    echo "fuzz.sh: $target FAILED; its output:" >&2
    tail -n 60 "$scratch/$target.log" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
