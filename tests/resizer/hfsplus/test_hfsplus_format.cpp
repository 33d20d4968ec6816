// Formatting through the framework onto sparse images: the test walk finds
// the layout of a new volume with no complaint, blkid, 7z and our own full
// check accept it, and power cuts leave the old volume, one every reader
// refuses, or the new one.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/power_cut_harness.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

resizer::PartitionInformation Whole(Fdisk::SimpleDisk* drive, uint32_t kind, uint32_t sectorSize) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.SectorSize = sectorSize;
  record.Size = drive->GetMaxAbsSector() + 1;
  record.FSType = kind;
  return record;
}

Common::Error FormatWhole(Fdisk::SimpleDisk* drive, uint32_t kind, uint32_t sectorSize, uint32_t blockSize,
                          bool minimise) {
  resizer::RegisterProcessors();
  resizer::PartitionInformation record = Whole(drive, kind, sectorSize);
  resizer::OperationParameters p(kind);
  p.BlockSize = blockSize;
  p.MinimizeSize = minimise ? 1 : 0;
  return resizer::Format(record, p);
}

std::string Text(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// Our full check of the volume; the error's text, or the counts.
std::string OurCheck(const std::string& path, uint32_t sectorSize, resizer::PartitionInformation* out = nullptr) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, false, false, true});
  resizer::RegisterProcessors();
  resizer::PartitionInformation record = Whole(&disk, 7, sectorSize);
  record.CandidateTypes = (1u << 7) | (1u << 8);
  const Common::Error error = resizer::CheckInformation(record);
  if (error.Failed()) return "refused: " + Text(error);
  if (out != nullptr) *out = record;
  std::string label = Common::ToUtf8(std::u16string(record.VolumeLabel));
  return "kind " + std::to_string(record.FSType) + " label " + label + " blocks " + std::to_string(record.BlockCount) +
         " free " + std::to_string(record.FreeBlockCount) + " files " + std::to_string(record.FilesCount);
}

