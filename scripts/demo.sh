#!/usr/bin/env bash
# The road of patient messages on the embedded default, from a bare Debian 12 machine (as root):
#   - installs every package the project needs and builds the service and its tools;
#   - creates an embedded Firebird master database and two practice databases in build/demo/,
#     registers both practices in the master (credentials stored in a protected form) and gives
#     each the vendor account of the simulator, appointments with their reminders, and queued
#     messages of every kind: voice calls, an e-mail, a text and an e-mail broadcast;
#   - starts the vendor/portal/subscription simulator on a loopback port;
#   - runs VX_Msg_Service over the zone twice: first one tick (the start with its status rows;
#     tick 0 runs every step: the messages are posted, credits recorded, standing orders swept),
#     then, once the simulated vendor has had time to deliver (its clock moved on, the sending
#     dates written back as if hours had passed), DEMO_TICKS ticks from the next report tick
#     (default 1): the delivery reports come in and the appointments are confirmed;
#   - prints the log, then a summary: messages by stage, appointments by confirmation status,
#     credits recorded and checklist tasks created, and what the simulator received.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target VX_Msg_Service vx-sim vx-register-practice

source scripts/demo-site.sh

echo "== running VX_Msg_Service --config $demo/vxsetup.ini --ticks 1 (tick 0 runs every step)"
set +e
"$bin/VX_Msg_Service" --config "$demo/vxsetup.ini" --ticks 1
rc=$?
set -e
echo "   exit code $rc"

echo "== the vendor delivers: its clock moves on 10 minutes; the orders were sent 11 hours ago"
control POST advance '{"seconds": 600}'
for p in practice1 practice2; do
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<'EOF' >/dev/null
UPDATE MSGCTR_ARCHIVE SET SENT_DATE = DATEADD(-11 HOUR TO SENT_DATE) WHERE STAGE = 1;
UPDATE MSGCTR_BROADCAST SET SENT_DATE = DATEADD(-11 HOUR TO SENT_DATE) WHERE STAGE = 1;
COMMIT;
EOF
done

ticks=${DEMO_TICKS:-1}
# The next tick is report tick 60 (reports every 60 ticks with up to 10 practices): the operator
# sets the counter in the configuration, and the service takes it over at its next start.
sed -i -e '/^TIMER_ITERATION=/d' -e '/^\[VX_Msg_Service.exe\]/a TIMER_ITERATION=59' "$demo/vxsetup.ini"
echo "== running VX_Msg_Service --config $demo/vxsetup.ini --ticks $ticks (from report tick 60)"
set +e
"$bin/VX_Msg_Service" --config "$demo/vxsetup.ini" --ticks "$ticks"
rc2=$?
set -e
echo "   exit code $rc2"
[ "$rc" -eq 0 ] && rc=$rc2

echo "== the service log ($demo/logs/)"
cat "$demo"/logs/*.log | tr -d '\r' | sed 's/^/   /'

echo "== summary of each practice"
for p in practice1 practice2; do
  echo "-- $p"
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<'EOF' | sed '/^$/d; s/^/   /'
SELECT SERVICE_NAME, SERVICE_STATUS, LAST_EVENT_NUM FROM VXSERVICE;
SELECT 'MSGCTR_ARCHIVE' AS QUEUE, STAGE, CONTACT_MODE, COUNT(*) AS MESSAGES FROM MSGCTR_ARCHIVE
  GROUP BY STAGE, CONTACT_MODE;
SELECT 'MSGCTR_BROADCAST' AS QUEUE, STAGE, COUNT(*) AS MESSAGES FROM MSGCTR_BROADCAST
  GROUP BY STAGE;
SELECT CONFIRM_STATUS, COUNT(*) AS APPOINTMENTS FROM SCHEDULE GROUP BY CONFIRM_STATUS;
SELECT COUNT(*) AS CREDITS_RECORDED, SUM(USAGE_AMOUNT) AS CREDITS FROM MSGCTR_USAGE
  WHERE USAGE_PURPOSE = 'PURCHASE';
SELECT COUNT(*) AS TASKS_CREATED FROM CHECK_LIST_ITEM;
EOF
done

echo "== the service's state ($demo/vxsetup.ini.state/service.state)"
grep -v '^;' "$demo/vxsetup.ini.state/service.state" | sed 's/^/   /' || echo "   (none)"

kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
trap - EXIT
echo "== what the simulator received"
sed 's/^/   /' "$demo/sim/out.txt" | grep -v '^   [a-z_]*=' || true
exit "$rc"
