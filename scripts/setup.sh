#!/usr/bin/env bash
# Installs, from Debian's archive, every package that building, running and testing vrmonitor
# needs. Runs apt-get only when something is missing; needs root for that.
#   scripts/setup.sh            what the Linux build and its tests need
#   scripts/setup.sh --windows  and the Windows cross build with its tests under Wine
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core
  nlohmann-json3-dev liblo-dev liblo-tools
  xvfb xauth
  valgrind
  # bench/check: the start to the first picture with the other cores busy.
  stress-ng
  # Recording and replaying captures (libpcap), and the tools their tests read them back with
  # and join them with (editcap, mergecap).
  libpcap-dev tcpdump tshark wireshark-common
  # The fuzz targets (scripts/fuzz.sh): clang, its libFuzzer and sanitizer runtimes, and
  # llvm-symbolizer for readable stacks in what they report.
  clang libclang-rt-dev llvm
  # --oscquery: the HTTP server library and the mDNS responder's client library; its test runs
  # the responder itself (avahi-daemon, found with avahi-browse) inside a network namespace.
  libcpp-httplib-dev libavahi-client-dev avahi-daemon avahi-utils dbus-daemon iproute2
  # bench/startup.sh: each run's max RSS (GNU time), and the busy machine it can start under.
  time stress-ng
)
if [ "${1:-}" = "--windows" ]; then
  packages+=(
    # The Windows cross build (cmake/mingw-w64-x86_64.cmake): MinGW-w64's -posix compilers,
    # GoogleTest's sources to build for the target, and Wine to run the tests.
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix googletest wine wine64
    # The live run beside Linux: its relay and its reading of the two reports.
    python3
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# The responder is installed for the OSCQuery test, which runs its own copy in a namespace: the
# package must not start one on this machine's network. Debian's policy hook says no to that one
# service while it is installed, where no hook of the system's own already decides.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ] && printf '%s\n' "${missing[@]}" | grep -qx avahi-daemon; then
  printf '#!/bin/sh\ncase "$1" in avahi-daemon*) exit 101 ;; esac\nexit 0\n' >"$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y -q --no-install-recommends "${missing[@]}"
