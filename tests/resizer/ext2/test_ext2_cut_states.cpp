// The states a cut inside a resize leaves, read beside e2fsck -fn: free
// counts in the superblock are a hint that is counted again (e2fsck never
// holds them against a volume), a group descriptor's counts must match its
// bitmaps (e2fsck refuses them otherwise), and a primary descriptor table
// that does not fit its superblock gives way to the copy in group 1, as
// e2fsck reads it. Our check accepts a volume exactly when e2fsck -fn finds
// it clean, reads the volume e2fsck reads, and a resize from an accepted
// state writes a volume e2fsck has nothing to say about.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2ResizeSupport;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBlock = 1024;
// With 1 KiB blocks: group g's superblock copy heads block 8192 g + 1; its
// descriptor table follows it.
constexpr uint64_t kPrimaryTable = 2 * kBlock;
constexpr uint64_t kCopyTable = 8194 * kBlock;
constexpr uint64_t kCopySuperblock = 8193 * kBlock;

// Descriptor fields (32-byte descriptors).
constexpr uint32_t kBlockBitmap = 0;
constexpr uint32_t kFreeBlocks = 12;
constexpr uint32_t kFreeInodes = 14;
constexpr uint32_t kUsedDirs = 16;

void Put16(const std::string& image, uint64_t at, uint16_t value) {
  std::vector<uint8_t> bytes(2);
  Common::PutLE16(bytes.data(), value);
  WriteBytes(image, at, bytes);
}

void Put32(const std::string& image, uint64_t at, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  Common::PutLE32(bytes.data(), value);
  WriteBytes(image, at, bytes);
}

uint16_t Get16(const std::string& image, uint64_t at) { return Common::GetLE16(ReadBytes(image, at, 2).data()); }

// What e2fsck -fn says of a region: clean or not, its blocks, and the free
// counts it counted (its summary line takes the superblock's, which it
// names as wrong where they differ).
struct Verdict {
  bool clean = false;
  uint64_t blocks = 0, freeBlocks = 0, freeInodes = 0;
  std::string text;
};

Verdict E2fsck(const std::string& image, uint64_t startSector, uint64_t sectors, const std::string& scratch) {
  const std::string cut = scratch + "/fsck.img";
  TestSupport::ToolOutput({"rm", "-f", cut});
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(startSector),
                           "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
  const Fsck f = CheckVolume(cut);
  Verdict v;
  v.clean = f.status == 0;
  v.text = f.out;
  std::smatch m;
  if (std::regex_search(f.out, m, std::regex(R"((\d+)/(\d+) files .*, (\d+)/(\d+) blocks)"))) {
    v.freeInodes = std::stoull(m[2]) - std::stoull(m[1]);
    v.blocks = std::stoull(m[4]);
    v.freeBlocks = v.blocks - std::stoull(m[3]);
  }
  if (std::regex_search(f.out, m, std::regex(R"(Free blocks count wrong \(\d+, counted=(\d+)\))")))
    v.freeBlocks = std::stoull(m[1]);
  if (std::regex_search(f.out, m, std::regex(R"(Free inodes count wrong \(\d+, counted=(\d+)\))")))
    v.freeInodes = std::stoull(m[1]);
  return v;
}

// Our check and e2fsck agree on the region; where both accept, they read
// the same volume with the same free counts.
void ExpectAgreement(const std::string& image, uint64_t start, uint64_t sectors, uint32_t kind,
                     const std::string& scratch, const std::string& what) {
  const Verdict fsck = E2fsck(image, start, sectors, scratch);
  const Read ours = ReadRegion(image, 512, start, sectors, kind, Entry::kCheck);
  EXPECT_EQ(ours.writes, 0u) << what;
  EXPECT_EQ(!ours.error.Failed(), fsck.clean)
      << what << ": ours " << (ours.error.Failed() ? TextOf(ours.error) : "accepts") << "; e2fsck:\n"
      << fsck.text;
  if (ours.error.Failed() || !fsck.clean) return;
  EXPECT_EQ(ours.record.FSSize, fsck.blocks * kBlock / 512) << what;
  EXPECT_EQ(ours.record.FreeBlockCount, fsck.freeBlocks) << what;
  EXPECT_EQ(ours.record.FreeInodeCount, fsck.freeInodes) << what;
  // The quick read takes the descriptors' counts, which a clean volume's
  // bitmaps bear out.
  TestSupport::FileSimpleDisk disk(image, 512, false);
  resizer::PartitionInformation quick;
  quick.Drive = &disk;
  quick.Start = start;
  quick.Size = sectors;
  quick.FSType = kind;
  const Common::Error error = resizer::ReadInformationQuick(quick);
  ASSERT_FALSE(error.Failed()) << what << ": " << TextOf(error);
  EXPECT_EQ(quick.FSSize, ours.record.FSSize) << what;
  EXPECT_EQ(quick.FreeBlockCount, ours.record.FreeBlockCount) << what;
  EXPECT_EQ(quick.FreeInodeCount, ours.record.FreeInodeCount) << what;
}

