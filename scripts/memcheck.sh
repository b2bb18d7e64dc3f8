#!/usr/bin/env bash
# Runs the real program under valgrind (memcheck) for 100 ticks over the demo's site (an embedded
# Firebird master, two practices with queued messages of every kind, the simulator as vendor,
# portal and subscription service): the delayed start, the core timer's ticks, the dispatch,
# report, credit and standing-order steps, then a stop by SIGTERM. Any memory error or leak of
# ours fails the run; reports from inside the database clients are suppressed
# (scripts/memcheck.supp, each entry explained there). Not part of CI (it takes minutes).
#   MEMCHECK_TICKS=N        ticks to run (default 100)
#   MEMCHECK_INTERVAL_MS=N  milliseconds between ticks (default 200)
#   MEMCHECK_OPTIONS=...    further valgrind options (e.g. --track-origins=yes)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target VX_Msg_Service vx-sim vx-register-practice

DEMO_DIR=$root/build/memcheck
source scripts/demo-site.sh

ticks=${MEMCHECK_TICKS:-100}
interval=${MEMCHECK_INTERVAL_MS:-200}
report=$demo/memcheck.txt
# The tick counter the service keeps in its state folder: the number of the last tick run.
last_tick() {
  sed -n 's/^TIMER_ITERATION=\([0-9-]*\).*/\1/p' "$demo/vxsetup.ini.state/service.state" 2>/dev/null |
    tail -n 1
}

echo "== running VX_Msg_Service under valgrind for $ticks ticks, one every $interval ms"
start=$(date +%s)
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  --num-callers=40 --suppressions="$root/scripts/memcheck.supp" --gen-suppressions=all \
  --log-file="$report" ${MEMCHECK_OPTIONS:-} \
  "$bin/VX_Msg_Service" --config "$demo/vxsetup.ini" --delay-start 0 --tick-interval "$interval" &
service_pid=$!

# After the first tick the vendor delivers (its clock moves on, the orders were sent hours ago),
# so that the report tick (60) brings the delivery reports in.
delivered=0
deadline=$((start + 3600))
while kill -0 "$service_pid" 2>/dev/null; do
  tick=$(last_tick)
  if [ "$delivered" -eq 0 ] && [ "${tick:--1}" -ge 1 ]; then
    control POST advance '{"seconds": 600}'
    for p in practice1 practice2; do
      isql-fb -q -u SYSDBA "$demo/$p.fdb" <<'SQL' >/dev/null
UPDATE MSGCTR_ARCHIVE SET SENT_DATE = SENT_DATE - 11.0 / 24 WHERE STAGE = 1;
UPDATE MSGCTR_BROADCAST SET SENT_DATE = SENT_DATE - 11.0 / 24 WHERE STAGE = 1;
COMMIT;
SQL
    done
    delivered=1
  fi
  if [ "${tick:--1}" -ge $((ticks - 1)) ]; then
    kill -TERM "$service_pid"
    break
  fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "memcheck.sh: $ticks ticks did not run within an hour; stopping" >&2
    kill -TERM "$service_pid"
    break
  fi
  sleep 1
done
set +e
wait "$service_pid"
rc=$?
set -e
echo "   $(($(last_tick) + 1)) ticks in $(($(date +%s) - start)) s, exit code $rc"

echo "== the practices afterwards"
for p in practice1 practice2; do
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<'SQL' | sed '/^$/d; s/^/   /'
SELECT 'MSGCTR_ARCHIVE' AS QUEUE, STAGE, COUNT(*) AS MESSAGES FROM MSGCTR_ARCHIVE GROUP BY STAGE;
SELECT CONFIRM_STATUS, COUNT(*) AS APPOINTMENTS FROM SCHEDULE GROUP BY CONFIRM_STATUS;
SQL
done
echo "== valgrind's summary ($report)"
sed -n '/HEAP SUMMARY/,$p' "$report" | sed 's/^==[0-9]*== /   /'
if [ "$rc" -ne 0 ]; then
  echo "memcheck.sh: FAILED (exit code $rc; 99: memcheck found errors, see $report)" >&2
  exit 1
fi
echo "memcheck.sh: no error"
