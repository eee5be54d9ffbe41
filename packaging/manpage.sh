#!/usr/bin/env bash
# Writes the manual page of the program at BINARY to OUTPUT (compressed as Debian wants it), from the
# command line's own help: help2man reads `--help` and `--version`, and a COMMANDS section gives each
# command's help in full (commands with commands of their own, such as `items`, one level further).
set -euo pipefail
BINARY=$(realpath "$1")
OUTPUT=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/home" "$WORK/bin"
# Every run, help2man's included, goes through this wrapper: an empty environment and a home of its
# own, so the page reads nothing of the user who builds it and is the same on every machine.
printf '#!/bin/sh\nexec env -i HOME="%s" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "%s" "$@"\n' \
  "$WORK/home" "$BINARY" >"$WORK/bin/tallywick"
chmod +x "$WORK/bin/tallywick"
run() { "$WORK/bin/tallywick" "$@"; }

# The names listed under "Subcommands:" in a help text.
commands_of() {
  awk '/^Subcommands:/ { listing = 1; next } listing && /^  [a-z]/ { print $1 } listing && /^$/ { listing = 0 }'
}

# Plain text as roff: backslashes written out, and a line starting with a dot or a quote is not a request.
roff_text() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

section() {
  local help
  help=$(run "$@" --help)
  printf '.SS "tallywick %s"\n' "$*"
  # The first line is the command's description; the rest (usage, options) keeps its layout.
  head -n 1 <<<"$help" | roff_text
  printf '.PP\n.nf\n'
  tail -n +2 <<<"$help" | sed -e '/^$/d' | roff_text
  printf '.fi\n'
  local sub
  for sub in $(commands_of <<<"$help"); do section "$@" "$sub"; done
}

{
  printf '[COMMANDS]\n'
  for command in $(run --help | commands_of); do section "$command"; done
} >"$WORK/commands.h2m"

help2man --locale=C.UTF-8 --no-info --section=1 --source=Tallywick \
  --name="listen-only loot and payment tracker for Dofus power-levelling" \
  --include="$WORK/commands.h2m" --output="$WORK/tallywick.1" "$WORK/bin/tallywick"
[ -s "$WORK/tallywick.1" ] || { echo "manpage: help2man wrote nothing" >&2; exit 1; }
gzip -9n <"$WORK/tallywick.1" >"$OUTPUT"
