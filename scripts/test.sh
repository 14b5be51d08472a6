#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh             the ordinary build (build/default)
#   scripts/test.sh --sanitize  the same tests under AddressSanitizer and UBSan (build/sanitize)
#   scripts/test.sh --tsan      the suites whose code threads share, under ThreadSanitizer (build/tsan)
#   scripts/test.sh --windows   the Windows cross build, its suites run under Wine (build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
[ "${1:-}" = "--sanitize" ] && preset=sanitize
[ "${1:-}" = "--tsan" ] && preset=tsan
if [ "${1:-}" = "--windows" ]; then
  bash scripts/setup.sh --windows
  exec bash scripts/windows-tests.sh
fi
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
