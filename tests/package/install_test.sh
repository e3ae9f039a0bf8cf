#!/usr/bin/env bash
# `cmake --install BUILD --strip` puts every file in its place under the prefix, and strips.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
expected=(bin/quelbex share/bash-completion/completions/quelbex share/doc/quelbex/CHANGELOG.md
  share/doc/quelbex/LICENSE share/doc/quelbex/README.md)
for page in "$src"/docs/*.1; do
  [ -e "$page" ] && expected+=("share/man/man1/$(basename "$page")")
done
diff -u <(printf '%s\n' "${expected[@]}" | sort) <(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if readelf -S "$prefix/bin/quelbex" | grep -qF '.symtab'; then
  echo "FAIL: bin/quelbex is not stripped"
  exit 1
fi
echo "ok: ${#expected[@]} files"
