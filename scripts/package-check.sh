#!/usr/bin/env bash
# Builds the Debian package in a build folder (cpack -G DEB) and checks it in a scratch root:
#   - the files land where the unit and the documentation say, the unit passes
#     "systemd-analyze verify" and its exposure score is printed;
#   - installing creates the service's account, and /etc/vx-msg-service/vxsetup.ini with mode 0600
#     owned by that account;
#   - installing again over a configuration the operator edited keeps the operator's file;
#   - installing again never follows a symbolic link the service's account put in place of
#     vxsetup.ini (to a file of root's, or to a file that does not exist yet);
#   - purging removes the files, the configuration, the folders and the account.
# The maintainer scripts run without a chroot (dpkg --force-script-chrootless sets DPKG_ROOT, which
# the scripts honour), so the scratch root needs no system of its own. Dependencies are not
# installed into it (--force-depends): the host has them.
#
# Usage: scripts/package-check.sh [BUILD_DIR]     (as root; BUILD_DIR defaults to build/, built)
# Exit code 0 when every check passed, 1 with the first failing check named, 77 when it cannot run
# here (not root, no dpkg or cpack).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v cpack >/dev/null; then
  echo "package-check: needs root, dpkg and cpack; skipped" >&2
  exit 77
fi

fail() { echo "package-check: FAILED: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
deb=$(ls -t "$build"/vx-msg-service_*.deb | head -1)
echo "package-check: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# As / is: the maintainer scripts do part of their work as the service's account.
chmod 0755 "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/etc" "$root/var/log" "$root/var/lib"
: >"$root/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"

# Runs dpkg on the scratch root; its output (the dependency warnings among it) is shown only when
# it fails.
scratch_dpkg() {
  local out
  out=$(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" 2>&1) ||
    { echo "$out" >&2; return 1; }
}

# ---- install ----------------------------------------------------------------------------------
scratch_dpkg -i "$deb" || fail "dpkg -i"
for f in opt/vx-msg-service/VX_Msg_Service opt/vx-msg-service/vx-register-practice \
  lib/systemd/system/VXMsgService.service usr/share/man/man8/VX_Msg_Service.8 \
  usr/share/vx-msg-service/vxsetup.ini.sample usr/share/vx-msg-service/db/practice.firebird.sql \
  usr/share/doc/vx-msg-service/configuration.md etc/vx-msg-service/vxsetup.ini \
  usr/share/vx-msg-service/prometheus/vx-msg-service.rules.yml; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ "$(readlink "$root/usr/bin/VX_Msg_Service")" = /opt/vx-msg-service/VX_Msg_Service ] ||
  fail "/usr/bin/VX_Msg_Service is not a link to the service"
"$root/opt/vx-msg-service/VX_Msg_Service" --version >/dev/null || fail "the packaged binary does not run"

uid=$(awk -F: '$1 == "vx-msg-service" { print $3 }' "$root/etc/passwd")
[ -n "$uid" ] || fail "the account vx-msg-service was not created"
[ "$(stat -c '%a %u' "$root/etc/vx-msg-service/vxsetup.ini")" = "600 $uid" ] ||
  fail "vxsetup.ini is $(stat -c '%a %u' "$root/etc/vx-msg-service/vxsetup.ini"), not 600 $uid"
[ "$(stat -c '%u' "$root/etc/vx-msg-service")" = "$uid" ] || fail "/etc/vx-msg-service owner"
[ "$(stat -c '%u' "$root/var/log/vx-msg-service")" = "$uid" ] || fail "/var/log/vx-msg-service owner"
grep -q '^LogPathOverride=/var/log/vx-msg-service/' "$root/etc/vx-msg-service/vxsetup.ini" ||
  fail "the sample configuration was not installed"

unit="$root/lib/systemd/system/VXMsgService.service"
if command -v systemd-analyze >/dev/null; then
  # The unit names the binary by its installed path: check it against the scratch root's copy.
  sed "s|/opt/vx-msg-service/|$root/opt/vx-msg-service/|g" "$unit" >"$root/VXMsgService.service"
  verify=$(systemd-analyze verify "$root/VXMsgService.service" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  score=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "package-check: systemd-analyze verify passed; security exposure ${score:-unknown}"
fi

# ---- reinstall over the operator's configuration -----------------------------------------------
printf '[IB]\nZone=7\n; the operator wrote this\n' >"$root/etc/vx-msg-service/vxsetup.ini"
chmod 0644 "$root/etc/vx-msg-service/vxsetup.ini"
scratch_dpkg -i "$deb" || fail "dpkg -i over an installed package"
grep -q 'the operator wrote this' "$root/etc/vx-msg-service/vxsetup.ini" ||
  fail "reinstalling replaced the operator's vxsetup.ini"
[ "$(stat -c '%a %u' "$root/etc/vx-msg-service/vxsetup.ini")" = "600 $uid" ] ||
  fail "reinstalling left vxsetup.ini readable by others"
[ "$(grep -c '^vx-msg-service:' "$root/etc/passwd")" = 1 ] || fail "the account was made twice"

# ---- links in the account's folder are not followed -------------------------------------------
# The account owns /etc/vx-msg-service and may put a link there in place of vxsetup.ini; an
# upgrade must neither hand the link's target to the account nor write through the link.
conf="$root/etc/vx-msg-service/vxsetup.ini"
cp "$conf" "$root/operator.ini"
shadow_before=$(stat -c '%a %u %g' "$root/etc/shadow")
for target in "$root/etc/shadow" "$root/etc/cron-planted"; do
  rm -f "$conf"
  ln -s "$target" "$conf"
  scratch_dpkg -i "$deb" || fail "dpkg -i with vxsetup.ini linked to $target"
  [ -L "$conf" ] || fail "installing replaced the link to $target"
  [ "$(stat -c '%a %u %g' "$root/etc/shadow")" = "$shadow_before" ] ||
    fail "installing followed vxsetup.ini's link: /etc/shadow is now $(stat -c '%a %u %g' "$root/etc/shadow")"
  [ ! -e "$root/etc/cron-planted" ] || fail "installing wrote through vxsetup.ini's dangling link"
done
rm -f "$conf"
mv "$root/operator.ini" "$conf"

# ---- remove keeps the configuration, purge removes everything ---------------------------------
scratch_dpkg -r vx-msg-service || fail "dpkg -r"
[ ! -e "$root/opt/vx-msg-service/VX_Msg_Service" ] || fail "remove left the binary"
[ -e "$root/etc/vx-msg-service/vxsetup.ini" ] || fail "remove deleted the configuration"
scratch_dpkg -P vx-msg-service || fail "dpkg -P"
for f in etc/vx-msg-service var/log/vx-msg-service var/lib/vx-msg-service opt/vx-msg-service \
  lib/systemd/system/VXMsgService.service usr/bin/VX_Msg_Service; do
  [ ! -e "$root/$f" ] || fail "purge left /$f"
done
! grep -q '^vx-msg-service:' "$root/etc/passwd" || fail "purge left the account"
! grep -q '^vx-msg-service:' "$root/etc/group" || fail "purge left the group"
echo "package-check: install, reinstall over an edited configuration, remove and purge passed"
