#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian/Ubuntu machine.
# Idempotent: safe to run again; packages already present are left alone.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PKGS=(g++ clang libclang-rt-dev cmake ninja-build pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libavformat-dev libavcodec-dev libavutil-dev)

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

have_yyjson() {
  pkg-config --exists yyjson 2>/dev/null && return 0
  [ -f /usr/include/yyjson.h ] && return 0
  return 1
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -q || true
    updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! have_yyjson; then
  # yyjson is only packaged from trixie on: add that suite at low priority
  # so nothing else is taken from it.
  if ! grep -rqs 'trixie' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo 'deb http://deb.debian.org/debian trixie main' |
      $SUDO tee /etc/apt/sources.list.d/trixie.list >/dev/null
  fi
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' |
    $SUDO tee /etc/apt/preferences.d/trixie-low >/dev/null
  updated=0
  apt_update
  $SUDO apt-get install -y -q --no-install-recommends -t trixie libyyjson-dev
fi

have_yyjson || { echo "setup: yyjson still missing" >&2; exit 1; }
echo "setup: all dependencies present"
