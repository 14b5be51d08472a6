#!/usr/bin/env bash
# The Windows program logging to a pipe whose reader does not read: the run still ends on
# time (its run, then at most the log's two seconds to drain), says which lines the pipe never
# took, and ends with status 1. Wine's pipes from a Unix shell have no no-wait mode, so this is
# the path through the log's writing thread.
#   stalled_pipe.sh WINE VRMONITOR_EXE
set -euo pipefail
wine=$1 exe=$2
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
work=$(mktemp -d)
cleanup() {
  [ -s "$work/reader.pid" ] && kill "$(cat "$work/reader.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
# The reader holds the pipe open and never reads from it; it is ended once the run is over.
exec 3> >(echo $BASHPID >reader.pid; exec sleep 120 >/dev/null 2>&1)
(code=0; "$wine" "$exe" --osc 0 --headless --for 2s --log - 2>run.err >&3 3>&- || code=$?; echo $code >status) &
exec 3>&-
deadline=$((SECONDS + 20))
port=
until [ -n "$port" ] || [ $SECONDS -ge $deadline ]; do
  port=$(sed -n 's/.*listening for OSC on 127\.0\.0\.1:\([0-9]*\).*/\1/p' run.err 2>/dev/null | head -n 1)
  [ -n "$port" ] || sleep 0.05
done
[ -n "$port" ] || { echo "no listening line:"; cat run.err; exit 1; }
# Far more lines than a pipe holds.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m = b"/a/b/c\0\0,s\0\0" + b"x" * 200 + b"\0" * 4
for _ in range(5000): s.sendto(m, ("127.0.0.1", int(sys.argv[1])))
' "$port"
started=$SECONDS
until [ -s status ] || [ $((SECONDS - started)) -ge 15 ]; do sleep 0.05; done
echo "ended $((SECONDS - started)) s after its traffic"
[ -s status ] || { echo "the run did not end within 15 s of its traffic while its log's reader did not read"; cat run.err; exit 1; }
[ "$(cat status)" = 1 ] || { echo "status $(cat status), not 1"; cat run.err; exit 1; }
grep -q -- "--log: standard output did not take its last" run.err || { echo "no line for what the pipe never took:"; cat run.err; exit 1; }
grep -- "--log: .* written to standard output" run.err