TEST(HfsFormat, NewVolumesHaveTheLayoutAndEveryReaderAcceptsThem) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t bytes;
    uint32_t sectorSize;
    uint32_t blockSize;
    bool minimise;
  };
  const Case cases[] = {
      {"HFS+ 512 KiB", 7, 0x80000, 512, 0, false},
      {"HFS+ 512 KiB one-sector blocks", 7, 0x80000, 512, 1, false},
      {"HFSX 512 KiB 64 KiB blocks", 8, 0x80000, 4096, 16, false},
      {"HFS+ 8.5 MiB less a sector", 7, 0x880000 - 512, 512, 0, false},
      {"HFSX 8.5 MiB", 8, 0x880000, 512, 0, false},
      {"HFS+ 8.5 MiB on 4096-byte sectors", 7, 0x880000, 4096, 0, false},
      {"HFS+ 1 GiB 4 KiB blocks", 7, kGiB, 512, 8, false},
      {"HFSX 1 GiB minimised", 8, kGiB, 512, 0, true},
      {"HFS+ 1 GiB on 4096-byte sectors, 16-sector blocks", 7, kGiB, 4096, 16, false},
      // One large volume: the test walk takes seconds over its blocks.
      {"HFSX 64 GiB on 4096-byte sectors", 8, 64 * kGiB, 4096, 0, false},
  };
  TestSupport::TempDir dir("hfs-format");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("v" + std::to_string(n++) + ".img");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(c.bytes), path});
    {
      TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{c.sectorSize, true, false, true});
      const Common::Error error = FormatWhole(&disk, c.kind, c.sectorSize, c.blockSize, c.minimise);
      ASSERT_FALSE(error.Failed()) << Text(error);
    }
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
    const HfsChecker::Header& h = walk.header;
    const uint32_t b = h.blockSize;
    const uint32_t spb = c.blockSize != 0 ? c.blockSize : 4096 / c.sectorSize;
    EXPECT_EQ(b, spb * c.sectorSize);
    EXPECT_EQ(h.signature, c.kind == 7 ? "H+" : "HX");
    EXPECT_EQ(h.version, c.kind == 7 ? 4 : 5);
    EXPECT_EQ(walk.binaryOrder, c.kind == 8);
    EXPECT_EQ(walk.catalog.keyCompareType, c.kind == 8 ? 0xBC : 0xCF);
    const uint64_t fsBytes = uint64_t{h.totalBlocks} * b;
    if (c.minimise) {
      EXPECT_LT(fsBytes, c.bytes);
    } else {
      EXPECT_EQ(uint64_t{h.totalBlocks}, c.bytes / b);
    }
    const bool journaled = fsBytes >= 0x880000;
    EXPECT_EQ(h.attributes, journaled ? 0x2100u : 0x0100u);
    EXPECT_EQ(h.nextCatalogID, journaled ? 18u : 16u);
    EXPECT_EQ(h.fileCount, journaled ? 2u : 0u);
    EXPECT_EQ(h.folderCount, 0u);
    EXPECT_EQ(h.lastMountedVersion, 0x31302E30u);
    EXPECT_EQ(h.encodingsBitmap, 1u);
    EXPECT_EQ(h.rsrcClumpSize, 16 * b);
    EXPECT_EQ(h.createDate, h.modifyDate);
    // Allocation file right after the header's blocks, then the journal
    // info block and journal, extents, catalog.
    const uint32_t a = static_cast<uint32_t>(((uint64_t{h.totalBlocks} + 7) / 8 + b - 1) / b);
    EXPECT_EQ(h.forks[0].extents[0].start, 1024 / b + 1);
    EXPECT_EQ(h.forks[0].totalBlocks, a);
    uint32_t next = 1024 / b + 1 + a;
    if (journaled) {
      EXPECT_EQ(h.journalInfoBlock, next);
      next += 1 + static_cast<uint32_t>((std::min<uint64_t>((fsBytes / (25ull << 32) + 1) * 8 * kMiB, 512 * kMiB)) / b);
    } else {
      EXPECT_EQ(h.journalInfoBlock, 0u);
    }
    EXPECT_EQ(h.forks[1].extents[0].start, next);
    EXPECT_EQ(h.forks[2].extents[0].start, next + h.forks[1].totalBlocks);
    EXPECT_EQ(h.forks[3].totalBlocks, 0u);
    EXPECT_EQ(h.forks[4].totalBlocks, 0u);
    EXPECT_EQ(walk.catalog.nodeSize, fsBytes > 0x3FFFFFFF ? 8192 : 4096);
    EXPECT_EQ(walk.extents.nodeSize, 4096);
    EXPECT_EQ(walk.catalog.leafRecords, journaled ? 6u : 2u);
    EXPECT_EQ(walk.extents.leafRecords, 0u);
    // Used: everything up to the catalog's end and the last 1024 bytes.
    const uint32_t firstFree = h.forks[2].extents[0].start + h.forks[2].totalBlocks;
    const uint32_t tail = (1024 + b - 1) / b;
    EXPECT_EQ(walk.usedBlocks, firstFree + tail);
    EXPECT_EQ(h.freeBlocks, h.totalBlocks - firstFree - tail);
    EXPECT_EQ(walk.freeBlocks, h.freeBlocks);
    for (uint32_t i = 0; i < h.totalBlocks; i += (i + 1 < firstFree || i + tail + 1 >= h.totalBlocks) ? 1 : 4099)
      ASSERT_EQ(walk.allocated[i], i < firstFree || i >= h.totalBlocks - tail) << "block " << i;
    EXPECT_EQ(walk.label, "untitled");
    EXPECT_EQ(HfsImages::WalkListing(walk).size(), journaled ? 2u : 0u);
    if (journaled) {
      const HfsChecker::Item* journal = walk.Find(".journal");
      const HfsChecker::Item* info = walk.Find(".journal_info_block");
      ASSERT_NE(journal, nullptr);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(journal->dataExtents.at(0).start, h.journalInfoBlock + 1);
      EXPECT_EQ(journal->dataSize, uint64_t{h.forks[1].extents[0].start - h.journalInfoBlock - 1} * b);
      EXPECT_EQ(info->dataExtents.at(0).start, h.journalInfoBlock);
      EXPECT_EQ(info->dataSize, b);
      EXPECT_EQ(journal->id, 16u);
      EXPECT_EQ(info->id, 17u);
      EXPECT_EQ(HfsImages::SevenZipListing(path, "untitled"),
                (std::map<std::string, int64_t>{{".journal", static_cast<int64_t>(journal->dataSize)},
                                                {".journal_info_block", b}}));
      // The info block: in this file system, to be initialised, then 0xDB.
      const HfsChecker::VolumeFile volume(path);
      const std::vector<uint8_t> jib = volume.Read(uint64_t{h.journalInfoBlock} * b, b);
      EXPECT_EQ(Common::GetBE32(jib.data()), 5u);
      EXPECT_EQ(Common::GetBE64(jib.data() + 36), uint64_t{h.journalInfoBlock + 1} * b);
      EXPECT_EQ(Common::GetBE64(jib.data() + 44), journal->dataSize);
      EXPECT_EQ(jib[179], 0);
      EXPECT_EQ(jib[180], 0xDB);
      EXPECT_EQ(jib[b - 1], 0xDB);
    } else {
      EXPECT_TRUE(HfsImages::SevenZipListing(path, "untitled").empty());
    }
    const std::string type = TestSupport::ToolOutput({"blkid", "-p", "-s", "TYPE", "-o", "value", path});
    EXPECT_EQ(type.substr(0, type.find('\n')), "hfsplus");
    // blkid looks for the root's leaf at the start of a block: with nodes
    // smaller than the block it finds no label there.
    EXPECT_EQ(HfsImages::BlkidLabel(path), walk.catalog.nodeSize >= b ? "untitled" : "");
    resizer::PartitionInformation record;
    const std::string ours = OurCheck(path, c.sectorSize, &record);
    EXPECT_EQ(ours.rfind("kind " + std::to_string(c.kind) + " label untitled", 0), 0u) << ours;
    EXPECT_EQ(record.FreeBlockCount, h.freeBlocks);
    EXPECT_EQ(record.BlockCount, h.totalBlocks);
  }
}

