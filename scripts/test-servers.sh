#!/usr/bin/env bash
# Starts and stops the database servers the tests use, on loopback only:
#   - a Firebird 3 server (ServerMode = Super) with its own root, security database and port;
#   - a MariaDB server with its own data folder, socket and port, lower_case_table_names=1.
#
#   scripts/test-servers.sh start   # idempotent; prints nothing else on success
#   scripts/test-servers.sh env     # prints "export NAME=value" lines for the tests
#   scripts/test-servers.sh stop    # stops both servers by their PIDs
#   scripts/test-servers.sh start-firebird | stop-firebird   # the Firebird server alone
#   scripts/test-servers.sh status
#
# State lives in $VX_TEST_STATE (default /tmp/vx-test-servers). Ports: $VX_TEST_FB_PORT (default
# 23050) and $VX_TEST_MYSQL_PORT (default 23306), fixed at the first start and kept in the state
# folder. Must run as root (the servers run as root, as on the test machines).
# $VX_TEST_FB_WIRE_CRYPT sets the Firebird server's WireCrypt (default Enabled), for tests that
# start a private server (tests/support/private_servers.h).
#
# Variables printed by `env` and read by the tests (tests/support/test_databases.h):
#   VX_TEST_FB_HOST, VX_TEST_FB_PORT, VX_TEST_FB_USER, VX_TEST_FB_PASSWORD, VX_TEST_FB_DATA
#   (a folder the Firebird server creates its test databases in), VX_TEST_MYSQL_HOST,
#   VX_TEST_MYSQL_PORT, VX_TEST_MYSQL_USER, VX_TEST_MYSQL_PASSWORD, VX_TEST_MYSQL_SOCKET, and
#   FIREBIRD / FIREBIRD_LOCK for embedded use by the tests (a Classic-mode root, not the server's).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
state="${VX_TEST_STATE:-/tmp/vx-test-servers}"
sys_fb=/usr/lib/x86_64-linux-gnu/firebird/3.0

log() { echo "test-servers: $*" >&2; }

# Reads a remembered setting, or stores the default given.
setting() {
  local name="$1" default="$2" file="$state/$1"
  if [ ! -s "$file" ]; then
    mkdir -p "$state"
    printf '%s' "$default" >"$file"
  fi
  cat "$file"
}

random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

