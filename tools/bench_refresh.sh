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
#
# The user's path (the bench_user_path program): `corvane_host view --json`
# as a whole process beside the sfdisk loop over the same images, and in
# process the load of a view, one queued Delete and its Commit, over 1, 4,
# 16 and 64 GPT disks of 4, 32 and 128 partitions and one dos disk of 60
# and 400 logical partitions, all runs interleaved in random order:
#   tools/bench_refresh.sh user [build folder]
# Build first: ninja -C BUILD bench_user_path (it builds the host and the
# plug-in); BENCH_FILTER narrows it too (e.g. 'disks:(1|4)/').
#
# Paired whole-process runs of the same grid, steadier than the least of a
# few: the host's `view --json` and the sfdisk loop over the same images in
# turn, each round in random order, and the medians of the walls and of the
# rounds' ratios:
#   tools/bench_refresh.sh pairs [build folder] [rounds, default 21]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The user's path needs bench_user_path and sfdisk, and a folder for the
# images (removed at exit) in $dir.
user_path_setup() {
  build=$1
  if [[ ! -x $build/bin/bench_user_path ]]; then
    echo "no $build/bin/bench_user_path: build it with ninja -C $build bench_user_path" >&2
    exit 1
  fi
  command -v sfdisk >/dev/null || { echo "sfdisk is missing: install the Debian package fdisk" >&2; exit 1; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-user-path-XXXXXX")
  trap 'rm -rf "$dir"' EXIT
}
if [[ ${1:-} == pairs ]]; then
  user_path_setup "${2:-${CORVANE_BUILD_DIR:-$here/build}}"
  rounds=${3:-21}
  python3 - "$dir" "$build" "${BENCH_FILTER:-.}" "$rounds" <<'PY'
import os, random, re, statistics, subprocess, sys, time

folder, build, pattern, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "lib"), CORVANE_BENCH_IMAGES=folder, HALLORN_MANIFEST="")
bench = os.path.join(build, "bin", "bench_user_path")
listed = subprocess.run([bench, "--benchmark_list_tests", "--benchmark_filter=" + pattern], env=env, check=True,
                        capture_output=True, text=True).stdout.split()
names = [n for n in listed if n.startswith("BM_HostView/")]
if not names: sys.exit("no host view matches " + pattern)
# One short run of each makes the images it lacks, as the benchmark does.
made = subprocess.run([bench, "--benchmark_filter=^(" + "|".join(map(re.escape, names)) + ")$",
                       "--benchmark_min_time=0.0001"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                      text=True)
if made.returncode != 0:
    sys.stderr.write(made.stderr)
    sys.exit("bench_user_path failed while making the images")

def run(commands):
    start = time.perf_counter()
    for command in commands:
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1e3

print("paired runs, %d rounds each in random order: medians of the walls in ms and of the rounds' ratios" % rounds)
print("%-4s %5s %5s %9s %9s %8s" % ("kind", "disks", "parts", "host", "sfdisk", "host/sfd"))
for name in names:
    kind, disks, parts = (int(x) for x in re.match(r"BM_HostView/gpt:(\d+)/disks:(\d+)/parts:(\d+)", name).groups())
    images = [os.path.join(folder, "%s-%d" % ("gpt" if kind else "dos", parts), "d%d.img" % i)
              for i in range(1, disks + 1)]
    host = [os.path.join(build, "bin", "corvane_host"), "--lib", os.path.join(build, "lib", "libCorvaneEx.so")]
    for image in images: host += ["--image", image]
    jobs = {"host": [host + ["view", "--json"]], "sfdisk": [["sfdisk", "--json", image] for image in images]}
    for commands in jobs.values(): run(commands)
    times = {job: [] for job in jobs}
    for _ in range(rounds):
        order = list(jobs)
        random.shuffle(order)
        for job in order: times[job].append(run(jobs[job]))
    ratio = statistics.median(h / s for h, s in zip(times["host"], times["sfdisk"]))
    print("%-4s %5d %5d %9.2f %9.2f %8.2f" % ("gpt" if kind else "dos", disks, parts,
          statistics.median(times["host"]), statistics.median(times["sfdisk"]), ratio))
PY
  exit 0
fi
if [[ ${1:-} == user ]]; then
  user_path_setup "${2:-${CORVANE_BUILD_DIR:-$here/build}}"
  python3 - "$dir" "$build" "${BENCH_FILTER:-.}" <<'PY'
import json, os, re, subprocess, sys

folder, build, pattern = sys.argv[1], sys.argv[2], sys.argv[3]
env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "lib"), CORVANE_BENCH_IMAGES=folder, HALLORN_MANIFEST="")
out = os.path.join(folder, "user.json")
repetitions = int(os.environ.get("BENCH_REPETITIONS", "3"))
# The least wall time of the repetitions: other work on the machine only
# ever adds to a run's time.
subprocess.run([os.path.join(build, "bin", "bench_user_path"), "--benchmark_filter=" + pattern,
                "--benchmark_repetitions=%d" % repetitions, "--benchmark_enable_random_interleaving=true",
                "--benchmark_out=" + out, "--benchmark_out_format=json"], env=env, check=True, stdout=subprocess.DEVNULL)
