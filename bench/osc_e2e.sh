#!/usr/bin/env bash
# End to end on loopback: the highest rate of OSC messages to one watched event type at which
# vrmonitor loses under 0.1 % of what was sent, and the same for liblo's oscdump, on the same
# flood, in the same run.
#
#   bench/osc_e2e.sh [--build DIR] [--rates "R1 R2 ..."] [--trials N] [--seconds S]
#                    [--senders N] [--bisect N] [--port P] [--watch NAME --address /A]
#
# Builds nothing: it needs DIR/bin/vrmonitor and DIR/bin/osc_send (cmake --build DIR), and
# oscdump on the PATH (liblo-tools). DIR defaults to build/default.
#
# At each rate of the ladder it runs --trials trials of each program, alternating (vrmonitor,
# oscdump, vrmonitor, ...), each trial --seconds long, the load split over --senders osc_send
# processes (one cannot offer much more than 250k/s steadily on loopback; the default, auto,
# starts one for each 200k/s begun, since more senders than needed only add contention on the
# receiving socket). A program passes a rate when its median trial loses under 0.1 %; the
# ladder stops for a program at its first failure, and --bisect rounds then narrow the gap
# between its last pass and that failure (those rounds run that program alone).
#
# What counts as received:
#   vrmonitor  the "delivered" figure of its summary: the events of the watched type that
#              reached the panel (the only subscription), so loss = sent - delivered.
#   oscdump    the lines it printed (one per message) into a file on /dev/shm, block-buffered
#              as oscdump buffers any file; it is stopped with SIGINT, which flushes. -L (a
#              write per line) would only slow it down.
# Both listen on 127.0.0.1 (oscdump on every interface) on their own port; both are stopped
# the same way, half a second after the last sender finished. vrmonitor asks for an 8 MiB
# receive buffer (the kernel caps it at net.core.rmem_max); oscdump keeps the default.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
rates="50000 75000 100000 125000 150000 200000 250000 300000 400000 500000 600000 800000 1000000"
trials=3
seconds=2
senders=auto
bisect=2
port=39710
watch=Tracker
address=/VMC/Ext/Tra/Pos

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --trials) trials=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --senders) senders=$2; shift 2 ;;
    --bisect) bisect=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --watch) watch=$2; shift 2 ;;
    --address) address=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "osc_e2e: unknown option $1" >&2; usage ;;
  esac
