// A resized copy that keeps a chosen subtree: it holds exactly the kept
// files, whole, the others gone, the counts that pointed at them lowered,
// and e2fsck -fn finds it clean; the source is not written.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "resizer/framework/containers.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(Ext2ResizeSelection, TheCopyHoldsTheKeptFilesOnly) {
  struct Row {
    const char* type;
    uint32_t kind;
    uint32_t blockSize;
    uint64_t targetMiB;
  };
  // The source image is 16 MiB in each row, so the targets of 12 and 8 MiB shrink it while the one
  // of 32 MiB grows it.
  const Row rows[] = {{"ext2", 6, 1024, 12}, {"ext3", 5, 4096, 32}, {"ext2", 6, 4096, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + std::to_string(row.blockSize) + " to " +
                 std::to_string(row.targetMiB) + " MiB");
    const TestSupport::TempDir dir("corvane-ext2-selected");
    ASSERT_TRUE(MakeSelectionTree(dir / "tree"));
    // Inodes of 128 bytes have no room after their fixed fields for extended attributes, so the
    // attribute read back further down has to live in a block of its own.
    const std::string image =
        MakeImage(dir.Path(), "source.img", 16 * kMiB,
                  {"-t", row.type, "-b", std::to_string(row.blockSize), "-I", "128", "-d", dir / "tree"});
    // These inode numbers serve twice: they fill the filter below, and their count is what the
    // target's used inodes are held against at the end.
    const std::set<uint32_t> kept = KeptInodes(image);
    const std::string target = dir / "target.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(row.targetMiB * kMiB), target});
    const std::string before = Sha256(image);

    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk sourceDisk(image, 512, false);
    TestSupport::FileSimpleDisk targetDisk(target, TestSupport::ScratchDisk(512));
    resizer::PartitionInformation source;
    source.Drive = &sourceDisk;
    source.SectorSize = 512;
    source.Size = sourceDisk.SectorCount();
    source.FSType = row.kind;
    // Has to run before the filter is sized: the test never sets InodeCount itself, yet reads it
    // from this record below.
    ASSERT_FALSE(resizer::CheckInformation(source).Failed());
    source.Drive = &sourceDisk;
    resizer::PartitionInformation destination;
    destination.Drive = &targetDisk;
    destination.SectorSize = 512;
    destination.Size = targetDisk.SectorCount();
    resizer::OperationParameters parameters;
    parameters.FSType = row.kind;
    resizer::Bitmap filter;
    filter.Reset(static_cast<uint32_t>(source.InodeCount));
    // Inode numbers start at 1 and the filter's bits at 0, so the root directory, inode 2, is bit
    // 1.
    for (const uint32_t n : kept) filter.Set(n - 1, true);
    try {
      // Returns no error to test; a failure arrives as a thrown Common::Error, and FAIL then
      // leaves the whole test, so later rows do not run.
      resizer::ResizeReceivedVolumeFiltered(destination, source, parameters, filter);
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    EXPECT_EQ(Sha256(image), before);

    EXPECT_EQ(E2fsckComplaints(target), "");
    const auto fields = DumpFields(target);
    // The file system must fill the target: 12 MiB in blocks of 1024 is 12288 blocks, 8 MiB in
    // blocks of 4096 is 2048.
    EXPECT_EQ(Number(fields, "Block count") * row.blockSize, row.targetMiB * kMiB);
    EXPECT_EQ(Debugfs(target, "cat /keep/a"), Pattern(5000, 1));
    // At 70 KiB the file takes 70 blocks of 1024 or 18 of 4096, more than the 12 an inode points
    // at directly, so indirect blocks are covered too.
    EXPECT_EQ(Debugfs(target, "cat /keep/sub/c"), Pattern(70 * 1024, 2));
    EXPECT_EQ(Debugfs(target, "cat /keep/shared"), Pattern(100, 4));
    // The space after the 1 keeps a count such as 10 from matching.
    EXPECT_NE(Debugfs(target, "stat /keep/shared").find("Links: 1 "), std::string::npos);
    EXPECT_EQ(Debugfs(target, "cat /keep/slow"), Pattern(300, 5));
    EXPECT_NE(Debugfs(target, "stat /keep/fast").find("Fast link dest: \"a\""), std::string::npos);
    EXPECT_NE(TestSupport::RunProgram({"debugfs", "-R", "ea_get /keep/attributed user.note", target}).out.find(
                  Pattern(200, 6)),
              std::string::npos);
    // The entry naming what was left out is unused now, its name kept.
    EXPECT_EQ(Debugfs(target, "stat /drop").find("Inode:"), std::string::npos);
    // Inode 0 marks the entry unused; its length of 12 is the 8-byte entry header plus the four
    // letters of the name.
    EXPECT_NE(Debugfs(target, "ls /").find(" 0  (12) drop"), std::string::npos);
    // Inodes in use: the reserved ones, lost+found and the kept files.
    EXPECT_EQ(Number(fields, "Inode count") - Number(fields, "Free inodes"), kept.size());
  }
}

}  // namespace
