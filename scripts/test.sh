#!/usr/bin/env bash
# Installs what the tests need, builds from scratch and runs every test.
# Order: the docs' relative links, the source format check, the engine-only
# build (no GUI) under AddressSanitizer and UndefinedBehaviorSanitizer with
# its unit tests, the fuzz targets briefly, then the full build, whose ctest
# summary closes the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

echo "== docs links"
"$root/scripts/check-links.sh"

"$root/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== source format"
"$root/scripts/check-format.sh"

echo "== engine-only sanitizer build (no GUI), unit tests"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DBRINDLE_GUI=OFF -DBRINDLE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -L unit --output-on-failure -j "$jobs"

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  echo "== fuzz targets, briefly"
  "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-45}"
fi

echo "== full build"
"$root/scripts/build.sh" "$root/build"

echo "== offscreen smoke start of the window"
smoke_dir=$(mktemp -d)
trap 'rm -rf "$smoke_dir"' EXIT
printf '[General]\nnickname_set=true\nms_ip=127.0.0.1\nms_port_tcp=9\n' > "$smoke_dir/settings.ini"
status=0
(cd "$smoke_dir" && QT_QPA_PLATFORM=offscreen timeout 5 "$root/build/app/brindle") || status=$?
if [[ $status -ne 124 ]]; then
  echo "the window exited with status $status instead of running until stopped" >&2
  exit 1
fi

echo "== every test"
ctest --test-dir "$root/build" --output-on-failure
