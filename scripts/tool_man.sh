#!/usr/bin/env bash
# Writes the orva3(1) manual page from the tool's own help texts
# (`orva3 --help` and `orva3 COMMAND --help` for every command it lists),
# as the README's command pages are made (scripts/tool_docs.sh), so the page
# never drifts from the tool. The build runs it; it is installed under
# share/man/man1/.
#   scripts/tool_man.sh ORVA3 OUT VERSION
set -euo pipefail
[ "$#" -eq 3 ] || { echo "usage: scripts/tool_man.sh ORVA3 OUT VERSION" >&2; exit 2; }
ORVA3=$1 OUT=$2 VERSION=$3

# A help text as roff: kept as it is laid out (no filling), backslashes
# escaped, and a line that starts with a dot or a quote made literal.
verbatim() {
  printf '.nf\n'
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
}

main_help=$("$ORVA3" --help)
commands=$(sed -n '/^commands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$main_help")
[ -n "$commands" ] || { echo "tool_man: no commands in 'orva3 --help'" >&2; exit 1; }

{
  printf '.TH ORVA3 1 "" "orva3 %s" "User Commands"\n' "$VERSION"
  printf '.SH NAME\norva3 \\- browse, download and serve ORVA v3 media servers\n'
  printf '.SH SYNOPSIS\n.B orva3\n.RI [ options ] " COMMAND " [ options ] " ARGS..."\n'
  printf '.SH DESCRIPTION\n'
  verbatim <<<"$main_help"
  printf '.SH COMMANDS\n'
  for cmd in $commands; do
    printf '.SS orva3 %s\n' "$cmd"
    "$ORVA3" "$cmd" --help | verbatim
  done
  printf '.SH SEE ALSO\nThe README of the orva3c library, section "The orva3 tool".\n'
} >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
