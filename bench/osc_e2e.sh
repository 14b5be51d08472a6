#!/usr/bin/env bash
# End to end on loopback, each figure beside its ceiling measured in the same run: the
# highest paced rate at which vrmonitor keeps every event of a watched type, and the highest
# at which a bare recvmmsg reader (recv_ceiling) of the same datagrams loses under 0.1 %.
#
#   bench/osc_e2e.sh [--build DIR] [--modes "plain bundles flatout"] [--trials N] [--seconds S]
#                    [--bisect N] [--port P] [--oscdump] [--stamped] [--plain-rates "..."]
#                    [--bundle-rates "..."]
#
# Builds nothing: it needs DIR/bin/vrmonitor, DIR/bin/osc_send and DIR/bin/recv_ceiling
# (cmake --build DIR), and with --oscdump, oscdump on the PATH (liblo-tools). DIR defaults to
# build/default.
#
# Modes:
#   plain    the flood is the watched type itself: /VMC/Ext/Tra/Pos tracker poses (72-byte
#            datagrams) at the rate, one osc_send for each 200k/s begun. vrmonitor loses
#            sent - delivered; the ceiling, sent - read. --oscdump adds liblo's oscdump
#            (its printed lines) as another program, --stamped the ceiling asking for the
#            kernel's receive stamps as vrmonitor does.
#   bundles  the flood is bundles of 40 unrouted 16-byte messages (/noise0 ... /noise9, one
#            float each: 816-byte datagrams) at the rate (bundles/s) from two osc_send, and
#            for vrmonitor a third sends the watched type at 1 kHz: it loses 1 kHz sent -
#            delivered. The ceiling reads the flood alone and loses flood sent - read.
#   flatout  four osc_send of those bundles as fast as they go, beside the 1 kHz watched type:
#            what the watched type loses, and where the flood was lost (read, lost in the kernel
#            and counted there, or lost uncounted); then the ceiling under the same four, and
#            vrmonitor's share of what it read.
#
# A program passes a rate only when every one of its --trials trials loses under 0.1 %, and
# the senders offered at least 98 % of it (else "short": the ladder ends there, and what
# passed is a lower bound); the ladder stops for a program at its first failure, and --bisect
# rounds then narrow the gap between its last pass and that failure (those rounds run that
# program alone). Trials
# alternate between the programs. Each program listens on 127.0.0.1 on its own port and is
# stopped with SIGINT half a second after the last sender finished; vrmonitor and the ceiling
# ask for the same 8 MiB receive buffer (the kernel caps it at net.core.rmem_max).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
modes="plain bundles flatout"
plain_rates="50000 100000 200000 300000 400000 500000 600000 800000 1000000 1200000 1500000 1750000 2000000 2500000 3000000"
bundle_rates="50000 100000 200000 300000 400000 500000 600000 700000 800000 1000000"
trials=3
seconds=2
bisect=2
port=39710
oscdump=no
stamped=no
watch=Tracker
address=/VMC/Ext/Tra/Pos
noise=$(printf '/noise%d,' 0 1 2 3 4 5 6 7 8 9); noise=${noise%,}

usage() { sed -n '2,36p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --plain-rates) plain_rates=$2; shift 2 ;;
    --bundle-rates) bundle_rates=$2; shift 2 ;;
    --trials) trials=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --bisect) bisect=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --oscdump) oscdump=yes; shift ;;
    --stamped) stamped=yes; shift ;;
    -h|--help) usage ;;
    *) echo "osc_e2e: unknown option $1" >&2; usage ;;
  esac
