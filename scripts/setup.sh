#!/usr/bin/env bash
# Installs every build, test, documentation and cross-build dependency on a
# Debian machine (bookworm or later; the native build also on Ubuntu).
# Idempotent: safe to run again; what is present is left alone.
#
#   scripts/setup.sh            everything
#   scripts/setup.sh --native   only what the native build and tests need
#
# Package sources: yyjson is packaged from trixie on. When the machine's
# suites lack it, the trixie suite is added at low priority (nothing else is
# taken from it), from the same mirror that the machine's own Debian sources
# name. The cross presets (aarch64, s390x) need the target's yyjson and
# GoogleTest: their packages are downloaded for the target architecture and
# unpacked under $ORVA3C_CROSS_ROOT (default /opt/orva3c-cross), never
# installed over the machine's own libraries.
set -euo pipefail

WANT_ALL=1
case "${1:-}" in
  "") ;;
  --native) WANT_ALL=0 ;;
  *) echo "usage: scripts/setup.sh [--native]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
CROSS_ROOT=${ORVA3C_CROSS_ROOT:-/opt/orva3c-cross}

HERE=$(cd "$(dirname "$0")" && pwd)

die() { echo "setup: $*" >&2; exit 1; }

NATIVE_PKGS=(g++ clang libclang-rt-dev cmake ninja-build pkg-config valgrind
             libgtest-dev libgmock-dev googletest libbenchmark-dev
             libavformat-dev libavcodec-dev libavutil-dev)
# The benchmarks against HTTP (bench/bench_household, bench/bench_player)
# serve the same files from nginx, started by each benchmark on loopback.
# Not with --native: on a machine run by systemd the package also starts
# its own default site.
BENCH_PKGS=(nginx)
TOOL_PKGS=(doxygen man-db qemu-user binutils
           g++-aarch64-linux-gnu g++-s390x-linux-gnu)
# Debian architecture : GNU triplet, for the cross presets.
CROSS_TARGETS=(arm64:aarch64-linux-gnu s390x:s390x-linux-gnu)
CROSS_LIBS=(libyyjson0 libyyjson-dev libgtest-dev libgmock-dev)

is_debian() { grep -qs '^ID=debian' /etc/os-release; }

updated=0
apt_update() {
  [ "$updated" -eq 1 ] && return 0
  $SUDO apt-get update -q || die "apt-get update failed: fix the package sources above and run again"
  updated=1
}
changed=0
apt_install() {
  changed=1
  $SUDO apt-get install -y -q --no-install-recommends "$@" ||
    die "apt-get install $* failed"
}
install_missing() {
  local missing=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ "${#missing[@]}" -eq 0 ] && return 0
  apt_update
  apt_install "${missing[@]}"
}

# ---- trixie for yyjson --------------------------------------------------------

have_yyjson() { pkg-config --exists yyjson 2>/dev/null || [ -f /usr/include/yyjson.h ]; }

# The whole output is read before it is searched: a reader that leaves at its
# first match would kill apt-cache with SIGPIPE, and pipefail would report it.
yyjson_packaged() {
  local policy
  policy=$(apt-cache policy libyyjson-dev 2>/dev/null) || return 1
  [[ $policy == *"Candidate: "[0-9]* ]]
}

ensure_yyjson_source() {
  apt_update
  yyjson_packaged && return 0
  is_debian || die "libyyjson-dev is not in this machine's package sources; add a suite that has it"
  if ! grep -rqsw 'trixie' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local mirror
    mirror=$("$HERE/debian_mirror.sh") || true
    [ -n "$mirror" ] || die "cannot find this machine's Debian mirror in /etc/apt/sources.list{,.d/}"
    echo "setup: adding the trixie suite from $mirror at low priority (for yyjson)"
    echo "deb $mirror trixie main" | $SUDO tee /etc/apt/sources.list.d/trixie.list >/dev/null
  fi
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' |
    $SUDO tee /etc/apt/preferences.d/trixie-low >/dev/null
  updated=0
  apt_update
  yyjson_packaged || die "libyyjson-dev is still not available after adding trixie"
}

# ---- the target libraries of the cross presets ----------------------------------

# Unpacks the target's yyjson and GoogleTest into CROSS_ROOT/TRIPLET/usr,
# once: a stamp file names the package versions unpacked.
ensure_cross_libs() {
  local arch=$1 triplet=$2 dest=$CROSS_ROOT/$2 want pkg
  [ -f "$dest/.orva3c-packages" ] && return 0
  local policy
  policy=$(apt-cache policy "${CROSS_LIBS[@]/%/:$arch}") || die "apt-cache policy for $arch failed"
  want=$(awk '/^[^ ]/ { p = $1; sub(/:$/, "", p) } /Candidate:/ { printf "%s=%s ", p, $2 }' <<<"$policy")
  for pkg in "${CROSS_LIBS[@]}"; do
    case " $want" in *" $pkg:$arch="[0-9]*) ;; *) die "no $arch package $pkg in the package sources" ;; esac
  done
  local tmp
  tmp=$(mktemp -d)
  # apt fetches as its own user where there is one.
  if id _apt >/dev/null 2>&1; then $SUDO chown _apt "$tmp"; fi
  # shellcheck disable=SC2086  # one word per package
  (cd "$tmp" && $SUDO apt-get download -q $want) || die "apt-get download for $arch failed"
  $SUDO rm -rf "$dest"
  $SUDO mkdir -p "$dest"
  for deb in "$tmp"/*.deb; do $SUDO dpkg-deb -x "$deb" "$dest" || die "cannot unpack $deb"; done
  echo "$want" | $SUDO tee "$dest/.orva3c-packages" >/dev/null
  $SUDO rm -rf "$tmp"
  changed=1
  echo "setup: $triplet libraries in $dest"
}

ensure_cross() {
  is_debian || { echo "setup: not Debian: the cross presets are left out" >&2; return 0; }
  install_missing "${TOOL_PKGS[@]}"
  local t arch added=0 foreign
  foreign=$(dpkg --print-foreign-architectures)
  for t in "${CROSS_TARGETS[@]}"; do
    arch=${t%%:*}
    if ! grep -qx "$arch" <<<"$foreign"; then
      $SUDO dpkg --add-architecture "$arch"
      added=1
    fi
  done
  if [ "$added" -eq 1 ]; then updated=0; apt_update; fi
  for t in "${CROSS_TARGETS[@]}"; do ensure_cross_libs "${t%%:*}" "${t#*:}"; done
}

# ---- the steps ------------------------------------------------------------------

install_missing "${NATIVE_PKGS[@]}"
if [ "$WANT_ALL" -eq 1 ]; then install_missing "${BENCH_PKGS[@]}"; fi
if ! have_yyjson; then
  ensure_yyjson_source
  apt_install libyyjson-dev
fi
have_yyjson || die "yyjson still missing"
if [ "$WANT_ALL" -eq 1 ]; then
  ensure_cross
fi
if [ "$changed" -eq 0 ]; then
  echo "setup: nothing to do: all dependencies were already present"
else
  echo "setup: all dependencies present"
fi
