/*
 * Lays out HFS Plus structures byte by byte, big-endian, for volumes built by hand. Keys and
 * record data are joined by Record, packed into nodes by Node or HeaderNode, and placed in a
 * Volume's bytes by PutNode; SetFork makes the volume header point at them. Little is checked
 * beyond room in a node or volume, so callers can lay down inconsistent trees. Nothing reaches the
 * disk until Save.
 */
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_volume.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"

namespace HfsSynthetic {

using HfsChecker::PutBe16;
using HfsChecker::PutBe32;

std::vector<uint8_t> ExtentKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock) {
  std::vector<uint8_t> key(12, 0);
  // The key length leaves out its own two bytes: 10 for a key of 12.
  PutBe16(key.data(), 10);
  key[2] = forkType;
  PutBe32(key.data() + 4, fileId);
  PutBe32(key.data() + 8, startBlock);
  return key;
}

// The length counts the parent ID, the name length and two bytes per UTF-16 unit: "ab" gives 10 in
// a 12-byte key, an empty name 6 in 8.
std::vector<uint8_t> CatalogKey(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> key(8 + 2 * name.size());
  PutBe16(key.data(), static_cast<uint16_t>(6 + 2 * name.size()));
  PutBe32(key.data() + 2, parent);
  PutBe16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBe16(key.data() + 8 + 2 * i, name[i]);
  return key;
}

// Always eight slots: unused ones stay zero, and extents past the eighth are dropped.
std::vector<uint8_t> ExtentRecord(const std::vector<Extent>& extents) {
  std::vector<uint8_t> data(64, 0);
  for (size_t i = 0; i < extents.size() && i < 8; ++i) {
    PutBe32(data.data() + 8 * i, extents[i].start);
    PutBe32(data.data() + 8 * i + 4, extents[i].count);
  }
  return data;
}

// Key and data are each padded to an even size, so that the data and the next record start on even
// offsets.
std::vector<uint8_t> Record(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r = key;
  if (r.size() % 2) r.push_back(0);
  r.insert(r.end(), data.begin(), data.end());
  if (r.size() % 2) r.push_back(0);
  return r;
}

std::vector<uint8_t> IndexRecord(const std::vector<uint8_t>& key, uint32_t child) {
  std::vector<uint8_t> data(4);
  PutBe32(data.data(), child);
  return Record(key, data);
}

// Type 2 is a file: 88 bytes followed by two 80-byte forks, of which only the data fork is filled.
// Other types get the 88 bytes alone. The fork's logical size counts 512-byte blocks, so it fits
// volumes of that block size.
std::vector<uint8_t> CatalogRecordData(uint16_t type, uint32_t id, uint32_t valence, uint32_t forkStart,
                                       uint32_t forkBlocks) {
  std::vector<uint8_t> data(type == 2 ? 248 : 88, 0);
  PutBe16(data.data(), type);
  PutBe32(data.data() + 4, valence);
  PutBe32(data.data() + 8, id);
  if (type == 2) {
    PutBe32(data.data() + 88 + 4, forkBlocks * 512);
    PutBe32(data.data() + 88 + 12, forkBlocks);
    PutBe32(data.data() + 88 + 16, forkStart);
    PutBe32(data.data() + 88 + 20, forkBlocks);
  }
  return data;
}

