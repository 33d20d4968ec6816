// The zero-track copy over sparse images laid out by sfdisk, fdisk -b 4096
// and sgdisk: the target keeps its partitions, disk id and bytes 426 to 509
// of sector 0; the rest of what is written is the source's (cmp), and the
// write stops below the target's first partition, or after sector 0 when a
// GPT is on either disk. Power cuts keep the target's table; the virtual
// form and a copy onto the disk itself change no byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/zero_track_copy.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/track_disk.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using TestSupport::TrackDisk;
using Bag = Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;

constexpr uint32_t kInjected = TrackDisk::kInjectedFailure;

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() | 1);
  return bytes;
}

// The 1-based offsets `cmp -l` lists for the first `limit` bytes (0: all).
std::vector<uint64_t> CmpOffsets(const std::string& a, const std::string& b, uint64_t limit = 0) {
  std::vector<std::string> command{"cmp", "-l"};
  if (limit != 0) command.push_back("--bytes=" + std::to_string(limit));
  command.push_back(a);
  command.push_back(b);
  const TestSupport::RunResult run = TestSupport::RunProgram(command, "");
  std::vector<uint64_t> offsets;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t offset = 0;
    if (fields >> offset) offsets.push_back(offset);
  }
  return offsets;
}

std::string Sha(const std::string& path) { return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64); }

// What fdisk reads of an image: its rows and the disk identifier.
std::string FdiskView(const std::string& path, uint32_t sectorSize) {
  const std::string listing = TestSupport::ToolOutput(
      {"fdisk", "-b", std::to_string(sectorSize), "-l", "-o", "Device,Start,Sectors,Type", path});
  std::string kept;
  std::istringstream lines(listing);
  std::string line;
  // The first line names the image's size, which never changes.
  while (std::getline(lines, line))
    if (line.rfind("Disk " + path, 0) != 0) kept += line + "\n";
  return kept;
}

// What `sgdisk -v` says of an image. sgdisk reads a file as 512-byte
// sectors: an image of 4096-byte ones goes through a read-only loop device
// of that sector size, and "" answers a machine that gives none.
std::string SgdiskVerify(const std::string& path, uint32_t sectorSize) {
  if (sectorSize == 512) return TestSupport::RunProgram({"sgdisk", "-v", path}, "").out;
  const TestSupport::RunResult loop = TestSupport::RunProgram(
      {"losetup", "--read-only", "-b", std::to_string(sectorSize), "-f", "--show", path}, "");
  if (loop.status != 0 || loop.out.empty()) return "";
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  const std::string verified = TestSupport::RunProgram({"sgdisk", "-v", device}, "").out;
  (void)TestSupport::RunProgram({"losetup", "-d", device}, "");
  return verified;
}

enum class Scheme { kDos, kGpt, kExt4, kApple };

struct Layout {
  Scheme scheme;
  uint32_t sectorSize;
  uint64_t firstPartition;  // in the image's sectors
};

class ZeroTrackCopy : public ComputerTests::DirectedFixture {
 protected:
  struct Disk {
    std::string path;
    TrackDisk* track = nullptr;
    ComputerTests::ImageDisk* image = nullptr;
  };