times = {}
for b in json.load(open(out))["benchmarks"]:
    m = re.match(r"BM_(\w+)/gpt:(\d+)/disks:(\d+)/parts:(\d+)", b["name"])
    if not m or "error_occurred" in b or b.get("run_type") != "iteration":
        continue
    key = (m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)))
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    times[key] = min(times.get(key, float("inf")), b["real_time"] * scale)

def get(what, kind, disks, parts):
    return times.get((what, kind, disks, parts))

def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"

# Per doubling of the disks or the partitions, from the grid's previous
# step (x4 disks; 4 to 32 and 32 to 128 partitions; 60 to 400 logicals).
def per_doubling(what, kind, disks, parts, smaller_disks, smaller_parts):
    import math
    now, before = get(what, kind, disks, parts), get(what, kind, smaller_disks, smaller_parts)
    factor = (disks / smaller_disks) * (parts / smaller_parts)
    return "%.2f" % ((now / before) ** (1 / math.log2(factor))) if now and before and factor > 1 else "-"

def previous(value, grid):
    smaller = [v for v in grid if v < value]
    return max(smaller) if smaller else value

print("wall times in ms (least of %d); host/sfd: the host's view over the sfdisk loop; x2: per doubling" % repetitions)
print("%-4s %5s %5s %9s %9s %8s %8s %8s %9s %9s %9s %8s" % ("kind", "disks", "parts", "host", "sfdisk", "host/sfd",
      "x2 disks", "x2 parts", "load", "delete", "commit", "del/load"))
keys = sorted({(k, d, p) for (_, k, d, p) in times}, key=lambda x: (-x[0], x[1], x[2]))
for kind, disks, parts in keys:
    host, sfd = get("HostView", kind, disks, parts), get("SfdiskLoop", kind, disks, parts)
    load, delete, commit = (get(w, kind, disks, parts) for w in ("LoadView", "QueueDelete", "CommitDelete"))
    parts_grid = sorted({p for (_, k, _, p) in times if k == kind})
    disks_grid = sorted({d for (_, k, d, _) in times if k == kind})
    x2d = per_doubling("HostView", kind, disks, parts, previous(disks, disks_grid), parts)
    x2p = per_doubling("HostView", kind, disks, parts, disks, previous(parts, parts_grid))
    fmt = lambda v: "%.2f" % v if v else "-"
    print("%-4s %5d %5d %9s %9s %8s %8s %8s %9s %9s %9s %8s" % ("gpt" if kind else "dos", disks, parts, fmt(host),
          fmt(sfd), ratio(host, sfd), x2d, x2p, fmt(load), fmt(delete), fmt(commit), ratio(delete, load)))
PY
  exit 0
fi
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
