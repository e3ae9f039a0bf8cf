#!/usr/bin/env bash
# `cmake --install BUILD --strip` puts every file in its place under the prefix, and strips.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
# bin/ holds quelbex and whichever other programs the build installs; the rest is exact.
expected=(share/bash-completion/completions/quelbex share/bash-completion/completions/quelbex-batch
  share/doc/quelbex/CHANGELOG.md share/doc/quelbex/LICENSE share/doc/quelbex/README.md
  share/doc/quelbex/cluster.md share/doc/quelbex/design.md share/doc/quelbex/formats.md
  share/doc/quelbex/examples/convert.sbatch)
# The Python module, where the build has it, in Debian's site directory.
python=$(sed -n 's/^QUELBEX_PYTHON:BOOL=//p' "$build/CMakeCache.txt")
site=lib/python3/dist-packages/quelbex
if [ "$python" = ON ]; then
  module=$(cd "$build/python/package/quelbex" && ls _quelbex*.so)
  expected+=("$site/__init__.py" "$site/__init__.pyi" "$site/py.typed" "$site/$module")
fi
for page in "$src"/docs/*.1; do
  [ -e "$page" ] && expected+=("share/man/man1/$(basename "$page")")
done
diff -u <(printf '%s\n' "${expected[@]}" | sort) \
  <(cd "$prefix" && find . -type f ! -path './bin/*' | sed 's|^\./||' | sort)
if [ "$python" = ON ]; then
  interpreter=$(sed -n 's/^PYTHON_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  PYTHONPATH="$prefix/lib/python3/dist-packages" "$interpreter" -c '
import sys, quelbex
assert quelbex.__file__.startswith(sys.argv[1]), quelbex.__file__
image, figures = quelbex.convert_array([[1, 2], [3, 4]], (1, 1, 1))
assert image.tolist() == [[0, 1365], [2730, 4095]], image' "$prefix" ||
    { echo "FAIL: the installed module does not import and convert"; exit 1; }
fi
[ -x "$prefix/bin/quelbex" ] || { echo "FAIL: no bin/quelbex"; exit 1; }
for program in "$prefix"/bin/*; do
  if readelf -S "$program" | grep -qF '.symtab'; then
    echo "FAIL: $program is not stripped"
    exit 1
  fi
done
for page in "$prefix"/share/man/man1/*.1; do
  [ -e "$page" ] || continue
  if grep -q '@[A-Za-z_]*@' "$page" || ! grep -q "^\.TH .* \"quelbex $version\"" "$page"; then
    echo "FAIL: $page does not carry version $version"
    exit 1
  fi
done
echo "ok: ${#expected[@]} files and bin/$(cd "$prefix/bin" && ls | paste -sd,)"