  // A sparse image of `bytes` laid out as `layout` says; its free sectors
  // before the first partition hold a pattern of `seed`.
  std::string MakeImage(const std::string& name, const Layout& layout, uint32_t seed, uint64_t bytes = 16u << 20) {
    const std::string path = dir / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, bytes);
    const std::string first = std::to_string(layout.firstPartition);
    TestSupport::RunResult made;
    if (layout.scheme == Scheme::kExt4) {
      made = TestSupport::RunProgram({"mkfs.ext4", "-q", "-F", "-b", "4096", path}, "");
    } else if (layout.scheme == Scheme::kApple) {
      // The map's own entry from sector 1, the partition at 1 MiB.
      made = TestSupport::RunProgram({"parted", "-s", path, "mklabel", "mac", "mkpart", "p1", "ext2", "1MiB", "2MiB"},
                                     "");
    } else if (layout.sectorSize == 512 && layout.scheme == Scheme::kDos) {
      made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                     "label: dos\nstart=" + first + ", size=2048, type=83\n");
    } else if (layout.sectorSize == 512) {
      made = TestSupport::RunProgram({"sgdisk", "-o", "-n", "1:" + first + ":+1M", path}, "");
    } else {
      const std::string label = layout.scheme == Scheme::kDos ? "o\nn\np\n1\n" : "g\nn\n1\n";
      std::vector<std::string> command{"fdisk", "-b", "4096", path};
      // Below its 1 MiB grain fdisk places a dos partition only in its DOS-compatible mode.
      if (layout.firstPartition < 256) command.insert(command.begin() + 1, "-c=dos");
      made = TestSupport::RunProgram(command, label + first + "\n+1M\nw\n");
    }
    EXPECT_EQ(made.status, 0) << name << ": " << made.err;
    if (layout.scheme == Scheme::kDos) {
      // Boot code, and the free sectors up to the first partition.
      WriteBytes(path, 0, Pattern(426, seed));
      const uint64_t from = layout.sectorSize, to = layout.firstPartition * layout.sectorSize;
      WriteBytes(path, from, Pattern(to - from, seed + 1));
    }
    return path;
  }

  Disk& AddDisk(const std::string& path, uint32_t sectorSize, uint8_t sectorsPerTrack) {
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(sectorSize)));
    return AddDevice(path, file, sectorSize, sectorsPerTrack);
  }
  Disk& AddDevice(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, uint32_t sectorSize,
                  uint8_t sectorsPerTrack) {
    ComputerTests::ImageDisk image;
    image.path = path;
    TrackDisk* track = new TrackDisk(device, sectorSize, sectorsPerTrack);
    image.sectors = WiseObject<Fdisk::SimpleDisk>(track);
    image.platform = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(image.sectors));
    image.disk = WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
    computer->disks.emplace(image.disk->GetId(), image.disk);
    images.push_back(image);
    disks_.push_back(Disk{path, track, &images.back()});
    return disks_.back();
  }
  // The model read by the real director, as a commit finds it.
  void Load() {
    ReadLayout();
    stage->local = computer;
  }
  Bag Named(const Disk& disk) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, computer->GetHandle());
    (void)bag.Set(Fdisk::EngineKeys::DiskHandle, disk.image->disk->GetHandle());
    return bag;
  }
  std::unique_ptr<Ops::CopyZeroTrackBase> Make(const Bag& source, const Bag& target, bool virtualStage = false) {
    std::unique_ptr<Ops::AbstractFactory> factory =
        virtualStage ? Ops::CreateVirtualFactory(stage.get()) : Ops::CreateRealFactory(stage.get());
    return factory->MakeCopyZeroTrackBase(source, target);
  }
  std::string Run(const Disk& source, const Disk& target) {
    try {
      Make(Named(source), Named(target))->Copy();
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  }

  std::list<Disk> disks_;
};

