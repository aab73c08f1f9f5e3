#!/usr/bin/env bash
# Installs what Brindle needs, builds it and starts the window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found: the Brindle window needs a desktop session."
  if [[ -x "$root/build/tools/brindle-relay/brindle-relay" ]]; then
    echo "On a headless machine use the relay instead, for example:"
    echo "  $root/build/tools/brindle-relay/brindle-relay --help"
  fi
  exit 1
fi
# Capture needs CAP_NET_RAW and CAP_NET_ADMIN. Only the small capture helper
# gets them, so that the window (and everything Qt loads into it) runs as the
# user with no privilege at all; see docs/operator/capture-rights.md.
helper=$root/build/tools/brindle-capture/brindle-capture
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo setcap cap_net_raw,cap_net_admin=ep "$helper"; then
    echo "Could not grant the capture capabilities; see docs/user/troubleshooting.md." >&2
  fi
fi
exec "$root/build/app/brindle" "$@"
