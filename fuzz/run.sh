#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# runs each for a bounded time. Fails on a crash, a leak, a hang (a run longer
# than -timeout) or memory beyond the limit; the input that failed is kept
# under <build>/artifacts/.
#   FUZZ_SECONDS     seconds per target (default 30)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz beside fuzz/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$here")/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

mkdir -p "$build/artifacts"
failed=()
while read -r target; do
  [ -n "$target" ] || continue
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  inputs=("$corpus")
  [ -d "$here/seeds/$target" ] && inputs+=("$here/seeds/$target")
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10
           -artifact_prefix="$build/artifacts/$target-")
  [ -f "$here/seeds/$target.dict" ] && options+=(-dict="$here/seeds/$target.dict")
  echo "== $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/$target" "${options[@]}" "${inputs[@]}"; then
    failed+=("$target")
  fi
done < "$build/fuzz_targets.txt"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed"
