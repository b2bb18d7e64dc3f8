#!/usr/bin/env bash
# The main job on the embedded default, from a bare Debian 12 machine (run as root):
#   - installs every package the project needs and builds the service and its tools;
#   - creates an embedded Firebird master database and two practice databases in build/demo/,
#     registers both practices in the master (credentials stored in a protected form) and gives
#     each the vendor account of the simulator, plus a few queued patient messages;
#   - starts the vendor/portal/subscription simulator on a loopback port;
#   - runs VX_Msg_Service over the zone: its start (status rows), then DEMO_TICKS ticks of the
#     message cycle (default 3) and the stop sequence;
#   - prints the log, the practices' VXSERVICE rows, the tick counter and what the simulator saw.
#
# The messaging steps of the cycle that are not built yet say so in the log (WARNING lines) and
# send nothing; the demo shows what the service does today, nothing more.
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

echo "== giving each practice the vendor account and three queued messages"
for p in practice1 practice2; do
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<EOF >/dev/null
INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, LOGIN_ID, PWORD, LOGIN_URL)
  VALUES ('BLI', 'vxdemo', 'vxdemo-pass', '$vendor_url');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA, EMAIL_SUBJECT)
  VALUES (0, 'PHONE', '5555550001', 'Your appointment is tomorrow at 9:00.', 'Reminder');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA, EMAIL_SUBJECT)
  VALUES (0, 'EMAIL', 'pat@example.com', 'Please confirm your visit.', 'Visit');
INSERT INTO MSGCTR_ARCHIVE (STAGE, CONTACT_MODE, CONTACT_VALUE, MESSAGE_DATA, EMAIL_SUBJECT)
  VALUES (0, 'SMS', '5555550002', 'Reply 1 to confirm.', 'Text');
COMMIT;
EOF
done

ticks=${DEMO_TICKS:-3}
echo "== running VX_Msg_Service --config $demo/vxsetup.ini --ticks $ticks"
set +e
"$bin/VX_Msg_Service" --config "$demo/vxsetup.ini" --ticks "$ticks"
rc=$?
set -e
echo "   exit code $rc"

echo "== the service log ($demo/logs/)"
cat "$demo"/logs/*.log | tr -d '\r' | sed 's/^/   /'

echo "== VXSERVICE rows and queued messages of each practice"
for p in practice1 practice2; do
  echo "-- $p"
  isql-fb -q -u SYSDBA "$demo/$p.fdb" <<'EOF' | sed '/^$/d; s/^/   /'
SELECT SERVICE_NAME, SERVICE_STATUS, SERVICE_IP, LAST_EVENT_NUM FROM VXSERVICE;
SELECT STAGE, CONTACT_MODE, COUNT(*) FROM MSGCTR_ARCHIVE GROUP BY STAGE, CONTACT_MODE;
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
