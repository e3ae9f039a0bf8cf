#!/usr/bin/env bash
# The service of a watch in the .deb: systemd-analyze verifies its instance offline, in a root
# made of the unpacked package and the system's own units, without a word; and the unit keeps its
# promises: the configuration file of its instance, restarts on failure, 130 after a stop counted
# a success, no new privileges and a private /tmp.
# Usage: watch_service_test.sh DEB
set -euo pipefail
[ -e "$1" ] || { echo "SKIP: no package was made"; exit 77; }
deb=$1
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
command -v systemd-analyze >/dev/null || {
  echo "SKIP: systemd-analyze is not installed (bash tools/install-deps.sh systemd)"; exit 77; }
units=/usr/lib/systemd/system
[ -e "$units/sysinit.target" ] || units=/lib/systemd/system
[ -e "$units/sysinit.target" ] || { echo "SKIP: this system has no units of systemd's own"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

root=$work/root
dpkg -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/quelbex-watch@.service
[ -f "$unit" ] || fail "no usr/lib/systemd/system/quelbex-watch@.service in the package"
# The targets and services that every unit depends on, beside the package's own.
cp -an "$units/." "$root/usr/lib/systemd/system/"
mkdir -p "$root/etc/quelbex"
cp "$root/usr/share/doc/quelbex/examples/watch-example.conf" "$root/etc/quelbex/watch-example.conf"
# Its manual page is looked up in the package, not in the system.
said=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" quelbex-watch@example.service 2>&1) \
  || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify says: $said"

for line in 'EnvironmentFile=/etc/quelbex/watch-%i.conf' \
    'ExecStart=/usr/bin/quelbex-batch --watch $OPTIONS -- ${FOLDER}' 'Restart=on-failure' \
    'SuccessExitStatus=130' 'NoNewPrivileges=yes' 'PrivateTmp=yes' \
    'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit has no line '$line'"
done
grep -Eq '^FOLDER=/' "$root/etc/quelbex/watch-example.conf" || fail "the example names no FOLDER"
echo "ok: quelbex-watch@example.service verified"
