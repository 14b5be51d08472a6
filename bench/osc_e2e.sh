#!/usr/bin/env bash
# End to end, each figure beside its anchor measured in the same run: the highest paced rate at
# which vrmonitor keeps every event of a watched type, and the highest at which a bare recvmmsg
# reader (recv_ceiling) of the same datagrams loses under 0.1 %.
#
#   bench/osc_e2e.sh [--build DIR] [--modes "plain bundles flatout"] [--programs "..."]
#                    [--ladders N] [--trials N] [--seconds S] [--bisect N] [--port P]
#                    [--oscdump] [--stamped] [--record] [--disk DIR] [--log]
#                    [--plain-rates "..."] [--bundle-rates "..."]
#
# Builds nothing: it needs DIR/bin/vrmonitor, DIR/bin/osc_send and DIR/bin/recv_ceiling
# (cmake --build DIR), and with --oscdump, oscdump on the PATH (liblo-tools). DIR defaults to
# build/default.
#
# It runs in a network namespace of its own (loopback only, brought up inside) where unshare
# -n is permitted, else on the host's loopback; its first line says which. The receivers run
# on two cores of their own (the two least busy), the senders on the others (bench/lib.sh;
# BENCH_RECEIVER_CPUS and BENCH_SENDER_CPUS set them by hand).
#
# Modes:
#   plain    the flood is the watched type itself: /VMC/Ext/Bone/Pos poses of the bone
#            LeftHand (72-byte datagrams; the watched line "Bone LeftHand" of the built-in
#            VMC map) at the rate, one osc_send for each 200k/s begun. vrmonitor loses sent -
#            delivered; the ceiling, sent - read. --oscdump adds liblo's oscdump (its printed
#            lines), --stamped the ceiling asking for the kernel's receive stamps as vrmonitor
#            does, --record vrmonitor recording every datagram to a file on /dev/shm
#            ("record"; a datagram read and not in the file counts as lost) and to one in
#            --disk ("record-disk"; DIR by default), --log vrmonitor writing its message log to
#            /dev/null ("log"; a line left out counts as a lost datagram).
#   bundles  the flood is bundles of 40 unrouted 16-byte messages (/noise0 ... /noise9, one
#            float each: 816-byte datagrams) at the rate (bundles/s) from two osc_send, and a
#            third sends the watched type at 1 kHz beside them. vrmonitor loses the worse of
#            the watched type's 1 kHz sent - delivered and of all datagrams' sent - read; the
#            ceiling reads the same flood, the 1 kHz sender too, and loses sent - read.
#   flatout  four osc_send of those bundles as fast as they go, beside the 1 kHz watched type:
#            what the watched type loses, and where the flood was lost (read, lost in the kernel
#            and counted there, or lost uncounted); then the ceiling under the same four, and
#            vrmonitor's share of what it read.
#
# A ladder's rung passes for a program only when every one of its --trials trials loses under
# 0.1 % and the senders offered at least 98 % of the rate (else "short": lossless at what they
# did offer, which then counts as passed, and the ladder goes on); the ladder stops for a program at its first failure, and
# --bisect rounds then narrow the gap between its last pass and that failure (those rounds run
# that program alone). Trials alternate between the programs. Each program listens on
# 127.0.0.1 on its own port and is stopped with SIGINT half a second after the last sender
# finished; vrmonitor and the ceiling ask for the same 8 MiB receive buffer (the kernel caps it
# at net.core.rmem_max). --ladders runs the whole ladder that many times; each ratio is taken
# within one ladder, and the end gives the median and the range of every rate and ratio:
#   rate MODE PROGRAM MEDIAN LOW HIGH
#   ratio MODE PROGRAM/ANCHOR MEDIAN LOW HIGH
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
bench_enter_netns "$0" "$@"
build=build/default
modes="plain bundles flatout"
plain_rates="50000 100000 200000 300000 400000 500000 600000 800000 1000000 1200000 1500000 1750000 2000000 2500000 3000000"
bundle_rates="50000 100000 200000 300000 400000 500000 600000 700000 800000 1000000"
trials=3
seconds=1
bisect=2
ladders=1
programs=
record=no
logging=no
disk=
port=39710
oscdump=no
stamped=no
watch="Bone LeftHand"
address=/VMC/Ext/Bone/Pos
key=LeftHand
noise=$(printf '/noise%d,' 0 1 2 3 4 5 6 7 8 9); noise=${noise%,}

