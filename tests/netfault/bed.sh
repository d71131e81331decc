#!/usr/bin/env bash
# The network-fault test bed: two network namespaces joined by one link, the
# reference server in one, a test program in the other.
#
#   bed.sh LINK ORVA3 COMMAND [ARG...]
#
# LINK is "veth" (a plain veth pair) or "jitter" (a vde_switch hub and a
# wirefilter delaying each frame by 0-200 ms, both ways). ORVA3 is the
# orva3 tool. COMMAND runs in the client namespace with NETFAULT_* in its
# environment (see fault.sh); its exit status is the bed's.
#
# Everything the bed makes (namespaces, processes, files) is removed on
# every way out. A machine that cannot make namespaces (not root, no `ip
# netns`, missing tools) is reported in one line and the bed exits 77, which
# CTest counts as skipped.
set -euo pipefail

readonly k_skip=77

if [[ $# -lt 3 ]]; then
  echo "usage: bed.sh veth|jitter ORVA3 COMMAND [ARG...]" >&2
  exit 2
fi
link=$1 orva3=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "netfault: skipped: $*"
  exit "$k_skip"
}

need_tools() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (scripts/setup.sh installs it)"; done
}

# The figures of this run replace those of the last, also when it skips.
if [[ -n ${NETFAULT_REPORT:-} ]]; then
  mkdir -p "$(dirname "$NETFAULT_REPORT")"
  : >"$NETFAULT_REPORT"
fi

[[ $(id -u) -eq 0 ]] || skip "network namespaces need root"
need_tools ip nft
[[ $link == jitter ]] && need_tools vde_switch wirefilter

# Names unique to this run, so that beds of parallel runs never meet.
tag="nf$$"
export NETFAULT_CLIENT_NS="$tag-c" NETFAULT_SERVER_NS="$tag-s"
export NETFAULT_DIR
NETFAULT_DIR=$(mktemp -d "${TMPDIR:-/tmp}/netfault.XXXXXX")

cleanup() {
  local ns p
  for ns in "$NETFAULT_CLIENT_NS" "$NETFAULT_SERVER_NS"; do
    [[ -e /run/netns/$ns ]] || continue
    # Only the processes this bed started live in its namespaces.
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$NETFAULT_DIR"
}
# The program runs in the background and the bed waits for it, so that a
# signal to the bed runs the traps at once (and ends the program first).
child=""
stop() {
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  exit "$1"
}
trap cleanup EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP

# Both namespaces, and a command run in one: where any of it fails (a
# chroot, a container without the rights) namespaces cannot be had here.
for ns in "$NETFAULT_CLIENT_NS" "$NETFAULT_SERVER_NS"; do
  if ! err=$(ip netns add "$ns" 2>&1) || ! err=$(ip netns exec "$ns" true 2>&1); then
    skip "cannot create a network namespace here (${err:-ip netns failed})"
  fi
done

# The two ends: the client's address .1, the server's .2, on a /24 that
# exists only inside these namespaces (neither has any other route).
case $link in
  veth)
    net=10.226.26
    cdev="$tag-c0" sdev="$tag-s0"
    ip link add "$cdev" netns "$NETFAULT_CLIENT_NS" type veth peer name "$sdev" netns "$NETFAULT_SERVER_NS"
    ;;
  jitter)
    net=10.226.27
    cdev="$tag-ca" sdev="$tag-sb"
    # The hub owns the client's tap; the wirefilter joins it to the server's
    # tap and delays every frame by 100 +- 100 ms in both directions.
    ip netns exec "$NETFAULT_CLIENT_NS" vde_switch --daemon --hub --tap "$cdev" --sock "$NETFAULT_DIR/hub" \
      --pidfile "$NETFAULT_DIR/hub.pid" </dev/null >"$NETFAULT_DIR/hub.log" 2>&1
    for _ in $(seq 50); do [[ -S $NETFAULT_DIR/hub/ctl ]] && break; sleep 0.05; done
    ip netns exec "$NETFAULT_SERVER_NS" setsid -f sh -c \
      "sleep infinity | exec wirefilter -v '$NETFAULT_DIR/hub:tap://$sdev' -d 100+100" \
      </dev/null >"$NETFAULT_DIR/wirefilter.log" 2>&1
    for _ in $(seq 50); do ip -n "$NETFAULT_SERVER_NS" link show "$sdev" >/dev/null 2>&1 && break; sleep 0.05; done
    ;;
  *)
    echo "bed.sh: unknown link $link" >&2
    exit 2
    ;;
esac

export NETFAULT_CLIENT_ADDR="$net.1" NETFAULT_SERVER_ADDR="$net.2"
export NETFAULT_CLIENT_DEV="$cdev" NETFAULT_SERVER_DEV="$sdev"
for side in CLIENT SERVER; do
  ns_var="NETFAULT_${side}_NS" dev_var="NETFAULT_${side}_DEV" addr_var="NETFAULT_${side}_ADDR"
  ns=${!ns_var} dev=${!dev_var}
  ip -n "$ns" link set lo up
  # IPv4 only: no neighbour discovery or router solicitations on the link.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" addr add "${!addr_var}/24" dev "$dev"
  ip -n "$ns" link set "$dev" up
done
# Fixed neighbour entries: a partition that also drops ARP heals at once.
cmac=$(ip -n "$NETFAULT_CLIENT_NS" -o link show "$cdev" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
smac=$(ip -n "$NETFAULT_SERVER_NS" -o link show "$sdev" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
ip -n "$NETFAULT_CLIENT_NS" neigh replace "$NETFAULT_SERVER_ADDR" lladdr "$smac" dev "$cdev" nud permanent
ip -n "$NETFAULT_SERVER_NS" neigh replace "$NETFAULT_CLIENT_ADDR" lladdr "$cmac" dev "$sdev" nud permanent

# The served files: sequential-read files of random bytes and a folder of
# many small files for listings.
export NETFAULT_ROOT="$NETFAULT_DIR/root" NETFAULT_ORVA3="$orva3" NETFAULT_PORT=3320
export NETFAULT_FAULT="$here/fault.sh"
mkdir -p "$NETFAULT_ROOT/media" "$NETFAULT_ROOT/list"
head -c $((64 << 20)) /dev/urandom >"$NETFAULT_ROOT/media/big.bin"
head -c $((8 << 20)) /dev/urandom >"$NETFAULT_ROOT/media/mid.bin"
for i in $(seq -w 0 199); do : >"$NETFAULT_ROOT/list/a$i.txt"; done

bash "$NETFAULT_FAULT" setup
bash "$NETFAULT_FAULT" server-start

# A bound of its own below CTest's, so that the traps run even when the
# program hangs (a test killed from outside cannot clean up).
timeout -k 5 "${NETFAULT_LIMIT:-200}" ip netns exec "$NETFAULT_CLIENT_NS" "$@" &
child=$!
wait "$child"
