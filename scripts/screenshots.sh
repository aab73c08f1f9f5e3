#!/usr/bin/env bash
# Screenshots of the window in each of its states and of its dialogs, for the
# docs (docs/user/window.md and the README): the real window under Xvfb with Debian's default fonts, driven from
# inside by the screenshot tour (tests/app/screenshot_tour.cpp) on loopback
# and a fake clock, so the same states come out every time. Every wait is
# bounded; the whole tour has two minutes.
#   scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
# Needs xvfb (scripts/install-deps.sh installs it) and a build with the GUI
# and the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/docs/screenshots}
tour=$build/tests/app/screenshot_tour
[ -x "$tour" ] || { echo "no $tour: build with the GUI and the tests first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a display nobody uses and tells its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start within 10 s" >&2; exit 1; }

DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb \
  timeout --kill-after=5 120 "$tour" "$out"
echo "screenshots in $out"
