#!/usr/bin/env bash
# Capture benchmarks, two parts, both on this machine in one run:
#
#  replay  a capture of --count OSC datagrams, one in ten a tracker pose, the others bone
#          poses: vrmonitor --replay headless (full speed, virtual clock) with the tracker's
#          line watched ("Tracker Tracker1", which a short --discover of the capture makes),
#          and with nothing watched, each beside tcpdump -r FILE -w /dev/null on the same file,
#          in turn; datagrams/s of each, median and range of --trials, and the ratios.
#  record  bench/osc_e2e.sh's plain ladder for vrmonitor without recording, recording to
#          /dev/shm and recording to the work disk (--ladders, --trials of --seconds s a rung;
#          a datagram read and not in the file counts as lost).
#
#   bench/capture_bench.sh [--build DIR] [--part replay|record|both] [--count N] [--trials N]
#                          [--seconds S] [--ladders N] [--rates "R1 R2 ..."] [--disk DIR]
#                          [--port P]
#
# Builds nothing: it needs DIR/bin/{vrmonitor,osc_send,make_capture} (cmake --build DIR) and
# tcpdump. DIR defaults to build/default; --disk (the work disk's folder) to DIR itself.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
part=both
count=3000000
trials=3
seconds=1
ladders=1
rates="200000 400000 600000 800000 1000000 1200000 1400000 1700000 2000000"
disk=
port=39720

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --part) part=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --trials) trials=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --ladders) ladders=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "capture_bench: unknown option $1" >&2; usage ;;
  esac
done
case "$build" in /*) ;; *) build=$here/$build ;; esac
[ -n "$disk" ] || disk=$build
bin=$build/bin
for program in vrmonitor osc_send make_capture; do
  [ -x "$bin/$program" ] || { echo "capture_bench: $bin/$program is missing: cmake --build $build" >&2; exit 1; }
done
tcpdump=$(command -v tcpdump || echo /usr/sbin/tcpdump)
[ -x "$tcpdump" ] || { echo "capture_bench: tcpdump is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/capture_bench.XXXXXX)

child=
cleanup() {
  [ -n "$child" ] && kill "$child" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds_of() { /usr/bin/time -f %e "$@" 2>&1 > /dev/null | tail -1; }
rate_of() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }'; }
best_of() { tr ' ' '\n' | grep . | sort -g | tail -1; }

echo "capture_bench: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)" >&2

# "MEDIAN LOW HIGH" of the numbers given.
spread() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

if [ "$part" = replay ] || [ "$part" = both ]; then
  capture=$work/replay.pcap
  "$bin/make_capture" "$capture" "$count"
  size=$(stat -c %s "$capture")
  # One replay, timed: its datagrams/s; checks that all were replayed and, watching, that the
  # tracker's tenth reached the panel.
  replay() {
    local watch=() start end replayed delivered
    [ "$1" = watched ] && watch=(--discover 10ms --watch "Tracker Tracker1")
    start=$EPOCHREALTIME
    "$bin/vrmonitor" --replay "$capture" --port 39539 --headless "${watch[@]}" > "$work/summary" 2> "$work/notice"
    end=$EPOCHREALTIME
    replayed=$(sed -n 's/^vrmonitor: replay: [0-9]* packets, \([0-9]*\) datagrams replayed.*/\1/p' "$work/notice" | tail -1)
    delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
    [ "$replayed" = "$count" ] || { echo "capture_bench: the replay took $replayed of $count" >&2; cat "$work/notice" >&2; exit 1; }
    if [ "$1" = watched ] && [ "${delivered:-0}" -ne $(( count / 10 )) ]; then
      echo "capture_bench: the watched replay delivered ${delivered:-none} of $(( count / 10 ))" >&2; exit 1
    fi
    rate_of "$count" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  }
  tcpdump_once() {
    local start end
    start=$EPOCHREALTIME
    "$tcpdump" -r "$capture" -w /dev/null 2> /dev/null
    end=$EPOCHREALTIME
    rate_of "$count" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  }
  watched=() idle=() theirs=() rw=() ri=()
  for _ in $(seq "$trials"); do
    t=$(tcpdump_once); theirs+=("$t")
    w=$(replay watched); watched+=("$w"); rw+=("$(ratio "$w" "$t")")
    i=$(replay idle); idle+=("$i"); ri+=("$(ratio "$i" "$t")")
  done
  echo "replay: $count datagrams ($size bytes, one in ten a tracker pose), $trials trials; median low high"
  echo "  replay watched vrmonitor $(echo "${watched[*]}" | spread)   (trials: ${watched[*]})"
  echo "  replay idle vrmonitor $(echo "${idle[*]}" | spread)   (trials: ${idle[*]})"
  echo "  replay tcpdump $(echo "${theirs[*]}" | spread)   (trials: ${theirs[*]})"
  # Each ratio against the tcpdump run just before it.
  echo "  ratio replay watched/tcpdump $(echo "${rw[*]}" | spread)   (trials: ${rw[*]})"
  echo "  ratio replay idle/tcpdump $(echo "${ri[*]}" | spread)   (trials: ${ri[*]})"
  rm -f "$capture"
fi

if [ "$part" = record ] || [ "$part" = both ]; then
  bash "$here/bench/osc_e2e.sh" --build "$build" --modes plain --programs "vrmonitor record record-disk" \
    --ladders "$ladders" --trials "$trials" --seconds "$seconds" --plain-rates "$rates" --disk "$disk" --port "$port"
fi
