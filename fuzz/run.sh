#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# runs them side by side, one per core, each for a bounded time. Fails on a
# crash, a broken invariant, a leak, a hang (a run longer than -timeout) or
# memory beyond the limit; the input that failed is kept under
# <build>/artifacts/ and each target's output under <build>/logs/.
#   FUZZ_SECONDS     seconds per target (default 30)
#   FUZZ_RUNS        also stop a target after this many executions
#   FUZZ_JOBS        targets run at once, and jobs of the build (default:
#                    the number of cores)
#   FUZZ_TARGETS     names of the targets to run (default: all)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz beside fuzz/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$here")/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

targets=()
while read -r target; do
  [ -n "$target" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qw -- "$target" <<<"$FUZZ_TARGETS"; then continue; fi
  targets+=("$target")
done < "$build/fuzz_targets.txt"

mkdir -p "$build/artifacts" "$build/logs"

run_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local inputs=("$corpus")
  [ -d "$here/seeds/$target" ] && inputs+=("$here/seeds/$target")
  local options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
                 -artifact_prefix="$build/artifacts/$target-")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
  [ -f "$here/seeds/$target.dict" ] && options+=(-dict="$here/seeds/$target.dict")
  ASAN_OPTIONS=detect_leaks=1 "$build/$target" "${options[@]}" "${inputs[@]}" > "$build/logs/$target.log" 2>&1
}

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A running=()
failed=()
# Waits for one target to finish and reports it.
reap() {
  local pid="" status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "-- $target: $(awk '/^stat::number_of_executed_units/ {print $2}' "$build/logs/$target.log") runs, passed"
  else
    echo "-- $target FAILED (log: $build/logs/$target.log)" >&2
    tail -n 40 "$build/logs/$target.log" >&2
    failed+=("$target")
  fi
}

for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  run_target "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed"
