/*
 * Walks an HFS Plus or HFSX volume from its raw bytes and gathers what it holds and what
 * disagrees. VolumeFile supplies bounded reads with in-memory overlays on top, TreeReader turns a
 * fork's extents into B-tree nodes, and WalkVolume runs trees through it in a fixed order. The
 * extents overflow tree comes first because other forks may continue there; the catalog follows,
 * then attributes, paths and hot files, and last the allocation bitmap is held against the blocks
 * marked on the way. Most disagreements are noted in the Walk and the walk goes on, while failed
 * input and output throws. LeafRecords and ForkExtents reuse the same reader for callers who need
 * just one tree or one fork.
 */
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

#include "tests/resizer/hfsplus/support/btree_node_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace HfsChecker {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

// Caps each of the two lists on its own, so one badly damaged structure cannot flood the report;
// later texts are dropped silently. A list of 64 entries therefore means 64 or more findings.
constexpr int kMaxProblems = 64;

void Note(Walk& walk, const std::string& text) {
  if (walk.problems.size() < kMaxProblems) walk.problems.push_back(text);
}

// A node some structure names (a child, a sibling link, a map node) whose
// map bit is clear: another change may take it over.
void NamedFree(Walk& walk, const std::string& text) {
  // The text goes to both lists. Since each has its own cap, a problems list that is already full
  // still leaves the free-node finding visible here.
  if (walk.namedFreeNodes.size() < kMaxProblems) walk.namedFreeNodes.push_back(text);
  Note(walk, text);
}

using BTreeCheck::Folded;

using OverflowKey = std::tuple<uint32_t, uint8_t, uint32_t>;  // file ID, fork type, start block
using Overflow = std::map<OverflowKey, std::vector<Extent>>;

}  // namespace

// Reads the 80 bytes of a fork as they lie on disk: size, clump size and block total in the first
// 16, then eight start and count pairs of 8 bytes each. The caller must have checked that 80 bytes
// are there.
Fork ForkFrom(const uint8_t* p) {
  Fork fork;
  fork.logicalSize = Be64(p);
  fork.clumpSize = Be32(p + 8);
  fork.totalBlocks = Be32(p + 12);
  for (int i = 0; i < 8; ++i) fork.extents[i] = {Be32(p + 16 + 8 * i), Be32(p + 20 + 8 * i)};
  return fork;
}

namespace {

// Collects a fork's extents, first the eight in the fork itself, then overflow records found by
// the number of blocks gathered so far. With totalBlocks 20 and eight extents of 2 blocks, the sum
// is 16, so the next record is looked up under start block 16. `short_` comes back true when the
// chain ends before totalBlocks.
std::vector<Extent> ExtentsOf(const Fork& fork, uint32_t fileId, uint8_t forkType, const Overflow& overflow,
                              bool& short_) {
  std::vector<Extent> out;
  uint64_t sum = 0;
  short_ = false;
  const Extent* record = fork.extents;
  std::vector<Extent> next;
  // The bound is a backstop; the usual ends are a zero count, a sum that reaches totalBlocks, or a
  // missing overflow record.
  for (int guard = 0; guard < 100000; ++guard) {
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
      // A zero count ends the list, and whatever lies after it in the same record is not looked
      // at.
      if (record[i].count == 0) {
        ended = true;
        break;
      }
      out.push_back(record[i]);
      sum += record[i].count;
    }
    // The total is tested only between records, so a record is taken whole even when it runs past
    // totalBlocks. That surplus is what lets forkExtents report extents beyond the total.
    if (ended || sum >= fork.totalBlocks) break;
    const auto found = overflow.find(OverflowKey{fileId, forkType, static_cast<uint32_t>(sum)});
    if (found == overflow.end()) break;
    next = found->second;
    // `record` is read for eight entries, so each list stored in the overflow map must have eight,
    // padded with zero counts. The callbacks that fill the map build them that way.
    record = next.data();
  }
  short_ = sum < fork.totalBlocks;
  return out;
}

// Reads the nodes of one B-tree file through its extents.
struct TreeReader {
  // Held by reference, so the volume must outlive the reader. ReadAt works as soon as the extents
  // are given; ReadNode and WalkTree need the header, and WalkTree the node map too, so Open has
  // to succeed first.
  const VolumeFile& volume;
  uint32_t blockSize;
  std::vector<Extent> extents;
  BTreeHeader header;
  std::vector<bool> nodeMap;
  std::vector<uint32_t> mapNodes;  // along the header's forward link

  TreeReader(const VolumeFile& v, uint32_t bs, std::vector<Extent> e) : volume(v), blockSize(bs), extents(std::move(e)) {}

  uint64_t FileBytes() const {
    uint64_t n = 0;
    for (const Extent& e : extents) n += static_cast<uint64_t>(e.count) * blockSize;
    return n;
  }

