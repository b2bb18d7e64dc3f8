#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            normal build in build/
#   VX_SANITIZE=1 scripts/test.sh   AddressSanitizer + UBSan build with clang in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh || { echo "test.sh: run as root once to install packages" >&2; exit 1; }
fi

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${VX_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  # Built with clang, so that every CI run builds the whole project with both compilers; the
  # libraries are also instrumented for libFuzzer (VX_FUZZ), so that scripts/fuzz.sh runs its
  # targets from this build instead of a third one.
  flags=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug
         -DVX_SANITIZE=ON -DVX_FUZZ=ON)
  # A folder left configured for another compiler (g++ made this build before) starts afresh.
  if [ -f "$build/CMakeCache.txt" ] &&
      ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  # Address and undefined-behaviour errors fail the run. The leak check at exit is off: its
  # thread tracer crashes (signal 11 inside LeakSanitizer) in some processes that ran the embedded
  # Firebird engine, which would fail tests that passed.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
# The database servers the tests use (loopback only), stopped again however the run ends.
if [ "$(id -u)" -eq 0 ]; then
  trap 'bash scripts/test-servers.sh stop' EXIT
  bash scripts/test-servers.sh start
  eval "$(bash scripts/test-servers.sh env)"
else
  echo "test.sh: not root, database servers not started; tests that need them are skipped" >&2
fi

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
