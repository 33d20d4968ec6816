// Plans of new and copied volumes without a byte written: the block size
// chosen for a region, the journal grown with the volume, the journal a
// copy drops or gains, and the start a copy onto its own drive moves by
// so that its blocks stay aligned with the source's.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kExt3 = 5;
constexpr uint32_t kExt2 = 6;

// Sizes come in three units: bytes and expectedBlockSize are bytes, blockSizeSectors and
// smallVolumeBlockSize are sectors, and expectedJournal is file system blocks. A
// smallVolumeBlockSize of 4 with 512-byte sectors asks for 2048-byte blocks; 0 asks for nothing.
struct PlanCase {
  const char* name;
  uint32_t kind;
  uint64_t bytes;
  uint32_t sectorSize;
  uint32_t blockSizeSectors;
  uint32_t smallVolumeBlockSize;
  bool minimize;
  uint32_t expectedBlockSize;
  uint32_t expectedJournal;
};

TEST(Ext2FormatPlan, BlockSizeAndJournalFollowTheRegion) {
  const PlanCase cases[] = {
      {"600 MiB takes 4 KiB blocks", kExt2, 600 * kMiB, 512, 0, 0, false, 4096, 0},
      {"400 MiB takes 1 KiB blocks", kExt2, 400 * kMiB, 512, 0, 0, false, 1024, 0},
      {"400 MiB asked for 2 KiB", kExt2, 400 * kMiB, 512, 0, 4, false, 2048, 0},
      {"400 MiB asked for 4 KiB", kExt2, 400 * kMiB, 512, 0, 8, false, 4096, 0},
      {"400 MiB asked for 8 KiB, more than a small volume gets", kExt2, 400 * kMiB, 512, 0, 16, false, 1024, 0},
      {"400 MiB asked for 1.5 KiB", kExt2, 400 * kMiB, 512, 0, 3, false, 1024, 0},
      {"600 MiB minimized keeps 1 KiB", kExt2, 600 * kMiB, 512, 0, 0, true, 1024, 0},
      {"8 GiB never takes 8 KiB unasked", kExt2, 8192 * kMiB, 512, 0, 0, false, 4096, 0},
      {"4096-byte sectors make one-sector blocks", kExt2, 64 * kMiB, 4096, 0, 0, false, 4096, 0},
      {"32767 blocks keep the first journal", kExt3, 32767ull * 4096, 512, 8, 0, false, 4096, 1024},
      {"100000 blocks grow it to 4096", kExt3, 100000ull * 4096, 512, 8, 0, false, 4096, 4096},
      {"300000 blocks grow it to 8192", kExt3, 300000ull * 4096, 512, 8, 0, false, 4096, 8192},
      {"a minimized volume keeps the first journal", kExt3, 300000ull * 4096, 512, 8, 0, true, 4096, 1024},
  };
  resizer::RegisterProcessors();
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since CalculateFormat reads the region from it and writes the
    // plan back into it.
    resizer::PartitionInformation record;
    record.SectorSize = c.sectorSize;
    record.Size = c.bytes / c.sectorSize;
    resizer::OperationParameters p(c.kind);
    p.BlockSize = c.blockSizeSectors;
    p.SmallVolumeBlockSize = c.smallVolumeBlockSize;
    p.MinimizeSize = c.minimize ? 1 : 0;
    const Common::Error e = resizer::CalculateFormat(record, p);
    // A failed plan ends the whole test here, so the cases after it do not run.
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    EXPECT_EQ(record.FSType, c.kind);
    // The record holds its block size in sectors: 8 * 512 and 1 * 4096 both come to 4096 bytes.
    EXPECT_EQ(record.BlockSize * c.sectorSize, c.expectedBlockSize);
    EXPECT_EQ(record.JournalSize, c.expectedJournal);
    EXPECT_LE(record.FSSize, record.Size);
    // FSSize is in sectors and covers whole blocks, so a region's tail shorter than a block would
    // stay outside it.
    EXPECT_EQ(record.FSSize, record.BlockCount * record.BlockSize);
    // A minimized plan is cut down until no block is free, so its block count cannot be told from
    // the region; otherwise the blocks fill it, 600 MiB / 4096 = 153600.
    if (c.minimize) {
      EXPECT_EQ(record.FreeBlockCount, 0u);
    } else {
      EXPECT_EQ(record.BlockCount, c.bytes / c.expectedBlockSize);
      EXPECT_GT(record.FreeBlockCount, 0u);
    }
  }
}