usage() { sed -n '2,50p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --plain-rates) plain_rates=$2; shift 2 ;;
    --bundle-rates) bundle_rates=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --ladders) ladders=$2; shift 2 ;;
    --record) record=yes; shift ;;
    --log) logging=yes; shift ;;
    --disk) disk=$2; shift 2 ;;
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
[ -n "$disk" ] || disk=$build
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
diskwork=
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work" ${diskwork:+"$diskwork"}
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
    "${on_senders[@]}" "$osc_send" --to "127.0.0.1:$to" --rate "$each" --count "$count" --seconds "$seconds" "$@" > "$work/$tag.$i" &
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
    plain) senders $(( (rate + 199999) / 200000 )) "$to" "$rate" flood --address "$address" --key "$key" ;;
    bundles) senders 2 "$to" "$rate" flood --address "$noise" --shape float --bundle 40 ;;
    flatout) senders 4 "$to" max flood --address "$noise" --shape float --bundle 40 ;;
  esac
  all=("${pids[@]}")
  if [ "$5" = watched ]; then
    senders 1 "$to" 1000 watched --address "$address" --key "$key"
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
# $work/result (and, where a second rule holds too, "sent received" of it after them), and for
# vrmonitor its traffic figures to $work/traffic. $3, for vrmonitor, is a file to record to.
trial_vrmonitor() {
  local mode=$1 rate=$2 file=${3:-} p=$port
  local with=watched record=()
  [ "$mode" = plain ] && with=alone
  [ -n "$file" ] && record=(--record "$file")
  local log=()
  [ -n "${log_to:-}" ] && log=(--log "$log_to")
  "${on_receivers[@]}" "$vrmonitor" --osc "127.0.0.1:$p" --map vmc --headless --for $(( seconds + 30 ))s \
    --watch "$watch" "${record[@]}" "${log[@]}" > "$work/summary" 2> "$work/notice" &
  flood_then_interrupt $! "$p" "$mode" "$rate" "$with"
  wait "$stopped"
  children=()
  local delivered read kernel recorded
  delivered=$(sed -n 's/^events: received [0-9]*, delivered \([0-9]*\),.*/\1/p' "$work/summary")
  read=$(sed -n 's/^datagrams: read \([0-9]*\),.*/\1/p' "$work/summary")
  kernel=$(sed -n 's/^datagrams: read [0-9]*, lost in the kernel \([0-9]*\).*/\1/p' "$work/summary")
  [ -n "$delivered" ] || { echo "osc_e2e: no summary from vrmonitor" >&2; cat "$work/notice" >&2; exit 1; }
  if [ -n "$file" ]; then
    # Every datagram read must be in the file: one that is not counts as lost.
    recorded=$(sed -n 's/^vrmonitor: --record: \([0-9]*\) datagrams recorded.*/\1/p' "$work/notice")
    rm -f "$file"
    delivered=$(( delivered - ${read:-0} + ${recorded:-0} ))
  fi
  if [ -n "${log_to:-}" ]; then
    # Every line the log left out counts as lost.
    local left
    left=$(sed -n 's/^vrmonitor: --log: [0-9]* lines\{0,1\} written to .*, \([0-9]*\) left out$/\1/p' "$work/notice")
    grep -q '^vrmonitor: --log: [0-9]* lines\{0,1\} written' "$work/notice" ||
      { echo "osc_e2e: no log figures from vrmonitor" >&2; cat "$work/notice" >&2; exit 1; }
    delivered=$(( delivered - ${left:-0} ))
  fi
  if [ "$mode" = plain ]; then
    echo "$sent $delivered $offered" > "$work/result"
  else
    # The watched type keeps its events, and no datagram of the flood is lost either.
    echo "$watched_sent $delivered $offered $(( sent + watched_sent )) ${read:-0}" > "$work/result"
  fi
  # What became of the flood: sent, read (the watched type's datagrams taken off), kernel.
  echo "$(( sent + watched_sent )) ${read:-0} ${kernel:-0} $(grep '^dropped:' "$work/summary" || true)" > "$work/traffic"
}