std::string MakeVolume(const TestSupport::TempDir& dir, const std::string& name, uint64_t bytes) {
  const std::string tree = dir / (name + "-tree");
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/a", tree + "/b/c"});
  for (uint32_t i = 0; i < 24; ++i) WriteFile(tree + "/a/f" + std::to_string(i), 3000 * i + 7, i);
  WriteFile(tree + "/b/c/big", 900 * 1024, 77);
  const std::string image =
      MakeImage(dir.Path(), name, bytes, {"-t", "ext3", "-b", "1024", "-I", "128", "-g", "8192", "-d", tree});
  AddLateFiles(image, dir.Path(), bytes / 2);
  // debugfs leaves the copies of the descriptor table as mke2fs wrote them;
  // a resize writes every copy, and so does this.
  WriteBytes(image, kCopyTable, ReadBytes(image, kPrimaryTable, kBlock));
  return image;
}

struct State {
  const char* what;
  std::function<void(const std::string& image)> make;
  bool clean;  // what e2fsck -fn says, and so what our check must say
};

TEST(Ext2CutStates, OurCheckAcceptsExactlyWhatE2fsckFindsClean) {
  TestSupport::TempDir dir("ext2-cut-states");
  const std::string base = MakeVolume(dir, "base.img", 40 * kMiB);
  const std::vector<State> states = {
      {"as made", [](const std::string&) {}, true},
      {"superblock free blocks stale", [](const std::string& p) { PutSuperblockWord(p, 12, 1000); }, true},
      {"superblock free blocks above the blocks", [](const std::string& p) { PutSuperblockWord(p, 12, 99999999); },
       true},
      {"superblock free inodes stale", [](const std::string& p) { PutSuperblockWord(p, 16, 17); }, true},
      {"superblock free inodes above the inodes", [](const std::string& p) { PutSuperblockWord(p, 16, 0xFFFFFF); },
       true},
      {"a group's free blocks stale", [](const std::string& p) { Put16(p, kPrimaryTable + 32 + kFreeBlocks, 100); },
       false},
      {"a group's free blocks above its blocks",
       [](const std::string& p) { Put16(p, kPrimaryTable + 32 + kFreeBlocks, 9000); }, false},
      {"a group's free inodes stale", [](const std::string& p) { Put16(p, kPrimaryTable + kFreeInodes, 3); }, false},
      {"a group's directory count stale", [](const std::string& p) { Put16(p, kPrimaryTable + 64 + kUsedDirs, 4); },
       false},
      {"primary table half rewritten, copy whole", [](const std::string& p) { Put32(p, kPrimaryTable + kBlockBitmap, 0); },
       true},
      {"primary bitmap in the blocks kept for the table's growth",
       [](const std::string& p) {
         // Block 4 follows the primary table (block 2-3 with 40 MiB and
         // reserved blocks after it).
         Put32(p, kPrimaryTable + kBlockBitmap, 4);
       },
       true},
      {"primary table half rewritten, copy's counts stale",
       [](const std::string& p) {
         Put32(p, kPrimaryTable + kBlockBitmap, 0);
         Put16(p, kCopyTable + kFreeBlocks, static_cast<uint16_t>(Get16(p, kCopyTable + kFreeBlocks) - 5));
       },
       false},
      {"both tables damaged",
       [](const std::string& p) {
         Put32(p, kPrimaryTable + kBlockBitmap, 0);
         Put32(p, kCopyTable + kBlockBitmap, 0);
       },
       false},
      {"primary table half rewritten, copy's superblock of another block size",
       [](const std::string& p) {
         Put32(p, kPrimaryTable + kBlockBitmap, 0);
         Put32(p, kCopySuperblock + 24, 2);
       },
       false},
  };
  const uint64_t sectors = FileSize(base) / 512;
  for (const State& state : states) {
    const std::string image = dir / "state.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
    state.make(image);
    const Verdict verdict = E2fsck(image, 0, sectors, dir.Path());
    EXPECT_EQ(verdict.clean, state.clean) << state.what << ": e2fsck's verdict moved:\n" << verdict.text;
    ExpectAgreement(image, 0, sectors, 5, dir.Path(), state.what);
    // A label goes where the read finds it, or nowhere.
    uint64_t writes = 0;
    const Common::Error relabelled = Relabel(image, 5, u"NEWLABEL", &writes);
    if (relabelled.Failed()) {
      EXPECT_EQ(writes, 0u) << state.what;
    } else {
      EXPECT_EQ(Field(DumpFields(image), "Filesystem volume name"), "NEWLABEL") << state.what;
      const Read again = ReadImage(image, 5, Entry::kRead);
      EXPECT_EQ(Common::ToUtf8(std::u16string(again.record.VolumeLabel)), "NEWLABEL") << state.what;
    }
  }
}

