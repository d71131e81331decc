#!/usr/bin/env bash
# The README's two commands on a new machine: makes a minimal Debian root of
# this machine's own release, copies a clean clone of the committed checkout
# into it and runs there, as root, exactly the README's test command and then
# ./scripts/demo.sh. Fails when either fails, printing the first error.
#
#   .ci/fresh.sh          (as root)
#
# Cached outside the clone, under $ORVA3C_FRESH_CACHE (default
# /var/cache/orva3c-fresh): the bootstrapped base root as a tarball, and the
# package files that earlier runs downloaded. Every run unpacks the base into
# a new folder that has never run the set-up, so the cache saves downloads,
# never a step.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

fail() { echo "fresh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"

CACHE=${ORVA3C_FRESH_CACHE:-/var/cache/orva3c-fresh}
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || fail "cannot tell this machine's release from /etc/os-release"
arch=$(dpkg --print-architecture)
BASE=$CACHE/$release-$arch-minbase.tar
DEBS=$CACHE/archives
mkdir -p "$DEBS/partial"

# The test command, as the README shows it under "## Tests".
readme_command=$(awk '/^## Tests/ { t = 1 } t && /^```sh/ { c = 1; next } c && /^```/ { exit } c { print }' README.md)
[ -n "$readme_command" ] || fail "no test command found in the README"

started=$(date +%s)
WORK=$(mktemp -d /var/tmp/orva3c-fresh.XXXXXX)
ROOT=$WORK/root
cleanup() {
  local m
  # Innermost first; a mount the set-up made inside the root goes too.
  for m in $(awk -v r="$ROOT" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the base root ------------------------------------------------------------
if [ ! -f "$BASE" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends debootstrap >/dev/null
  fi
  mirror=$(scripts/debian_mirror.sh) || fail "cannot find this machine's Debian mirror in its package sources"
  echo "fresh: bootstrapping a minimal $release root"
  debootstrap --variant=minbase "$release" "$WORK/base" "$mirror" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -n 20 "$WORK/debootstrap.log" >&2; fail "debootstrap failed"; }
  tar -C "$WORK/base" -cf "$BASE.tmp" .
  mv "$BASE.tmp" "$BASE"
  rm -rf --one-file-system "$WORK/base"
fi
mkdir "$ROOT"
tar -C "$ROOT" -xf "$BASE"
[ ! -e "$ROOT/root/orva3c" ] || fail "the cached base root holds a checkout: remove $BASE"

# ---- the new machine ------------------------------------------------------------
# What an installed system has and a bootstrapped root lacks: the name
# server to reach the package mirror, and the loopback names.
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# No package starts its service: the root shares this machine's network, and
# a daemon would outlive the check.
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod +x "$ROOT/usr/sbin/policy-rc.d"
[ -e "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
git clone -q --no-local "$SRC" "$ROOT/root/orva3c"
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --rbind /dev "$ROOT/dev"
mount --make-rslave "$ROOT/dev"
mount --bind "$DEBS" "$ROOT/var/cache/apt/archives"

in_root() {  # LOG COMMAND
  local log=$1; shift
  chroot "$ROOT" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/orva3c && $*" >"$log" 2>&1
}
first_error() {  # LOG
  local hit
  hit=$(grep -m1 -nE '(^|[^a-z])(error|failed|fatal|cannot|missing|not available)([^a-z]|$)|\*\*\*Failed|FAILED' "$1" || true)
  echo "fresh: first error: ${hit:-(no line matched; the last lines of the log follow)}" >&2
  tail -n 25 "$1" >&2
}

echo "fresh: in a new $release root: $readme_command"
if ! in_root "$WORK/test.log" "$readme_command"; then
  first_error "$WORK/test.log"
  fail "the README's test command failed on a new machine"
fi
summary=$(grep -E 'tests passed|tests failed' "$WORK/test.log" || true)
echo "fresh: ${summary:-no test summary}"
echo "fresh: ./scripts/demo.sh"
if ! in_root "$WORK/demo.log" ./scripts/demo.sh; then
  first_error "$WORK/demo.log"
  fail "the demo failed on a new machine"
fi
tail -n 1 "$WORK/demo.log"
echo "fresh: both passed on a new machine in $(($(date +%s) - started)) s"
