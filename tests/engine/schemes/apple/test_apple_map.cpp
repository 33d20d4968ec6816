// The Apple map object over images laid out by parted: reading (checked
// against partx), refusing damaged maps, the edits that keep the map a
// gap-free cover, and Flush, whose every prefix of writes leaves a map
// parted reads as the old or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/apple/apple_map.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

namespace APT = Fdisk::ApplePT;
using AppleTest::PartedRow;
using AppleTest::PartxRow;

// Forwards to an image; writes beyond a budget fail, as a power cut would
// leave them.
class CutDisk : public Fdisk::SimpleDisk {
 public:
  // The wrapper has no geometry of its own, so it takes sector size, last sector and locus from
  // the image. Code that asks the wrapper then sees the same disk as the file below it.
  CutDisk(const std::string& path, uint32_t sectorSize = 512) : file_(path, sectorSize, true) {
    SetGeometry(file_.GetSectorSize(), file_.GetMaxAbsSector(), *file_.GetMaxLocus());
  }
  void SetTrack(uint8_t sectorsPerTrack) {
    Fdisk::Locus locus = *file_.GetMaxLocus();
    locus.sector = sectorsPerTrack;
    SetGeometry(file_.GetSectorSize(), file_.GetMaxAbsSector(), locus);
  }
  // A budget of 2 lets two write requests through and fails the third and all later ones, without
  // touching the file or the log. Reads are not limited. A request costs one unit however many
  // sectors it has, while the log gets one number for each sector.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write) {
      if (budget_ == 0) return Common::Error(COMMON_LINE_TAG, 0x100BAD, u"cut");
      if (budget_ > 0) --budget_;
      for (uint64_t i = 0; i < count; ++i) writes.push_back(first + i);
    }
    // Logs the first sector of each read request, not every sector it covers.
    if (op == Fdisk::DiskOp::Read) reads.push_back(first);
    return file_.IoOp(op, first, buffer, count);
  }

  // Negative means no limit and 0 means that the next write fails. Tests set it after loading a
  // map.
  int budget_ = -1;
  std::vector<uint64_t> writes;
  std::vector<uint64_t> reads;

 private:
  TestSupport::FileSimpleDisk file_;
};

class AppleMapTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.Path() + "/" + name; }
  std::string Parted(const std::string& name, const std::vector<std::string>& args, const std::string& size = "16M") {
    const std::string path = Path(name);
    AppleTest::PartedMac(path, args, size);
    return path;
  }
  // The map gets a weak reference and disk_ is what keeps the disk alive. Each call replaces
  // disk_, so a map opened earlier should be used for its memory alone from then on, and its
  // logged writes must be copied out before the next call. The new disk starts with empty logs and
  // no write limit.
  std::unique_ptr<APT::ApplePartitionsSafe> Open(const std::string& path, uint32_t sectorSize = 512) {
    disk_ = Fdisk::WiseObject<CutDisk>(new CutDisk(path, sectorSize));
    return std::unique_ptr<APT::ApplePartitionsSafe>(
        new APT::ApplePartitionsSafe(Fdisk::WeakObject<Fdisk::SimpleDisk>(Fdisk::WiseObject<Fdisk::SimpleDisk>(disk_))));
  }
  // Numbers the entries by their place in the list from 1, as partx does. Comparing two results
  // therefore checks the order of the entries too.
  static std::vector<PartxRow> Rows(const APT::ApplePartitionsBase& map) {
    std::vector<PartxRow> rows;
    uint32_t nr = 0;
    for (const APT::ApplePartitionEntry& e : map.GetEntries())
      rows.push_back(PartxRow{++nr, e.start, e.count, std::string(e.type, strnlen(e.type, 32)),
                              std::string(e.name, strnlen(e.name, 32))});
    return rows;
  }
  // Gives (start, count) pairs in list order, which is not the order on the disk once entries have
  // been added or moved.
  static std::vector<std::pair<uint64_t, uint64_t>> Extents(const APT::ApplePartitionsBase& map, bool free) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const APT::ApplePartitionEntry& e : map.GetEntries())
      if (e.IsFree() == free) out.emplace_back(e.start, e.count);
    return out;
  }
  // The entries cover [1, end) without gap or overlap.
  static void ExpectCover(const APT::ApplePartitionsBase& map, uint64_t end) {
    // Sorts the extents and walks them with the next expected block. Block 0 belongs to no entry,
    // so the walk starts at 1: entries [1, 64) and [64, 2048) move it to 64 and then to 2048.
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (const APT::ApplePartitionEntry& e : map.GetEntries()) all.emplace_back(e.start, e.End());
    std::sort(all.begin(), all.end());
    uint64_t at = 1;
    for (const auto& r : all) {
      // A gap makes the start larger than expected and an overlap makes it smaller, so one
      // comparison finds both.
      EXPECT_EQ(r.first, at) << "gap or overlap";
      at = r.second;
    }
    EXPECT_EQ(at, end);
  }
  // Turns the error thrown by an edit into its code, with 0 for an edit that went through.
  // Exceptions of other types pass on and fail the test.
  static uint32_t Code(const std::function<void()>& edit) {
    try {
      edit();
    } catch (const APT::Error& error) {
      return error.Code();
    }
    return 0;
  }

  TestSupport::TempDir dir_{"corvane-apple-map"};
  Fdisk::WiseObject<CutDisk> disk_;
};

