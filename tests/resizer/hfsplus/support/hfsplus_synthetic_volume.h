#pragma once
// Small HFS Plus volumes laid out by hand from the public format: a volume
// header, special-file forks and B-trees whose nodes the test spells out
// record by record, so each refusal can be met on purpose.
#include <cstdint>
#include <string>
#include <vector>

namespace HfsSynthetic {

struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;
};

enum ForkIndex { kAllocation = 0, kExtents = 1, kCatalog = 2, kAttributes = 3, kStartup = 4 };

std::vector<uint8_t> ExtentKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock);
std::vector<uint8_t> CatalogKey(uint32_t parent, const std::u16string& name);
// Eight extents as on disk.
std::vector<uint8_t> ExtentRecord(const std::vector<Extent>& extents);
// Key, pad to even, data.
std::vector<uint8_t> Record(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
std::vector<uint8_t> IndexRecord(const std::vector<uint8_t>& key, uint32_t child);
// The data of a catalog folder (type 1) or file (type 2) record; a file's
// data fork is one extent.
std::vector<uint8_t> CatalogRecordData(uint16_t type, uint32_t id, uint32_t valence = 0, uint32_t forkStart = 0,
                                       uint32_t forkBlocks = 0);
// An attributes-tree record of `type` (0x10 inline, 0x20 fork, 0x30 extents).
std::vector<uint8_t> AttributeRecord(uint32_t file, const std::u16string& name, uint32_t type,
                                     const std::vector<Extent>& extents);

std::vector<uint8_t> Node(uint32_t nodeSize, int8_t kind, uint8_t height, uint32_t fLink,
                          const std::vector<std::vector<uint8_t>>& records);

struct TreeHeader {
  uint32_t nodeSize = 512;
  uint16_t depth = 0;
  uint32_t root = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeaf = 0;
  uint32_t lastLeaf = 0;
  uint32_t totalNodes = 1;
  uint32_t freeNodes = 0;
  uint32_t attributes = 6;  // big keys, variable index keys
  uint8_t compareType = 0xCF;
  uint32_t fLink = 0;
  uint16_t records = 3;
  uint8_t height = 0;
  // Nodes marked in use in the header's map record (most significant bit
  // first); others are left clear.
  std::vector<uint32_t> used = {0};
};

std::vector<uint8_t> HeaderNode(const TreeHeader& h);

class Volume {
 public:
  // Only the first `storedBytes` bytes (0: all) are held; the rest of the
  // volume reads as zeros.
  Volume(uint32_t blockSize, uint32_t totalBlocks, uint64_t storedBytes = 0);

  void SetFork(ForkIndex fork, const std::vector<Extent>& extents, uint64_t logicalSize = 0);
  // Node n of a tree whose nodes lie back to back from `firstBlock`.
  void PutNode(uint32_t firstBlock, uint32_t nodeSize, uint32_t n, const std::vector<uint8_t>& node);
  void PutBytes(uint64_t offset, const std::vector<uint8_t>& bytes);
  uint8_t* Header() { return bytes.data() + 1024; }
  // Written sparse.
  void Save(const std::string& path) const;

  uint32_t blockSize;
  uint32_t totalBlocks;
  std::vector<uint8_t> bytes;
};

}  // namespace HfsSynthetic
