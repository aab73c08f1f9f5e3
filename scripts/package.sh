#!/usr/bin/env bash
# Builds the Debian package brindle_VERSION_ARCH.deb: a release build without
# the tests, then cpack, both in one build directory (default build-deb).
#   scripts/package.sh [BUILD_DIR] [extra cmake options...]
# Install the result with: sudo apt install ./build-deb/brindle_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-deb}
shift || true

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "package: $tool is missing; run scripts/install-deps.sh first" >&2
    exit 1
  fi
done

# Packaged programs run only the installed capture helper: the build tree's
# path is left out.
"$root/scripts/build.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBRINDLE_TESTS=OFF \
  -DBRINDLE_CAPTURE_HELPER_IN_BUILD_TREE=OFF "$@"
rm -f "$build_dir"/brindle_*.deb
(cd "$build_dir" && cpack -G DEB)
debs=("$build_dir"/brindle_*.deb)
echo "package: ${debs[0]}"
