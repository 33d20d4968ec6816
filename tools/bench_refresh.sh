#!/usr/bin/env bash
# Times the refresh of the local computer (the bench_refresh program, Google
# Benchmark) and one run of `corvane-inspect --json` over N disk images of M
# partitions each, MBR and GPT, beside `sfdisk --json` run over the same
# images one by one, and prints the ratios and what doubling the disks or
# the partitions per disk costs.
#   tools/bench_refresh.sh [build folder] [runs per timing]
# Build first: ninja -C BUILD bench_refresh corvane-inspect
# BENCH_FILTER (a regular expression over names such as
# BM_Refresh/gpt:1/disks:16/parts:128) narrows the grid; BENCH_REPETITIONS
# (default 3) sets how often each refresh is timed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${CORVANE_BUILD_DIR:-$here/build}}
runs=${2:-5}
for program in bench_refresh corvane-inspect; do
  if [[ ! -x $build/bin/$program ]]; then
    echo "no $build/bin/$program: build it with ninja -C $build $program" >&2
    exit 1
  fi
done
command -v sfdisk >/dev/null || { echo "sfdisk is missing: install the Debian package fdisk" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-refresh-XXXXXX")
trap 'rm -rf "$dir"' EXIT

python3 - "$dir" "$build" "$runs" "${BENCH_FILTER:-BM_Refresh}" <<'PY'
import json, os, re, statistics, subprocess, sys, time

folder, build, runs, pattern = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "lib"), CORVANE_BENCH_IMAGES=folder)

def script(kind, parts):
    head = "label: gpt\n" if kind == 1 else "label: dos\ntype=5\n"
    return head + "size=2048\n" * parts

def disk(kind, parts, index):
    return os.path.join(folder, ("gpt-" if kind == 1 else "mbr-") + str(parts), "d%d.img" % index)

# The benchmark's own list of runs, so the images are made only for those.
listed = subprocess.run([os.path.join(build, "bin", "bench_refresh"), "--benchmark_list_tests",
                         "--benchmark_filter=" + pattern], env=env, check=True, capture_output=True, text=True)
grid = []
for name in listed.stdout.split():
    m = re.match(r"BM_Refresh/gpt:(\d+)/disks:(\d+)/parts:(\d+)", name)
    if m: grid.append(tuple(int(x) for x in m.groups()))
if not grid: sys.exit("no benchmark matches " + pattern)

most = {}
for kind, disks, parts in grid: most[(kind, parts)] = max(most.get((kind, parts), 0), disks)
for (kind, parts), disks in sorted(most.items()):
    os.makedirs(os.path.dirname(disk(kind, parts, 1)), exist_ok=True)
    for i in range(1, disks + 1):
        path = disk(kind, parts, i)
        with open(path, "wb") as f: f.truncate((parts * 2 + 4) << 20)
        subprocess.run(["sfdisk", "-q", path], input=script(kind, parts), text=True, check=True)

out = os.path.join(folder, "refresh.json")
# The least processor time of the repetitions (interleaved in random
# order): other work on the machine only ever adds to a run's time.
repetitions = int(os.environ.get("BENCH_REPETITIONS", "3"))
subprocess.run([os.path.join(build, "bin", "bench_refresh"), "--benchmark_filter=" + pattern,
                "--benchmark_repetitions=%d" % repetitions, "--benchmark_enable_random_interleaving=true",
                "--benchmark_out=" + out, "--benchmark_out_format=json"], env=env, check=True)
refresh = {}
instructions = {}
for b in json.load(open(out))["benchmarks"]:
    m = re.match(r"BM_Refresh/gpt:(\d+)/disks:(\d+)/parts:(\d+)", b["name"])
    if m and "error_occurred" not in b and b.get("run_type") == "iteration":
        key = tuple(int(x) for x in m.groups())
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        refresh[key] = min(refresh.get(key, float("inf")), b["cpu_time"] * scale)
        if "instructions" in b:
            instructions[key] = min(instructions.get(key, float("inf")), b["instructions"] / 1e6)

def median_ms(commands):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for command in commands:
            subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)

inspect = os.path.join(build, "bin", "corvane-inspect")
print()
print("refresh: processor time of one refresh (least of %d) and the user-space instructions it runs (millions);" % repetitions)
print("inspect and sfdisk: wall time of the runs (median of %d); x2: what doubling costs, by instructions" % runs)
print("%-4s %5s %5s %11s %9s %11s %11s %9s %9s %8s %8s" % ("kind", "disks", "parts", "refresh ms", "Minstr",
      "inspect ms", "sfdisk ms", "refr/sfd", "insp/sfd", "x2 disks", "x2 parts"))
for key in sorted(grid):
    kind, disks, parts = key
    images = [disk(kind, parts, i) for i in range(1, disks + 1)]
    sfdisk = median_ms([["sfdisk", "--json", image] for image in images])
    whole = median_ms([[inspect, "--json"] + images])
    r = refresh.get(key)
    # Doubling is judged by instructions when the kernel counts them, else by time.
    work = instructions if instructions else refresh
    w = work.get(key)
    half_disks = work.get((kind, disks // 2, parts))
    half_parts = [v for (k, d, p), v in work.items() if k == kind and d == disks and p * 2 == parts]
    i = instructions.get(key)
    print("%-4s %5d %5d %11s %9s %11.2f %11.2f %9s %9.2f %8s %8s" % (
        "gpt" if kind else "mbr", disks, parts, "%.3f" % r if r else "-", "%.2f" % i if i else "-", whole, sfdisk,
        "%.2f" % (r / sfdisk) if r else "-", whole / sfdisk,
        "%.2f" % (w / half_disks) if w and half_disks else "-",
        "%.2f" % (w / half_parts[0]) if w and half_parts else "-"))
PY
