// Planning a new or copied HFS+ volume: block size, blocks, journal,
// special-file sizes, the metadata zone, minimising, the shared window of a
// same-device source and the refusals, before anything is written.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// A processor whose framework state a test sets directly.
template <class P>
struct Placed : P {
  // The drive may be null, because planning a new volume needs only sizes. this-> is required
  // since the base class is a template parameter.
  Placed(uint32_t sectorSize, uint64_t sectors, Fdisk::SimpleDisk* drive = nullptr, uint64_t start = 0) {
    this->SetPlacement(drive, sectorSize, start, sectors, nullptr, nullptr, nullptr, nullptr);
  }
  // Gives the processor the block geometry directly, without reading a volume or running the
  // planner.
  void SetBlocks(uint32_t spb, uint32_t blocks) {
    this->sectorsPerBlock_ = spb;
    this->blockCount_ = blocks;
  }
  // Planning may move the start and shrink the partition, so tests read both back after
  // CalculateParameters.
  uint64_t Start() const { return this->start_; }
  uint64_t Partition() const { return this->placementSize_; }
};

// The kind is 7 even when an HFSX processor gets these parameters; in these tests the processor's
// class decides the format.
resizer::OperationParameters Params(uint32_t blockSize = 0, bool minimise = false) {
  resizer::OperationParameters p(7);
  p.BlockSize = blockSize;
  p.MinimizeSize = minimise ? 1 : 0;
  return p;
}

// The code and text of what the call throws; code 0 when nothing.
struct Thrown {
  uint32_t code = 0;
  std::string text;
};
// Only Common::Error is turned into a value. Any other exception passes through and fails the
// test, so a crash in planning is not mistaken for a refusal.
template <class F>
Thrown Catch(F&& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return {e.Code(), Common::ToUtf8(e.Text())};
  }
  return {};
}

TEST(HfsGeometry, NewVolumesPlanBlocksJournalAndRefuseWhatCannotHold) {
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t bytes;
    uint32_t blockSize;
    uint32_t code;  // 0: planned
    const char* text;
    // Compared only when the plan succeeds; refused cases leave them at 0.
    uint32_t spb, blocks, journalBlocks;
  };
  // The journal takes 8 MiB plus 8 MiB for each full 100 GiB. At 99 GiB that is 2048 blocks of
  // 4096 bytes and at 100 GiB 4096. 6300 GiB gives 64 * 8 = 512 MiB, or 131072 blocks, where the
  // cap lies. Just under 2 TiB it is 21 * 8 = 168 MiB, or 43008 blocks.
  const Case cases[] = {
      {"smallest", 512, 0x80000, 0, 0, "", 8, 128, 0},
      {"one sector below the smallest", 512, 0x80000 - 512, 0, 0x70008, "Resize impossible", 0, 0, 0},
      {"one sector below the journal", 512, 0x880000 - 512, 0, 0, "", 8, 2175, 0},
      {"the journal's threshold", 512, 0x880000, 0, 0, "", 8, 2176, 2048},
      {"1 GiB", 512, kGiB, 0, 0, "", 8, 262144, 2048},
      {"99 GiB", 512, 99 * kGiB, 0, 0, "", 8, static_cast<uint32_t>(99 * kGiB / 4096), 2048},
      {"100 GiB", 512, 100 * kGiB, 0, 0, "", 8, static_cast<uint32_t>(100 * kGiB / 4096), 4096},
      {"6300 GiB on 4096-byte sectors", 4096, 6300 * kGiB, 0, 0, "", 1, static_cast<uint32_t>(6300 * kGiB / 4096),
       131072},
      {"4096-byte sectors", 4096, kGiB, 0, 0, "", 1, 262144, 2048},
      {"8192-byte sectors and no block size", 8192, kGiB, 0, 0x70007, "Format impossible", 0, 0, 0},
      {"block size 3", 512, kGiB, 3, 0x70007, "Format impossible", 0, 0, 0},
      {"one-sector blocks", 512, 0x80000, 1, 0, "", 1, 1024, 0},
      {"64 KiB blocks at the smallest", 4096, 0x80000, 16, 0, "", 16, 8, 0},
      // Sector counts past 32 bits would wrap the block arithmetic.
      {"last sector count below 2^32", 512, (1ull << 41) - 4096, 0, 0, "", 8, (1u << 29) - 1, 43008},
      {"2^32 sectors", 512, 1ull << 41, 0, 0x70026, "File System is too large for 32-bit version.", 0, 0, 0},
      {"2^32 one-sector blocks", 512, 1ull << 41, 1, 0x70026, "File System is too large for 32-bit version.", 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed<resizer::HFSPlusProcessor> d(c.sectorSize, c.bytes / c.sectorSize);
    const Thrown thrown = Catch([&] { d.CalculateParameters(Params(c.blockSize), nullptr); });
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.text, c.text);
    // After a refusal the processor holds no finished plan, so there is nothing more to compare.
    if (c.code != 0) continue;
    EXPECT_EQ(d.SectorsPerBlock(), c.spb);
    EXPECT_EQ(d.BlockCount(), c.blocks);
    EXPECT_EQ(d.journalBlocks, c.journalBlocks);
    // Counted in sectors and including a partial last block: one sector below the journal's
    // threshold gives 17407 sectors, although the 2175 blocks cover only 17400.
    EXPECT_EQ(d.FileSystemSize(), c.bytes / c.sectorSize);
  }
}

