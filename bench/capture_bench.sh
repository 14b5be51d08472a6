#!/usr/bin/env bash
# Capture benchmarks, two parts, both on this machine in one run:
#
#  replay  a capture of --count OSC datagrams, one in ten of the watched type (Tracker), the
#          others bone poses: vrmonitor --replay headless (full speed, virtual clock) beside
#          tcpdump -r FILE -w /dev/null on the same file; datagrams/s of each, best of --trials.
#  record  the highest rate of plain messages (tracker poses, all of the watched type) that
#          vrmonitor receives without loss, without recording, recording to /dev/shm and
#          recording to the work disk; each ladder rung runs --trials trials of --seconds s
#          and passes when every trial loses nothing; the recording's own count (what it
#          wrote, what it left out) is shown beside.
#
#   bench/capture_bench.sh [--build DIR] [--part replay|record|both] [--count N] [--trials N]
#                          [--seconds S] [--rates "R1 R2 ..."] [--disk DIR] [--port P]
#
# Builds nothing: it needs DIR/bin/{vrmonitor,osc_send,make_capture} (cmake --build DIR) and
# tcpdump. DIR defaults to build/default; --disk (the work disk's folder) to DIR itself.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
part=both
count=3000000
trials=3
seconds=2
rates="50000 100000 150000 200000 250000 300000 400000 500000"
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
diskwork=$(mktemp -d "$disk/capture_bench.XXXXXX")
child=
cleanup() {
  [ -n "$child" ] && kill "$child" 2> /dev/null || true
  rm -rf "$work" "$diskwork"
}
trap cleanup EXIT

seconds_of() { /usr/bin/time -f %e "$@" 2>&1 > /dev/null | tail -1; }
rate_of() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }'; }
best_of() { tr ' ' '\n' | grep . | sort -g | tail -1; }

echo "capture_bench: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)" >&2

if [ "$part" = replay ] || [ "$part" = both ]; then
  capture=$work/replay.pcap
  "$bin/make_capture" "$capture" "$count"
  size=$(stat -c %s "$capture")
  ours=() theirs=()
  for _ in $(seq "$trials"); do
    start=$(date +%s.%N)
    "$bin/vrmonitor" --replay "$capture" --port 39539 --headless --watch Tracker > "$work/summary" 2> "$work/notice"
    end=$(date +%s.%N)
    replayed=$(sed -n 's/^vrmonitor: replay: [0-9]* packets, \([0-9]*\) datagrams replayed.*/\1/p' "$work/notice")
    delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
    [ "$replayed" = "$count" ] || { echo "capture_bench: the replay took $replayed of $count" >&2; cat "$work/notice" >&2; exit 1; }
    ours+=("$(rate_of "$count" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")")
    start=$(date +%s.%N)
    "$tcpdump" -r "$capture" -w /dev/null 2> /dev/null
    end=$(date +%s.%N)
    theirs+=("$(rate_of "$count" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")")
  done
  o=$(echo "${ours[*]}" | best_of)
  t=$(echo "${theirs[*]}" | best_of)
  echo "replay: $count datagrams ($size bytes, one in ten watched, $delivered delivered to the panel)"
  echo "  vrmonitor --replay --headless   ${ours[*]} /s  best $o /s"
  echo "  tcpdump -r FILE -w /dev/null    ${theirs[*]} /s  best $t /s"
  awk -v o="$o" -v t="$t" 'BEGIN { printf "  ratio vrmonitor/tcpdump: %.2f\n", o / t }'
  rm -f "$capture"
fi

if [ "$part" = record ] || [ "$part" = both ]; then
  wait_listening() {
    for _ in $(seq 100); do
      ss -Hlun "sport = :$1" | grep -q . && return 0
      sleep 0.05
    done
    echo "capture_bench: nothing listens on port $1" >&2
    return 1
  }
  # One trial at rate $1 recording to $2 (empty: no recording); prints "sent delivered
  # recorded left".
  trial() {
    local rate=$1 file=$2 senders n each total
    senders=$(( (rate + 199999) / 200000 ))
    each=$(( rate / senders ))
    total=$(( each * seconds ))
    local record=()
    [ -n "$file" ] && record=(--record "$file")
    "$bin/vrmonitor" --osc "127.0.0.1:$port" --map vmc --headless --for $(( seconds + 30 ))s --watch Tracker "${record[@]}" \
      > "$work/summary" 2> "$work/notice" &
    child=$!
    wait_listening "$port"
    local pids=()
    for n in $(seq "$senders"); do
      "$bin/osc_send" --to "127.0.0.1:$port" --address /VMC/Ext/Tra/Pos --rate "$each" --count "$total" \
        --seconds $(( seconds + 3 )) > /dev/null &
      pids+=($!)
    done
    for n in "${pids[@]}"; do wait "$n"; done
    sleep 0.5
    kill -INT "$child"
    wait "$child"
    child=
    local delivered recorded left
    delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
    recorded=$(sed -n 's/^vrmonitor: --record: \([0-9]*\) datagrams recorded.*/\1/p' "$work/notice")
    left=$(sed -n 's/.* recorded to .*, \([0-9]*\) left out$/\1/p' "$work/notice")
    [ -n "$file" ] && rm -f "$file"
    echo "$(( total * senders )) ${delivered:-0} ${recorded:--} ${left:-0}"
  }
  # A rate passes only when every trial kept everything: the worst trial decides.
  worst() { tr ' ' '\n' | grep . | sort -g | tail -n 1; }

  echo "record: plain messages (tracker poses, all watched); loss = sent - delivered; $trials trials of ${seconds}s"
  printf '  %-10s %-9s %-24s %-24s %s\n' where rate "loss per trial" "recorded per trial" "left out"
  for where in none shm disk; do
    case $where in none) file= ;; shm) file=$work/rec.pcap ;; disk) file=$diskwork/rec.pcap ;; esac
    best=0
    for rate in $rates; do
      losses=() recs=() lefts=()
      for _ in $(seq "$trials"); do
        read -r sent delivered recorded left < <(trial "$rate" "$file")
        losses+=("$(( sent - delivered ))")
        recs+=("$recorded")
        lefts+=("$left")
      done
      m=$(echo "${losses[*]}" | worst)
      printf '  %-10s %-9s %-24s %-24s %s\n' "$where" "$rate" "${losses[*]}" "${recs[*]}" "${lefts[*]}"
      [ "$m" -le 0 ] || break
      best=$rate
    done
    echo "  $where: lossless up to $best/s"
    eval "best_$where=$best"
  done
  awk -v n="$best_none" -v s="$best_shm" -v d="$best_disk" \
    'BEGIN { if (n > 0) printf "  lossless rate recording/not: /dev/shm %.2f, disk %.2f\n", s / n, d / n }'
fi
