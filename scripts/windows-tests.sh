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
# The live run under Wine is compared with the Linux program's: built here when CI's ordinary
# build has not made it yet.
if [ ! -x build/default/bin/vrmonitor ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target vrmonitor
fi

mkdir -p "$WINEPREFIX"
stop_wine() { WINEPREFIX="$WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# wineserver puts itself in the background once its socket is ready: waited for here, so that
# no test starts a second server of its own meanwhile.
setsid "$wineserver" -p </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: making the Wine prefix (once)"
  setsid "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
fi
# The first program on a server starts Wine's services, which inherit its standard output and
# outlive it: one started here, on no pipe, so that no test's output is held open by them.
setsid "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

status=0
ctest --preset windows -j "$jobs" || status=$?
# CTest lists what it skipped but not why: each skip's reason, from what the test printed.
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
  /: Skipped$/ { if ((getline reason) > 0) print "  " name ": " reason }
  /^skipped: / { sub(/^skipped: /, ""); print "  " name ": " $0 }
' build/windows/Testing/Temporary/LastTest.log | sort -u | sed '1i skipped, and why:' || true
exit $status
