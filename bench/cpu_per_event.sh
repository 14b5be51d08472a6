#!/usr/bin/env bash
# CPU per event at a low rate: what each watched event costs in wake-ups rather than in work.
# osc_send sends the watched type (/VMC/Ext/Bone/Pos of the bone LeftHand, a name and seven
# floats: the line "Bone LeftHand" of the built-in VMC map) at --rate for
# --seconds to, in turn, vrmonitor headless, vrmonitor with its window (offscreen platform; the
# dialog thread's CPU alone, painting excluded, and the whole process), and liblo's oscdump
# (its output to /dev/null). The CPU time counted is what the process (or thread) used while
# the sender ran, read from /proc, divided by the events sent; beside it the process's largest
# resident size over the whole run (VmHWM), which for vrmonitor --headless is its memory with
# no picture asked. Receivers run on cores of their own, the sender on others, in a network
# namespace of its own where unshare -n is permitted (bench/lib.sh).
#
#   bench/cpu_per_event.sh [--build DIR] [--rate N] [--seconds S] [--trials N]
#
# Prints one line per program: the median, the lowest and the highest of the trials in µs per
# event, then the same of the max RSS in KiB:
#   LABEL  MEDIAN µs/event (LOW-HIGH)  max RSS MEDIAN KiB (LOW-HIGH)  (trials: ...)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
bench_enter_netns "$0" "$@"
bench_sender_options cpu_per_event 5 "$@"
ticks=$(getconf CLK_TCK)

# utime + stime of a process or a thread, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "$1/stat" 2>/dev/null || echo 0; }
# The stat folder of the process, or of its thread named $2.
stat_dir() {
  local pid=$1 name=${2:-}
  if [ -z "$name" ]; then echo "/proc/$pid"; return; fi
  for t in /proc/"$pid"/task/*; do
    if [ "$(cat "$t/comm" 2>/dev/null)" = "$name" ]; then echo "$t"; return; fi
  done
  echo "/proc/$pid"
}

# One trial: $1 = label, $2 = thread name or "", rest = the receiver's command with PORT in it.
trial() {
  local thread=$1; shift
  local port; port=$(bench_free_port)
  local cmd=("${@//PORT/$port}")
  "${on_receivers[@]}" "${cmd[@]}" >/dev/null 2>&1 &
  local pid=$!
  sleep 1.5  # started, listening, window shown
  local dir; dir=$(stat_dir "$pid" "$thread")
  local before; before=$(cpu_ticks "$dir")
  "${on_senders[@]}" "$osc_send" --to "127.0.0.1:$port" --address /VMC/Ext/Bone/Pos --key LeftHand \
    --rate "$rate" --count $((rate * seconds)) --seconds $((seconds + 2)) >/dev/null
  local after; after=$(cpu_ticks "$dir")
  local rss; rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # µs per event, and KiB
  echo "$(( (after - before) * 1000000 / ticks / (rate * seconds) )) ${rss:-0}"
}

# "MEDIAN (LOW-HIGH)" of the numbers given.
spread() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {printf "%s (%s-%s)", a[int((NR+1)/2)], a[1], a[NR]}'; }

run() {
  local label=$1; shift
  local cpu=() rss=() one
  for _ in $(seq "$trials"); do
    one=$(trial "$@")
    cpu+=("${one% *}") rss+=("${one#* }")
  done
  printf '%-44s %6s µs/event   max RSS %s KiB   (trials: %s; %s)\n' "$label" "$(echo "${cpu[*]}" | spread)" \
    "$(echo "${rss[*]}" | spread)" "${cpu[*]}" "${rss[*]}"
}

bench_pick_cpus
echo "CPU per event at $rate/s for ${seconds}s, median of $trials trials, $(nproc) cores; $bench_where;" \
  "receivers on cores ${bench_receiver_cpus:-any}, the sender on ${bench_sender_cpus:-any}"
watch="Bone LeftHand"
run "vrmonitor --headless" "" "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --headless --for 60s --watch "$watch"
QT_QPA_PLATFORM=offscreen run "vrmonitor --window: the dialog thread" vrmonitor-dlg \
  "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --window --watch "$watch"
QT_QPA_PLATFORM=offscreen run "vrmonitor --window: the whole process" "" \
  "$vrmonitor" --osc 127.0.0.1:PORT --map vmc --window --watch "$watch"
run "oscdump" "" oscdump PORT
