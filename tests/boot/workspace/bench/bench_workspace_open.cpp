// Opening the workspace over 4 disk images of 128 GPT partitions each,
// served by the device-table stand-in, and reading every partition's
// answers and its first sector; beside it, what the real tools take for
// the same answers: sfdisk --json of each image and dd of each of those
// sectors. The two run interleaved, one repetition each in turn.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/workspace/zo2_computers_workspace.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/support/process.h"

namespace {

// Both benchmarks cover the same 4 × 128 = 512 partitions, so their times can be set side by side.
constexpr int kDisks = 4;
constexpr int kPartitions = 128;
// 2048 sectors of 512 bytes make 1 MiB a partition, the unit in which the image size below is
// reckoned.
constexpr uint64_t kPartitionSectors = 2048;

class Images {
 public:
  Images() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp then replaces the six X's inside this string, so
    // afterwards it is the real folder name.
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-workspace-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a folder in " + pattern);
    dir_ = pattern;
    // The size lines give no start, which leaves sfdisk to place each partition in free space. The
    // real starts are therefore read back later and not computed.
    std::string script = "label: gpt\n";
    for (int i = 0; i < kPartitions; ++i) script += "size=" + std::to_string(kPartitionSectors) + "\n";
    // The stream is local to the constructor and is flushed and closed when it ends, so the
    // manifest is complete before anyone can ask for its path.
    std::ofstream manifest(dir_ + "/manifest");
    for (int d = 1; d <= kDisks; ++d) {
      const std::string path = dir_ + "/d" + std::to_string(d) + ".img";
      // truncate needs an existing file, so an empty one is made first.
      std::ofstream(path).close();
      // (128 × 2 + 4) << 20 is 260 MiB, about twice what the partitions take, which leaves room
      // for alignment and the GPT copies at both ends. The file is sparse.
      if (truncate(path.c_str(), static_cast<off_t>((kPartitions * 2 + 4) << 20)) != 0)
        throw std::runtime_error("cannot make " + path);
      const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", path}, script);
      if (made.status != 0) throw std::runtime_error("sfdisk failed on " + path + ": " + made.err);
      paths.push_back(path);
      manifest << path << " 512 flags=16\n";
    }
  }
  ~Images() { TestSupport::RunProgram({"rm", "-rf", dir_}); }
  std::string Manifest() const { return dir_ + "/manifest"; }
  std::vector<std::string> paths;

 private:
  std::string dir_;
};

// Built on the first call, which happens inside a benchmark's try block, so a failure there is
// reported as that benchmark's error. Later calls share the images, and they are removed at
// program exit.
Images& TheImages() {
  static Images images;
  return images;
}

// release() gives up ownership and the new pointer takes it at once, so there is one owner, now
// typed as the base interface.
std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

void BM_WorkspaceAnswers(benchmark::State& state) {
  try {
    setenv("HALLORN_MANIFEST", TheImages().Manifest().c_str(), 1);
    HallornReset();
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    {
      // The enclosing block ends this reference to the stage before DestroyMaster is called.
      const Fdisk::WiseObject<Fdisk::StageImpl> stage =
          Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
      const Common::Error opened = stage->OpenLocalComputer(nullptr);
      if (opened.Failed()) throw std::runtime_error(Fdisk::Log::ErrorToString(opened));
      std::vector<uint8_t> sector(512);
      uint64_t answered = 0;
      for (auto _ : state) {
        // The workspace is made and dropped in each iteration and so is part of the measured time.
        // Opening the local computer happened before the loop and is not.
        const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(stage, false);
        const boost::shared_ptr<qir::computer_info> computer = workspace->get_current_computer();
        uint64_t sum = 0;
        for (auto disks = computer->get_disks(); disks->is_valid(); disks->next()) {
          for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next()) {
            const boost::shared_ptr<qir::partition_info> p = parts->get();
            // Folding the answers into a sum that DoNotOptimize receives keeps the compiler from
            // dropping the work.
            sum += p->get_start() + p->get_size() + p->get_number(0) + p->get_partition_type() + p->is_primary() +
                   p->is_active() + p->get_type_guid().data1 + p->get_partition_guid().data1;
            // One sector fits the 512-byte buffer because the manifest declares 512-byte sectors;
            // a larger size there would need a larger buffer.
            if (p->transfer_sectors(qir::SectorOps::kRead, 0, sector.data(), 1).Failed())
              throw std::runtime_error("a partition read failed");
            sum += sector[0];
            ++answered;
          }
        }
        benchmark::DoNotOptimize(sum);
      }
      // The average per iteration: three passes over 512 partitions count 1536 and report 512. A
      // lower figure means the walk missed some.
      state.counters["partitions"] = static_cast<double>(answered) / static_cast<double>(state.iterations());
    }
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    HallornReset();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_ToolAnswers(benchmark::State& state) {
  try {
    // The starts are collected outside the timed loop, because dd needs them as its skip values.
    std::vector<std::vector<uint64_t>> starts;
    for (const std::string& path : TheImages().paths) {
      const std::string json = TestSupport::RunProgram({"sfdisk", "--json", path}).out;
      std::vector<uint64_t> found;
      // The searched text is 9 characters long, hence the + 9 to reach the digits. stoull stops at
      // the comma after them.
      for (size_t at = json.find("\"start\": "); at != std::string::npos; at = json.find("\"start\": ", at + 1))
        found.push_back(std::stoull(json.substr(at + 9)));
      starts.push_back(found);
    }
    for (auto _ : state) {
      for (size_t d = 0; d < TheImages().paths.size(); ++d) {
        const std::string& path = TheImages().paths[d];
        // One iteration starts 4 sfdisk and 512 dd processes, so the cost of starting 516
        // processes is part of this figure.
        benchmark::DoNotOptimize(TestSupport::RunProgram({"sfdisk", "--json", path}).out.size());
        for (uint64_t start : starts[d])
          benchmark::DoNotOptimize(TestSupport::RunProgram({"dd", "if=" + path, "bs=512", "count=1",
                                                            "skip=" + std::to_string(start), "status=none"})
                                       .out.size());
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Wall time is used because the tool benchmark works in child processes, whose CPU time is not in
// this thread's own. Both need the same clock to be comparable.
BENCHMARK(BM_WorkspaceAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ToolAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