// Checks the target against its copy from before and the source: the first
// `written` bytes are the source's but for bytes 426 to 509, which are the
// target's old ones, and nothing from `written` on changed.
void ExpectCopied(const std::string& source, const std::string& before, const std::string& target,
                  uint64_t written) {
  for (uint64_t offset : CmpOffsets(source, target, written))
    EXPECT_TRUE(offset >= 427 && offset <= 510) << "byte " << offset - 1 << " differs from the source's";
  for (uint64_t offset : CmpOffsets(before, target)) {
    EXPECT_LE(offset, written) << "byte " << offset - 1 << " beyond the write changed";
    EXPECT_FALSE(offset >= 427 && offset <= 510) << "kept byte " << offset - 1 << " changed";
  }
  // Bytes 426 to 439 are the target's: where both disks hold the same
  // there (the tools leave zeros), the whole boot code area is the source's.
  const bool sameBlock = ReadBytes(before, 426, 14) == ReadBytes(source, 426, 14);
  const std::string head = sameBlock ? "440" : "426";
  const TestSupport::RunResult compared = TestSupport::RunProgram({"cmp", "-n", head, source, target}, "");
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

TEST_F(ZeroTrackCopy, TheTargetGetsTheTrackAndKeepsItsTableUpToItsFirstPartition) {
  struct Case {
    const char* name;
    Layout source;
    uint8_t sectorsPerTrack;
    Layout target;
    uint8_t targetTrack;  // plays no part
    uint64_t written;     // bytes
    // The 14 bytes before the target's disk id hold something of their own.
    bool targetBlock = false;
  };
  const std::vector<Case> cases = {
      {"512-512", {Scheme::kDos, 512, 2048}, 63, {Scheme::kDos, 512, 2048}, 63, 63 * 512},
      {"512-512 own bytes before the disk id", {Scheme::kDos, 512, 2048}, 63, {Scheme::kDos, 512, 2048}, 63,
       63 * 512, true},
      {"4096-4096 own bytes before the disk id", {Scheme::kDos, 4096, 256}, 63, {Scheme::kDos, 4096, 256}, 63,
       63 * 4096, true},
      {"512-512 long target track", {Scheme::kDos, 512, 2048}, 63, {Scheme::kDos, 512, 2048}, 255, 63 * 512},
      {"512-4096", {Scheme::kDos, 512, 2048}, 63, {Scheme::kDos, 4096, 256}, 63, 7 * 4096},
      // The kept block stays at 426 to 509 with 4096-byte source sectors.
      {"4096-512", {Scheme::kDos, 4096, 256}, 63, {Scheme::kDos, 512, 2048}, 63, 504 * 512},
      {"4096-4096", {Scheme::kDos, 4096, 256}, 63, {Scheme::kDos, 4096, 256}, 63, 63 * 4096},
      {"512 long track stops at 63", {Scheme::kDos, 512, 2048}, 255, {Scheme::kDos, 512, 63}, 63, 63 * 512},
      {"4096 long track stops at 1000", {Scheme::kDos, 4096, 256}, 255, {Scheme::kDos, 512, 1000}, 63, 1000 * 512},
      {"4096-4096 long track stops at 100", {Scheme::kDos, 4096, 256}, 255, {Scheme::kDos, 4096, 100}, 63,
       100 * 4096},
      {"gpt source", {Scheme::kGpt, 512, 2048}, 63, {Scheme::kDos, 512, 2048}, 63, 512},
      {"gpt target", {Scheme::kDos, 512, 2048}, 63, {Scheme::kGpt, 512, 2048}, 63, 512},
      {"gpt both", {Scheme::kGpt, 512, 2048}, 63, {Scheme::kGpt, 512, 2048}, 63, 512},
      {"4096 gpt target", {Scheme::kDos, 512, 2048}, 63, {Scheme::kGpt, 4096, 256}, 63, 4096},
      {"4096 gpt source", {Scheme::kGpt, 4096, 256}, 63, {Scheme::kDos, 512, 2048}, 63, 512},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    computer->disks.clear();
    images.clear();
    disks_.clear();
    const std::string name(c.name);
    const std::string sourcePath = MakeImage(name + "-source.img", c.source, seed++);
    const std::string targetPath = MakeImage(name + "-target.img", c.target, seed++);
    if (c.targetBlock) WriteBytes(targetPath, 426, Pattern(14, seed++));
    const std::string before = dir / (name + "-before.img");
    std::filesystem::copy_file(targetPath, before);
    const std::string sourceSha = Sha(sourcePath);
    const std::string view = FdiskView(targetPath, c.target.sectorSize);
    const Disk& source = AddDisk(sourcePath, c.source.sectorSize, c.sectorsPerTrack);
    const Disk& target = AddDisk(targetPath, c.target.sectorSize, c.targetTrack);
    Load();
    source.track->requests.clear();
    target.track->requests.clear();

    ASSERT_EQ(Run(source, target), "");
    ExpectCopied(sourcePath, before, targetPath, c.written);
    EXPECT_EQ(FdiskView(targetPath, c.target.sectorSize), view);
    EXPECT_EQ(Sha(sourcePath), sourceSha);
    // One read of the whole track from each disk, one write, one flush.
    const uint64_t track = uint64_t{c.sectorsPerTrack} * c.source.sectorSize;
    ASSERT_EQ(source.track->requests.size(), 1u);
    EXPECT_EQ(source.track->requests[0].count, c.sectorsPerTrack);
    ASSERT_EQ(target.track->requests.size(), 3u);
    EXPECT_EQ(target.track->requests[0].op, Fdisk::DiskOp::Read);
    EXPECT_EQ(target.track->requests[0].count, track / c.target.sectorSize);
    EXPECT_EQ(target.track->requests[1].op, Fdisk::DiskOp::Write);
    EXPECT_EQ(target.track->requests[1].count * c.target.sectorSize, c.written);
    EXPECT_EQ(target.track->requests[2].op, Fdisk::DiskOp::Flush);
    if (c.target.scheme == Scheme::kGpt) {
      const std::string verified = SgdiskVerify(targetPath, c.target.sectorSize);
      if (!verified.empty()) {
        EXPECT_NE(verified.find("No problems found"), std::string::npos) << verified;
      }
    }
    if (c.target.scheme == Scheme::kDos && c.target.sectorSize == 512) {
      EXPECT_EQ(TestSupport::RunProgram({"sfdisk", "--verify", targetPath}, "").status, 0);
      EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "--disk-id", targetPath}),
                TestSupport::ToolOutput({"sfdisk", "--disk-id", before}));
    }
  }
}