done
case "$build" in /*) ;; *) build=$here/$build ;; esac
vrmonitor=$build/bin/vrmonitor
osc_send=$build/bin/osc_send
ceiling=$build/bin/recv_ceiling
for program in "$vrmonitor" "$osc_send" "$ceiling"; do
  [ -x "$program" ] || { echo "osc_e2e: $program is missing: cmake --build $build" >&2; exit 1; }
done
if [ "$oscdump" = yes ]; then
  command -v oscdump > /dev/null || { echo "osc_e2e: oscdump is missing (liblo-tools)" >&2; exit 1; }
fi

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

# Starts $1 osc_send processes sending to port $2 at $3 datagrams/s in all ("max": as fast as
# they go) for $seconds s, the rest of the arguments theirs; each writes "sent N in S s (R/s)"
# to $work/$4.N. Sets pids.
senders() {
  local n=$1 to=$2 rate=$3 tag=$4 i each count
  shift 4
  pids=()
  if [ "$rate" = max ]; then each=max; count=1000000000; else each=$(( rate / n )); count=$(( rate * seconds / n )); fi
  for i in $(seq "$n"); do
    "$osc_send" --to "127.0.0.1:$to" --rate "$each" --count "$count" --seconds "$seconds" "$@" > "$work/$tag.$i" &
    pids+=($!)
  done
}
# "sent achieved/s" of the senders tagged $1: the total, over the time the slowest one took.
sent_by() {
  cat "$work/$1".* | awk '{ n += $2; if ($4 > t) t = $4 } END { printf "%d %.0f\n", n, n / t }'
  rm -f "$work/$1".*
}

# Once the program $1 (a pid) listens on port $2, runs the flood of mode $3 at rate $4, with
# the 1 kHz watched type beside it when $5 is "watched"; then interrupts the program half a
# second after the last sender finished, as a person would. Sets sent and offered (the
# flood's), watched_sent, and stopped (the pid, for the caller to wait for).
flood_then_interrupt() {
  stopped=$1
  children=("$stopped")
  local to=$2 mode=$3 rate=$4 all=()
  wait_listening "$to"
  case "$mode" in
    plain) senders $(( (rate + 199999) / 200000 )) "$to" "$rate" flood --address "$address" ;;
    bundles) senders 2 "$to" "$rate" flood --address "$noise" --shape float --bundle 40 ;;
    flatout) senders 4 "$to" max flood --address "$noise" --shape float --bundle 40 ;;
  esac
  all=("${pids[@]}")
  if [ "$5" = watched ]; then
    senders 1 "$to" 1000 watched --address "$address"
    all+=("${pids[@]}")
  fi
  for pid in "${all[@]}"; do wait "$pid"; done
  read -r sent offered < <(sent_by flood)
  watched_sent=0
  [ "$5" = watched ] && read -r watched_sent _ < <(sent_by watched)
  sleep 0.5
  kill -INT "$stopped"
}

# One trial of a program in a mode at a rate: writes "sent received offered/s" to
# $work/result, and for vrmonitor its traffic figures to $work/traffic.
trial_vrmonitor() {
  local mode=$1 rate=$2 p=$port
  local with=watched
  [ "$mode" = plain ] && with=alone
  "$vrmonitor" --osc "127.0.0.1:$p" --map vmc --headless --for $(( seconds + 30 ))s --watch "$watch" \
    > "$work/summary" 2> "$work/notice" &
  flood_then_interrupt $! "$p" "$mode" "$rate" "$with"
  wait "$stopped"
  children=()
  local delivered read kernel
  delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
  read=$(sed -n 's/^datagrams: read \([0-9]*\),.*/\1/p' "$work/summary")
  kernel=$(sed -n 's/^datagrams: read [0-9]*, lost in the kernel \([0-9]*\)/\1/p' "$work/summary")
  [ -n "$delivered" ] || { echo "osc_e2e: no summary from vrmonitor" >&2; cat "$work/notice" >&2; exit 1; }
  if [ "$mode" = plain ]; then
    echo "$sent $delivered $offered" > "$work/result"
  else
    echo "$watched_sent $delivered $offered" > "$work/result"
  fi
  # What became of the flood: sent, read (the watched type's datagrams taken off), kernel.
  echo "$(( sent + watched_sent )) ${read:-0} ${kernel:-0} $(grep '^dropped:' "$work/summary" || true)" > "$work/traffic"
}

