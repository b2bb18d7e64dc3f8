#!/usr/bin/env bash
# The long version of the fault-injection tests (tests/faults): the program killed with SIGKILL
# at random points of a dispatch run hundreds of times, the database servers killed under it and
# the vendor failing at every step, repeated. Not part of CI (it runs for many minutes); run it
# before a release or after a change to the message road.
#
#   scripts/soak.sh [build-dir]        default build/ (built by scripts/test.sh or cmake)
#
# Environment: VX_SOAK_KILLS (default 300) kills in the SIGKILL run, VX_SOAK_SEED to replay one
# sequence of kill delays, VX_SOAK_REPEAT (default 5) repetitions of the other fault tests.
# Without VX_TEST_* variables it starts the database test servers as scripts/test.sh does (root
# only) and stops them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
tests="$build/bin/faults_tests"
if [ ! -x "$tests" ]; then
  echo "soak.sh: $tests is missing; build first (cmake --build $build --target faults_tests)" >&2
  exit 2
fi

# Servers the caller already runs (the VX_TEST_* variables of `test-servers.sh env`) are used as
# they are; otherwise the script starts its own and stops them at the end.
# A port alone (exported before the servers were started) is not enough: without the user and
# password the tests would leave MariaDB out, and starting servers here could stop another's.
if [ -n "${VX_TEST_MYSQL_PORT:-}" ] && [ -z "${VX_TEST_MYSQL_USER:-}" ]; then
  echo "soak.sh: VX_TEST_MYSQL_PORT is set without the other variables;" \
    'eval "$(bash scripts/test-servers.sh env)" first' >&2
  exit 2
fi
if [ -z "${VX_TEST_MYSQL_USER:-}" ] && [ "$(id -u)" -eq 0 ]; then
  trap 'bash scripts/test-servers.sh stop' EXIT
  bash scripts/test-servers.sh start
  eval "$(bash scripts/test-servers.sh env)"
fi
export VX_SOURCE_DIR="$PWD"

started=$(date +%s)
export VX_SOAK_KILLS="${VX_SOAK_KILLS:-300}"
echo "soak: SIGKILL run with $VX_SOAK_KILLS kills"
"$tests" --gtest_filter='SigkillTest.*'

repeat="${VX_SOAK_REPEAT:-5}"
echo "soak: every other fault test, $repeat times"
"$tests" --gtest_filter='-SigkillTest.*' --gtest_repeat="$repeat"

echo "soak: finished in $(($(date +%s) - started)) s"