// 255 UTF-16 units is the longest name HFS+ can store, so 256 must be refused at planning, before
// anything is written.
TEST(HfsGeometry, ANewVolumeTakesTheLabelAskedAndRefusesOneOf256Units) {
  const struct {
    const char* what;
    std::u16string label;
    uint32_t code;
  } cases[] = {
      {"named", u"X", 0},
      {"empty", u"", 0},
      {"255 units", std::u16string(255, u'n'), 0},
      {"256 units", std::u16string(256, u'n'), 0x70009u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Placed<resizer::HFSPlusProcessor> d(512, 8 * kMiB / 512);
    resizer::OperationParameters p = Params();
    // The flag separates an empty label that was asked for from no label at all; without the flag
    // the format tests get "untitled".
    p.LabelGiven = 1;
    // Copies only the label's own units and no terminator, so the rest of the array has to be zero
    // already.
    std::copy(c.label.begin(), c.label.end(), p.VolumeLabel);
    const Thrown thrown = Catch([&] { d.CalculateParameters(p, nullptr); });
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.text, c.code != 0 ? "Unable to set volume label" : "");
    if (c.code == 0) EXPECT_EQ(std::u16string(d.Label()), c.label);
  }
}

TEST(HfsGeometry, OneGibibyteLeavesTheWorkedFreeCount) {
  Placed<resizer::HFSPlusProcessor> d(512, kGiB / 512);
  d.CalculateParameters(Params(), nullptr);
  EXPECT_EQ(d.firstFreeBlock, 1u);
  EXPECT_EQ(d.headerAreaLastBlock, 0u);
  // 1 GiB is the first size with 8192-byte catalog nodes; the extents tree stays at 4096. One
  // sector less, tested below, falls back to 4096 for the catalog as well.
  EXPECT_EQ(d.catalogTree.nodeSize, 8192u);
  EXPECT_EQ(d.extentsTree.nodeSize, 4096u);
  // 4 MiB each for the two trees, 8 blocks of bitmap.
  EXPECT_EQ(d.catalogTree.totalNodes, 4 * kMiB / 8192);
  EXPECT_EQ(d.extentsTree.totalNodes, 4 * kMiB / 4096);
  // From the total go the header's block, the last block with the alternate header, the journal
  // info block, 2048 of journal, 8 of bitmap and 1024 for each tree, which leaves 258037.
  EXPECT_EQ(d.FreeBlocks(), 262144u - 1 - 1 - 1 - 2048 - 8 - 1024 - 1024);

  Placed<resizer::HFSPlusProcessor> below(512, kGiB / 512 - 1);
  below.CalculateParameters(Params(), nullptr);
  EXPECT_EQ(below.catalogTree.nodeSize, 4096u);
}