done
case "$build" in /*) ;; *) build=$here/$build ;; esac
vrmonitor=$build/bin/vrmonitor
osc_send=$build/bin/osc_send
for program in "$vrmonitor" "$osc_send"; do
  [ -x "$program" ] || { echo "osc_e2e: $program is missing: cmake --build $build" >&2; exit 1; }
done
command -v oscdump > /dev/null || { echo "osc_e2e: oscdump is missing (liblo-tools)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/osc_e2e.XXXXXX)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until something listens on UDP port $1 (at most 5 s).
wait_listening() {
  for _ in $(seq 100); do
    ss -Hlun "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "osc_e2e: nothing listens on port $1" >&2
  return 1
}

# Sends $1 messages/s for $seconds s to port $2 from $senders processes (auto: one for each
# 200k/s begun); prints "sent achieved/s".
flood() {
  local rate=$1 to=$2 pids=() i n=$senders
  [ "$n" = auto ] && n=$(( (rate + 199999) / 200000 ))
  local each=$(( rate / n )) count=$(( rate * seconds / n ))
  for i in $(seq "$n"); do
    "$osc_send" --to "127.0.0.1:$to" --address "$address" --rate "$each" --count "$count" \
      --seconds $(( seconds + 3 )) > "$work/sender.$i" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  # Each prints "sent N in S s (R/s)": the total, over the time the slowest one took.
  cat "$work"/sender.* | awk '{ n += $2; if ($4 > t) t = $4 } END { printf "%d %.0f\n", n, n / t }'
  rm -f "$work"/sender.*
}

# Once the program $1 (a pid) listens on port $2, floods it at $3 messages/s, then interrupts
# it half a second after the last sender finished, as a person would; sets sent and offered
# (what the senders managed), and stopped (the pid, for the caller to wait for).
flood_then_interrupt() {
  stopped=$1
  children=("$stopped")
  wait_listening "$2"
  read -r sent offered < <(flood "$3" "$2")
  sleep 0.5
  kill -INT "$stopped"
}

# One trial: writes "sent received offered/s" to $work/result.
trial_vrmonitor() {
  local rate=$1 p=$port
  "$vrmonitor" --osc "127.0.0.1:$p" --map vmc --headless --for $(( seconds + 30 ))s --watch "$watch" \
    > "$work/summary" 2> "$work/notice" &
  flood_then_interrupt $! "$p" "$rate"
  wait "$stopped"
  children=()
  local delivered
  delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
  [ -n "$delivered" ] || { echo "osc_e2e: no summary from vrmonitor" >&2; cat "$work/notice" >&2; exit 1; }
  echo "$sent $delivered $offered" > "$work/result"
}

trial_oscdump() {
  local rate=$1 p=$(( port + 1 ))
  oscdump "$p" > "$work/dump" 2> /dev/null &
  flood_then_interrupt $! "$p" "$rate"
  wait "$stopped" || true  # it reports the interrupt in its status
  children=()
  echo "$sent $(wc -l < "$work/dump") $offered" > "$work/result"
  rm -f "$work/dump"
}

# Loss in percent of sent.
loss() { awk -v s="$1" -v r="$2" 'BEGIN { printf "%.3f", (s > 0 ? 100 * (s - r) / s : 100) }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
passes() { awk -v l="$1" 'BEGIN { exit !(l < 0.1) }'; }

declare -A verdict best first fail
table=$work/table
printf '%-9s %-10s %10s %-28s %9s %s\n' rate program offered/s "loss % per trial" "median %" verdict > "$table"

# Runs the trials of the given programs at rate $1, alternating; sets verdict[program].
run_rate() {
  local rate=$1; shift
  local programs=("$@") p t
  declare -A losses=() offers=()
  for t in $(seq "$trials"); do
    for p in "${programs[@]}"; do
      "trial_$p" "$rate"
      read -r sent got offered < "$work/result"
      losses[$p]="${losses[$p]:-} $(loss "$sent" "$got")"
      offers[$p]="${offers[$p]:-} $offered"
    done
  done
  for p in "${programs[@]}"; do
    local m o
    m=$(echo "${losses[$p]}" | median)
    o=$(echo "${offers[$p]}" | median)
    if passes "$m"; then verdict[$p]=pass; else verdict[$p]=fail; fi
    printf '%-9s %-10s %10s %-28s %9s %s\n' "$rate" "$p" "$o" "${losses[$p]# }" "$m" "${verdict[$p]}" | tee -a "$table" >&2
  done
}

echo "osc_e2e: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1); $trials trials of ${seconds}s," \
  "$senders senders, watching $watch ($address)" >&2
active=(vrmonitor oscdump)
for rate in $rates; do
  [ ${#active[@]} -gt 0 ] || break
  run_rate "$rate" "${active[@]}"
  still=()
  for p in "${active[@]}"; do
    if [ "${verdict[$p]}" = pass ]; then best[$p]=$rate; still+=("$p"); else first[$p]=$rate; fi
  done
  active=("${still[@]}")
done

# Narrow each program's gap between its last pass and its first failure.
for p in vrmonitor oscdump; do
  [ -n "${first[$p]:-}" ] || continue
  low=${best[$p]:-0}
  high=${first[$p]}
  for _ in $(seq "$bisect"); do
    mid=$(( (low + high) / 2 / 1000 * 1000 ))
    [ "$mid" -gt "$low" ] && [ "$mid" -lt "$high" ] || break
    run_rate "$mid" "$p"
    if [ "${verdict[$p]}" = pass ]; then low=$mid; else high=$mid; fi
  done
  best[$p]=$low
  fail[$p]=$high
done

echo
cat "$table"
echo
for p in vrmonitor oscdump; do
  echo "$p: highest passing rate ${best[$p]:-0}/s, first failing ${fail[$p]:-none on the ladder}"
done
awk -v v="${best[vrmonitor]:-0}" -v o="${best[oscdump]:-0}" \
  'BEGIN { if (o > 0) printf "ratio vrmonitor/oscdump: %.2f\n", v / o; else print "ratio vrmonitor/oscdump: - (oscdump passed no rate)" }'
