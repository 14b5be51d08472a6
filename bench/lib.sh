# Sourced by the benchmark scripts: where they run (a network namespace of their own), how many
# cores are free, and which cores the receivers and the senders get.

# Re-runs the calling script ($1, with the rest as its arguments) inside a network namespace of
# its own, loopback up, when it is not in one yet and unshare is permitted; there no other
# traffic shares the loopback and no port is taken from anyone. Where it is not permitted the
# script goes on on the host's loopback. Sets bench_where to say which, for the script's
# header line.
bench_enter_netns() {
  if [ -n "${BENCH_NETNS:-}" ]; then
    bench_where=$BENCH_NETNS
    return 0
  fi
  if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
    BENCH_NETNS="in a network namespace of its own" exec unshare -n bash -c 'ip link set lo up && exec bash "$@"' bash "$@"
  fi
  export BENCH_NETNS="on the host's loopback (unshare -n is not permitted here)"
  bench_where=$BENCH_NETNS
}

# The cores not busy: the machine's cores times the share of their time idle over a second,
# read from /proc/stat, rounded down. A core half taken by someone else's work is not free.
# BENCH_FREE_CORES overrides it (for a machine known to be quiet, or to try the unjudged form).
bench_free_cores() {
  if [ -n "${BENCH_FREE_CORES:-}" ]; then echo "$BENCH_FREE_CORES"; return; fi
  local a b
  a=$(awk '$1 == "cpu" { print $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $5 + $6 }' /proc/stat)
  sleep 1
  b=$(awk '$1 == "cpu" { print $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $5 + $6 }' /proc/stat)
  awk -v a="$a" -v b="$b" -v n="$(nproc)" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    t = y[1] - x[1]; i = y[2] - x[2]
    printf "%d\n", (t > 0 ? int(n * i / t) : n) }'
}

# Sets bench_receiver_cpus (two cores: vrmonitor reads on one thread and works on another) and
# bench_sender_cpus (the rest), as taskset -c lists, and on_receivers and on_senders, the
# command prefixes that run a program there (empty when nothing is pinned; a prefix that execs,
# so that $! of a program started with it in the background is the program's own pid), from the cores this process may use: the
# receivers take the two least busy over a second. BENCH_RECEIVER_CPUS and BENCH_SENDER_CPUS
# override them; with fewer than 3 cores nothing is pinned (empty lists).
bench_pick_cpus() {
  bench_receiver_cpus=${BENCH_RECEIVER_CPUS:-}
  bench_sender_cpus=${BENCH_SENDER_CPUS:-}
  on_receivers=() on_senders=()
  [ -z "$bench_receiver_cpus" ] || { bench_prefixes; return 0; }
  local allowed
  allowed=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }')
  [ "$(echo "$allowed" | grep -c .)" -ge 3 ] || return 0
  local first second
  first=$(awk '/^cpu[0-9]/ { sub(/^cpu/, "", $1); print $1, $5 + $6 }' /proc/stat)
  sleep 1
  second=$(awk '/^cpu[0-9]/ { sub(/^cpu/, "", $1); print $1, $5 + $6 }' /proc/stat)
  local idlest
  idlest=$(join <(echo "$first" | sort) <(echo "$second" | sort) |
    awk -v allowed="$(echo "$allowed" | paste -sd' ' -)" '
      BEGIN { n = split(allowed, a, " "); for (k = 1; k <= n; ++k) ok[a[k]] = 1 }
      ok[$1] { print $3 - $2, $1 }' | sort -k1,1nr -k2,2n | awk '{ print $2 }')
  bench_receiver_cpus=$(echo "$idlest" | head -2 | sort -n | paste -sd, -)
  bench_sender_cpus=$(echo "$allowed" | grep -vxFf <(echo "$idlest" | head -2) | paste -sd, -)
  bench_prefixes
}
bench_prefixes() {
  [ -z "$bench_receiver_cpus" ] || on_receivers=(taskset -c "$bench_receiver_cpus")
  [ -z "$bench_sender_cpus" ] || on_senders=(taskset -c "$bench_sender_cpus")
}

# The options of a script that feeds receivers from osc_send: --build DIR (build/default),
# --rate N (1000), --seconds S ($2) and --trials N (3), read into build, rate, seconds and
# trials; $1 is the script's name, for the error. Then vrmonitor and osc_send are the build's
# programs, and liblo's oscdump, the receivers' yardstick, must be installed. Expects here, the
# tree.
bench_sender_options() {
  local name=$1
  build=build/default rate=1000 seconds=$2 trials=3
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --build) build=$2; shift 2 ;;
      --rate) rate=$2; shift 2 ;;
      --seconds) seconds=$2; shift 2 ;;
      --trials) trials=$2; shift 2 ;;
      *) echo "$name: unknown option $1" >&2; exit 2 ;;
    esac
  done
  case "$build" in /*) ;; *) build=$here/$build ;; esac
  vrmonitor=$build/bin/vrmonitor
  osc_send=$build/bin/osc_send
  command -v oscdump >/dev/null || { echo "$name: oscdump is not installed (liblo-tools)" >&2; exit 2; }
}

# A UDP port of loopback that nobody holds as this returns.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