  // The bytes at a file position, or empty when the extents do not reach.
  std::vector<uint8_t> ReadAt(uint64_t position, size_t length) const {
    // `before` is the file position where the current extent begins. A read that crosses extents
    // goes on in the next one: with 4096-byte blocks and extents of 1 and 3 blocks, 1024 bytes at
    // 3584 take 512 from the end of the first and 512 from the start of the second.
    std::vector<uint8_t> out;
    uint64_t before = 0;
    for (const Extent& e : extents) {
      const uint64_t bytes = static_cast<uint64_t>(e.count) * blockSize;
      while (out.size() < length && position >= before && position < before + bytes) {
        const uint64_t inside = position - before;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - out.size(), bytes - inside));
        const uint64_t at = static_cast<uint64_t>(e.start) * blockSize + inside;
        // An extent that leaves the volume gives an empty result here instead of the exception
        // Read would throw, so the caller can note it and carry on.
        if (at + n > volume.Size()) return {};
        const std::vector<uint8_t> piece = volume.Read(at, n);
        out.insert(out.end(), piece.begin(), piece.end());
        position += n;
      }
      before += bytes;
      if (out.size() == length) return out;
    }
    return {};
  }

  bool ReadNode(uint32_t number, Node& node) const {
    std::vector<uint8_t> bytes = ReadAt(static_cast<uint64_t>(number) * header.nodeSize, header.nodeSize);
    if (bytes.empty()) return false;
    node = ParseNode(std::move(bytes));
    return true;
  }

  // Header node and node map; false with a problem noted when unreadable.
  bool Open(Walk& walk, const std::string& name) {
    // The node size is not known until the header record is read, so only 512 bytes, the smallest
    // node, are taken first. The header record starts right after the 14-byte node descriptor.
    const std::vector<uint8_t> first = ReadAt(0, 512);
    if (first.size() < 512) {
      Note(walk, name + ": header node outside the volume");
      return false;
    }
    header = ParseBTreeHeader(first.data() + 14);
    const uint16_t ns = header.nodeSize;
    // The node size must be a power of two of at least 512, and kind 1 marks a header node.
    // ReadNode multiplies by this size, so nothing may use it before this test.
    if (ns < 512 || (ns & (ns - 1)) != 0 || first[8] != 1) {
      Note(walk, name + ": bad header node");
      return false;
    }
    if (static_cast<uint64_t>(header.totalNodes) * ns > FileBytes()) Note(walk, name + ": totalNodes past the file");
    Node node;
    // Node 0 is read again at its full size. Its three records are the header, a reserved one and
    // the map, so the map runs from offset 2 to offset 3, the last being where free space starts.
    if (!ReadNode(0, node) || node.numRecords != 3) {
      Note(walk, name + ": bad header node");
      return false;
    }
    std::vector<uint8_t> map(node.bytes.begin() + node.Offset(2), node.bytes.begin() + node.Offset(3));
    // The map continues in map nodes along the header's forward link, each
    // holding one map record; the whole chain is followed.
    std::set<uint32_t> seen{0};
    mapNodes.clear();
    while (node.fLink != 0) {
      const uint32_t next = node.fLink;
      if (next >= header.totalNodes) {
        Note(walk, name + ": map node " + std::to_string(next) + " past totalNodes");
        return false;
      }
      // `seen` starts with node 0 and stops a chain that loops. A map node must be of kind 2 with
      // one record starting at byte 14; its two offsets fill the last 4 bytes, so the record may
      // not reach into them.
      if (!seen.insert(next).second || !ReadNode(next, node) || node.kind != 2 || node.numRecords != 1 ||
          node.Offset(0) != 14 || node.Offset(1) > node.bytes.size() - 4u || node.Offset(1) < 14) {
        Note(walk, name + ": bad map node chain at " + std::to_string(next));
        return false;
      }
      mapNodes.push_back(next);
      map.insert(map.end(), node.bytes.begin() + node.Offset(0), node.bytes.begin() + node.Offset(1));
    }
    if (map.size() * 8 < header.totalNodes) Note(walk, name + ": the map holds fewer bits than totalNodes");
    // Sized by totalNodes and not by the map, so a node number below totalNodes is a valid index
    // even when the map is too short. Nodes the map does not cover read as free.
    nodeMap.assign(header.totalNodes, false);
    uint32_t used = 0;
    for (uint32_t i = 0; i < header.totalNodes && i / 8 < map.size(); ++i) {
      // Bits count from the most significant end: node 10 is in byte 1 at shift 5, mask 0x20.
      nodeMap[i] = (map[i / 8] >> (7 - i % 8) & 1) != 0;
      used += nodeMap[i] ? 1 : 0;
    }
    // Bits beyond the last node should be clear; the first one set is noted and the rest are
    // skipped.
    for (size_t i = header.totalNodes; i < map.size() * 8; ++i)
      if ((map[i / 8] >> (7 - i % 8) & 1) != 0) {
        Note(walk, name + ": map bit set past totalNodes (" + std::to_string(i) + ")");
        break;
      }
    if (used != header.totalNodes - header.freeNodes) Note(walk, name + ": node map disagrees with freeNodes");
    if (!nodeMap.empty() && !nodeMap[0]) NamedFree(walk, name + ": header node free in the node map");
    for (uint32_t m : mapNodes)
      if (!nodeMap[m]) NamedFree(walk, name + ": map node " + std::to_string(m) + " free in the node map");
    // Reached only when the whole map chain was readable, so a tree that fails to open leaves no
    // entry under its name.
    walk.mapNodes[name] = mapNodes;
    return true;
  }

  // Depth first from the root: node kinds and heights, child numbers, key
  // order across the whole tree; every leaf record goes to `leaf`.
  void WalkTree(Walk& walk, const std::string& name, const std::function<int(const uint8_t*, const uint8_t*)>& compare,
                const std::function<void(const uint8_t* key, const uint8_t* data, size_t dataLength)>& leaf) {
    // An empty tree has no root to visit, so the only thing left to test is that it claims no leaf
    // records.
    if (header.treeDepth == 0 || header.rootNode == 0) {
      if (header.leafRecords != 0) Note(walk, name + ": empty tree with leaf records");
      return;
    }
    std::vector<uint8_t> previous;
    std::set<uint32_t> visited;
    uint32_t leafRecords = 0;
    std::vector<uint32_t> leaves;
    // Each level's nodes in key order with their sibling links.
    struct Linked {
      uint32_t number, fLink, bLink;
    };
    std::map<uint32_t, std::vector<Linked>> levels;
    // Each visit answers the node's first key; with variable index keys an
    // index record carries exactly its child's.
    const bool variableIndexKeys = (header.attributes & 4) != 0;
    // Each call takes the node number and the height its parent implies, so the depth of recursion
    // is bound by treeDepth. A node that cannot be used gives back an empty key, which tells the
    // parent to leave out the first-key comparison.
    std::function<std::vector<uint8_t>(uint32_t, uint32_t)> visit = [&](uint32_t number,
                                                                        uint32_t height) -> std::vector<uint8_t> {
      std::vector<uint8_t> first;
      // Node 0 is the header node and can never be a child. The upper bound also keeps the nodeMap
      // lookup below in range.
      if (number == 0 || number >= header.totalNodes) {
        Note(walk, name + ": child node past totalNodes (" + std::to_string(number) + ")");
        return first;
      }
      // A node already visited is not entered again, so two parents naming one child, or a child
      // naming an ancestor, cannot repeat leaf records.
      if (!visited.insert(number).second) {
        Note(walk, name + ": node " + std::to_string(number) + " reached twice");
        return first;
      }
      if (!nodeMap[number]) NamedFree(walk, name + ": node " + std::to_string(number) + " free in the node map");
      Node node;
      if (!ReadNode(number, node)) {
        Note(walk, name + ": node " + std::to_string(number) + " outside the file");
        return first;
      }
      // Leaves stand at height 1 and have kind -1; index nodes above them have kind 0.
      const int8_t expectedKind = height == 1 ? -1 : 0;
      if (node.height != height || node.kind != expectedKind) {
        Note(walk, name + ": node " + std::to_string(number) + " of wrong height or kind");
        return first;
      }
      if (height == 1) leaves.push_back(number);
      levels[height].push_back(Linked{number, node.fLink, node.bLink});
      for (uint16_t r = 0; r < node.numRecords; ++r) {
        const uint16_t at = node.Offset(r);
        const uint16_t end = node.Offset(static_cast<uint16_t>(r + 1));
        // A record must start after the descriptor, hold at least its 2-byte key length and end
        // before the offset table, which takes 2 bytes per record plus 2 for free space. With 3
        // records in a 512-byte node the limit is 504.
        if (at < 14 || end > node.bytes.size() - 2u * (node.numRecords + 1) || at + 2 > end) {
          Note(walk, name + ": bad record offset in node " + std::to_string(number));
          return first;
        }
        const uint8_t* key = node.bytes.data() + at;
        const uint32_t keyBytes = 2u + Be16(key);
        // The data starts on an even offset from the key: a key of 13 bytes with its length field
        // puts it at 14, and one of 14 bytes needs no pad.
        const uint32_t dataAt = at + ((keyBytes + 1) & ~1u);
        if (dataAt > end) {
          Note(walk, name + ": bad key length in node " + std::to_string(number));
          return first;
        }
        if (!previous.empty() && compare(previous.data(), key) >= 0)
          Note(walk, name + ": key out of order in node " + std::to_string(number));
        if (height == 1) {
          ++leafRecords;
          // The pointers lead into this visit's node buffer, so the callback must copy whatever it
          // wants to keep.
          leaf(key, node.bytes.data() + dataAt, end - dataAt);
        } else {
          if (dataAt + 4 > end) {
            Note(walk, name + ": index record without a child");
            return first;
          }
          // An index record's data is the 4-byte number of its child, which must stand exactly one
          // level lower.
          const std::vector<uint8_t> childFirst = visit(Be32(node.bytes.data() + dataAt), height - 1);
          if (variableIndexKeys && !childFirst.empty() && childFirst != std::vector<uint8_t>(key, key + keyBytes))
            Note(walk, name + ": index key in node " + std::to_string(number) + " differs from its child's first key");
        }
        previous.assign(key, key + keyBytes);
        if (r == 0) first = previous;
      }
      return first;
    };
    visit(header.rootNode, header.treeDepth);
    if (leafRecords != header.leafRecords) Note(walk, name + ": leafRecords disagrees with the leaves");
    // `leaves` was filled in visiting order, which is the index's order, so its ends must be the
    // first and last leaf named in the header.
    if (!leaves.empty() && (leaves.front() != header.firstLeafNode || leaves.back() != header.lastLeafNode))
      Note(walk, name + ": first or last leaf wrong");
    // The nodes of a level form one doubly linked list in key order.
    for (const auto& level : levels) {
      const std::vector<Linked>& row = level.second;
      for (size_t i = 0; i < row.size(); ++i) {
        // If a level was visited as nodes 5, 9, 3, node 9 must link forward to 3 and back to 5.
        // The outer ends, 5 backward and 3 forward, must hold 0.
        const uint32_t wantF = i + 1 < row.size() ? row[i + 1].number : 0, wantB = i > 0 ? row[i - 1].number : 0;
        // The links are tested against the node map before their order is judged, because a stray
        // link to a free node is recorded in its own list too.
        for (const uint32_t link : {row[i].fLink, row[i].bLink})
          if (link != 0 && link < nodeMap.size() && !nodeMap[link])
            NamedFree(walk, name + ": node " + std::to_string(row[i].number) + " links the free node " +
                                std::to_string(link));
        if (row[i].fLink != wantF || row[i].bLink != wantB) {
          Note(walk, name + ": node " + std::to_string(row[i].number) + " has wrong sibling links");
          // One broken link usually upsets its neighbours as well, so a level gets one such note
          // at most.
          break;
        }
      }
    }
  }
};

