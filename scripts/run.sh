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
exec "$root/build/app/brindle" "$@"
