# The demo's site, sourced by scripts/demo.sh and scripts/memcheck.sh from the repository's root
# once the service and its tools are built in build/: an embedded Firebird master and two
# practice databases in $DEMO_DIR (default build/demo/, emptied first), the simulator started on
# a loopback port (stopped when the sourcing script exits), vxsetup.ini, both practices
# registered, and each practice's vendor account, appointments, reminders and queued messages.
# Sets bin, demo, sim_pid, vendor_url, portal_url and ca_file, and defines `control` (the
# simulator's control endpoints). VX_BIN_DIR names another folder of built binaries.
bin=${VX_BIN_DIR:-$root/build/bin}
demo=${DEMO_DIR:-$root/build/demo}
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

# The master password is stored in the cloud form; embedded Firebird does not check it. The file
# holds it, so it is readable by its owner alone, as the package's is.
cloud=$(echo "demo-master" | "$bin/VX_Msg_Service" encrypt-password | sed -n 's/^cloud: //p')
install -m 0600 /dev/null "$demo/vxsetup.ini"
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
# key 1, confirms both), 13 under a reminder left on voice mail (...0003), 14 under the e-mail.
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
  MESSAGE_DATA_VM, TASK_GUID_ID) VALUES (0, CURRENT_TIMESTAMP, 'CELL_PHONE', '5555550003',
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