TEST_F(AppleMapTest, ReadsEveryEntryPartxLists) {
  // The last layout creates its partitions out of disk order, so a reader that sorted entries by
  // start would differ from partx.
  const std::vector<std::vector<std::string>> layouts{
      {},
      {"mkpart", "a", "hfs+", "1MiB", "4MiB", "mkpart", "b", "ext2", "4MiB", "8MiB"},
      {"mkpart", "x", "hfs+", "8MiB", "9MiB", "mkpart", "y", "hfs+", "2MiB", "3MiB", "mkpart", "z", "hfs+", "12MiB",
       "100%"},
  };
  int n = 0;
  for (const auto& args : layouts) {
    const std::string path = Parted("read" + std::to_string(n++) + ".img", args);
    std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
    ASSERT_FALSE(map->Load().Failed());
    EXPECT_EQ(Rows(*map), AppleTest::PartxRows(path));
    EXPECT_EQ(map->GetBlockSize(), 512u);
    EXPECT_EQ(map->GetBlockCount(), 32768u);
    // The reserved blocks are block 0 and one block for each entry the map area can hold.
    EXPECT_EQ(map->GetReservedBlocks(), map->GetCapacity() + 1u);
    EXPECT_EQ(map->GetState(), APT::ApplePartitionsBase::kInStep);
    EXPECT_FALSE(map->IsModified());
    ExpectCover(*map, 32768);
  }
}

TEST_F(AppleMapTest, RefusesDamagedMapsWithTheirCodes) {
  // Each case damages a copy parted has just made and names the code Load must give, with the
  // number of entries that were read before it gave up.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    uint32_t sectorSize;
    uint32_t code;
    size_t entriesKept;
  };
  const auto patch16 = [](uint64_t offset, uint16_t v) {
    return [=](const std::string& p) {
      std::vector<uint8_t> b(2);
      Common::PutBE16(b.data(), v);
      SchemeTests::WriteBytes(p, offset, b);
    };
  };
  const auto patch32 = [](uint64_t offset, uint32_t v) {
    return [=](const std::string& p) {
      std::vector<uint8_t> b(4);
      Common::PutBE32(b.data(), v);
      SchemeTests::WriteBytes(p, offset, b);
    };
  };
  // Offsets 0 and 2 are the signature and the block size in block 0; 512 and 516 are the signature
  // and the entry count in entry 1. The count 64 is one more than the 63 blocks of entry 1, and
  // 40000 is past the 32768 sectors of the disk. Both are found once entry 1 is read, so that
  // entry is kept.
  const Case cases[] = {
      {"no ER", patch16(0, 0x4553), 512, APT::Codes::kHeaderNotFound, 0},
      {"blocks smaller than the sectors", patch16(2, 256), 512, APT::Codes::kBlockSizeNotSupported, 0},
      {"blocks larger than the sectors", patch16(2, 2048), 512, APT::Codes::kBlockSizeNotSupported, 0},
      {"entry 1 without PM", patch16(512, 0), 512, APT::Codes::kEntryCorrupted, 0},
      {"chain broken at entry 3", patch16(3 * 512, 0x504E), 512, APT::Codes::kEntryCorrupted, 2},
      {"count above entry 1's blocks", patch32(516, 64), 512, APT::Codes::kEntryCorrupted, 1},
      {"count above the last sector", patch32(516, 40000), 512, APT::Codes::kEntryCorrupted, 1},
  };
  for (const Case& c : cases) {
    const std::string path = Parted(std::string(c.name) + ".img", {"mkpart", "a", "hfs+", "1MiB", "4MiB"});
    c.damage(path);
    const std::string before = SchemeTests::Sha256(path);
    std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path, c.sectorSize);
    EXPECT_EQ(map->Load().Code(), c.code) << c.name;
    // A failed Load does not empty the list, so a caller has to look at the error and not at the
    // entries.
    EXPECT_EQ(map->GetEntries().size(), c.entriesKept) << c.name;
    // Reading must not repair anything: neither a write request nor a changed byte is accepted.
    EXPECT_TRUE(disk_->writes.empty()) << c.name;
    EXPECT_EQ(SchemeTests::Sha256(path), before) << c.name;
  }
  // A count of 0 or 1 reads entry 1 alone.
  for (const uint32_t count : {0u, 1u}) {
    const std::string path = Parted("count" + std::to_string(count) + ".img", {"mkpart", "a", "hfs+", "1MiB", "4MiB"});
    std::vector<uint8_t> b(4);
    Common::PutBE32(b.data(), count);
    SchemeTests::WriteBytes(path, 516, b);
    std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
    EXPECT_FALSE(map->Load().Failed());
    EXPECT_EQ(map->GetEntries().size(), 1u);
    // One read of block 0 and one of entry 1; the entries parted wrote behind it are not visited.
    EXPECT_EQ(disk_->reads, (std::vector<uint64_t>{0, 1}));
  }
}

