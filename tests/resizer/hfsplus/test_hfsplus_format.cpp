// Formatting through the framework onto sparse images: the test walk finds
// the layout of a new volume with no complaint, blkid, 7z and our own full
// check accept it, and power cuts leave the old volume, one every reader
// refuses, or the new one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "common/local_time.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/power_cut_harness.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Describes the whole device as one partition. The maximum absolute sector is inclusive, so the
// size is one more. In these tests kind 7 is HFS+ and kind 8 is HFSX.
resizer::PartitionInformation Whole(Fdisk::SimpleDisk* drive, uint32_t kind, uint32_t sectorSize) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.SectorSize = sectorSize;
  record.Size = drive->GetMaxAbsSector() + 1;
  record.FSType = kind;
  return record;
}

// Runs the framework's format over the whole device. blockSize counts sectors, not bytes, and 0
// leaves the choice to the planner. Processors are registered here and again in OurCheck, so
// registering must stand being repeated.
Common::Error FormatWhole(Fdisk::SimpleDisk* drive, uint32_t kind, uint32_t sectorSize, uint32_t blockSize,
                          bool minimise) {
  resizer::RegisterProcessors();
  resizer::PartitionInformation record = Whole(drive, kind, sectorSize);
  resizer::OperationParameters p(kind);
  p.BlockSize = blockSize;
  p.MinimizeSize = minimise ? 1 : 0;
  return resizer::Format(record, p);
}

// Turns the error's text into UTF-8 so that gtest messages and the views below can hold it in a
// plain string.
std::string Text(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// Our full check of the volume; the error's text, or the counts.
std::string OurCheck(const std::string& path, uint32_t sectorSize, resizer::PartitionInformation* out = nullptr) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, false, false, true});
  resizer::RegisterProcessors();
  // The kind passed here is only a starting value. HFSX volumes go through the same call and must
  // still come back as kind 8.
  resizer::PartitionInformation record = Whole(&disk, 7, sectorSize);
  // Bits 7 and 8 offer both HFS+ and HFSX, and the check settles which one the volume is.
  record.CandidateTypes = (1u << 7) | (1u << 8);
  const Common::Error error = resizer::CheckInformation(record);
  // OurView recognises a refusal by this prefix, so the two must change together. On failure the
  // caller's record is left untouched.
  if (error.Failed()) return "refused: " + Text(error);
  if (out != nullptr) *out = record;
  std::string label = Common::ToUtf8(std::u16string(record.VolumeLabel));
  // This string is also the volume's identity in the power-cut test: two volumes count as the same
  // when kind, label, blocks, free blocks and files all agree.
  return "kind " + std::to_string(record.FSType) + " label " + label + " blocks " + std::to_string(record.BlockCount) +
         " free " + std::to_string(record.FreeBlockCount) + " files " + std::to_string(record.FilesCount);
}