trial_ceiling() {
  local mode=$1 rate=$2 p=$(( port + 1 ))
  "$ceiling" --port "$p" > "$work/count" &
  flood_then_interrupt $! "$p" "$mode" "$rate" alone
  wait "$stopped"
  children=()
  echo "$sent $(awk '{ print $2 }' "$work/count") $offered" > "$work/result"
}

# The ceiling asking for the receive stamps the source asks for: what they alone cost.
trial_stamped() {
  local mode=$1 rate=$2 p=$(( port + 3 ))
  "$ceiling" --port "$p" --stamps > "$work/count" &
  flood_then_interrupt $! "$p" "$mode" "$rate" alone
  wait "$stopped"
  children=()
  echo "$sent $(awk '{ print $2 }' "$work/count") $offered" > "$work/result"
}

trial_oscdump() {
  local mode=$1 rate=$2 p=$(( port + 2 ))
  oscdump "$p" > "$work/dump" 2> /dev/null &
  flood_then_interrupt $! "$p" "$mode" "$rate" alone
  wait "$stopped" || true  # it reports the interrupt in its status
  children=()
  echo "$sent $(wc -l < "$work/dump") $offered" > "$work/result"
  rm -f "$work/dump"
}

# Loss in percent of sent; "invalid" when more was received than sent (a miscount, never a
# pass).
loss() { awk -v s="$1" -v r="$2" 'BEGIN { if (r > s) print "invalid"; else printf "%.3f", (s > 0 ? 100 * (s - r) / s : 100) }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { tr ' ' '\n' | grep . | awk '!/^[0-9.]+$/ { bad = 1 } { if ($1 + 0 > w) w = $1 + 0 } END { if (bad) print "invalid"; else printf "%.3f\n", w }'; }
passes() { awk -v l="$1" 'BEGIN { exit !(l ~ /^[0-9.]+$/ && l < 0.1) }'; }
# Whether the senders offered what the rate asks (2 % short at most): a rate they could not
# offer says nothing of the receiver.
offered_enough() { awk -v o="$1" -v r="$2" 'BEGIN { exit !(o >= 0.98 * r) }'; }

declare -A verdict best first fail short
table=$work/table
: > "$table"

# Runs the trials of the given programs in mode $1 at rate $2, alternating; sets
# verdict[program].
run_rate() {
  local mode=$1 rate=$2; shift 2
  local programs=("$@") p t
  declare -A losses=() offers=()
  for t in $(seq "$trials"); do
    for p in "${programs[@]}"; do
      "trial_$p" "$mode" "$rate"
      read -r sent got offered < "$work/result"
      [ -n "${OSC_E2E_DEBUG:-}" ] && echo "debug $p $mode $rate: $(cat "$work/result")" >&2
      losses[$p]="${losses[$p]:-} $(loss "$sent" "$got")"
      offers[$p]="${offers[$p]:-} $offered"
    done
  done
  for p in "${programs[@]}"; do
    local w o
    w=$(echo "${losses[$p]}" | worst)
    o=$(echo "${offers[$p]}" | median)
    if ! offered_enough "$o" "$rate"; then verdict[$p]=short
    elif passes "$w"; then verdict[$p]=pass
    else verdict[$p]=fail; fi
    printf '%-8s %-9s %-10s %10s %-28s %9s %s\n' "$mode" "$rate" "$p" "$o" "${losses[$p]# }" "$w" "${verdict[$p]}" |
      tee -a "$table" >&2
  done
}

# The ladder of mode $1 over rates $2 for the programs that follow; then the bisection.
ladder() {
  local mode=$1 rates=$2; shift 2
  local active=("$@") all=("$@") rate p still low high mid
  for p in "${all[@]}"; do unset "best[$p]" "first[$p]" "fail[$p]" "short[$p]"; done
  for rate in $rates; do
    [ ${#active[@]} -gt 0 ] || break
    run_rate "$mode" "$rate" "${active[@]}"
    still=()
    for p in "${active[@]}"; do
      case "${verdict[$p]}" in
        pass) best[$p]=$rate; still+=("$p") ;;
        short) short[$p]=$rate ;;
        *) first[$p]=$rate ;;
      esac
    done
    active=("${still[@]}")
  done
  for p in "${all[@]}"; do
    [ -n "${first[$p]:-}" ] || continue
    low=${best[$p]:-0}
    high=${first[$p]}
    for _ in $(seq "$bisect"); do
      mid=$(( (low + high) / 2 / 1000 * 1000 ))
      [ "$mid" -gt "$low" ] && [ "$mid" -lt "$high" ] || break
      run_rate "$mode" "$mid" "$p"
      if [ "${verdict[$p]}" = pass ]; then low=$mid; else high=$mid; fi
    done
    best[$p]=$low
    fail[$p]=$high
  done
  for p in "${all[@]}"; do
    local bound=""
    [ -n "${short[$p]:-}" ] && bound=" (the senders could not offer ${short[$p]}/s: a lower bound)"
    echo "$mode $p: highest passing rate ${best[$p]:-0}/s, first failing ${fail[$p]:-none on the ladder}$bound" >> "$work/verdicts"
  done
  awk -v v="${best[vrmonitor]:-0}" -v c="${best[ceiling]:-0}" -v m="$mode" \
    'BEGIN { if (c > 0) printf "%s ratio vrmonitor/ceiling: %.2f\n", m, v / c; else printf "%s ratio: - (the ceiling passed no rate)\n", m }' \
    >> "$work/verdicts"
}