TEST(HfsGeometry, BTreeFileSizesFollowTheVolumeSize) {
  struct Case {
    const char* name;
    uint32_t sectorSize;
    uint64_t sectors;
    uint32_t spb;
    uint32_t nodeSize;
    bool catalog;
    uint32_t bytes;
  };
  // Below 0x200000 sectors a tree gets 4 bytes per sector, rounded down to whole nodes: 4 *
  // 0x1FFFFF is 8388604, or 2047 nodes of 4096. From there on the sizes go by steps, and the
  // catalog's may differ from the extents tree's. 1024 sectors would give one node, so the minimum
  // of 8 applies, 32768 bytes; with 64 KiB blocks that is raised to one block.
  const Case cases[] = {
      {"below 0x200000 sectors", 512, 0x1FFFFF, 1, 4096, true, (4u * 0x1FFFFF) / 4096 * 4096},
      {"0x200000 sectors, catalog", 512, 0x200000, 1, 4096, true, 4 << 20},
      {"0x200000 sectors, extents", 512, 0x200000, 1, 4096, false, 4 << 20},
      {"2^35 sectors", 512, 1ull << 35, 1, 8192, true, 256 << 20},
      {"2^35 sectors, extents", 512, 1ull << 35, 1, 4096, false, 32 << 20},
      {"2^24 sectors: row 3", 512, 1ull << 24, 1, 8192, true, 11 << 20},
      {"tiny volume takes 8 nodes", 512, 1024, 1, 4096, true, 32768},
      {"64 KiB blocks hold at least one block", 4096, 128, 16, 4096, false, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed<resizer::HFSPlusProcessor> d(c.sectorSize, c.sectors);
    // BTreeFileSize works from the processor's state, so the geometry is set by hand and the full
    // planner, which would refuse some of these sizes, is not run.
    d.SetBlocks(c.spb, static_cast<uint32_t>(c.sectors / c.spb));
    EXPECT_EQ(d.BTreeFileSize(c.nodeSize, c.catalog), c.bytes);
  }
  Placed<resizer::HFSPlusProcessor> d(512, 1024);
  // A 4096-byte node holds 52 overflow records: 14 bytes of descriptor, then 78 per record with
  // its key, eight extents and offset entry. The 53rd needs a second leaf and an index node above
  // the two, hence 3.
  EXPECT_EQ(d.EstimateExtentsNodes(4096, 52), 1u);
  EXPECT_EQ(d.EstimateExtentsNodes(4096, 53), 3u);
  // A zero node size must not lead to a division by zero, and no records at all still count as one
  // node.
  EXPECT_EQ(d.EstimateExtentsNodes(0, 53), 1u);
  EXPECT_EQ(d.EstimateExtentsNodes(4096, 0), 1u);
}

TEST(HfsGeometry, HfsxReservesAMetadataZoneOnLargeJournaledVolumes) {
  struct Case {
    const char* name;
    uint64_t bytes;
    bool journal;
    bool zone;
    // In bytes. 10 GiB gives 50 MiB, while 1 TiB and almost 2 TiB both give 512 MiB, so the band
    // stops growing at that size.
    uint64_t hotFileBand;
  };
  const Case cases[] = {
      {"one sector below 10 GiB", 10 * kGiB - 512, true, false, 0},
      {"10 GiB", 10 * kGiB, true, true, 50 * kMiB},
      {"1 TiB", 1024 * kGiB, true, true, 512 * kMiB},
      {"2 TiB less a block", 2048 * kGiB - 4096, true, true, 512 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed<resizer::HFSXProcessor> d(512, c.bytes / 512);
    d.CalculateParameters(Params(), nullptr);
    // Block 0 can never begin a zone, because the header area comes first, so a zero
    // zoneFirstBlock means that there is none.
    EXPECT_EQ(d.zoneFirstBlock != 0, c.zone);
    if (!c.zone) {
      EXPECT_EQ(d.zoneLastBlock, 0u);
      EXPECT_EQ(d.SkipMetadataZone(5), 5u);
      continue;
    }
    EXPECT_EQ(d.HotFileBandBytes(), c.hotFileBand);
    EXPECT_EQ(d.zoneFirstBlock, d.firstFreeBlock);
    // zoneLastBlock is inclusive, hence the + 1. The zone's length is a whole number of
    // eight-block groups.
    EXPECT_EQ((d.zoneLastBlock - d.zoneFirstBlock + 1) % 8, 0u);
    // A block inside the zone is moved to the first one after it; a block already past the end
    // comes back unchanged. Without a zone each block tried here comes back as it was.
    EXPECT_EQ(d.SkipMetadataZone(d.zoneFirstBlock), d.zoneLastBlock + 1);
    EXPECT_EQ(d.SkipMetadataZone(d.zoneLastBlock + 1), d.zoneLastBlock + 1);
    // The zone holds the journal, the special files and the bands.
    EXPECT_GT(d.zoneLastBlock - d.zoneFirstBlock + 1, d.journalBlocks + c.hotFileBand / 4096);
  }
  // HFS+ never has one.
  Placed<resizer::HFSPlusProcessor> plus(512, 10 * kGiB / 512);
  // This is the size at which HFSX first gets a zone, so the result can only come from the
  // processor's class.
  plus.CalculateParameters(Params(), nullptr);
  EXPECT_EQ(plus.SkipMetadataZone(1), 1u);
}

TEST(HfsGeometry, MinimisingEndsAtTheBlocksInUseButNotBelowTheSmallest) {
  struct Case {
    const char* name;
    uint64_t bytes;
    uint32_t blocks, journalBlocks;
  };
  // The floor depends on whether the partition was large enough for a journal. 1 GiB shrinks to
  // 2176 blocks and keeps its 2048 journal blocks; 4 MiB is below the threshold and shrinks to
  // 128.
  const Case cases[] = {
      // Journaled: never below 8.5 MiB of blocks.
      {"1 GiB", kGiB, 0x880000 / 4096, 2048},
      // Without a journal: never below 512 KiB.
      {"4 MiB", 4 * kMiB, 0x80000 / 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed<resizer::HFSPlusProcessor> d(512, c.bytes / 512);
    d.CalculateParameters(Params(0, true), nullptr);
    EXPECT_EQ(d.BlockCount(), c.blocks);
    EXPECT_EQ(d.journalBlocks, c.journalBlocks);
    // A minimised file system ends on a block boundary, so its sectors are exactly 8 per block.
    EXPECT_EQ(d.FileSystemSize(), uint64_t{c.blocks} * 8);
  }
  // Not minimising, a partial last block stays in the file system.
  Placed<resizer::HFSPlusProcessor> partial(512, 0x80000 / 512 + 3);
  partial.CalculateParameters(Params(), nullptr);
  EXPECT_EQ(partial.BlockCount(), 128u);
  EXPECT_EQ(partial.FileSystemSize(), 0x80000 / 512 + 3u);
}

// A read source as planning needs it.
void MakeSource(Placed<resizer::HFSPlusProcessor>& s, uint32_t spb, uint32_t blocks) {
  // Fills in what reading and checking a volume would supply: geometry, tree sizes and data in
  // use. The journal fields and the file count keep their defaults, which planning accepts as an
  // unjournaled source.
  s.SetBlocks(spb, blocks);
  s.checkDone = true;
  s.extentsTree.nodeSize = 4096;
  // 256 nodes of 4096 bytes make each tree 1 MiB, and planning refuses a source whose catalog has
  // no nodes.
  s.extentsTree.totalNodes = 256;
  s.catalogTree.nodeSize = 4096;
  s.catalogTree.totalNodes = 256;
  s.userDataBlocks = 100;
}

TEST(HfsGeometry, SourcesOfAnotherSectorSizeOrKindOrBlockSizeAreRefused) {
  // 1 << 20 sectors of 512 bytes are 512 MiB, the same number of bytes as each destination below,
  // so a refusal can only come from the property that the case changes.
  Placed<resizer::HFSPlusProcessor> source(512, 1 << 20);
  MakeSource(source, 8, (1 << 20) / 8);
  struct Case {
    const char* name;
    uint32_t destinationSectorSize;
    bool hfsx;
    uint32_t blockSize;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"same geometry", 512, false, 0, 0, ""},
      {"block size equal to the source's", 512, false, 8, 0, ""},
      {"other block size", 512, false, 4, 0x70008, "Resize impossible"},
      {"4096-byte destination sectors", 4096, false, 0, 0x7002D, ""},
      {"HFSX destination", 512, true, 0, 0x70008, "Resize impossible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sectors = (1ull << 29) / c.destinationSectorSize;
    Placed<resizer::HFSPlusProcessor> plus(c.destinationSectorSize, sectors);
    Placed<resizer::HFSXProcessor> x(c.destinationSectorSize, sectors);
    // Both processors are built and one is chosen. The cast gives both arms one base type, so the
    // reference binds to the object itself and virtual calls still reach HFSX.
    resizer::HFSPlusProcessor& d = c.hfsx ? static_cast<resizer::HFSPlusProcessor&>(x) : plus;
    const Thrown thrown = Catch([&] { d.CalculateParameters(Params(c.blockSize), &source); });
    EXPECT_EQ(thrown.code, c.code) << thrown.text;
    // The wording for this code is not fixed by the test, only that there is some.
    if (c.code == 0x7002D) {
      EXPECT_FALSE(thrown.text.empty());
    } else {
      EXPECT_EQ(thrown.text, c.text);
    }
    // With no block size asked, the source's is taken over; asking for the same 8 sectors is no
    // conflict, while 4 is refused.
    if (c.code == 0) EXPECT_EQ(d.SectorsPerBlock(), 8u);
  }
}

TEST(HfsGeometry, SourceStateThatCannotBePlannedIsRefused) {
  using Source = Placed<resizer::HFSPlusProcessor>;
  const std::string internal = "Internal error: HFS+ parameters are incorrectly calculated";
  struct Case {
    const char* name;
    // Changes one thing in a source that is otherwise plannable, so each code belongs to that one
    // change. The first case changes nothing and shows that the starting state is accepted.
    std::function<void(Source&)> spoil;
    uint64_t destinationBytes;
    uint32_t code;
    std::string text;
  };
  // 16 MiB is above the journal's threshold, where journal fields that contradict each other are
  // an internal error. Below it the same stray info block is accepted, as no journal is planned.
  // 0xFFFFFFFF stands for a count that is unknown, and that is refused as an impossible resize.
  const Case cases[] = {
      {"sound", [](Source&) {}, 16 * kMiB, 0, ""},
      {"an unknown file count", [](Source& s) { s.fileCount = 0xFFFFFFFFu; }, 16 * kMiB, 0x70008, "Resize impossible"},
      {"an unknown journal size", [](Source& s) { s.journalBlocks = 0xFFFFFFFFu; }, 16 * kMiB, 0x70008,
       "Resize impossible"},
      {"no catalog nodes", [](Source& s) { s.catalogTree.totalNodes = 0; }, 16 * kMiB, 0x70001, internal},
      {"unjournaled with an info block", [](Source& s) { s.journalInfoBlock = 5; }, 16 * kMiB, 0x70001, internal},
      {"unjournaled with an info block, below the journal", [](Source& s) { s.journalInfoBlock = 5; },
       0x880000 - 512, 0, ""},
      {"journaled without a journal size",
       [](Source& s) {
         s.attributes = resizer::hfsplus::kAttributeJournaled;
         s.journalInfoBlock = 5;
       },
       16 * kMiB, 0x70001, internal},
      {"more data than the destination holds", [](Source& s) { s.userDataBlocks = 1000000; }, 16 * kMiB, 0x70008,
       "Resize impossible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is 1 GiB and the destinations at most 16 MiB. That alone is no reason to refuse,
    // since only 100 blocks hold data; a million blocks cannot fit into 4096.
    Source source(512, 1 << 21);
    MakeSource(source, 8, (1 << 21) / 8);
    c.spoil(source);
    Placed<resizer::HFSPlusProcessor> d(512, c.destinationBytes / 512);
    const Thrown thrown = Catch([&] { d.CalculateParameters(Params(), &source); });
    EXPECT_EQ(thrown.code, c.code) << thrown.text;
    EXPECT_EQ(thrown.text, c.text);
    // An unjournaled source gives an unjournaled copy, even at 16 MiB, where a new volume would
    // get a journal.
    if (c.code == 0) EXPECT_EQ(d.journalBlocks, 0u);
  }
}

TEST(HfsGeometry, ASameDeviceDestinationShiftsIntoTheSourceBlockGrid) {
  TestSupport::TempDir dir("hfs-geometry");
  const std::string image = dir / "disk.img";
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(64 * kMiB), image});
  TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options{512, false, false, true});
  // 65536 sectors each. Source and destination overlap almost completely and start one sector
  // apart on a 64 MiB disk.
  const uint64_t size = 32 * kMiB / 512;
  for (const bool disableFitting : {false, true}) {
    SCOPED_TRACE(disableFitting);
    // Both processors get the same disk object, which makes this a same-device copy.
    Placed<resizer::HFSPlusProcessor> source(512, size, &disk, 63);
    MakeSource(source, 8, static_cast<uint32_t>(size / 8));
    Placed<resizer::HFSPlusProcessor> d(512, size, &disk, 64);
    resizer::OperationParameters p = Params();
    // With fitting disabled the start may not move, and 64 is not on the source's grid, so
    // planning has to refuse.
    p.DisableFitting = disableFitting ? 1 : 0;
    const Thrown thrown = Catch([&] { d.CalculateParameters(p, &source); });
    if (disableFitting) {
      EXPECT_EQ(thrown.code, 0x70008u);
      continue;
    }
    EXPECT_EQ(thrown.code, 0u) << thrown.text;
    // The source's blocks begin at 63 + 8n, so the first boundary at or after 64 is 71. The 7
    // sectors passed over are taken off the partition, and its end stays where it was.
    EXPECT_EQ(d.Start(), 71u);
    EXPECT_EQ(d.Partition(), size - 7);
    EXPECT_EQ((d.Start() - source.StartSector()) % 8, 0u);
    // The window both cover, in each side's own block numbers.
    EXPECT_EQ(d.allocationLimitFirst, 1u);
    EXPECT_EQ(source.allocationLimitFirst, 2u);
    // With the start at 71, destination block n is source block n + 1. The window begins at sector
    // 79, which is block 1 here and 2 in the source. It ends before sector 65599, which is 71 +
    // 8191 * 8 and also 63 + 8192 * 8. Both end values are exclusive.
    EXPECT_EQ(d.allocationLimitEnd, 8191u);
    EXPECT_EQ(source.allocationLimitEnd, 8192u);
  }
}

}  // namespace
