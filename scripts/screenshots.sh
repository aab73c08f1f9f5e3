#!/usr/bin/env bash
# Screenshots of the window in each of its states, for the README: the real
# program under Xvfb with Debian's default fonts, driven with xdotool, a
# headless brindle-relay as the client. Everything stays on loopback.
#   scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
# Needs xvfb, xdotool and imagemagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/docs/screenshots}
brindle=$build/app/brindle
relay=$build/tools/brindle-relay/brindle-relay
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a display nobody uses and tells its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# The master server is a closed port on loopback: nothing leaves the machine.
printf '[General]\nnickname_set=true\nnickname=Host\nms_ip=127.0.0.1\nms_port_tcp=1\nms_port_udp=1\n' \
  >"$work/settings.ini"
port=$((20000 + RANDOM % 20000))

shoot() {  # window id, file name
  sleep "${3:-1.5}"
  import -window "$1" "$out/$2.png"
  # Small files: a palette is plenty for a widget screenshot.
  convert "$out/$2.png" -colors 64 "PNG8:$out/$2.png"
}

(cd "$work" && exec "$brindle") &
pids+=($!)
main=$(xdotool search --sync --name 'version 1.2.0')
xdotool windowmove "$main" 0 0
shoot "$main" idle

# Input goes where the pointer is (no window manager): click into a field
# or on a button by its place on the window, found from the widget's name.
click_at() {  # x y on the main window
  xdotool mousemove --window "$main" "$1" "$2" click 1
  sleep 0.3
}
# The places of the idle window's fields and buttons at Debian's default
# fonts, from its own screenshot.
address_x=130 address_y=240 port_x=330 port_y=240 connect_x=760 connect_y=240
host_x=850 host_y=240

# Hosting, with a headless client joined.
click_at "$port_x" "$port_y"
xdotool type "$port"
(cd "$work" && exec "$relay" connect 127.0.0.1 --port "$port" --interface none \
  --nick Guest >/dev/null 2>&1) &
relay_pid=$!
pids+=($relay_pid)
click_at "$host_x" "$host_y"
sleep 4
shoot "$main" hosting 2
kill "$relay_pid" 2>/dev/null || true

# Stop, then connect to a port where nobody answers.
click_at "$host_x" "$host_y"
sleep 1
click_at "$address_x" "$address_y"
xdotool type "127.0.0.1"
click_at "$connect_x" "$connect_y"
shoot "$main" connecting 3
click_at "$connect_x" "$connect_y"
sleep 1

# The dialogs, opened from the Edit and Help menus.
open_menu_item() {  # menu x, item index (from 0)
  xdotool mousemove --window "$main" "$1" 10 click 1
  sleep 0.5
  for _ in $(seq "$2"); do xdotool key Down; done
  xdotool key Return
}
dialog_shot() {  # title, file
  local id
  id=$(xdotool search --sync --name "$1" | head -1)
  shoot "$id" "$2" 1
  xdotool mousemove --window "$id" 20 20
  xdotool key Escape
  sleep 0.5
}
open_menu_item 20 0
dialog_shot 'Brindle Settings' settings
open_menu_item 20 1
dialog_shot 'Set a Nickname' nickname
open_menu_item 60 0
dialog_shot 'About Brindle' about
echo "screenshots in $out"
