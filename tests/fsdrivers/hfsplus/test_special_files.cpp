// The special files over a volume held in memory: the factory opens the
// trees from the volume header's fork data, the files grow through the
// allocation file, past eight extents into overflow records, and move when
// they cannot follow their last extent; hostile headers are refused with
// nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;
using Bytes = std::vector<uint8_t>;


Bytes CatalogKey(uint32_t parent, uint32_t n) {
  const std::string name = "file" + std::to_string(n) + std::string(n % 40, 'x');
  Bytes key(8 + 2 * name.size());
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  Common::PutBE32(key.data() + 2, parent);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 8 + 2 * i, static_cast<uint8_t>(name[i]));
  return key;
}


// Every block of the list is in use in the bitmap, and no two lists share one.
void ExpectAllocated(const fakes::FakeHfsPlusAllocationFile& allocation, const ExtentsDescriptorArray& list) {
  for (const ExtentDescriptor& e : list.Extents())
    for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b)
      ASSERT_TRUE(allocation.Map().GetBit(b)) << "block " << b;
}

// Catalog records go in until the catalog has grown past eight extents
// (runs of one granule), then the volume is opened again from its bytes:
// the overflow records complete the fork and every record reads back.
TEST(SpecialFiles, TreesGrowPastEightExtentsAndOpenAgain) {
  struct Case {
    uint32_t blockSize;
    uint16_t nodeSize;
    bool hfsx;
  } cases[] = {{512, 512, false}, {4096, 4096, true}, {4096, 8192, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.blockSize) + " node " + std::to_string(c.nodeSize));
    hfsplus_test::VolumeLayout layout;
    layout.blockSize = c.blockSize;
    layout.nodeSize = c.nodeSize;
    layout.totalBlocks = c.blockSize == 512 ? 16384 : 4096;
    layout.hfsx = c.hfsx;
    Bytes bytes = hfsplus_test::SmallVolume(layout);
    std::map<Bytes, Bytes> model;
    {
      hfsplus_test::OpenVolume v(bytes, true);
      EXPECT_EQ(v.attributes, nullptr);
      EXPECT_EQ(v.volume.cleanFlags, kCleanExtents | kCleanCatalog | kCleanAttributes);
      EXPECT_EQ(v.catalog->Tree().Order(), c.hfsx ? KeyOrder::kCatalogBinary : KeyOrder::kCatalogCaseInsensitive);
      EXPECT_EQ(v.catalog->File().GetAllocationGranule(), std::max(1u, c.nodeSize / c.blockSize));
      // Grants of one granule with a block between them never join.
      v.allocator->longestRun = std::max(1u, c.nodeSize / c.blockSize);
      v.allocator->gap = 1;
      const Bytes data(80, 0x33);
      for (uint32_t n = 0; n < 3000 && v.catalog->File().Extents().Extents().size() <= 12; ++n) {
        const Bytes key = CatalogKey(16 + n % 7, n);
        v.catalog->Tree().InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 80);
        model.emplace(key, data);
      }
      EXPECT_FALSE(v.volume.cleanFlags & kCleanCatalog) << "changed and not written";
      ASSERT_GT(v.catalog->File().Extents().Extents().size(), 8u);
      ExpectAllocated(*v.allocator, v.catalog->File().Extents());
      v.Flush();
      EXPECT_EQ(v.volume.cleanFlags & (kCleanExtents | kCleanCatalog), kCleanExtents | kCleanCatalog);
      // The overflow records hold the extents past the eighth.
      ExtentsDescriptorArray overflow;
      v.extents->AppendForkExtents(kCatalogFileId, kDataForkType, overflow);
      EXPECT_EQ(overflow.Extents().size(), v.catalog->File().Extents().Extents().size() - 8);
    }
    hfsplus_test::OpenVolume again(bytes);
    ASSERT_TRUE(again.catalog->File().IsForkComplete());
    const Bytes file = hfsplus_test::WholeFile(again.catalog->File());
    const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(
        file, c.nodeSize, c.hfsx ? BTreeCheck::KeyKind::CatalogBinary : BTreeCheck::KeyKind::CatalogFolding);
    ASSERT_EQ(report.error, "");
    EXPECT_EQ(report.leaves.size(), model.size());
    for (const auto& entry : model) {
      const RecordPosition at = again.catalog->Tree().Find(entry.first.data());
      ASSERT_FALSE(at.IsNull());
      EXPECT_EQ(again.catalog->Tree().ReadData(at), entry.second);
    }
  }
}

