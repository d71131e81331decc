#!/usr/bin/env bash
# The installed package as a separate C project uses it: installs BUILD into
# a temporary prefix, checks the installed files (SONAME, RUNPATH, headers,
# package files), builds the three example hosts against the package through
# find_package (shared and static) and through pkg-config (shared and
# static), and runs every build of them against the installed reference
# server (orva3 serve on 127.0.0.1, port 0).
#   .ci/consumer.sh [BUILD]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
LIB=dezivo-zovezidaziz-orva-v3-tcp-media-client
WORK=$(mktemp -d /tmp/orva3c-consumer.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "consumer: $*" >&2; exit 1; }
# shows PATTERN COMMAND...: the command's whole output is read, then searched
# (a reader leaving at its first match would kill the writer under pipefail).
shows() { local pattern=$1 out; shift; out=$("$@") || return 1; grep -qE -- "$pattern" <<<"$out"; }

PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
found=$(find "$PREFIX" -name "lib$LIB.so")
LIBDIR=$(dirname "${found%%$'\n'*}")
[ -d "$LIBDIR" ] || fail "no lib$LIB.so installed"

# ---- the installed files ------------------------------------------------------
for f in "lib$LIB.so.1.0.0" "lib$LIB.a" pkgconfig/orva3c.pc pkgconfig/orva3c-static.pc \
         cmake/orva3c/orva3c-config.cmake cmake/orva3c/orva3c-config-version.cmake; do
  [ -e "$LIBDIR/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$LIBDIR/lib$LIB.so")" = "lib$LIB.so.1" ] || fail "lib$LIB.so does not link to .so.1"
[ "$(readlink "$LIBDIR/lib$LIB.so.1")" = "lib$LIB.so.1.0.0" ] || fail "lib$LIB.so.1 does not link to .so.1.0.0"
for h in orva3c.h zelko.h nubex.h dezivo-io.h orva3c_version.h; do
  [ -f "$PREFIX/include/orva3c/$h" ] || fail "header not installed in include/orva3c/: $h"
done
loose=$(find "$PREFIX/include" -maxdepth 1 -type f)
[ -z "$loose" ] || fail "headers directly in PREFIX/include: $loose"
shows "SONAME.*\[lib$LIB.so.1\]" readelf -d "$LIBDIR/lib$LIB.so.1.0.0" || fail "wrong SONAME"
shows 'R(UN)?PATH' readelf -d "$LIBDIR/lib$LIB.so.1.0.0" && fail "the library carries a RUNPATH"
shows 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' readelf -d "$PREFIX/bin/orva3" || fail "orva3 RUNPATH is not \$ORIGIN/../lib"
if shows "R(UN)?PATH.*$(cd "$BUILD" && pwd)" readelf -d "$PREFIX/bin/orva3"; then
  fail "orva3 still points into the build tree"
fi
echo "consumer: installed files, SONAME and RUNPATH as expected"

