// A 64 MiB volume copied through the raw-clone path (the transmitter reads
// the source partition's sectors through the engine's sector device, the
// stream is cut back into records and the receiver writes them through the
// target's device and flushes it), beside dd copying the same extent into
// the same file (conv=notrunc, fdatasync). The data is random, so that
// neither side can skip holes. Images are sparse files in TMPDIR laid out by
// sfdisk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "resizer/clone_receiver.h"
#include "resizer/clone_transmitter.h"
#include "tests/fakes/fake_raw_clone.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// The partition starts 1 MiB into the image and holds 131072 sectors of 512 bytes, so it ends at
// 65 MiB. The 80 MiB file leaves 15 MiB free behind it. A larger kSectors needs a larger image.
constexpr uint64_t kImageBytes = 80u << 20;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = (64u << 20) / 512;

// Creates the file empty, grows it without writing data, then has sfdisk lay out one partition.
// The braces close the stream before the resize, which needs an existing file.
std::string MakeImage(const std::string& path, bool fill) {
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kImageBytes);
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                              "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
                                  ", type=83\n");
  if (made.status != 0) throw std::runtime_error("sfdisk refused " + path + ": " + made.err);
  if (fill) {
    // The fixed seed makes the source data the same in every run.
    std::mt19937_64 random(7);
    std::vector<uint64_t> block((1u << 20) / 8);
    // Opening for both in and out keeps the file's contents; out alone would truncate it and lose
    // the partition table just written.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(kStart * 512));
    // 64 blocks of 1 MiB fill exactly kSectors * 512 bytes, so this count has to change together
    // with kSectors.
    for (uint64_t mib = 0; mib < 64; ++mib) {
      for (uint64_t& word : block) word = random();
      file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  return path;
}

// The copy target's part of the path without an engine model: each whole
// record the transmitter writes goes to the receiver, whose target is the
// partition's region on the target device.
class RegionOutput : public o_file {
 public:
  explicit RegionOutput(Fdisk::SimpleDisk& target) : target_(target) {}
  // Takes one whole record per call. The count stays 0 unless the record was accepted, and after
  // the first error later calls return at once.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    const uint8_t* record = static_cast<const uint8_t*>(buffer);
    // A record starts with its own length as a little-endian 32-bit number: one of 4096 bytes
    // begins 00 10 00 00. The size is tested first so that four bytes are there to read.
    if (size < 4 || Common::GetLE32(record) != size) return SetError(Common::Error(COMMON_LINE_TAG, 0x4000D));
    Common::Error result;
    // The first record creates the receiver and binds it to the target; later ones are passed on
    // as packets. Each setup step runs only if the one before succeeded.
    if (!receiver_) {
      result = resizer::CreateCloneReceiver(record, size, receiver_);
      resizer::PartitionInformation information;
      information.Clear();
      uint64_t required = 0;
      resizer::VolumeDescription description;
      if (!result.Failed()) result = receiver_->GetImageInfo(0, information, description, required);
      // Set after GetImageInfo, so that the target's device and extent replace whatever it put in
      // these fields.
      information.Drive = &target_;
      information.Start = kStart;
      information.Size = kSectors;
      resizer::OperationParameters parameters;
      parameters.Clear();
      if (!result.Failed()) result = receiver_->SetTarget(0, information, parameters);
    } else {
      result = receiver_->ReceivePacket(record, size);
    }
    if (result.Failed()) return SetError(result);
    count = size;
  }
  void Flush() override {
    // With no record written there is no receiver, and so nothing to commit.
    if (HasError() || !receiver_) return;
    const Common::Error result = receiver_->Commit(nullptr);
    if (result.Failed()) SetError(result);
  }

 private:
  Fdisk::SimpleDisk& target_;
  std::unique_ptr<MulticastImageReceiver> receiver_;
};

class Rig {
 public:
  Rig() : dir_("corvane-raw-clone") {
    source_ = MakeImage(dir_ / "source.img", true);
    target_ = MakeImage(dir_ / "target.img", false);
  }
  // One copy; false when it failed.
  bool Copy() {
    TestSupport::FileSimpleDisk::Options options;
    options.logRequests = false;
    TestSupport::FileSimpleDisk from(source_, options);
    // Set only after the source disk is built, so that just the target is opened with it.
    options.writable = true;
    TestSupport::FileSimpleDisk to(target_, options);
    // Declared after both disks and so destroyed before them; its output holds a reference to the
    // target disk.
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    if (resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new RegionOutput(to)), transmitter).Failed())
      return false;
    resizer::PartitionInformation information;
    information.Clear();
    information.Drive = &from;
    information.Start = kStart;
    information.Size = kSectors;
    transmitter->AddSnapshotImage(0, nullptr, information, resizer::VolumeDescription(), false);
    return !transmitter->Commit(nullptr, nullptr, nullptr).Failed();
  }
  bool SameExtent() const {
    // Skips the first 1048576 bytes of both files and compares the next 67108864. The partition
    // tables stay out of it, since sfdisk gives each new dos label its own random identifier.
    return TestSupport::RunProgram({"cmp", "-i", std::to_string(kStart * 512), "-n", std::to_string(kSectors * 512),
                                    source_, target_})
               .status == 0;
  }
  const std::string& SourcePath() const { return source_; }
  const std::string& TargetPath() const { return target_; }

 private:
  TestSupport::TempDir dir_;
  std::string source_;
  std::string target_;
};

void Label(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSectors * 512));
}

void BM_RawCloneCopy(benchmark::State& state) {
  Fakes::InstalledRawClone installed;
  Rig rig;
  // Both images are made once, before timing starts, and every iteration overwrites the same
  // target extent. The comparison after the loop is untimed and checks the state the last copy
  // left.
  for (auto _ : state)
    if (!rig.Copy()) return state.SkipWithError("the copy failed");
  if (!rig.SameExtent()) return state.SkipWithError("the copy differs from the source");
  Label(state);
}

void BM_DdNotrunc(benchmark::State& state) {
  Rig rig;
  const std::string offset = std::to_string(kStart * 512);
  // The byte flags make skip, seek and count plain byte numbers; without them skip=1048576 would
  // mean that many 1 MiB blocks. Without notrunc dd would cut the target off at the seek offset
  // and lose the space behind the partition.
  const std::vector<std::string> argv{"dd",
                                      "if=" + rig.SourcePath(),
                                      "of=" + rig.TargetPath(),
                                      "bs=1M",
                                      "iflag=skip_bytes,count_bytes",
                                      "oflag=seek_bytes",
                                      "skip=" + offset,
                                      "seek=" + offset,
                                      "count=" + std::to_string(kSectors * 512),
                                      "conv=notrunc,fdatasync",
                                      "status=none"};
  for (auto _ : state)
    if (TestSupport::RunProgram(argv).status != 0) return state.SkipWithError("dd failed");
  if (!rig.SameExtent()) return state.SkipWithError("dd's copy differs from the source");
  Label(state);
}

// Wall-clock time is needed for a fair pair: dd works in a child process, whose CPU time is not
// counted as this process's own.
BENCHMARK(BM_RawCloneCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdNotrunc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
