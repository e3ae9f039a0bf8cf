#!/usr/bin/env bash
# Makes the .deb of a Linux build with CPack, as OUT/quelbex.deb (and OUT/python3-quelbex.deb
# where the build has the module), for the tests of their contents and of lintian. Skips (77)
# where dpkg's tools are missing.
# Usage: deb_build.sh BUILD_DIR OUT
set -euo pipefail
build=$1 out=$2
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (dpkg-dev)"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
debs=("$out"/quelbex_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made: $(ls "$out")"; exit 1; }
ln -s "$(basename "${debs[0]}")" "$out/quelbex.deb"
# The Python module's package, where the build has the module.
for deb in "$out"/python3-quelbex_*_*.deb; do
  [ -f "$deb" ] && ln -s "$(basename "$deb")" "$out/python3-quelbex.deb"
done
echo "made ${debs[0]}"
