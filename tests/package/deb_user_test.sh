#!/usr/bin/env bash
# The user that the watch's service runs as: the .deb's postinst creates the system user and group
# quelbex. With systemd-sysusers, from the package's /usr/lib/sysusers.d/quelbex.conf, into a root
# of the unpacked package (DPKG_ROOT, as dpkg gives it), twice as an upgrade does; without it,
# through adduser, shown by a stand-in that records its words. The host's users are never touched.
# Usage: deb_user_test.sh DEB
set -euo pipefail
[ -e "$1" ] || { echo "SKIP: no package was made"; exit 77; }
deb=$1
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
sysusers=$(command -v systemd-sysusers) || {
  echo "SKIP: systemd-sysusers is not installed (bash tools/install-deps.sh systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

dpkg-deb -f "$deb" Depends | grep -Eq '(^|, )adduser(,|$)' || fail "the package does not depend on adduser"
dpkg-deb -e "$deb" "$work/control"
postinst=$work/control/postinst
[ -x "$postinst" ] || fail "the package has no executable postinst"
root=$work/root
dpkg -x "$deb" "$root"
[ -f "$root/usr/lib/sysusers.d/quelbex.conf" ] || fail "no usr/lib/sysusers.d/quelbex.conf"
mkdir -p "$root/etc"  # a root has one; the package brings none

for run in install upgrade; do
  DPKG_ROOT=$root "$postinst" configure >"$work/said" 2>&1 || fail "postinst ($run): $(cat "$work/said")"
done
IFS=: read -r name _ uid gid _ home shell < <(grep '^quelbex:' "$root/etc/passwd") \
  || fail "no user quelbex in the root: $(cat "$root/etc/passwd" 2>/dev/null)"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "quelbex has the uid $uid, not a system one"
[ "$home" = /nonexistent ] || fail "quelbex's home is $home"
[[ $shell == */nologin ]] || fail "quelbex's shell is $shell"
grep -qx "quelbex:x:$gid:" "$root/etc/group" || fail "no group quelbex of gid $gid: $(cat "$root/etc/group")"
[ "$(grep -c '^quelbex:' "$root/etc/passwd")" = 1 ] || fail "quelbex twice in the root"

# No systemd-sysusers on the PATH: adduser, which the stand-in records, and nothing else.
mkdir "$work/bin"
printf '#!/bin/sh\necho "$@" >>%q\n' "$work/adduser.log" >"$work/bin/adduser"
chmod +x "$work/bin/adduser"
PATH=$work/bin /bin/sh "$postinst" configure || fail "postinst with adduser"
[ "$(cat "$work/adduser.log")" = "--system --group --no-create-home --home /nonexistent quelbex" ] \
  || fail "postinst ran adduser $(cat "$work/adduser.log")"
# Nor on a removal's other calls.
PATH=$work/bin /bin/sh "$postinst" abort-upgrade 1.1.0 || fail "postinst abort-upgrade"
[ "$(wc -l <"$work/adduser.log")" = 1 ] || fail "adduser ran on abort-upgrade"
echo "ok: the postinst creates quelbex ($uid:$gid) with $sysusers and with adduser"
