#!/usr/bin/env bash
# Start to first picture: the wall time of a whole vrmonitor run that loads a device map, opens
# the panel over it, renders its picture and closes, on maps of 10, 10,000 and 100,000 event
# types, ten to a driver and all in one driver.
#
#   bench/startup.sh [--build DIR] [--trials N] [--sizes "N1 N2 ..."]
#
# Builds nothing: it needs DIR/bin/vrmonitor (DIR defaults to build/default). Each run is
#   vrmonitor --osc 0 --devices MAP --headless --for 1ms --snapshot FILE
# timed from before the process starts until it has exited, so the figure also holds closing
# the panel and leaving: it is what a person waits for, and a little more. The trials of all
# maps alternate, so that a slow spell of a shared machine falls on all of them alike; the
# median of each is printed, one line per map:
#   startup PER_DRIVER TYPES MEDIAN_SECONDS
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=build/default
trials=5
sizes="10 10000 100000"

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --trials) trials=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "startup: unknown option $1" >&2; usage ;;
  esac
done
case "$build" in /*) ;; *) build=$here/$build ;; esac
vrmonitor=$build/bin/vrmonitor
[ -x "$vrmonitor" ] || { echo "startup: $vrmonitor is missing (cmake --build $build)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/dev/shm}/startup.XXXXXX")
trap 'rm -rf "$work"' EXIT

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

# One run, timed; its seconds on stdout.
run_once() {
  local start end
  start=$EPOCHREALTIME
  if ! "$vrmonitor" --osc 0 --devices "$1" --headless --for 1ms --snapshot "$work/picture.png" >/dev/null 2>"$work/stderr"; then
    echo "startup: vrmonitor failed on $1:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# A run before the trials, so that the first trial does not pay for a cold cache alone.
run_once "$work/map-10-$(set -- $sizes; echo "$1").json" >/dev/null
for ((t = 0; t < trials; t++)); do
  for r in "${runs[@]}"; do
    set -- $r
    run_once "$work/map-$1-$2.json" >>"$work/times-$1-$2"
  done
done
for r in "${runs[@]}"; do
  set -- $r
  median=$(sort -g "$work/times-$1-$2" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  echo "startup $1 $2 $median"
done
