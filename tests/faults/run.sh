#!/usr/bin/env bash
# Applies each fault of this folder in turn to a scratch copy of the committed tree, builds it,
# runs the suites and says whether they caught it. The working tree is never touched.
#
#   tests/faults/run.sh [--rev REV] [--no-baseline] [--check] [PATCH...]
#
# --check only says whether each fault still applies, without building (seconds).
# REV (HEAD by default) is the commit the faults are applied to; PATCH names files of this
# folder (all of them by default). The copy is a detached worktree in build/faults-tree and the
# build is build/faults, configured once and built incrementally, so a second run only builds
# what the faults touch. The unit suites run first, e2e only when they pass, tools only when
# both do. A failing test is run once more before it counts, so that a test that fails only
# under load does not pass for a catch. Status 1 when any fault is missed, does not apply or
# does not build.
#
# A fault is one realistic mistake: made in a clean tree, it is saved with its description first
# (git apply skips what comes before the diff) and few context lines, so that nearby edits leave
# it applying:  { echo "What goes wrong."; echo; git diff -U1; } > tests/faults/NN-name.patch
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(git -C "$here" rev-parse --show-toplevel)"
tree="$top/build/faults-tree"
build="$top/build/faults"
logs="$build/logs"
jobs="${FAULTS_JOBS:-5}"

rev=HEAD
baseline=1
check=0
patches=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rev) rev="$2"; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    --check) check=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) patches+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"); shift ;;
  esac
done
if [ ${#patches[@]} -eq 0 ]; then
  for p in "$here"/*.patch; do patches+=("$p"); done
fi
commit="$(git -C "$top" rev-parse --verify "$rev^{commit}")" || { echo "no such revision: $rev" >&2; exit 2; }

# The scratch tree, at the commit asked for; checking out only rewrites the files that differ,
# which keeps the build incremental.
if ! git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" worktree prune
  rm -rf "$tree"
  git -C "$top" worktree add --quiet --detach "$tree" "$commit" || exit 2
fi
restore() {
  git -C "$tree" checkout --quiet --force --detach "$commit" && git -C "$tree" clean -fdq
}
restore || exit 2
trap 'restore' EXIT
trap 'exit 130' INT TERM

if [ "$check" = 1 ]; then
  status=0
  for patch in "${patches[@]}"; do
    if git -C "$tree" apply --check "$patch" 2>/dev/null; then
      printf '%-32s applies\n' "$(basename "$patch" .patch)"
    else
      printf '%-32s does not apply: %s\n' "$(basename "$patch" .patch)" \
        "$(git -C "$tree" apply --check "$patch" 2>&1 | head -1)"
      status=1
    fi
  done
  exit "$status"
fi

mkdir -p "$logs"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRMONITOR_BUILD_BENCH=OFF \
    -DVRMONITOR_WERROR=OFF >"$logs/configure.log" 2>&1 || { echo "configure failed: $logs/configure.log" >&2; exit 2; }
fi

# The first test that failed, in the order ctest finished them, from a ctest log.
first_failure() {
  sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) \.*\**\(Failed\|Exception\|Timeout\|Not Run\).*$/\1/p' "$1" | head -1
}

# Runs one label's suites; prints the first test that failed twice, nothing when all passed.
run_label() {
  local label=$1 log=$2
  (cd "$build" && ctest -L "^$label\$" -j"$jobs" --timeout 180 >"$log" 2>&1) && return 0
  (cd "$build" && ctest --rerun-failed -j"$jobs" --timeout 180 >"$log.again" 2>&1) && return 0
  local name
  name="$(first_failure "$log.again")"
  echo "${name:-ctest failed, see $log.again}"
}

# Builds the tree as it stands and runs the suites: "passed", or the first failing test.
build_and_test() {
  local name=$1
  if ! cmake --build "$build" -j"$jobs" >"$logs/$name.build.log" 2>&1; then
    echo "BUILD"
    return
  fi
  local label failed
  for label in unit e2e tools; do
    failed="$(run_label "$label" "$logs/$name.$label.log")"
    if [ -n "$failed" ]; then
      echo "$failed"
      return
    fi
  done
  echo "passed"
}

if [ "$baseline" = 1 ]; then
  echo "baseline: $(git -C "$top" log -1 --format='%h %s' "$commit")"
  result="$(build_and_test baseline)"
  if [ "$result" != passed ]; then
    echo "the tree without a fault does not pass ($result); logs in $logs" >&2
    exit 2
  fi
fi

names=() results=() tests=()
status=0
for patch in "${patches[@]}"; do
  name="$(basename "$patch" .patch)"
  if ! git -C "$tree" apply --check "$patch" 2>"$logs/$name.apply.log"; then
    result="does not apply" test="$(head -1 "$logs/$name.apply.log")"
    status=1
  elif ! git -C "$tree" apply "$patch" 2>>"$logs/$name.apply.log"; then
    result="does not apply" test="$(head -1 "$logs/$name.apply.log")"
    status=1
  else
    outcome="$(build_and_test "$name")"
    case "$outcome" in
      passed) result="missed" test="" status=1 ;;
      BUILD) result="does not build" test="$logs/$name.build.log" status=1 ;;
      *) result="caught" test="$outcome" ;;
    esac
    git -C "$tree" apply -R "$patch" 2>/dev/null || restore
  fi
  printf '%-32s %-15s %s\n' "$name" "$result" "$test"
  names+=("$name") results+=("$result") tests+=("$test")
done

echo
printf '| %-30s | %-14s | %s\n' "fault" "result" "first failing test |"
printf '|%s|%s|%s\n' "--------------------------------" "----------------" "---|"
for i in "${!names[@]}"; do
  printf '| %-30s | %-14s | %s |\n' "${names[$i]}" "${results[$i]}" "${tests[$i]}"
done
caught=0
for r in "${results[@]}"; do [ "$r" = caught ] && caught=$((caught + 1)); done
echo
echo "$caught of ${#names[@]} caught"
exit "$status"
