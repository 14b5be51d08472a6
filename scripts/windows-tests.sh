#!/usr/bin/env bash
# The Windows cross build and its suites under Wine (called by scripts/test.sh --windows, which
# installs what it needs first). Wine gets a prefix of its own in the build tree and one
# persistent wineserver for the whole run: without it every program start costs seconds.
# Both are started detached from this script's pipes, since what Wine starts on a prefix's
# first run outlives it and would hold them open; the server is stopped at the end, however
# the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VRMONITOR_JOBS:-$(nproc)}
export WINEDEBUG=-all
export WINEPREFIX="$PWD/build/windows/wineprefix"
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver)

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

mkdir -p "$WINEPREFIX"
stop_wine() { WINEPREFIX="$WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
setsid "$wineserver" -p </dev/null >/dev/null 2>&1 &
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: making the Wine prefix (once)"
  setsid "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
fi

ctest --preset windows -j "$jobs"
