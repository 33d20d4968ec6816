// The Linux systems of a grub.cfg of 1,000 menu entries, each booting
// root=UUID= of one partition, read by the GRUB OS enumerator from a FAT
// image (the program's own driver) through a real partition set, beside
// grub-script-check of the same file, interleaved: each round runs the two
// in turn, the order changing every round. Counters: the medians, their
// ratio, the process's peak memory. Beside it the configuration loader
// alone: load and write back of a 50,000-line grub.cfg of 5,000 entries
// beside grub-script-check of the same file, interleaved; and a menu.lst
// and an elilo.conf of 1,250 to 5,000 entries, whose time per line stays
// flat. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/detect/grub_os_enumerator.h"
#include "boot/grub/grub_config.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/support/bench_interleave.h"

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

// Each round runs `ours` and `theirs` in turn, the order changing every
// round; the medians and their ratio as counters.
void Interleave(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& theirs) {
  BenchSupport::Interleave(state, ours, theirs, "script_check_median_ms");
}

void BM_GrubMenuBesideScriptCheck(benchmark::State& state) {
  Menu menu;
  const boost::shared_ptr<qir::GrubLoader> loader =
      qir::MakeConfiguredGrubLoader(Grub::kGrub2, menu.partition, "boot/grub/grub.cfg");
  Interleave(
      state,
      [&] {
        // A fresh set each time: its indexing is part of the cost.
        const boost::shared_ptr<qir::PartitionSet> set = qir::CreatePartitionSet();
        set->AddPartition(menu.partition);
        size_t found = 0;
        const std::unique_ptr<qir::os_iterator> records = qir::CreateGrubOsEnumerator(loader, set)->Enumerate();
        for (; records->IsValid(); records->Next()) ++found;
        if (found != kEntries) state.SkipWithError("not every entry resolved");
      },
      [&] {
        if (TestSupport::RunProgram({"grub-script-check", menu.local}).status != 0)
          state.SkipWithError("grub-script-check refused the menu");
      });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

BENCHMARK(BM_GrubMenuBesideScriptCheck)->Iterations(15)->Unit(benchmark::kMillisecond);

// Ten lines an entry, in the generator's shape.
std::string LargeGrubCfg(int entries) {
  std::string text = "set default=\"0\"\n";
  for (int i = 0; i < entries; ++i)
    text += "menuentry 'Linux " + std::to_string(i) + "' --class gnu-linux $menuentry_id_option 'id-" +
            std::to_string(i) + "' {\n\tload_video\n\tinsmod gzio\n\tinsmod part_msdos\n\tinsmod ext2\n"
            "\tset root='hd0,msdos1'\n\tsearch --no-floppy --fs-uuid --set=root 1b2c\n\tlinux\t/vmlinuz-" +
            std::to_string(i) + " root=UUID=1b2c ro quiet\n\tinitrd\t/initrd.img-" + std::to_string(i) + "\n}\n";
  return text;
}

void BM_GrubConfigLoadBesideScriptCheck(benchmark::State& state) {
  TestSupport::TempDir dir("corvane-grubcfg-bench");
  const std::string text = LargeGrubCfg(5000);
  const std::string local = dir / "grub.cfg";
  DetectTest::PutFile(local, text);
  Interleave(
      state,
      [&] {
        boost::shared_ptr<Grub::Config> config;
        std::string written;
        if (Grub::LoadConfigFromText(text, config).Failed() || config->GetText(written).Failed())
          state.SkipWithError("the menu did not load");
      },
      [&] {
        if (TestSupport::RunProgram({"grub-script-check", local}).status != 0)
          state.SkipWithError("grub-script-check refused the menu");
      });
}

BENCHMARK(BM_GrubConfigLoadBesideScriptCheck)->Iterations(11)->Unit(benchmark::kMillisecond);

// Entries that follow each other without an empty line: each ends where
// the next begins.
void BM_FlatMenuLoad(benchmark::State& state) {
  const bool elilo = state.range(0) == 1;
  const int entries = static_cast<int>(state.range(1));
  std::string text;
  for (int i = 0; i < entries; ++i)
    text += elilo ? "image=/vmlinuz-" + std::to_string(i) + "\n\tlabel=l" + std::to_string(i) +
                        "\n\tappend=\"root=/dev/sda1 ro\"\n"
                  : "title Linux " + std::to_string(i) + "\n\troot (hd0,0)\n\tkernel /vmlinuz root=/dev/sda1\n";
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    boost::shared_ptr<Grub::Config> config;
    if (Grub::LoadConfigFromText(text, config).Failed()) state.SkipWithError("the menu did not load");
    times.push_back(Seconds(start));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["ns_per_line"] = Median(times) * 1e9 / (3.0 * entries);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

BENCHMARK(BM_FlatMenuLoad)->ArgsProduct({{0, 1}, {1250, 2500, 5000}})->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