// Takes one image through its whole life: blank, initialized, flushed, read back, cleared and
// flushed again. The write log shows the order of sectors, and parted tells whether a label is
// there.
TEST_F(AppleMapTest, InitializedMapIsWrittenEntriesFirstAndReadByPartedAsAnEmptyMacLabel) {
  const std::string path = Path("new.img");
  TestSupport::ToolOutput({"truncate", "-s", "16M", path});
  std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
  ASSERT_FALSE(map->Initialize().Failed());
  // The map describes itself: its own entry covers blocks 1 to 63, and the rest of the disk is one
  // free entry.
  EXPECT_EQ(Extents(*map, false), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 63}}));
  EXPECT_EQ(Extents(*map, true), (std::vector<std::pair<uint64_t, uint64_t>>{{64, 32768 - 64}}));
  EXPECT_TRUE(map->IsModified());
  map->SetDiskSignature(0x01020304);
  map->Flush();
  // This is the full log since the image was opened, so Initialize and SetDiskSignature wrote
  // nothing. Block 0 goes last because a disk without its signature holds no map: a cut before
  // that write leaves a blank disk instead of a map with entries missing.
  EXPECT_EQ(disk_->writes, (std::vector<uint64_t>{2, 1, 0}));
  EXPECT_FALSE(map->IsModified());
  std::string label;
  EXPECT_EQ(AppleTest::PartedRows(path, &label), (std::vector<PartedRow>{{1, 1, 63, "Apple"}}));
  EXPECT_EQ(label, "mac");
  // The number 0x01020304 is stored high byte first, in both entries.
  for (const uint64_t sector : {1u, 2u})
    EXPECT_EQ(SchemeTests::ReadBytes(path, sector * 512 + 136, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Read back, it is the map we wrote.
  std::unique_ptr<APT::ApplePartitionsSafe> again = Open(path);
  ASSERT_FALSE(again->Load().Failed());
  EXPECT_EQ(Rows(*again), Rows(*map));
  EXPECT_EQ(again->GetDiskSignature(), 0x01020304u);

  // Cleared, only sector 0 is written, as zeros.
  disk_->writes.clear();
  again->Clear();
  EXPECT_TRUE(again->IsModified());
  again->Flush();
  // The entries stay on the disk. Without block 0 no reader takes them for a map, so one write is
  // enough to remove the label.
  EXPECT_EQ(disk_->writes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(SchemeTests::ReadBytes(path, 0, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(again->GetState(), APT::ApplePartitionsBase::kWiped);
  AppleTest::PartedRows(path, &label);
  EXPECT_EQ(label, "");
}

TEST_F(AppleMapTest, AddingSplitsOneFreeEntryOrIsRefusedUnchanged) {
  const std::string path = Path("add.img");
  TestSupport::ToolOutput({"truncate", "-s", "16M", path});
  std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
  ASSERT_FALSE(map->Initialize().Failed());
  const auto rows = Rows(*map);

  // The range would end at 35000, past the last block of the disk.
  EXPECT_EQ(Code([&] { map->AddPartition(30000, 5000, 0, "Apple_HFS", "late"); }), APT::Codes::kPartitionNotFound);
  // Blocks 10 to 14 lie in the map's own entry, which is in use like any other partition.
  EXPECT_EQ(Code([&] { map->AddPartition(10, 5, 0, "Apple_HFS", "in the map"); }), APT::Codes::kPartitionNotFound);
  // This start does not fit in 32 bits and its low 32 bits are 0, so it has to be compared at full
  // width and not cut down first.
  EXPECT_EQ(Code([&] { map->AddPartition(1ull << 33, 5, 0, "Apple_HFS", "far"); }), APT::Codes::kPartitionNotFound);
  EXPECT_EQ(Rows(*map), rows) << "a refused entry changes nothing";

  // In the middle: shrunk free, then the new entry and the trailing free.
  map->AddPartition(100, 50, 0, "Apple_HFS", "middle");
  // One free entry became three, so the list grows from 2 to 4 entries. The leading piece keeps
  // the old place with 100 - 64 = 36 blocks.
  ASSERT_EQ(map->GetEntries().size(), 4u);
  EXPECT_EQ(Rows(*map)[1], (PartxRow{2, 64, 36, "Apple_Free", ""}));
  EXPECT_EQ(Rows(*map)[2], (PartxRow{3, 100, 50, "Apple_HFS", "middle"}));
  EXPECT_EQ(Rows(*map)[3], (PartxRow{4, 150, 32768 - 150, "Apple_Free", ""}));
  // Exactly filling a free entry replaces it in place.
  map->AddPartition(64, 36, 7, "Apple_UNIX_SVR2", "fill");
  // Nothing is left over on either side, so no entry is added and the places of the others do not
  // move.
  EXPECT_EQ(Rows(*map)[1], (PartxRow{2, 64, 36, "Apple_UNIX_SVR2", "fill"}));
  ExpectCover(*map, 32768);

  // The map area of 63 entries refuses the 62nd.
  while (map->GetEntries().size() + 1 < map->GetCapacity()) {
    const uint64_t start = map->GetEntries().back().start;
    map->AddPartition(start, 1, 0, "Apple_HFS", "");
  }
  EXPECT_EQ(Code([&] { map->AddPartition(map->GetEntries().back().start, 1, 0, "Apple_HFS", ""); }),
            APT::Codes::kEntryOverrun);
}

TEST_F(AppleMapTest, RemovingAndChangingKeepTheMapACover) {
  // map [1,64), a [64,2048), B [2048,4096), free [4096,6144), C [6144,8192), rest free.
  const std::string path = Parted("edit.img", {"mkpart", "a", "hfs+", "32KiB", "1MiB", "mkpart", "b", "hfs+", "1MiB",
                                               "2MiB", "mkpart", "c", "hfs+", "3MiB", "4MiB"});
  std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
  ASSERT_FALSE(map->Load().Failed());
  ASSERT_EQ(Extents(*map, false).size(), 4u) << ::testing::PrintToString(Rows(*map));

  // One edit with the extents expected after it. The used ones are listed in map order, the free
  // ones in no particular order.
  struct Case {
    const char* name;
    std::function<void(APT::ApplePartitionsBase&)> edit;
    std::vector<std::pair<uint64_t, uint64_t>> used;
    std::vector<std::pair<uint64_t, uint64_t>> free;
  };
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  // ChangeEntry takes the current start, the new start and the new length. Growing b to 3000 ends
  // it at 5048 and leaves 6144 - 5048 = 1096 free blocks. Shrinking a to 1000 frees [1064, 2048),
  // 984 blocks. Removing c joins three pieces: 2048 + 2048 + 24576 = 28672, which is 32768 - 4096.
  const Case cases[] = {
      {"remove between two free entries", [](APT::ApplePartitionsBase& m) { m.RemoveEntry(6144); },
       Spans{{1, 63}, {64, 1984}, {2048, 2048}}, Spans{{4096, 32768 - 4096}}},
      {"remove with used neighbours", [](APT::ApplePartitionsBase& m) { m.RemoveEntry(2048); },
       Spans{{1, 63}, {64, 1984}, {6144, 2048}}, Spans{{2048, 4096}, {8192, 32768 - 8192}}},
      {"change to its own extent", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(2048, 2048, 2048); },
       Spans{{1, 63}, {64, 1984}, {2048, 2048}, {6144, 2048}}, Spans{{4096, 2048}, {8192, 32768 - 8192}}},
      {"grow in place into the free space behind", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(2048, 2048, 3000); },
       Spans{{1, 63}, {64, 1984}, {2048, 3000}, {6144, 2048}}, Spans{{5048, 1096}, {8192, 32768 - 8192}}},
      {"grow to swallow the free space", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(2048, 2048, 4096); },
       Spans{{1, 63}, {64, 1984}, {2048, 4096}, {6144, 2048}}, Spans{{8192, 32768 - 8192}}},
      {"shrink with a used neighbour", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(64, 64, 1000); },
       Spans{{1, 63}, {64, 1000}, {2048, 2048}, {6144, 2048}},
       Spans{{4096, 2048}, {8192, 32768 - 8192}, {1064, 984}}},
      {"move into a free entry of exactly its size", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(6144, 4096, 2048); },
       Spans{{1, 63}, {64, 1984}, {2048, 2048}, {4096, 2048}}, Spans{{6144, 32768 - 6144}}},
      {"move far", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(64, 20000, 1984); },
       Spans{{1, 63}, {20000, 1984}, {2048, 2048}, {6144, 2048}},
       Spans{{4096, 2048}, {64, 1984}, {8192, 20000 - 8192}, {21984, 32768 - 21984}}},
  };
  for (const Case& c : cases) {
    // A clone for each case, so every edit starts from the layout that was loaded.
    std::unique_ptr<APT::ApplePartitionsBase> copy = map->Clone();
    c.edit(*copy);
    // Not sorted, unlike the free extents, so this also checks that a changed or moved partition
    // keeps its place in the list. In "move far" the partition now at 20000 is still the second
    // used entry.
    Spans used = Extents(*copy, false);
    Spans freeSpans = Extents(*copy, true);
    EXPECT_EQ(used, c.used) << c.name;
    std::sort(freeSpans.begin(), freeSpans.end());
    Spans expected = c.free;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(freeSpans, expected) << c.name;
    ExpectCover(*copy, 32768);
    // Holds for the change to the entry's own extent as well: an accepted edit marks the map as
    // changed even when no extent differs.
    EXPECT_EQ(copy->GetState(), APT::ApplePartitionsBase::kChanged);
  }
  EXPECT_EQ(map->GetState(), APT::ApplePartitionsBase::kInStep) << "the clones were edited, not the map";

  const auto rows = Rows(*map);
  // [3000, 5000) starts inside b. The next range, [4000, 4200), ends in free space but its first
  // 96 blocks still belong to b.
  EXPECT_EQ(Code([&] { map->ChangeEntry(64, 3000, 2000); }), APT::Codes::kNoRegion);
  EXPECT_EQ(Code([&] { map->ChangeEntry(64, 4000, 200); }), APT::Codes::kNoRegion);
  // An entry is looked up by its exact first block, so 65 does not name the entry that merely
  // contains it.
  EXPECT_EQ(Code([&] { map->ChangeEntry(65, 64, 10); }), APT::Codes::kPartitionNotFound);
  EXPECT_EQ(Code([&] { map->RemoveEntry(65); }), APT::Codes::kPartitionNotFound);
  // Place 0 holds the map's own entry and cannot be given away; 99 is past the end of the list.
  EXPECT_EQ(Code([&] { map->MoveEntry(2048, 0); }), APT::Codes::kBadVolumeNumber);
  EXPECT_EQ(Code([&] { map->MoveEntry(2048, 99); }), APT::Codes::kBadVolumeNumber);
  EXPECT_EQ(Rows(*map), rows) << "refused edits change nothing";
  map->MoveEntry(6144, 1);
  // Places count from 0 here, so place 1 is right behind the map's own entry.
  EXPECT_EQ(map->GetEntries()[1].start, 6144u);
}

