// Space a format leaves zero: a drive clears a range in place or writes its
// zeros, and either way the range reads zero and nothing around it moves;
// a new volume's inode tables and journal read zero wherever it puts no
// inode or journal superblock, over space that held other bytes before.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;
using RawImageSupport::Pattern;
using RawImageSupport::ReadBytes;
using RawImageSupport::Region;
using RawImageSupport::Truncate;
using RawImageSupport::WriteBytes;

// Fills an image file with a known pattern, lets a simulated disk act on it, then reads the file
// back and checks it byte by byte. The first two tests call ZeroSectors directly, on ranges it
// must clear and on ranges it must refuse. The third goes through resizer::Format and lets
// dumpe2fs and debugfs locate the areas that must read zero, with e2fsck as the last word. Each
// row rewrites the whole image first, so rows can share one file without carrying results over.
constexpr uint64_t kMiB = 1024 * 1024;
// Kind numbers passed to OperationParameters; kExt3 also decides whether inode 8 and the journal
// are looked at.
constexpr uint32_t kExt3 = 5;
constexpr uint32_t kExt2 = 6;

TestSupport::FileSimpleDisk::Options DiskOptions(uint32_t sectorSize, bool inPlace, bool writable = true) {
  TestSupport::FileSimpleDisk::Options options;
  options.sectorSize = sectorSize;
  options.writable = writable;
  // Selects the clearing path; when it is false the tests require ZeroedInPlace() to stay 0.
  options.zeroInPlace = inPlace;
  return options;
}

// Counts the bytes of [begin, end) that are not zero and those outside it
// that differ from `before`.
struct Changes {
  uint64_t nonZeroInside = 0;
  uint64_t changedOutside = 0;
};

// `end` is exclusive, and `before` must be at least as long as `now`, since both are indexed by
// the same offset.
Changes Compare(const std::vector<uint8_t>& before, const std::vector<uint8_t>& now, uint64_t begin, uint64_t end) {
  Changes c;
  for (uint64_t i = 0; i < now.size(); ++i) {
    if (i >= begin && i < end)
      c.nonZeroInside += now[i] != 0;
    else
      c.changedOutside += now[i] != before[i];
  }
  return c;
}

TEST(Ext2ZeroedSpace, ARangeReadsZeroAndNothingAroundItChanges) {
  // The second row is 4101 sectors, 2 MiB and 2560 bytes, so requests of at most 1 MiB need three
  // or more. The third starts at 16307 and ends exactly at 16384, the sector count of the 8 MiB
  // image.
  struct Row {
    const char* name;
    uint32_t sectorSize;
    uint64_t first, count;
  } rows[] = {
      {"first sector", 512, 0, 1},
      {"odd start, several chunks of the written form", 512, 3, 2 * 2048 + 5},
      {"up to the last sector", 512, 8 * 2048 - 77, 77},
      {"4096-byte sectors", 4096, 5, 300},
  };
  const uint64_t total = 8 * kMiB;
  TestSupport::TempDir dir("ext2-zeroed-range");
  const std::string image = dir / "zero.img";
  const std::vector<uint8_t> pattern = Pattern(total, 5);
  for (const Row& row : rows) {
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (inPlace ? ", in place" : ", written"));
      Truncate(image, total);
      WriteBytes(image, 0, pattern);
      // The pattern went straight to the file before this disk existed, so the request log holds
      // the work of ZeroSectors alone.
      TestSupport::FileSimpleDisk disk(image, DiskOptions(row.sectorSize, inPlace));
      const Common::Error error = disk.ZeroSectors(row.first, row.count);
      ASSERT_FALSE(error.Failed()) << TextOf(error);
      // Sectors become byte offsets here: first 5 and count 300 at 4096 bytes give [20480,
      // 1249280).
      const Changes c = Compare(pattern, ReadBytes(image, 0, total), row.first * row.sectorSize,
                                (row.first + row.count) * row.sectorSize);
      EXPECT_EQ(c.nonZeroInside, 0u);
      EXPECT_EQ(c.changedOutside, 0u);
      // Logged as writes that cover the range exactly, in order.
      uint64_t next = row.first;
      // `next` is where the following request must start, so a gap, an overlap or a swapped order
      // fails. An empty log fails after the loop, because `next` would still be row.first.
      for (const auto& request : disk.Requests()) {
        EXPECT_EQ(request.op, Fdisk::DiskOp::Write);
        EXPECT_EQ(request.first, next);
        next += request.count;
        if (!inPlace) EXPECT_LE(request.count * row.sectorSize, kMiB);
      }
      EXPECT_EQ(next, row.first + row.count);
      if (!inPlace) EXPECT_EQ(disk.ZeroedInPlace(), 0u);
    }
  }
}

TEST(Ext2ZeroedSpace, RefusedRangesChangeNothing) {
  const uint64_t total = 4 * kMiB;
  TestSupport::TempDir dir("ext2-zeroed-refused");
  const std::string image = dir / "zero.img";
  const std::vector<uint8_t> pattern = Pattern(total, 9);
  // The image has 8192 sectors. The first row asks for 8188 to 8192, one too many, and even the
  // four that exist must stay as they were. The failing sector is the first of its range, so no
  // earlier sector can have been zeroed when the error comes.
  struct Row {
    const char* name;
    bool writable;
    uint64_t first, count;
    uint64_t failing;  // a sector that fails every request, or ~0
  } rows[] = {
      {"past the end", true, total / 512 - 4, 5, ~0ull},
      {"beyond the end", true, total / 512 + 1, 1, ~0ull},
      {"read-only device", false, 16, 64, ~0ull},
      {"failing sector at the start", true, 100, 50, 100},
  };
  for (const Row& row : rows) {
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (inPlace ? ", in place" : ", written"));
      Truncate(image, total);
      WriteBytes(image, 0, pattern);
      TestSupport::FileSimpleDisk disk(image, DiskOptions(512, inPlace, row.writable));
      if (row.failing != ~0ull) disk.FailSector(row.failing);
      EXPECT_TRUE(disk.ZeroSectors(row.first, row.count).Failed());
      EXPECT_TRUE(ReadBytes(image, 0, total) == pattern);
    }
  }
}

