// The detection of an XP (boot.ini on NTFS), a 7 (System Reserved and a
// BCD) and a 10 on UEFI (an ESP), three images served together, beside the
// real tools reading the same files: ntfscat of boot.ini, ntldr and the
// kernels, hivexregedit --export of each BCD, mtype on the ESP. The two are
// interleaved, the order changing every round. Counters: the medians, their
// ratio, the first run's time and the computer's opening (its refresh and
// the model's own detection), the systems found, the mounts of one run, the
// partitions mounted and the most mounts of any one partition (counted
// through the process-wide mounter). A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/support/process.h"
#include "tests/support/bench_timing.h"

namespace {

using WinImages::kMiB;

// Every mount the detection asks for, by the portion it mounts, passed on
// to the drivers' mounter.
class CountingMounter : public Fdisk::Mount::Mounter {
 public:
  static std::shared_ptr<Mounter>& Inner() {
    static std::shared_ptr<Mounter> inner;
    return inner;
  }
  static std::map<const void*, uint32_t>& Counts() {
    static std::map<const void*, uint32_t> counts;
    return counts;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::shared_ptr<Mounter> Make() { return std::shared_ptr<Mounter>(new CountingMounter()); }

  std::unique_ptr<rio_dir> Mount(const Fdisk::WiseObject<Fdisk::Portion>& portion, uint32_t mode,
                                 bool writable) override {
    {
      std::lock_guard<std::mutex> hold(Lock());
      ++Counts()[portion.get()];
    }
    return Inner()->Mount(portion, mode, writable);
  }
  std::unique_ptr<rio_dir> OpenDirectory(const Fdisk::WiseObject<Fdisk::OperatingSystem>& system,
                                         const std::u16string& path, uint32_t mode, bool writable) override {
    return Inner()->OpenDirectory(system, path, mode, writable);
  }
};

std::string Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
  return r.out;
}

std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

// The three images, the NTFS volumes the peer reads copied out of them
// (ntfscat takes no offset), and the master's local computer over them.
struct Systems {
  TestSupport::TempDir dir{"corvane-windows-detect-bench"};
  std::string xp, seven, ten, manifest;
  std::string xpVolume, reservedVolume, sevenVolume, tenVolume;
  Fdisk::WiseObject<Fdisk::StageImpl> stage;
  // Opening the computer: its refresh and the model's own detection.
  double openMs = 0;

