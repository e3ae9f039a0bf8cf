#!/usr/bin/env bash
# The service of a watch in the .deb: systemd-analyze verifies its instance offline, in a root
# made of the unpacked package and the system's own units, without a word; and the unit keeps its
# promises: the configuration file of its instance, restarts on failure, 130 after a stop counted
# a success, no new privileges and a private /tmp, the user quelbex and not root. A drop-in that
# runs it as the lab's own user, as quelbex-batch(1) shows it, verifies as cleanly.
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
verify() {
  local said
  said=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" quelbex-watch@example.service 2>&1) \
    || fail "systemd-analyze verify $1: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $1 says: $said"
}
verify "of the unit"

for line in 'EnvironmentFile=/etc/quelbex/watch-%i.conf' \
    'ExecStart=/usr/bin/quelbex-batch --watch $OPTIONS -- ${FOLDER}' 'Restart=on-failure' \
    'SuccessExitStatus=130' 'NoNewPrivileges=yes' 'PrivateTmp=yes' 'User=quelbex' \
    'Group=quelbex' 'UMask=0002' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit has no line '$line'"
done
grep -Eq '^FOLDER=/' "$root/etc/quelbex/watch-example.conf" || fail "the example names no FOLDER"

# The drop-in of `systemctl edit quelbex-watch@example`, as the manual page has it.
dropins=$root/etc/systemd/system/quelbex-watch@example.service.d
mkdir -p "$dropins"
printf '%s\n' '[Service]' 'User=lab' 'Group=lab' 'ReadWritePaths=/srv/instrument/images' \
  >"$dropins/override.conf"
verify "with a drop-in"
echo "ok: quelbex-watch@example.service verified, alone and with a drop-in"
