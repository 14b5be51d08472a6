#!/usr/bin/env bash
# A live run of the Windows program under Wine beside one of the Linux program, both fed by
# liblo's oscsend over loopback, each message sent on to both: every stream's count is the same
# in both reports, and the median interval agrees within 1 % + 0.1 ms (the largest intervals
# are printed, not compared: they are the machine's hiccups, not the program's). Both write
# the message log, the Windows one to a file and, in a second Windows run fed the same, to
# standard output through a pipe: every line reads as the Linux one's but for its time.
#   live_beside_linux.sh WINE VRMONITOR_EXE LINUX_VRMONITOR
# Exits 77 (skipped, with the reason on standard output) when the Linux program or oscsend
# is missing.
set -euo pipefail
wine=$1 exe=$2 linux=$3
[ -x "$linux" ] || { echo "skipped: no Linux build of vrmonitor at $linux (build the default preset first)"; exit 77; }
command -v oscsend >/dev/null || { echo "skipped: oscsend (liblo-tools) is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The port each run listens on, from its "listening for OSC on HOST:PORT" line (20 s at most).
port_of() {
  local err=$1 deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ]; do
    if port=$(sed -n 's/.*listening for OSC on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err" | head -n 1) && [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  echo "no listening line in $err:" >&2
  cat "$err" >&2
  return 1
}

# Wine starts slower: its runs are listening before the Linux run starts, so that all hear the
# whole burst inside their three seconds.
cd "$work"
"$wine" "$exe" --osc 0 --map vmc --headless --for 3s --report windows.json --log windows.log >windows.out 2>windows.err &
pids+=($!)
windows_port=$(port_of windows.err)
("$wine" "$exe" --osc 0 --map vmc --headless --for 3s --log - 2>piped.err | cat >piped.log) &
pids+=($!)
piped_port=$(port_of piped.err)
"$linux" --osc 0 --map vmc --headless --for 3s --report linux.json --log linux.log >linux.out 2>linux.err &
pids+=($!)
linux_port=$(port_of linux.err)

# Fifty messages from oscsend, handed on to both runs at once by a relay that paces them,
# one every 9.95 ms (the middle of one of the figures' histogram buckets): both runs see the
# same intervals, and what differs is the programs' own. Two oscsend processes a message would
# add their start-up jitter instead, which differs between the two.
messages=50
python3 -c '
import socket, sys, time
relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
relay.bind(("127.0.0.1", 0))
relay.settimeout(20)
print(relay.getsockname()[1], flush=True)
targets = [("127.0.0.1", int(port)) for port in sys.argv[2:]]
held = [relay.recv(65536) for _ in range(int(sys.argv[1]))]
start = time.monotonic()
for i, datagram in enumerate(held):
    time.sleep(max(0.0, start + i * 0.00995 - time.monotonic()))
    for target in targets:
        relay.sendto(datagram, target)
' "$messages" "$windows_port" "$linux_port" "$piped_port" >relay.port &
relay=$!
pids+=($relay)
deadline=$((SECONDS + 10))
until [ -s relay.port ] || [ $SECONDS -ge $deadline ]; do sleep 0.02; done
relay_port=$(cat relay.port)
for i in $(seq 1 $messages); do oscsend localhost "$relay_port" /VMC/Ext/T f "$i"; done
wait "$relay"
wait "${pids[@]}" || { echo "a run failed"; cat windows.err piped.err linux.err; exit 1; }
pids=()

# The log: the same lines in the same order on both systems, each time stamp aside, and each
# run's count of them as written.
[ "$(wc -l <linux.log)" = "$messages" ] || { echo "the Linux log has $(wc -l <linux.log) lines, not $messages"; exit 1; }
for log in windows piped; do
  if ! diff <(cut -d' ' -f2- linux.log) <(cut -d' ' -f2- $log.log) >$log.diff; then
    echo "the $log log differs from the Linux one (time stamps aside):"
    head -n 20 $log.diff
    exit 1
  fi
  grep -q -- "--log: $messages lines written to" $log.err || { echo "no count of the $log log's lines:"; cat $log.err; exit 1; }
done
echo "log: $messages lines, as on Linux, in a file and through a pipe"

python3 - "$messages" windows.json linux.json <<'PY'
import json, sys
messages = int(sys.argv[1])
runs = {name: json.load(open(path)) for name, path in (("windows", sys.argv[2]), ("linux", sys.argv[3]))}
def stream(report):
    return next(s for s in report["streams"] if s["name"] == "Time")
failed = False
for name, report in runs.items():
    s = stream(report)
    print(f"{name}: count {s['count']}, p50 {s['intervals']['p50']} ms, max {s['intervals']['max']} ms, "
          f"stamps {report['traffic'].get('stamps')}, lost in the kernel {report['traffic']['lostInTheKernel']}")
    if s["count"] != messages or report["traffic"]["datagrams"] != messages:
        print(f"{name}: {s['count']} events of {report['traffic']['datagrams']} datagrams, not {messages}")
        failed = True
w, l = (stream(runs[n])["intervals"]["p50"] for n in ("windows", "linux"))
if abs(w - l) > 0.01 * l + 0.1:
    print(f"p50: windows {w} ms, linux {l} ms: more apart than 1 % + 0.1 ms")
    failed = True
sys.exit(1 if failed else 0)
PY
