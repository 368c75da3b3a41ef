#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Safe to run again: apt-get skips what is present, npm ci only runs when the
# lock file changed since the last install.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libssl-dev nlohmann-json3-dev libicu-dev libfmt-dev
  libtag1-dev libmount-dev libblkid-dev libcurl4-openssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxft-dev libfontconfig-dev libxrandr-dev libxtst-dev webkit2gtk-driver
  libmp3lame-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl minisign
  clang-19 libclang-rt-19-dev llvm-19 lld-19
  xvfb xauth x11-utils imagemagick chromium
  ffmpeg lame mpg123
  fonts-noto-cjk fonts-thai-tlwg
  dosfstools exfatprogs mtools fuse3 fusefat exfat-fuse fatsort
  desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may carry its own Node.js build (with npm inside); only fall back
# to Debian's packages when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$ROOT/page/package-lock.json" ]; then
  stamp="$ROOT/page/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/page/package-lock.json" "$stamp"; then
    (cd "$ROOT/page" && npm ci --no-audit --no-fund)
    cp "$ROOT/page/package-lock.json" "$stamp"
  fi
fi