// Turns the owner number used for block marking into text. The top bit stands for the resource
// fork, so 21 | 0x80000000 reads "file 21 resource fork", and 1 is the header's own mark.
std::string OwnerName(uint32_t owner) {
  if (owner == 1) return "volume header";
  return "file " + std::to_string(owner & 0x7FFFFFFF) + ((owner & 0x80000000u) != 0 ? " resource fork" : "");
}

}  // namespace

// The volume may be a slice of a larger file. A length of 0 means everything from `offset` to the
// file's end, and an offset past the end gives an empty volume. A length passed in is taken as it
// is, so a slice longer than the file shows up later as a short read.
VolumeFile::VolumeFile(const std::string& path, bool writable, uint64_t offset, uint64_t length) : offset_(offset) {
  fd_ = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  struct stat st {};
  fstat(fd_, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  length_ = length != 0 ? length : (size > offset ? size - offset : 0);
}

VolumeFile::~VolumeFile() {
  if (fd_ >= 0) close(fd_);
}

// Positions count from the volume's start, not the file's. The range is tested by subtraction
// after `at` is known to be within the volume, so a huge length cannot wrap around.
std::vector<uint8_t> VolumeFile::Read(uint64_t at, size_t length) const {
  if (at > length_ || length > length_ - at) throw std::runtime_error("read outside the volume");
  std::vector<uint8_t> out(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset_ + at + done));
    if (n <= 0) throw std::runtime_error("short read");
    done += static_cast<size_t>(n);
  }
  // Overlays go on after the file's bytes, each clipped to the range asked for. An overlay at 100
  // of 50 bytes, read from 120 for 100 bytes, fills the first 30 bytes of the result from its byte
  // 20 on.
  for (const auto& laid : overlay_) {
    const uint64_t from = std::max<uint64_t>(at, laid.first);
    const uint64_t to = std::min<uint64_t>(at + length, laid.first + laid.second.size());
    if (from < to) std::memcpy(out.data() + (from - at), laid.second.data() + (from - laid.first), to - from);
  }
  return out;
}

