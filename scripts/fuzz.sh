#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a
# while, starting from the seeds in fuzz/corpus/<target>/. Any finding (crash,
# sanitizer report, broken property, leak, hang, memory blow-up) fails the run
# and leaves the input under build-fuzz/fuzz-findings/; turn it into a
# regression test before fixing it.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
# FUZZ_TARGETS="bnat master_replies" limits the run to those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=$root/build-fuzz
work_dir=$build_dir/fuzz-work
findings_dir=$build_dir/fuzz-findings

if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

"$root/scripts/install-deps.sh" >/dev/null

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRINDLE_FUZZ=ON -DBRINDLE_GUI=OFF -DBRINDLE_TESTS=OFF >/dev/null
mapfile -t available < <(grep -v '^$' "$build_dir/fuzz/targets.txt")
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=("${available[@]}")
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz target to run" >&2
  exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
# Only the fuzz targets and what they link: the rest of the tree is not
# needed here.
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

rm -rf "$findings_dir"
mkdir -p "$work_dir" "$findings_dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  binary=$build_dir/fuzz/fuzz_$target
  seeds=$root/fuzz/corpus/$target
  corpus=$work_dir/$target
  log=$work_dir/$target.log
  if [[ ! -x $binary ]]; then
    echo "fuzz: no target named $target" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$corpus" "$seeds"
  echo "== fuzz_$target for ${seconds}s"
  # New inputs go to the work corpus; the seeds in the repository stay as
  # they are. Hangs are caught by the targets' own watchdog (an input that
  # runs 20 s), because libFuzzer's -timeout interrupts the fuzzing thread's
  # socket calls with a signal.
  set +e
  "$binary" "$corpus" "$seeds" \
    -max_total_time="$seconds" -max_len=4096 -timeout=0 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings_dir/$target-" >"$log" 2>&1
  status=$?
  set -e
  runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  coverage=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 || true)
  if ((status != 0)) || [[ -z $runs ]]; then
    echo "fuzz_$target: FINDING (exit $status); last lines of $log:" >&2
    tail -n 40 "$log" >&2
    ls "$findings_dir"/"$target"-* 2>/dev/null >&2 || true
    failed+=("$target")
  else
    echo "fuzz_$target: $runs inputs, $coverage, no finding"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}; inputs kept in $findings_dir" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no finding"
