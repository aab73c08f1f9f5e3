#!/usr/bin/env bash
# Runs a Qt test on a real X11 display: a private Xvfb with Debian's default
# fonts, where placeholder and label metrics differ from offscreen.
#   run_on_xvfb.sh TEST [ARGS...]
# Without Xvfb it fails under CI=true and reports a skip (77) otherwise.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb "$@"
