// The engine's real resize of a half-full ext3 or NTFS volume of 1 or 8 GiB
// on a dos disk image, on the master's real stage as the tests open it: a
// grow to twice the size into the free space behind it, a shrink to its
// files plus a tenth, and a shift of the start down by a sixteenth of the
// volume (the old and new extents overlap). Each case runs with the held-
// back writes on and off (off: the same change without its resume record:
// the benchmark holds the disk first with an overlay that sends every
// sector straight on, so the change's journal joins it and keeps nothing)
// and beside the peer on a copy of the same volume: resize2fs for a grow
// or shrink of ext3, ntfsresize for NTFS, and for a shift e2image's in-place
// move of the used blocks (ext3) or dd of the volume (NTFS, which has no
// mover of its own). A program to run by hand, not a test.
//
// The volume is made once per kind and size (a few large files through
// debugfs or ntfscp, many small ones through mke2fs -d or wimapply), then
// copied onto a fresh sparse image before every run, all in a folder of
// TMPDIR (the build folder when unset), removed at the end; with
// CORVANE_BENCH_VOLUMES naming a folder, the volume is kept there and
// used again by later runs. Each name
// says kind, size and change: --benchmark_filter=/1GiB/ runs the small
// cases alone, and an 8 GiB volume is made only when one of its cases
// runs.
//
// Counters: ours_s (with the record; also the iteration's time), off_s
// (without), peer_s, record_ratio (ours_s / off_s), peer_ratio (ours_s /
// peer_s), held_MiB (the sectors held back, as the record lists them),
// moved_MiB and batches (the sectors it lists as moves in place, and the
// batches behind a barrier and a mark each they go in), filled_MiB (the
// sectors it lists as one byte value), patched_MiB (the sectors it lists
// as their changes against the disk; the changes' bytes count in
// record_MiB),
// record_MiB (the record's data area: held sectors written more than once
// count each time), open_s (reading the disk before the change, timed
// apart as the peer reads its own volume inside its run) and deferred_s
// (the flush of the record's folder after its removal, which the change
// leaves to the next write to a disk; timed apart after each run).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/resume_record.h"
#include "engine/core/base/log.h"
#include "engine/model/disk.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/resume_folder.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Fdisk::WiseObject;

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kSector = 512;

enum class Fs { kExt3, kNtfs };
enum class Change { kGrow, kShrink, kShift };

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

uint64_t RoundUpToMiB(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB * kMiB; }

// The number after `marker` in `text`, 0 when there is none.
uint64_t NumberAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

// A half-full volume, made once: the sizes of the disk it goes on, the
// shrink's target, and the bare volume the peer's copies come from.
struct Volume {
  TestSupport::TempDir dir{"corvane-resize-held-back"};
  Fs fs;
  uint64_t bytes;
  // The volume starts this far behind the disk's first MiB, so a shift
  // can take it down to 1 MiB.
  uint64_t shift;
  uint64_t shrunkBytes = 0;
  std::string path;

  Volume(Fs kind, uint64_t volumeBytes) : fs(kind), bytes(volumeBytes), shift(volumeBytes / 16) {
    // A folder named by CORVANE_BENCH_VOLUMES keeps each volume once made,
    // for the next runs (two builds measured in turn over one volume).
    const char* folder = std::getenv("CORVANE_BENCH_VOLUMES");
    const std::string kept = folder == nullptr || *folder == '\0'
                                 ? std::string()
                                 : std::string(folder) + "/" + (fs == Fs::kExt3 ? "ext3-" : "ntfs-") +
                                       std::to_string(bytes / kGiB) + "GiB.img";
    struct stat st {};
    if (!kept.empty() && stat(kept.c_str(), &st) == 0) {
      path = kept;
    } else {
      path = dir / "volume.img";
      Make();
      if (!kept.empty()) {
        Run({"mv", path, kept});
        path = kept;
      }
    }
    if (fs == Fs::kExt3) {
      const uint64_t minimum =
          NumberAfter(TestSupport::RunProgram({"resize2fs", "-P", path}).out, "Estimated minimum size of the filesystem: ");
      if (minimum == 0) throw std::runtime_error("resize2fs -P gave no minimum");
      shrunkBytes = RoundUpToMiB((minimum + minimum / 10) * 4096);
    } else {
      const uint64_t minimum =
          NumberAfter(TestSupport::RunProgram({"ntfsresize", "-f", "-i", path}).out, "You might resize at ");
      if (minimum == 0) throw std::runtime_error("ntfsresize -i gave no minimum");
      shrunkBytes = RoundUpToMiB(minimum + minimum / 10);
    }
  }

