#!/usr/bin/env bash
# Start to first picture: the wall time of a whole vrmonitor run that loads a device map, opens
# the panel over it, renders its picture and closes, on maps of 10, 10,000 and 100,000 event
# types, ten to a driver and all in one driver.
#
#   bench/startup.sh [--build DIR] [--trials N] [--sizes "N1 N2 ..."] [--stress]
#
# Builds nothing: it needs DIR/bin/vrmonitor (DIR defaults to build/default). Each run is
#   vrmonitor --osc 0 --devices MAP --headless --for 1ms --snapshot FILE
# timed from before the process starts until it has exited, so the figure also holds closing
# the panel and leaving: it is what a person waits for, and a little more. The trials of all
# maps alternate, so that a slow spell of a shared machine falls on all of them alike; the
# median of each is printed, one line per map, with the median of its runs' max RSS:
#   startup PER_DRIVER TYPES MEDIAN_SECONDS MEDIAN_MAX_RSS_KIB
# and then, for each layout, what one more declared type costs: the difference of the max RSS
# between the largest and the smallest map over the difference of their sizes, in bytes:
#   bytes-per-type PER_DRIVER SMALLEST-LARGEST BYTES
# --stress runs the trials while stress-ng keeps all cores but two busy (stress-ng --cpu N-2).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
trials=5
sizes="10 10000 100000"
stress=0

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --trials) trials=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --stress) stress=1; shift ;;
    -h|--help) usage ;;
    *) echo "startup: unknown option $1" >&2; usage ;;
  esac
done
case "$build" in /*) ;; *) build=$here/$build ;; esac
vrmonitor=$build/bin/vrmonitor
[ -x "$vrmonitor" ] || { echo "startup: $vrmonitor is missing (cmake --build $build)" >&2; exit 2; }

command -v /usr/bin/time >/dev/null || { echo "startup: GNU time is missing (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/dev/shm}/startup.XXXXXX")
stressor=
cleanup() {
  if [ -n "$stressor" ]; then kill "$stressor" 2>/dev/null || true; wait "$stressor" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A map of $1 event types, $2 to a driver, each on its own address.
write_map() {
  awk -v n="$1" -v per="$2" 'BEGIN {
    printf "{\"broker\": {\"host\": \"127.0.0.1\", \"port\": 9000}, \"drivers\": [\n"
    for (t = 0; t < n; t++) {
      if (t % per == 0) {
        if (t > 0) printf "]},\n"
        d = t / per + 1
        printf "{\"id\": %d, \"name\": \"Driver %d\", \"events\": [", d, d
      } else printf ", "
      printf "{\"name\": \"Event %d\", \"address\": \"/bench/%d\", \"doubles\": 7}", t, t
    }
    if (n > 0) printf "]}\n"
    printf "]}\n"
  }'
}

runs=()
for per in 10 one; do
  for n in $sizes; do
    p=$per; [ "$per" = one ] && p=$n
    write_map "$n" "$p" >"$work/map-$per-$n.json"
    runs+=("$per $n")
  done
done

# One run, timed; its seconds and its max RSS in KiB on stdout.
run_once() {
  local start end
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$work/rss" "$vrmonitor" --osc 0 --devices "$1" --headless --for 1ms --snapshot "$work/picture.png" >/dev/null 2>"$work/stderr"; then
    echo "startup: vrmonitor failed on $1:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v rss="$(tail -n 1 "$work/rss")" 'BEGIN { printf "%.4f %d\n", b - a, rss }'
}

if [ "$stress" = 1 ]; then
  command -v stress-ng >/dev/null || { echo "startup: stress-ng is missing (scripts/setup.sh)" >&2; exit 2; }
  busy=$(( $(nproc) - 2 ))
  if [ "$busy" -gt 0 ]; then
    stress-ng --cpu "$busy" --quiet &
    stressor=$!
  fi
fi

# A run before the trials, so that the first trial does not pay for a cold cache alone.
run_once "$work/map-10-$(set -- $sizes; echo "$1").json" >/dev/null
for ((t = 0; t < trials; t++)); do
  for r in "${runs[@]}"; do
    set -- $r
    run_once "$work/map-$1-$2.json" >>"$work/times-$1-$2"
  done
done
median() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
for r in "${runs[@]}"; do
  set -- $r
  echo "startup $1 $2 $(median "$work/times-$1-$2" 1) $(median "$work/times-$1-$2" 2)"
done
smallest=$(printf '%s\n' $sizes | sort -g | head -n 1)
largest=$(printf '%s\n' $sizes | sort -g | tail -n 1)
if [ "$largest" -gt "$smallest" ]; then
  for per in 10 one; do
    awk -v per="$per" -v a="$(median "$work/times-$per-$smallest" 2)" -v b="$(median "$work/times-$per-$largest" 2)" \
      -v from="$smallest" -v to="$largest" 'BEGIN { printf "bytes-per-type %s %d-%d %.0f\n", per, from, to, (b - a) * 1024 / (to - from) }'
  done
fi