trial_record() { trial_vrmonitor "$1" "$2" "$work/record.pcap"; }
trial_log() { log_to=/dev/null trial_vrmonitor "$1" "$2"; }
trial_record-disk() {
  [ -n "$diskwork" ] || diskwork=$(mktemp -d "$disk/osc_e2e.XXXXXX")
  trial_vrmonitor "$1" "$2" "$diskwork/record.pcap"
}

trial_ceiling() {
  local mode=$1 rate=$2 p=$(( port + 1 )) with=alone
  # The same flood as vrmonitor's, the watched type's sender included.
  [ "$mode" = bundles ] && with=watched
  "${on_receivers[@]}" "$ceiling" --port "$p" > "$work/count" &
  flood_then_interrupt $! "$p" "$mode" "$rate" "$with"
  wait "$stopped"
  children=()
  echo "$(( sent + watched_sent )) $(awk '{ print $2 }' "$work/count") $offered" > "$work/result"
}

# The ceiling asking for the receive stamps the source asks for: what they alone cost.
trial_stamped() {
  local mode=$1 rate=$2 p=$(( port + 3 ))
  "${on_receivers[@]}" "$ceiling" --port "$p" --stamps > "$work/count" &
  flood_then_interrupt $! "$p" "$mode" "$rate" alone
  wait "$stopped"
  children=()
  echo "$sent $(awk '{ print $2 }' "$work/count") $offered" > "$work/result"
}

trial_oscdump() {
  local mode=$1 rate=$2 p=$(( port + 2 ))
  "${on_receivers[@]}" oscdump "$p" > "$work/dump" 2> /dev/null &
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

declare -A verdict best first fail short offer rates_of ratios_of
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
      local sent got offered sent2 got2 l l2
      read -r sent got offered sent2 got2 < "$work/result"
      [ -n "${OSC_E2E_DEBUG:-}" ] && echo "debug $p $mode $rate: $(cat "$work/result")" >&2
      l=$(loss "$sent" "$got")
      if [ -n "${sent2:-}" ]; then
        l2=$(loss "$sent2" "$got2")
        l=$(echo "$l $l2" | worst)
      fi
      losses[$p]="${losses[$p]:-} $l"
      offers[$p]="${offers[$p]:-} $offered"
    done
  done
  for p in "${programs[@]}"; do
    local w o
    w=$(echo "${losses[$p]}" | worst)
    o=$(echo "${offers[$p]}" | median)
    offer[$p]=$o
    if ! passes "$w"; then verdict[$p]=fail
    elif ! offered_enough "$o" "$rate"; then verdict[$p]=short
    else verdict[$p]=pass; fi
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
        # Lossless at what the senders did offer: that rate passed, and more senders on the
        # next rung may offer more (a receiver on cores of its own that sleeps between
        # datagrams costs each sender a wake-up across cores).
        short) short[$p]=$rate
          awk -v o="${offer[$p]}" -v b="${best[$p]:-0}" 'BEGIN { exit !(o > b) }' && best[$p]=${offer[$p]%.*}
          still+=("$p") ;;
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
    [ -n "${short[$p]:-}" ] && bound=" (the senders fell short of the rung at ${short[$p]}/s)"
    echo "$mode $p: highest passing rate ${best[$p]:-0}/s, first failing ${fail[$p]:-none on the ladder}$bound" >> "$work/verdicts"
  done
  for p in "${all[@]}"; do rates_of["$mode $p"]="${rates_of["$mode $p"]:-} ${best[$p]:-0}"; done
  # Each program beside its anchor, within this ladder.
  local pair a b
  for pair in vrmonitor/ceiling vrmonitor/oscdump record/vrmonitor record-disk/vrmonitor log/vrmonitor stamped/ceiling; do
    a=${pair%/*} b=${pair#*/}
    [[ " ${all[*]} " == *" $a "* && " ${all[*]} " == *" $b "* ]] || continue
    ratios_of["$mode $pair"]="${ratios_of["$mode $pair"]:-} $(awk -v v="${best[$a]:-0}" -v c="${best[$b]:-0}" \
      'BEGIN { if (c > 0) printf "%.3f", v / c; else print "-" }')"
  done
}

