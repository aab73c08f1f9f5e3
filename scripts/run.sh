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
# Capture needs CAP_NET_RAW and CAP_NET_ADMIN; grant them to the fresh build
# so Brindle runs as the user rather than as root.
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo setcap cap_net_raw,cap_net_admin=eip "$root/build/app/brindle"; then
    echo "Could not grant the capture capabilities; see Troubleshooting in README.md." >&2
  fi
fi
exec "$root/build/app/brindle" "$@"
