#!/usr/bin/env bash
# The whole system on one machine: the development cloud, a virtual label
# printer and the gateway in service mode, with credentials provisioned into
# a private data folder; one badge is printed and the label's PNG shown.
#
# The gateway prints only to private addresses (never loopback), so the
# printer needs one: as root it gets 10.213.78.2 in a network namespace of its
# own, reached over a veth pair; otherwise the machine's own private LAN
# address is used if it has one.
#
# usage: scripts/demo.sh BUILD_DIR [VISITOR_NAME]
set -uo pipefail
build="$(cd "${1:?usage: demo.sh BUILD_DIR [NAME]}" && pwd)"
name="${2:-Ada Lovelace}"
work="$(mktemp -d /tmp/haldrix-demo.XXXXXX)"
chmod 700 "$work"
ns="hxdemo$$"
host_if="hxd$$a"
printer_pid="" cloud_pid="" gateway_pid="" made_ns=""

say() { printf '\n== %s\n' "$*"; }

cleanup() {
  for pid in $gateway_pid $cloud_pid $printer_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  if [ -n "$made_ns" ]; then
    ip link del "$host_if" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  fi
  exec 3>&- 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# Waits (at most $3 tenths of a second) for text $2 in file $1.
wait_for() {
  for _ in $(seq 1 "$3"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

printer_ip=""
printer_cmd=()
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && ip netns add "$ns" 2>/dev/null; then
  made_ns=1
  ip link add "$host_if" type veth peer name "hxd$$b" &&
    ip link set "hxd$$b" netns "$ns" &&
    ip addr add 10.213.78.1/30 dev "$host_if" && ip link set "$host_if" up &&
    ip netns exec "$ns" ip addr add 10.213.78.2/30 dev "hxd$$b" &&
    ip netns exec "$ns" ip link set "hxd$$b" up &&
    ip netns exec "$ns" ip link set lo up || { echo "demo: network set-up failed"; exit 1; }
  printer_ip=10.213.78.2
  printer_cmd=(ip netns exec "$ns")
  where="in network namespace $ns at $printer_ip (veth pair from 10.213.78.1)"
else
  # A private address of this machine: 10/8, 172.16/12 or 192.168/16.
  for a in $(hostname -I 2>/dev/null); do
    case "$a" in
      10.*|192.168.*|172.1[6-9].*|172.2[0-9].*|172.3[01].*) printer_ip="$a"; break ;;
    esac
  done
  if [ -z "$printer_ip" ]; then
    cat <<'EOF'
demo: the virtual printer needs a private IPv4 address (10/8, 172.16/12 or
192.168/16), since the gateway never prints to loopback or public addresses.
Run the demo as root (sudo make demo), so that the printer gets one in a
network namespace of its own, or on a machine with a private LAN address.
EOF
    exit 1
  fi
  where="on this machine's LAN address $printer_ip"
fi
printer_port=$(free_port)

say "virtual printer $where, port $printer_port"
"${printer_cmd[@]}" "$build/virtual-printer" --listen "$printer_ip" --port "$printer_port" \
  --out "$work/labels" >"$work/printer.out" 2>&1 &
printer_pid=$!
wait_for "$work/printer.out" "listening" 50 || { cat "$work/printer.out"; exit 1; }
cat "$work/printer.out"

say "development cloud"
cloud_port=$(free_port)
mkfifo "$work/cloud.in"
"$build/dev-cloud" --port "$cloud_port" --printer "Front Desk=$printer_ip:$printer_port" \
  <"$work/cloud.in" >"$work/cloud.out" 2>&1 &
cloud_pid=$!
exec 3>"$work/cloud.in"  # the cloud's console, kept open
wait_for "$work/cloud.out" "Type \"help\"" 50 || { cat "$work/cloud.out"; exit 1; }
cat "$work/cloud.out"
provision=$(grep -o -- '--provision=[^ ]* --hmac=[^ ]* --site-id=[^ ]*' "$work/cloud.out")

say "gateway: credentials into the private data folder $work/home/.local/share/HALDRIX"
mkdir -p "$work/home"
gw_env=(env -i HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PATH=/usr/bin:/bin)
# shellcheck disable=SC2086 # the three options, split on purpose
"${gw_env[@]}" "$build/haldrix-gateway" $provision || exit 1
data="$work/home/.local/share/HALDRIX"
health_port=$(free_port)
# The printer is also in the settings the cloud serves; naming it here too
# lets a command that arrives before that fetch find it.
cat >"$data/haldrix-gateway.ini" <<EOF
[connection]
api_url = http://127.0.0.1:$cloud_port

[printer.front_desk]
name       = Front Desk
ip         = $printer_ip
port       = $printer_port
is_default = true

[health]
port = $health_port
EOF
"${gw_env[@]}" "$build/haldrix-gateway" --service --config="$data/haldrix-gateway.ini" \
  >"$work/gateway.out" 2>&1 &
gateway_pid=$!
if ! wait_for "$work/cloud.out" "gateway connected" 300; then
  echo "demo: the gateway did not connect"; cat "$work/gateway.out" "$data/gateway.log"; exit 1
fi
echo "gateway connected; dashboard on http://127.0.0.1:$health_port/"

say "print_badge for \"$name\""
echo "print $name" >&3
if ! wait_for "$work/cloud.out" "^result " 300; then
  echo "demo: no job result"; tail -20 "$data/gateway.log"; exit 1
fi
grep "^sent \|^result " "$work/cloud.out"
wait_for "$work/printer.out" "^job 1: " 50
tail -n +2 "$work/printer.out"
label="$work/labels/label-0001.png"
if [ ! -s "$label" ]; then
  echo "demo: no label was printed"; exit 1
fi
say "the printed label: $label"
file "$label" 2>/dev/null || ls -l "$label"
printf '\nThe gateway log is %s.\n' "$data/gateway.log"
printf 'The demo folder %s is kept; remove it when done.\n' "$work"