std::vector<uint8_t> AttributeRecord(uint32_t file, const std::u16string& name, uint32_t type,
                                     const std::vector<Extent>& extents) {
  std::vector<uint8_t> key(14 + 2 * name.size(), 0);
  PutBe16(key.data(), static_cast<uint16_t>(12 + 2 * name.size()));
  PutBe32(key.data() + 4, file);
  PutBe16(key.data() + 12, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBe16(key.data() + 14 + 2 * i, name[i]);
  // Type 0x20 holds a whole fork after 8 bytes, its extents 16 bytes further in at 24; type 0x30
  // holds bare extents at 8. For other types the extents are ignored.
  std::vector<uint8_t> data(type == 0x20 ? 88 : (type == 0x30 ? 72 : 24), 0);
  PutBe32(data.data(), type);
  const std::vector<uint8_t> record = ExtentRecord(extents);
  if (type == 0x20) std::copy(record.begin(), record.end(), data.begin() + 24);
  if (type == 0x30) std::copy(record.begin(), record.end(), data.begin() + 8);
  return Record(key, data);
}

// Records grow up from byte 14 while their offsets grow down from the node's end, one more offset
// marking the start of free space. The backward link stays zero.
std::vector<uint8_t> Node(uint32_t nodeSize, int8_t kind, uint8_t height, uint32_t fLink,
                          const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> node(nodeSize, 0);
  PutBe32(node.data(), fLink);
  node[8] = static_cast<uint8_t>(kind);
  node[9] = height;
  PutBe16(node.data() + 10, static_cast<uint16_t>(records.size()));
  uint32_t at = 14;
  for (size_t i = 0; i < records.size(); ++i) {
    // Room is kept for the whole offset table, the free-space entry included. A header node of 512
    // bytes just fits: its map starts at 248 and takes 256 bytes, and 504 + 2 * 4 = 512.
    if (at + records[i].size() + 2 * (records.size() + 1) > nodeSize) throw std::runtime_error("node overfull");
    std::memcpy(node.data() + at, records[i].data(), records[i].size());
    PutBe16(node.data() + nodeSize - 2 * (i + 1), static_cast<uint16_t>(at));
    at += static_cast<uint32_t>(records[i].size());
  }
  PutBe16(node.data() + nodeSize - 2 * (records.size() + 1), static_cast<uint16_t>(at));
  return node;
}

std::vector<uint8_t> HeaderNode(const TreeHeader& h) {
  std::vector<uint8_t> header(106, 0);
  PutBe16(header.data(), h.depth);
  PutBe32(header.data() + 2, h.root);
  PutBe32(header.data() + 6, h.leafRecords);
  PutBe32(header.data() + 10, h.firstLeaf);
  PutBe32(header.data() + 14, h.lastLeaf);
  PutBe16(header.data() + 18, static_cast<uint16_t>(h.nodeSize));
  PutBe16(header.data() + 20, 516);
  PutBe32(header.data() + 22, h.totalNodes);
  PutBe32(header.data() + 26, h.freeNodes);
  header[37] = h.compareType;
  PutBe32(header.data() + 38, h.attributes);
  // The 256 bytes are the 14-byte descriptor, the 106-byte header record, the 128-byte user record
  // and four offsets.
  const uint32_t mapBytes = h.nodeSize - 256;
  std::vector<uint8_t> map(mapBytes, 0);
  // Bits run from the high end of each byte: node 1 sets 0x40 in byte 0, node 9 sets 0x40 in byte
  // 1. Nodes past the map are left out.
  for (const uint32_t n : h.used)
    if (n / 8 < mapBytes) map[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  std::vector<std::vector<uint8_t>> records = {header, std::vector<uint8_t>(128, 0), map};
  records.resize(h.records <= 3 ? h.records : 3);
  std::vector<uint8_t> node = Node(h.nodeSize, 1, h.height, h.fLink, records);
  // Fewer records than three keep the map where it would be.
  if (h.records < 3) std::memcpy(node.data() + 248, map.data(), std::min<size_t>(map.size(), h.nodeSize - 256));
  // Only the count is raised; no further records or offsets are laid down, so the node claims more
  // than it holds.
  if (h.records > 3) PutBe16(node.data() + 10, h.records);
  return node;
}

// A nonzero storedBytes keeps only that much of a large volume in memory, while the header still
// states totalBlocks. It must reach past the volume header written here.
Volume::Volume(uint32_t blockSize, uint32_t totalBlocks, uint64_t storedBytes)
    : blockSize(blockSize),
      totalBlocks(totalBlocks),
      bytes(static_cast<size_t>(storedBytes != 0 ? storedBytes : uint64_t{blockSize} * totalBlocks), 0) {
  uint8_t* h = Header();
  h[0] = 'H';
  h[1] = '+';
  PutBe16(h + 2, 4);
  PutBe32(h + 40, blockSize);
  PutBe32(h + 44, totalBlocks);
}

// Extents past the eighth count in the fork's total blocks but are not stored; the caller puts
// them in overflow records. A logicalSize of 0 means all the blocks: one extent of 2 blocks of 512
// gives 1024.
void Volume::SetFork(ForkIndex fork, const std::vector<Extent>& extents, uint64_t logicalSize) {
  uint8_t* f = Header() + 112 + 80 * fork;
  std::memset(f, 0, 80);
  uint32_t total = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    total += extents[i].count;
    if (i < 8) {
      PutBe32(f + 16 + 8 * i, extents[i].start);
      PutBe32(f + 20 + 8 * i, extents[i].count);
    }
  }
  if (logicalSize == 0) logicalSize = static_cast<uint64_t>(total) * blockSize;
  PutBe32(f, static_cast<uint32_t>(logicalSize >> 32));
  PutBe32(f + 4, static_cast<uint32_t>(logicalSize));
  PutBe32(f + 12, total);
}

// Nodes are placed as if the tree were contiguous from firstBlock: with 512-byte blocks and
// 4096-byte nodes, node 1 of a tree at block 10 goes to 5120 + 4096 = 9216.
void Volume::PutNode(uint32_t firstBlock, uint32_t nodeSize, uint32_t n, const std::vector<uint8_t>& node) {
  PutBytes(static_cast<uint64_t>(firstBlock) * blockSize + static_cast<uint64_t>(n) * nodeSize, node);
}

void Volume::PutBytes(uint64_t offset, const std::vector<uint8_t>& b) {
  if (offset + b.size() > bytes.size()) throw std::runtime_error("outside the volume");
  std::memcpy(bytes.data() + offset, b.data(), b.size());
}

void Volume::Save(const std::string& path) const {
  HfsChecker::WriteFile(path, bytes);
  // Brings the file to the full volume size; whatever was not stored reads as zeros.
  if (truncate(path.c_str(), static_cast<off_t>(uint64_t{blockSize} * totalBlocks)) != 0)
    throw std::runtime_error("cannot size " + path);
}

}  // namespace HfsSynthetic
