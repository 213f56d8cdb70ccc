#!/usr/bin/env bash
# The tray as a person sees it: the real gateway in tray mode on a virtual X
# display with an XEmbed tray (trayer). Checks the status dot's colour in
# screenshots (connecting, connected, then disconnected once the cloud goes
# away), opens the menu with the mouse, toggles auto-start with the keyboard
# (the autostart entry comes and goes), and ends the gateway with Exit.
# Exit 77: a tool is missing.
set -euo pipefail
gateway="$1"
cloud_fixture="$2"
shots="$3"
for tool in Xvfb trayer xdotool import convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is missing (Debian packages xvfb trayer xdotool imagemagick)"
    exit 77
  fi
done
mkdir -p "$shots"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
# Sanitizer builds only: what GTK and its libraries keep until exit is theirs.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset LOCALAPPDATA WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# A free display number, told by Xvfb itself.
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 480x160x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 display <&5 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display"
trayer --edge top --align right --widthtype request --height 40 --transparent false \
  --tint 0x202020 >"$work/trayer.log" 2>&1 &
pids+=($!)

coproc CLOUD { "$cloud_fixture"; }
pids+=("$CLOUD_PID")
read -r -t 10 cloud_url <&"${CLOUD[0]}"

"$gateway" --provision=tok --hmac=sec --site-id=3 >/dev/null
cat >"$work/gw.ini" <<INI
[connection]
api_url = $cloud_url
[local]
log_file = $work/gw.log
cache_db = $work/gw.db
[health]
enabled = false
INI
"$gateway" --config="$work/gw.ini" >"$work/gw.out" 2>&1 &
gw=$!
pids+=("$gw")

shot() { import -window root "$1"; }
# Where a colour is on the screen, as "x y", or nothing.
find_colour() {
  convert "$1" txt:- | grep -i -m1 "#$2" | sed -E 's/^([0-9]+),([0-9]+):.*/\1 \2/' || true
}
# Waits up to 15 s for the dot of a colour; prints its position.
wait_dot() {
  local name="$1" colour="$2"
  for _ in $(seq 1 60); do
    shot "$shots/tray-$name.png"
    local at
    at="$(find_colour "$shots/tray-$name.png" "$colour")"
    if [ -n "$at" ]; then echo "$at"; return 0; fi
    sleep 0.25
  done
  echo "no $name dot ($colour) on the screen" >&2
  cat "$work/gw.log" >&2 || true
  return 1
}
green=73AA50 amber=DBB024 red=AC145A

wait_dot connecting $amber >/dev/null
at="$(wait_dot connected $green)"
# The dot's first pixel is near the icon's lower right; the icon's middle is up-left of it.
read -r dx dy <<<"$at"
cx=$((dx - 8)) cy=$((dy - 10))

xdotool mousemove "$cx" "$cy" click 1
sleep 0.7
shot "$shots/tray-menu.png"
[ -n "$(find_colour "$shots/tray-menu.png" FFFFFF)$(find_colour "$shots/tray-menu.png" F6F5F4)" ] \
  || { echo "the menu did not open"; exit 1; }
entry="$XDG_CONFIG_HOME/autostart/HALDRIXGateway.desktop"
# Auto-start starts checked (AutoStart defaults to true): the first toggle clears it.
xdotool key Down Down Return
sleep 0.5
[ ! -e "$entry" ] || { echo "autostart entry present after clearing"; exit 1; }
xdotool mousemove "$cx" "$cy" click 1
sleep 0.7
xdotool key Down Down Return
for _ in $(seq 1 20); do [ -e "$entry" ] && break; sleep 0.1; done
[ -e "$entry" ] || { echo "autostart entry missing after setting"; exit 1; }
grep -q "^Exec=\"" "$entry"

# The cloud goes away: the dot turns red while the gateway retries.
kill "$CLOUD_PID"
wait_dot disconnected $red >/dev/null

xdotool mousemove "$cx" "$cy" click 1
sleep 0.7
xdotool key Down Down Down Down Return
for _ in $(seq 1 100); do kill -0 "$gw" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$gw" 2>/dev/null; then echo "gateway still running after Exit"; exit 1; fi
wait "$gw"
for line in "auto-start disabled" "auto-start enabled" "shutdown requested from tray" \
  "shutting down" "tray exiting"; do
  grep -q "msg=\"$line\"" "$work/gw.log" || { echo "missing log line: $line"; cat "$work/gw.log"; exit 1; }
done
echo "tray: icon, dots, menu, auto-start and Exit as expected"
