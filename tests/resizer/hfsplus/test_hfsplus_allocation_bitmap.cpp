// The allocation bitmap handed to the framework and the walks over the
// allocation file, the bad-block file and the attributes tree, over
// hand-laid volumes whose bits are known.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_fixtures.h"
#include "tests/support/error_testing.h"

namespace {

using HfsSynthetic::AttributeRecord;
using HfsSynthetic::Extent;
using HfsSynthetic::ExtentKey;
using HfsSynthetic::ExtentRecord;
using HfsSynthetic::Loaded;
using HfsSynthetic::Record;
using HfsSynthetic::TreeHeader;
using HfsTestSupport::TextOfCall;

// The bit of block b as the allocation file's bytes hold it.
bool DiskBit(const std::vector<uint8_t>& file, uint32_t b) { return (file[b / 8] >> (7 - b % 8)) & 1; }

// The two members are filled together, extent by extent. The extents lie scattered over the
// volume, while `file` joins their bytes, so a test can look up the bit of any block without
// following extents itself.
struct AllocationVolume {
  HfsSynthetic::Volume v;
  std::vector<uint8_t> file;  // the allocation file's bytes, in order
};

// A volume of `total` blocks whose allocation file lies in the extents
// given (from block 40 on), the ninth and later in one overflow record
// keyed by `overflowStart` (the sum of the first eight unless a test lies).
AllocationVolume MakeAllocation(uint32_t blockSize, uint32_t total, const std::vector<Extent>& extents,
                                int64_t overflowStart = -1, uint32_t seed = 1) {
  AllocationVolume a{HfsSynthetic::Volume(blockSize, total), {}};
  // The engine is seeded, so each run lays the same bits and a failure can be repeated.
  std::mt19937 random(seed);
  uint32_t sum = 0;
  for (const Extent& e : extents) {
    // Extents are filled whole, so the file may hold more bits than the volume has blocks: nine
    // blocks of 512 bytes hold 36864 bits for a volume of 33000.
    std::vector<uint8_t> bytes(static_cast<size_t>(e.count) * blockSize);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // An extent that ends past the volume puts nothing on the disk, yet its bytes still join
    // `file` and its descriptor still goes into the fork.
    if (static_cast<uint64_t>(e.start + e.count) <= total) a.v.PutBytes(static_cast<uint64_t>(e.start) * blockSize, bytes);
    a.file.insert(a.file.end(), bytes.begin(), bytes.end());
  }
  // A fork record has room for eight extents, so whatever follows them has to go to the extents
  // overflow tree.
  std::vector<Extent> inFork(extents.begin(), extents.begin() + std::min<size_t>(8, extents.size()));
  for (const Extent& e : inFork) sum += e.count;
  a.v.SetFork(HfsSynthetic::kAllocation, inFork);
  std::vector<std::vector<uint8_t>> records;
  if (extents.size() > 8) {
    const std::vector<Extent> rest(extents.begin() + 8, extents.end());
    // The key names fork type 0 (data), file 6 (the allocation file) and the file-relative block
    // where the record begins. With eight one-block extents in the fork that block is 8. Any
    // negative `overflowStart` selects the computed sum, so a test can lie with a chosen number.
    records.push_back(Record(ExtentKey(0, 6, overflowStart < 0 ? sum : static_cast<uint32_t>(overflowStart)),
                             ExtentRecord(rest)));
  }
  // The tree is written even when nothing overflows, as one leaf of zero records. A search for a
  // missing extent record then fails for want of the record and not for want of a tree.
  TreeHeader h = HfsSynthetic::OneLeaf(static_cast<uint32_t>(records.size()));
  HfsSynthetic::PutTree(a.v, 3, h, {HfsSynthetic::Node(512, -1, 1, 0, records)});
  return a;
}

TEST(HfsAllocationBitmap, ReadsTheFileThroughItsOverflowRecord) {
  const TestSupport::TempDir dir("hfsplus-allocation");
  // Eight one-block extents hold 32768 bits; the ninth comes from the
  // overflow record of start block 8.
  std::vector<Extent> extents;
  // The extents start at 40, 43 and so on up to 64. The gaps of two blocks keep them from
  // adjoining, so a reader that simply runs on from the first block gets wrong bits.
  for (uint32_t i = 0; i < 9; ++i) extents.push_back({40 + 3 * i, 1});
  // 33000 bits need 4125 bytes, and the eight extents of the fork hold 4096. The last 232 bits can
  // come from the ninth extent alone.
  const uint32_t total = 33000;
  AllocationVolume a = MakeAllocation(512, total, extents);
  Loaded l(dir, a.v, "nine");
  resizer::Bitmap bitmap;
  TestSupport::Checked([&] { l.p().GetBitmap(bitmap); });
  ASSERT_EQ(bitmap.BitCount(), total);
  // Differences are counted and compared once, so a misread extent gives one number and not
  // thousands of failure messages.
  uint32_t differing = 0;
  for (uint32_t b = 0; b < total; ++b) differing += bitmap.Test(b) != DiskBit(a.file, b);
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(l.opened.Writes(), 0u);

  // The same read with marking enters the file's nine extents.
  l.p().checkBitmap.Reset(total);
  resizer::Bitmap again;
  TestSupport::Checked([&] { l.p().ReadAllocationFile(again, true); });
  for (const Extent& e : extents) EXPECT_TRUE(l.p().checkBitmap.Test(e.start)) << e.start;
  // The total rules out marks beyond the nine blocks checked one by one above.
  EXPECT_EQ(resizer::CountBitsInRange(l.p().checkBitmap.Bytes(), 0, total), 9u);
  // A block already claimed is claimed twice.
  l.p().checkBitmap.Reset(total);
  // Block 64 is 40 + 3 * 8, the ninth extent. The clash is therefore found in an extent that came
  // from the overflow record, which shows that those are claimed like the ones in the fork.
  l.p().checkBitmap.Set(64, true);
  try {
    l.p().ReadAllocationFile(again, true);
    ADD_FAILURE() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), resizer::CorruptBlockBitmap::kCode);
    EXPECT_EQ(HfsTestSupport::TextOf(e), "Block bitmap corrupted");
  }
}