// A source read from a mke2fs volume, and a destination planned from it
// with or without a drive.
struct CopyPlan {
  explicit CopyPlan(const std::string& image, uint32_t sourceKind, uint64_t start = 0)
      : disk(image, 512, false) {
    if (sourceKind == kExt3)
      source.reset(new resizer::Ext3fsProcessor);
    else
      source.reset(new resizer::Ext2fsProcessor);
    // The source's region runs from `start` to the end of the image and may be longer than the
    // volume in it: a 40 MiB image with start 3 gives 81917 sectors. The placement comes first
    // because the reads below go through it, and the superblock comes before the structures whose
    // layout it describes.
    source->SetPlacement(&disk, 512, start, disk.SectorCount() - start, nullptr, nullptr, nullptr, nullptr);
    source->ReadSuperblock();
    source->ReadControlStructures(0, nullptr);
  }
  // Makes a new destination on each call, so one source serves several plans. The caller owns the
  // result; when CalculateParameters throws, the destination is freed and the exception passes
  // through.
  std::unique_ptr<resizer::Ext2fsProcessor> Plan(uint32_t kind, uint64_t sectors,
                                                 const resizer::OperationParameters& p, bool onDrive = false,
                                                 uint64_t start = 0) {
    std::unique_ptr<resizer::Ext2fsProcessor> destination(kind == kExt3 ? new resizer::Ext3fsProcessor
                                                                        : new resizer::Ext2fsProcessor);
    // Without a drive the destination shares no place with the source, so only a caller that
    // passes onDrive tests overlap.
    destination->SetPlacement(onDrive ? &disk : nullptr, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
    destination->CalculateParameters(p, source.get());
    return destination;
  }
  // Declared before `source`, which keeps a pointer to it: members are destroyed in reverse order,
  // so the disk outlives the processor that uses it.
  TestSupport::FileSimpleDisk disk;
  std::unique_ptr<resizer::Ext2fsProcessor> source;
};

// Returns the record by value because callers pass the result of Plan directly, and that processor
// is gone at the end of the statement.
resizer::PartitionInformation InformationOf(resizer::FSProcessor& p) {
  resizer::PartitionInformation r;
  p.GetPartitionInformation(r);
  return r;
}

// Counts the journal with its indirect blocks, where JournalSize counts its data blocks alone.
uint32_t JournalBlocksOf(const resizer::PartitionInformation& r) {
  return Common::GetLE32(r.PrivatePart + 8);
}

TEST(Ext2FormatPlan, ACopyDropsOrGainsTheJournal) {
  TestSupport::TempDir dir("ext2-plan-journal");
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint64_t bytes;
    uint32_t grown;
  } cases[] = {{"1 KiB blocks, a small volume", 1024, 32 * kMiB, 1024},
               {"4 KiB blocks, 100000 of them", 4096, 100000ull * 4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4 MiB journal is 4096 blocks of 1 KiB or 1024 blocks of 4 KiB, in both cases not the size
    // a gained journal gets (1024 and 4096). A kept journal that was sized afresh would therefore
    // fail the comparison with the source.
    const std::string ext3 = MakeImage(dir.Path(), "ext3.img", c.bytes,
                                       {"-t", "ext3", "-b", std::to_string(c.blockSize), "-I", "256", "-J", "size=4"});
    const std::string ext2 =
        MakeImage(dir.Path(), "ext2.img", c.bytes,
                  {"-t", "ext2", "-b", std::to_string(c.blockSize), "-I", "256", "-O", "^resize_inode"});
    const resizer::OperationParameters p3(kExt3), p2(kExt2);
    // The destination is as large as the source, which leaves the journal as the difference
    // between the free counts compared below.
    const uint64_t sectors = c.bytes / 512;

    CopyPlan fromExt3(ext3, kExt3);
    const resizer::PartitionInformation source = InformationOf(*fromExt3.source);
    const resizer::PartitionInformation kept = InformationOf(*fromExt3.Plan(kExt3, sectors, p3));
    const resizer::PartitionInformation dropped = InformationOf(*fromExt3.Plan(kExt2, sectors, p2));
    EXPECT_EQ(kept.JournalSize, source.JournalSize);
    EXPECT_EQ(JournalBlocksOf(kept), JournalBlocksOf(source));
    EXPECT_EQ(dropped.JournalSize, 0u);
    EXPECT_EQ(dropped.FreeBlockCount, kept.FreeBlockCount + JournalBlocksOf(source));

    CopyPlan fromExt2(ext2, kExt2);
    const resizer::PartitionInformation plain = InformationOf(*fromExt2.Plan(kExt2, sectors, p2));
    const resizer::PartitionInformation gained = InformationOf(*fromExt2.Plan(kExt3, sectors, p3));
    EXPECT_EQ(gained.JournalSize, c.grown);
    // Data blocks plus the indirect blocks that map them.
    const uint32_t perBlock = c.blockSize / 4;
    // An inode maps its first 12 blocks directly and the rest through indirect blocks of perBlock
    // pointers, rounded up. For 1024 blocks of 1 KiB that is (1012 + 255) / 256 = 4.
    const uint32_t single = (c.grown - 12 + perBlock - 1) / perBlock;
    // One indirect block hangs on the inode itself; more of them need a double indirect block to
    // point to the others, hence one extra. The 1 KiB case comes to 4 + 1 = 5, so its journal
    // takes 1029 blocks.
    const uint32_t indirects = single == 1 ? 1 : single + 1;
    EXPECT_EQ(JournalBlocksOf(gained), c.grown + indirects);
    EXPECT_EQ(plain.FreeBlockCount, gained.FreeBlockCount + c.grown + indirects);
  }
}

// A plan from a volume keeps the volume's group size, and its inode tables
// unless an inode ratio is asked for; a single group that spans just its
// volume had its size from the volume and gives way to the block size's.
TEST(Ext2FormatPlan, APlanFromAVolumeKeepsItsGroupSize) {
  TestSupport::TempDir dir("ext2-plan-groups");
  struct Case {
    const char* name;
    uint64_t sourceMiB;
    std::vector<std::string> options;
    uint64_t targetMiB;
    uint32_t bytesPerInode;
    // In blocks of 1 KiB. 8192 is the number of bits in a one-block bitmap, 8 * 1024, and so the
    // most blocks a group can have; the 3072 of the last row is 3 MiB in such blocks.
    uint32_t expectedPerGroup;
    bool keepsInodesPerGroup;
  } cases[] = {
      {"groups of 7000 grown", 20, {"-g", "7000"}, 40, 0, 7000, true},
      {"groups of 7000 down to one", 20, {"-g", "7000"}, 6, 0, 7000, true},
      {"groups of 7000 with an inode ratio asked for", 20, {"-g", "7000"}, 40, 16384, 7000, false},
      {"mkfs's one group of 8192 blocks grown", 3, {}, 40, 0, 8192, true},
      {"one group just the volume's size grown", 3, {"-g", "3072"}, 40, 0, 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"-t", "ext3", "-b", "1024"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const std::string image = MakeImage(dir.Path(), "groups.img", c.sourceMiB * kMiB, options);
    CopyPlan plan(image, kExt3);
    resizer::OperationParameters p(kExt3);
    p.BytesPerInode = c.bytesPerInode;
    const std::unique_ptr<resizer::Ext2fsProcessor> planned = plan.Plan(kExt3, c.targetMiB * kMiB / 512, p);
    EXPECT_EQ(planned->BlocksPerGroup(), c.expectedPerGroup);
    // Checks both ways: a row with false demands a different number of inodes per group and does
    // not merely allow one.
    EXPECT_EQ(planned->InodesPerGroup() == plan.source->InodesPerGroup(), c.keepsInodesPerGroup)
        << planned->InodesPerGroup() << " inodes per group, " << plan.source->InodesPerGroup() << " in the source";
  }
}

// A copy onto an overlapping place of the same drive keeps its blocks on
// the source's block boundaries: a start 3 sectors off moves forward, one
// at sector 0 cannot, and DisableFitting forbids the move.
TEST(Ext2FormatPlan, AnOverlappingCopyMovesItsStartToTheSourcesBlockBoundary) {
  TestSupport::TempDir dir("ext2-plan-overlap");
  const std::string volume = MakeImage(dir.Path(), "volume.img", 32 * kMiB, {"-t", "ext2", "-b", "4096"});
  const std::string image = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(40 * kMiB), image});
  // notrunc keeps the image at 40 MiB, and sparse may skip zero blocks because the new image
  // already reads as zeros there. The volume then lies at sectors 3 to 65538.
  TestSupport::ToolOutput(
      {"dd", "if=" + volume, "of=" + image, "bs=512", "seek=3", "conv=notrunc,sparse", "status=none"});
  const std::string before = Sha256(image);
  const uint64_t sectors = 32 * kMiB / 512;
  {
    CopyPlan plan(image, kExt2, 3);
    resizer::OperationParameters p(kExt2);
    // Blocks of 4 KiB are 8 sectors, so the source's boundaries are at sectors 3, 11, 19 and so
    // on; from 8 the next one is 11.
    const auto moved = plan.Plan(kExt2, sectors, p, true, 8);
    EXPECT_EQ(moved->StartSector(), 11u) << "from sector 8, 3 more to sit on the source's boundaries";
    // The end of the region stays where it was, so moving the start by 3 takes 3 sectors from the
    // length: 65533 remain, room for 8191 whole blocks.
    EXPECT_EQ(moved->PlacementSize(), sectors - 3);
    EXPECT_LE(moved->FileSystemSize(), sectors - 3);
    for (const auto& [name, start, disable] :
         std::vector<std::tuple<std::string, uint64_t, uint8_t>>{{"at sector 0", 0, 0}, {"fitting disabled", 8, 1}}) {
      SCOPED_TRACE(name);
      p.DisableFitting = disable;
      // Only ResizeImpossible counts as the refusal; an exception of another type leaves the try
      // block and fails the test.
      try {
        plan.Plan(kExt2, sectors, p, true, start);
        ADD_FAILURE() << "the plan was accepted";
      } catch (const resizer::ResizeImpossible&) {
      }
    }
    // The loop changed the shared parameters and left fitting disabled. Sector 19 is 3 + 2 * 8, so
    // this plan has nothing to move even with fitting allowed.
    p.DisableFitting = 0;
    const auto aligned = plan.Plan(kExt2, sectors, p, true, 19);
    EXPECT_EQ(aligned->StartSector(), 19u) << "already on a boundary";
    // Catches a write that put back the bytes already there, which the hash below could not show.
    for (const auto& request : plan.disk.Requests()) EXPECT_NE(request.op, Fdisk::DiskOp::Write);
  }
  // Taken after the block has closed, when the plan and its disk are gone.
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
