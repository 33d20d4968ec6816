// The walk's move of a whole ext4 volume (CORVANE_BENCH_FILES files,
// default 10000, of CORVANE_BENCH_FILE_KIB KiB each, default 80, in folders
// of 100, on a volume of CORVANE_BENCH_VOLUME_MIB MiB, default 1024, made
// by mkfs.ext4 -O ^metadata_csum -d) into a folder of an empty neighbour
// through the drivers, as a merge moves its files, beside cp -a between the
// two volumes mounted with fuse2fs. Each run starts from fresh copies of the
// two images, made outside the timing; the two are run interleaved. Without
// FUSE the cp -a side is skipped with the reason. A program to run by hand,
// not a test.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/bench_commands.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

namespace F = Fdisk::Files;

using BenchSupport::Run;
using BenchSupport::Setting;

// The two images as made, and the working copies each run starts from.
struct Images {
  std::filesystem::path dir;
  std::string source, target, workSource, workTarget;

  Images() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-merge-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    source = (dir / "source.img").string();
    target = (dir / "target.img").string();
    workSource = (dir / "work-source.img").string();
    workTarget = (dir / "work-target.img").string();
    const uint64_t files = Setting("CORVANE_BENCH_FILES", 10000), kib = Setting("CORVANE_BENCH_FILE_KIB", 80);
    const uint64_t mib = Setting("CORVANE_BENCH_VOLUME_MIB", 1024);
    const std::filesystem::path tree = dir / "tree";
    std::vector<char> data(kib * 1024);
    for (uint64_t i = 0; i < files; ++i) {
      const std::filesystem::path d = tree / ("folder " + std::to_string(i / 100));
      std::filesystem::create_directories(d);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i * 131 + k * 7) >> 3);
      std::ofstream(d / ("file " + std::to_string(i) + ".bin"), std::ios::binary).write(data.data(), data.size());
    }
    for (const std::string* image : {&source, &target}) Run({"truncate", "-s", std::to_string(mib) + "M", *image});
    Run({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree.string(), source});
    Run({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", target});
    std::filesystem::remove_all(tree);
  }
  ~Images() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void Fresh() {
    Run({"cp", "--sparse=always", source, workSource});
    Run({"cp", "--sparse=always", target, workTarget});
  }
};

Images& Shared() {
  static Images images;
  return images;
}

struct Release {
  void operator()(FileSystemMountHandler* h) const noexcept { h->Release(); }
};

// One image's ext driver and its root for the interactor.
class Volume {
 public:
  explicit Volume(const std::string& image) : disk_(image, Options()) {
    FileSystemMountHandler* h = CreateExtfsHandler(&disk_, 0, disk_.SectorCount(), 0, nullptr, nullptr, 0);
    if (h == nullptr) throw std::runtime_error("no ext driver for " + image);
    h->AddRef();
    held_.reset(h);
  }
  F::VolumeAccess Access() {
    F::VolumeAccess volume;
    volume.root.reset(static_cast<extfs::ExtfsDriver*>(held_.get())->OpenRoot());
    volume.fsType = 4;
    return volume;
  }

 private:
  static TestSupport::FileSimpleDisk::Options Options() {
    TestSupport::FileSimpleDisk::Options options;
    options.writable = true;
    options.logRequests = false;
    return options;
  }
  TestSupport::FileSimpleDisk disk_;
  std::unique_ptr<FileSystemMountHandler, Release> held_;
};

void BM_InteractorMerge(benchmark::State& state) {
  Images& images = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    images.Fresh();
    state.ResumeTiming();
    {
      Volume from(images.workSource), to(images.workTarget);
      F::CopyJob job;
      job.queries.push_back(F::CopyQuery(u"/", u"/merged"));
      F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
      volatile bool cancel = false;
      std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
      interactor->Move(job, nullptr, 0);
      if (!job.queries.empty()) state.SkipWithError("the move left files behind");
    }
  }
}

// fuse2fs in the foreground, as this process's child: mounted once the
// mount table shows it, gone once it has written its image and exited.
class FuseMount {
 public:
  FuseMount(const std::string& image, const std::string& point) : point_(point) {
    std::filesystem::create_directories(point);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("fuse2fs", "fuse2fs", "-f", image.c_str(), point.c_str(), "-o", "fakeroot", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !Mounted(); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Mounted()) {
      Stop();
      throw std::runtime_error("fuse2fs did not mount " + point);
    }
  }
  ~FuseMount() { Stop(); }
  void Stop() {
    if (Mounted()) (void)TestSupport::RunProgram({"fusermount", "-u", point_});
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
  }
  bool Mounted() const {
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line))
      if (line.find(" " + point_ + " ") != std::string::npos) return true;
    return false;
  }

 private:
  std::string point_;
  pid_t pid_ = -1;
};

void BM_CpBetweenFuseMounts(benchmark::State& state) {
  Images& images = Shared();
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    state.SkipWithError("no /dev/fuse here: cp -a between fuse2fs mounts cannot run");
    return;
  }
  const std::string from = (images.dir / "from").string(), to = (images.dir / "to").string();
  for (auto _ : state) {
    state.PauseTiming();
    images.Fresh();
    state.ResumeTiming();
    {
      FuseMount a(images.workSource, from), b(images.workTarget, to);
      Run({"mkdir", to + "/merged"});
      Run({"cp", "-a", from + "/.", to + "/merged/"});
      // Both images hold what was written once both mounts have gone.
      b.Stop();
      a.Stop();
    }
  }
}

// Interleaved: each side's runs alternate with the other's, so that the
// machine's drift falls on both alike.
const bool kRegistered = [] {
  const int rounds = static_cast<int>(Setting("CORVANE_BENCH_ROUNDS", 3));
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("interactor merge" + suffix).c_str(), BM_InteractorMerge)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("cp -a between fuse2fs" + suffix).c_str(), BM_CpBetweenFuseMounts)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
