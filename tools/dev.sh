#!/usr/bin/env bash
# Set-up, build, run and test on a Debian machine (run as root, or with sudo
# available): installs the Debian packages the build and the tests need.
#   tools/dev.sh run    build and run the host stand-in against the plug-in
#   tools/dev.sh test   build and run the whole test suite, then build it
#                       again with AddressSanitizer and UndefinedBehaviorSanitizer
#                       (<build>-asan) and run it there with leak detection
#   tools/dev.sh costs  keep the test timings of the last runs in both build
#                       folders in tests/costs/ (the order a fresh one runs in)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$here/build}
jobs=${CORVANE_JOBS:-$(nproc)}

packages=(
  build-essential cmake ninja-build pkg-config ccache binutils lld python3
  libboost-dev libicu-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libblkid-dev libext2fs-dev nasm fdisk
  libtirpc-dev libsmbclient-dev antlr libantlr-dev lzma-dev
)
test_packages=(icu-devtools unzip cpio libc-bin libxml2-utils xmlstarlet clang libclang-rt-14-dev python3-cryptography locales fdisk gdisk parted e2fsprogs dosfstools exfatprogs mtools mdadm qemu-system-x86 ntfs-3g sleuthkit wimtools fatresize xfsprogs reiserfsprogs reiser4progs partclone attr xorriso btrfs-progs jfsutils hfsplus p7zip-full ldmtool libhivex-bin libwin-hivex-perl samba smbclient nfs-ganesha nfs-ganesha-vfs rpcbind nfs-common cifs-utils rsync acl libcap2-bin strace fuse2fs python3-pefile grub-common grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin ovmf binutils-mingw-w64-x86-64 qemu-utils efibootmgr efivar libefiboot-dev libefivar-dev dmidecode)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Line tables only (-g1): enough for the stack traces of a crash and of the
# sanitizers, with objects about a third of the size full debug information
# makes, and quicker to compile. CORVANE_DEBUG_INFO=-g gives the full one.
# Compressed (-gz) in objects and programs: the trees take half the disk,
# and a sanitized test binary with its engine linked in is 85 MB without.
debug_info=${CORVANE_DEBUG_INFO:--g1 -gz}
# The test binaries' own sources unoptimised (the engine they test keeps its
# build type's level): a large test file compiles in a quarter less time than
# at -O1, and with the sanitizers in half.
test_optimization=${CORVANE_TEST_OPTIMIZATION--O0}
# configure <build folder> [<cmake arguments>...]
configure() {
  local folder=$1
  shift
  cmake -S "$here" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug_info -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug_info -DNDEBUG" \
    -DCORVANE_TEST_OPTIMIZATION="$test_optimization" "$@"
}

# build_targets <build folder> [<target>...]: those targets and what they
# need; every target when none is named.
build_targets() {
  local folder=$1
  shift
  cmake --build "$folder" -j "$jobs" ${1:+--target "$@"}
}

# children_cpu: user and system seconds (hundredths) of this shell's
# finished children and what they waited for, from /proc without a fork.
children_cpu() {
  local stat
  read -r stat </proc/$$/stat
  stat=${stat##*) }
  local -a f
  read -r -a f <<<"$stat"
  # After the name: cutime and cstime are the 14th and 15th fields, in ticks.
  local tick=${clock_tick:=$(getconf CLK_TCK)}
  echo $((f[13] * 100 / tick)) $((f[14] * 100 / tick))
}
# hundredths <n>: n hundredths as seconds.
hundredths() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }
# timed <step> <command>...: runs the command and says how long it took, in
# wall time and in the CPU time (user + system) of what it ran: the figure
# that says how long it takes on fewer cores.
timed() {
  local step=$1 began=$SECONDS user0 sys0 user1 sys1
  shift
  read -r user0 sys0 < <(children_cpu)
  "$@"
  read -r user1 sys1 < <(children_cpu)
  local user=$((user1 - user0)) sys=$((sys1 - sys0))
  echo "== $step: $((SECONDS - began)) s, CPU $(hundredths $((user + sys))) s (user $(hundredths $user), sys $(hundredths $sys))" >&2
}

