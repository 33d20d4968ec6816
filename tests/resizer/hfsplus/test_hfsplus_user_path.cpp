// The host's view of a disk image with an xorriso HFS+ partition: it
// answers, lists the partition and writes nothing.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

TEST(HfsUserPath, HostViewListsTheHfsPartitionAndWritesNothing) {
  const TestSupport::TempDir dir("hfsplus-view");
  const std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "VIEWED", dir / "volume");
  ASSERT_FALSE(volume.empty());
  const std::string image = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", "64M", image});
  TestSupport::ToolOutput({"sfdisk", "-q", image}, std::string("label: dos\nstart=2048, size=4096, type=af\n"));
  TestSupport::ToolOutput({"dd", "if=" + (dir / "volume"), "of=" + image, "bs=512", "seek=2048", "conv=notrunc",
                           "status=none"});
  const std::string before = HfsTestSupport::Sha256(image);
  const TestSupport::RunResult view = TestSupport::RunProgram({CORVANE_TEST_HOST, "--image", image, "view", "--json"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("\"start\": 2048"), std::string::npos) << view.out;
  // Until its reading is there, the volume shows without a file system.
  EXPECT_EQ(view.out.find("FS_HFSPLUS"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("\"filesystem\": \"FS_NONE\""), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("\"fserror\": \"\""), std::string::npos) << view.out;
  EXPECT_EQ(HfsTestSupport::Sha256(image), before);
}

// A look that reads the control structures opens a volume whose reading is
// not there yet as raw sectors without an error; identifying, which reads
// only the header, still names the kind. Nothing is written, and a header
// the processor refuses still reports its error.
TEST(HfsUserPath, LookPassesOverReadingNotThereYetOnly) {
  resizer::RegisterProcessors();
  const TestSupport::TempDir dir("hfsplus-look");
  const std::string path = dir / "volume";
  std::vector<uint8_t> volume = HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "LOOKED", path);
  ASSERT_FALSE(volume.empty());
  const std::string bad = dir / "bad";
  Common::PutBE32(volume.data() + 1024 + 40, 3000);  // block size
  HfsChecker::WriteFile(bad, volume);
  const std::string before = HfsTestSupport::Sha256(path);
  struct Level {
    const char* name;
    std::function<Common::Error(resizer::PartitionInformation&)> read;
    uint32_t kind;
  };
  const Level levels[] = {{"identify", resizer::ReadInformation, 7},
                          {"quick", resizer::ReadInformationQuick, 0},
                          {"check", resizer::CheckInformation, 0}};
  for (const Level& level : levels) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(level.name) + (refused ? " refused" : " valid"));
      HfsTestSupport::Opened<resizer::HFSPlusProcessor> opened(refused ? bad : path, 512);
      resizer::PartitionInformation record;
      record.Drive = &opened.disk;
      record.SectorSize = 512;
      record.Size = opened.disk.GetMaxAbsSector() + 1;
      record.FSType = 7;  // the partition type's hint
      record.CandidateTypes = 0xFFFFFFFFu;
      const Common::Error error = level.read(record);
      if (refused) {
        EXPECT_TRUE(error.Failed());
        EXPECT_NE(error.Code(), resizer::kInternalErrorCode);
      } else {
        EXPECT_FALSE(error.Failed()) << HfsTestSupport::TextOf(error);
        EXPECT_EQ(record.FSType, level.kind);
        EXPECT_FALSE(record.Error.Failed());
      }
      EXPECT_EQ(opened.Writes(), 0u);
    }
  }
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);
}

}  // namespace
