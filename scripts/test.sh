#!/usr/bin/env bash
# Installs what the tests need, builds from scratch and runs every test.
# Order: engine-only build, sanitizer build with its unit tests, then the
# full build whose ctest summary closes the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== engine-only build (no GUI)"
"$root/scripts/build.sh" "$root/build-nogui" -DBRINDLE_GUI=OFF -DBRINDLE_TESTS=OFF

echo "== sanitizer build (ASan + UBSan), unit tests"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DBRINDLE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -L unit --output-on-failure -j "$jobs"

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  echo "== fuzz targets, briefly"
  "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
fi

echo "== full build, every test"
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure
