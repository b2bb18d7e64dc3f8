#!/usr/bin/env bash
# Creates a practice or master database from the schemas in db/.
#
#   create-db.sh firebird practice|master /path/to/x.fdb [options]
#   create-db.sh mariadb  practice|master NAME           [options]
#
# Options:
#   --force              replace an existing database (file or MariaDB database)
#   --no-password-2021   master only: leave out CREDENTIALS.PASSWORD_2021 (an older master)
#   --sql FILE           run FILE after the schema, in the same session (seed rows); repeatable.
#                        Firebird files are isql scripts, MariaDB files mariadb client scripts.
#   --host H --port P --socket S --user U --password P
#                        MariaDB connection; default from VX_MARIADB_HOST, VX_MARIADB_PORT,
#                        VX_MARIADB_SOCKET, VX_MARIADB_USER, VX_MARIADB_PASSWORD, else the
#                        client's own defaults (local socket, current user).
#
# Firebird databases are created embedded with isql-fb: PAGE_SIZE 16384, DEFAULT CHARACTER SET
# UTF8, owner SYSDBA. The engine runs under the private root in $FIREBIRD (with $FIREBIRD_LOCK);
# when FIREBIRD is unset, scripts/firebird-env.sh prepares the project's shared default root
# ($VX_FIREBIRD_ROOT, else /tmp/vx-firebird-<uid>).
#
# MariaDB databases are created with CHARACTER SET utf8mb4; the script warns when the server does
# not run with lower_case_table_names=1. Scripts run with NO_BACKSLASH_ESCAPES (a backslash is an
# ordinary character) and NO_AUTO_VALUE_ON_ZERO (an explicit key 0 is stored as 0) added to the
# session's sql_mode.
#
# A database whose creation fails part-way is removed again. Exit codes: 0 created, 1 failed,
# 2 bad arguments.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
schema_dir=$here/db

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}" >&2
  exit 2
}

fail() {
  echo "create-db.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; } && usage
[ $# -ge 3 ] || usage
engine=$1 kind=$2 target=$3
shift 3

force=0
with_password_2021=1
extra_sql=()
my_host=${VX_MARIADB_HOST:-}
my_port=${VX_MARIADB_PORT:-}
my_socket=${VX_MARIADB_SOCKET:-}
my_user=${VX_MARIADB_USER:-}
my_password=${VX_MARIADB_PASSWORD:-}

while [ $# -gt 0 ]; do
  case $1 in
    --force) force=1 ;;
    --no-password-2021) with_password_2021=0 ;;
    --sql) [ $# -ge 2 ] || usage; extra_sql+=("$2"); shift ;;
    --host) [ $# -ge 2 ] || usage; my_host=$2; shift ;;
    --port) [ $# -ge 2 ] || usage; my_port=$2; shift ;;
    --socket) [ $# -ge 2 ] || usage; my_socket=$2; shift ;;
    --user) [ $# -ge 2 ] || usage; my_user=$2; shift ;;
    --password) [ $# -ge 2 ] || usage; my_password=$2; shift ;;
    -h | --help) usage ;;
    *) echo "create-db.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

case $engine in firebird | mariadb) ;; *) echo "create-db.sh: unknown engine $engine" >&2; usage ;; esac
case $kind in practice | master) ;; *) echo "create-db.sh: unknown kind $kind" >&2; usage ;; esac
[ -n "$target" ] || usage
if [ "$kind" = practice ] && [ $with_password_2021 = 0 ]; then
  echo "create-db.sh: --no-password-2021 applies to a master only" >&2
  usage
fi

# The schema files in the order they run, then the caller's files.
files=("$schema_dir/$kind.$engine.sql")
if [ "$kind" = master ] && [ $with_password_2021 = 1 ]; then
  files+=("$schema_dir/master.password2021.$engine.sql")
fi
for f in "${files[@]}"; do [ -r "$f" ] || fail "schema file $f is missing"; done
for f in "${extra_sql[@]+"${extra_sql[@]}"}"; do [ -r "$f" ] || fail "cannot read $f"; done
files+=("${extra_sql[@]+"${extra_sql[@]}"}")