pid_alive() {
  local pidfile="$1" pattern="$2" pid
  [ -s "$pidfile" ] || return 1
  pid="$(cat "$pidfile")"
  [ -d "/proc/$pid" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$pattern"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {
  local what="$1" tries="$2"
  shift 2
  local i
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  log "$what did not come up"
  return 1
}

stop_pid() {
  local pidfile="$1" pattern="$2" name="$3" pid i
  if pid_alive "$pidfile" "$pattern"; then
    pid="$(cat "$pidfile")"
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
    if [ -d "/proc/$pid" ]; then
      log "$name did not stop in 15 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

fb_vars() {
  fb_port="$(setting fb_port "${VX_TEST_FB_PORT:-23050}")"
  fb_password="$(setting fb_password "$(random_password)")"
  fb_root="$state/firebird-server"
  fb_data="$state/firebird-data"
}

mysql_vars() {
  my_port="$(setting mysql_port "${VX_TEST_MYSQL_PORT:-23306}")"
  my_password="$(setting mysql_password "$(random_password)")"
  my_user=vxtest
  my_data="$state/mariadb-data"
  my_tmp="$state/mariadb-tmp"
  my_sock="$state/mariadb.sock"
}

start_firebird() {
  fb_vars
  if pid_alive "$state/firebird.pid" firebird && port_open "$fb_port"; then return 0; fi
  stop_pid "$state/firebird.pid" firebird "Firebird"
  if port_open "$fb_port"; then
    log "port $fb_port is taken by another program; set VX_TEST_FB_PORT and remove $state/fb_port"
    return 1
  fi
  mkdir -p "$fb_root/lock" "$fb_data"
  cat >"$fb_root/firebird.conf" <<EOF
ServerMode = Super
Providers = Remote, Engine12, Loopback
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $fb_port
SecurityDatabase = $fb_root/security3.fdb
AuthServer = Srp
AuthClient = Srp
UserManager = Srp
WireCrypt = ${VX_TEST_FB_WIRE_CRYPT:-Enabled}
EOF
  : >"$fb_root/databases.conf"
  local item
  for item in plugins intl UDF firebird.msg plugins.conf lib; do
    [ -e "$fb_root/$item" ] || ln -sfn "$sys_fb/$item" "$fb_root/$item"
  done
  if [ ! -f "$fb_root/security3.fdb" ]; then
    # Created through an embedded connection, before the server runs.
    FIREBIRD="$fb_root" FIREBIRD_LOCK="$fb_root/lock" isql-fb -q >"$state/firebird-init.log" 2>&1 <<EOF
create database '$fb_root/security3.fdb' user 'SYSDBA';
create user SYSDBA password '$fb_password' using plugin Srp;
commit;
EOF
  fi
  (
    cd "$fb_root"
    FIREBIRD="$fb_root" FIREBIRD_LOCK="$fb_root/lock" setsid /usr/sbin/firebird \
      >>"$state/firebird.out" 2>&1 </dev/null &
    echo $! >"$state/firebird.pid"
  )
  wait_for "Firebird on port $fb_port" 100 port_open "$fb_port"
}

mysql_ping() {
  mariadb-admin --no-defaults --socket="$my_sock" -uroot ping >/dev/null 2>&1
}

start_mariadb() {
  mysql_vars
  if pid_alive "$state/mariadb.pid" mariadbd && mysql_ping; then return 0; fi
  stop_pid "$state/mariadb.pid" mariadbd "MariaDB"
  if port_open "$my_port"; then
    log "port $my_port is taken by another program; set VX_TEST_MYSQL_PORT and remove $state/mysql_port"
    return 1
  fi
  if [ ! -d "$my_data/mysql" ]; then
    rm -rf "$my_data"
    mkdir -p "$my_tmp"
    mariadb-install-db --no-defaults --user=root --datadir="$my_data" --tmpdir="$my_tmp" \
      --auth-root-authentication-method=normal --skip-test-db --lower-case-table-names=1 \
      >"$state/mariadb-install.log" 2>&1 || {
      log "mariadb-install-db failed; see $state/mariadb-install.log"
      return 1
    }
  fi
  mkdir -p "$my_tmp"
  setsid mariadbd --no-defaults --user=root --datadir="$my_data" --tmpdir="$my_tmp" \
    --socket="$my_sock" \
    --port="$my_port" --bind-address=127.0.0.1 --pid-file="$state/mariadbd.pidfile" \
    --log-error="$state/mariadb.err" --skip-name-resolve --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --lower-case-table-names=1 \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 --max-allowed-packet=256M \
    --max-connections=200 >/dev/null 2>&1 </dev/null &
  echo $! >"$state/mariadb.pid"
  wait_for "MariaDB on $my_sock" 300 mysql_ping
  mariadb --no-defaults --socket="$my_sock" -uroot <<EOF
CREATE USER IF NOT EXISTS '$my_user'@'127.0.0.1' IDENTIFIED BY '$my_password';
ALTER USER '$my_user'@'127.0.0.1' IDENTIFIED BY '$my_password';
GRANT ALL PRIVILEGES ON *.* TO '$my_user'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
EOF
}

print_env() {
  fb_vars
  mysql_vars
  # The embedded root the tests use (Classic mode: several test processes may share files). The
  # fault tests kill programs that wait on locks: their locks are purged after 1 s, not 10.
  local fb_env
  fb_env="$(VX_FIREBIRD_DEADLOCK_TIMEOUT=1 "$here/firebird-env.sh" "$state/firebird-embedded")"
  cat <<EOF
export VX_TEST_FB_HOST=127.0.0.1
export VX_TEST_FB_PORT=$fb_port
export VX_TEST_FB_USER=SYSDBA
export VX_TEST_FB_PASSWORD=$fb_password
export VX_TEST_FB_DATA=$fb_data
export VX_TEST_MYSQL_HOST=127.0.0.1
export VX_TEST_MYSQL_PORT=$my_port
export VX_TEST_MYSQL_USER=$my_user
export VX_TEST_MYSQL_PASSWORD=$my_password
export VX_TEST_MYSQL_SOCKET=$my_sock
$fb_env
EOF
}

case "${1:-}" in
  start)
    if [ "$(id -u)" -ne 0 ]; then
      log "run as root"
      exit 1
    fi
    mkdir -p "$state"
    start_firebird
    start_mariadb
    ;;
  stop)
    stop_pid "$state/firebird.pid" firebird "Firebird"
    stop_pid "$state/mariadb.pid" mariadbd "MariaDB"
    ;;
  start-firebird)
    mkdir -p "$state"
    start_firebird
    ;;
  stop-firebird) stop_pid "$state/firebird.pid" firebird "Firebird" ;;
  env) print_env ;;
  status)
    fb_vars
    mysql_vars
    pid_alive "$state/firebird.pid" firebird && echo "Firebird: running on port $fb_port" ||
      echo "Firebird: stopped"
    pid_alive "$state/mariadb.pid" mariadbd && echo "MariaDB: running on port $my_port" ||
      echo "MariaDB: stopped"
    ;;
  *)
    echo "usage: $0 start|stop|start-firebird|stop-firebird|env|status" >&2
    exit 2
    ;;
esac
