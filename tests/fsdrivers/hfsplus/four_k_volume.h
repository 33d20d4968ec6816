/*
 * Assembles the volume in memory and saves it in one go: header fields and forks, allocation
 * bitmap, an empty extents tree, a catalog tree with a single leaf, the file's data and the second
 * header. The bitmap is in block 1, the extents tree in 2 and 3, the catalog in 4 and 5. Moving
 * anything means changing its fork extent, its bitmap bit and, if the total changes, the free
 * count together.
 */
#pragma once
// A small volume of 4 KiB blocks laid out by hand, for devices of 4 KiB
// sectors (xorriso makes no such blocks): the root "FOURK" holds one file,
// "hello", of 5,000 bytes at block 40; allocation bits and counts are right.
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"

namespace hfsplus_test {

constexpr uint32_t kFourKBlock = 4096, kFourKBlocks = 64;

inline std::vector<uint8_t> FourKHelloBytes() { return HfsImages::Pattern(5000, 4); }

inline void SaveFourKVolume(const std::string& path) {
  constexpr uint32_t kNode = 4096;
  HfsSynthetic::Volume v(kFourKBlock, kFourKBlocks);
  uint8_t* h = v.Header();
  Common::PutBE32(h + 4, 0x100);
  Common::PutBE32(h + 32, 1);                  // files
  // Nine blocks are taken: 0 to 5, 40, 41 and 63, leaving 55 free; this must agree with the bitmap
  // below.
  Common::PutBE32(h + 48, kFourKBlocks - 9);   // free blocks
  Common::PutBE32(h + 56, kFourKBlock);        // clump sizes
  Common::PutBE32(h + 60, kFourKBlock);
  Common::PutBE32(h + 64, 17);                 // next catalog id
  v.SetFork(HfsSynthetic::kAllocation, {{1, 1}});
  v.SetFork(HfsSynthetic::kExtents, {{2, 2}});
  v.SetFork(HfsSynthetic::kCatalog, {{4, 2}});
  std::vector<uint8_t> bitmap(kFourKBlock, 0);
  for (const uint32_t b : {0u, 1u, 2u, 3u, 4u, 5u, 40u, 41u, kFourKBlocks - 1})
    bitmap[b / 8] = static_cast<uint8_t>(bitmap[b / 8] | (0x80 >> (b % 8)));
  v.PutBytes(kFourKBlock, bitmap);
  HfsSynthetic::TreeHeader empty;
  empty.nodeSize = kNode;
  empty.totalNodes = 2;
  empty.freeNodes = 1;
  empty.compareType = 0;
  v.PutNode(2, kNode, 0, HfsSynthetic::HeaderNode(empty));
  // Data of a thread record, which leads from an id back to its parent and name; "FOURK" gives 10
  // + 2 * 5 = 20 bytes.
  const auto thread = [](uint16_t type, uint32_t parent, const std::u16string& name) {
    std::vector<uint8_t> d(10 + 2 * name.size(), 0);
    Common::PutBE16(d.data(), type);
    Common::PutBE32(d.data() + 4, parent);
    Common::PutBE16(d.data() + 8, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(d.data() + 10 + 2 * i, name[i]);
    return d;
  };
  std::vector<uint8_t> file = HfsSynthetic::CatalogRecordData(2, 16, 0, 40, 2);
  // The logical size in the data fork: 5,000 bytes overrun one 4,096-byte block, hence the two
  // blocks at 40.
  Common::PutBE64(file.data() + 88, 5000);
  Common::PutBE16(file.data() + 42, 0x81A4);
  std::vector<uint8_t> root = HfsSynthetic::CatalogRecordData(1, 2, 1);
  Common::PutBE16(root.data() + 42, 0x41ED);
  HfsSynthetic::TreeHeader catalog;
  catalog.nodeSize = kNode;
  catalog.depth = 1;
  catalog.root = 1;
  catalog.leafRecords = 4;
  catalog.firstLeaf = catalog.lastLeaf = 1;
  catalog.totalNodes = 2;
  catalog.used = {0, 1};
  v.PutNode(4, kNode, 0, HfsSynthetic::HeaderNode(catalog));
  // Leaf records must stay in key order, parent id first and then name, with the empty thread name
  // ahead of "hello"; their number is leafRecords above.
  v.PutNode(4, kNode, 1,
            HfsSynthetic::Node(kNode, -1, 1, 0,
                               {HfsSynthetic::Record(HfsSynthetic::CatalogKey(1, u"FOURK"), root),
                                HfsSynthetic::Record(HfsSynthetic::CatalogKey(2, u""), thread(3, 1, u"FOURK")),
                                HfsSynthetic::Record(HfsSynthetic::CatalogKey(2, u"hello"), file),
                                HfsSynthetic::Record(HfsSynthetic::CatalogKey(16, u""), thread(4, 2, u"hello"))}));
  v.PutBytes(40 * kFourKBlock, FourKHelloBytes());
  // The alternate header sits 1,024 bytes before the end, at 261,120, in block 63. It is copied
  // after the header fields and forks are set, so both agree.
  v.PutBytes(uint64_t{kFourKBlock} * kFourKBlocks - 1024, std::vector<uint8_t>(v.Header(), v.Header() + 512));
  v.Save(path);
}

}  // namespace hfsplus_test
