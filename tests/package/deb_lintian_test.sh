#!/usr/bin/env bash
# lintian finds no error in the .deb; its warnings and notes are shown.
# Usage: deb_lintian_test.sh DEB
set -uo pipefail
[ -e "$1" ] || { echo "SKIP: no package was made"; exit 77; }
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
report=$(lintian --info --display-info --pedantic "$1" 2>&1)
status=$?
printf '%s\n' "$report"
if grep -q '^E: ' <<<"$report"; then exit 1; fi
exit $status
