#!/usr/bin/env bash
# Installs what is missing, builds, and runs the monitor on its built-in simulated devices:
# in a window where there is a display, otherwise a short headless run that watches the
# headset's pose, writes a picture of the panel and prints the summary.
# Any arguments are passed to vrmonitor instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "run.sh: configuring build/default" >&2
cmake --preset default >/dev/null
# The build's own progress, on standard error (one line that updates on a terminal): a first
# build takes a few minutes, later ones seconds.
echo "run.sh: building" >&2
cmake --build --preset default -j "$(nproc)" >&2
program=build/default/bin/vrmonitor
if [ $# -gt 0 ]; then exec "$program" "$@"; fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then exec "$program" --window --watch HeadPose; fi
picture="$PWD/vrmonitor-panel.png"
"$program" --headless --for 5s --watch HeadPose --snapshot "$picture"
echo "picture of the panel: $picture"