TEST(HfsFormat, NewVolumesHaveTheLayoutAndEveryReaderAcceptsThem) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t bytes;
    uint32_t sectorSize;
    // In sectors: 16 on 4096-byte sectors makes 64 KiB blocks, and 0 asks for the default, which
    // the loop expects to be 4096 bytes.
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
    // truncate makes a sparse file that reads as zeros, so even the 64 GiB case takes little real
    // space.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(c.bytes), path});
    {
      // The inner scope destroys the disk object before the walk, the command-line tools and our
      // check open the image by its path.
      TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{c.sectorSize, true, false, true});
      const Common::Error error = FormatWhole(&disk, c.kind, c.sectorSize, c.blockSize, c.minimise);
      ASSERT_FALSE(error.Failed()) << Text(error);
    }
    // The walk reads the image by itself, without the processor under test, so a mistake shared by
    // the formatter and our own check can still show here.
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
    const HfsChecker::Header& h = walk.header;
    const uint32_t b = h.blockSize;
    // The default is 4096 bytes whatever the sector: 8 sectors of 512 bytes, or 1 sector of 4096.
    const uint32_t spb = c.blockSize != 0 ? c.blockSize : 4096 / c.sectorSize;
    EXPECT_EQ(b, spb * c.sectorSize);
    EXPECT_EQ(h.signature, c.kind == 7 ? "H+" : "HX");
    EXPECT_EQ(h.version, c.kind == 7 ? 4 : 5);
    EXPECT_EQ(walk.binaryOrder, c.kind == 8);
    EXPECT_EQ(walk.catalog.keyCompareType, c.kind == 8 ? 0xBC : 0xCF);
    // Whole blocks only. For 8.5 MiB less a sector this is 2175 blocks of 4096 bytes, which falls
    // below the journal's threshold.
    const uint64_t fsBytes = uint64_t{h.totalBlocks} * b;
    if (c.minimise) {
      EXPECT_LT(fsBytes, c.bytes);
    } else {
      // The division drops a partial last block.
      EXPECT_EQ(uint64_t{h.totalBlocks}, c.bytes / b);
    }
    // 0x880000 is 8.5 MiB, or 2176 blocks of 4096 bytes. A volume of exactly this size already
    // gets a journal.
    const bool journaled = fsBytes >= 0x880000;
    // The two values differ by 0x2000, the journaled bit. 0x0100 marks a volume that was cleanly
    // unmounted, so a new one must carry it either way.
    EXPECT_EQ(h.attributes, journaled ? 0x2100u : 0x0100u);
    // 16 is the first ID open to user files. The journal and its info block take 16 and 17, which
    // moves the next one to 18.
    EXPECT_EQ(h.nextCatalogID, journaled ? 18u : 16u);
    EXPECT_EQ(h.fileCount, journaled ? 2u : 0u);
    EXPECT_EQ(h.folderCount, 0u);
    EXPECT_EQ(h.lastMountedVersion, 0x31302E30u);
    EXPECT_EQ(h.encodingsBitmap, 1u);
    EXPECT_EQ(h.rsrcClumpSize, 16 * b);
    // Holds only while the local-time setting is off; with it on, the create date is shifted and
    // the modify date is not.
    EXPECT_EQ(h.createDate, h.modifyDate);
    // Allocation file right after the header's blocks, then the journal
    // info block and journal, extents, catalog.
    const uint32_t a = static_cast<uint32_t>(((uint64_t{h.totalBlocks} + 7) / 8 + b - 1) / b);
    // The header starts at byte 1024. With 512-byte blocks that is block 2 and the bitmap starts
    // at 3; with 4096-byte blocks it lies in block 0 and the bitmap starts at 1.
    EXPECT_EQ(h.forks[0].extents[0].start, 1024 / b + 1);
    EXPECT_EQ(h.forks[0].totalBlocks, a);
    uint32_t next = 1024 / b + 1 + a;
    if (journaled) {
      EXPECT_EQ(h.journalInfoBlock, next);
      // The journal grows by 8 MiB for each full 100 GiB (25 << 32 bytes) and stops at 512 MiB. At
      // 64 GiB it is 8 MiB, or 2048 blocks of 4096; the extra 1 is the info block.
      next += 1 + static_cast<uint32_t>((std::min<uint64_t>((fsBytes / (25ull << 32) + 1) * 8 * kMiB, 512 * kMiB)) / b);
    } else {
      EXPECT_EQ(h.journalInfoBlock, 0u);
    }
    // The forks stand in the header's order: allocation, extents, catalog, attributes, startup.
    // The last two must stay empty on a new volume.
    EXPECT_EQ(h.forks[1].extents[0].start, next);
    EXPECT_EQ(h.forks[2].extents[0].start, next + h.forks[1].totalBlocks);
    EXPECT_EQ(h.forks[3].totalBlocks, 0u);
    EXPECT_EQ(h.forks[4].totalBlocks, 0u);
    // Nodes double from exactly 1 GiB of blocks upward. The size counted is that of the file
    // system, so a 1 GiB partition that was minimised keeps 4096.
    EXPECT_EQ(walk.catalog.nodeSize, fsBytes > 0x3FFFFFFF ? 8192 : 4096);
    EXPECT_EQ(walk.extents.nodeSize, 4096);
    // The root folder has a folder record and a thread record. Each of the two journal files adds
    // a file record and a thread, so 2 + 2 * 2 = 6.
    EXPECT_EQ(walk.catalog.leafRecords, journaled ? 6u : 2u);
    EXPECT_EQ(walk.extents.leafRecords, 0u);
    // Used: everything up to the catalog's end and the last 1024 bytes.
    const uint32_t firstFree = h.forks[2].extents[0].start + h.forks[2].totalBlocks;
    // The alternate header and the reserved sector after it fill the last 1024 bytes: 2 blocks of
    // 512 bytes, or a single block at any larger size used here.
    const uint32_t tail = (1024 + b - 1) / b;
    EXPECT_EQ(walk.usedBlocks, firstFree + tail);
    EXPECT_EQ(h.freeBlocks, h.totalBlocks - firstFree - tail);
    EXPECT_EQ(walk.freeBlocks, h.freeBlocks);
    // Looks at each block below firstFree, then strides 4099 blocks at a time so that the 16
    // million blocks of the 64 GiB case stay quick. The used total compared above takes in the
    // blocks that the strides pass over.
    for (uint32_t i = 0; i < h.totalBlocks; i += (i + 1 < firstFree || i + tail + 1 >= h.totalBlocks) ? 1 : 4099)
      ASSERT_EQ(walk.allocated[i], i < firstFree || i >= h.totalBlocks - tail) << "block " << i;
    EXPECT_EQ(walk.label, "untitled");
    EXPECT_EQ(HfsImages::WalkListing(walk).size(), journaled ? 2u : 0u);
    if (journaled) {
      const HfsChecker::Item* journal = walk.Find(".journal");
      const HfsChecker::Item* info = walk.Find(".journal_info_block");
      // Both pointers are dereferenced below, so a missing file has to end the test here.
      ASSERT_NE(journal, nullptr);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(journal->dataExtents.at(0).start, h.journalInfoBlock + 1);
      // The journal fills the whole gap between the info block and the extents file, so its size
      // follows from those two positions.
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
      // The offsets follow the big-endian info block: 4 bytes of flags, 32 of device signature,
      // the journal's offset at 36 and its size at 44, then 128 reserved bytes. That makes 180
      // bytes, so byte 179 is the last of the structure and byte 180 the first of the fill. The
      // flags 5 are 1 + 4.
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
    // rfind with position 0 tests for a prefix, so the counts that follow in the text do not
    // matter; they are compared through the record below.
    EXPECT_EQ(ours.rfind("kind " + std::to_string(c.kind) + " label untitled", 0), 0u) << ours;
    EXPECT_EQ(record.FreeBlockCount, h.freeBlocks);
    EXPECT_EQ(record.BlockCount, h.totalBlocks);
  }
}