TEST_F(AppleMapTest, FreeEntriesAreNormalisedBySizeAndSmallOnesLeftOutOnLargeDisks) {
  APT::ApplePartitionEntry big, small;
  // 0x40000 blocks is the largest free entry still treated as small. One block more gets the name
  // and status of a large one, while a small one loses whatever name and status it had.
  big.count = 0x40001;
  small.count = 0x40000;
  std::strcpy(small.name, "old");
  small.status = 9;
  APT::ApplePartitionsBase::Normalise(big);
  APT::ApplePartitionsBase::Normalise(small);
  EXPECT_STREQ(big.name, "Extra");
  EXPECT_EQ(big.status, 0x33u);
  EXPECT_EQ(small.name[0], 0);
  EXPECT_EQ(small.status, 0u);

  // 2097151 sectors: every entry is written; 2097152: small free entries are not.
  for (const uint64_t sectors : {2097151ull, 2097152ull}) {
    const std::string path = Path("large" + std::to_string(sectors) + ".img");
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(sectors * 512), path});
    std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
    ASSERT_FALSE(map->Initialize().Failed());
    map->AddPartition(64, 1000, 0, "Apple_HFS", "a");
    // The first partition ends at 1064 and this one starts 262144 blocks later, so the free entry
    // between them has exactly the largest small size.
    map->AddPartition(1000 + 64 + 262144, 1000, 0, "Apple_HFS", "b");
    // Free: [1064, 1064+262144) of 262144 blocks, and the large rest.
    const size_t stored = map->GetStoredEntries().size();
    // The list holds the map entry, two partitions, the small free entry and the large rest. The
    // larger disk stores all but the small free one.
    EXPECT_EQ(stored, sectors == 2097151 ? 5u : 4u) << sectors;
    EXPECT_EQ(map->GetEntries().size(), 5u) << "the list keeps them";
    map->Flush();
    // partx counts what reached the disk, so this ties GetStoredEntries to what Flush really
    // writes.
    EXPECT_EQ(AppleTest::PartxRows(path).size(), stored);
  }
}

