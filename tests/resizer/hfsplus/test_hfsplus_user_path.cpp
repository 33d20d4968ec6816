// The host's view of a disk image with an xorriso HFS+ partition: it
// answers, lists the partition and writes nothing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"

namespace {

// The volume dd'd into partition 1 of an sfdisk image with room around it.
std::string DiskWith(const std::string& volume, const std::string& image) {
  const uint64_t sectors = std::stoull(TestSupport::ToolOutput({"stat", "-c", "%s", volume})) / 512;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string((sectors + 4096) * 512), image});
  TestSupport::ToolOutput({"sfdisk", "-q", image},
                          "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=af\n");
  TestSupport::ToolOutput(
      {"dd", "if=" + volume, "of=" + image, "bs=512", "seek=2048", "conv=notrunc,sparse", "status=none"});
  return image;
}

std::string Field(const std::string& name, const std::string& value) { return "\"" + name + "\": " + value; }

// A copy of the volume whose catalog header's node map lost the root
// node's bit: the reading refuses it.
std::string WithoutRootMapBit(const std::string& source, const std::string& suffix) {
  const std::string damaged = source + suffix;
  TestSupport::ToolOutput({"cp", "--sparse=always", source, damaged});
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(damaged);
  HfsChecker::VolumeFile file(damaged, true);
  const uint64_t header = static_cast<uint64_t>(walk.header.forks[2].extents[0].start) * walk.header.blockSize;
  const uint32_t root = walk.catalog.rootNode;
  std::vector<uint8_t> byte = file.Read(header + 248 + root / 8, 1);
  byte[0] = static_cast<uint8_t>(byte[0] & ~(0x80 >> (root % 8)));
  file.Write(header + 248 + root / 8, byte.data(), 1);
  return damaged;
}

// The host's view names HFS+ and HFSX volumes with the label, block size
// and counts the test walk finds, and writes nothing.
TEST(HfsUserPath, HostViewShowsTheVolumeAsTheWalkReadsIt) {
  const std::string source = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  const std::string hfsx = source + ".view-hfsx";
  TestSupport::ToolOutput({"cp", "--sparse=always", source, hfsx});
  {
    HfsChecker::VolumeEditor editor(hfsx);
    editor.Grow(1000);
    editor.MakeHfsx(true);
    editor.Save();
  }
  for (const auto& volume : {std::make_pair(source, "FS_HFSPLUS"), std::make_pair(hfsx, "FS_HFSX")}) {
    SCOPED_TRACE(volume.second);
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(volume.first);
    ASSERT_TRUE(walk.problems.empty());
    const std::string image = DiskWith(volume.first, volume.first + ".disk");
    const std::string before = HfsTestSupport::Sha256(image);
    const TestSupport::RunResult view = TestSupport::RunProgram({CORVANE_TEST_HOST, "--image", image, "view", "--json"});
    EXPECT_EQ(view.status, 0) << view.err;
    for (const std::string& field :
         {Field("filesystem", std::string("\"") + volume.second + "\""), Field("label", "\"WALKED\""),
          Field("blocksize", std::to_string(walk.header.blockSize)),
          Field("blocks", std::to_string(walk.header.totalBlocks)),
          Field("freeblocks", std::to_string(walk.freeBlocks)), Field("fserror", "\"\"")})
      EXPECT_NE(view.out.find(field), std::string::npos) << field << "\n" << view.out;
    EXPECT_EQ(HfsTestSupport::Sha256(image), before);
  }
}

// set-label on an HFS+ partition: without --commit nothing is written;
// with it the view, the test walk, blkid and 7z show the new name over the
// same files. A volume the reading refuses fails with the engine's error
// and keeps every byte.
TEST(HfsUserPath, SetLabelWritesOnlyWhenCommittedAndRefusesADamagedVolume) {
  const std::string source = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  const HfsChecker::Walk original = HfsChecker::WalkVolume(source);
  const std::string image = DiskWith(source, source + ".label-disk");
  const std::string label = "Caf\xC3\xA9 \xC3\x84rger \xCE\xA9";
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--image", image, "set-label", "--disk", "0", "--partition", "1",
                                   "--label", label};
  const std::string before = HfsTestSupport::Sha256(image);
  const TestSupport::RunResult planned = TestSupport::RunProgram(argv);
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(HfsTestSupport::Sha256(image), before);

  argv.push_back("--commit");
  const TestSupport::RunResult done = TestSupport::RunProgram(argv);
  ASSERT_EQ(done.status, 0) << done.err << done.out;
  EXPECT_NE(done.out.find("on disk: label=\"" + label + "\""), std::string::npos) << done.out;
  const TestSupport::RunResult view = TestSupport::RunProgram({CORVANE_TEST_HOST, "--image", image, "view", "--json"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find(Field("label", "\"" + label + "\"")), std::string::npos) << view.out;
  EXPECT_NE(view.out.find(Field("fserror", "\"\"")), std::string::npos) << view.out;
  const std::string volume = source + ".label-volume";
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + volume, "bs=512", "skip=2048",
                           "count=" + std::to_string(HfsChecker::VolumeFile(source).Size() / 512), "conv=sparse",
                           "status=none"});
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(volume);
  EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
  EXPECT_EQ(walk.label, label);
  EXPECT_EQ(HfsImages::BlkidLabel(volume), label);
  EXPECT_EQ(HfsImages::WalkListing(walk), HfsImages::WalkListing(original));
  EXPECT_EQ(HfsImages::SevenZipListing(volume, label), HfsImages::WalkListing(original));

  const std::string hostile = DiskWith(WithoutRootMapBit(source, ".label-damaged"), source + ".label-damaged.disk");
  const std::string kept = HfsTestSupport::Sha256(hostile);
  const TestSupport::RunResult refused =
      TestSupport::RunProgram({CORVANE_TEST_HOST, "--image", hostile, "set-label", "--disk", "0", "--partition", "1",
                               "--label", "X", "--commit"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find("BTree map is corrupted"), std::string::npos) << refused.err << refused.out;
  EXPECT_EQ(HfsTestSupport::Sha256(hostile), kept);
}

