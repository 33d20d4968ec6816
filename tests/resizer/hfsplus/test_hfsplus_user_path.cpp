// The host's view of a disk image with an xorriso HFS+ partition: it
// answers, lists the partition and writes nothing.
#include <gtest/gtest.h>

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

}  // namespace