// The formatter must be interruptible at any write. Old headers go first so that a half-written
// volume is not taken for the old one, and the primary header goes last so that it never describes
// structures that are not yet on the disk. The flushes keep a write cache from mixing these
// stages.
TEST(HfsFormat, ClearsTheOldHeadersFirstAndWritesThePrimaryLastWithBarriersBetween) {
  TestSupport::TempDir dir("hfs-format-order");
  struct Case {
    uint64_t bytes;
    uint32_t sectorSize;
    const char* order;  // W first+count, F flush
  };
  // 512 KiB: header, alternate | bitmap, extents, catalog | alternate |
  // boot blocks with the primary | the framework's own barrier. 8.5 MiB
  // adds the journal info block before the bitmap.
  const Case cases[] = {
      {0x80000, 512, "W2+1 W1022+1 F W8+8 W16+8 W80+16 F W1022+1 F W0+3 F F"},
      {0x880000, 512, "W2+1 W17406+1 F W16+8 W8+8 W16408+8 W16544+16 F W17406+1 F W0+3 F F"},
      {0x880000, 4096, "W0+1 W2175+1 F W2+1 W1+1 W2051+1 W2059+2 F W2175+1 F W0+1 F F"},
  };
  // In the first case block 1, sector 8, is the bitmap and block 2, sector 16, the extents file.
  // That file takes 8 nodes of 4096 bytes, or 64 sectors, so the catalog starts at 80, where 16
  // sectors hold its first two nodes. The alternate header is at 1024 - 2 = 1022. On 4096-byte
  // sectors the header shares sector 0 with the boot blocks, so both the clearing and the final
  // write hit W0+1.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.sectorSize) + "-byte sectors");
    const std::string path = dir / ("v" + std::to_string(c.bytes) + "-" + std::to_string(c.sectorSize) + ".img");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(c.bytes), path});
    TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{c.sectorSize, true, false, true});
    ASSERT_FALSE(FormatWhole(&disk, 7, c.sectorSize, 0, false).Failed());
    std::string order;
    // The disk's request log keeps the order of issue. Reads are left out because they do not
    // affect what a cut can leave behind.
    for (const auto& r : disk.Requests()) {
      if (r.op == Fdisk::DiskOp::Write) order += "W" + std::to_string(r.first) + "+" + std::to_string(r.count) + " ";
      if (r.op == Fdisk::DiskOp::Flush) order += "F ";
    }
    // Cuts off the trailing blank. With no requests at all the length wraps to npos and the
    // comparison simply fails against an empty string.
    EXPECT_EQ(order.substr(0, order.size() - 1), c.order);
  }
}

}  // namespace

