#!/bin/sh
# `make help` names every target the Makefile declares (`all` is plain `make`): a target added
# without a line in the Makefile's header would be one no user finds.
# Usage: make_help_test.sh SOURCE_DIR
set -eu
source=$1

help=$(make --no-print-directory -C "$source" help)
# The .PHONY list, its continuation lines joined.
targets=$(awk '/^\.PHONY:/ { on = 1; sub(/^\.PHONY:/, "") }
               on { line = $0; more = sub(/\\$/, "", line); printf "%s ", line; if (!more) on = 0 }' \
          "$source/Makefile")
[ -n "$targets" ] || { echo "FAIL: no .PHONY targets in $source/Makefile" >&2; exit 1; }

usage_lines=$(printf '%s\n' "$help" | grep -E '^ +make( |$)')
unlisted=""
for target in $targets; do
  [ "$target" != all ] || continue
  printf '%s\n' "$usage_lines" | grep -Eq "[ ,]$target([ ,]|\$)" || unlisted="$unlisted $target"
done
[ -z "$unlisted" ] || { echo "FAIL: make help does not list:$unlisted" >&2; exit 1; }
