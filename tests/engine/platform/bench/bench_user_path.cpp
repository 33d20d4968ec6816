// The user's path over N disk images of M partitions each: the host
// program's `view --json` of them as a whole process, beside `sfdisk --json`
// run over the same images one by one; and in this process the load of a
// view (CreateView with the local computer), one queued Delete on it, and
// the Commit of that Delete. GPT disks are partitioned by sfdisk; the dos
// disk holds M logical partitions in one extended partition, its chain
// written here since sfdisk makes at most 60. The images come from
// CORVANE_BENCH_IMAGES (DIR/gpt-M/dI.img, DIR/dos-M/dI.img, I from 1) or a
// folder made in TMPDIR; CORVANE_HOST and CORVANE_PLUGIN name the host and
// the plug-in (by default beside this program: ../bin, ../lib). A program
// to run by hand (tools/bench_refresh.sh user), not a test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "api/model/disk_space.h"
#include "api/view/command_application.h"
#include "api/view/commit.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "engine/core/base/log.h"
#include "engine/core/master.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/platform_computer.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

constexpr int kGpt = 1;
constexpr uint32_t kPartitionSectors = 2048;

std::string Layout(int kind, int64_t partitions) {
  return std::string(kind == kGpt ? "gpt-" : "dos-") + std::to_string(partitions);
}

// The folder of the images; one made here is removed at exit.
class ImageFolder {
 public:
  ImageFolder() {
    if (const char* given = getenv("CORVANE_BENCH_IMAGES")) {
      path_ = given;
      return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-user-path-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a folder in " + pattern);
    path_ = pattern;
    owned_ = true;
  }
  ~ImageFolder() {
    if (owned_) TestSupport::RunProgram({"rm", "-rf", path_});
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

std::string Folder() {
  static const ImageFolder folder;
  return folder.Path();
}

void MakeImage(int kind, int64_t partitions, const std::string& path) {
  if (kind != kGpt) {
    const uint32_t count = static_cast<uint32_t>(partitions);
    const HostileImages::Image image(path, HostileImages::ChainSectors(count, kPartitionSectors));
    HostileImages::PutEbrChain(image, count, kPartitionSectors);
    return;
  }
  std::ofstream(path).close();
  if (truncate(path.c_str(), static_cast<off_t>((static_cast<uint64_t>(partitions) * 2 + 4) << 20)) != 0)
    throw std::runtime_error("cannot make " + path);
  std::string script = "label: gpt\n";
  for (int64_t i = 0; i < partitions; ++i) script += "size=" + std::to_string(kPartitionSectors) + "\n";
  const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", path}, script);
  if (made.status != 0) throw std::runtime_error("sfdisk failed on " + path + ": " + made.err);
}

// The layout's first N disks, made when missing.
std::vector<std::string> Disks(int kind, int64_t disks, int64_t partitions) {
  const std::string folder = Folder() + "/" + Layout(kind, partitions);
  mkdir(folder.c_str(), 0700);
  std::vector<std::string> paths;
  for (int64_t i = 1; i <= disks; ++i) {
    paths.push_back(folder + "/d" + std::to_string(i) + ".img");
    struct stat st;
    if (stat(paths.back().c_str(), &st) != 0) MakeImage(kind, partitions, paths.back());
  }
  return paths;
}

std::string Beside(const char* variable, const std::string& relative) {
  if (const char* given = getenv(variable)) return given;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find this program");
  std::string dir(self, static_cast<size_t>(length));
  dir.erase(dir.rfind('/'));
  return dir + "/../" + relative;
}

// Runs the program with its output thrown away; false unless it exits 0.
bool RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Label(benchmark::State& state) { state.SetLabel(Layout(static_cast<int>(state.range(0)), state.range(2))); }

// Arguments: kind (0 dos, 1 GPT), disks, partitions per disk.
void BM_HostView(benchmark::State& state) {
  const std::vector<std::string> disks = Disks(static_cast<int>(state.range(0)), state.range(1), state.range(2));
  std::vector<std::string> argv{Beside("CORVANE_HOST", "bin/corvane_host"), "--lib",
                                Beside("CORVANE_PLUGIN", "lib/libCorvaneEx.so")};
  for (const std::string& disk : disks) {
    argv.push_back("--image");
    argv.push_back(disk);
  }
  argv.push_back("view");
  argv.push_back("--json");
  for (auto _ : state)
    if (!RunQuietly(argv)) {
      state.SkipWithError("the host's view failed");
      break;
    }
  Label(state);
}

void BM_SfdiskLoop(benchmark::State& state) {
  const std::vector<std::string> disks = Disks(static_cast<int>(state.range(0)), state.range(1), state.range(2));
  for (auto _ : state)
    for (const std::string& disk : disks)
      if (!RunQuietly({"sfdisk", "--json", disk})) {
        state.SkipWithError("sfdisk failed");
        break;
      }
  Label(state);
}

std::unique_ptr<Fdisk::Platform::Computer> MakeLinuxComputer() {
  return std::unique_ptr<Fdisk::Platform::Computer>(Fdisk::Platform::LinuxComputer::Create().release());
}

// A fresh master over a manifest of the images, as a new process has it;
// read-only unless a commit is to write them.
class Machine {
 public:
  explicit Machine(const std::vector<std::string>& disks, bool writable = false) {
    manifest_ = Folder() + "/manifest-" + std::to_string(getpid());
    std::ofstream out(manifest_);
    for (const std::string& disk : disks) out << disk << (writable ? " 512\n" : " 512 flags=16\n");
    out.close();
    setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
    HallornReset();
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  }
  ~Machine() {
    Fdisk::DestroyMaster();
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    HallornReset();
    unlink(manifest_.c_str());
  }

 private:
  std::string manifest_;
};

boost::shared_ptr<Zoapi::View> LoadView() {
  const boost::shared_ptr<Zoapi::View> view = Zoapi::Executor::GetInstance()->CreateView(false);
  if (!Zoapi::EnsureLocalComputer(*view)) throw std::runtime_error("no local computer");
  return view;
}

// The Delete of the view's first volume.
Zoapi::CommandPtr DeleteFirstVolume(Zoapi::View& view) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    if (!boost::dynamic_pointer_cast<Zoapi::Volume>(spaces.Current())) continue;
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Zoapi::VmTagComputerSymbol, view.GetLocalComputer()->GetSymbol());
    (void)bag.Set(Zoapi::VmTagPortionSymbol, spaces.Current()->GetSymbol());
    return Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag));
  }
  throw std::runtime_error("the view shows no volume");
}

