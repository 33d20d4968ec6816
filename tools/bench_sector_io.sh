#!/usr/bin/env bash
# Reads a 1 GiB sparse image through the engine's sector stack (the
# bench_sector_io program) and with dd bs=4M, and prints both.
#   tools/bench_sector_io.sh [build folder]
# Build the program first: ninja -C BUILD bench_sector_io
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${CORVANE_BUILD_DIR:-$here/build}}
bench=$build/bin/bench_sector_io
if [[ ! -x $bench ]]; then
  echo "no $bench: build it with ninja -C $build bench_sector_io" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
image=$dir/sparse.img
truncate -s 1G "$image"

echo "== dd bs=4M, 1 GiB sparse image"
dd if="$image" of=/dev/null bs=4M 2>&1 | tail -n 1
echo "== dd bs=4M iflag=direct"
dd if="$image" of=/dev/null bs=4M iflag=direct 2>&1 | tail -n 1 || true
echo "== sector stack (bench_sector_io)"
CORVANE_BENCH_IMAGE=$image LD_LIBRARY_PATH=$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$bench" --benchmark_counters_tabular=true