# The manual page renders and names every command the tool lists.
MAN=$PREFIX/share/man/man1/orva3.1
[ -f "$MAN" ] || fail "not installed: share/man/man1/orva3.1"
page=$(MANWIDTH=100 man -l "$MAN" 2>&1) || fail "man -l orva3.1 failed: $page"
help=$("$PREFIX/bin/orva3" --help)
commands=$(sed -n '/^commands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
[ -n "$commands" ] || fail "orva3 --help lists no commands"
for cmd in $commands; do
  grep -qE "^ +orva3 $cmd\$" <<<"$page" || fail "the manual page has no section for orva3 $cmd"
  first=$("$PREFIX/bin/orva3" "$cmd" --help)
  first=${first%%$'\n'*}
  grep -qF -- "$first" <<<"$page" || fail "the manual page lacks the help of orva3 $cmd"
done
echo "consumer: the manual page renders with every command ($(wc -w <<<"$commands") of them)"

# ---- the example hosts, four ways ---------------------------------------------
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
build_cmake() {  # NAME [cmake options]
  local name=$1; shift
  cmake -S examples -B "$WORK/$name" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" "$@" >/dev/null
  cmake --build "$WORK/$name" >/dev/null
}
build_pkgconfig() {  # NAME PACKAGE
  mkdir -p "$WORK/$1"
  for ex in read_file list_handler walk_folder; do
    # shellcheck disable=SC2046  # pkg-config's output is a list of words
    cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$WORK/$1/$ex" "examples/$ex.c" \
       $(pkg-config --cflags --libs "$2") -Wl,-rpath,"$LIBDIR"
  done
}
build_cmake cmake-shared
build_cmake cmake-static -DORVA3C_EXAMPLES_STATIC=ON
build_pkgconfig pc-shared orva3c
build_pkgconfig pc-static orva3c-static
shows "lib$LIB" readelf -d "$WORK/cmake-static/read_file" && fail "the static build needs the shared library"

# A C++ host with names of its own that the library uses inside, and the same
# standard-library templates: it links the static library without a clash.
cat > "$WORK/clash.cpp" <<'CPP'
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "nubex.h"
#include "orva3c.h"
#include "orva3c_version.h"
extern "C" {
int G_S, G_IO, g_handler, g_nubex, g_fio, g_cancels;
long g_init_done;
}
int main() {
  std::vector<std::string> names{"host"};
  names.push_back(orva3c_version());
  std::printf("%s %s\n", names[0].c_str(), names[1].c_str());
  return std::strcmp(nubex_version(), ORVA3C_VERSION_STRING) != 0 || G_S != 0;
}
CPP
# shellcheck disable=SC2046  # pkg-config's output is a list of words
c++ -std=c++17 -Wall -Wextra -Werror -o "$WORK/clash" "$WORK/clash.cpp" $(pkg-config --cflags --libs orva3c-static)
"$WORK/clash" >/dev/null || fail "the host beside the static library does not run"
echo "consumer: a host with the library's internal names links the static library"
shows "NEEDED.*lib$LIB.so.1\]" readelf -d "$WORK/cmake-shared/read_file" || fail "the shared build does not need lib$LIB.so.1"

# ---- run them against the installed reference server ---------------------------
ROOT=$WORK/root
mkdir -p "$ROOT/Music/Tones" "$ROOT/Music/Album"
head -c 300000 /dev/urandom > "$ROOT/Music/Tones/noise.bin"
printf 'one\n' > "$ROOT/Music/Album/a.txt"
printf 'two\n' > "$ROOT/Music/Album/b.txt"
printf 'three\n' > "$ROOT/Music/Album/c.txt"
env -u LD_LIBRARY_PATH "$PREFIX/bin/orva3" serve "$ROOT" --port 0 > "$WORK/serve.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q . "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
ADDR=$(head -1 "$WORK/serve.out" | grep -oE '127\.0\.0\.1:[0-9]+') || fail "server: $(cat "$WORK/serve.out")"
PORT=${ADDR##*:}

for kind in cmake-shared cmake-static pc-shared pc-static; do
  bin=$WORK/$kind
  "$bin/read_file" 127.0.0.1 "$PORT" Music/Tones/noise.bin 2>/dev/null > "$WORK/noise.out"
  cmp -s "$ROOT/Music/Tones/noise.bin" "$WORK/noise.out" || fail "$kind read_file: bytes differ"
  shows '"path":"Music/Tones","folder":true' "$bin/list_handler" 127.0.0.1 "$PORT" Music ||
    fail "$kind list_handler: Music/Tones missing"
  walked=$("$bin/walk_folder" 127.0.0.1 "$PORT" Music/Album)
  [ "$(grep -c '^file' <<<"$walked")" = 3 ] || fail "$kind walk_folder: $walked"
  grep -q '"count":3' <<<"$walked" || fail "$kind walk_folder: $walked"
  echo "consumer: $kind examples pass"
done
