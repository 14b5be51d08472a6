#!/usr/bin/env bash
# Runs a command inside the network, mount and process namespaces that unshare gave this script:
# a private /run (its own system bus socket and responder state, whatever the machine runs), lo,
# and a veth pair whose first end alone carries an address, so that the responder has one
# multicast interface and every packet it sends stays inside the namespace. Exits 77, with the
# reason on standard error, when the namespace cannot be set up here.
set -euo pipefail
skip() { echo "netns: $*" >&2; exit 77; }
mount -t tmpfs -o mode=0755 tmpfs /run || skip "cannot mount a private /run"
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up || skip "cannot bring lo up"
ip link add oscq0 type veth peer name oscq1 || skip "cannot make a veth pair"
ip addr add 10.23.0.1/24 dev oscq0
ip link set oscq0 up
ip link set oscq1 up
exec "$@"
