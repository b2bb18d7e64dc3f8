#!/usr/bin/env bash
# Builds the tests of the service host, the cycle, the event manager and the logger with
# ThreadSanitizer in build-tsan/ and runs them (labels service, cycle, evtmgr, logging). Any data
# race or other report fails the run. Not part of CI (the build takes several minutes).
#   scripts/tsan.sh            all four labels
#   scripts/tsan.sh service    the named labels only
set -euo pipefail
cd "$(dirname "$0")/.."

# A port alone (exported before the servers were started) is not enough: without the user and
# password the tests would leave MariaDB out, and starting servers here could stop another's.
if [ -n "${VX_TEST_MYSQL_PORT:-}" ] && [ -z "${VX_TEST_MYSQL_USER:-}" ]; then
  echo "tsan.sh: VX_TEST_MYSQL_PORT is set without the other variables;" \
    'eval "$(bash scripts/test-servers.sh env)" first' >&2
  exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh || { echo "tsan.sh: run as root once to install packages" >&2; exit 1; }
fi

build=build-tsan
labels=("$@")
[ ${#labels[@]} -eq 0 ] && labels=(service cycle evtmgr logging)
targets=()
for label in "${labels[@]}"; do targets+=("${label}_tests"); done

cmake -S . -B "$build" -G Ninja -DVX_TSAN=ON -DVX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Tsan \
  -DCMAKE_CXX_FLAGS_TSAN="-O1 -g" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" vx-sim

# A report makes the test process exit with status 66 at its end, so CTest counts it as failed.
# Data races are detected; the lock-order (deadlock) detector is off: the embedded Firebird
# engine takes its own locks in orders it reports by the thousand (every report inside
# libEngine12.so and libfbclient.so), and holds more than the 64 locks per thread the detector can
# follow, which stops the process ("CHECK failed: sanitizer_deadlock_detector.h:63").
export TSAN_OPTIONS=${TSAN_OPTIONS:-detect_deadlocks=0:history_size=4:exitcode=66}
# Servers the caller already runs (the VX_TEST_* variables of `test-servers.sh env`) are used as
# they are and left running; otherwise the script starts its own and stops them at the end.
if [ -n "${VX_TEST_MYSQL_USER:-}" ]; then
  echo "tsan.sh: using the running test servers (MariaDB port ${VX_TEST_MYSQL_PORT:-?})" >&2
elif [ "$(id -u)" -eq 0 ]; then
  trap 'bash scripts/test-servers.sh stop' EXIT
  bash scripts/test-servers.sh start
  eval "$(bash scripts/test-servers.sh env)"
else
  echo "tsan.sh: not root, database servers not started; tests that need them are skipped" >&2
fi
pattern=$(IFS='|'; echo "^(${labels[*]})\$")
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 -L "$pattern"