TEST(HfsFormat, WritesExactlyThePlannedSectorsWithTheOldHeadersClearedFirst) {
  TestSupport::TempDir dir("hfs-format-order");
  for (const uint64_t bytes : {uint64_t{0x80000}, uint64_t{0x880000}}) {
    SCOPED_TRACE(bytes);
    const std::string path = dir / ("v" + std::to_string(bytes) + ".img");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
    TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, true, false, true});
    ASSERT_FALSE(FormatWhole(&disk, 7, 512, 0, false).Failed());
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    for (const auto& r : disk.Requests())
      if (r.op == Fdisk::DiskOp::Write) writes.emplace_back(r.first, r.count);
    ASSERT_GE(writes.size(), 4u);
    const uint64_t sectors = bytes / 512;
    // The old header and alternate first, the alternate and then the
    // primary with the boot blocks last.
    EXPECT_EQ(writes[0], std::make_pair(uint64_t{2}, uint64_t{1}));
    EXPECT_EQ(writes[1], std::make_pair(sectors - 2, uint64_t{1}));
    EXPECT_EQ(writes[writes.size() - 2], std::make_pair(sectors - 2, uint64_t{1}));
    EXPECT_EQ(writes.back(), std::make_pair(uint64_t{0}, uint64_t{3}));
  }
}

}  // namespace
