#!/usr/bin/env bash
# Reads a file of random data through the Linux disk's sector stack (the
# bench_sector_io program, Google Benchmark), with dd and with a bare pread
# loop, for requests of 4 MiB, 64 KiB and 512 B, warm, cold (the file's
# pages dropped before each pass) and with O_DIRECT, and prints the stack's
# speed against dd's and what it adds to each request. Five repetitions of
# every run, interleaved in random order; the medians are compared.
#   tools/bench_sector_io.sh [build folder] [image MiB]
# Build the program first: ninja -C BUILD bench_sector_io
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${CORVANE_BUILD_DIR:-$here/build}}
bench=$build/bin/bench_sector_io
if [[ ! -x $bench ]]; then
  echo "no $bench: build it with ninja -C $build bench_sector_io" >&2
  exit 1
fi
out=$(mktemp "${TMPDIR:-/tmp}/corvane-sector-io-XXXXXX.json")
trap 'rm -f "$out"' EXIT

CORVANE_BENCH_MIB=${2:-256} LD_LIBRARY_PATH=$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json

python3 - "$out" <<'PY'
import json, re, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    m = re.match(r"BM_(\w+)/bytes:(\d+)/mode:(\d+)", b["name"])
    if not m or b.get("aggregate_name") != "median" or "error_occurred" in b: continue
    runs[(m.group(1), int(m.group(2)), int(m.group(3)))] = b
modes = ["warm", "cold", "direct"]
print()
print("%8s %-7s %12s %12s %12s %10s %14s" % ("request", "cache", "stack MB/s", "dd MB/s", "pread MB/s",
      "stack/dd", "stack - pread"))
for size in (4 << 20, 64 << 10, 512):
    for mode in range(3):
        s, d, p = (runs.get((k, size, mode)) for k in ("SectorStack", "Dd", "Pread"))
        if not s or not d: continue
        speed = lambda b: b["bytes_per_second"] / 1e6
        extra = "-"
        if p:
            # Time per request from the counter (seconds per request).
            extra = "%.0f ns/req" % ((s["requests"] - p["requests"]) * 1e9)
        print("%8s %-7s %12.0f %12.0f %12s %10.2f %14s" % (
            "4 MiB" if size == 4 << 20 else "64 KiB" if size == 64 << 10 else "512 B", modes[mode], speed(s),
            speed(d), "%.0f" % speed(p) if p else "-", speed(s) / speed(d), extra))
PY
