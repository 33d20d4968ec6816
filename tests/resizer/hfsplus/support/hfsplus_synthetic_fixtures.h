#pragma once
// Hand-laid volumes with one B-tree at block 10, opened by a processor.
#include <memory>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace HfsSynthetic {

constexpr uint32_t kTreeBlock = 10;

// The tree of file `fileId` (3, 4 or 8): its header node and the given
// nodes back to back from `firstBlock`, and its fork in the header.
inline void PutTree(Volume& v, uint32_t fileId, const TreeHeader& header, const std::vector<std::vector<uint8_t>>& nodes,
                    uint32_t firstBlock = kTreeBlock) {
  const uint32_t bytes = header.nodeSize * static_cast<uint32_t>(nodes.size() + 1);
  const uint32_t blocks = (bytes + v.blockSize - 1) / v.blockSize;
  v.SetFork(fileId == 3 ? kExtents : (fileId == 8 ? kAttributes : kCatalog), {{firstBlock, blocks}});
  v.PutNode(firstBlock, header.nodeSize, 0, HeaderNode(header));
  for (size_t i = 0; i < nodes.size(); ++i) v.PutNode(firstBlock, header.nodeSize, static_cast<uint32_t>(i + 1), nodes[i]);
}

// A volume whose one tree starts at block 10.
inline Volume TreeVolume(uint32_t fileId, const TreeHeader& header, const std::vector<std::vector<uint8_t>>& nodes,
                         uint32_t blockSize = 512, uint32_t totalBlocks = 256) {
  Volume v(blockSize, totalBlocks);
  PutTree(v, fileId, header, nodes);
  return v;
}

inline TreeHeader OneLeaf(uint32_t records) {
  TreeHeader h;
  h.depth = 1;
  h.root = 1;
  h.leafRecords = records;
  h.firstLeaf = h.lastLeaf = 1;
  h.totalNodes = 2;
  h.used = {0, 1};
  return h;
}

template <class P>
struct LoadedAs {
  LoadedAs(const TestSupport::TempDir& dir, const Volume& v, const std::string& name = "v", uint32_t sectorSize = 512)
      : path(dir / name), opened((v.Save(path), path), sectorSize) {
    opened.processor.ReadSuperblock();
  }
  P& p() { return opened.processor; }
  std::string path;
  HfsTestSupport::Opened<P> opened;
};
using Loaded = LoadedAs<resizer::HFSPlusProcessor>;

}  // namespace HfsSynthetic
