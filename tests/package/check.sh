#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a project that finds the module
# there with find_package, and runs the installed program on an installed example map, headless
# and with a picture.
# A build without Qt (fourth argument "no-qt") refuses the picture instead, saying why.
set -euo pipefail
build=$1 source=$2 work=$3 qt=${4:-qt}
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
program="$work/prefix/bin/vrmonitor"
if [ -x "$program" ]; then
  map="$work/prefix/share/doc/vrmonitor/examples/maps/osc-trackers.json"
  [ -f "$map" ] || { echo "no example map installed at $map"; exit 1; }
  "$program" --devices "$map" --osc 127.0.0.1:0 --headless --for 100ms >/dev/null
  if [ "$qt" = no-qt ]; then
    status=0
    "$program" --headless --for 100ms --snapshot "$work/panel.png" 2>"$work/err" >/dev/null || status=$?
    [ "$status" = 2 ] && grep -q "this build has no pictures" "$work/err" ||
      { echo "a build without Qt did not refuse the picture (status $status):"; cat "$work/err"; exit 1; }
    exit 0
  fi
  # A picture needs the Qt front end's module, which the installed program finds in its lib dir.
  QT_QPA_PLATFORM=offscreen "$program" --devices "$map" --osc 127.0.0.1:0 --headless --for 100ms \
    --snapshot "$work/panel.png" >/dev/null
  [ -s "$work/panel.png" ] || { echo "the installed program left no picture"; exit 1; }
fi
