// The refresh of the local computer over N disk images of M partitions
// each (GPT partitions, or MBR logical partitions in one extended
// partition), served by the device-table stand-in. The images come from
// CORVANE_BENCH_IMAGES (DIR/gpt-M/dI.img and DIR/mbr-M/dI.img, I from 1, as
// tools/bench_refresh.sh makes them) or are made with sfdisk in TMPDIR.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/support/process.h"

namespace {

constexpr int kGpt = 1;
constexpr uint64_t kPartitionSectors = 2048;

std::string Layout(int kind, int64_t partitions) {
  return std::string(kind == kGpt ? "gpt-" : "mbr-") + std::to_string(partitions);
}

std::string SfdiskScript(int kind, int64_t partitions) {
  std::string script = kind == kGpt ? "label: gpt\n" : "label: dos\ntype=5\n";
  for (int64_t i = 0; i < partitions; ++i) script += "size=" + std::to_string(kPartitionSectors) + "\n";
  return script;
}

// Bytes enough for the partitions, their alignment gaps and the tables.
uint64_t ImageBytes(int64_t partitions) { return (static_cast<uint64_t>(partitions) * 2 + 4) << 20; }

class Images {
 public:
  Images() {
    if (const char* given = getenv("CORVANE_BENCH_IMAGES")) {
      dir_ = given;
      return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-refresh-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a folder in " + pattern);
    dir_ = pattern;
    owned_ = true;
  }
  ~Images() {
    if (owned_) TestSupport::RunProgram({"rm", "-rf", dir_});
  }

  // The path of disk `index` (from 1) of the layout; made when missing.
  std::string Disk(int kind, int64_t partitions, int64_t index) {
    const std::string folder = dir_ + "/" + Layout(kind, partitions);
    const std::string path = folder + "/d" + std::to_string(index) + ".img";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    mkdir(folder.c_str(), 0700);
    std::ofstream(path).close();
    if (truncate(path.c_str(), static_cast<off_t>(ImageBytes(partitions))) != 0)
      throw std::runtime_error("cannot make " + path);
    const TestSupport::RunResult made =
        TestSupport::RunProgram({"sfdisk", "-q", path}, SfdiskScript(kind, partitions));
    if (made.status != 0) throw std::runtime_error("sfdisk failed on " + path + ": " + made.err);
    return path;
  }

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool owned_ = false;
};

Images& TheImages() {
  static Images images;
  return images;
}

std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

// The master's local computer over a manifest of the layout's first N disks.
class LocalComputer {
 public:
  LocalComputer(int kind, int64_t disks, int64_t partitions) {
    manifest_ = TheImages().Dir() + "/manifest-" + Layout(kind, partitions) + "-" + std::to_string(disks);
    std::ofstream out(manifest_);
    for (int64_t i = 1; i <= disks; ++i)
      out << TheImages().Disk(kind, partitions, i) << " 512 flags=16\n";
    out.close();
    setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
    HallornReset();
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    stage_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
    const Common::Error opened = stage_ ? stage_->OpenLocalComputer(nullptr) : Common::Error(0, 0x10047F);
    if (opened.Failed()) throw std::runtime_error(Fdisk::Log::ErrorToString(opened));
    computer_ = stage_->GetLocalComputerImpl().Lock();
    if (!computer_ || computer_->GetDisks().size() != static_cast<size_t>(disks))
      throw std::runtime_error("the local computer does not show every image");
  }
  ~LocalComputer() {
    computer_.reset();
    stage_.reset();
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    HallornReset();
    unlink(manifest_.c_str());
  }
  Fdisk::ComputerImpl& Computer() { return *computer_; }

 private:
  std::string manifest_;
  Fdisk::WiseObject<Fdisk::StageImpl> stage_;
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
};

// The instructions this thread runs in user space, where the kernel lets
// a program count them: unlike time, they do not grow when other work
// shares the machine, so they show how the work itself scales.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Works() const { return fd_ >= 0; }
  uint64_t Read() const {
    uint64_t value = 0;
    if (fd_ < 0 || read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
  }

 private:
  int fd_ = -1;
};

// Arguments: kind (0 MBR, 1 GPT), disks, partitions per disk.
void BM_Refresh(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  try {
    LocalComputer local(kind, state.range(1), state.range(2));
    const InstructionCounter counter;
    const uint64_t before = counter.Read();
    for (auto _ : state) local.Computer().Refresh(nullptr);
    const uint64_t after = counter.Read();
    if (counter.Works() && state.iterations() > 0)
      state.counters["instructions"] = static_cast<double>(after - before) / static_cast<double>(state.iterations());
    state.counters["portions"] = static_cast<double>(local.Computer().GetPortions().size());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.SetLabel(Layout(kind, state.range(2)));
}

void Grid(benchmark::internal::Benchmark* b) {
  b->ArgNames({"gpt", "disks", "parts"});
  // sfdisk makes at most 60 logical partitions.
  const std::vector<int64_t> parts[2] = {{7, 14, 28, 56}, {4, 8, 16, 32, 64, 128}};
  for (int kind : {0, 1})
    for (int64_t disks : {1, 2, 4, 8, 16, 32, 64})
      for (int64_t count : parts[kind]) b->Args({kind, disks, count});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Refresh)->Apply(Grid);

}  // namespace

BENCHMARK_MAIN();
