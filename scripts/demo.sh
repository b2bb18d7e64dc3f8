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
#
# A step of the cycle that this build does not have yet says so in the log (a WARNING line).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target VX_Msg_Service vx-sim vx-register-practice

bin=$root/build/bin
demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/logs" "$demo/sim"

# One private Firebird root and lock folder for every process that opens the demo files.
export VX_FIREBIRD_ROOT=$demo/firebird
eval "$(bash scripts/firebird-env.sh)"

echo "== creating the master and two practice databases (embedded Firebird) in $demo"
bash scripts/create-db.sh firebird master "$demo/MASTER.FDB" >/dev/null
for p in practice1 practice2; do
  bash scripts/create-db.sh firebird practice "$demo/$p.fdb" >/dev/null
done

echo "== starting the simulator"
"$bin/vx-sim" --port 0 --state-dir "$demo/sim" --orders-file "$demo/sim/orders.json" \
  >"$demo/sim/out.txt" 2>"$demo/sim/err.txt" &
sim_pid=$!
trap 'kill -TERM $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^READY' "$demo/sim/out.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q '^READY' "$demo/sim/out.txt" || { cat "$demo/sim/err.txt" >&2; exit 1; }
vendor_url=$(sed -n 's/^vendor_url=//p' "$demo/sim/out.txt")
portal_url=$(sed -n 's/^portal_url=//p' "$demo/sim/out.txt")
ca_file=$(sed -n 's/^ca_file=//p' "$demo/sim/out.txt")
echo "   vendor at $vendor_url"

# The master password is stored in the cloud form; embedded Firebird does not check it.
cloud=$(echo "demo-master" | "$bin/VX_Msg_Service" encrypt-password | sed -n 's/^cloud: //p')
cat >"$demo/vxsetup.ini" <<EOF
[IB]
MasterProvider=InterBase
NetPathMaster=$demo/
MasterDBName=MASTER.FDB
UsrMaster=SYSDBA
PwdMaster=$cloud
Zone=1

[SYSTEM]
NetPath=$demo/

[VX_Msg_Service.exe]
UseTextLogger=1
DebugLevel=INFO
LogPathOverride=$demo/logs/
CABundle=$ca_file
PortalURL=$portal_url
EOF

echo "== registering the practices in the master"
register() {  # name corvane-id offset file
  echo "demo-practice" | "$bin/vx-register-practice" --config "$demo/vxsetup.ini" \
    --name "$1" --corvane-id "$2" --offset "$3" --is-ds 1 --respect-ds 1 \
    --user SYSDBA --password-stdin --password-form current \
    --database MEDICAL --path "$demo/" --db-name "$4" \
    --database DOCUMENT --path "$demo/" --db-name "$4"
}
register "Riverside Family Practice" 1001 0 practice1.fdb
register "Hillcrest Pediatrics" 1002 -60 practice2.fdb

echo "== giving each practice the vendor account, appointments and queued messages"
# Appointments: 11 and 12 booked together under one reminder (the call to ...0101, answered with
# key 1, confirms both), 13 under a reminder left on voice mail (...0103), 14 under the e-mail.
# The template "Annual Visit" carries one standing order (a follow-up task).
for p in practice1 practice2; do
  reg=100200; [ "$p" = practice2 ] && reg=100300
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<EOF >/dev/null
INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, LOGIN_URL)
  VALUES ('BLI', 1, 'vxdemo', 'vxdemo-pass', '$vendor_url');
INSERT INTO USER_REGISTERED (ID, REG_NUMBER, A_1) VALUES (1, $reg, 'office@$p.example');
INSERT INTO USERPREFERENCE (ID, TIME_OFFSET, PATIENT_AUTOTASKS_SWEEP_DAYS) VALUES (1, '-300', 7);
INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (501, 'Annual Visit');
INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, WORKFLOW_NOTE,
  WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID, TASK_DESCRIPTION)
  VALUES (1, 'PHYSICAL', 501, 'Followup', 'Review the visit in 6 weeks', 0, 2, 100,
          'Bring the list of medicines');
INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, CODE1,
  CONFIRM_STATUS) VALUES (11, 501, CURRENT_DATE + 3 + TIME '09:00', CURRENT_DATE + 3, 41, 3,
  'Annual Visit', 'AV', 'Booked');
INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, CODE1,
  CONFIRM_STATUS) VALUES (12, 502, CURRENT_DATE + 3 + TIME '09:30', CURRENT_DATE + 3, 41, 3,
  'Annual Visit', 'AV', 'Booked');
INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, CODE1,
  CONFIRM_STATUS) VALUES (13, 503, CURRENT_DATE + 4 + TIME '10:00', CURRENT_DATE + 4, 41, 3,
  'Annual Visit', 'AV', 'Booked');
INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, DATE1, ADDR_ID, LOC_ID, ENC_TEMPLATE, CODE1,
  CONFIRM_STATUS) VALUES (14, 504, CURRENT_DATE + 5 + TIME '11:00', CURRENT_DATE + 5, 41, 3,
  NULL, 'AV', 'Booked');
INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE)
  VALUES (1, '{R-CALL}', 'SCHEDULE', 11, 'Confirm');
INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE)
  VALUES (2, '{R-CALL}', 'SCHEDULE', 12, 'Confirm');
INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE)
  VALUES (3, '{R-VOICE}', 'SCHEDULE', 13, 'Confirm');
INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE)
  VALUES (4, '{R-MAIL}', 'SCHEDULE', 14, 'Confirm');
INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, TASK_TABLE_ID)
  VALUES ('{R-CALL}', 'SCHEDULE', 'Confirm', 11);
INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, TASK_TABLE_ID)
  VALUES ('{R-VOICE}', 'SCHEDULE', 'Confirm', 13);
INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, TASK_TABLE_ID)
  VALUES ('{R-MAIL}', 'SCHEDULE', 'Confirm', 14);
INSERT INTO MSGCTR_ARCHIVE (STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA,
  MESSAGE_DATA_VM, TASK_GUID_ID) VALUES (0, CURRENT_TIMESTAMP, 'HOME_PHONE', '5555550101',
  'Your appointments are on Thursday at 9:00 and 9:30. Press 1 to confirm.',
  'Please call us to confirm your appointments.', '{R-CALL}');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA,
  MESSAGE_DATA_VM, TASK_GUID_ID) VALUES (0, CURRENT_TIMESTAMP, 'CELL_PHONE', '5555550103',
  'Your appointment is on Friday at 10:00.', 'Please call us back.', '{R-VOICE}');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA,
  EMAIL_SUBJECT, REPLY_TO, TASK_GUID_ID) VALUES (0, CURRENT_TIMESTAMP, 'HOME_EMAIL',
  'pat@example.com', 'Please confirm your visit on Saturday.', 'Your visit',
  'front@clinic.example', '{R-MAIL}');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA)
  VALUES (0, CURRENT_TIMESTAMP, 'CELL_TEXT', '5555550102', 'Flu shots are in: call us to book.');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CREATED_DATE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA)
  VALUES (0, CURRENT_TIMESTAMP, 'HOME_PHONE', '12345', 'A number that cannot be called.');
INSERT INTO MSGCTR_BROADCAST (STAGE, CREATED_DATE, RECIPIENT_LIST, MESSAGE_DATA, EMAIL_SUBJECT,
  SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (0, CURRENT_TIMESTAMP,
  'Email,Name' || ASCII_CHAR(13) || ASCII_CHAR(10) || 'ann@example.com,Ann' || ASCII_CHAR(13) ||
  ASCII_CHAR(10) || 'bob@example.com,Bob', 'The office is closed on Monday.', 'Office closed',
  'Front desk', 'front@clinic.example', 'front@clinic.example');
COMMIT;
EOF
done

control() {  # method what [json]: the simulator's control endpoints
  curl -s --cacert "$ca_file" -X "$1" "${vendor_url%/vendor/}/_control/$2" \
    ${3:+-H 'Content-Type: application/json' -d "$3"} >/dev/null
}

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
UPDATE MSGCTR_ARCHIVE SET SENT_DATE = SENT_DATE - 11.0 / 24 WHERE STAGE = 1;
UPDATE MSGCTR_BROADCAST SET SENT_DATE = SENT_DATE - 11.0 / 24 WHERE STAGE = 1;
COMMIT;
EOF
done

ticks=${DEMO_TICKS:-1}
# The next tick is report tick 60 (reports every 60 ticks with up to 10 practices).
sed -i 's/^TIMER_ITERATION=.*/TIMER_ITERATION=59/' "$demo/vxsetup.ini"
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

echo "== tick counter in vxsetup.ini"
grep -i 'TIMER_ITERATION' "$demo/vxsetup.ini" | sed 's/^/   /' || echo "   (none)"

kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
trap - EXIT
echo "== what the simulator received"
sed 's/^/   /' "$demo/sim/out.txt" | grep -v '^   [a-z_]*=' || true
exit "$rc"