namespace {

// The walk's reading: the volume's label, block size and counts; nothing
// when it finds a problem (a refused region is neither volume, and the
// harness takes an empty view for one).
TestSupport::PartitionSet WalkView(const std::string& path) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  // An empty set stands for "no volume here". Without the signature test, a region with no
  // reported problem but no HFS+ header could pass for a volume.
  if (!walk.problems.empty() || (walk.header.signature != "H+" && walk.header.signature != "HX")) return {};
  // The free count comes from the walk's own tally and not from the header, so the view reflects
  // the bitmap itself.
  return {"label " + walk.label + " block " + std::to_string(walk.header.blockSize) + " blocks " +
          std::to_string(walk.header.totalBlocks) + " free " + std::to_string(walk.freeBlocks) + " files " +
          std::to_string(walk.fileCount)};
}

// The same reading through our own check. Any refusal, whatever its text, becomes the empty view.
TestSupport::PartitionSet OurView(const std::string& path, uint32_t sectorSize) {
  const std::string seen = OurCheck(path, sectorSize);
  if (seen.rfind("refused", 0) == 0) return {};
  return {seen};
}

// Every cut, and every subset of the writes between two flushes, reads as
// the old volume, the new one, or nothing for both readers; a whole volume
// that is neither fails.
void ExpectFormatCutsLeaveOldNoneOrNew(uint32_t sectorSize, uint32_t blockSize, const std::string& image) {
  const TestSupport::PartitionSet oldWalk = WalkView(image);
  // The old volume must be readable by both readers before the edit; otherwise an empty view after
  // a cut would prove nothing.
  ASSERT_EQ(oldWalk.size(), 1u);
  ASSERT_EQ(OurView(image, sectorSize).size(), 1u);
  TestSupport::PowerCutEdit edit;
  edit.name = "format";
  edit.image = image;
  edit.sectorSize = sectorSize;
  // With the cache simulated, writes between two flushes may reach the disk in any combination,
  // which is what tests the barriers and not just the order of writes.
  edit.writeCache = true;
  // The harness takes an empty string as success and any other text as the failure.
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const Common::Error error = FormatWhole(device.get(), 7, sectorSize, blockSize, false);
    return error.Failed() ? Text(error) : "";
  };
  // Judges the completed run. The new view must differ from the old one, so each caller has to
  // start from a volume whose label, block size or counts are not those of the new format.
  edit.verify = [&](const std::string& path) -> std::string {
    const TestSupport::PartitionSet walk = WalkView(path);
    if (walk.size() != 1 || walk == oldWalk || walk.begin()->rfind("label untitled", 0) != 0)
      return "the walk does not find the new volume";
    return OurView(path, sectorSize).size() == 1 ? "" : "our check refuses the new volume";
  };
  const TestSupport::PowerCutReader walker{"test walk", WalkView};
  const TestSupport::PowerCutReader ours{"our check", [&](const std::string& p) { return OurView(p, sectorSize); }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {walker, ours});
  std::string text = report.Writes() + "\n";
  for (const std::string& p : report.problems) text += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << text;
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
  // Headers cleared, structures, alternate, primary: a barrier after each.
  EXPECT_GE(report.barriers.size(), 4u) << text;
}