// The inode numbers a new volume fills: the root, lost+found and, on
// ext3, the journal.
bool FilledInode(uint32_t number, uint32_t kind) { return number == 2 || number == 11 || (kind == kExt3 && number == 8); }

TEST(Ext2ZeroedSpace, NewInodeTablesAndJournalReadZeroOverOldBytes) {
  struct Row {
    const char* name;
    uint32_t kind;
    uint32_t sectorSize;
    bool inPlace;
  } rows[] = {
      {"ext3, cleared in place", kExt3, 512, true},
      {"ext3, zeros written", kExt3, 512, false},
      {"ext2 on 4096-byte sectors, cleared in place", kExt2, 4096, true},
  };
  const uint64_t total = 48 * kMiB;
  TestSupport::TempDir dir("ext2-zeroed-format");
  const std::string image = dir / "format.img";
  const std::vector<uint8_t> pattern = Pattern(total, 21);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Truncate(image, total);
    WriteBytes(image, 0, pattern);
    resizer::RegisterProcessors();
    {
      // The enclosing scope destroys the disk before the host tools open the image by its path.
      TestSupport::FileSimpleDisk disk(image, DiskOptions(row.sectorSize, row.inPlace));
      resizer::PartitionInformation record = Region(&disk, 0, total / row.sectorSize, 0);
      // BlockSize counts sectors, not bytes: 2 of 512 make 1024-byte blocks, 1 of 4096 makes
      // 4096-byte blocks.
      resizer::OperationParameters parameters(row.kind);
      // 1 KiB blocks on 512-byte sectors make several groups.
      parameters.BlockSize = row.sectorSize == 512 ? 2 : 1;
      const Common::Error error = resizer::Format(record, parameters);
      ASSERT_FALSE(error.Failed()) << TextOf(error);
      if (!row.inPlace) EXPECT_EQ(disk.ZeroedInPlace(), 0u);
    }
    const auto fields = DumpFields(image);
    const uint64_t blockSize = Number(fields, "Block size");
    const uint64_t inodeSize = Number(fields, "Inode size");
    const uint64_t inodesPerGroup = Number(fields, "Inodes per group");
    // Every group's inode table, as dumpe2fs places it.
    const std::string groups = TestSupport::ToolOutput({"dumpe2fs", image});
    const std::regex table("Inode table at ([0-9]+)-([0-9]+)");
    uint32_t group = 0;
    uint64_t nonZero = 0;
    // The iterator refers to both `groups` and `table`, so neither may be a temporary. `group`
    // follows the order of the listing and feeds the inode number below.
    for (std::sregex_iterator it(groups.begin(), groups.end(), table), end; it != end; ++it, ++group) {
      const uint64_t first = std::stoull((*it)[1]), last = std::stoull((*it)[2]);
      // `last` is inclusive. Equality means the table has no slack after its last inode, so the
      // slot loop covers every byte of it.
      EXPECT_EQ((last - first + 1) * blockSize, inodesPerGroup * inodeSize);
      const std::vector<uint8_t> bytes = ReadBytes(image, first * blockSize, (last - first + 1) * blockSize);
      for (uint64_t slot = 0; slot < inodesPerGroup; ++slot) {
        // Inode numbers start at 1: in group 0, slot 1 is inode 2, slot 7 is inode 8 and slot 10
        // is inode 11.
        if (FilledInode(static_cast<uint32_t>(group * inodesPerGroup + slot + 1), row.kind)) continue;
        for (uint64_t b = 0; b < inodeSize; ++b) nonZero += bytes[slot * inodeSize + b] != 0;
      }
    }
    // 48 MiB is 49152 blocks of 1 KiB, and one bitmap block covers at most 8192 of them, so
    // several groups must exist. With 4096-byte blocks the 12288 blocks fit in one group. The
    // check also fails if the pattern matched no line at all.
    EXPECT_GE(group, row.sectorSize == 512 ? 2u : 1u);
    EXPECT_EQ(nonZero, 0u);
    if (row.kind == kExt3) {
      // The journal as e2fsprogs reads it: its superblock, then zeros.
      const std::string journal = dir / "journal";
      // debugfs reads a number in angle brackets as an inode, so this copies the journal's content
      // to a host file.
      TestSupport::ToolOutput({"debugfs", "-R", "dump <8> " + journal, image});
      const std::vector<uint8_t> log = ReadBytes(journal, 0, FileSize(journal));
      // Without a byte past the first block the zero count below would pass having checked
      // nothing.
      ASSERT_GT(log.size(), blockSize);
      // The journal keeps its fields big-endian, unlike the little-endian ext2 structures around
      // it.
      EXPECT_EQ(Common::GetBE32(log.data()), 0xC03B3998u);
      uint64_t logNonZero = 0;
      for (uint64_t i = blockSize; i < log.size(); ++i) logNonZero += log[i] != 0;
      EXPECT_EQ(logNonZero, 0u);
    }
    // -f checks even a volume marked clean, and -n answers no to every repair, so the image stays
    // as formatted.
    const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fn", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
  }
}

}  // namespace