# What the demo runs: the plug-in, the host-side stand-ins it loads, the
# host program and the inspect tool.
run_targets=(CorvaneEx corvane_host corvane-inspect pellicor quibbet dravenel)
for stand_in in hallorn meskiv; do
  [ -f "$here/hostlibs/$stand_in/CMakeLists.txt" ] && run_targets+=("$stand_in")
done

# The same tree with AddressSanitizer and UndefinedBehaviorSanitizer in every
# module (the ThreadSanitizer variants cannot share a process with them).
# The libraries loaded by name are then loaded through the sanitizer's dlopen,
# which a RUNPATH does not reach: the search path is an old-style RPATH.
sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
sanitizer_link="-fsanitize=address,undefined -Wl,--disable-new-dtags"
# Programs there are linked as fixed-address (non-PIE) executables: the
# sanitizers' data of each check is made of pointers, and a position-
# independent program relocates all of it at every start (a large test
# binary: 130 MB of relocations, 0.4 s of CPU in page faults), which each of
# the thousands of test processes paid. The link resolves them once instead;
# the code and its checks are the same. The plug-in, a shared library, still
# pays it at each host run.
sanitizer_program_link="$sanitizer_link -no-pie"
# The shared libraries keep their debug sections uncompressed there. The
# leak checker at a host's exit names the dynamic linker's blocks by their
# callers against the suppressions, and its symbolizer then reads the line
# tables of every module loaded: inflating the plug-in's took half the CPU
# of a host run (0.62 s of user time against 0.29 s), which every sanitized
# host test pays at every run. The plug-in is 55 MB larger for it; objects
# and programs stay compressed.
sanitizer_library_link="$sanitizer_link -Wl,--compress-debug-sections=none"
# The benchmarks, run by hand and never by CTest, are built in the first
# tree only.
# The modules at -Os: the same checks as at -O1 (the test sources stay at
# CORVANE_TEST_OPTIMIZATION) in about the same compile time, with less
# inlining, so fewer copies of each check and of the record each one keeps
# in the data section. The plug-in's data section is where its relocations
# write at every load and what the leak checker scans at every exit: 168 MB
# at -O1, 100 MB at -Os (a host run: 0.34 -> 0.24 s of CPU).
sanitized_optimization=${CORVANE_ASAN_OPTIMIZATION:--Os}
configure_sanitized() {
  configure "$build-asan" -DCMAKE_BUILD_TYPE="${CORVANE_ASAN_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitized_optimization $debug_info -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitized_optimization $debug_info -DNDEBUG" \
    -DCORVANE_TSAN=OFF -DCMAKE_C_FLAGS="$sanitizer_flags" -DCMAKE_CXX_FLAGS="$sanitizer_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_program_link" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizer_library_link" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizer_library_link" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
}

# Leaks, use after return and the first undefined behaviour fail the test.
# The leak checker takes thread-local storage and the dynamic linker's own
# blocks (the thread-local blocks of the libraries opened at run time among
# them) as roots, as by default; __tls_get_addr is not intercepted. The
# runtime's record of those blocks guesses a block's bounds from the 16
# bytes before it when it starts 16 bytes into a page, as a small block of
# the heap does now and then (libblkid's, 6 bytes, opened by a commit's
# signature probe): its walk then read a made-up range and crashed at the
# exit (tests/sanitizer/leak_checker_test.cpp). Without the record nothing
# is walked, and the blocks are roots as the linker's. A host's exit then
# has nothing to match against the suppressions, so nothing to symbolize:
# reading the line tables of every module loaded took a third of a host
# run's CPU.
sanitizer_environment=(
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:intercept_tls_get_addr=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  LSAN_OPTIONS=suppressions=$here/tests/sanitizer/lsan.supp:print_suppressions=0
)