TEST(HfsFormatPowerCuts, EveryCutLeavesTheOldVolumeOneBothRefuseOrTheNewOne) {
  TestSupport::TempDir dir("hfs-format-cuts");
  {
    SCOPED_TRACE("over an xorriso volume");
    const std::string shared = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
    ASSERT_FALSE(shared.empty());
    const std::string image = dir / "xorriso.img";
    // Works on a copy, since the shared image is cached for other tests and formatting would
    // destroy it.
    TestSupport::ToolOutput({"cp", "--sparse=always", shared, image});
    ExpectFormatCutsLeaveOldNoneOrNew(512, 1, image);
  }
  {
    SCOPED_TRACE("journaled over our own volume on 4096-byte sectors");
    const std::string image = dir / "own.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(0x880000), image});
    {
      TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{4096, true, false, true});
      // The old volume has 2-sector blocks and the new one 1-sector blocks: 1088 blocks of 8192
      // bytes against 2176 of 4096. Both are labelled "untitled", so without this difference the
      // old and new views could not be told apart.
      ASSERT_FALSE(FormatWhole(&disk, 7, 4096, 2, false).Failed());
    }
    ExpectFormatCutsLeaveOldNoneOrNew(4096, 1, image);
  }
}

}  // namespace

namespace {

// Test data that differs by seed and by position. Steps of 13 repeat every 256 bytes, so i >> 12
// adds one more per 4096 bytes: with seed 4 the first page starts with 4 and the second with 5.
// Swapped sectors within one block therefore show.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 12));
  return data;
}

