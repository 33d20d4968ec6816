// libFuzzer target of the HFS+ and HFSX read side over a region in memory:
// B-tree headers and maps, the search, node reads through fork extents and
// the overflow tree, the allocation bitmap, the bad-block, attributes and
// hot-files walks, and the swap-file excluder fed the catalog's leaves.
// Each run starts from a volume laid out here (so no seed needs
// committing) that the input then patches piece by piece. Every step stays
// inside the region, writes nothing, ends within a bound of reads and fails
// only with the resizer's own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/endian.h"
#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/swap_file_excluder.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"

namespace {

using namespace HfsSynthetic;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t kBlocks = 40000;
constexpr ForkIndex kExtentsFork = kExtents;
constexpr ForkIndex kCatalogFork = kCatalog;
constexpr ForkIndex kAttributesFork = kAttributes;

// `fork` null: a tree whose fork lies in a catalog record.
void PutTreeAt(Volume& v, const ForkIndex* fork, uint32_t first, const TreeHeader& h,
               const std::vector<std::vector<uint8_t>>& nodes) {
  const uint32_t blocks = (h.nodeSize * static_cast<uint32_t>(nodes.size() + 1) + v.blockSize - 1) / v.blockSize;
  if (fork != nullptr) v.SetFork(*fork, {{first, blocks}});
  v.PutNode(first, h.nodeSize, 0, HeaderNode(h));
  for (size_t i = 0; i < nodes.size(); ++i) v.PutNode(first, h.nodeSize, static_cast<uint32_t>(i + 1), nodes[i]);
}

std::vector<uint8_t> BaseVolume(bool hfsx) {
  Volume v(512, kBlocks);
  if (hfsx) {
    v.Header()[1] = 'X';
    Common::PutBE16(v.Header() + 2, 5);
  }
  v.Header()[6] |= 0x02;  // spared blocks: the bad-block walk runs
  // Extents overflow: the allocation file's ninth extent, a bad block and a
  // fork of file 20 beyond its eight extents.
  TreeHeader eh;
  eh.depth = 1;
  eh.root = eh.firstLeaf = eh.lastLeaf = 1;
  eh.leafRecords = 3;
  eh.totalNodes = 2;
  eh.used = {0, 1};
  PutTreeAt(v, &kExtentsFork, 10, eh,
            {Node(512, -1, 1, 0,
                  {Record(ExtentKey(0, 5, 0), ExtentRecord({{300, 2}})), Record(ExtentKey(0, 6, 8), ExtentRecord({{96, 2}})),
                   Record(ExtentKey(0, 20, 8), ExtentRecord({{400, 4}}))})});
  // Catalog: an index over two leaves, with the swap folders and the
  // hot-files tree's entry.
  TreeHeader ch;
  ch.nodeSize = 4096;
  ch.depth = 2;
  ch.root = 3;
  ch.firstLeaf = 1;
  ch.lastLeaf = 2;
  ch.leafRecords = 6;
  ch.totalNodes = 4;
  ch.used = {0, 1, 2, 3};
  ch.compareType = hfsx ? 0xBC : 0xCF;
  const std::vector<uint8_t> leaf1 = Node(
      4096, -1, 1, 2,
      {Record(CatalogKey(1, u"VOL"), CatalogRecordData(1, 2, 2, 0, 0)),
       Record(CatalogKey(2, u".hotfiles.btree"), CatalogRecordData(2, 25, 0, 70, 2)),
       Record(CatalogKey(2, u"private"), CatalogRecordData(1, 16, 1, 0, 0))});
  const std::vector<uint8_t> leaf2 =
      Node(4096, -1, 1, 0,
           {Record(CatalogKey(16, u"var"), CatalogRecordData(1, 17, 1, 0, 0)),
            Record(CatalogKey(17, u"vm"), CatalogRecordData(1, 18, 1, 0, 0)),
            Record(CatalogKey(18, u"swapfile0"), CatalogRecordData(2, 30, 0, 500, 4))});
  const std::vector<uint8_t> index = Node(4096, 0, 2, 0, {IndexRecord(CatalogKey(1, u"VOL"), 1),
                                                         IndexRecord(CatalogKey(16, u"var"), 2)});
  PutTreeAt(v, &kCatalogFork, 20, ch, {leaf1, leaf2, index});
  TreeHeader ah = eh;
  ah.leafRecords = 2;
  PutTreeAt(v, &kAttributesFork, 60, ah,
            {Node(512, -1, 1, 0, {AttributeRecord(20, u"ab", 0x20, {{200, 2}}), AttributeRecord(21, u"ab", 0x30, {{210, 1}})})});
  // The hot-files tree: a record and its thread.
  TreeHeader hh = eh;
  hh.leafRecords = 2;
  std::vector<uint8_t> hot(12, 0), thread(12, 0);
  Common::PutBE16(hot.data(), 10);
  Common::PutBE32(hot.data() + 4, 5);
  Common::PutBE32(hot.data() + 8, 40);
  thread = hot;
  Common::PutBE32(thread.data() + 4, 0xFFFFFFFF);
  PutTreeAt(v, nullptr, 70, hh, {Node(512, -1, 1, 0, {Record(hot, {0, 0, 0, 0}), Record(thread, {0, 0, 0, 0})})});
  // The allocation file: eight blocks in the header, the ninth overflowed.
  std::vector<Extent> extents;
  for (uint32_t i = 0; i < 8; ++i) extents.push_back({80 + 2 * i, 1});
  v.SetFork(kAllocation, extents);
  Common::PutBE32(v.Header() + 112 + 12, 10);
  for (uint32_t b = 80; b <= 97; ++b) v.PutBytes(uint64_t{b} * 512, std::vector<uint8_t>(512, 0xA5));
  return v.bytes;
}

// One step; a hostile volume may stop it with the resizer's own errors.
void Step(const std::function<void()>& step) {
  try {
    step();
  } catch (const Common::Error& e) {
    Check((e.Code() & 0xFFFF0000u) == 0x70000u);
  }
}

template <class P>
void Run(P& p, uint64_t sectors) {
  Step([&] { p.ReadSuperblock(); });
  if (p.BlockCount() == 0) return;
  Check(static_cast<uint64_t>(p.BlockCount()) * p.SectorsPerBlock() <= sectors);
  Step([&] {
    p.extentsTree.SetFile(3, Common::GetBE32(p.extentsFile + 16));
    p.ReadBTreeHeader(p.extentsTree);
  });
  Step([&] {
    p.catalogTree.SetFile(4, Common::GetBE32(p.catalogFile + 16));
    p.ReadBTreeHeader(p.catalogTree);
  });
  Step([&] {
    p.attributesTree.SetFile(8, Common::GetBE32(p.attributesFile + 16));
    p.ReadBTreeHeader(p.attributesTree);
  });
  for (const char16_t* name : {u"VOL", u"private", u"swapfile0", u"zzz"}) {
    Step([&] {
      uint8_t units[2 + 2 * 16] = {};
      uint16_t n = 0;
      while (name[n] != 0) {
        Common::PutBE16(units + 2 + 2 * n, name[n]);
        ++n;
      }
      Common::PutBE16(units, n);
      for (const uint32_t parent : {1u, 2u, 18u}) {
        resizer::hfsplus::CatalogFileKey key(parent, units, p.catalogTree.keyCompareType);
        resizer::hfsplus::SearchPosition at;
        if (p.Search(p.catalogTree, key.Bytes(), at)) Check(at.dataOffset < p.catalogTree.nodeSize);
      }
    });
  }
  Step([&] {
    uint8_t fork[80] = {};
    for (uint32_t i = 0; i < 8; ++i) {
      Common::PutBE32(fork + 16 + 8 * i, 100 + 2 * i);
      Common::PutBE32(fork + 20 + 8 * i, 1);
    }
    for (uint32_t n = 0; n < 12; ++n) {
      const resizer::hfsplus::FilePosition at = p.MapFilePosition(fork, 20, 0, n, 512);
      Check(at.block < p.BlockCount() && at.blocksLeft != 0 &&
            static_cast<uint64_t>(at.block) + at.blocksLeft <= p.BlockCount());
    }
  });
  Step([&] {
    resizer::Bitmap bitmap;
    p.GetBitmap(bitmap);
    Check(bitmap.BitCount() == p.BlockCount());
  });
  Step([&] {
    p.checkBitmap.Reset(p.BlockCount());
    resizer::Bitmap bitmap;
    p.ReadAllocationFile(bitmap, true);
    p.ReadBadBlocks();
    p.CheckAttributesTree();
  });
  Step([&] { p.ReadOptionalSpecialFiles(); });
  Step([&] {
    // The leaf chain in key order into the swap-file excluder, as the
    // catalog walk feeds it; a loop in the links ends at the node count.
    resizer::SwapFileExcluder& excluder = p.GetSwapFileExcluder();
    uint32_t node = Common::GetBE32(p.catalogTree.header + 10);
    for (uint32_t steps = 0; node != 0 && steps < p.catalogTree.totalNodes; ++steps) {
      resizer::NodeBuffer& buffer = p.GetNodeBuffer(p.catalogTree, node, 1);
      const resizer::hfsplus::NodeView view(buffer.Data(), p.catalogTree.nodeSize);
      for (uint16_t i = 0; i < view.Count(); ++i) {
        const uint16_t type = view.DataSize(i) >= 2 ? Common::GetBE16(view.Data(i)) : 0;
        if (type == 1 && view.DataSize(i) >= 88) excluder.NoteFolder(view.Record(i), view.Data(i));
        if (type == 2 && view.DataSize(i) >= 248) {
          excluder.NoteFile(view.Record(i), view.Data(i));
          const uint32_t id = Common::GetBE32(view.Data(i) + 8);
          if (excluder.IsSwapFile(id))
            for (uint32_t e = 0; e < 8; ++e) excluder.AddSwapExtent(id, view.Data(i) + 88 + 16 + 8 * e);
        }
      }
      node = view.FLink();
    }
  });
  Step([&] {
    // Handed out as copies: the check's bitmap stays.
    p.checkBitmap.Reset(p.BlockCount());
    p.checkBitmap.SetRange(0, p.BlockCount() / 2, true);
    p.checkDone = true;
    resizer::Bitmap first, second;
    p.GetBitmap(first);
    p.GetBitmap(second);
    Check(first.BitCount() == p.BlockCount() && second.BitCount() == p.BlockCount());
    Check(resizer::CountBitsInRange(second.Bytes(), 0, second.BitCount()) == p.BlockCount() / 2);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> bases[2] = {BaseVolume(false), BaseVolume(true)};
  const bool hfsx = (data[0] & 1) != 0;
  const std::vector<uint8_t>& base = bases[hfsx ? 1 : 0];
  const uint64_t sectors = base.size() / 512;
  // Each node of every tree read a few times over, and the allocation file.
  FuzzSupport::RegionDisk disk(512, sectors, 16 * sectors);
  static const uint8_t zeros[4096] = {};
  for (size_t at = 0; at < base.size(); at += 4096)
    if (std::memcmp(base.data() + at, zeros, 4096) != 0) disk.Put(FuzzSupport::kRegionStart * 512 + at, base.data() + at, 4096);
  disk.PutPieces(data, size, 1);
  if (hfsx) {
    resizer::HFSXProcessor p;
    p.SetPlacement(&disk, 512, FuzzSupport::kRegionStart, sectors, nullptr, nullptr, nullptr, nullptr);
    Run(p, sectors);
  } else {
    resizer::HFSPlusProcessor p;
    p.SetPlacement(&disk, 512, FuzzSupport::kRegionStart, sectors, nullptr, nullptr, nullptr, nullptr);
    Run(p, sectors);
  }
  return 0;
}