# CTest starts the longest tests first from its timings of the last run in
# a build folder (Testing/Temporary/CTestCostData.txt). A fresh folder has
# none and would start them in file order, the longest near the end: it is
# seeded from the timings kept in tests/costs/ (one "<test> <seconds>" a
# line, the tests of a second or more). Tests not listed there still run,
# after the listed ones. `tools/dev.sh costs` writes those files again
# from the timings of the last runs in <build> and <build>-asan.
cost_data() { echo "$1/Testing/Temporary/CTestCostData.txt"; }
# seed_costs <build folder> <plain|sanitized>
seed_costs() {
  local data
  data=$(cost_data "$1")
  [ -s "$data" ] && return 0
  mkdir -p "$(dirname "$data")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 }' "$here/tests/costs/$2.txt" >"$data"
}
# keep_costs <build folder> <plain|sanitized>: the folder's timings of the
# tests it still has, a second or more, by name.
keep_costs() {
  local data kept
  data=$(cost_data "$1")
  kept="$here/tests/costs/$2.txt"
  if [ ! -s "$data" ]; then
    echo "$1 has no timings (run ctest there first): $kept left as it is" >&2
    return 0
  fi
  {
    echo "# Seconds each test took in a full run of the $2 tree; refreshed by tools/dev.sh costs."
    ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' |
      awk -v data="$data" '
        BEGIN { while ((getline line < data) > 0) { if (line == "---") break; split(line, f, " "); if (f[3] >= 1) cost[f[1]] = f[3] } }
        $1 in cost { printf "%s %.1f\n", $1, cost[$1] }' | LC_ALL=C sort
  } >"$kept.new"
  mv "$kept.new" "$kept"
  echo "$kept: $(($(wc -l <"$kept") - 1)) tests" >&2
}

# CTest lists the tests of each binary (runs it with --gtest_list_tests)
# the first time it runs in a build folder, one binary after another: some
# 150 programs, and under the sanitizers each start is slow. The lists are
# made side by side first; ctest then reads them. A binary whose list
# cannot be made here is listed by ctest as before, which reports it.
discover_tests() {
  find "$1" -name '*_include.cmake' -print0 |
    xargs -0 -r -P "$jobs" -I '{}' cmake -DINCLUDE_FILE='{}' -P "$here/tools/discover_tests.cmake" >/dev/null 2>&1 || true
}
# suite <build folder> <ctest arguments>...
suite() {
  local folder=$1
  shift
  discover_tests "$folder"
  ctest --test-dir "$folder" "$@"
}
sanitized_suite() (
  export "${sanitizer_environment[@]}"
  suite "$@"
)

# The plain suite's tests wait on their images, the tools and the disk for
# much of their time: the sanitized tree builds beside them, at the lowest
# priority, on the processor time they leave, when the disk holds both
# trees (40 GB free as the suite starts). CORVANE_SANITIZED_BESIDE=1 or 0
# decides instead. Its output goes to <build>-asan.log, shown whole if it
# fails; it is stopped if the suite fails.
sanitized_beside() {
  case "${CORVANE_SANITIZED_BESIDE:-}" in
    1) return 0 ;;
    0) return 1 ;;
  esac
  local free
  free=$(df -P -B1G "$(dirname "$build")" | awk 'NR == 2 { print $4 }')
  [ "${free:-0}" -ge 40 ]
}
start_sanitized_build() {
  sanitized_log="$build-asan.log"
  echo "== the sanitized tree builds beside the tests (output: $sanitized_log)" >&2
  # A process group of its own, stopped whole if this script ends first.
  set -m
  (configure_sanitized && nice -n 19 cmake --build "$build-asan" -j "$jobs") >"$sanitized_log" 2>&1 &
  sanitized_build=$!
  set +m
  trap 'kill -- -"$sanitized_build" 2>/dev/null || true' EXIT
}
finish_sanitized_build() {
  local status=0
  wait "$sanitized_build" || status=$?
  trap - EXIT
  if [ "$status" -ne 0 ]; then
    cat "$sanitized_log" >&2
    echo "the sanitized build failed (exit $status)" >&2
    return 1
  fi
}