echo "osc_e2e: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1); $trials trials of ${seconds}s;" \
  "watching $watch ($address); modes: $modes" >&2
printf '%-8s %-9s %-10s %10s %-28s %9s %s\n' mode rate program offered/s "loss % per trial" "worst %" verdict >&2
: > "$work/verdicts"
for mode in $modes; do
  case "$mode" in
    plain)
      programs=(vrmonitor ceiling)
      [ "$oscdump" = yes ] && programs+=(oscdump)
      [ "$stamped" = yes ] && programs+=(stamped)
      ladder plain "$plain_rates" "${programs[@]}" ;;
    bundles) ladder bundles "$bundle_rates" vrmonitor ceiling ;;
    flatout)
      for t in $(seq "$trials"); do
        trial_vrmonitor flatout max
        read -r wsent wgot offered < "$work/result"
        read -r fsent fread fkernel dropped < "$work/traffic"
        # The watched type's own datagrams were sent, and read, among the flood's.
        printf 'flatout trial %d: watched lost %s %% (%d of %d); datagrams sent %d (%s/s of bundles), read %d, lost in the kernel %d (counted), unaccounted %d; %s\n' \
          "$t" "$(loss "$wsent" "$wgot")" $(( wsent - wgot )) "$wsent" "$fsent" "$offered" "$fread" "$fkernel" \
          $(( fsent - fread - fkernel )) "$dropped" | tee -a "$work/verdicts" >&2
        trial_ceiling flatout max
        read -r csent cread offered < "$work/result"
        printf 'flatout trial %d: ceiling read %d of %d datagrams sent (%s/s of bundles); vrmonitor read %s of what the ceiling read\n' \
          "$t" "$cread" "$csent" "$offered" "$(awk -v v="$(( fread - wsent ))" -v c="$cread" 'BEGIN { printf "%.2f", v / c }')" |
          tee -a "$work/verdicts" >&2
      done ;;
    *) echo "osc_e2e: unknown mode $mode" >&2; exit 2 ;;
  esac
done

echo
printf '%-8s %-9s %-10s %10s %-28s %9s %s\n' mode rate program offered/s "loss % per trial" "worst %" verdict
cat "$table"
echo
cat "$work/verdicts"
