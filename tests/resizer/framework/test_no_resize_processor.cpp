// The block-for-block copy of the no-resize processors, through a test kind
// whose used blocks are given: which blocks move, in which direction, and
// which destinations are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_relative.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/limited_processors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

namespace {

using namespace resizer;
using FuzzSupport::SparseMemoryDisk;

// The fixture registers the test processor under this number, and the records and parameters built
// here carry it, which is how Resize and Format reach that processor.
constexpr uint32_t kKind = 9;

// The defaults give 50 blocks of 8 sectors, 400 sectors in all. Block numbers in `used` must stay
// below `blocks`.
struct Layout {
  uint32_t sectorsPerBlock = 8;
  uint32_t blocks = 50;
  std::set<uint32_t> used;
  int bitmapReads = 0;
};
// The factory function takes no arguments, so processors pick up their layout here. The fixture's
// constructor resets it before each test.
Layout gLayout;

// Reads its geometry from the layout; its used blocks are the layout's.
class TestNoResizeProcessor : public NoResizeFSProcessor {
 public:
  uint32_t GetFSType() const override { return kKind; }
  void ReadSuperblock() override {
    sectorsPerBlock_ = gLayout.sectorsPerBlock;
    blockCount_ = gLayout.blocks;
    freeBlocks_ = gLayout.blocks - static_cast<uint32_t>(gLayout.used.size());
    fsSize_ = static_cast<uint64_t>(gLayout.blocks) * gLayout.sectorsPerBlock;
  }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  // Sizes the bitmap from blockCount_, so ReadSuperblock has to run first. The counter lets a test
  // show that a copy did not ask for the bitmap.
  void GetBitmap(Bitmap& bitmap) override {
    ++gLayout.bitmapReads;
    bitmap.Reset(blockCount_);
    for (uint32_t b : gLayout.used) bitmap.Set(b, true);
  }
};

FSProcessor* CreateTestProcessor() { return new TestNoResizeProcessor; }

class NoResize : public ::testing::Test {
 protected:
  // The initialisers save both registrations before the body replaces the factory, so the
  // destructor can put them back for later tests in the process.
  NoResize() : previous_(GetProcessorFactory(kKind)), previousGlance_(GetProcessorGlance(kKind)) {
    SetProcessorFactory(kKind, &CreateTestProcessor);
    gLayout = Layout();
    gLayout.used = {0, 1, 2, 10, 49};
  }
  ~NoResize() override { SetProcessorFactory(kKind, previous_, previousGlance_); }

  // Puts a known pattern on the disk and returns it for comparison. The direction check reads the
  // first and last entries of Writes(), so it relies on Put leaving none there.
  static std::vector<uint8_t> Fill(SparseMemoryDisk& disk, uint64_t first, uint64_t sectors, uint8_t seed) {
    std::vector<uint8_t> data(sectors * disk.GetSectorSize());
    // i * 13 alone repeats every 256 bytes, which would make all 512-byte sectors equal. The shift
    // adds one per sector, so neighbours differ and the pattern recurs only after 256 sectors.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    disk.Put(first * disk.GetSectorSize(), data.data(), data.size());
    return data;
  }
  static std::vector<uint8_t> Get(SparseMemoryDisk& disk, uint64_t first, uint64_t sectors) {
    std::vector<uint8_t> data(sectors * disk.GetSectorSize());
    EXPECT_FALSE(disk.IoOp(Fdisk::DiskOp::Read, first, data.data(), sectors).Failed());
    return data;
  }
  // Leaves block size and file system size unset. The record holds a bare pointer, so the disk
  // must outlive it.
  static PartitionInformation Record(SparseMemoryDisk& disk, uint64_t start, uint64_t size) {
    PartitionInformation r;
    r.Drive = &disk;
    r.SectorSize = disk.GetSectorSize();
    r.Start = start;
    r.Size = size;
    r.FSType = kKind;
    return r;
  }
  Common::Error Copy(PartitionInformation& destination, const PartitionInformation& source,
                     uint32_t blockSize = 0) {
    OperationParameters parameters(kKind);
    parameters.BlockSize = blockSize;
    uint8_t damaged = 0;
    return Resize(destination, source, parameters, &damaged);
  }
  // The blocks of `image` (a region's bytes) that are used, from `data`,
  // the rest zero.
  static std::vector<uint8_t> UsedOnly(const std::vector<uint8_t>& data, uint64_t blockBytes) {
    // Unwritten sectors of a fresh target read as zeros, so a match with this image also shows
    // that no unused block was copied.
    std::vector<uint8_t> out(data.size(), 0);
    for (uint32_t b : gLayout.used)
      std::memcpy(out.data() + b * blockBytes, data.data() + b * blockBytes, blockBytes);
    return out;
  }