// A volume whose catalog the reading refuses still shows as HFS+, with the
// engine's error, and nothing is written.
TEST(HfsUserPath, HostViewReportsARefusedVolume) {
  const std::string source = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(source.empty());
  const std::string damaged = WithoutRootMapBit(source, ".view-damaged");
  const std::string image = DiskWith(damaged, damaged + ".disk");
  const std::string before = HfsTestSupport::Sha256(image);
  const TestSupport::RunResult view = TestSupport::RunProgram({CORVANE_TEST_HOST, "--image", image, "view", "--json"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find(Field("filesystem", "\"FS_HFSPLUS\"")), std::string::npos) << view.out;
  EXPECT_NE(view.out.find(Field("fserror", "\"error 0x70001: Internal error: BTree map is corrupted")), std::string::npos)
      << view.out;
  EXPECT_EQ(HfsTestSupport::Sha256(image), before);
}

// The framework's three looks (identify, quick read, check) name the kind
// on a sound volume; a refused header fails every look with the engine's
// error, and xorriso's own volume (blocks marked that nothing owns) only
// the check. Nothing is written.
TEST(HfsUserPath, LooksNameTheKindOrReportTheRefusal) {
  resizer::RegisterProcessors();
  const std::string path = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(path.empty());
  const std::string bad = path + ".bad-header";
  TestSupport::ToolOutput({"cp", "--sparse=always", path, bad});
  {
    uint8_t blockSize[4];
    Common::PutBE32(blockSize, 3000);
    HfsChecker::VolumeFile(bad, true).Write(1024 + 40, blockSize, 4);
  }
  const std::string raw = path + ".raw";
  const std::string before = HfsTestSupport::Sha256(path);
  struct Level {
    const char* name;
    std::function<Common::Error(resizer::PartitionInformation&)> read;
  };
  const Level levels[] = {{"identify", resizer::ReadInformation},
                          {"quick", resizer::ReadInformationQuick},
                          {"check", resizer::CheckInformation}};
  enum Volume { kSound, kBadHeader, kRaw };
  for (const Level& level : levels) {
    for (const Volume volume : {kSound, kBadHeader, kRaw}) {
      SCOPED_TRACE(std::string(level.name) + " " + std::to_string(volume));
      HfsTestSupport::Opened<resizer::HFSPlusProcessor> opened(
          volume == kSound ? path : (volume == kBadHeader ? bad : raw), 512);
      resizer::PartitionInformation record;
      record.Drive = &opened.disk;
      record.SectorSize = 512;
      record.Size = opened.disk.GetMaxAbsSector() + 1;
      record.FSType = 7;  // the partition type's hint
      record.CandidateTypes = 0xFFFFFFFFu;
      const Common::Error error = level.read(record);
      if (volume == kBadHeader) {
        EXPECT_TRUE(error.Failed());
        EXPECT_NE(error.Code(), resizer::kInternalErrorCode);
      } else if (volume == kRaw && std::string(level.name) == "check") {
        EXPECT_EQ(HfsTestSupport::TextOf(error), "Internal error: Bitmap formed by check differs from original");
        EXPECT_EQ(error.Code(), resizer::kInternalErrorCode);
      } else {
        EXPECT_FALSE(error.Failed()) << HfsTestSupport::TextOf(error);
        EXPECT_EQ(record.FSType, 7u);
        EXPECT_FALSE(record.Error.Failed());
      }
      EXPECT_EQ(opened.Writes(), 0u);
    }
  }
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);
}

}  // namespace