// Sector 0 is written whatever the target holds. A file system over the
// whole disk (which the model places at sector 0) and an Apple map (whose
// own entry is its first partition, from sector 1) keep everything else.
TEST_F(ZeroTrackCopy, TargetsWithoutMbrEntriesKeepAllButSectorZero) {
  const std::vector<Scheme> targets = {Scheme::kExt4, Scheme::kApple};
  uint32_t seed = 3;
  for (Scheme scheme : targets) {
    const std::string name = scheme == Scheme::kExt4 ? "ext4" : "apple";
    SCOPED_TRACE(name);
    computer->disks.clear();
    images.clear();
    disks_.clear();
    const std::string sourcePath = MakeImage(name + "-source.img", {Scheme::kDos, 512, 2048}, seed++);
    const std::string targetPath = MakeImage(name + ".img", {scheme, 512, 2048}, seed++);
    const std::string before = dir / (name + "-before.img");
    std::filesystem::copy_file(targetPath, before);
    const Disk& source = AddDisk(sourcePath, 512, 63);
    const Disk& target = AddDisk(targetPath, 512, 63);
    Load();
    ASSERT_EQ(Run(source, target), "");
    ExpectCopied(sourcePath, before, targetPath, 512);
    if (scheme == Scheme::kExt4) {
      const TestSupport::RunResult checked = TestSupport::RunProgram({"e2fsck", "-fn", targetPath}, "");
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
  }
}

TEST_F(ZeroTrackCopy, SizesThatGiveNoTrackAreRefusedBeforeAnyRead) {
  struct Case {
    uint32_t sourceSize;
    uint8_t sectorsPerTrack;
    uint32_t targetSize;
  };
  // No sectors per track, no sector size, and one 512-byte sector that
  // floors to no 4096-byte target sector.
  const std::vector<Case> cases = {{512, 0, 512}, {0, 63, 512}, {512, 63, 0}, {512, 1, 4096}};
  const std::string a = MakeImage("a.img", {Scheme::kDos, 512, 2048}, 5);
  const std::string b = MakeImage("b.img", {Scheme::kDos, 512, 2048}, 6);
  const std::string shaA = Sha(a), shaB = Sha(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceSize) + "x" + std::to_string(c.sectorsPerTrack) + " to " +
                 std::to_string(c.targetSize));
    computer->disks.clear();
    images.clear();
    disks_.clear();
    const WiseObject<Fdisk::SimpleDisk> fileA(new TestSupport::FileSimpleDisk(a, TestSupport::ScratchDisk(512)));
    const WiseObject<Fdisk::SimpleDisk> fileB(new TestSupport::FileSimpleDisk(b, TestSupport::ScratchDisk(512)));
    const Disk& source = AddDevice(a, fileA, c.sourceSize, c.sectorsPerTrack);
    const Disk& target = AddDevice(b, fileB, c.targetSize, 63);
    Rescan();
    stage->local = computer;
    EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(target))->Copy(); }), 0x10047Fu);
    EXPECT_TRUE(source.track->requests.empty());
    EXPECT_TRUE(target.track->requests.empty());
  }
  EXPECT_EQ(Sha(a), shaA);
  EXPECT_EQ(Sha(b), shaB);
}

