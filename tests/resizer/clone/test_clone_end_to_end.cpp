// A clone from one sfdisk image to another: an ext2, an ext3, a FAT16 and a
// region without a file system go through the transmitter, the stream and
// the receiver in one commit. The received volumes pass the real fsck, the
// used blocks equal the source's, the raw region arrives whole, and the
// source image is never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/backup_image_builder.h"
#include "resizer/clone_transmitter.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace CloneTestSupport;

enum class Kind { kExt2, kExt3, kFat16, kRaw };

struct Volume {
  const char* name;
  Kind kind;
  Place source;
  Place target;
};

uint32_t FSTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kExt2:
      return 6;
    case Kind::kExt3:
      return 5;
    case Kind::kFat16:
      return 13;
    case Kind::kRaw:
      return 0;
  }
  return 0;
}

// Files with content, a subfolder, a hard link and a symbolic link.
void FillFolder(const std::string& dir) {
  Run({"mkdir", "-p", dir + "/sub/deeper"});
  RawImageSupport::Truncate(dir + "/empty", 0);
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir + (i % 2 ? "/sub/f" : "/deeper-f") + std::to_string(i);
    RawImageSupport::Truncate(path, 0);
    RawImageSupport::WriteBytes(path, 0, RawImageSupport::Pattern(37000 * (i + 1), 100 + i));
  }
  Run({"ln", dir + "/sub/f1", dir + "/sub/deeper/hard"});
  Run({"ln", "-s", "../f3", dir + "/sub/deeper/link"});
}