  Systems() {
    xp = dir / "xp.img";
    seven = dir / "seven.img";
    ten = dir / "ten.img";
    Check(WinImages::MakeXp(dir, xp));
    Check(WinImages::Make7(dir, seven, 512));
    Check(WinImages::Make10(dir, ten));
    xpVolume = CopyOut(xp, 1, 40, "xp.vol");
    reservedVolume = CopyOut(seven, 1, 24, "reserved.vol");
    sevenVolume = CopyOut(seven, WinImages::k7SystemMiB, 20, "seven.vol");
    tenVolume = CopyOut(ten, 57, 20, "ten.vol");

    manifest = dir / "manifest";
    std::ofstream(manifest) << xp << " 512\n" << seven << " 512\n" << ten << " 512\n";
    setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
    HallornReset();
    FsDrivers::InstallDriverMounter();
    CountingMounter::Inner() = Fdisk::Mount::GetMounter();
    Fdisk::Mount::Mounter::SetMaker(&CountingMounter::Make);
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    const auto start = std::chrono::steady_clock::now();
    stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
    const Common::Error opened = stage ? stage->OpenLocalComputer(nullptr) : Common::Error(0, 0x10047F);
    if (opened.Failed()) throw std::runtime_error(Fdisk::Log::ErrorToString(opened));
    openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ~Systems() {
    stage.reset();
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    Fdisk::Mount::Mounter::SetMaker(nullptr);
    CountingMounter::Inner().reset();
    HallornReset();
  }

  static void Check(const std::string& why) {
    if (!why.empty()) throw std::runtime_error(why);
  }
  std::string CopyOut(const std::string& image, uint64_t startMiB, uint64_t sizeMiB, const std::string& name) {
    const std::string file = dir / name;
    Run({"dd", "if=" + image, "of=" + file, "bs=1M", "skip=" + std::to_string(startMiB),
         "count=" + std::to_string(sizeMiB), "conv=sparse", "status=none"});
    return file;
  }

  // The types of the systems the detection finds on the opened computer,
  // in order.
  std::vector<uint32_t> Detect() const {
    const boost::shared_ptr<qir::os_iterator> found = qir::CreateOsIterator(
        qir::CreateComputersWorkspace(stage, false)->get_current_computer(), qir::DiskFilter());
    std::vector<uint32_t> types;
    for (; found->IsValid(); found->Next()) types.push_back(found->Current()->GetOsType());
    std::sort(types.begin(), types.end());
    return types;
  }

  // The peer's reads of the files the detection reads.
  void Peer() const {
    Run({"ntfscat", xpVolume, "boot.ini"});
    Run({"ntfscat", xpVolume, "ntldr"});
    Run({"ntfscat", xpVolume, "WINDOWS/system32/ntoskrnl.exe"});
    Export(Run({"ntfscat", reservedVolume, "Boot/BCD"}), "bcd7");
    Run({"ntfscat", sevenVolume, "Windows/System32/ntoskrnl.exe"});
    const std::string esp = ten + "@@" + std::to_string(1 * kMiB);
    Run({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", esp, "::/EFI/Microsoft/Boot/bootmgfw.efi"});
    Export(Run({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", esp, "::/EFI/Microsoft/Boot/BCD"}), "bcd10");
    Run({"ntfscat", tenVolume, "Windows/System32/ntoskrnl.exe"});
  }
  void Export(const std::string& bytes, const std::string& name) const {
    const std::string file = dir / name;
    std::ofstream(file, std::ios::binary) << bytes;
    Run({"hivexregedit", "--export", file, "\\"});
    unlink(file.c_str());
  }
};

double Millis(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using BenchSupport::Median;

void BM_WindowsDetectionBesidePeerReads(benchmark::State& state) {
  try {
    Systems systems;
    std::vector<double> ours, theirs;
    std::vector<uint32_t> types;
    size_t round = 0;
    uint32_t mounts = 0, mostOnePartition = 0;
    size_t partitionsMounted = 0;
    for (auto _ : state) {
      double a = 0, b = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          CountingMounter::Counts().clear();
          const auto start = std::chrono::steady_clock::now();
          types = systems.Detect();
          a = Millis(start);
          mounts = 0;
          mostOnePartition = 0;
          partitionsMounted = CountingMounter::Counts().size();
          for (const auto& entry : CountingMounter::Counts()) {
            mounts += entry.second;
            mostOnePartition = std::max(mostOnePartition, entry.second);
          }
        } else {
          const auto start = std::chrono::steady_clock::now();
          systems.Peer();
          b = Millis(start);
        }
      }
      ++round;
      ours.push_back(a);
      theirs.push_back(b);
      state.SetIterationTime(a / 1000);
    }
    // XP, 7 and 10.
    if (types != std::vector<uint32_t>{20, 23, 26}) {
      std::string found;
      for (const uint32_t type : types) found += " " + std::to_string(type);
      throw std::runtime_error("the detection found the types" + found + ", not 20 23 26");
    }
    state.counters["systems"] = static_cast<double>(types.size());
    state.counters["mounts"] = mounts;
    state.counters["partitions_mounted"] = static_cast<double>(partitionsMounted);
    state.counters["mounts_most_one_partition"] = mostOnePartition;
    state.counters["open_ms"] = systems.openMs;
    state.counters["first_ms"] = ours.empty() ? 0 : ours[0];
    state.counters["ours_ms"] = Median(ours);
    state.counters["peer_ms"] = Median(theirs);
    state.counters["ours/peer"] = Median(ours) / Median(theirs);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_WindowsDetectionBesidePeerReads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