# "MEDIAN LOW HIGH" of the numbers given ("-" where one is not a number: no figure).
spread() {
  tr ' ' '\n' | grep . | sort -g | awk '!/^[0-9.]+$/ { bad = 1 } { v[NR] = $1 }
    END { if (bad || NR == 0) print "- - -"; else print v[int((NR + 1) / 2)], v[1], v[NR] }'
}

bench_pick_cpus
echo "osc_e2e: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1); $bench_where;" \
  "receivers on cores ${bench_receiver_cpus:-any}, senders on ${bench_sender_cpus:-any};" \
  "$ladders ladder(s), $trials trials of ${seconds}s a rung; watching $watch ($address $key); modes: $modes" >&2
printf '%-8s %-9s %-10s %10s %-28s %9s %s\n' mode rate program offered/s "loss % per trial" "worst %" verdict >&2
: > "$work/verdicts"
for mode in $modes; do
  case "$mode" in
    plain)
      if [ -n "$programs" ]; then
        read -ra chosen <<< "$programs"
      else
        chosen=(vrmonitor ceiling)
        [ "$oscdump" = yes ] && chosen+=(oscdump)
        [ "$stamped" = yes ] && chosen+=(stamped)
        [ "$record" = yes ] && chosen+=(record record-disk)
        [ "$logging" = yes ] && chosen+=(log)
      fi
      for p in "${chosen[@]}"; do
        declare -F "trial_$p" > /dev/null || { echo "osc_e2e: unknown program $p" >&2; exit 2; }
      done
      for _ in $(seq "$ladders"); do ladder plain "$plain_rates" "${chosen[@]}"; done ;;
    bundles) for _ in $(seq "$ladders"); do ladder bundles "$bundle_rates" vrmonitor ceiling; done ;;
    flatout)
      for t in $(seq "$trials"); do
        trial_vrmonitor flatout max
        read -r wsent wgot offered _ < "$work/result"
        read -r fsent fread fkernel dropped < "$work/traffic"
        # The watched type's own datagrams were sent, and read, among the flood's.
        printf 'flatout trial %d: watched lost %s %% (%d of %d); datagrams sent %d (%s/s of bundles), read %d, lost in the kernel %d (counted), unaccounted %d; %s\n' \
          "$t" "$(loss "$wsent" "$wgot")" $(( wsent - wgot )) "$wsent" "$fsent" "$offered" "$fread" "$fkernel" \
          $(( fsent - fread - fkernel )) "$dropped" | tee -a "$work/verdicts" >&2
        trial_ceiling flatout max
        read -r csent cread offered _ < "$work/result"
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
echo
for k in "${!rates_of[@]}"; do echo "rate $k $(echo "${rates_of[$k]}" | spread)   (ladders:${rates_of[$k]})"; done | sort
for k in "${!ratios_of[@]}"; do echo "ratio $k $(echo "${ratios_of[$k]}" | spread)   (ladders:${ratios_of[$k]})"; done | sort