// Lays bytes over the volume in memory alone; the file is not changed. Overlapping overlays are
// made to agree here, so the order in which Read applies them does not matter.
void VolumeFile::Overlay(uint64_t at, std::vector<uint8_t> bytes) {
  if (at > length_ || bytes.size() > length_ - at) throw std::runtime_error("overlay outside the volume");
  // A later overlay wins where two meet: the older one's bytes take it in.
  for (auto& laid : overlay_) {
    const uint64_t from = std::max<uint64_t>(at, laid.first);
    const uint64_t to = std::min<uint64_t>(at + bytes.size(), laid.first + laid.second.size());
    if (from < to) std::memcpy(laid.second.data() + (from - laid.first), bytes.data() + (from - at), to - from);
  }
  // A longer overlay already at the same position has just taken the new bytes in and must stay,
  // since replacing it would lose its tail. Otherwise the new one is stored.
  if (overlay_.count(at) == 0 || overlay_[at].size() < bytes.size()) overlay_[at] = std::move(bytes);
}

// Writes to the file itself and leaves the overlays alone, so a Read of a range that is also
// overlaid still gives the overlay's bytes.
void VolumeFile::Write(uint64_t at, const uint8_t* data, size_t length) {
  if (at > length_ || length > length_ - at) throw std::runtime_error("write outside the volume");
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd_, data + done, length - done, static_cast<off_t>(offset_ + at + done));
    if (n <= 0) throw std::runtime_error("short write");
    done += static_cast<size_t>(n);
  }
}

// Takes the header record without its node descriptor, so callers pass the node's start plus 14.
// Nothing is validated here; Open judges the values.
BTreeHeader ParseBTreeHeader(const uint8_t* r) {
  BTreeHeader h;
  h.treeDepth = Be16(r);
  h.rootNode = Be32(r + 2);
  h.leafRecords = Be32(r + 6);
  h.firstLeafNode = Be32(r + 10);
  h.lastLeafNode = Be32(r + 14);
  h.nodeSize = Be16(r + 18);
  h.maxKeyLength = Be16(r + 20);
  h.totalNodes = Be32(r + 22);
  h.freeNodes = Be32(r + 26);
  h.clumpSize = Be32(r + 32);
  h.btreeType = r[36];
  h.keyCompareType = r[37];
  h.attributes = Be32(r + 38);
  return h;
}

// Takes over the bytes and decodes the 14-byte descriptor. A record count whose offset table could
// not fit becomes 0, so such a node looks empty to the caller: a 512-byte node can have at most
// 248 records, as 14 + 2 * 249 = 512.
Node ParseNode(std::vector<uint8_t> bytes) {
  Node node;
  node.bytes = std::move(bytes);
  const uint8_t* b = node.bytes.data();
  node.fLink = Be32(b);
  node.bLink = Be32(b + 4);
  node.kind = static_cast<int8_t>(b[8]);
  node.height = b[9];
  node.numRecords = Be16(b + 10);
  // The offsets must fit in the node with the descriptor.
  if (14u + 2u * (node.numRecords + 1u) > node.bytes.size()) node.numRecords = 0;
  return node;
}

// Offsets are stored backward from the node's end: in a 512-byte node record 0's is at 510 and
// record 1's at 508. Index numRecords is allowed and gives the start of free space, which is also
// the end of the last record.
uint16_t Node::Offset(uint16_t i) const { return Be16(bytes.data() + bytes.size() - 2 * (i + 1)); }

Name NameOf(const uint8_t* units, uint16_t count) {
  Name name(count);
  for (uint16_t i = 0; i < count; ++i) name[i] = Be16(units + 2 * i);
  return name;
}