std::string MakeVolume(const std::string& dir, const Volume& v, const std::string& content) {
  const std::string path = dir + "/" + v.name + ".vol";
  RawImageSupport::Truncate(path, v.source.sectors * 512);
  switch (v.kind) {
    case Kind::kExt2:
      Run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", content, path});
      break;
    case Kind::kExt3:
      Run({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024", "-J", "size=1", "-d", content, path});
      break;
    case Kind::kFat16:
      Run({"mkfs.fat", "-F", "16", "-n", "CLONEFAT", "-i", "1234abcd", "--invariant", path});
      Run({"mcopy", "-s", "-i", path, content + "/sub", content + "/deeper-f0", "::/"});
      break;
    case Kind::kRaw:
      RawImageSupport::WriteBytes(path, 0, RawImageSupport::Pattern(v.source.sectors * 512, 7));
      break;
  }
  return path;
}

// A checked read measures where the data end, which a smaller target needs;
// a plain read knows only the superblock's size.
resizer::PartitionInformation Describe(Fdisk::SimpleDisk* drive, const Volume& v, bool checked = false) {
  resizer::PartitionInformation record;
  if (v.kind == Kind::kRaw) {
    record = RawImageSupport::Region(drive, v.source.start, v.source.sectors, 0);
    return record;
  }
  record.Drive = drive;
  record.Start = v.source.start;
  record.Size = v.source.sectors;
  record.FSType = FSTypeOf(v.kind);
  const Common::Error read = checked ? resizer::CheckInformation(record) : resizer::ReadInformation(record);
  EXPECT_FALSE(read.Failed()) << v.name << ": " << TextOf(read);
  return record;
}

// What was wrong with the received volume `v`; "" when sound.
std::string CheckReceived(const std::string& dir, const std::string& sourceDisk, const std::string& targetDisk,
                          const Volume& v) {
  const std::string from = CutOut(sourceDisk, v.source, dir + "/" + v.name + ".from");
  const std::string to = CutOut(targetDisk, v.target, dir + "/" + v.name + ".to");
  switch (v.kind) {
    case Kind::kExt2:
    case Kind::kExt3: {
      std::string problem = ExtCheck(to);
      if (!problem.empty()) return problem;
      // Block 0 of a volume of 1024-byte blocks lies before the first
      // group; its boot sectors are compared as well.
      std::vector<uint64_t> used = UsedExtBlocks(from, 1, v.source.sectors / 2);
      used.push_back(0);
      if (used.size() < 100) return "debugfs listed " + std::to_string(used.size()) + " used blocks";
      return CompareBlocks(from, to, used, 1024);
    }
    case Kind::kFat16: {
      const std::string problem = FatCheck(to);
      if (!problem.empty()) return problem;
      const std::string listed = TestSupport::ToolOutput({"mdir", "-/", "-b", "-i", to, "::/"});
      if (listed.find("f5") == std::string::npos) return "mdir misses a file: " + listed;
      // The source's free clusters are zeros, as the fresh target's are;
      // the boot sector's geometry and hidden sectors name the target.
      std::vector<uint8_t> a = RawImageSupport::ReadBytes(from, 0, v.source.sectors * 512);
      std::vector<uint8_t> b = RawImageSupport::ReadBytes(to, 0, v.source.sectors * 512);
      std::fill(a.begin() + 24, a.begin() + 32, 0);
      std::fill(b.begin() + 24, b.begin() + 32, 0);
      return a == b ? "" : "the FAT volumes differ";
    }
    case Kind::kRaw:
      RawImageSupport::Truncate(to, v.source.sectors * 512);
      return TestSupport::RunProgram({"cmp", from, to}).status == 0 ? "" : "the raw regions differ";
  }
  return "unknown kind";
}

struct Layout {
  const char* name;
  std::vector<Volume> volumes;
};

TEST(CloneEndToEnd, VolumesOfEveryKindArriveAsTheToolsExpect) {
  resizer::RegisterProcessors();
  const std::vector<Layout> layouts = {
      {"same sizes",
       {{"ext2", Kind::kExt2, {2048, 16384}, {2048, 16384}},
        {"ext3", Kind::kExt3, {18432, 16384}, {18432, 16384}},
        {"fat16", Kind::kFat16, {34816, 32768}, {34816, 32768}},
        {"raw", Kind::kRaw, {67584, 1001}, {67584, 1001}}}},
      // Targets elsewhere and larger: the file systems keep their size.
      {"larger targets elsewhere",
       {{"ext2", Kind::kExt2, {2048, 16384}, {4096, 20480}},
        {"ext3", Kind::kExt3, {18432, 16384}, {24576, 16400}},
        {"fat16", Kind::kFat16, {34816, 32768}, {40976, 32800}},
        {"raw", Kind::kRaw, {67584, 1001}, {73776, 1200}}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TestSupport::TempDir dir("clone-e2e");
    const std::string content = dir.Path() + "/content";
    FillFolder(content);
    std::vector<Place> sources, targets;
    std::vector<bool> fat;
    for (const Volume& v : layout.volumes) {
      sources.push_back(v.source);
      targets.push_back(v.target);
      fat.push_back(v.kind == Kind::kFat16);
    }
    const std::string sourceDisk = MakeDisk(dir.Path(), "source.img", 69632, sources, fat);
    const std::string targetDisk = MakeDisk(dir.Path(), "target.img", 76800, targets, fat);
    for (const Volume& v : layout.volumes) PlaceFile(sourceDisk, MakeVolume(dir.Path(), v, content), v.source);
    const std::string before = Sha256(sourceDisk);

    TestSupport::FileSimpleDisk source(sourceDisk, 512, false);
    TestSupport::FileSimpleDisk target(targetDisk, TestSupport::ScratchDisk(512));
    std::vector<Target> where;
    for (const Volume& v : layout.volumes) where.push_back(Target{&target, v.target.start, v.target.sectors, 0});
    std::unique_ptr<ReceivingSink> sink(new ReceivingSink(where));
    ReceivingSink* seen = sink.get();

    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(std::move(sink), transmitter).Failed());
    uint32_t tag = 40;
    for (const Volume& v : layout.volumes) {
      resizer::VolumeDescription description;
      transmitter->AddImage(tag++, Describe(&source, v), description, false);
    }
    const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
    ASSERT_FALSE(committed.Failed()) << TextOf(committed) << " / " << TextOf(committed.Reason());
    // One header, then a volume header and at least one data packet each.
    EXPECT_GE(seen->Packets(), 1 + 2 * layout.volumes.size());
    // Only used blocks travel: far fewer bytes than the volumes hold.
    uint64_t whole = 0;
    for (const Volume& v : layout.volumes) whole += v.source.sectors * 512;
    EXPECT_LT(seen->Bytes(), whole);
    transmitter.reset();

    EXPECT_EQ(Sha256(sourceDisk), before);
    for (const Volume& v : layout.volumes) EXPECT_EQ(CheckReceived(dir.Path(), sourceDisk, targetDisk, v), "") << v.name;
  }
}

}  // namespace

namespace {

// A smaller or larger target with the file system's kind in its parameters:
// the receiver resizes what it wrote onto the whole target, where the
// kind's processor can rebuild a volume; where it cannot, the commit
// answers that refusal and the source stays as it was.
TEST(CloneEndToEnd, TargetsOfAnotherSizeAreResizedWhereTheKindCan) {
  resizer::RegisterProcessors();
  struct Case {
    const char* name;
    Kind kind;
    uint64_t sourceSectors;
    uint64_t targetSectors;
    // A plain read does not know where the data end: only a target at
    // least as large as the file system can be promised then.
    bool checked;
    // A file whose blocks lie beyond the target's end: they arrive in the
    // target's reserved end and move below it at commit.
    bool lateFile;
  } cases[] = {
      {"ext2 grown by half", Kind::kExt2, 16384, 24576, false, false},
      {"ext3 grown twice", Kind::kExt3, 16384, 32768, false, false},
      {"ext2 shrunk by a quarter", Kind::kExt2, 16384, 12288, true, false},
      {"ext3 shrunk by a quarter", Kind::kExt3, 16384, 12288, true, false},
      {"ext2 shrunk from a plain read", Kind::kExt2, 16384, 12288, false, false},
      {"ext2 shrunk below a late file", Kind::kExt2, 16384, 12288, true, true},
      {"ext3 shrunk below a late file", Kind::kExt3, 16384, 12288, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("clone-resize");
    const std::string content = dir.Path() + "/content";
    FillFolder(content);
    const Volume v{"volume", c.kind, {2048, c.sourceSectors}, {2048, c.targetSectors}};
    const std::string sourceDisk = MakeDisk(dir.Path(), "source.img", 2048 + c.sourceSectors, {v.source}, {});
    const std::string targetDisk = MakeDisk(dir.Path(), "target.img", 2048 + c.targetSectors, {v.target}, {});
    const std::string volumeFile = MakeVolume(dir.Path(), v, content);
    const std::string late = dir.Path() + "/late";
    if (c.lateFile) {
      // A filler takes the free blocks up to beyond the target's end, the
      // late file the ones after it; the filler then goes.
      const std::string filler = dir.Path() + "/filler";
      RawImageSupport::Truncate(filler, 0);
      RawImageSupport::WriteBytes(filler, 0, RawImageSupport::Pattern(c.sourceSectors * 512 * 5 / 8, 11));
      RawImageSupport::Truncate(late, 0);
      RawImageSupport::WriteBytes(late, 0, RawImageSupport::Pattern(200 * 1024, 12));
      CloneTestSupport::Run({"debugfs", "-w", "-R", "write " + filler + " filler", volumeFile});
      CloneTestSupport::Run({"debugfs", "-w", "-R", "write " + late + " late", volumeFile});
      CloneTestSupport::Run({"debugfs", "-w", "-R", "rm filler", volumeFile});
      const std::string blocks = TestSupport::ToolOutput({"debugfs", "-R", "blocks late", volumeFile});
      std::istringstream listed(blocks);
      uint64_t highest = 0;
      for (uint64_t block = 0; listed >> block;) highest = std::max(highest, block);
      ASSERT_GE(highest, c.targetSectors / 2) << blocks;
    }
    PlaceFile(sourceDisk, volumeFile, v.source);
    const std::string before = Sha256(sourceDisk);
    const std::string targetBefore = Sha256(targetDisk);

    TestSupport::FileSimpleDisk source(sourceDisk, 512, false);
    TestSupport::FileSimpleDisk target(targetDisk, TestSupport::ScratchDisk(512));
    std::unique_ptr<resizer::CloneTransmitter> transmitter;
    ASSERT_FALSE(resizer::CloneTransmitter::Create(
                     std::unique_ptr<o_file>(new ReceivingSink(
                         {Target{&target, v.target.start, v.target.sectors, FSTypeOf(c.kind)}})),
                     transmitter)
                     .Failed());
    resizer::VolumeDescription description;
    transmitter->AddImage(1, Describe(&source, v, c.checked), description, false);
    const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
    transmitter.reset();
    EXPECT_EQ(Sha256(sourceDisk), before);

    if (!c.checked && c.targetSectors < c.sourceSectors) {
      ASSERT_TRUE(committed.Failed());
      EXPECT_EQ(committed.Reason().Code(), 0x70008u) << TextOf(committed.Reason());
      EXPECT_EQ(Sha256(targetDisk), targetBefore);
      continue;
    }
    const Common::Error refusal = resizer::CheckResizeSupported(FSTypeOf(c.kind));
    if (refusal.Failed()) {
      // The stream's carrier reports the receiver's answer as its reason.
      ASSERT_TRUE(committed.Failed());
      EXPECT_EQ(committed.Reason().Code(), refusal.Code()) << TextOf(committed.Reason());
      EXPECT_EQ(TextOf(committed.Reason()), TextOf(refusal));
      // An unfinished target is no volume a reader would take.
      resizer::PartitionInformation left;
      left.Drive = &target;
      left.Start = v.target.start;
      left.Size = v.target.sectors;
      left.FSType = FSTypeOf(c.kind);
      EXPECT_TRUE(resizer::ReadInformation(left).Failed());
      continue;
    }
    ASSERT_FALSE(committed.Failed()) << TextOf(committed) << " / " << TextOf(committed.Reason());
    EXPECT_NE(Sha256(targetDisk), targetBefore);
    const std::string to = CutOut(targetDisk, v.target, dir.Path() + "/to");
    EXPECT_EQ(ExtCheck(to), "");
    const TestSupport::RunResult dump = TestSupport::RunProgram({"dumpe2fs", "-h", to});
    EXPECT_NE(dump.out.find("Block count:              " + std::to_string(c.targetSectors / 2)), std::string::npos)
        << dump.out;
    if (c.lateFile) {
      const std::string copied = dir.Path() + "/late.copied";
      CloneTestSupport::Run({"debugfs", "-R", "dump late " + copied, to});
      EXPECT_EQ(Sha256(copied), Sha256(late));
    }
  }
}

}  // namespace