// The journal of a new volume on 4096-byte sectors takes the test writer's
// transactions: the header and a free block journaled, one block twice, a
// cancelled one, and a last transaction with a wrong checksum (never
// applied); reading through the journal shows the replay.
TEST(HfsFormat, JournalOfANewVolumeOn4096ByteSectorsReplaysTransactions) {
  TestSupport::TempDir dir("hfs-format-journal");
  const std::string path = dir / "v.img";
  const uint64_t bytes = 0x880000;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  {
    TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{4096, true, false, true});
    ASSERT_FALSE(FormatWhole(&disk, 7, 4096, 0, false).Failed());
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  ASSERT_TRUE(walk.problems.empty());
  const uint32_t b = walk.header.blockSize;
  const uint32_t infoBlock = walk.header.journalInfoBlock;
  const HfsChecker::Item* journal = walk.Find(".journal");
  ASSERT_NE(journal, nullptr);
  std::vector<uint8_t> volume = HfsChecker::ReadFile(path);
  // The writer puts the transactions into this in-memory image, which goes back to the file only
  // after Finish. The journal starts one block after its info block.
  HfsChecker::JournalWriter writer(volume, bytes, infoBlock, uint64_t{infoBlock + 1} * b, journal->dataSize, 4096);
  std::vector<uint8_t> header(volume.begin(), volume.begin() + 4096);
  // On 4096-byte sectors the header at byte 1024 lies inside sector 0, so the whole sector is
  // journaled. The free count is at offset 48 of the header; lowering it by one lets the test tell
  // the journaled header from the one on disk.
  HfsChecker::PutBe32(header.data() + 1024 + 48, walk.header.freeBlocks - 1);
  // Three blocks past the catalog's end, so the transactions touch only free space. Blocks and
  // sectors are both 4096 bytes here, and one number serves for both.
  const uint64_t freeBlock = walk.header.forks[2].extents[0].start + walk.header.forks[2].totalBlocks + 3;
  writer.AddTransaction({{0, header}, {freeBlock, Pattern(4096, 1)}}, true);
  // Writes freeBlock again, so the replay must show seed 2 and not seed 1. The ~0 block number
  // marks the cancelled entry, and the 8192-byte entry covers two sectors.
  writer.AddTransaction({{freeBlock, Pattern(4096, 2)}, {~0ull, Pattern(4096, 3)}, {freeBlock + 1, Pattern(8192, 4)}},
                        false);
  // Has a block of its own, freeBlock + 5, so applying it by mistake would change bytes that no
  // other transaction touches.
  writer.AddTransaction({{freeBlock + 5, Pattern(4096, 5)}}, true, 1);
  writer.Finish();
  HfsChecker::WriteFile(path, volume);
  const std::vector<uint8_t> replayed = writer.Replayed();
  // Taken before the processor opens the image and compared at the end: the replay may exist only
  // in what is read, never on the disk.
  const std::string before = HfsTestSupport::Sha256(path);

  HfsTestSupport::Opened<resizer::HFSPlusProcessor> opened(path, 4096);
  opened.processor.ReadSuperblock();
  opened.processor.PrepareJournal();
  // One less than the header on disk says, so the processor must have taken the header through the
  // journal.
  EXPECT_EQ(opened.processor.FreeBlocks(), walk.header.freeBlocks - 1);
  resizer::Buffer buffer;
  resizer::AllocateAlignedBuffer(buffer, 64 * 4096, 4096);
  for (uint64_t first = 0; first < bytes / 4096; first += 64) {
    // 8.5 MiB is 2176 sectors, exactly 34 rounds of 64. The minimum keeps the last read inside the
    // volume if the size is ever changed.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(64, bytes / 4096 - first));
    opened.processor.Journal().ReadSectors({first, count}, buffer.data);
    ASSERT_EQ(0, std::memcmp(buffer.data, replayed.data() + first * 4096, count * 4096ull)) << "sectors from " << first;
  }
  EXPECT_EQ(opened.Writes(), 0u);
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);
}

}  // namespace

namespace {

// New volumes take UTC dates; with the local-time setting on, the create
// date is shifted by the zone's offset (five hours east here).
TEST(HfsFormat, CreateDateFollowsTheLocalTimeSetting) {
  // Other tests here expect equal create and modify dates, which depends on this default.
  EXPECT_EQ(Common::UseLocalTimeVolumeDates, 0);
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Later the pointer is
  // only compared with null.
  const std::string kept = old != nullptr ? old : "";
  // POSIX zone strings count west as positive, so -5 means five hours east of UTC. The C library
  // takes up the change at tzset.
  setenv("TZ", "XYZ-5", 1);
  tzset();
  EXPECT_EQ(Common::UtcOffsetMs(), -5 * 3600 * 1000);
  TestSupport::TempDir dir("hfs-format-dates");
  int64_t shifts[2] = {};
  for (int localTime = 0; localTime < 2; ++localTime) {
    const std::string path = dir / ("v" + std::to_string(localTime));
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(0x80000), path});
    Common::UseLocalTimeVolumeDates = static_cast<uint8_t>(localTime);
    {
      TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{512, true, false, true});
      // EXPECT and not ASSERT: an early return here would leave the changed zone and setting in
      // place for the tests that follow.
      EXPECT_FALSE(FormatWhole(&disk, 7, 512, 0, false).Failed());
    }
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    // Widened before subtracting, so a create date earlier than the modify date gives a negative
    // shift and does not wrap.
    shifts[localTime] = int64_t{walk.header.createDate} - walk.header.modifyDate;
  }
  // Setting and zone are put back before the results are judged. A TZ that was not set at the
  // start is removed again, not left as an empty string.
  Common::UseLocalTimeVolumeDates = 0;
  if (old != nullptr) setenv("TZ", kept.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(shifts[0], 0);
  EXPECT_EQ(shifts[1], 5 * 3600);
}

}  // namespace
