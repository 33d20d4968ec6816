// A ReiserFS copy onto another drive: this thread reads and remaps the
// blocks while the sector writer's thread writes the parts handed to it;
// under ThreadSanitizer neither side races the other, and the copy holds
// every item of the source.
#include <gtest/gtest.h>

#include "tests/resizer/reiserfs/reiserfs_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace ReiserTestSupport;

TEST(ReiserCopyThreads, CopyOntoAnotherDriveWritesOnTheWriterThread) {
  TestSupport::TempDir dir("reiserfs-copy-tsan");
  const std::string volume = MakeImage(dir.Path(), "volume.img", 40ull << 20, {"-b", "4096"});
  AddFiles(volume, SampleFiles(4096, 700), 2, true, 3);
  const TreeListing before = ListTree(volume);
  ASSERT_EQ(before.error, "");
  const std::string target = dir / "target.img";
  RawImageSupport::Truncate(target, 48ull << 20);
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk from(volume, 512, false);
  TestSupport::FileSimpleDisk to(target, TestSupport::ScratchDisk(512));
  resizer::PartitionInformation src;
  src.Drive = &from;
  src.SectorSize = 512;
  src.Size = (40ull << 20) / 512;
  src.FSType = kKind;
  resizer::PartitionInformation dst;
  dst.Drive = &to;
  dst.SectorSize = 512;
  dst.Size = (48ull << 20) / 512;
  uint8_t damaged = 0;
  const Common::Error e = resizer::Resize(dst, src, resizer::OperationParameters(kKind), &damaged);
  src.Drive = dst.Drive = nullptr;
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(ListTree(target).items, before.items);
}

}  // namespace