  ProcessorFactory previous_;
  ProcessorGlance previousGlance_;
};

TEST_F(NoResize, AForwardCopyToAnotherDriveMovesTheUsedBlocksOnly) {
  SparseMemoryDisk from(512, 2000), to(512, 2000);
  const std::vector<uint8_t> data = Fill(from, 100, 400, 3);
  PartitionInformation destination = Record(to, 0, 400);
  const Common::Error error = Copy(destination, Record(from, 100, 400));
  ASSERT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  EXPECT_EQ(Get(to, 0, 400), UsedOnly(data, 8 * 512));
  // Summing counts makes the check independent of how writes are grouped: five used blocks of 8
  // sectors are 40 sectors.
  uint64_t written = 0;
  for (const auto& w : to.Writes()) written += w.count;
  EXPECT_EQ(written, 5u * 8);
  EXPECT_EQ(destination.FSSize, 400u);
  EXPECT_EQ(destination.BlockSize, 8u);
}

// More used blocks than one batch holds, so the order of the batches shows.
// The destination is reached through the disk itself and through a view
// whose sector s is the disk's s - 1000: where the blocks lie on the disk
// decides the direction, not which object carries them.
TEST_F(NoResize, OnOneDriveMovingUpOverItselfCopiesBackwards) {
  gLayout.sectorsPerBlock = 1;
  gLayout.blocks = 20000;
  gLayout.used.clear();
  for (uint32_t b = 0; b < 20000; ++b)
    if (b % 7 != 3) gLayout.used.insert(b);
  // 19999 is a multiple of 7, so the loop put it in. Without it the last used block is 19998, one
  // short of the volume's end.
  gLayout.used.erase(19999);
  // The source starts at 100, so its last used block lies on sector 20098. A target at 20098 puts
  // block 0 on it, which a forward copy would destroy before reading. A target at 20099 touches no
  // used source block, so forwards is right although the regions still overlap.
  struct Case {
    const char* what;
    uint64_t to;  // on the disk
    bool backwards;
  } cases[] = {{"up by one sector", 101, true},         {"up by half", 10100, true},
               {"up inside the last used block", 100 + 19998, true}, {"up beyond the used blocks", 100 + 19999, false},
               {"down", 20, false},                      {"down by one", 99, false}};
  // Through the view, the "down" target 20 becomes sector 1020, above the source's 100. Comparing
  // the two start numbers alone would pick the wrong direction.
  for (const uint64_t viewOffset : {uint64_t(0), uint64_t(1000)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (viewOffset != 0 ? ", through a view" : ""));
      const Fdisk::WiseObject<SparseMemoryDisk> held(new SparseMemoryDisk(512, 50000));
      SparseMemoryDisk& disk = *held;
      Fdisk::SimpleDiskRelative view(Fdisk::WiseObject<Fdisk::SimpleDisk>(held), viewOffset);
      const std::vector<uint8_t> data = Fill(disk, 100, 20000, 9);
      PartitionInformation destination = Record(disk, c.to + viewOffset, 20000);
      if (viewOffset != 0) destination.Drive = &view;
      ASSERT_FALSE(Copy(destination, Record(disk, 100, 20000)).Failed());
      const std::vector<uint8_t> copied = Get(disk, c.to, 20000);
      for (uint32_t b : gLayout.used)
        ASSERT_EQ(std::memcmp(copied.data() + b * 512, data.data() + b * 512, 512), 0) << "block " << b;
      std::vector<uint64_t> writes;
      for (const auto& w : disk.Writes()) writes.push_back(w.first);
      // With a single write, front and back would be the same entry and the forward cases would
      // pass without showing any order.
      ASSERT_GE(writes.size(), 2u);
      EXPECT_EQ(writes.front() > writes.back(), c.backwards);
    }
  }
}

