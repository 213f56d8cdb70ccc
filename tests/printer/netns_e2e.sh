#!/usr/bin/env bash
# Drives the real virtual printer through the real TCP dialer: the printer
# runs in a network namespace of its own on a private 10.x address, reached
# over a veth pair. Needs root and `ip netns`; exit 77 (skipped) otherwise.
# Every path removes the namespace, the link and the temporary folder.
set -uo pipefail
printer_bin="$1"
driver_bin="$2"

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "skipped: needs root and iproute2 to create a network namespace"
  exit 77
fi

tag="hx$$"
ns="${tag}ns"
host_if="${tag}a"
ns_if="${tag}b"
host_ip=10.213.77.1
printer_ip=10.213.77.2
work="$(mktemp -d)"
printer_pid=""

cleanup() {
  [ -n "$printer_pid" ] && kill "$printer_pid" 2>/dev/null && wait "$printer_pid" 2>/dev/null
  ip link del "$host_if" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$ns" 2>"$work/err"; then
  echo "skipped: cannot create a network namespace here: $(cat "$work/err")"
  exit 77
fi
ip link add "$host_if" type veth peer name "$ns_if" || exit 1
ip link set "$ns_if" netns "$ns" || exit 1
ip addr add "$host_ip/30" dev "$host_if" || exit 1
ip link set "$host_if" up || exit 1
ip netns exec "$ns" ip addr add "$printer_ip/30" dev "$ns_if" || exit 1
ip netns exec "$ns" ip link set "$ns_if" up || exit 1
ip netns exec "$ns" ip link set lo up || exit 1

ip netns exec "$ns" "$printer_bin" --listen "$printer_ip" --port 9100 --out "$work/labels" --once \
  >"$work/printer.log" 2>&1 &
printer_pid=$!

# Wait (bounded) for the printer to listen.
for _ in $(seq 1 50); do
  grep -q "listening" "$work/printer.log" 2>/dev/null && break
  sleep 0.1
done

if ! "$driver_bin" "$printer_ip" 9100 "$work/expected.bin"; then
  echo "print failed"; cat "$work/printer.log"; exit 1
fi
wait "$printer_pid"
printer_pid=""
cat "$work/printer.log"
grep -q "ok ->" "$work/printer.log" || { echo "virtual printer reported a malformed job"; exit 1; }
cmp "$work/expected.bin" "$work/labels/label-0001.bin" || { echo "received bytes differ"; exit 1; }
[ -s "$work/labels/label-0001.png" ] || { echo "no label image written"; exit 1; }
echo "1 passed, 0 failed"
