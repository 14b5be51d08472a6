#!/usr/bin/env bash
# Memory of a run that only listens: the largest resident set of vrmonitor --headless on the
# VMC map, the watched type arriving at --rate for --seconds, beside liblo's oscdump fed the
# same. A headless run with no picture loads no Qt; for comparison, the same run with
# --snapshot (Qt loaded, offscreen) and with the window (offscreen platform).
#
#   bench/headless_rss.sh [--build DIR] [--rate N] [--seconds S] [--trials N]
#
# Prints one line per program: the median max RSS of the trials in MiB, and its ratio to
# oscdump's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
bench_enter_netns "$0" "$@"
bench_sender_options headless_rss 3 "$@"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One trial: the receiver's command with PORT in it; prints its max RSS in KiB once the sender
# is done and SIGINT ended it: the kernel's high-water mark of the program's own memory
# (VmHWM), read until it exits. wait4's figure would not do: it keeps the forking Python's.
trial() {
  python3 - "$osc_send" "$rate" "$seconds" "$(bench_free_port)" "$@" <<'PY'
import signal, subprocess, sys, time
osc_send, rate, seconds, port, *cmd = sys.argv[1:]
rate, seconds = int(rate), int(seconds)
cmd = [c.replace("PORT", port) for c in cmd]
child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1.0)  # started and listening
subprocess.run([osc_send, "--to", f"127.0.0.1:{port}", "--address", "/VMC/Ext/Tra/Pos", "--rate", str(rate),
                "--count", str(rate * seconds), "--seconds", str(seconds + 2)], stdout=subprocess.DEVNULL, check=True)
def hwm():
    try:
        with open(f"/proc/{child.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"): return int(line.split()[1])
    except OSError:
        pass
    return 0
peak = hwm()
child.send_signal(signal.SIGINT)
while child.poll() is None:
    peak = max(peak, hwm())
    time.sleep(0.001)
print(peak)
PY
}

median() { tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
anchor=

run() {
  local label=$1; shift
  local results=()
  for _ in $(seq "$trials"); do results+=("$(trial "$@")"); done
  local kib; kib=$(echo "${results[*]}" | median)
  [ -z "$anchor" ] && anchor=$kib
  awk -v l="$label" -v k="$kib" -v a="$anchor" -v t="${results[*]}" \
    'BEGIN { printf "%-40s %6.1f MiB  %5.1f x oscdump   (trials, KiB: %s)\n", l, k / 1024, k / a, t }'
}

echo "max RSS, watched type at $rate/s for ${seconds}s, median of $trials trials, $(nproc) cores; $bench_where"
run "oscdump" oscdump PORT
run "vrmonitor --headless" "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --headless --for 60s --watch Tracker
QT_QPA_PLATFORM=offscreen run "vrmonitor --headless --snapshot" \
  "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --headless --for 60s --watch Tracker --snapshot "$work/panel.png"
QT_QPA_PLATFORM=offscreen run "vrmonitor --window" "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --window --watch Tracker