// Every prefix of a Flush's writes leaves a map the engine reads with only
// partitions of the old or the new map and every partition both hold.
// parted wants every entry to carry the same entry count and no entry to
// overlap another: while the entries the old map already had are rewritten
// it may refuse the map; before that, and once entry 1 is written, it lists
// what the engine lists.
TEST_F(AppleMapTest, EveryPrefixOfAFlushLeavesTheOldOrTheNewPartitions) {
  struct Case {
    const char* name;
    std::function<void(APT::ApplePartitionsBase&)> edit;
  };
  const std::vector<std::string> three{"mkpart", "a", "hfs+", "1MiB", "2MiB", "mkpart", "b", "hfs+", "3MiB", "4MiB",
                                       "mkpart", "c", "hfs+", "5MiB", "6MiB"};
  const Case cases[] = {
      {"create", [](APT::ApplePartitionsBase& m) { m.AddPartition(9000, 500, 0, "Apple_HFS", "new"); }},
      {"create twice",
       [](APT::ApplePartitionsBase& m) {
         m.AddPartition(9000, 500, 0, "Apple_HFS", "n1");
         m.AddPartition(20000, 500, 0, "Apple_HFS", "n2");
       }},
      {"delete", [](APT::ApplePartitionsBase& m) { m.RemoveEntry(2048); }},
      {"delete in the middle", [](APT::ApplePartitionsBase& m) { m.RemoveEntry(6144); }},
      {"move", [](APT::ApplePartitionsBase& m) { m.ChangeEntry(6144, 14000, 2048); }},
      // Used entries that trade places form a cycle no order of single writes
      // keeps whole; a free entry moving ahead of them does not.
      {"reorder", [](APT::ApplePartitionsBase& m) { m.MoveEntry(64, 1); }},
      {"rename", [](APT::ApplePartitionsBase& m) { m.SetName(2048, "renamed"); }},
  };
  using Extent = std::pair<uint64_t, uint64_t>;
  // Gives the partitions the engine reads, without free entries and the map's own, so that the set
  // can be compared with parted's. It goes through Open and so replaces disk_, along with its
  // write log.
  const auto engineRows = [&](const std::string& path, bool* loaded) {
    std::set<Extent> seen;
    std::unique_ptr<APT::ApplePartitionsSafe> map = Open(path);
    *loaded = !map->Load().Failed();
    for (const APT::ApplePartitionEntry& e : map->GetEntries())
      if (!e.IsFree() && !APT::SameTypeName(e.type, APT::kPartitionMapType)) seen.emplace(e.start, e.count);
    return seen;
  };
  // The label tells a map that parted refused from one that has no partitions; the set alone would
  // be empty for both.
  const auto partedRows = [](const std::string& path, bool* labelled) {
    std::string label;
    std::set<Extent> seen;
    for (const PartedRow& r : AppleTest::WithoutMapRow(AppleTest::PartedRows(path, &label))) seen.emplace(r.start, r.size);
    *labelled = label == "mac";
    return seen;
  };
  for (const Case& c : cases) {
    const std::string original = Parted(std::string(c.name) + ".img", three);
    // Sector n holds entry n, so this count is also the last sector the old map uses for its
    // entries.
    const size_t oldCount = AppleTest::PartxRows(original).size();
    const std::string complete = Path(std::string(c.name) + "-complete.img");
    std::filesystem::copy_file(original, complete);
    std::unique_ptr<APT::ApplePartitionsSafe> full = Open(complete);
    ASSERT_FALSE(full->Load().Failed());
    c.edit(*full);
    full->Flush();
    // Copied now, because the next Open replaces the disk that holds the log.
    const std::vector<uint64_t> writes = disk_->writes;
    // Entry 1 carries the count that tells Load how many entries to read. While the old one
    // stands, a reader stops at the old end and does not see entries added behind it.
    ASSERT_EQ(writes.back(), 1u) << "entry 1 goes last";
    // Counts the leading writes that go behind the old map's last entry. With 8 old and 10 new
    // entries, writes to sectors 9 and 10 at the start make this 2, and nothing the old map lists
    // has been touched up to there.
    size_t beyond = 0;
    while (beyond < writes.size() && writes[beyond] > oldCount) ++beyond;

    bool ok = false;
    const std::set<Extent> oldSet = engineRows(original, &ok);
    const std::set<Extent> newSet = engineRows(complete, &ok);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(partedRows(complete, &ok), newSet) << c.name;
    // Stops one short of the full number, so each run is cut and Flush has to throw. This relies
    // on Flush writing one sector per request, as the budget counts requests and the log counts
    // sectors.
    for (size_t cut = 0; cut < writes.size(); ++cut) {
      const std::string path = Path(std::string(c.name) + "-cut" + std::to_string(cut) + ".img");
      std::filesystem::copy_file(original, path);
      std::unique_ptr<APT::ApplePartitionsSafe> partial = Open(path);
      ASSERT_FALSE(partial->Load().Failed());
      c.edit(*partial);
      // Set after Load and the edit, on the disk opened for this run. The readers below open the
      // image anew and are not limited.
      disk_->budget_ = static_cast<int>(cut);
      EXPECT_THROW(partial->Flush(), APT::Error);
      const std::string at = std::string(c.name) + ", cut after " + std::to_string(cut) + " writes";
      bool labelled = false;
      const std::set<Extent> tool = partedRows(path, &labelled);
      const std::set<Extent> engine = engineRows(path, &ok);
      ASSERT_TRUE(ok) << at << ": the engine lost the map";
      for (const std::set<Extent>* seen : {&engine, &tool}) {
        // A half-written map may mix old and new partitions, but an extent that neither map has
        // would mean that an entry was read in a broken state.
        for (const Extent& r : *seen) EXPECT_TRUE(oldSet.count(r) || newSet.count(r)) << at << ": " << r.first;
      }
      // A partition that the edit does not touch has to be visible after every cut. In "move"
      // these are a and c; b may be seen at 6144, at 14000 or not at all.
      for (const Extent& r : oldSet) {
        if (newSet.count(r) == 0) continue;
        EXPECT_TRUE(engine.count(r)) << at << ": the engine lost " << r.first;
        if (labelled) { EXPECT_TRUE(tool.count(r)) << at << ": parted lost " << r.first; }
      }
      // Up to this cut the entries of the old map are as they were, so parted has no reason to
      // refuse it. Later cuts may fall among rewritten entries, where a refusal is accepted.
      if (cut <= beyond) { EXPECT_TRUE(labelled) << at << ": parted refused the map"; }
    }
  }
}

}  // namespace