TEST_F(ZeroTrackCopy, TheTrackAndKeptBlockRulesHoldForUnusualSectorSizes) {
  struct Case {
    uint32_t sourceSize;
    uint8_t sectorsPerTrack;
    uint32_t targetSize;
    uint32_t track;  // 0: refused
  };
  const std::vector<Case> cases = {
      {64, 63, 512, 4032},   // a source sector below 86 bytes still keeps 426 to 509
      {256, 2, 512, 512},    // exactly one MBR sector
      {100, 5, 512, 0},      // 500 bytes: fewer than an MBR sector
      {512, 1, 512, 512},    {4096, 1, 512, 4096}, {512, 7, 4096, 0}, {512, 8, 4096, 4096},
      {0x80000000u, 255, 512, 0},  // a product beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceSize) + "x" + std::to_string(c.sectorsPerTrack) + " to " +
                 std::to_string(c.targetSize));
    EXPECT_EQ(Ops::ZeroTrackBytes(c.sourceSize, c.sectorsPerTrack, c.targetSize), c.track);
    if (c.track == 0) continue;
    std::vector<uint8_t> track = Pattern(c.track, 7);
    const std::vector<uint8_t> source = track;
    const std::vector<uint8_t> target = Pattern(c.track, 8);
    const Ops::ZeroTrackPlan plan =
        Ops::PlanZeroTrack(track.data(), c.track, c.sourceSize, target.data(), c.targetSize, UINT64_MAX);
    for (uint32_t k = 0; k < c.track; ++k) {
      const bool kept = k >= 426 && k < 510;
      ASSERT_EQ(track[k], kept ? target[k] : source[k]) << "byte " << k;
    }
    EXPECT_GE(plan.sectors, 1u);
  }
}

TEST_F(ZeroTrackCopy, OneDiskVirtualRunsAndFailuresLeaveBothImagesAlone) {
  const std::string a = MakeImage("a.img", {Scheme::kDos, 512, 2048}, 9);
  const std::string b = MakeImage("b.img", {Scheme::kDos, 512, 2048}, 10);
  const std::string shaA = Sha(a), shaB = Sha(b);
  Disk& source = AddDisk(a, 512, 63);
  Disk& target = AddDisk(b, 512, 63);
  // A second disk over the source's image.
  Disk& again = AddDisk(a, 512, 63);
  Load();
  const auto clear = [&] {
    for (Disk& d : disks_) d.track->requests.clear();
  };
  const auto untouched = [&] {
    EXPECT_EQ(Sha(a), shaA);
    EXPECT_EQ(Sha(b), shaB);
    for (const Disk& d : disks_) EXPECT_EQ(d.track->Count(Fdisk::DiskOp::Write), 0u) << d.path;
  };

  // One handle in both bags: nothing is looked up, so no computer is needed.
  Bag self = Named(source);
  (void)self.Erase(Fdisk::ObjectKeys::kComputerHandle.name);
  clear();
  EXPECT_EQ(CodeOf([&] { Make(self, self)->Copy(); }), 0u);
  for (const Disk& d : disks_) EXPECT_TRUE(d.track->requests.empty());
  // Two disks over one image: its own bytes would come back.
  EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(again))->Copy(); }), 0u);
  untouched();

  // The virtual form reads no bag and writes nothing.
  clear();
  EXPECT_EQ(CodeOf([&] { Make(Bag(), Bag(), true)->Copy(); }), 0u);
  EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(target), true)->Copy(); }), 0u);
  for (const Disk& d : disks_) EXPECT_TRUE(d.track->requests.empty());
  untouched();

  // A failing source read: the target is neither read, locked nor written.
  clear();
  source.track->failReads = true;
  EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(target))->Copy(); }), kInjected);
  source.track->failReads = false;
  EXPECT_TRUE(target.track->requests.empty());
  EXPECT_EQ(target.image->platform->lockCalls, 0);
  // A failing target read: nothing is written.
  target.track->failReads = true;
  EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(target))->Copy(); }), kInjected);
  target.track->failReads = false;
  EXPECT_EQ(target.image->platform->lockCalls, 0);
  // A failing write: thrown, the lock released.
  target.track->failWrites = true;
  EXPECT_EQ(CodeOf([&] { Make(Named(source), Named(target))->Copy(); }), kInjected);
  target.track->failWrites = false;
  EXPECT_EQ(target.image->platform->lockCalls, target.image->platform->unlockCalls);
  EXPECT_GE(target.image->platform->lockCalls, 1);
  EXPECT_EQ(Sha(b), shaB);
  // A lock refused: nothing written.
  clear();
  target.image->platform->lockError = 0x100C0D;
  EXPECT_NE(CodeOf([&] { Make(Named(source), Named(target))->Copy(); }), 0u);
  target.image->platform->lockError = 0;
  untouched();

  // The bags' refusals.
  Bag wrongType = Named(target);
  (void)wrongType.Set(Fdisk::NamedVars::VarKey<uint32_t>("DiskHandle"), 7u);
  Bag noDisk = Named(target);
  (void)noDisk.Erase("DiskHandle");
  Bag noComputer = Named(target);
  (void)noComputer.Erase(Fdisk::ObjectKeys::kComputerHandle.name);
  Bag stranger = Named(target);
  (void)stranger.Set(Fdisk::EngineKeys::DiskHandle, computer->GetHandle());
  EXPECT_EQ(CodeOf([&] { Make(Named(source), noDisk)->Copy(); }), 0x101C03u);
  EXPECT_EQ(CodeOf([&] { Make(noDisk, Named(target))->Copy(); }), 0x101C03u);
  EXPECT_EQ(CodeOf([&] { Make(Named(source), wrongType)->Copy(); }), 0x100802u);
  EXPECT_EQ(CodeOf([&] { Make(Named(source), noComputer)->Copy(); }), 0x101C03u);
  EXPECT_EQ(CodeOf([&] { Make(Named(source), stranger)->Copy(); }), 0x101C06u);
  untouched();
}