TEST(HfsAllocationBitmap, LastByteKeepsTheDiskBits) {
  const TestSupport::TempDir dir("hfsplus-last-byte");
  // 1000 blocks end on a byte boundary and leave no spare bits. 1003 blocks use three bits of byte
  // 125 and leave five, those of 1003 to 1007.
  for (const uint32_t total : {1000u, 1003u}) {
    SCOPED_TRACE(total);
    AllocationVolume a = MakeAllocation(4096, total, {{40, 1}}, -1, total);
    Loaded l(dir, a.v, "blocks" + std::to_string(total));
    resizer::Bitmap bitmap;
    l.p().GetBitmap(bitmap);
    EXPECT_EQ(bitmap.BitCount(), total);
    // Disk and memory number the bits of a byte in opposite directions. Block 1001 lies in byte
    // 125 of both, at shift 6 on the disk and at shift 1 in the bitmap.
    for (uint32_t b = 0; b < total; ++b) ASSERT_EQ(bitmap.Test(b), DiskBit(a.file, b)) << b;
    // The rest of the last byte is the disk's, reversed like the rest.
    for (uint32_t b = total; b % 8 != 0; ++b)
      EXPECT_EQ((bitmap.Bytes()[b / 8] >> (b % 8)) & 1, DiskBit(a.file, b) ? 1 : 0) << b;
  }
}

