/*
 * Check builds one Checker over the raw bytes and returns the Report its Run fills. Run goes in a
 * fixed order, since each step feeds the next: the header's sizes, the allocation bitmap, the
 * overflow extents, the special files, and last the files found by walking the catalog's leaves. A
 * fork is parsed, completed by AddOverflow and then passed to CheckFork, which claims its blocks
 * in an owner table shared by all the forks. A bad header or a short bitmap ends the run early;
 * later findings are collected as text while the walk goes on.
 */
#pragma once
// A small checker of an HFS Plus volume's forks, written in the test from
// the format's tables (Apple's TN1150) and sharing nothing with the driver
// or the other test walks: every fork's totalBlocks is the sum of its
// extents' block counts (the extents overflow records included), its
// logicalSize fits in those blocks, every extent lies inside the volume
// and is marked in the allocation file, no block belongs to two forks, and
// the volume header's free-block count is the bitmap's clear bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"

namespace HfsForkCheck {

// Measured in allocation blocks, not bytes or sectors. A count of 0 marks an unused slot, which
// the parsers drop.
struct Extent {
  uint32_t start = 0, count = 0;
};

// The sizes are as the volume states them, so they may disagree with the extents until CheckFork
// compares them. clumpSize is passed on unchecked.
struct Fork {
  uint64_t logicalSize = 0;
  uint32_t clumpSize = 0, totalBlocks = 0;
  std::vector<Extent> extents;  // the eight of the fork record, then the overflow ones
};

struct File {
  uint32_t id = 0;
  Fork data, resource;
};

// An empty `problems` means the checks that ran found nothing wrong. After an early return `files`
// and `special` are empty, so look at `problems` first.
struct Report {
  uint32_t blockSize = 0, totalBlocks = 0, freeBlocks = 0;
  // Counted from the bitmap, while freeBlocks is the header's own claim.
  uint32_t clearBits = 0;
  std::map<std::string, File> files;  // root files by name; others as "parentID/name"
  std::map<uint32_t, Fork> special;   // the special files by catalog node ID
  std::vector<std::string> problems;
};

namespace Detail {

using Common::GetBE16;
using Common::GetBE32;
using Common::GetBE64;

// Volume header offsets.
constexpr size_t kHeader = 1024, kSignature = 0, kBlockSize = 40, kTotalBlocks = 44, kFreeBlocks = 48;
// A fork record takes 80 bytes, 16 of sizes and eight extents of 8, which is why these offsets
// step by 80.
constexpr size_t kAllocationFork = 112, kExtentsFork = 192, kCatalogFork = 272, kAttributesFork = 352,
                 kStartupFork = 432;
// Catalog node IDs of the special files, and the root folder.
constexpr uint32_t kExtentsId = 3, kCatalogId = 4, kAllocationId = 6, kStartupId = 7, kAttributesId = 8, kRootId = 2;
// File record offsets.
constexpr size_t kFileId = 8, kDataFork = 88, kResourceFork = 168, kFileRecordBytes = 248;
constexpr int16_t kFileRecord = 2;

// Reads 80 bytes with no bounds check, so the caller must have them. Run's 512 header bytes just
// cover the last fork (432 + 80), and a 248-byte file record just covers its resource fork (168 +
// 80).
inline Fork ParseFork(const uint8_t* p) {
  Fork f;
  f.logicalSize = GetBE64(p);
  f.clumpSize = GetBE32(p + 8);
  f.totalBlocks = GetBE32(p + 12);
  for (int i = 0; i < 8; ++i) {
    const Extent e{GetBE32(p + 16 + 8 * i), GetBE32(p + 20 + 8 * i)};
    if (e.count != 0) f.extents.push_back(e);
  }
  return f;
}

// Summed in 64 bits and held at the 32-bit maximum, so that huge counts cannot wrap round to a
// small number that happens to match totalBlocks.
inline uint32_t ExtentBlocks(const std::vector<Extent>& extents) {
  uint64_t sum = 0;
  for (const Extent& e : extents) sum += e.count;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

class Checker {
 public:
  explicit Checker(const std::vector<uint8_t>& bytes) : v_(bytes) {}

  // Moves the report out at each return, so a Checker serves for one run. The early returns use
  // the comma operator to record the problem first.
  Report Run() {
    if (v_.size() < kHeader + 512) return Problem("volume too small"), std::move(r_);
    const uint8_t* h = v_.data() + kHeader;
    const uint16_t signature = GetBE16(h + kSignature);
    if (signature != 0x482B && signature != 0x4858) return Problem("no H+ or HX signature"), std::move(r_);
    r_.blockSize = GetBE32(h + kBlockSize);
    r_.totalBlocks = GetBE32(h + kTotalBlocks);
    r_.freeBlocks = GetBE32(h + kFreeBlocks);
    // The product is taken in 64 bits. Holding it to the volume's size also bounds the per-block
    // tables and keeps a block below totalBlocks inside the bytes.
    if (r_.blockSize < 512 || (r_.blockSize & (r_.blockSize - 1)) != 0 ||
        static_cast<uint64_t>(r_.blockSize) * r_.totalBlocks > v_.size())
      return Problem("bad block size or total blocks"), std::move(r_);
    // An empty name means that no fork has claimed the block yet.
    owner_.assign(r_.totalBlocks, std::string());
    extentsFork_ = ParseFork(h + kExtentsFork);
    // The bitmap first: every extent is checked against it.
    Fork allocation = ParseFork(h + kAllocationFork);
    // One bit a block, rounded up to whole bytes: 20 blocks need 3 bytes.
    bitmap_ = ReadFork(allocation, (r_.totalBlocks + 7) / 8);
    if (bitmap_.size() * 8 < r_.totalBlocks) return Problem("allocation file shorter than the volume"), std::move(r_);
    for (uint32_t b = 0; b < r_.totalBlocks; ++b)
      if (!Allocated(b)) ++r_.clearBits;
    if (r_.clearBits != r_.freeBlocks)
      Problem("header freeBlocks " + std::to_string(r_.freeBlocks) + " but the bitmap has " +
              std::to_string(r_.clearBits) + " clear bits");
    // Must come before the first AddOverflow, which finds nothing until this map is filled.
    LoadOverflow();
    const std::pair<size_t, uint32_t> special[] = {{kAllocationFork, kAllocationId}, {kExtentsFork, kExtentsId},
                                                   {kCatalogFork, kCatalogId}, {kAttributesFork, kAttributesId},
                                                   {kStartupFork, kStartupId}};
    Fork catalog;
    for (const auto& s : special) {
      Fork f = ParseFork(h + s.first);
      AddOverflow(f, s.second, 0x00);
      CheckFork(f, "special file " + std::to_string(s.second));
      // Copied after AddOverflow, so that the catalog walk below also reads the parts of the tree
      // lying in overflow extents.
      if (s.second == kCatalogId) catalog = f;
      r_.special[s.second] = f;
    }
    for (const std::vector<uint8_t>& record : LeafRecords(catalog, "catalog")) WalkCatalogRecord(record);
    return std::move(r_);
  }

 private:
  void Problem(const std::string& text) {
    // Capped so that a badly damaged volume does not flood the report; the size is therefore no
    // count of all faults.
    if (r_.problems.size() < 50) r_.problems.push_back(text);
  }

  // The highest bit of a byte is its first block: block 10 is byte 1, mask 0x80 >> 2 = 0x20. `b`
  // must be below totalBlocks.
  bool Allocated(uint32_t b) const { return (bitmap_[b / 8] & (0x80 >> (b % 8))) != 0; }

  // `length` bytes of the fork from its start, short where its extents end
  // or leave the volume.
  std::vector<uint8_t> ReadFork(const Fork& f, uint64_t length) const {
    std::vector<uint8_t> out;
    for (const Extent& e : f.extents) {
      const uint64_t at = static_cast<uint64_t>(e.start) * r_.blockSize;
      const uint64_t bytes = static_cast<uint64_t>(e.count) * r_.blockSize;
      // Stops rather than skips, so that what is returned stays an unbroken run from the fork's
      // start and offsets into it hold.
      if (at + bytes > v_.size()) break;
      const uint64_t take = std::min<uint64_t>(bytes, length - out.size());
      out.insert(out.end(), v_.begin() + static_cast<ptrdiff_t>(at), v_.begin() + static_cast<ptrdiff_t>(at + take));
      if (out.size() == length) break;
    }
    return out;
  }

  // The leaf records of the B-tree in fork `f`, along the leaf chain.
  std::vector<std::vector<uint8_t>> LeafRecords(const Fork& f, const std::string& name) {
    std::vector<std::vector<uint8_t>> records;
    // A fork without blocks is an absent tree, which is no problem.
    if (f.totalBlocks == 0) return records;
    const std::vector<uint8_t> file = ReadFork(f, static_cast<uint64_t>(f.totalBlocks) * r_.blockSize);
    if (file.size() < 512) return Problem(name + ": header node unreadable"), records;
    // The header record follows the 14-byte node descriptor of node 0.
    const uint8_t* header = file.data() + 14;
    const uint32_t firstLeaf = GetBE32(header + 10);
    const uint16_t nodeSize = GetBE16(header + 18);
    const uint32_t totalNodes = GetBE32(header + 22);
    if (nodeSize < 512 || static_cast<uint64_t>(totalNodes) * nodeSize > file.size())
      return Problem(name + ": bad node size or total nodes"), records;
    // Marks visited nodes, so a chain that loops back ends in a problem instead of running
    // forever.
    std::vector<bool> seen(totalNodes, false);
    // Node 0 is the header node, so 0 as a link means the end of the chain, or an empty tree when
    // it is firstLeaf. A bad node ends the walk, but the records gathered before it are still
    // returned.
    for (uint32_t n = firstLeaf; n != 0;) {
      if (n >= totalNodes || seen[n]) return Problem(name + ": bad leaf chain at node " + std::to_string(n)), records;
      seen[n] = true;
      const uint8_t* node = file.data() + static_cast<size_t>(n) * nodeSize;
      if (static_cast<int8_t>(node[8]) != -1) return Problem(name + ": node " + std::to_string(n) + " not a leaf"), records;
      const uint16_t count = GetBE16(node + 10);
      // There is one offset more than records, since the last one gives the start of the free
      // space.
      if (14 + 2u * (count + 1) > nodeSize) return Problem(name + ": node " + std::to_string(n) + " overfull"), records;
      for (uint16_t i = 0; i < count; ++i) {
        // Offsets are stored backwards from the node's end. With 512-byte nodes and two records
        // they sit at 510, 508 and 506; record 0 runs from the first to the second, and no record
        // may reach past 506.
        const uint16_t from = GetBE16(node + nodeSize - 2 * (i + 1));
        const uint16_t to = GetBE16(node + nodeSize - 2 * (i + 2));
        if (from < 14 || to <= from || to > nodeSize - 2 * (count + 1))
          return Problem(name + ": bad record offsets in node " + std::to_string(n)), records;
        records.emplace_back(node + from, node + to);
      }
      n = GetBE32(node);
    }
    return records;
  }

  void LoadOverflow() {
    Fork f = extentsFork_;
    for (const std::vector<uint8_t>& r : LeafRecords(f, "extents")) {
      // The key is a 2-byte length, which does not count itself, and 10 bytes more; eight extents
      // of 8 bytes follow.
      if (r.size() < 12 + 64 || GetBE16(r.data()) != 10) {
        Problem("extents: bad record");
        continue;
      }
      const uint8_t forkType = r[2];
      const uint32_t fileId = GetBE32(r.data() + 4), startBlock = GetBE32(r.data() + 8);
      std::vector<Extent>& list = overflow_[{fileId, forkType}][startBlock];
      for (int i = 0; i < 8; ++i) {
        const Extent e{GetBE32(r.data() + 12 + 8 * i), GetBE32(r.data() + 16 + 8 * i)};
        if (e.count != 0) list.push_back(e);
      }
    }
  }

  // The fork's overflow records, each where the blocks before it end.
  void AddOverflow(Fork& f, uint32_t fileId, uint8_t forkType) {
    const auto found = overflow_.find({fileId, forkType});
    if (found == overflow_.end()) return;
    for (const auto& record : found->second) {
      // A record's key is the fork block it starts at. If the fork's own extents hold 80 blocks,
      // the first record must say 80, and if that one adds 30, the next must say 110. A mismatch
      // is reported and the extents are added all the same, so CheckFork still sees their blocks.
      if (record.first != ExtentBlocks(f.extents))
        Problem("file " + std::to_string(fileId) + ": overflow record at block " + std::to_string(record.first) +
                " does not follow its extents");
      f.extents.insert(f.extents.end(), record.second.begin(), record.second.end());
    }
  }

  // Expects the fork with its overflow extents already added; without them a fragmented fork's sum
  // would fall short of totalBlocks.
  void CheckFork(const Fork& f, const std::string& who) {
    const uint32_t sum = ExtentBlocks(f.extents);
    if (sum != f.totalBlocks)
      Problem(who + ": totalBlocks " + std::to_string(f.totalBlocks) + " but its extents hold " + std::to_string(sum));
    if (f.logicalSize > static_cast<uint64_t>(sum) * r_.blockSize)
      Problem(who + ": logicalSize " + std::to_string(f.logicalSize) + " beyond its " + std::to_string(sum) + " blocks");
    for (const Extent& e : f.extents) {
      // Added in 64 bits so that a start near the 32-bit limit cannot wrap. The extent is then
      // skipped, as its blocks would index past bitmap_ and owner_.
      if (static_cast<uint64_t>(e.start) + e.count > r_.totalBlocks) {
        Problem(who + ": extent (" + std::to_string(e.start) + ", " + std::to_string(e.count) + ") past the volume");
        continue;
      }
      for (uint32_t b = e.start; b < e.start + e.count; ++b) {
        if (!Allocated(b)) Problem(who + ": block " + std::to_string(b) + " free in the allocation file");
        // Also catches two extents of one fork that overlap, naming that fork twice.
        if (!owner_[b].empty()) Problem("block " + std::to_string(b) + " in both " + owner_[b] + " and " + who);
        owner_[b] = who;
      }
    }
  }

  void WalkCatalogRecord(const std::vector<uint8_t>& r) {
    if (r.size() < 8) return Problem("catalog: short record");
    const uint16_t keyLength = GetBE16(r.data());
    // keyLength leaves out its own two bytes. A five-unit name gives 4 + 2 + 10 = 16, so the
    // record's data starts at 18, just where the name ends (8 + 10).
    const size_t data = 2 + keyLength;
    if (keyLength < 6 || data + 2 > r.size()) return Problem("catalog: bad key length");
    // Folder and thread records hold no forks and are passed over.
    if (static_cast<int16_t>(GetBE16(r.data() + data)) != kFileRecord) return;
    if (data + kFileRecordBytes > r.size()) return Problem("catalog: short file record");
    const uint32_t parent = GetBE32(r.data() + 2);
    const uint16_t units = GetBE16(r.data() + 6);
    if (8 + 2u * units > data) return Problem("catalog: name past its key");
    std::string name;
    for (uint16_t i = 0; i < units; ++i) {
      const uint16_t u = GetBE16(r.data() + 8 + 2 * i);
      // A unit outside ASCII becomes one '?', so look such files up by that spelling.
      name += u < 0x80 ? static_cast<char>(u) : '?';
    }
    if (parent != kRootId) name = std::to_string(parent) + "/" + name;
    File file;
    file.id = GetBE32(r.data() + data + kFileId);
    file.data = ParseFork(r.data() + data + kDataFork);
    file.resource = ParseFork(r.data() + data + kResourceFork);
    AddOverflow(file.data, file.id, 0x00);
    // The fork type in the overflow key, 0x00 for data and 0xFF for resource, keeps one file's two
    // forks apart.
    AddOverflow(file.resource, file.id, 0xFF);
    CheckFork(file.data, name + " (data fork)");
    CheckFork(file.resource, name + " (resource fork)");
    r_.files[name] = file;
  }

  // A reference, so the bytes must outlive the Checker.
  const std::vector<uint8_t>& v_;
  Report r_;
  Fork extentsFork_;
  std::vector<uint8_t> bitmap_;
  std::vector<std::string> owner_;
  // File ID and fork type, then start block, then extents. The inner map's order hands AddOverflow
  // the records by rising start block, as its running sum needs.
  std::map<std::pair<uint32_t, uint8_t>, std::map<uint32_t, std::vector<Extent>>> overflow_;
};

}  // namespace Detail

// The volume as its bytes (from its first sector on).
inline Report Check(const std::vector<uint8_t>& volume) { return Detail::Checker(volume).Run(); }

}  // namespace HfsForkCheck