// A resize from a state our check accepts writes counts e2fsck agrees with
// (it says nothing at all, not even of the superblock's counts), and a
// volume read from its copy gets its primary pair back.
TEST(Ext2CutStates, AResizeFromAnAcceptedStateWritesWhatE2fsckAgreesWith) {
  TestSupport::TempDir dir("ext2-cut-resize");
  const std::string base = MakeVolume(dir, "base.img", 40 * kMiB);
  const uint64_t sectors = FileSize(base) / 512;
  const std::vector<State> states = {
      {"superblock counts stale",
       [](const std::string& p) {
         PutSuperblockWord(p, 12, 1000);
         PutSuperblockWord(p, 16, 0xFFFFFF);
       },
       true},
      {"primary table half rewritten", [](const std::string& p) { Put32(p, kPrimaryTable + kBlockBitmap, 0); }, true},
  };
  for (const State& state : states) {
    for (const uint64_t to : {sectors * 3 / 4, sectors * 3 / 2}) {
      const std::string what = std::string(state.what) + " to " + std::to_string(to) + " sectors";
      const std::string image = dir / "resized.img";
      TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(std::max(to, sectors) * 512), image});
      state.make(image);
      const Common::Error error = ResizeVolume({image, 0, sectors}, 5, {image, 0, to}, 5);
      ASSERT_FALSE(error.Failed()) << what << ": " << TextOf(error);
      const std::string cut = dir / "cut.img";
      TestSupport::ToolOutput({"rm", "-f", cut});
      TestSupport::ToolOutput({"dd", "if=" + image, "of=" + cut, "bs=512", "count=" + std::to_string(to),
                               "conv=sparse", "status=none"});
      const Fsck f = CheckVolume(cut);
      EXPECT_TRUE(FsckClean(f)) << what << ":\n" << f.out;
      EXPECT_EQ(f.out.find("trying backup blocks"), std::string::npos) << what << ": the primary pair is not whole";
      const auto fields = DumpFields(cut);
      EXPECT_EQ(Number(fields, "Block count") * kBlock / 512, to) << what;
      ExpectSameFiles(base, cut, dir.Path(), false, {"/a", "/b", "/late"});
    }
  }
}

// An in-place shrink cut after each of its writes, its partition still the
// old size: at every cut our check and e2fsck agree on what the partition
// holds; where both accept a volume of the new size (all but the primary
// superblock landed), a second run of the same shrink finishes it.
TEST(Ext2CutStates, EveryCutOfAnInPlaceShrinkReadsAsE2fsckReadsIt) {
  TestSupport::TempDir dir("ext2-cut-shrink");
  const std::string base = MakeVolume(dir, "base.img", 40 * kMiB);
  const uint64_t sectors = FileSize(base) / 512;
  const uint64_t to = sectors * 5 / 8;
  const std::string image = dir / "cut.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
  resizer::RegisterProcessors();
  const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
  auto shrink = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    resizer::PartitionInformation src;
    src.Drive = device.get();
    src.SectorSize = 512;
    src.Size = sectors;
    src.FSType = 5;
    resizer::PartitionInformation dst;
    dst.Drive = device.get();
    dst.SectorSize = 512;
    dst.Size = to;
    resizer::OperationParameters parameters;
    parameters.FSType = 5;
    uint8_t damaged = 0;
    return resizer::Resize(dst, src, parameters, &damaged);
  };
  uint64_t writes = 0;
  {
    TestSupport::PowerCutDisk* counter = new TestSupport::PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(counter);
    const Common::Error error = shrink(device);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    writes = counter->Writes().size();
    ASSERT_FALSE(counter->Restore().Failed());
  }
  ASSERT_GT(writes, 2u);
  uint32_t finished = 0;
  for (uint64_t k = 1; k < writes; ++k) {
    TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(file, k);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    (void)shrink(device);
    const std::string what = "cut after " + std::to_string(k) + " of " + std::to_string(writes) + " writes";
    ExpectAgreement(image, 0, sectors, 5, dir.Path(), what);
    const Read ours = ReadRegion(image, 512, 0, sectors, 5, Entry::kCheck);
    if (!ours.error.Failed() && ours.record.FSSize == to) {
      // The re-run, as a user runs it again with the partition still old.
      const Common::Error again = ResizeVolume({image, 0, sectors}, 5, {image, 0, to}, 5);
      EXPECT_FALSE(again.Failed()) << what << ": " << TextOf(again);
      const Verdict after = E2fsck(image, 0, to, dir.Path());
      EXPECT_TRUE(after.clean) << what << ":\n" << after.text;
      EXPECT_EQ(after.text.find("trying backup blocks"), std::string::npos) << what;
      ++finished;
    }
    ASSERT_FALSE(cut->Restore().Failed());
    // The re-run wrote past the cut device: put the image back whole.
    TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
  }
  std::printf("shrink: %llu writes, %u cuts read as the new volume and finished by a second run\n",
              static_cast<unsigned long long>(writes), finished);
  EXPECT_GE(finished, 1u);
}

}  // namespace