  void Make() {
    // Many small files of 1 to 8 KiB, 2000 per GiB, in folders of 500.
    const std::string tree = dir / "tree";
    const uint64_t small = 2000 * (bytes / kGiB);
    uint64_t smallBytes = 0;
    std::string block(8192, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t n = 0; n < small; ++n) {
      const std::string folder = tree + "/folder-" + std::to_string(n / 500);
      if (n % 500 == 0) Run({"mkdir", "-p", folder});
      const uint64_t size = 1024 * (n % 8 + 1);
      std::ofstream(folder + "/small-file-" + std::to_string(n) + ".txt", std::ios::binary)
          .write(block.data(), static_cast<std::streamsize>(size));
      smallBytes += size;
    }
    // Large files of one pattern up to half the volume.
    const uint64_t large = std::min<uint64_t>(256 * kMiB, bytes / 16);
    const std::string bulk = dir / "bulk.bin";
    {
      std::string chunk(kMiB, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream out(bulk, std::ios::binary);
      for (uint64_t w = 0; w < large; w += kMiB) out.write(chunk.data(), static_cast<std::streamsize>(kMiB));
    }
    const uint64_t count = (bytes / 2 - smallBytes) / large;
    Run({"truncate", "-s", std::to_string(bytes), path});
    if (fs == Fs::kExt3) {
      Run({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-d", tree, path});
      std::string commands = "mkdir bulk\n";
      for (uint64_t n = 0; n < count; ++n) commands += "write " + bulk + " bulk/large-" + std::to_string(n) + "\n";
      const std::string script = dir / "debugfs.txt";
      std::ofstream(script) << commands;
      Run({"debugfs", "-w", "-f", script, path});
    } else {
      // The boot sector names where the volume lies on the disk.
      Run({"mkntfs", "-F", "-Q", "-q", "-c", "4096", "-p", std::to_string(Start() / kSector), path});
      Run({"wimcapture", "--compress=none", tree, dir / "tree.wim"});
      Run({"wimapply", dir / "tree.wim", path});
      Run({"rm", "-f", dir / "tree.wim"});
      for (uint64_t n = 0; n < count; ++n) Run({"ntfscp", "-f", path, bulk, "large-" + std::to_string(n) + ".bin"});
    }
    Run({"rm", "-rf", tree, bulk});
  }

  uint64_t Start() const { return kMiB + shift; }
  // Room for a grow to twice the size behind the volume.
  uint64_t DiskBytes() const { return kMiB + shift + 2 * bytes + kMiB; }

  // A fresh disk image at `image` with the volume in its one partition.
  void Disk(const std::string& image) const {
    Run({"rm", "-f", image});
    Run({"truncate", "-s", std::to_string(DiskBytes()), image});
    Run({"sfdisk", "-q", "--no-reread", image},
        "label: dos\nstart=" + std::to_string(Start() / kSector) + ", size=" + std::to_string(bytes / kSector) +
            ", type=" + (fs == Fs::kExt3 ? "83" : "7") + "\n");
    Run({"dd", "if=" + path, "of=" + image, "bs=1M", "seek=" + std::to_string(Start() / kMiB), "conv=sparse,notrunc",
         "status=none"});
  }
  // A fresh bare copy of the volume at `image`, of `fileBytes`.
  void Bare(const std::string& image, uint64_t fileBytes) const {
    Run({"rm", "-f", image});
    Run({"cp", "--sparse=always", path, image});
    Run({"truncate", "-s", std::to_string(fileBytes), image});
  }
};

// One volume at a time: the one a case needs replaces the last.
Volume& VolumeFor(Fs fs, uint64_t bytes) {
  static std::unique_ptr<Volume> made;
  if (!made || made->fs != fs || made->bytes != bytes) {
    made.reset();
    made.reset(new Volume(fs, bytes));
  }
  return *made;
}

// For the runs without the record: an overlay on the disk's storage whose
// safe set is every sector, so every write goes straight to the disk. The
// change's journal finds the disk held by another change and joins it (as
// a move's copy joins the move): it holds nothing back and keeps no
// record, and what it costs beside a bare disk is one lookup a request.
class PassThrough {
 public:
  explicit PassThrough(Fdisk::SimpleDisk& device) : storage_(device.GetOrigin()) {
    Fdisk::HeldBack::SectorSet all;
    all.Add(0, device.GetMaxAbsSector() + 1);
    Fdisk::HeldBack::Attach(storage_,
                            std::make_shared<Fdisk::HeldBack::Overlay>(none_, std::move(all), device.GetSectorSize()));
  }
  ~PassThrough() { Fdisk::HeldBack::Detach(storage_); }
  PassThrough(const PassThrough&) = delete;
  PassThrough& operator=(const PassThrough&) = delete;

 private:
  struct NoSpill : Fdisk::HeldBack::Spill {
    uint64_t Append(const void*, uint64_t) override { throw std::logic_error("a write was held back"); }
    void Read(uint64_t, void*, uint64_t) override { throw std::logic_error("a held-back sector was read"); }
  };
  NoSpill none_;
  Fdisk::SectorOrigin storage_;
};

// The tests' rig on the master's real stage, run outside a test; each run
// opens the local computer over the one image and closes it after.
class Rig : public ResizeTesting::ResizeImageTest {
 public:
  Rig() {
    resizer::RegisterProcessors();
    SetUp();
    state_ = dir_ / "state";
    Fdisk::Resume::SetFolder(state_);
    Fdisk::HeldBack::SetCompletionObserver([this](const std::string& record) { Completed(record); });
  }
  ~Rig() override {
    Fdisk::HeldBack::SetCompletionObserver(nullptr);
    Fdisk::Resume::SetFolder("");
    TearDown();
  }
  void TestBody() override {}

  struct Timed {
    double openSeconds = 0;
    double seconds = 0;
    double deferredSeconds = 0;
    uint64_t heldBytes = 0;
    uint64_t movedBytes = 0;
    uint64_t filledBytes = 0;
    uint64_t patchedBytes = 0;
    uint64_t batches = 0;
    uint64_t recordBytes = 0;
  };

  // The resize of the partition at `start` to `newStart`/`newSize` (bytes)
  // on `image`; throws what failed.
  Timed Resize(const std::string& image, uint64_t start, uint64_t newStart, uint64_t newSize, bool holdBack) {
    held_ = 0;
    moved_ = 0;
    filled_ = 0;
    patched_ = 0;
    batches_ = 0;
    recordBytes_ = 0;
    observed_ = 0;
    Timed timed;
    SetManifest({image + " 512"});
    const Clock::time_point opening = Clock::now();
    Open();
    timed.openSeconds = Since(opening);
    std::string failed;
    std::unique_ptr<PassThrough> passThrough;
    const Clock::time_point started = Clock::now();
    try {
      if (!holdBack) passThrough.reset(new PassThrough(DeviceAt(start)));
      const std::unique_ptr<Fdisk::Operations::ResizeBase> resize =
          Make(*real_, BagAt(*local_, start / kSector), Request(newStart / kSector, newSize / kSector));
      if (!resize) throw std::runtime_error("the factory made no resize");
      resize->Resize();
    } catch (const Common::Error& error) {
      failed = Fdisk::Log::ErrorToString(error);
    }
    // The record's reading below is the benchmark's, not the change's.
    timed.seconds = Since(started) - observed_;
    // The flush of the record's folder waits for the next write to a disk
    // (the next run's, here): timed apart and paid now.
    const Clock::time_point flushing = Clock::now();
    const Common::Error flushed = Common::Resume::FlushRemovals();
    timed.deferredSeconds = Since(flushing);
    if (flushed.Failed() && failed.empty()) failed = Fdisk::Log::ErrorToString(flushed);
    passThrough.reset();
    CloseLocalComputer();
    // The stand-in keeps its images open: the next run's image is a new
    // file under the same name.
    HallornReset();
    if (!failed.empty()) throw std::runtime_error("the resize failed: " + failed);
    if (!Common::Resume::ListRecords(state_).empty()) throw std::runtime_error("a record stayed behind in " + state_);
    timed.heldBytes = held_;
    timed.movedBytes = moved_;
    timed.filledBytes = filled_;
    timed.patchedBytes = patched_;
    timed.batches = batches_;
    timed.recordBytes = recordBytes_;
    return timed;
  }

 private:
  // The platform device of the disk the partition at `start` lies on.
  Fdisk::SimpleDisk& DeviceAt(uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*local_, start / kSector);
    if (!portion || portion->GetExtents().empty()) throw std::runtime_error("no partition at the volume's start");
    const WiseObject<Fdisk::DiskImpl> disk =
        local_->FindDiskById(Fdisk::InternalID(portion->GetExtents().begin()->GetDisk())).Lock();
    const WiseObject<Fdisk::SimpleDisk> device = disk ? disk->GetPlatformDevice() : WiseObject<Fdisk::SimpleDisk>();
    if (!device) throw std::runtime_error("the volume's disk has no device");
    return *device;
  }

  void Completed(const std::string& record) {
    const Clock::time_point started = Clock::now();
    struct stat st {};
    if (stat(record.c_str(), &st) == 0) recordBytes_ = static_cast<uint64_t>(st.st_size);
    Common::Resume::Record read;
    if (!Common::Resume::ReadRecord(record, read).Failed())
      for (const Common::Resume::Disk& disk : read.disks) {
        for (const Common::Resume::Run& run : disk.runs) held_ += run.count * disk.sectorSize;
        for (const Common::Resume::Move& move : disk.moves) {
          moved_ += move.count * disk.sectorSize;
          batches_ += move.barrier ? 1 : 0;
        }
        for (const Common::Resume::Fill& fill : disk.fills) filled_ += fill.count * disk.sectorSize;
        for (const Common::Resume::Patch& patch : disk.patches) patched_ += patch.count * disk.sectorSize;
      }
    observed_ += Since(started);
  }

  std::string state_;
  uint64_t held_ = 0;
  uint64_t moved_ = 0;
  uint64_t filled_ = 0;
  uint64_t patched_ = 0;
  uint64_t batches_ = 0;
  uint64_t recordBytes_ = 0;
  double observed_ = 0;
};

// A number as sfdisk --dump pads it.
std::string Padded(uint64_t n) {
  std::string text = std::to_string(n);
  return std::string(text.size() < 12 ? 12 - text.size() : 0, ' ') + text;
}

// The checker over the volume at `offset` of `image`, which is `bytes`
// long; "" when clean.
std::string Check(Fs fs, const std::string& image, uint64_t offset, uint64_t bytes, const std::string& scratch) {
  if (fs == Fs::kExt3) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", image + "?offset=" + std::to_string(offset)});
    return r.status == 0 ? "" : r.out + r.err;
  }
  Run({"rm", "-f", scratch});
  Run({"dd", "if=" + image, "of=" + scratch, "bs=1M", "skip=" + std::to_string(offset / kMiB),
       "count=" + std::to_string(bytes / kMiB), "conv=sparse", "status=none"});
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", scratch});
  Run({"rm", "-f", scratch});
  return r.status == 0 ? "" : r.out + r.err;
}

// The peer's run over its own copy; its wall time as a whole process.
double Peer(const Volume& volume, Change change, const std::string& image) {
  std::vector<std::string> argv;
  std::string input;
  switch (change) {
    case Change::kGrow:
    case Change::kShrink: {
      const uint64_t target = change == Change::kGrow ? 2 * volume.bytes : volume.shrunkBytes;
      volume.Bare(image, change == Change::kGrow ? target : volume.bytes);
      if (volume.fs == Fs::kExt3) {
        argv = {"resize2fs", "-f", image, std::to_string(target / 4096)};
      } else {
        argv = {"ntfsresize", "-f", "-f", "-s", std::to_string(target), image};
        input = "y\n";
      }
      break;
    }
    case Change::kShift:
      volume.Disk(image);
      if (volume.fs == Fs::kExt3) {
        argv = {"e2image", "-ra", "-o", std::to_string(volume.Start()), "-O", std::to_string(kMiB), image};
      } else {
        // Down the disk, a forward copy never overwrites what it has yet
        // to read.
        argv = {"dd", "if=" + image, "of=" + image, "bs=1M", "skip=" + std::to_string(volume.Start() / kMiB),
                "seek=1", "count=" + std::to_string(volume.bytes / kMiB), "conv=notrunc,fsync", "status=none"};
      }
      break;
  }
  Run({"sync"});
  const Clock::time_point started = Clock::now();
  Run(argv, input);
  return Since(started);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Resize(benchmark::State& state, Fs fs, uint64_t gib, Change change) {
  Volume* made = nullptr;
  std::unique_ptr<Rig> rig;
  try {
    made = &VolumeFor(fs, gib * kGiB);
    rig.reset(new Rig);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("making the volume: ") + error.what()).c_str());
    return;
  }
  const Volume& volume = *made;
  const std::string ours = volume.dir / "ours.img", theirs = volume.dir / "theirs.img";
  const uint64_t newStart = change == Change::kShift ? kMiB : volume.Start();
  const uint64_t newSize =
      change == Change::kGrow ? 2 * volume.bytes : change == Change::kShrink ? volume.shrunkBytes : volume.bytes;
  // Per iteration; the ratios are taken pair by pair, so that a machine
  // whose speed drifts between iterations still compares like with like.
  std::vector<double> oursTimes, offTimes, peerTimes, openTimes, deferredTimes, recordRatios, peerRatios;
  uint64_t held = 0, record = 0, moved = 0, filled = 0, patched = 0, batches = 0;
  for (auto _ : state) {
    const char* stage = "the peer";
    try {
      const double peer = Peer(volume, change, theirs);
      Run({"rm", "-f", theirs});
      double with = 0, without = 0;
      // With the record first in one iteration, without it first in the
      // next: whatever the first run after a copy pays, both pay alike.
      const bool withFirst = oursTimes.size() % 2 == 0;
      for (const bool holdBack : {withFirst, !withFirst}) {
        stage = holdBack ? "our resize with the record" : "our resize without the record";
        volume.Disk(ours);
        Run({"sync"});
        const Rig::Timed timed = rig->Resize(ours, volume.Start(), newStart, newSize, holdBack);
        // In the first iteration: both results are what the peer's checker
        // accepts, in the partition the table now lists.
        if (oursTimes.empty()) {
          stage = holdBack ? "checking our result with the record" : "checking our result without the record";
          const std::string problem = Check(fs, ours, newStart, newSize, volume.dir / "check.img");
          if (!problem.empty()) throw std::runtime_error(problem);
          const std::string entry = TestSupport::ToolOutput({"sfdisk", "--dump", ours});
          if (entry.find("start=" + Padded(newStart / kSector) + ", size=" + Padded(newSize / kSector)) ==
              std::string::npos)
            throw std::runtime_error("the table lists another extent: " + entry);
        }
        Run({"rm", "-f", ours});
        openTimes.push_back(timed.openSeconds);
        (holdBack ? with : without) = timed.seconds;
        if (holdBack) {
          deferredTimes.push_back(timed.deferredSeconds);
          held = std::max(held, timed.heldBytes);
          moved = std::max(moved, timed.movedBytes);
          filled = std::max(filled, timed.filledBytes);
          patched = std::max(patched, timed.patchedBytes);
          batches = std::max(batches, timed.batches);
          record = std::max(record, timed.recordBytes);
        }
      }
      state.SetIterationTime(with);
      oursTimes.push_back(with);
      offTimes.push_back(without);
      peerTimes.push_back(peer);
      recordRatios.push_back(without > 0 ? with / without : 0);
      peerRatios.push_back(peer > 0 ? with / peer : 0);
    } catch (const std::exception& error) {
      state.SkipWithError((std::string(stage) + ": " + error.what()).c_str());
      break;
    }
  }
  // Medians of the iterations.
  state.counters["ours_s"] = Median(oursTimes);
  state.counters["off_s"] = Median(offTimes);
  state.counters["peer_s"] = Median(peerTimes);
  state.counters["open_s"] = Median(openTimes);
  state.counters["deferred_s"] = Median(deferredTimes);
  state.counters["record_ratio"] = Median(recordRatios);
  state.counters["peer_ratio"] = Median(peerRatios);
  state.counters["held_MiB"] = static_cast<double>(held) / kMiB;
  state.counters["moved_MiB"] = static_cast<double>(moved) / kMiB;
  state.counters["filled_MiB"] = static_cast<double>(filled) / kMiB;
  state.counters["patched_MiB"] = static_cast<double>(patched) / kMiB;
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["record_MiB"] = static_cast<double>(record) / kMiB;
  const char* const peers[2][3] = {{"resize2fs", "resize2fs", "e2image -ra"}, {"ntfsresize", "ntfsresize", "dd"}};
  state.SetLabel(std::string("beside ") + peers[fs == Fs::kNtfs][static_cast<int>(change)] + ", to " +
                 std::to_string(newSize / kMiB) + " MiB at " + std::to_string(newStart / kMiB) + " MiB");
}

void Register() {
  const std::vector<std::pair<Fs, const char*>> kinds{{Fs::kExt3, "ext3"}, {Fs::kNtfs, "ntfs"}};
  const std::vector<std::pair<Change, const char*>> changes{
      {Change::kGrow, "grow"}, {Change::kShrink, "shrink"}, {Change::kShift, "shift"}};
  for (const auto& kind : kinds)
    for (const uint64_t gib : {1, 8})
      for (const auto& change : changes) {
        const std::string name = std::string(kind.second) + "/" + std::to_string(gib) + "GiB/" + change.second;
        benchmark::RegisterBenchmark(name.c_str(), Resize, kind.first, gib, change.first)
            ->UseManualTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(gib == 1 ? 6 : 3);
      }
}

}  // namespace

int main(int argc, char** argv) {
  // The images go beside the build unless TMPDIR names another place: a
  // file system that holds gigabytes and can punch holes, as the build's
  // does (tmpfs may do neither).
  setenv("TMPDIR", CORVANE_BENCH_SCRATCH, 0);
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