// UTF-8 never needs more UTF-16 units than it has bytes, so the buffer is large enough. The units
// are kept as converted, without decomposing accented characters. Malformed text throws.
Name NameFromUtf8(const std::string& text) {
  std::vector<UChar> units(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("bad UTF-8 name");
  return Name(units.begin(), units.begin() + length);
}

// One UTF-16 unit takes at most 3 bytes of UTF-8, and a surrogate pair takes 4 for its two units,
// so the buffer suffices. A name that does not convert, such as one with a lone surrogate, becomes
// "?" so the walk can continue.
std::string Utf8Of(const Name& name) {
  std::string out(name.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(&out[0], static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(name.data()),
              static_cast<int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return "?";
  out.resize(static_cast<size_t>(length));
  return out;
}

// Binary order compares the 16-bit units as they are, with the shorter name first when one begins
// the other. The other order compares folded units and skips those that fold to 0, so names
// differing only in ignored characters are equal.
int CompareNames(const Name& a, const Name& b, bool binary) {
  if (binary) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    uint16_t x = 0;
    uint16_t y = 0;
    // Each loop stops at the next unit that counts, or leaves 0 when the name has run out. The end
    // therefore sorts before any unit: "ab" against "abc" ends with 0 against the folded "c" and
    // gives -1.
    while (i < a.size() && (x = Folded(a[i++])) == 0) {
    }
    while (j < b.size() && (y = Folded(b[j++])) == 0) {
    }
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Catalog keys sort by parent ID at byte 2, then by name, whose length is at byte 6 and units
// start at byte 8. A folder's children therefore lie together.
int CompareCatalogKeys(const uint8_t* a, const uint8_t* b, bool binary) {
  const uint32_t pa = Be32(a + 2);
  const uint32_t pb = Be32(b + 2);
  if (pa != pb) return pa < pb ? -1 : 1;
  return CompareNames(NameOf(a + 8, Be16(a + 6)), NameOf(b + 8, Be16(b + 6)), binary);
}

// Sorts by file ID, then name in binary order, then start block. A fork's first record, with start
// block 0, thus comes before the extents records that continue it, which WalkVolume relies on.
int CompareAttributeKeys(const uint8_t* a, const uint8_t* b) {
  if (Be32(a + 4) != Be32(b + 4)) return Be32(a + 4) < Be32(b + 4) ? -1 : 1;
  const Name na = NameOf(a + 14, Be16(a + 12));
  const Name nb = NameOf(b + 14, Be16(b + 12));
  if (const int names = CompareNames(na, nb, true)) return names;
  if (Be32(a + 8) != Be32(b + 8)) return Be32(a + 8) < Be32(b + 8) ? -1 : 1;
  return 0;
}

// The file ID at byte 4 outranks the fork type at byte 2, so the order is not that of the bytes in
// the key.
int CompareExtentKeys(const uint8_t* a, const uint8_t* b) {
  const auto key = [](const uint8_t* k) { return std::make_tuple(Be32(k + 4), k[2], Be32(k + 8)); };
  return key(a) < key(b) ? -1 : (key(b) < key(a) ? 1 : 0);
}

// Builds a key as it lies on disk. The length field does not count its own 2 bytes: a name of 2
// units gives a 12-byte key whose length field says 10.
std::vector<uint8_t> CatalogKey(uint32_t parent, const Name& name) {
  std::vector<uint8_t> key(8 + 2 * name.size());
  PutBe16(key.data(), static_cast<uint16_t>(6 + 2 * name.size()));
  PutBe32(key.data() + 2, parent);
  PutBe16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBe16(key.data() + 8 + 2 * i, name[i]);
  return key;
}

const Item* Walk::Find(const std::string& path) const {
  for (const Item& item : items)
    if (item.path == path) return &item;
  return nullptr;
}

// Reads the leaves along their forward links without going through the index. Unlike the walk it
// throws when the header cannot be read or the chain breaks; smaller notes from Open land in a
// scratch Walk and are dropped. Returned keys include their length field.
std::vector<Record> LeafRecords(const VolumeFile& volume, uint32_t blockSize, const std::vector<Extent>& extents,
                                BTreeHeader& header) {
  Walk scratch;
  TreeReader tree(volume, blockSize, extents);
  if (!tree.Open(scratch, "tree")) throw std::runtime_error("unreadable B-tree header");
  header = tree.header;
  std::vector<Record> records;
  std::set<uint32_t> seen;
  // An empty tree gives no records, and `seen` turns a chain that loops into an exception.
  for (uint32_t at = header.treeDepth == 0 ? 0 : header.firstLeafNode; at != 0; ) {
    Node node;
    if (!seen.insert(at).second || !tree.ReadNode(at, node)) throw std::runtime_error("bad leaf chain");
    for (uint16_t r = 0; r < node.numRecords; ++r) {
      const uint8_t* key = node.bytes.data() + node.Offset(r);
      const uint32_t keyBytes = 2u + Be16(key);
      const uint32_t dataAt = node.Offset(r) + ((keyBytes + 1) & ~1u);
      const uint32_t end = node.Offset(static_cast<uint16_t>(r + 1));
      records.push_back({std::vector<uint8_t>(key, key + keyBytes),
                         std::vector<uint8_t>(node.bytes.begin() + dataAt, node.bytes.begin() + end)});
    }
    at = node.fLink;
  }
  return records;
}

// Finds one fork's extents by reading the overflow tree afresh on each call. No problem is
// reported: if the overflow tree will not open or a record is missing, the list is simply shorter
// than the fork's totalBlocks.
std::vector<Extent> ForkExtents(const VolumeFile& volume, const Header& header, const Fork& fork, uint32_t fileId,
                                uint8_t forkType) {
  Walk scratch;
  Overflow overflow;
  if (header.forks[1].totalBlocks != 0) {
    bool ignored = false;
    TreeReader extents(volume, header.blockSize, ExtentsOf(header.forks[1], 3, 0, overflow, ignored));
    if (extents.Open(scratch, "extents"))
      extents.WalkTree(scratch, "extents", CompareExtentKeys, [&](const uint8_t* key, const uint8_t* data, size_t n) {
        if (n < 64) return;
        std::vector<Extent> list(8);
        for (int i = 0; i < 8; ++i) list[i] = {Be32(data + 8 * i), Be32(data + 4 + 8 * i)};
        overflow[OverflowKey{Be32(key + 4), key[2], Be32(key + 8)}] = list;
      });
  }
  bool ignored = false;
  return ExtentsOf(fork, fileId, forkType, overflow, ignored);
}

Walk WalkVolume(const std::string& path) {
  const VolumeFile volume(path);
  return WalkVolume(volume);
}

Walk WalkVolume(const VolumeFile& volume) {
  Walk walk;
  if (volume.Size() < 2048) {
    Note(walk, "volume too small");
    return walk;
  }
  walk.header = ParseHeader(volume.Read(1024, 512).data());
  const Header& h = walk.header;
  const uint32_t bs = h.blockSize;
  // Version 4 goes with the HFS Plus signature and version 5 with HFSX; a mixed pair is refused.
  // This and the size tests around it end the walk early, because the block arithmetic below
  // depends on them.
  if ((h.signature != "H+" || h.version != 4) && (h.signature != "HX" || h.version != 5)) {
    Note(walk, "bad signature or version");
    return walk;
  }
  if (bs < 512 || (bs & (bs - 1)) != 0 || static_cast<uint64_t>(h.totalBlocks) * bs > volume.Size()) {
    Note(walk, "bad block size or total blocks");
    return walk;
  }
  const uint32_t total = h.totalBlocks;
  // One entry per block, 0 meaning not claimed yet. `referenced` holds the same claims as plain
  // bits for the final comparison with the allocation file.
  std::vector<uint32_t> owner(total, 0);
  walk.referenced.assign(total, false);
  // Claims an extent's blocks for an owner. A block held by somebody else is a cross-link, and one
  // claimed again by the same owner is a repeat; either way the latest owner is kept.
  const auto mark = [&](const Extent& e, uint32_t who) {
    if (static_cast<uint64_t>(e.start) + e.count > total) {
      Note(walk, OwnerName(who) + ": extent past the volume");
      return;
    }
    for (uint32_t b = e.start; b < e.start + e.count; ++b) {
      if (owner[b] != 0 && owner[b] != who)
        Note(walk, "cross-linked block " + std::to_string(b) + ": " + OwnerName(owner[b]) + " and " + OwnerName(who));
      else if (owner[b] == who && walk.referenced[b])
        Note(walk, "block " + std::to_string(b) + " twice in " + OwnerName(who));
      owner[b] = who;
      walk.referenced[b] = true;
    }
  };
  // The boot blocks and header, and the alternate header with the bytes
  // after it, hold their blocks.
  const uint32_t headBlocks = (1536 + bs - 1) / bs;
  // The header ends at byte 1536, so this is 3 blocks of 512 bytes, 2 of 1024 or 1 of 4096.
  mark({0, headBlocks}, 1);
  // The last 1024 bytes hold the alternate header. With 512-byte blocks and 2000 of them this is
  // block 1998, so two blocks are marked; with 4096-byte blocks it is just the last one. Blocks
  // the head already claimed are passed over.
  const uint32_t tailFirst = static_cast<uint32_t>((static_cast<uint64_t>(total) * bs - 1024) / bs);
  for (uint32_t b = tailFirst; b < total; ++b)
    if (owner[b] == 0) mark({b, 1}, 1);

  // Extents overflow first: every other fork may continue there.
  Overflow overflow;
  bool forkShort = false;
  // The map is still empty at this point, so the overflow file is read from the eight extents in
  // the volume header alone.
  TreeReader extentsTree(volume, bs, ExtentsOf(h.forks[1], 3, 0, overflow, forkShort));
  if (h.forks[1].totalBlocks != 0 && extentsTree.Open(walk, "extents")) {
    walk.extents = extentsTree.header;
    extentsTree.WalkTree(walk, "extents", CompareExtentKeys, [&](const uint8_t* key, const uint8_t* data, size_t n) {
      if (Be16(key) != 10 || n < 64) {
        Note(walk, "extents: bad record");
        return;
      }
      std::vector<Extent> list(8);
      for (int i = 0; i < 8; ++i) list[i] = {Be32(data + 8 * i), Be32(data + 4 + 8 * i)};
      overflow[OverflowKey{Be32(key + 4), key[2], Be32(key + 8)}] = list;
    });
  }
  std::set<OverflowKey> usedOverflow;
  // Resolves a fork, marks its blocks for `who` and notes size disagreements. The key of each
  // overflow record it goes through is remembered, so records left over can be reported later.
  const auto forkExtents = [&](const Fork& fork, uint32_t id, uint8_t type, uint32_t who) {
    bool isShort = false;
    const std::vector<Extent> list = ExtentsOf(fork, id, type, overflow, isShort);
    uint64_t sum = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      // Every eighth extent starts a new overflow record, and `sum` is at that moment the start
      // block in its key.
      if (i != 0 && i % 8 == 0) usedOverflow.insert(OverflowKey{id, type, static_cast<uint32_t>(sum)});
      mark(list[i], who);
      sum += list[i].count;
    }
    if (isShort) Note(walk, OwnerName(who) + ": fork short of its overflow record");
    // With totalBlocks 10 and extents of 6 and 8 blocks the sum is 14, which is noted here.
    if (sum > fork.totalBlocks) Note(walk, OwnerName(who) + ": extents beyond totalBlocks");
    if (fork.logicalSize > sum * bs) Note(walk, OwnerName(who) + ": logicalSize beyond its blocks");
    return list;
  };
  // The catalog node IDs of the special files, in the order of the header's forks: allocation,
  // extents, catalog, attributes, startup. They are the file IDs in overflow keys, so the two
  // orders must stay in step.
  const uint32_t specialIds[] = {6, 3, 4, 8, 7};
  for (int i = 0; i < 5; ++i) forkExtents(h.forks[i], specialIds[i], 0, specialIds[i]);

  // Allocation file, most significant bit first.
  walk.allocated.assign(total, false);
  {
    // Only ReadAt is used here: the allocation file is a plain bitmap, not a B-tree, so Open is
    // never called on it.
    TreeReader allocation(volume, bs, ExtentsOf(h.forks[0], 6, 0, overflow, forkShort));
    const std::vector<uint8_t> bits = allocation.ReadAt(0, (total + 7) / 8);
    if (bits.empty()) Note(walk, "allocation file too small");
    for (uint32_t b = 0; b < total && !bits.empty(); ++b) walk.allocated[b] = (bits[b / 8] >> (7 - b % 8) & 1) != 0;
  }

  // Catalog.
  TreeReader catalog(volume, bs, ExtentsOf(h.forks[2], 4, 0, overflow, forkShort));
  std::map<uint32_t, Item> byId;
  std::map<uint32_t, std::pair<uint32_t, Name>> threads;
  std::vector<uint32_t> order;
  if (catalog.Open(walk, "catalog")) {
    walk.catalog = catalog.header;
    const uint8_t kct = catalog.header.keyCompareType;
    if (h.signature == "HX") {
      // Only HFSX lets the catalog choose its name order: 0xBC is binary and 0xCF folds case. It
      // has to be settled before the walk, as key comparison and the thread check both use it.
      if (kct != 0xBC && kct != 0xCF) Note(walk, "catalog: bad keyCompareType");
      walk.binaryOrder = kct == 0xBC;
    }
    if ((catalog.header.attributes & 6) != 6) Note(walk, "catalog: big or variable keys bit missing");
    const bool binary = walk.binaryOrder;
    catalog.WalkTree(
        walk, "catalog", [binary](const uint8_t* a, const uint8_t* b) { return CompareCatalogKeys(a, b, binary); },
        [&](const uint8_t* key, const uint8_t* data, size_t n) {
          const uint32_t parent = Be32(key + 2);
          // HFS Plus names have at most 255 units, so a larger count is cut to that.
          const Name name = NameOf(key + 8, std::min<uint16_t>(Be16(key + 6), 255));
          const int16_t type = static_cast<int16_t>(Be16(data));
          // A folder record takes 88 bytes and a file record 248, which is the same 88 plus two
          // forks of 80. A record too short for its type falls through to the bad-type note.
          if ((type == 1 && n >= 88) || (type == 2 && n >= 248)) {
            Item item;
            item.name = name;
            item.parentId = parent;
            item.recordType = type;
            item.id = Be32(data + 8);
            item.fileMode = Be16(data + 42);
            item.owner = Be32(data + 32);
            item.group = Be32(data + 36);
            item.special = Be32(data + 44);
            for (int d = 0; d < 5; ++d) item.dates[d] = Be32(data + 12 + 4 * d);
            if (type == 1) {
              item.valence = Be32(data + 4);
              // The root folder, ID 2, is left out because the header's folder count does not
              // include it.
              if (item.id != 2) ++walk.folderCount;
            } else {
              ++walk.fileCount;
              const Fork dataFork = ForkFrom(data + 88);
              const Fork rsrcFork = ForkFrom(data + 168);
              item.dataSize = dataFork.logicalSize;
              item.rsrcSize = rsrcFork.logicalSize;
              item.dataExtents = forkExtents(dataFork, item.id, 0, item.id);
              // The top bit keeps the two forks of one file apart, so a block shared between them
              // counts as a cross-link and not as a repeat.
              item.rsrcExtents = forkExtents(rsrcFork, item.id, 0xFF, item.id | 0x80000000u);
            }
            if (!byId.emplace(item.id, item).second) Note(walk, "catalog: ID " + std::to_string(item.id) + " twice");
            order.push_back(item.id);
          } else if ((type == 3 || type == 4) && n >= 10) {
            // In a thread record the key's parent field holds the item's own ID, and the data
            // gives the real parent and name. That is why threads are filed under `parent`.
            if (!threads.emplace(parent, std::make_pair(Be32(data + 4), NameOf(data + 10, Be16(data + 8)))).second)
              Note(walk, "catalog: two threads for " + std::to_string(parent));
          } else {
            Note(walk, "catalog: bad record type " + std::to_string(type));
          }
        });
  }
  // Done after the walk, since an item and its thread lie at different places in the tree. Both
  // directions are tested: items without a matching thread, then threads without an item.
  for (const auto& entry : byId) {
    const auto thread = threads.find(entry.first);
    if (thread == threads.end() || thread->second.first != entry.second.parentId ||
        CompareNames(thread->second.second, entry.second.name, walk.binaryOrder) != 0)
      Note(walk, "catalog: item " + std::to_string(entry.first) + " without its thread");
  }
  for (const auto& entry : threads)
    if (byId.count(entry.first) == 0) Note(walk, "catalog: thread " + std::to_string(entry.first) + " without an item");
  const auto root = byId.find(2);
  if (root == byId.end() || root->second.parentId != 1) {
    Note(walk, "catalog: no root folder");
  } else {
    // The volume's label is the name of its root folder.
    walk.label = Utf8Of(root->second.name);
  }
  // Extended attributes: values inline or in forks of their own, whose
  // extents records follow the fork's eight.
  TreeReader attributesTree(volume, bs, ExtentsOf(h.forks[3], 8, 0, overflow, forkShort));
  if (h.forks[3].totalBlocks != 0 && attributesTree.Open(walk, "attributes")) {
    walk.attributes = attributesTree.header;
    attributesTree.WalkTree(walk, "attributes", CompareAttributeKeys, [&](const uint8_t* key, const uint8_t* data,
                                                                          size_t n) {
      const uint32_t keyBytes = 2u + Be16(key);
      // The key must reach byte 14 before the name length at byte 12 may be read, and only then
      // can the name's own extent be tested.
      if (keyBytes < 14 || keyBytes < 14u + 2u * Be16(key + 12) || n < 16) {
        Note(walk, "attributes: bad record");
        return;
      }
      const auto item = byId.find(Be32(key + 4));
      if (item == byId.end()) {
        Note(walk, "attributes: record of unknown file " + std::to_string(Be32(key + 4)));
        return;
      }
      const std::string name = Utf8Of(NameOf(key + 14, Be16(key + 12)));
      const uint32_t type = Be32(data);
      Attribute& attribute = item->second.attributes[name];
      uint32_t covered = 0;
      for (const Extent& e : attribute.extents) covered += e.count;
      // A first record is accepted only at start block 0 and only while recordType is still 0, so
      // a second value under the same name ends in the bad-record note.
      if (type == 0x10 && Be32(key + 8) == 0 && attribute.recordType == 0) {
        const uint32_t size = Be32(data + 12);
        if (16u + size > n) {
          Note(walk, "attributes: inline value past its record");
          return;
        }
        attribute.recordType = type;
        attribute.inlineData.assign(data + 16, data + 16 + size);
      } else if (type == 0x20 && Be32(key + 8) == 0 && attribute.recordType == 0 && n >= 88) {
        const Fork fork = ForkFrom(data + 8);
        attribute.recordType = type;
        attribute.logicalSize = fork.logicalSize;
        attribute.totalBlocks = fork.totalBlocks;
        for (const Extent& e : fork.extents)
          if (e.count != 0) attribute.extents.push_back(e);
      } else if (type == 0x30 && attribute.recordType == 0x20 && n >= 72 && Be32(key + 8) == covered) {
        for (int i = 0; i < 8; ++i)
          if (Be32(data + 12 + 8 * i) != 0) attribute.extents.push_back({Be32(data + 8 + 8 * i), Be32(data + 12 + 8 * i)});
      } else {
        Note(walk, "attributes: bad record type " + std::to_string(type) + " for " + name);
      }
    });
    for (auto& entry : byId)
      for (const auto& named : entry.second.attributes) {
        const Attribute& a = named.second;
        if (a.recordType != 0x20) continue;
        uint64_t sum = 0;
        for (const Extent& e : a.extents) {
          // The extra bit gives attribute forks an owner number apart from the file's data and
          // resource forks, so a block shared with either is a cross-link.
          mark(e, entry.first | 0x40000000u);
          sum += e.count;
        }
        if (sum != a.totalBlocks || a.logicalSize > sum * bs)
          Note(walk, "attributes: fork of " + named.first + " disagrees with its extents");
      }
  }

  // Paths and folder valences.
  std::map<uint32_t, uint32_t> children;
  // Items are copied in catalog order, and only now, so that the copies carry the attributes
  // gathered above.
  for (const uint32_t id : order) {
    Item item = byId[id];
    ++children[item.parentId];
    std::string path;
    uint32_t at = item.id;
    // Climbs from the item to the root, putting each name in front: "c", then "deeper/c", then
    // "sub/deeper/c". The root's own path stays empty. The depth limit ends the climb when folders
    // name each other as parent, and a missing parent leaves a partial path.
    for (int depth = 0; depth < 1000 && at != 2; ++depth) {
      const auto found = byId.find(at);
      if (found == byId.end()) break;
      path = path.empty() ? Utf8Of(found->second.name) : Utf8Of(found->second.name) + "/" + path;
      at = found->second.parentId;
    }
    item.path = path;
    walk.items.push_back(item);
  }
  for (const Item& item : walk.items)
    if (item.recordType == 1 && item.valence != children[item.id])
      Note(walk, "catalog: valence of folder " + std::to_string(item.id) + " wrong");
  for (const auto& entry : overflow)
    if (usedOverflow.count(entry.first) == 0)
      Note(walk, "extents: record of file " + std::to_string(std::get<0>(entry.first)) + " that no fork reaches");

  // Hot files of an HFSX volume.
  const Item* hot = walk.Find(".hotfiles.btree");
  // Found by path, so this must follow the building of the items. The file must be a plain file
  // directly in the root folder.
  if (hot != nullptr && hot->parentId == 2 && hot->recordType == 2) {
    walk.hasHotFiles = true;
    TreeReader hotTree(volume, bs, hot->dataExtents);
    if (hotTree.Open(walk, "hot files")) {
      walk.hotFiles = hotTree.header;
      std::set<std::pair<uint32_t, uint8_t>> records;
      std::set<std::pair<uint32_t, uint8_t>> threadKeys;
      hotTree.WalkTree(
          walk, "hot files",
          [](const uint8_t* a, const uint8_t* b) {
            // Hot file keys sort by the number at byte 4, then file ID, then fork type.
            const auto key = [](const uint8_t* k) { return std::make_tuple(Be32(k + 4), Be32(k + 8), k[2]); };
            return key(a) < key(b) ? -1 : (key(b) < key(a) ? 1 : 0);
          },
          [&](const uint8_t* key, const uint8_t*, size_t) {
            if (Be16(key) != 10) Note(walk, "hot files: bad key length");
            const auto id = std::make_pair(Be32(key + 8), key[2]);
            // This value at byte 4 marks a thread; any other is an ordinary record. Each file and
            // fork needs one of both kinds, so the two sets must come out equal.
            if (Be32(key + 4) == 0xFFFFFFFFu) {
              ++walk.hotFileThreads;
              threadKeys.insert(id);
            } else {
              ++walk.hotFileRecords;
              records.insert(id);
            }
          });
      if (records != threadKeys) Note(walk, "hot files: records and threads differ");
    }
  }

  // The allocation file against what the structures reference.
  uint32_t unowned = 0;
  uint32_t unmarked = 0;
  // Runs last, when all claims have been made. Only the first four unowned blocks and the first
  // unmarked one are noted, so a long run of bad blocks does not use up the list.
  for (uint32_t b = 0; b < total; ++b) {
    if (walk.allocated[b]) ++walk.usedBlocks;
    if (walk.allocated[b] && !walk.referenced[b] && unowned++ < 4)
      Note(walk, "allocated block with no owner: " + std::to_string(b));
    if (!walk.allocated[b] && walk.referenced[b] && unmarked++ == 0)
      Note(walk, "used block free in the allocation file: " + std::to_string(b));
  }
  walk.freeBlocks = total - walk.usedBlocks;
  // The header's counters are tested against what was counted, not used for counting, so a wrong
  // header does not change the Walk's own totals.
  if (walk.freeBlocks != h.freeBlocks) Note(walk, "header freeBlocks disagrees with the allocation file");
  if (walk.fileCount != h.fileCount) Note(walk, "header fileCount disagrees with the catalog");
  if (walk.folderCount != h.folderCount) Note(walk, "header folderCount disagrees with the catalog");
  return walk;
}

}  // namespace HfsChecker
