#!/usr/bin/env bash
# Prepares a private Firebird root for embedded use and exports FIREBIRD and FIREBIRD_LOCK.
#
#   source scripts/firebird-env.sh [ROOT]      # exports the two variables into this shell
#   eval "$(scripts/firebird-env.sh [ROOT])"   # the same from a child process
#   scripts/firebird-env.sh [ROOT]             # prints the export lines
#
# ROOT defaults to $VX_FIREBIRD_ROOT, else /tmp/vx-firebird-<uid>: the same folder the toolkit
# uses when FIREBIRD is unset (zelkit/data/driver/firebird_env.h), so the service, the tools,
# isql-fb and the tests share one lock folder. Every process that opens one database file embedded
# must use the same FIREBIRD_LOCK, or the file gets two lock managers and is corrupted.
#
# The root's firebird.conf sets ServerMode = Classic, so several processes may open one file;
# with VX_FIREBIRD_DEADLOCK_TIMEOUT=N (test roots) it sets DeadlockTimeout = N as well.
# Idempotent: an existing root is kept (its firebird.conf is rewritten only when it differs).
# The engine loads libraries through the root's links, so a root another user could have
# prepared is refused, as the toolkit refuses it (zelkit/core/private_folder.h): it must belong
# to this user, be writable by this user alone (it is made 0700) and have no symbolic link on its
# path, and the folders above it must belong to root or this user (sticky when others may write).

_vx_fb_refuse() {
  echo "firebird-env: the folder $1 is not private to user $(id -u) ($2); set VX_FIREBIRD_ROOT to a folder of this user's own" >&2
  return 1
}

_vx_fb_private() {
  local path="$1" me cur="" part owner mode
  me="$(id -u)"
  case "$path" in /*) ;; *) path="$PWD/$path" ;; esac
  local -a parts
  IFS=/ read -ra parts <<<"$path"
  local -a names=()
  for part in "${parts[@]}"; do
    case "$part" in "" | .) ;; ..) _vx_fb_refuse "$path" "a path with .. in it"; return 1 ;; *) names+=("$part") ;; esac
  done
  local last="/${names[*]}"
  last="${last// //}"
  for part in "${names[@]}"; do
    cur="$cur/$part"
    if [ ! -e "$cur" ] && [ ! -L "$cur" ]; then
      mkdir -m 0700 "$cur" 2>/dev/null || [ -d "$cur" ] || { echo "firebird-env: cannot create $cur" >&2; return 1; }
    fi
    [ ! -L "$cur" ] || { _vx_fb_refuse "$path" "$cur is a symbolic link"; return 1; }
    [ -d "$cur" ] || { _vx_fb_refuse "$path" "$cur is not a folder"; return 1; }
    read -r owner mode < <(stat -c '%u %a' "$cur")
    if [ "$cur" != "$last" ]; then
      if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
        _vx_fb_refuse "$path" "$cur belongs to user $owner"; return 1
      fi
      if (( (8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0 )); then
        _vx_fb_refuse "$path" "others may write to $cur"; return 1
      fi
    else
      [ "$owner" = "$me" ] || { _vx_fb_refuse "$path" "it belongs to user $owner"; return 1; }
      (( (8#$mode & 8#022) == 0 )) || { _vx_fb_refuse "$path" "others may write to it"; return 1; }
      chmod 0700 "$cur" || return 1
    fi
  done
}

_vx_fb_env() {
  local root="${1:-${VX_FIREBIRD_ROOT:-/tmp/vx-firebird-$(id -u)}}"
  local sys=/usr/lib/x86_64-linux-gnu/firebird/3.0
  if [ ! -d "$sys/plugins" ]; then
    sys="$(dirname "$(readlink -f /usr/lib/*/libfbclient.so.2 2>/dev/null | head -n1)")/firebird/3.0"
  fi
  if [ ! -d "$sys/plugins" ]; then
    echo "firebird-env: the Firebird 3 engine files are not installed (firebird3.0-server-core)" >&2
    return 1
  fi
  _vx_fb_private "$root" || return 1
  _vx_fb_private "$root/lock" || return 1
  local conf
  conf="# Private Firebird root for embedded use (several processes may open one file).
ServerMode = Classic
Providers = Remote, Engine12, Loopback
"
  # A process that dies holding locks (killed with SIGKILL) holds up the others until the lock
  # manager purges its locks, DeadlockTimeout seconds (10 by default) after they meet them.
  if [ -n "${VX_FIREBIRD_DEADLOCK_TIMEOUT:-}" ]; then
    conf+="DeadlockTimeout = $VX_FIREBIRD_DEADLOCK_TIMEOUT
"
  fi
  if [ ! -f "$root/firebird.conf" ] || [ "$(cat "$root/firebird.conf")" != "${conf%$'\n'}" ]; then
    printf '%s' "$conf" >"$root/firebird.conf.tmp" && mv -f "$root/firebird.conf.tmp" "$root/firebird.conf"
  fi
  [ -e "$root/databases.conf" ] || : >"$root/databases.conf"
  local item
  for item in plugins intl UDF firebird.msg plugins.conf lib; do
    if [ -e "$sys/$item" ] && [ ! -e "$root/$item" ]; then
      ln -sfn "$sys/$item" "$root/$item"
    fi
  done
  FIREBIRD="$root"
  FIREBIRD_LOCK="$root/lock"
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  # Sourced: export into the calling shell.
  _vx_fb_env "$@" && export FIREBIRD FIREBIRD_LOCK
  unset -f _vx_fb_env _vx_fb_private _vx_fb_refuse
else
  set -euo pipefail
  _vx_fb_env "$@"
  printf 'export FIREBIRD=%q\nexport FIREBIRD_LOCK=%q\n' "$FIREBIRD" "$FIREBIRD_LOCK"
fi