template <class Step>
void InProcess(benchmark::State& state, Step step) {
  try {
    step();
  } catch (const Common::Error& error) {
    state.SkipWithError(Fdisk::Log::ErrorToString(error).c_str());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  Label(state);
}

void BM_LoadView(benchmark::State& state) {
  InProcess(state, [&] {
    const Machine machine(Disks(static_cast<int>(state.range(0)), state.range(1), state.range(2)));
    for (auto _ : state) {
      boost::shared_ptr<Zoapi::View> view = LoadView();
      // A process that loads a view never tears it down.
      state.PauseTiming();
      view.reset();
      state.ResumeTiming();
    }
  });
}

void BM_QueueDelete(benchmark::State& state) {
  InProcess(state, [&] {
    const Machine machine(Disks(static_cast<int>(state.range(0)), state.range(1), state.range(2)));
    for (auto _ : state) {
      state.PauseTiming();
      boost::shared_ptr<Zoapi::View> view = LoadView();
      const Zoapi::CommandPtr command = DeleteFirstVolume(*view);
      state.ResumeTiming();
      view->ApplyCommand(command);
      state.PauseTiming();
      view.reset();
      state.ResumeTiming();
    }
  });
}

// Copies of the images, made again before every commit and removed after.
class Copies {
 public:
  explicit Copies(const std::vector<std::string>& pristine) : pristine_(pristine) {
    for (size_t i = 0; i < pristine.size(); ++i)
      paths_.push_back(Folder() + "/commit-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".img");
  }
  ~Copies() {
    for (const std::string& path : paths_) unlink(path.c_str());
  }
  const std::vector<std::string>& Renew() const {
    for (size_t i = 0; i < paths_.size(); ++i)
      if (!RunQuietly({"cp", "--sparse=always", pristine_[i], paths_[i]}))
        throw std::runtime_error("cannot copy " + pristine_[i]);
    return paths_;
  }

 private:
  std::vector<std::string> pristine_;
  std::vector<std::string> paths_;
};

void BM_CommitDelete(benchmark::State& state) {
  InProcess(state, [&] {
    const Copies copies(Disks(static_cast<int>(state.range(0)), state.range(1), state.range(2)));
    for (auto _ : state) {
      state.PauseTiming();
      {
        const Machine machine(copies.Renew(), true);
        const boost::shared_ptr<Zoapi::View> view = LoadView();
        view->ApplyCommand(DeleteFirstVolume(*view));
        state.ResumeTiming();
        bool volatile cancel = false;
        Zoapi::Commit(*view, &cancel);
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
  });
}

void Grid(benchmark::internal::Benchmark* b) {
  b->ArgNames({"gpt", "disks", "parts"});
  for (int64_t disks : {1, 4, 16, 64})
    for (int64_t parts : {4, 32, 128}) b->Args({kGpt, disks, parts});
  for (int64_t parts : {60, 400}) b->Args({0, 1, parts});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_HostView)->Apply(Grid);
BENCHMARK(BM_SfdiskLoop)->Apply(Grid);
BENCHMARK(BM_LoadView)->Apply(Grid);
BENCHMARK(BM_QueueDelete)->Apply(Grid);
BENCHMARK(BM_CommitDelete)->Apply(Grid);

}  // namespace

BENCHMARK_MAIN();
