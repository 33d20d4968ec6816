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
#   FUZZ_TARGETS     names of the targets to build and run (default: all)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz beside fuzz/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$here")/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=()
while read -r target; do
  [ -n "$target" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qw -- "$target" <<<"$FUZZ_TARGETS"; then continue; fi
  targets+=("$target")
done < "$build/fuzz_targets.txt"

mkdir -p "$build/artifacts" "$build/logs"

# Seeds made now from the tools, beside the committed ones; without the
# tools the committed fallback alone is used. Each maker is one process at
# a time: they run side by side while the targets build, and the fuzzing
# waits for all of them.
generated="$build/seeds"
seed_makers=()
make_seeds() {
  local target=$1 script=$2; shift 2
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || return 0; done
  [ -d "$generated/$target" ] && return 0
  rm -rf "$generated/$target.part"
  if ! "$here/$script" "$generated/$target.part" >/dev/null; then
    echo "warning: $script failed; only the committed seeds of $target are used" >&2
    rm -rf "$generated/$target.part"
    return 0
  fi
  mv "$generated/$target.part" "$generated/$target"
}
start_seeds() {
  make_seeds "$@" &
  seed_makers+=($!)
}
wanted() { grep -qw "$@" <<<"${targets[*]}"; }
mkdir -p "$generated"
wanted -e fuzz_ntfs_read -e fuzz_ntfs_records -e fuzz_ntfs_rebuild &&
  start_seeds fuzz_ntfs_read make_ntfs_seeds.sh mkntfs wimcapture wimapply istat python3
# Volumes large enough that a grow keeps their log.
wanted fuzz_ntfs_plain_grow &&
  start_seeds fuzz_ntfs_plain_grow make_ntfs_plain_grow_seeds.sh mkntfs wimcapture wimapply istat python3
# The label change and the driver read the volumes the control reading reads.
wanted -e fuzz_hfsplus_control -e fuzz_hfsplus_label -e fuzz_hfsplus_driver &&
  start_seeds fuzz_hfsplus_control make_hfsplus_seeds.sh xorriso python3
wanted fuzz_ntfs_record && start_seeds fuzz_ntfs_record make_ntfs_layer_seeds.sh mkntfs ntfscp python3
# The NTFS driver mounts volumes whose $UpCase is kept; the index walk reads the same.
wanted -e fuzz_ntfs_mount -e fuzz_ntfs_index -e fuzz_ntfs_change -e fuzz_ntfs_backup &&
  NTFS_SEEDS_WITH_UPCASE=1 start_seeds fuzz_ntfs_mount make_ntfs_seeds.sh mkntfs wimcapture wimapply istat python3
wanted fuzz_grub2_core && start_seeds fuzz_grub2_core make_grub2_core_seeds.sh grub-mkimage
wanted fuzz_registry_hive && start_seeds fuzz_registry_hive make_registry_hive_seeds.sh hivexregedit python3
wanted fuzz_ntfs_restore &&
  start_seeds fuzz_ntfs_restore make_ntfs_restore_seeds.sh mkntfs wimcapture wimapply istat python3
wanted fuzz_bcd_store && start_seeds fuzz_bcd_store make_registry_hive_seeds.sh hivexregedit python3

# Only the targets asked for are built when some are named.
build_targets=()
FUZZ_TARGETS=${FUZZ_TARGETS:-}
for target in ${FUZZ_TARGETS//,/ }; do build_targets+=(--target "$target"); done
cmake --build "$build" -j "$jobs" "${build_targets[@]}"

for maker in "${seed_makers[@]}"; do
  wait "$maker" || { echo "making the seeds failed" >&2; exit 1; }
done
if wanted -e fuzz_ntfs_records -e fuzz_ntfs_rebuild && [ -d "$generated/fuzz_ntfs_read" ]; then
  ln -sfn fuzz_ntfs_read "$generated/fuzz_ntfs_records"
  ln -sfn fuzz_ntfs_read "$generated/fuzz_ntfs_rebuild"
fi
if wanted -e fuzz_hfsplus_label -e fuzz_hfsplus_driver && [ -d "$generated/fuzz_hfsplus_control" ]; then
  ln -sfn fuzz_hfsplus_control "$generated/fuzz_hfsplus_label"
  ln -sfn fuzz_hfsplus_control "$generated/fuzz_hfsplus_driver"
fi
if wanted -e fuzz_ntfs_index -e fuzz_ntfs_change -e fuzz_ntfs_backup && [ -d "$generated/fuzz_ntfs_mount" ]; then
  ln -sfn fuzz_ntfs_mount "$generated/fuzz_ntfs_index"
  ln -sfn fuzz_ntfs_mount "$generated/fuzz_ntfs_change"
  ln -sfn fuzz_ntfs_mount "$generated/fuzz_ntfs_backup"
fi
# The ext2 walk reads the same regions as the ext2 read.
if wanted fuzz_archive_rescan; then ln -sfn "$here/seeds/fuzz_volume_archive" "$generated/fuzz_archive_rescan"; fi
if wanted fuzz_ext2_walk; then ln -sfn "$here/seeds/fuzz_ext2_read" "$generated/fuzz_ext2_walk"; fi
if wanted fuzz_fat_volume; then ln -sfn "$here/seeds/fuzz_fat_read" "$generated/fuzz_fat_volume"; fi
if wanted fuzz_fat_driver; then ln -sfn "$here/seeds/fuzz_fat_read" "$generated/fuzz_fat_driver"; fi
if wanted fuzz_ext_tree; then ln -sfn "$here/seeds/fuzz_ext2_read" "$generated/fuzz_ext_tree"; fi
if wanted fuzz_ext_write; then ln -sfn "$here/seeds/fuzz_ext2_read" "$generated/fuzz_ext_write"; fi
if wanted fuzz_ntfs_write; then ln -sfn "$here/seeds/fuzz_ntfs_record" "$generated/fuzz_ntfs_write"; fi
if wanted fuzz_ext_mount; then ln -sfn "$here/seeds/fuzz_ext2_read" "$generated/fuzz_ext_mount"; fi
# The key interfaces read the hives the hive code reads.
if wanted fuzz_registry_keys; then ln -sfn "$here/seeds/fuzz_registry_hive" "$generated/fuzz_registry_keys"; fi

run_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local inputs=("$corpus")
  [ -d "$here/seeds/$target" ] && inputs+=("$here/seeds/$target")
  if [ -d "$generated/$target" ]; then inputs+=("$generated/$target"); fi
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