TEST(HfsAllocationBitmap, Refusals) {
  const TestSupport::TempDir dir("hfsplus-allocation-refusals");
  std::vector<Extent> nine;
  for (uint32_t i = 0; i < 9; ++i) nine.push_back({40 + 3 * i, 1});
  // Both volumes need a ninth extent to reach 33000 bits. The first has no overflow record at all;
  // the second has one keyed to file block 7, although eight blocks come before it.
  const struct {
    const char* name;
    AllocationVolume volume;
    const char* text;
  } cases[] = {
      {"overflow record missing", MakeAllocation(512, 33000, {nine.begin(), nine.begin() + 8}),
       "Internal error: Allocation file is corrupted"},
      {"overflow record of another start", MakeAllocation(512, 33000, nine, 7),
       "Internal error: Allocation file is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's extent lies past the volume: keep the bytes inside.
    HfsSynthetic::Volume v = c.volume.v;
    Loaded l(dir, v, c.name);
    resizer::Bitmap bitmap;
    EXPECT_EQ(TextOfCall([&] { l.p().GetBitmap(bitmap); }), c.text);
    // A refused read must leave the volume unwritten too.
    EXPECT_EQ(l.opened.Writes(), 0u);
  }
  // Extents the header check would refuse, met by the read itself.
  const Extent bad[] = {{2, 1}, {999, 2}, {0, 1}};
  // Block 2 is the volume header's sector when blocks are 512 bytes, 999 + 2 runs one block past
  // the end at 1000, and the last has a count but starts at 0.
  for (const Extent& e : bad) {
    SCOPED_TRACE(e.start);
    Loaded l(dir, MakeAllocation(512, 1000, {{40, 1}}).v, "bad" + std::to_string(e.start));
    // The fork is altered in memory after loading, so the checks made at load have already passed.
    // Offset 16 is the first extent descriptor of a fork record, a big-endian start followed by a
    // big-endian count.
    Common::PutBE32(l.p().allocationFile + 16, e.start);
    Common::PutBE32(l.p().allocationFile + 20, e.count);
    resizer::Bitmap bitmap;
    EXPECT_EQ(TextOfCall([&] { l.p().GetBitmap(bitmap); }), "Internal error: Extent is corrupted");
  }
}

TEST(HfsAllocationBitmap, GetBitmapTwiceAfterACheckGivesTheChecksBitmap) {
  const TestSupport::TempDir dir("hfsplus-getbitmap");
  AllocationVolume a = MakeAllocation(512, 4000, {{40, 1}});
  Loaded l(dir, a.v, "twice");
  resizer::HFSPlusProcessor& p = l.p();
  p.checkBitmap.Reset(4000);
  // The end of a range is exclusive: blocks 0 to 49 and 3990 to 3999 are set, which makes the 60
  // counted below.
  p.checkBitmap.SetRange(0, 50, true);
  p.checkBitmap.SetRange(3990, 4000, true);
  // With this flag set, GetBitmap hands out the check's bitmap. The allocation file holds random
  // bits here, so reading it instead would show.
  p.checkDone = true;
  resizer::Bitmap first, second;
  // The second target starts with another size and all bits set. Old contents that survived the
  // call would show in the size or in the count.
  second.Reset(100);
  second.SetRange(0, 100, true);
  p.GetBitmap(first);
  p.GetBitmap(second);
  // The processor's own bitmap is checked as well: a call that moved it out would leave nothing
  // for the next caller.
  for (resizer::Bitmap* b : {&first, &second, &p.checkBitmap}) {
    ASSERT_EQ(b->BitCount(), 4000u);
    EXPECT_EQ(resizer::CountBitsInRange(b->Bytes(), 0, 4000), 60u);
    EXPECT_TRUE(b->Test(49) && b->Test(3999) && !b->Test(50));
  }
  EXPECT_EQ(l.opened.Writes(), 0u);
}

TEST(HfsAllocationBitmap, BadBlocks) {
  const TestSupport::TempDir dir("hfsplus-bad-blocks");
  // The eight extents hold 7 * 1 + 2 = 9 blocks and fill the record. A full record may have a
  // successor, which must then be keyed to start block 9; this is why the table tries 9 and 10.
  const std::vector<Extent> eight = {{100, 1}, {102, 1}, {104, 1}, {106, 1}, {108, 1}, {110, 1}, {112, 1}, {114, 2}};
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
    const char* text;
    uint32_t bad;
  } cases[] = {
      {"eight used extents in the last record", {Record(ExtentKey(0, 5, 0), ExtentRecord(eight))}, "", 9},
      {"two records", {Record(ExtentKey(0, 5, 0), ExtentRecord(eight)), Record(ExtentKey(0, 5, 9), ExtentRecord({{120, 3}}))},
       "", 12},
      {"a second record of another start ends the walk",
       {Record(ExtentKey(0, 5, 0), ExtentRecord(eight)), Record(ExtentKey(0, 5, 10), ExtentRecord({{120, 3}}))}, "", 9},
      {"none", {}, "", 0},
      {"start without count", {Record(ExtentKey(0, 5, 0), ExtentRecord({{100, 1}, {102, 0}}))},
       "Internal error: Extent is corrupted", 0},
      {"count without start", {Record(ExtentKey(0, 5, 0), ExtentRecord({{0, 4}}))}, "Internal error: Extent is corrupted",
       0},
      {"past the bitmap", {Record(ExtentKey(0, 5, 0), ExtentRecord({{250, 10}}))}, "Internal error: invalid bitmap index",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HfsSynthetic::Volume v(512, 256);
    // Volume attributes are a big-endian 32-bit field at offset 4, so bit 0x02 of its third byte
    // is bit 9 of the whole.
    v.Header()[4 + 2] |= 0x02;  // spared blocks
    HfsSynthetic::PutTree(v, 3, HfsSynthetic::OneLeaf(static_cast<uint32_t>(c.records.size())),
                          {HfsSynthetic::Node(512, -1, 1, 0, c.records)});
    Loaded l(dir, v, c.name);
    resizer::HFSPlusProcessor& p = l.p();
    // The walk searches the extents tree, so the tree needs its file and its header before
    // ReadBadBlocks is called.
    p.extentsTree.SetFile(3, HfsSynthetic::kTreeBlock);
    p.ReadBTreeHeader(p.extentsTree);
    p.checkBitmap.Reset(256);
    EXPECT_EQ(TextOfCall([&] { p.ReadBadBlocks(); }), c.text);
    // Counts are compared just for walks that succeed; the zeros in the refused rows are fillers.
    if (*c.text != 0) continue;
    EXPECT_EQ(resizer::CountBitsInRange(p.badBlockBitmap.Bytes(), 0, 256), c.bad);
    // Each bad block is also claimed in the check bitmap, so another file using it would be found
    // to clash.
    EXPECT_EQ(resizer::CountBitsInRange(p.checkBitmap.Bytes(), 0, 256), c.bad);
  }
}

TEST(HfsAllocationBitmap, AttributesTree) {
  const TestSupport::TempDir dir("hfsplus-attributes");
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
    // Value 6 combines big keys (2) with variable index keys (4); the row with 2 lacks the latter.
    uint32_t attributes;
    const char* text;
    // Blocks claimed by a clean walk. In the first row the inline record claims none, the fork 3
    // and the extents record 2 + 1.
    uint32_t marked;
  } cases[] = {
      {"inline, fork and extents records",
       {AttributeRecord(20, u"aa", 0x10, {}), AttributeRecord(20, u"bb", 0x20, {{100, 3}}),
        AttributeRecord(21, u"aa", 0x30, {{110, 2}, {120, 1}})},
       6, "", 6},
      {"two forks share a block",
       {AttributeRecord(20, u"aa", 0x20, {{100, 3}}), AttributeRecord(20, u"bb", 0x20, {{102, 3}})}, 6,
       "Block bitmap corrupted", 0},
      {"keys out of order", {AttributeRecord(21, u"aa", 0x10, {}), AttributeRecord(20, u"aa", 0x10, {})}, 6,
       "Internal error: Invalid record key", 0},
      {"equal keys", {AttributeRecord(21, u"aa", 0x10, {}), AttributeRecord(21, u"aa", 0x10, {})}, 6,
       "Internal error: Invalid record key", 0},
      {"a name of one unit", {AttributeRecord(20, u"a", 0x10, {})}, 6, "Internal error: Invalid record key", 0},
      {"unknown record type", {AttributeRecord(20, u"aa", 0x40, {})}, 6, "Internal error: Invalid record", 0},
      {"no variable index keys", {}, 2, "Internal error: BTree header is corrupted", 0},
      {"extent past the volume", {AttributeRecord(20, u"aa", 0x20, {{250, 10}})}, 6,
       "Internal error: invalid bitmap index", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HfsSynthetic::Volume v(512, 256);
    TreeHeader h = HfsSynthetic::OneLeaf(static_cast<uint32_t>(c.records.size()));
    h.attributes = c.attributes;
    HfsSynthetic::PutTree(v, 8, h, {HfsSynthetic::Node(512, -1, 1, 0, c.records)});
    Loaded l(dir, v, c.name);
    resizer::HFSPlusProcessor& p = l.p();
    p.attributesTree.SetFile(8, HfsSynthetic::kTreeBlock);
    // This call stands outside the try block: a tree without variable index keys still passes the
    // header read and is refused by CheckAttributesTree.
    p.ReadBTreeHeader(p.attributesTree);
    p.checkBitmap.Reset(256);
    std::string text;
    try {
      p.CheckAttributesTree();
    } catch (const Common::Error& e) {
      text = HfsTestSupport::TextOf(e);
      // Forks {100, 3} and {102, 3} both claim block 102, which is reported under the block
      // bitmap's own code. The other refusals share a general one.
      EXPECT_EQ(e.Code(), text == "Block bitmap corrupted" ? resizer::CorruptBlockBitmap::kCode : 0x70001u);
    }
    EXPECT_EQ(text, c.text);
    if (*c.text == 0) EXPECT_EQ(resizer::CountBitsInRange(p.checkBitmap.Bytes(), 0, 256), c.marked);
  }
}

TEST(HfsAllocationBitmap, BlocksFor) {
  const TestSupport::TempDir dir("hfsplus-blocks-for");
  const struct {
    uint32_t blockSize;
    uint64_t bytes;
    uint32_t blocks;
  } cases[] = {{512, 1536, 3}, {4096, 1536, 1}, {512, 0, 0}, {512, 1, 1}, {4096, 4097, 2}, {512, 256 * 512, 256}};
  for (const auto& c : cases) {
    HfsSynthetic::Volume v(c.blockSize, 256);
    Loaded l(dir, v, "bf" + std::to_string(c.blockSize));
    // Sizes round up to whole blocks: 4097 bytes take two blocks of 4096, and no bytes take none.
    // A size that fills all 256 blocks is still accepted.
    EXPECT_EQ(l.p().BlocksFor(c.bytes), c.blocks) << c.bytes;
    // Sectors stay 512 bytes whatever the block size, so 4097 bytes make 9 sectors.
    EXPECT_EQ(l.p().SectorsFor(c.bytes), (c.bytes + 511) / 512);
    // One byte more than the volume holds would need block 257 of 256.
    EXPECT_EQ(TextOfCall([&] { l.p().BlocksFor(256ull * c.blockSize + 1); }),
              "Internal error: Block is out of the volume");
  }
}

}  // namespace