TEST_F(NoResize, CopyingOntoItselfReadsNoBitmapAndAnEmptyVolumeCopiesNothing) {
  const Fdisk::WiseObject<SparseMemoryDisk> held(new SparseMemoryDisk(512, 2000));
  SparseMemoryDisk& disk = *held;
  SparseMemoryDisk other(512, 2000);
  // Its own place, also when reached through a view 1000 sectors later.
  Fdisk::SimpleDiskRelative view(Fdisk::WiseObject<Fdisk::SimpleDisk>(held), 1000);
  PartitionInformation same = Record(disk, 100, 400);
  ASSERT_FALSE(Copy(same, Record(disk, 100, 400)).Failed());
  same = Record(disk, 1100, 400);
  same.Drive = &view;
  ASSERT_FALSE(Copy(same, Record(disk, 100, 400)).Failed());
  // Checked before the copy to the other disk below, which is a real copy and may read the bitmap.
  EXPECT_EQ(gLayout.bitmapReads, 0);
  EXPECT_TRUE(disk.Writes().empty());

  gLayout.used.clear();
  PartitionInformation destination = Record(other, 0, 400);
  ASSERT_FALSE(Copy(destination, Record(disk, 100, 400)).Failed());
  EXPECT_TRUE(other.Writes().empty());
}

TEST_F(NoResize, DestinationsAndParametersThatAreRefused) {
  SparseMemoryDisk disk(512, 2000), other(512, 2000);
  // 392 sectors are 49 blocks, one short of the volume's 50.
  PartitionInformation smaller = Record(other, 0, 392);
  EXPECT_EQ(Copy(smaller, Record(disk, 100, 400)).Code(), 0x70008u);
  PartitionInformation exact = Record(other, 0, 400);
  EXPECT_FALSE(Copy(exact, Record(disk, 100, 400)).Failed());
  PartitionInformation blocks = Record(other, 0, 400);
  // The volume's blocks have 8 sectors, so asking for 4 is refused while asking for 8 is accepted.
  EXPECT_EQ(Copy(blocks, Record(disk, 100, 400), 4).Code(), 0x70008u);
  EXPECT_FALSE(Copy(blocks, Record(disk, 100, 400), 8).Failed());
  PartitionInformation format = Record(other, 0, 400);
  EXPECT_EQ(resizer::Format(format, OperationParameters(kKind)).Code(), 0x70007u);
}

TEST_F(NoResize, FourKilobyteBlocksOnFourKilobyteSectorsTakeOneSectorEach) {
  SparseMemoryDisk from(512, 2000), to(4096, 200);
  const std::vector<uint8_t> data = Fill(from, 100, 400, 21);
  // 400 sectors of 512 bytes fill 50 sectors of 4096, so 60 leave room to spare.
  PartitionInformation destination = Record(to, 10, 60);
  const Common::Error error = Copy(destination, Record(from, 100, 400));
  ASSERT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  EXPECT_EQ(destination.BlockSize, 1u);
  EXPECT_EQ(destination.FSSize, 50u);
  EXPECT_EQ(Get(to, 10, 50), UsedOnly(data, 4096));
  // 4096-byte blocks do not fit 1024-byte ones.
  gLayout.sectorsPerBlock = 1;
  // Blocks are now 512 bytes, an eighth of a target sector, so no whole number of target sectors
  // makes up one block. The volume would still need just 50 of the 60 sectors, so room is not what
  // causes the refusal.
  gLayout.blocks = 400;
  gLayout.used = {3};
  PartitionInformation again = Record(to, 100, 60);
  EXPECT_EQ(Copy(again, Record(from, 100, 400)).Code(), 0x70008u);
}

}  // namespace