TEST_F(ZeroTrackCopy, TheTargetIsLockedForTheWriteAndCodeZeroRecordsAreSuccess) {
  const std::string a = MakeImage("a.img", {Scheme::kDos, 512, 2048}, 11);
  const std::string b = MakeImage("b.img", {Scheme::kDos, 512, 2048}, 12);
  Disk& source = AddDisk(a, 512, 63);
  Disk& target = AddDisk(b, 512, 63);
  Load();
  source.track->zeroRecords = true;
  target.track->zeroRecords = true;
  int heldAtWrite = -1;
  target.track->onWrite = [&] {
    heldAtWrite = target.image->platform->lockCalls - target.image->platform->unlockCalls;
  };
  const int sourceLocks = source.image->platform->lockCalls;
  ASSERT_EQ(Run(source, target), "");
  EXPECT_EQ(heldAtWrite, 1);
  EXPECT_EQ(target.image->platform->lockCalls, target.image->platform->unlockCalls);
  EXPECT_EQ(source.image->platform->lockCalls, sourceLocks);
  EXPECT_EQ(TestSupport::RunProgram({"cmp", "-n", "440", a, b}, "").status, 0);
}

// The target's table as sfdisk (or fdisk -b 4096) reads it, its disk id and
// whose boot code it holds.
TestSupport::PowerCutReader TargetReader(const std::string& source, const std::string& before, uint32_t sectorSize) {
  return {"the target's table and boot code", [=](const std::string& image) {
            TestSupport::PartitionSet seen;
            std::istringstream lines(FdiskView(image, sectorSize));
            std::string line;
            while (std::getline(lines, line))
              if (!line.empty()) seen.insert(line);
            const std::vector<uint8_t> code = ReadBytes(image, 0, 440);
            seen.insert(code == ReadBytes(source, 0, 440)   ? "boot code: the source's"
                        : code == ReadBytes(before, 0, 440) ? "boot code: the target's own"
                                                            : "boot code: torn");
            return seen;
          }};
}

TEST_F(ZeroTrackCopy, EveryCutKeepsTheTargetsTable) {
  struct Case {
    const char* name;
    Layout source;
    Layout target;
  };
  const std::vector<Case> cases = {
      {"512-512", {Scheme::kDos, 512, 2048}, {Scheme::kDos, 512, 2048}},
      {"4096-4096", {Scheme::kDos, 4096, 256}, {Scheme::kDos, 4096, 256}},
      {"gpt target", {Scheme::kDos, 512, 2048}, {Scheme::kGpt, 512, 2048}},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::string sourcePath = MakeImage(name + "-cut-source.img", c.source, seed++);
    const std::string targetPath = MakeImage(name + "-cut-target.img", c.target, seed++);
    const std::string before = dir / (name + "-cut-before.img");
    std::filesystem::copy_file(targetPath, before);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = targetPath;
    edit.sectorSize = c.target.sectorSize;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      computer->disks.clear();
      images.clear();
      disks_.clear();
      directed = new ComputerTests::DirectedComputer(stage.get());
      computer = WiseObject<Fakes::LayoutComputer>(directed);
      const Disk& source = AddDisk(sourcePath, c.source.sectorSize, 63);
      const Disk& target = AddDevice(targetPath, device, c.target.sectorSize, 63);
      Load();
      return Run(source, target);
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {TargetReader(sourcePath, before, c.target.sectorSize)});
    EXPECT_EQ(report.writes, 1u);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
  }
}

}  // namespace
