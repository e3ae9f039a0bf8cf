#!/usr/bin/env bash
# Installs, from Debian's archive, whichever of the given packages are missing. With no arguments,
# what building quelbex and its tests needs. Works on a fresh Debian 12 base system: as root, or
# through sudo where that exists.
#   bash tools/install-deps.sh [PACKAGE...]
set -euo pipefail
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(cmake g++ make libgtest-dev python3 libspng-dev libssl-dev
  nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
run=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing ${missing[*]}: run this as root, or install sudo" >&2
    exit 1
  fi
  run=(sudo)
fi
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300)
# A fresh system has no package lists yet; an old one may name versions no longer served.
"${run[@]}" "${apt[@]}" update
"${run[@]}" "${apt[@]}" install -y "${missing[@]}"
