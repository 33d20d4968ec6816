// The Linux systems of a grub.cfg of 1,000 menu entries, each booting
// root=UUID= of one partition, read by the GRUB OS enumerator from a FAT
// image (the program's own driver) through a real partition set, beside
// grub-script-check of the same file, interleaved: each round runs the two
// in turn, the order changing every round. Counters: the medians, their
// ratio, the process's peak memory. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/detect/grub_os_enumerator.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr int kEntries = 1000;
constexpr char kUuid[] = "1A2B-3C4D";

class UuidPartition : public FakeDetect::Partition {
 public:
  using Partition::Partition;
  std::string get_fs_uuid() const override { return "4D3C2B1A"; }
};

struct Menu {
  TestSupport::TempDir dir{"corvane-grub-bench"};
  std::string local;
  std::unique_ptr<DetectTest::FatVolume> volume;
  FakeDetect::Counters counters;
  boost::shared_ptr<FakeDetect::Computer> computer{new FakeDetect::Computer()};
  boost::shared_ptr<FakeDetect::Partition> partition;

  Menu() {
    std::string text = "set default=0\n";
    for (int i = 0; i < kEntries; ++i)
      text += "menuentry 'Linux " + std::to_string(i) + "' --class gnu-linux {\n  linux /vmlinuz-" + std::to_string(i) +
              " root=UUID=" + kUuid + " ro quiet\n  initrd /initrd.img-" + std::to_string(i) + "\n}\n";
    local = dir / "grub.cfg";
    DetectTest::PutFile(local, text);
    volume.reset(new DetectTest::FatVolume({}, false));
    volume->MakeDirectory("boot");
    volume->MakeDirectory("boot/grub");
    if (FatTest::Mtools("mcopy", volume->Image(), {local, "::/boot/grub/grub.cfg"}).status != 0)
      throw std::runtime_error("mcopy");
    FakeDetect::PartitionSpec spec;
    spec.fsType = 13;
    spec.image = volume->Image();
    partition.reset(new UuidPartition(spec, counters));
    const boost::shared_ptr<FakeDetect::Disk> disk(new FakeDetect::Disk(2, {partition}));
    disk->SetComputer(computer);
    partition->SetDisk(disk);
    computer->disks.push_back(disk);
  }
};

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using BenchSupport::Median;

void BM_GrubMenuBesideScriptCheck(benchmark::State& state) {
  Menu menu;
  const boost::shared_ptr<qir::GrubLoader> loader =
      qir::MakeConfiguredGrubLoader(Grub::kGrub2, menu.partition, "boot/grub/grub.cfg");
  std::vector<double> ours, theirs;
  size_t round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        const auto start = std::chrono::steady_clock::now();
        // A fresh set each time: its indexing is part of the cost.
        const boost::shared_ptr<qir::PartitionSet> set = qir::CreatePartitionSet();
        set->AddPartition(menu.partition);
        size_t found = 0;
        const std::unique_ptr<qir::os_iterator> records = qir::CreateGrubOsEnumerator(loader, set)->Enumerate();
        for (; records->IsValid(); records->Next()) ++found;
        ours.push_back(Seconds(start));
        if (found != kEntries) state.SkipWithError("not every entry resolved");
      } else {
        const auto start = std::chrono::steady_clock::now();
        if (TestSupport::RunProgram({"grub-script-check", menu.local}).status != 0)
          state.SkipWithError("grub-script-check refused the menu");
        theirs.push_back(Seconds(start));
      }
    }
    ++round;
  }
  if (ours.empty() || theirs.empty()) return;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["ours_median_ms"] = Median(ours) * 1000;
  state.counters["script_check_median_ms"] = Median(theirs) * 1000;
  state.counters["ratio"] = Median(ours) / Median(theirs);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

BENCHMARK(BM_GrubMenuBesideScriptCheck)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
