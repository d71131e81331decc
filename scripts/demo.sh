#!/usr/bin/env bash
# The whole path in one command: set up and build, make a small media
# library, serve it with the reference server on a free loopback port, and
# drive it with the orva3 tool (info, ls, url, get with a checksum, a resumed
# get, a refused hidden name, probe).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$(pwd)

# Bold headings only on a terminal, and never with NO_COLOR set.
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then BOLD=$'\033[1m' PLAIN=$'\033[0m'; else BOLD="" PLAIN=""; fi
step() { printf '\n%s== %s%s\n' "$BOLD" "$*" "$PLAIN"; }
show() { printf '$ orva3 %s\n' "$*"; "$ORVA3" "$@"; }

step "Setting up and building"
./scripts/setup.sh --native
cmake --preset default >/dev/null
cmake --build --preset default
ORVA3="$ROOT_DIR/build/default/tools/orva3"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orva3-demo-XXXXXX")
SERVER_PID=""
HTTP_PID=""
cleanup() {
  if [ -n "$HTTP_PID" ]; then kill "$HTTP_PID" 2>/dev/null || true; wait "$HTTP_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Little-endian 16- and 32-bit values as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
le32() { printf '%s%s' "$(le16 $(($1 & 65535)))" "$(le16 $((($1 >> 16) & 65535)))"; }

# A 16-bit stereo PCM WAV at 44100 Hz holding a 441 Hz tone: one period is
# exactly 100 frames, so one period is computed and repeated.
write_wav() {
  local file=$1 seconds=$2 rate=44100
  local data=$((rate * 4 * seconds))
  printf "RIFF$(le32 $((36 + data)))WAVEfmt $(le32 16)$(le16 1)$(le16 2)$(le32 $rate)$(le32 $((rate * 4)))$(le16 4)$(le16 16)data$(le32 $data)" >"$file"
  local period
  period=$(LC_ALL=C awk 'BEGIN { for (i = 0; i < 100; i++) {
      v = int(9000 * sin(2 * 3.14159265358979 * i / 100)); if (v < 0) v += 65536;
      lo = v % 256; hi = int(v / 256);
      printf "\\0%03o\\0%03o\\0%03o\\0%03o", lo, hi, lo, hi } }')
  local second="$WORK/second.pcm"
  : >"$second"
  for _ in $(seq 441); do printf '%b' "$period" >>"$second"; done
  for _ in $(seq "$seconds"); do cat "$second" >>"$file"; done
  rm -f "$second"
}

step "Creating a sample library in $WORK/library"
LIB="$WORK/library"
mkdir -p "$LIB/Music/Tones" "$LIB/Music/Podcasts" "$LIB/Video" "$LIB/Documents" "$LIB/.private"
echo "not for clients" >"$LIB/.private/key.txt"
write_wav "$LIB/Music/Tones/tone-441hz.wav" 20
cat >"$LIB/Music/Tones/tone-441hz.en.srt" <<'SRT'
1
00:00:00,000 --> 00:00:20,000
A steady 441 Hz tone
SRT
echo "Served by the orva3 reference server." >"$LIB/Documents/readme.txt"
find "$LIB" -type f -printf '  %P  (%s bytes)\n' | sort

step "Starting the reference server on a free loopback port"
"$ORVA3" serve "$LIB" --port 0 --log >"$WORK/server.log" 2>"$WORK/requests.log" &
SERVER_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$WORK/server.log")
  [ -n "$PORT" ] && break
  sleep 0.05
done
[ -n "$PORT" ] || { echo "demo: the server did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
cat "$WORK/server.log"
SERVER="127.0.0.1:$PORT"
WAV=Music/Tones/tone-441hz.wav

step "Server info"
show info "$SERVER"

step "Top level, a folder, and the folder holding the tone"
show ls "$SERVER"
show ls "$SERVER" Music
show ls -l "$SERVER" Music/Tones
show ls "$SERVER" Video

step "Stream URL"
show url "$SERVER" "$WAV"

step "Download with progress, then compare checksums"
mkdir -p "$WORK/download"
show get "$SERVER" "$WAV" -o "$WORK/download/tone-441hz.wav"
ORIG=$(sha256sum <"$LIB/$WAV" | cut -d' ' -f1)
GOT=$(sha256sum <"$WORK/download/tone-441hz.wav" | cut -d' ' -f1)
echo "original   sha256 $ORIG"
echo "downloaded sha256 $GOT"
[ "$ORIG" = "$GOT" ] || { echo "demo: checksums differ" >&2; exit 1; }
echo "checksums match"

step "Resuming: keep the first half, carry on with --continue"
head -c 1000000 "$LIB/$WAV" >"$WORK/download/resumed.wav"
show get --continue "$SERVER" "$WAV" -o "$WORK/download/resumed.wav"
cmp "$LIB/$WAV" "$WORK/download/resumed.wav" && echo "resumed file matches"

step "Hidden names are answered as missing"
if show get "$SERVER" .private/key.txt -o "$WORK/download/key.txt"; then
  echo "demo: a hidden file was served" >&2
  exit 1
fi

step "Opening the remote tone the way a media player would"
if ! show probe "$SERVER" "$WAV"; then
  echo "demo: probe failed" >&2
  exit 1
fi

step "Watching in a browser: the HTTP gateway beside the server"
"$ORVA3" http --listen 127.0.0.1:0 "$SERVER" >"$WORK/http.out" 2>"$WORK/http.log" &
HTTP_PID=$!
PAGE=""
for _ in $(seq 100); do
  PAGE=$(sed -n 's/.* on \(http:[^ ]*\)$/\1/p' "$WORK/http.out")
  if [ -n "$PAGE" ] || ! kill -0 "$HTTP_PID" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$PAGE" ]; then
  echo "(orva3 http is not in this build: libmicrohttpd was not found)"
else
  cat "$WORK/http.out"
  printf '$ curl -sI %sf/%s\n' "$PAGE" "$WAV"
  curl -sI "${PAGE}f/$WAV"
  echo "The page is at $PAGE"
  if [ -t 0 ]; then read -r -p "Open it in a browser on this machine; press Enter to stop. " _; fi
fi

step "Stopping the server"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""
tail -n 1 "$WORK/server.log"
echo "the server logged $(wc -l <"$WORK/requests.log") requests, the last ones:"
tail -n 3 "$WORK/requests.log"
printf '\nDemo finished: every step worked.\n'
