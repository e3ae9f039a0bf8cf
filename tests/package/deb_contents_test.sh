#!/usr/bin/env bash
# The .deb: its name and metadata, its exact file list, and that the quelbex it unpacks converts the
# example to the same bytes as the build's own quelbex.
# Usage: deb_contents_test.sh DEB BUILT_QUELBEX SOURCE_DIR VERSION
set -euo pipefail
[ -e "$1" ] || { echo "SKIP: no package was made"; exit 77; }
deb=$1 built=$2 src=$3 version=$4
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

name=$(basename "$(readlink -f "$deb")")
[ "$name" = "quelbex_${version}_$(dpkg --print-architecture).deb" ] || fail "package file $name"
for field in "Package: quelbex" "Version: $version" "Section: science" \
    "Maintainer: .+ <[^ ]+@[^ ]+>" "Depends: .*libc6.*" "Recommends: bash-completion, man-db" \
    "Description: convert .+"; do
  dpkg-deb -f "$deb" | grep -Eqx "$field" || fail "no control line matching '$field'"
done

# Every page in docs/ goes in gzipped; README, CHANGELOG and the Debian files beside them. usr/bin/
# holds quelbex and whichever other programs the build installs.
expected=(./usr/share/bash-completion/completions/quelbex
  ./usr/share/bash-completion/completions/quelbex-batch
  ./usr/share/doc/quelbex/CHANGELOG.md ./usr/share/doc/quelbex/README.md
  ./usr/share/doc/quelbex/design.md ./usr/share/doc/quelbex/formats.md
  ./usr/share/doc/quelbex/cluster.md ./usr/share/doc/quelbex/examples/convert.sbatch
  ./usr/share/doc/quelbex/changelog.gz ./usr/share/doc/quelbex/copyright
  ./usr/lib/systemd/system/quelbex-watch@.service
  ./usr/lib/sysusers.d/quelbex.conf
  ./usr/share/doc/quelbex/examples/watch-example.conf)
for page in "$src"/docs/*.1; do
  [ -e "$page" ] && expected+=("./usr/share/man/man1/$(basename "$page").gz")
done
dpkg-deb -c "$deb" >"$work/list"
awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/bin\// {print $6}' "$work/list" | sort >"$work/got"
grep -q ' \./usr/bin/quelbex$' "$work/list" || fail "no usr/bin/quelbex"
printf '%s\n' "${expected[@]}" | sort >"$work/want"
diff -u "$work/want" "$work/got" || fail "the package's files differ from the list above"

dpkg -x "$deb" "$work/root"
for gz in "$work"/root/usr/share/man/man1/*.gz "$work/root/usr/share/doc/quelbex/changelog.gz"; do
  gzip -t "$gz" || fail "$gz is not gzip"
  # No name and no time stamp in the gzip header (gzip -n): bytes 4-7 are the time.
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = "0000000000" ] || fail "$gz has a name or time stamp"
done
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/quelbex.1.gz" 2>/dev/null >"$work/page"
  grep -q "quelbex - convert a scanning-probe scan file into an image file" "$work/page" \
    && grep -q "quelbex $version" "$work/page" || fail "man shows: $(head -n 20 "$work/page")"
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/quelbex/copyright" || fail "copyright is not machine-readable"
for program in quelbex quelbex-batch; do
  cmp "$src/packaging/$program.bash" "$work/root/usr/share/bash-completion/completions/$program" \
    || fail "the completion of $program is not packaging/$program.bash"
done

"$work/root/usr/bin/quelbex" "$src/examples/terraces.spm" "$work/packaged.img" >"$work/out"
"$built" "$src/examples/terraces.spm" "$work/built.img" >/dev/null
[ "$(cat "$work/out")" = "Open spm file -OK !" ] || fail "the packaged quelbex printed: $(cat "$work/out")"
cmp "$work/packaged.img" "$work/built.img" || fail "the packaged quelbex writes another image"
echo "ok: $name"
