#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, build/fuzz) and runs each for a bounded time
# on a scratch copy of its seed corpus, so that nothing is written into the repository.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     default 60
# The targets run one after another, each with libFuzzer's fork mode over up to FUZZ_JOBS
# processes (default 2, never more than the machine's cores): on two cores that gives the
# slower targets half as many executions again, and the fast one twice as many. Each input has
# TIMEOUT seconds, each process RSS_LIMIT_MB of memory. A crash, a leak, a timeout or running
# out of memory fails the run; the input that caused it is kept and its path printed. With the
# default duration the run also fails when the targets together made fewer than
# FUZZ_MIN_EXECS executions (default 1,000,000).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi
if [ $# -ge 1 ]; then min_execs=${FUZZ_MIN_EXECS:-0}; else min_execs=${FUZZ_MIN_EXECS:-1000000}; fi
timeout_s=${TIMEOUT:-10}
rss_limit_mb=${RSS_LIMIT_MB:-2048}
cores=$(nproc)
jobs=${FUZZ_JOBS:-2}
[ "$jobs" -gt "$cores" ] && jobs=$cores
targets=(fuzz_script fuzz_device_map fuzz_osc_packet fuzz_replay)
# The longest input each target may try. The device map's reaches past its nesting bound with
# room to spare (a crash once took 200 KB of brackets); a script's holds a line of more values
# and a longer name than it accepts; a capture's holds a few records of the largest datagram;
# the OSC packet's is libFuzzer's own choice from its seeds.
declare -A max_len=([fuzz_device_map]=262144 [fuzz_script]=16384 [fuzz_replay]=65536)

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$cores"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vrmonitor-fuzz.XXXXXX")
# Fork mode keeps its working files in TMPDIR: in the scratch folder too.
export TMPDIR=$scratch
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

total=0
failed=0
passed=0
for target in "${targets[@]}"; do
  corpus=$scratch/corpus/$target
  artifacts=$scratch/artifacts/$target
  log=$scratch/$target.log
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/

  flags=(-max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_limit_mb" -detect_leaks=1
         -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ -n "${max_len[$target]:-}" ] && flags+=(-max_len="${max_len[$target]}")
  # Fork mode passes over timeouts and memory exhaustion unless told otherwise.
  [ "$jobs" -gt 1 ] && flags+=(-fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)

  status=0
  # The outer bound only catches a fuzzer that no longer stops by itself.
  timeout --kill-after=30 $((seconds + 120)) build/fuzz/bin/"$target" "${flags[@]}" "$corpus" >"$log" 2>&1 || status=$?

  # Executions: the final statistics of a single process, or the last status line of fork mode.
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  [ -z "$execs" ] && execs=$(sed -n 's/^#\([0-9]*\)[: ].*/\1/p' "$log" | tail -n 1)
  execs=${execs:-0}
  total=$((total + execs))

  found=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=$((failed + 1))
    printf 'fuzz: %-16s %12d executions in %ds  FAILED (exit %d)\n' "$target" "$execs" "$seconds" "$status"
    grep -E '^==[0-9]+==ERROR|^SUMMARY|Test unit written|broken promise|^INFO: exiting' "$log" | sed 's/^/fuzz:   /' || true
    for input in $found; do echo "fuzz:   input kept: $input"; done
    echo "fuzz:   log: $log"
  else
    passed=$((passed + 1))
    printf 'fuzz: %-16s %12d executions in %ds  no crash, leak or timeout\n' "$target" "$execs" "$seconds"
  fi
done

printf 'fuzz: %d executions in all (%d s per target, %d process(es) each)\n' "$total" "$seconds" "$jobs"
if [ "$failed" -eq 0 ] && [ "$total" -lt "$min_execs" ]; then
  echo "fuzz: fewer than $min_execs executions in all: too few to count as a run"
  failed=1
fi
echo "fuzz: $passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: scratch folder kept: $scratch"
  exit 1
fi
rm -rf "$scratch"
