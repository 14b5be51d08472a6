#!/usr/bin/env bash
# The Windows program takes its arguments and paths as UTF-8, whatever the console's code page:
# a report written to a folder with accents in its name, and a watched name with accents told
# back unchanged in the one line that says there is no such line.
#   utf8_names.sh WINE VRMONITOR_EXE
set -euo pipefail
wine=$1 exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$(printf '%s/d\xc3\xa9j\xc3\xa0-vu' "$work")
mkdir -p "$folder"
report=$(printf '%s/r\xc3\xa9sum\xc3\xa9.json' "$folder")
"$wine" "$exe" --headless --for 200ms --report "$report" >"$work/out" 2>"$work/err" ||
  { echo "the run with a UTF-8 report path failed:"; cat "$work/err"; exit 1; }
[ -s "$report" ] || { echo "no report at $report:"; ls -la "$folder"; exit 1; }
name=$(printf 'H\xc3\xa9adPose')
status=0
"$wine" "$exe" --headless --for 200ms --watch "$name" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 2 ] || { echo "--watch of an unknown name ended with $status, not 2"; cat "$work/err"; exit 1; }
grep -qF "'$name'" "$work/err" || { echo "the name did not come back as UTF-8:"; od -c "$work/err" | head; exit 1; }
echo "a UTF-8 path and a UTF-8 name both arrived whole"
