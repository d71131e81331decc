#!/usr/bin/env bash
# Prints the URI of this machine's Debian archive: the first package source
# (one-line format or deb822) whose suite is the release's own codename.
# Exits 1 when there is none. Used by setup.sh (to add a suite from the same
# mirror) and by the new-machine check (to bootstrap a root from it).
set -euo pipefail
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || exit 1
files=()
[ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done
[ "${#files[@]}" -gt 0 ] || exit 1
uri=$(awk -v want="$codename" '
  # deb822 format: stanzas of "Field: value" lines, a blank line between.
  function stanza_end() { if (types && uri && suite) { print uri; found = 1; exit } types = uri = suite = "" }
  FNR == 1 { stanza_end() }
  # One-line format: deb [options] URI SUITE COMPONENT...
  FILENAME ~ /\.list$/ && $1 == "deb" {
    i = 2
    if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
    if ($(i + 1) == want) { print $i; found = 1; exit }
  }
  FILENAME ~ /\.sources$/ {
    if ($0 ~ /^[ \t]*$/) stanza_end()
    else if (tolower($1) == "types:") { for (j = 2; j <= NF; j++) if ($j == "deb") types = 1 }
    else if (tolower($1) == "uris:") uri = $2
    else if (tolower($1) == "suites:") { for (j = 2; j <= NF; j++) if ($j == want) suite = 1 }
  }
  END { if (!found) stanza_end() }
' "${files[@]}")
[ -n "$uri" ] || exit 1
echo "$uri"