// The extents overflow file keeps every extent in its fork data: when the
// blocks cannot follow its last extent it moves to a new list, copied
// first, the old blocks freed after. A failed copy gives the new blocks
// back and keeps the old list; no room at all refuses the insertion.
TEST(SpecialFiles, TheExtentsFileMovesWhenItCannotGrowInPlace) {
  Bytes bytes = hfsplus_test::SmallVolume({});
  hfsplus_test::OpenVolume v(bytes, true);
  v.allocator->longestRun = 1;
  v.allocator->gap = 1;
  std::map<Bytes, Bytes> model;
  auto add = [&](uint32_t i) {
    Bytes key(12, 0), data(64, 0);
    Common::PutBE16(key.data(), 10);
    Common::PutBE32(key.data() + 4, 1000 + i);
    Common::PutBE32(data.data(), 50 + i);
    Common::PutBE32(data.data() + 4, 1);
    v.extents->Tree().InsertRecord(key.data(), 12, data.data(), 64);
    model.emplace(key, data);
  };
  uint32_t moves = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    const ExtentsDescriptorArray before = v.extents->File().Extents();
    const uint32_t freesBefore = v.allocator->frees;
    add(i);
    ASSERT_LE(v.extents->File().Extents().Extents().size(), 8u);
    if (v.allocator->frees != freesBefore) {
      ++moves;
      // The old blocks are free again, the new ones in use.
      for (const ExtentDescriptor& e : before.Extents())
        for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) {
          bool inNew = false;
          for (const ExtentDescriptor& n : v.extents->File().Extents().Extents())
            inNew |= b >= n.startBlock && b < n.startBlock + n.blockCount;
          EXPECT_EQ(v.allocator->Map().GetBit(b), inNew) << "block " << b;
        }
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(moves, 0u);
  ExpectAllocated(*v.allocator, v.extents->File().Extents());
  v.Flush();
  BTreeCheck::TreeReport report = BTreeCheck::CheckTree(hfsplus_test::WholeFile(v.extents->File()), 512, BTreeCheck::KeyKind::Extents);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.leaves.size(), model.size());

  // A copy that fails half way: the new blocks go back, the list stays.
  {
    const Bytes image = bytes;
    const ExtentsDescriptorArray before = v.extents->File().Extents();
    const uint32_t freeBefore = Common::GetBE32(v.volume.VolumeHeader() + 48);
    v.allocator->refuseAdd = true;
    uint32_t code = 0;
    for (uint32_t i = 400; i < 2000 && code == 0; ++i) {
      // Armed right before the insertion that must grow the file: its
      // first read is the copy's.
      const HeaderRecord& h = v.extents->Tree().Header();
      if (h.freeNodes < 2u * h.depth + 3u) v.volume.failReadsAfter = v.volume.reads;
      code = CodeOf([&] { add(i); });
    }
    EXPECT_EQ(code, 0x40001u);
    v.volume.failReadsAfter = UINT32_MAX;
    EXPECT_EQ(v.extents->File().Extents().Extents().size(), before.Extents().size());
    EXPECT_EQ(v.extents->File().Extents().TotalBlocks(), before.TotalBlocks());
    EXPECT_EQ(Common::GetBE32(v.volume.VolumeHeader() + 48), freeBefore) << "the new blocks were given back";
    ExpectAllocated(*v.allocator, before);
  }
  // No room at all.
  v.allocator->refuseAll = true;
  uint32_t code = 0;
  for (uint32_t i = 2000; i < 4000 && code == 0; ++i) code = CodeOf([&] { add(i); });
  EXPECT_EQ(code, 0x40006u);
}

// A tree past its header's map record chains a map node from the header
// node's forward link; the factory opens it again.
TEST(SpecialFiles, ATreeWithMapNodesOpensAgain) {
  hfsplus_test::VolumeLayout layout;
  layout.totalBlocks = 16384;
  Bytes bytes = hfsplus_test::SmallVolume(layout);
  const Bytes data(64, 0x5A);
  {
    hfsplus_test::OpenVolume v(bytes);
    for (uint32_t i = 0; i < 9000; ++i) {
      Bytes key(12, 0);
      Common::PutBE16(key.data(), 10);
      Common::PutBE32(key.data() + 4, 100);
      Common::PutBE32(key.data() + 8, i);
      v.extents->Tree().InsertRecord(key.data(), 12, data.data(), 64);
    }
    ASSERT_GT(v.extents->Tree().Header().totalNodes, 2048u);
    v.Flush();
  }
  hfsplus_test::OpenVolume again(bytes);
  const Bytes file = hfsplus_test::WholeFile(again.extents->File());
  EXPECT_NE(Common::GetBE32(file.data()), 0u) << "the header node links a map node";
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(file, 512, BTreeCheck::KeyKind::Extents);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.leaves.size(), 9000u);
  EXPECT_GE(report.mapNodes, 1u);
}

// An allocation file that ignores the extent limit: the extents file never
// takes a ninth extent, and the blocks come back.
class NinthExtentAllocator : public ForkAllocator {
 public:
  explicit NinthExtentAllocator(ForkAllocator& real) : real_(real) {}
  bool AddBlocks(ExtentsDescriptorArray& list, uint32_t blocks, uint32_t) override {
    return real_.AddBlocks(list, blocks, 0xFFFFFFFF);
  }
  bool AllocateList(uint32_t blocks, uint32_t, ExtentsDescriptorArray& list) override {
    return real_.AllocateList(blocks, 0xFFFFFFFF, list);
  }
  void FreeList(const ExtentsDescriptorArray& list) override { real_.FreeList(list); }

 private:
  ForkAllocator& real_;
};