# free_in_ci <build folder>: under CI (CI set), a tree whose step passed is
# removed before the next is built, so the run needs the disk of its largest
# tree, not of all three. A developer's trees stay for the next build.
free_in_ci() {
  [ -n "${CI:-}" ] || return 0
  rm -rf "$1"
  echo "== removed $1 (CI)" >&2
}

case "${1:-}" in
  costs)
    keep_costs "$build" plain
    keep_costs "$build-asan" sanitized
    ;;
  run)
    install_packages "${packages[@]}"
    configure "$build"
    build_targets "$build" "${run_targets[@]}"
    host="$build/bin/corvane_host"
    "$host" components
    # A small demo disk made by sfdisk in a temporary folder, served by the
    # device table in place of the machine's disks: one partition and free
    # space after it.
    demo=$(mktemp -d)
    trap 'rm -rf "$demo"' EXIT
    truncate -s 64M "$demo/demo.img"
    printf 'label: dos\nstart=2048, size=32768, type=83\n' | sfdisk -q "$demo/demo.img"
    # A commit that asks for a restart or a power-off runs a harmless program.
    export CORVANE_REBOOT_PROGRAM=/bin/true CORVANE_POWEROFF_PROGRAM=/bin/true
    "$host" --image "$demo/demo.img" view
    # The largest free space of the disk, from the view's one JSON document:
    # the one after the partition, not the gap in front of it.
    free=$("$host" --image "$demo/demo.img" view --json | python3 -c '
import json, sys
disk = json.load(sys.stdin)["disks"][0]
print(max(disk["free"], key=lambda f: f["size"])["free"])')
    # Queue a 16 MiB partition there (no file system, no letter) with Apply:
    # nothing is written yet.
    "$host" --image "$demo/demo.img" create-volume --disk 0 --free "$free" --size 16MiB
    # Queue it again and commit it with Perform, with its progress.
    "$host" --image "$demo/demo.img" create-volume --disk 0 --free "$free" --size 16MiB --commit
    "$host" --image "$demo/demo.img" view
    sfdisk --dump "$demo/demo.img"
    sfdisk --verify "$demo/demo.img"
    ;;
  test)
    install_packages "${packages[@]}" "${test_packages[@]}"
    began=$SECONDS
    read -r all_user all_sys < <(children_cpu)
    # Every #include keeps to the layer map.
    timed "layer check" python3 "$here/tools/check_layers.py" --root "$here"
    configure "$build"
    timed "build" build_targets "$build"
    # Every parser of outside input is fuzzed for a bounded time first.
    timed "fuzzing" env FUZZ_BUILD_DIR="$build-fuzz" FUZZ_SECONDS="${FUZZ_SECONDS:-20}" FUZZ_JOBS="$jobs" bash "$here/fuzz/run.sh"
    free_in_ci "$build-fuzz"
    seed_costs "$build" plain
    if sanitized_beside; then
      start_sanitized_build
      timed "tests" suite "$build" -j "$jobs" --output-on-failure --timeout 600
      free_in_ci "$build"
      timed "sanitized build" finish_sanitized_build
    else
      timed "tests" suite "$build" -j "$jobs" --output-on-failure --timeout 600
      free_in_ci "$build"
      configure_sanitized
      timed "sanitized build" build_targets "$build-asan"
    fi
    seed_costs "$build-asan" sanitized
    timed "sanitized tests" sanitized_suite "$build-asan" -j "$jobs" --output-on-failure --timeout 900
    read -r user sys < <(children_cpu)
    echo "== all: $((SECONDS - began)) s, CPU $(hundredths $((user + sys - all_user - all_sys))) s (user $(hundredths $((user - all_user))), sys $(hundredths $((sys - all_sys))))" >&2
    ;;
  *)
    echo "usage: $0 run|test|costs" >&2
    exit 2
    ;;
esac
