#pragma once
// The test side's own reading of a whole HFS Plus or HFSX volume, from the
// public format description and sharing nothing with the processors: the
// B-tree nodes, the catalog in either key order, the extents overflow
// records and the allocation file. The walk lists every file with its
// extents, counts files, folders, used and free blocks, and notes every
// inconsistency it meets instead of stopping at the first.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"

namespace HfsChecker {

// A volume lying at `offset` in a file, read and written by byte position
// inside the volume.
class VolumeFile {
 public:
  VolumeFile(const std::string& path, bool writable = false, uint64_t offset = 0, uint64_t length = 0);
  ~VolumeFile();
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  std::vector<uint8_t> Read(uint64_t at, size_t length) const;
  void Write(uint64_t at, const uint8_t* data, size_t length);
  uint64_t Size() const { return length_; }
  // Bytes that later reads see in place of the file's, as a replay would
  // leave them; the file is not written.
  void Overlay(uint64_t at, std::vector<uint8_t> bytes);

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> overlay_;
};

struct BTreeHeader {
  uint16_t treeDepth = 0;
  uint32_t rootNode = 0, leafRecords = 0, firstLeafNode = 0, lastLeafNode = 0;
  uint16_t nodeSize = 0, maxKeyLength = 0;
  uint32_t totalNodes = 0, freeNodes = 0, clumpSize = 0;
  uint8_t btreeType = 0, keyCompareType = 0;
  uint32_t attributes = 0;
};

BTreeHeader ParseBTreeHeader(const uint8_t* record);

// One node of a B-tree as it lies on disk.
struct Node {
  std::vector<uint8_t> bytes;
  uint32_t fLink = 0, bLink = 0;
  int8_t kind = 0;  // -1 leaf, 0 index, 1 header, 2 map
  uint8_t height = 0;
  uint16_t numRecords = 0;
  // Offset of record i, and the offset of the free space for i = numRecords.
  uint16_t Offset(uint16_t i) const;
};
Node ParseNode(std::vector<uint8_t> bytes);

struct Record {
  std::vector<uint8_t> key;  // keyLength field included
  std::vector<uint8_t> data;
};

// Units of a catalog name in host order.
using Name = std::vector<uint16_t>;
Name NameOf(const uint8_t* unitsBigEndian, uint16_t count);
Name NameFromUtf8(const std::string& text);
std::string Utf8Of(const Name& name);

// The two catalog key orders: parent ID, then the name case-folded or
// unit by unit.
int CompareNames(const Name& a, const Name& b, bool binary);
int CompareCatalogKeys(const uint8_t* a, const uint8_t* b, bool binary);
int CompareExtentKeys(const uint8_t* a, const uint8_t* b);
// Attributes keys: file ID, name unit by unit, start block.
int CompareAttributeKeys(const uint8_t* a, const uint8_t* b);
// A catalog key of `parent` and `name`, keyLength first.
std::vector<uint8_t> CatalogKey(uint32_t parent, const Name& name);

// One extended attribute: its value inline, or a fork of its own.
struct Attribute {
  uint32_t recordType = 0;  // 0x10 inline data, 0x20 fork data
  std::vector<uint8_t> inlineData;
  uint64_t logicalSize = 0;
  uint32_t totalBlocks = 0;
  std::vector<Extent> extents;  // the fork's eight, then its extents records
};

struct Item {
  std::string path;  // from the root folder, "/" between names
  Name name;
  uint32_t id = 0, parentId = 0;
  int16_t recordType = 0;  // 1 folder, 2 file
  uint16_t fileMode = 0;
  uint32_t owner = 0, group = 0;  // the permissions block's ids
  uint32_t special = 0;           // a link's target id, a shared file's link count
  uint32_t valence = 0;
  uint64_t dataSize = 0, rsrcSize = 0;
  std::vector<Extent> dataExtents, rsrcExtents;
  // create, content modify, attribute modify, access and backup dates
  uint32_t dates[5] = {};
  std::map<std::string, Attribute> attributes;  // by name, UTF-8
};

struct Walk {
  Header header;
  bool binaryOrder = false;
  std::string label;
  BTreeHeader catalog, extents, hotFiles, attributes;
  bool hasHotFiles = false;
  uint32_t hotFileRecords = 0, hotFileThreads = 0;
  // Catalog file records and folder records other than the root.
  uint32_t fileCount = 0, folderCount = 0;
  std::vector<Item> items;  // in catalog order
  // One flag per block: set in the allocation file, and referenced by the
  // headers, the special files and the forks.
  std::vector<bool> allocated, referenced;
  uint32_t usedBlocks = 0, freeBlocks = 0;
  std::vector<std::string> problems;
  // The problems where a structure names a node its tree's map holds
  // free (also among the problems).
  std::vector<std::string> namedFreeNodes;
  // Each tree's map nodes along the header's link, by tree ("catalog",
  // "extents", "attributes", "hot files").
  std::map<std::string, std::vector<uint32_t>> mapNodes;

  const Item* Find(const std::string& path) const;
};

// Walks the volume; the problems say what is wrong, empty for a sound one.
Walk WalkVolume(const VolumeFile& volume);
Walk WalkVolume(const std::string& path);

// The leaf records of the B-tree in a file of those extents, in leaf
// chain order, and its header.
std::vector<Record> LeafRecords(const VolumeFile& volume, uint32_t blockSize, const std::vector<Extent>& extents,
                                BTreeHeader& header);
Fork ForkFrom(const uint8_t* bytes);

// The fork's extents, the overflow ones included, as the walk finds them.
std::vector<Extent> ForkExtents(const VolumeFile& volume, const Header& header, const Fork& fork, uint32_t fileId,
                                uint8_t forkType);

}  // namespace HfsChecker
