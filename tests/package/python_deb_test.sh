#!/usr/bin/env bash
# The package python3-quelbex holds the module in Debian's site directory, depends on the
# interpreter's ABI and numpy, and its module imports and converts as unpacked.
# Usage: python_deb_test.sh DEB PYTHON
set -euo pipefail
deb=$1 python=$2
[ -e "$deb" ] || { echo "SKIP: no package was made"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
depends=$(dpkg-deb -f "$deb" Depends)
for want in "python3 (>= 3.11)" "python3 (<< 3.12)" "python3-numpy"; do
  grep -qF "$want" <<<"$depends" || { echo "FAIL: Depends lacks $want: $depends"; exit 1; }
done
# Its own summary line, not the program's.
description=$(dpkg-deb -f "$deb" Description)
summary=${description%%$'\n'*}
[[ $summary == "Python 3 module "* ]] || { echo "FAIL: the summary is '$summary'"; exit 1; }
# The user of the watch's service is the quelbex package's: the module's makes none.
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
[ ! -e "$control/postinst" ] || { rm -rf "$control"; echo "FAIL: the module's package has a postinst"; exit 1; }
grep -q adduser <<<"$depends" && { rm -rf "$control"; echo "FAIL: Depends on adduser: $depends"; exit 1; }
rm -rf "$control"
site=$root/usr/lib/python3/dist-packages
for file in __init__.py __init__.pyi py.typed; do
  [ -f "$site/quelbex/$file" ] || { echo "FAIL: no quelbex/$file"; exit 1; }
done
PYTHONPATH=$site "$python" -c '
import sys, quelbex
assert quelbex.__version__, quelbex.__version__
assert quelbex.__file__.startswith(sys.argv[1]), quelbex.__file__
image, figures = quelbex.convert_array([[1, 2], [3, 4]], (1, 1, 1))
assert image.tolist() == [[0, 1365], [2730, 4095]], image' "$site"
echo "ok: python3-quelbex imports and converts"
