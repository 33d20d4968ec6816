// The user's path to a volume only the kernel can mount: an XFS partition
// listed through the host program. Without the snapshot module the kernel
// mount is not offered, and the listing fails naming the image, leaving it
// as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

TEST(NativeUserPath, XfsPartitionWithoutTheModuleFailsNamingTheImage) {
  if (RunProgram({"grep", "-q", "krelvdctl", "/proc/devices"}).status == 0)
    GTEST_SKIP() << "the snapshot module is loaded here";
  TestSupport::TempDir dir;
  const std::string image = dir / "disk.img", volume = dir / "xfs.img";
  constexpr uint64_t kSectors = 716800;  // XFS wants 300 MB at least
  ASSERT_EQ(RunProgram({"truncate", "-s", "400M", image}).status, 0);
  const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image},
                                    "label: dos\nstart=2048, size=" + std::to_string(kSectors) + ", type=83\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), volume}).status, 0);
  const RunResult made = RunProgram({"mkfs.xfs", "-q", volume});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  const RunResult kind = RunProgram({"blkid", "-p", "-O", "1048576", "-s", "TYPE", "-o", "value", image});
  ASSERT_EQ(kind.out, "xfs\n") << kind.err;
  const std::string before = TestSupport::FileSha256(image);

  const RunResult r = RunProgram(
      {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "ls", "--disk", "0", "--partition", "1", "/"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("xfs"), std::string::npos) << "stdout holds only an answer: " << r.out;
  EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to mount the volume using file drivers."), std::string::npos) << r.err;
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

}  // namespace