# Points FIREBIRD and FIREBIRD_LOCK at a private root in Classic mode, so that the new file can
# be opened at once by other processes that use the same root.
firebird_environment() {
  if [ -z "${FIREBIRD:-}" ]; then
    # shellcheck source=scripts/firebird-env.sh
    . "$here/scripts/firebird-env.sh" || fail "cannot prepare the Firebird root"
  fi
  if [ -z "${FIREBIRD_LOCK:-}" ]; then
    mkdir -p "$FIREBIRD/lock"
    export FIREBIRD_LOCK=$FIREBIRD/lock
  fi
}

create_firebird() {
  command -v isql-fb >/dev/null || fail "isql-fb not found (package firebird3.0-utils)"
  local path
  path=$(realpath -m -- "$target")
  [ -d "$(dirname "$path")" ] || fail "folder $(dirname "$path") does not exist"
  if [ -e "$path" ]; then
    [ $force = 1 ] || fail "$path exists (use --force to replace it)"
    [ -f "$path" ] || fail "$path is not a regular file"
    rm -f -- "$path"
  fi
  firebird_environment

  local quoted=${path//\'/\'\'}
  local output
  if ! output=$(
    {
      printf 'SET SQL DIALECT 3;\n'
      printf "CREATE DATABASE '%s' USER 'SYSDBA' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8;\n" "$quoted"
      local f
      for f in "${files[@]}"; do
        cat -- "$f"
        printf '\nCOMMIT;\n'
      done
    } | isql-fb -q -bail 2>&1
  ); then
    rm -f -- "$path"
    fail "creating $path failed:
$output"
  fi
  echo "created Firebird $kind database $path"
}

create_mariadb() {
  command -v mariadb >/dev/null || fail "mariadb client not found (package mariadb-client)"
  [[ $target =~ ^[A-Za-z0-9_]+$ ]] || fail "database name '$target' must be letters, digits and _"
  local args=(--no-defaults --default-character-set=utf8mb4)
  if [ -n "$my_socket" ]; then args+=(--socket="$my_socket"); fi
  if [ -n "$my_host" ]; then args+=(--host="$my_host"); fi
  if [ -n "$my_port" ]; then args+=(--port="$my_port"); fi
  if [ -n "$my_user" ]; then args+=(--user="$my_user"); fi
  if [ -n "$my_socket" ] && [ -z "$my_host" ]; then args+=(--protocol=socket); fi
  if [ -n "$my_host$my_port" ] && [ -z "$my_socket" ]; then args+=(--protocol=tcp); fi
  export MYSQL_PWD=$my_password

  local lctn
  lctn=$(mariadb "${args[@]}" -N -B -e 'SELECT @@lower_case_table_names' 2>&1) ||
    fail "cannot connect to the MariaDB server: $lctn"
  if [ "$lctn" != 1 ]; then
    echo "create-db.sh: warning: the server runs with lower_case_table_names=$lctn, not 1;" \
      "statements that name tables in lower case will fail" >&2
  fi

  local exists
  exists=$(mariadb "${args[@]}" -N -B -e \
    "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '$target'")
  if [ "$exists" != 0 ]; then
    [ $force = 1 ] || fail "database $target exists (use --force to replace it)"
    mariadb "${args[@]}" -e "DROP DATABASE \`$target\`"
  fi
  mariadb "${args[@]}" -e \
    "CREATE DATABASE \`$target\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"

  local output
  if ! output=$(
    local f
    for f in "${files[@]}"; do
      cat -- "$f"
      printf '\n'
    done | mariadb "${args[@]}" \
      --init-command="SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES,NO_AUTO_VALUE_ON_ZERO')" \
      "$target" 2>&1
  ); then
    mariadb "${args[@]}" -e "DROP DATABASE IF EXISTS \`$target\`" || true
    fail "creating database $target failed:
$output"
  fi
  echo "created MariaDB $kind database $target"
}

"create_$engine"
