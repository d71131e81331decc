#!/usr/bin/env bash
# Faults on the test bed's link and the server's life, for the test programs
# that bed.sh runs. The bed's NETFAULT_* variables say where everything is.
#
#   fault.sh setup               the empty filter tables (bed.sh runs it)
#   fault.sh heal                the link carries everything again
#   fault.sh loss P              each direction drops P % of its packets
#   fault.sh partition           nothing passes in either direction
#   fault.sh oneway to-server    packets towards the server are dropped
#   fault.sh oneway to-client    packets towards the client are dropped
#   fault.sh vanish              the server host is gone: nothing in or out,
#                                no FIN, no RST (a partition that never heals
#                                by itself)
#   fault.sh server-start        starts the reference server (port NETFAULT_PORT)
#   fault.sh server-stop         stops it (its FIN and RST pass only if the
#                                link does)
#   fault.sh blast-start PORT FILE   starts netfault_blast (NETFAULT_BLAST) in
#                                the server namespace, sending FILE to every
#                                connection on PORT
#
# Faults drop packets at the ingress of each namespace's link device, so no
# sender sees a local error: the packets are lost on the wire.
set -euo pipefail

cmd=${1:?command}
shift

# The namespace and link device of a side: "client" or "server".
side_ns() { if [[ $1 == client ]]; then echo "$NETFAULT_CLIENT_NS"; else echo "$NETFAULT_SERVER_NS"; fi; }
side_dev() { if [[ $1 == client ]]; then echo "$NETFAULT_CLIENT_DEV"; else echo "$NETFAULT_SERVER_DEV"; fi; }
in_server() { ip netns exec "$NETFAULT_SERVER_NS" "$@"; }

# Replaces the wire rule of one side (what reaches that side) with RULE;
# "" passes everything.
wire_rule() {
  local text="flush chain netdev netfault wire"
  [[ -n $2 ]] && text+=$'\n'"add rule netdev netfault wire meta protocol ip $2"
  ip netns exec "$(side_ns "$1")" nft -f - <<<"$text"
}

# Waits until something in the server namespace listens on PORT; fails
# with MESSAGE and LOG's text after 5 s.
wait_listening() {
  local port=$1 message=$2 log=$3 out
  for _ in $(seq 100); do
    out=$(in_server ss -Hltn "sport = :$port")
    [[ -n $out ]] && return 0
    sleep 0.05
  done
  echo "fault.sh: $message; its log:" >&2
  cat "$log" >&2
  return 1
}

both() {
  wire_rule client "$1"
  wire_rule server "$1"
}

case $cmd in
  setup)
    for side in client server; do
      ip netns exec "$(side_ns $side)" nft -f - <<<"table netdev netfault {
        chain wire { type filter hook ingress device \"$(side_dev $side)\" priority 0; policy accept; }
      }"
    done
    ;;
  heal) both "" ;;
  loss)
    p=${1:?percent}
    both "numgen random mod 100 < $p drop"
    ;;
  partition | vanish) both "drop" ;;
  oneway)
    case ${1:?direction} in
      to-server) wire_rule client "" && wire_rule server "drop" ;;
      to-client) wire_rule server "" && wire_rule client "drop" ;;
      *) echo "fault.sh: oneway to-server|to-client" >&2 && exit 2 ;;
    esac
    ;;
  server-start)
    in_server setsid -f "$NETFAULT_ORVA3" serve --bind "$NETFAULT_SERVER_ADDR" --port "$NETFAULT_PORT" \
      --idle-timeout 0 "$NETFAULT_ROOT" </dev/null >>"$NETFAULT_DIR/server.log" 2>&1
    wait_listening "$NETFAULT_PORT" "the server did not start" "$NETFAULT_DIR/server.log"
    ;;
  server-stop)
    # The server is the process of the bed's server namespace that listens
    # on the port; it ends on SIGTERM.
    out=$(in_server ss -Hltnp "sport = :$NETFAULT_PORT")
    pid=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$out" | sort -u)
    [[ -n $pid ]] || exit 0
    kill -TERM $pid
    for _ in $(seq 100); do
      kill -0 $pid 2>/dev/null || exit 0
      sleep 0.05
    done
    kill -KILL $pid 2>/dev/null || true
    ;;
  blast-start)
    port=${1:?port} file=${2:?file}
    in_server setsid -f "$NETFAULT_BLAST" "$NETFAULT_SERVER_ADDR" "$port" "$file" \
      </dev/null >>"$NETFAULT_DIR/blast.log" 2>&1
    wait_listening "$port" "netfault_blast did not start" "$NETFAULT_DIR/blast.log"
    ;;
  *)
    echo "fault.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