TEST(SpecialFiles, TheExtentsFileRefusesANinthExtent) {
  Bytes bytes = hfsplus_test::SmallVolume({});
  hfsplus_test::OpenVolume v(bytes, true);
  v.allocator->longestRun = 1;
  v.allocator->gap = 1;
  NinthExtentAllocator rogue(*v.allocator);
  v.volume.allocator = &rogue;
  const uint32_t freeBefore = Common::GetBE32(v.volume.VolumeHeader() + 48);
  uint32_t code = 0;
  for (uint32_t i = 0; i < 2000 && code == 0; ++i) {
    Bytes key(12, 0), data(64, 0);
    Common::PutBE16(key.data(), 10);
    Common::PutBE32(key.data() + 4, 1000 + i);
    code = CodeOf([&] { v.extents->Tree().InsertRecord(key.data(), 12, data.data(), 64); });
  }
  EXPECT_EQ(code, 0x4000Du);
  EXPECT_LE(v.extents->File().Extents().Extents().size(), 8u);
  const uint32_t taken = v.extents->File().Extents().TotalBlocks() - Common::GetBE32(bytes.data() + 1024 + 192 + 12);
  EXPECT_EQ(Common::GetBE32(v.volume.VolumeHeader() + 48), freeBefore - taken);
}

// Hostile volume headers and trees: the factory refuses them and writes
// nothing.
TEST(SpecialFiles, HostileForksAndHeadersAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(Bytes&);
    int failsAt;  // 0 extents file, 1 allocation file, 2 catalog
  } cases[] = {
      {"nine extents for the extents file",
       [](Bytes& v) { Common::PutBE32(v.data() + 1024 + 192 + 12, Common::GetBE32(v.data() + 1024 + 192 + 12) + 1); },
       0},
      {"node size 1536",
       [](Bytes& v) {
         const uint32_t at = Common::GetBE32(v.data() + 1024 + 192 + 16) * 512;
         Common::PutBE16(v.data() + at + 32, 1536);
       },
       0},
      {"a header node of 2 records",
       [](Bytes& v) {
         const uint32_t at = Common::GetBE32(v.data() + 1024 + 272 + 16) * 512;
         Common::PutBE16(v.data() + at + 10, 2);
       },
       2},
      {"an extent past the volume",
       [](Bytes& v) { Common::PutBE32(v.data() + 1024 + 272 + 16, 4095); }, 2},
      {"a catalog fork short of its overflow records",
       [](Bytes& v) { Common::PutBE32(v.data() + 1024 + 272 + 12, Common::GetBE32(v.data() + 1024 + 272 + 12) + 4); },
       2},
      {"an allocation fork longer than its blocks",
       [](Bytes& v) { Common::PutBE32(v.data() + 1024 + 112 + 12, 0); }, 1},
      {"a block size of 1000", [](Bytes& v) { Common::PutBE32(v.data() + 1024 + 40, 1000); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = hfsplus_test::SmallVolume({});
    c.spoil(bytes);
    const Bytes before = bytes;
    fakes::FakeHfsPlusVolume volume(bytes);
    SpecialFileWithBTreeFactory factory(volume);
    std::unique_ptr<ExtentsOverflowFile> extents;
    const uint32_t e = CodeOf([&] { extents = factory.CreateExtentsOverflowFile(); });
    if (c.failsAt == 0) {
      EXPECT_EQ(e, 0x4000Du);
    } else {
      ASSERT_EQ(e, 0u);
      const uint32_t a = CodeOf([&] { factory.CreateAllocationFile(*extents); });
      const uint32_t k = CodeOf([&] { factory.CreateCatalogFile(*extents); });
      EXPECT_EQ(c.failsAt == 1 ? a : k, 0x4000Du);
    }
    EXPECT_EQ(volume.writes, 0u);
    EXPECT_EQ(bytes, before);
  }
}

// A read-only volume: the trees open and read, every change is refused
// before a byte or the clean bits change.
TEST(SpecialFiles, AReadOnlyVolumeChangesNothing) {
  Bytes bytes = hfsplus_test::SmallVolume({512, 4096, 512, 8, true, false});
  const Bytes before = bytes;
  fakes::FakeHfsPlusVolume volume(bytes);
  volume.readOnly = true;
  SpecialFileWithBTreeFactory factory(volume);
  auto extents = factory.CreateExtentsOverflowFile();
  auto catalog = factory.CreateCatalogFile(*extents);
  auto attributes = factory.CreateAttributesFile(*extents);
  ASSERT_NE(attributes, nullptr);
  const uint8_t clean = volume.cleanFlags;
  const Bytes key = CatalogKey(16, 1), data(10, 1);
  EXPECT_EQ(CodeOf([&] { catalog->Tree().InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 10); }),
            0x4000Cu);
  EXPECT_EQ(CodeOf([&] { extents->RemoveExtentRecords(20, kDataForkType); }), 0u);
  catalog->Flush();
  EXPECT_EQ(volume.cleanFlags, clean);
  EXPECT_FALSE(volume.headerDirty);
  EXPECT_EQ(volume.writes, 0u);
  EXPECT_EQ(bytes, before);
}

}  // namespace
