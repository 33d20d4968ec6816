/*
 * Loads the header, the allocation bitmap and the leaf records of the B-trees of an HFS Plus
 * volume into memory, lets callers change them there, and lays the changed trees out anew on Save.
 * Edits share header_, bitmap_ and the three record lists, and set a touched flag for a tree that
 * must be rebuilt. File contents go to the volume at once, but the records, bitmap and header
 * describing them follow on Save, so a volume is consistent again after that call. Tree files grow
 * while they are written, which is why Save writes trees before the bitmap and header.
 */
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace HfsChecker {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// HFS Plus stores its numbers big-endian, so the high half goes first.
void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Forks of 80 bytes follow one another from here: 0 allocation, 1 extents overflow, 2 catalog, 3
// attributes, 4 startup. The catalog fork is thus at 112 + 160 = 272. Inside a fork the logical
// size is at 0, the clump size at 8, the block count at 12 and eight start/count pairs run from
// 16.
constexpr uint32_t kForkAt = 112;  // first fork in the volume header

// Key and data are each filled up to an even length, so that the data and the record after it
// begin on even offsets. A 7-byte key with 4 bytes of data takes 8 + 4 = 12 bytes.
std::vector<uint8_t> Padded(const Record& record) {
  std::vector<uint8_t> bytes = record.key;
  if (bytes.size() % 2 != 0) bytes.push_back(0);
  bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  if (bytes.size() % 2 != 0) bytes.push_back(0);
  return bytes;
}

// A packed node with the unpadded key of its first record, which BuildTree copies into the index
// record of the level above.
struct BuiltNode {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> firstKey;
};

// Packs records into nodes of one level: descriptor, records, offsets.
std::vector<BuiltNode> PackLevel(const std::vector<Record>& records, uint32_t nodeSize, int8_t kind, uint8_t height) {
  std::vector<BuiltNode> nodes;
  std::vector<std::vector<uint8_t>> current;
  std::vector<uint8_t> firstKey;
  // The 14-byte descriptor and the 2-byte offset of the free space are taken even in an empty
  // node.
  size_t used = 14 + 2;
  const auto flush = [&]() {
    BuiltNode node;
    node.bytes.assign(nodeSize, 0);
    node.bytes[8] = static_cast<uint8_t>(kind);
    node.bytes[9] = height;
    PutBe16(node.bytes.data() + 10, static_cast<uint16_t>(current.size()));
    uint32_t at = 14;
    for (size_t i = 0; i < current.size(); ++i) {
      // Offsets are stored backwards from the end of the node: record 0 has the last two bytes,
      // record 1 the two before them.
      PutBe16(node.bytes.data() + nodeSize - 2 * (i + 1), static_cast<uint16_t>(at));
      std::memcpy(node.bytes.data() + at, current[i].data(), current[i].size());
      at += static_cast<uint32_t>(current[i].size());
    }
    // One entry more than there are records: it tells where the free space starts.
    PutBe16(node.bytes.data() + nodeSize - 2 * (current.size() + 1), static_cast<uint16_t>(at));
    node.firstKey = firstKey;
    nodes.push_back(std::move(node));
    current.clear();
    used = 14 + 2;
  };
  for (const Record& record : records) {
    std::vector<uint8_t> bytes = Padded(record);
    // A record must fit into an empty node beside its own offset entry and the 16 fixed bytes;
    // without this check the copy in flush could run past the node.
    if (bytes.size() + 2 + 16 > nodeSize) throw std::runtime_error("record larger than a node");
    // Nodes are filled greedily in the order given. The flush comes before the key is noted, so
    // firstKey still belongs to the node being closed.
    if (used + bytes.size() + 2 > nodeSize) flush();
    if (current.empty()) firstKey = record.key;
    used += bytes.size() + 2;
    current.push_back(std::move(bytes));
  }
  if (!current.empty()) flush();
  return nodes;
}

}  // namespace

// Reads the whole state once; later methods work on these copies and not on the disk. A volume
// without an extents or attributes tree leaves that tree's node size at 0, which FragmentFork and
// AddAttribute test for.
VolumeEditor::VolumeEditor(const std::string& path) : path_(path) {
  volume_.reset(new VolumeFile(path, true));
  header_ = volume_->Read(1024, 512);
  const Header h = ParseHeader(header_.data());
  blockSize_ = h.blockSize;
  totalBlocks_ = h.totalBlocks;
  bitmap_.assign(totalBlocks_, false);
  const std::vector<Extent> allocation = HeaderForkExtents(0);
  uint64_t bit = 0;
  for (const Extent& e : allocation) {
    const std::vector<uint8_t> bytes =
        volume_->Read(static_cast<uint64_t>(e.start) * blockSize_, static_cast<size_t>(e.count) * blockSize_);
    // The highest bit of a byte is the lowest block: block 10 is bit 0x20 of byte 1. The counter
    // runs on across extents, and padding bits past the last block are ignored.
    for (size_t i = 0; i < bytes.size() * 8 && bit < totalBlocks_; ++i, ++bit)
      bitmap_[bit] = (bytes[i / 8] >> (7 - i % 8) & 1) != 0;
  }
  if (h.forks[1].totalBlocks != 0)
    extents_.records = LeafRecords(*volume_, blockSize_, HeaderForkExtents(1), extents_.header);
  catalog_.records = LeafRecords(*volume_, blockSize_, HeaderForkExtents(2), catalog_.header);
  if (h.forks[3].totalBlocks != 0)
    attributes_.records = LeafRecords(*volume_, blockSize_, HeaderForkExtents(3), attributes_.header);
}

// Takes the extents from header_ in memory, so space added by AppendForkExtent is seen before
// Save. Empty slots are left out, and extents in the overflow tree are not looked up.
std::vector<Extent> VolumeEditor::HeaderForkExtents(int forkIndex) const {
  const Fork fork = ForkFrom(header_.data() + kForkAt + 80 * forkIndex);
  std::vector<Extent> list;
  for (const Extent& e : fork.extents)
    if (e.count != 0) list.push_back(e);
  return list;
}

// Names compare by their raw values when the signature is "HX" and the catalog header says 0xBC;
// otherwise case is folded. Lookup and sorting must both go by this answer.
bool VolumeEditor::Binary() const { return header_[1] == 'X' && catalog_.header.keyCompareType == 0xBC; }

// Takes the first run of `count` free blocks at or beyond `after` and marks it used; the list
// returned has one extent. With blocks 10 and 11 used and 12 to 14 free, a request for 3 from 10
// reaches its run at b = 14 and starts at 14 + 1 - 3 = 12. Throws when no single run is long
// enough, even if enough blocks are free in total.
std::vector<Extent> VolumeEditor::Allocate(uint32_t count, uint32_t after) {
  uint32_t run = 0;
  for (uint32_t b = after; b < totalBlocks_; ++b) {
    run = bitmap_[b] ? 0 : run + 1;
    if (run == count) {
      const uint32_t start = b + 1 - count;
      for (uint32_t i = start; i <= b; ++i) bitmap_[i] = true;
      return {{start, count}};
    }
  }
  throw std::runtime_error("no free run of " + std::to_string(count) + " blocks");
}

// Adds blocks at the end of the volume and moves the reserved tail there. The image is lengthened
// at once, but the new alternate header, the bitmap and the block count reach the disk with the
// next Save.
void VolumeEditor::Grow(uint32_t extra) {
  const uint64_t oldBytes = static_cast<uint64_t>(totalBlocks_) * blockSize_;
  // Releases the blocks that held the last 1024 bytes of the old volume: one block of 4096 bytes,
  // or two of 512.
  for (uint64_t b = (oldBytes - 1024) / blockSize_; b < totalBlocks_; ++b) bitmap_[b] = false;
  // xorriso may leave blocks of the special files clear in the bitmap; the
  // new extents must not land on them.
  for (int f = 0; f < 5; ++f)
    for (const Extent& e : HeaderForkExtents(f))
      for (uint64_t b = e.start; b < static_cast<uint64_t>(e.start) + e.count && b < totalBlocks_; ++b) bitmap_[b] = true;
  const std::vector<uint8_t> zeros(512, 0);
  // Clears the old alternate header, which would otherwise stay as a stale copy in the middle of
  // the larger volume.
  volume_->Write(oldBytes - 1024, zeros.data(), zeros.size());
  totalBlocks_ += extra;
  const uint64_t newBytes = static_cast<uint64_t>(totalBlocks_) * blockSize_;
  volume_.reset();
  if (truncate(path_.c_str(), static_cast<off_t>(newBytes)) != 0) throw std::runtime_error("cannot grow " + path_);
  volume_.reset(new VolumeFile(path_, true));
  bitmap_.resize(totalBlocks_, false);
  // The new tail is marked before the allocation file is extended below, so that Allocate can use
  // the new blocks but not those under the alternate header.
  for (uint64_t b = (newBytes - 1024) / blockSize_; b < totalBlocks_; ++b) bitmap_[b] = true;
  PutBe32(header_.data() + 44, totalBlocks_);
  uint8_t* fork = header_.data() + kForkAt;
  // Number of blocks the allocation file can describe. One 4096-byte block covers 32768; growing
  // to 40000 leaves 7232 bits, or 904 bytes, which rounds up to one more block.
  const uint64_t bits = static_cast<uint64_t>(Be32(fork + 12)) * blockSize_ * 8;
  if (bits < totalBlocks_)
    AppendForkExtent(0, static_cast<uint32_t>(((totalBlocks_ - bits + 7) / 8 + blockSize_ - 1) / blockSize_));
  // The bits of the new blocks lie inside the file's logical size too.
  PutBe64(fork, static_cast<uint64_t>(Be32(fork + 12)) * blockSize_);
}

// Adds one contiguous extent to a special file in the first free slot of its header fork. The
// logical size is set to cover the full blocks. More than eight extents are refused, since nothing
// is put into the overflow tree here.
void VolumeEditor::AppendForkExtent(int forkIndex, uint32_t blocks) {
  uint8_t* fork = header_.data() + kForkAt + 80 * forkIndex;
  const Extent added = Allocate(blocks, 0)[0];
  int slot = 0;
  while (slot < 8 && Be32(fork + 20 + 8 * slot) != 0) ++slot;
  if (slot == 8) throw std::runtime_error("special file has no free extent slot");
  PutBe32(fork + 16 + 8 * slot, added.start);
  PutBe32(fork + 20 + 8 * slot, added.count);
  PutBe32(fork + 12, Be32(fork + 12) + blocks);
  PutBe64(fork, static_cast<uint64_t>(Be32(fork + 12)) * blockSize_);
}

// Clears the bits of blocks that the walk finds no owner for. Save comes first because the walk
// reads the volume, not the records in memory; the cleared bits themselves need another Save.
void VolumeEditor::FreeUnowned() {
  Save();
  const Walk walk = WalkVolume(*volume_);
  for (uint32_t b = 0; b < totalBlocks_ && b < walk.referenced.size(); ++b)
    if (!walk.referenced[b]) bitmap_[b] = false;
}

// Writes bytes at a position within a file, split where its extents split. With 4096-byte blocks
// and extents {10,1} and {20,2}, 200 bytes at position 4000 put 96 at the end of block 10 and 104
// at the start of block 20. If the extents end too early it throws, with the part that fitted
// already written.
void VolumeEditor::WriteFileBytes(const std::vector<Extent>& extents, uint64_t position,
                                  const std::vector<uint8_t>& bytes) {
  uint64_t before = 0;
  size_t done = 0;
  for (const Extent& e : extents) {
    const uint64_t length = static_cast<uint64_t>(e.count) * blockSize_;
    while (done < bytes.size() && position + done >= before && position + done < before + length) {
      const uint64_t inside = position + done - before;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, length - inside));
      volume_->Write(static_cast<uint64_t>(e.start) * blockSize_ + inside, bytes.data() + done, n);
      done += n;
    }
    before += length;
  }
  if (done != bytes.size()) throw std::runtime_error("file too short for its bytes");
}

// Makes room for at least `nodes` nodes and does nothing if the file has it. Growing from 8 to 11
// nodes of 8192 bytes with 4096-byte blocks adds 6 blocks.
void VolumeEditor::GrowTreeFile(int forkIndex, uint32_t nodes) {
  uint8_t* fork = header_.data() + kForkAt + 80 * forkIndex;
  const uint64_t have = static_cast<uint64_t>(Be32(fork + 12)) * blockSize_;
  const Tree& tree = forkIndex == 1 ? extents_ : (forkIndex == 3 ? attributes_ : catalog_);
  const uint64_t need = static_cast<uint64_t>(nodes) * tree.header.nodeSize;
  if (need > have) AppendForkExtent(forkIndex, static_cast<uint32_t>((need - have + blockSize_ - 1) / blockSize_));
}

namespace {

// Lays out a whole tree of those records (in the order given) into a file
// of `capacity` nodes: header node, leaves, then index levels upwards.
std::vector<std::vector<uint8_t>> BuildTree(const std::vector<Record>& records, BTreeHeader header, uint32_t capacity,
                                            const std::vector<uint8_t>& userData) {
  // Node 0 is kept for the header, so leaves are numbered from 1 and each index level follows the
  // level below it.
  const uint32_t ns = header.nodeSize;
  std::vector<std::vector<uint8_t>> nodes(1);
  std::vector<std::vector<BuiltNode>> levels;
  if (!records.empty()) levels.push_back(PackLevel(records, ns, -1, 1));
  std::vector<uint32_t> firstNumbers;
  uint32_t next = 1;
  while (!levels.empty()) {
    std::vector<BuiltNode>& level = levels.back();
    firstNumbers.push_back(next);
    next += static_cast<uint32_t>(level.size());
    // A level of a single node is the root. An empty record list never enters the loop and gives a
    // tree of depth 0 with just the header node.
    if (level.size() == 1) break;
    std::vector<Record> index;
    for (size_t i = 0; i < level.size(); ++i) {
      Record r;
      r.key = level[i].firstKey;
      // Without attribute bit 4, index keys have a fixed length: the key is filled with zeros to
      // the maximum and its length field set to match. A maximum of 10 gives keys of 12 bytes.
      if ((header.attributes & 4) == 0 && r.key.size() < 2u + header.maxKeyLength) {
        r.key.resize(2u + header.maxKeyLength, 0);
        PutBe16(r.key.data(), header.maxKeyLength);
      }
      r.data.resize(4);
      // An index record's data is the number of its child node. Three leaves are nodes 1 to 3, and
      // the root above them is node 4.
      PutBe32(r.data.data(), firstNumbers.back() + static_cast<uint32_t>(i));
      index.push_back(std::move(r));
    }
    // The push may move the contents of `levels`, so the reference `level` must not be used after
    // it.
    levels.push_back(PackLevel(index, ns, 0, static_cast<uint8_t>(levels.size() + 1)));
  }
  // WriteTree recognises this text exactly and answers it by growing the file; a change of wording
  // here must be made there too.
  if (next > capacity) throw std::runtime_error("tree file too small");
  // The node map lies in the header node, after 248 bytes and before 8 bytes of offsets. Nodes of
  // 4096 bytes leave 3840 map bytes, enough for 30720 nodes; a larger file would need further map
  // nodes, which are not built.
  if (capacity > (ns - 256u) * 8u) throw std::runtime_error("tree needs map nodes");
  for (size_t l = 0; l < levels.size(); ++l) {
    for (size_t i = 0; i < levels[l].size(); ++i) {
      std::vector<uint8_t>& bytes = levels[l][i].bytes;
      const uint32_t number = firstNumbers[l] + static_cast<uint32_t>(i);
      // Sibling links join nodes of the same level; 0 stands for no neighbour at either end.
      if (i + 1 < levels[l].size()) PutBe32(bytes.data(), number + 1);
      if (i > 0) PutBe32(bytes.data() + 4, number - 1);
      nodes.push_back(bytes);
    }
  }
  std::vector<uint8_t> head(ns, 0);
  head[8] = 1;
  PutBe16(head.data() + 10, 3);
  uint8_t* r = head.data() + 14;
  PutBe16(r, static_cast<uint16_t>(levels.size()));
  // The root was numbered last. The first leaf is node 1, so the number of leaves is also the
  // number of the last leaf.
  PutBe32(r + 2, levels.empty() ? 0 : next - 1);
  PutBe32(r + 6, static_cast<uint32_t>(records.size()));
  PutBe32(r + 10, levels.empty() ? 0 : 1);
  PutBe32(r + 14, levels.empty() ? 0 : static_cast<uint32_t>(levels[0].size()));
  PutBe16(r + 18, static_cast<uint16_t>(ns));
  PutBe16(r + 20, header.maxKeyLength);
  PutBe32(r + 22, capacity);
  PutBe32(r + 26, capacity - next);
  PutBe32(r + 32, header.clumpSize);
  r[36] = header.btreeType;
  r[37] = header.keyCompareType;
  PutBe32(r + 38, header.attributes);
  std::memcpy(head.data() + 120, userData.data(), std::min<size_t>(128, userData.size()));
  // Marks the nodes in use, highest bit first. With next = 10 the map begins 0xFF, 0xC0.
  for (uint32_t n = 0; n < next; ++n) head[248 + n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  // The header node has three records: the tree header at 14, the user data at 120 and the map at
  // 248. The fourth offset marks the end of the map.
  PutBe16(head.data() + ns - 2, 14);
  PutBe16(head.data() + ns - 4, 120);
  PutBe16(head.data() + ns - 6, 248);
  PutBe16(head.data() + ns - 8, static_cast<uint16_t>(ns - 8));
  nodes[0] = head;
  return nodes;
}

}  // namespace

// Rebuilds the whole tree file from its records, with zeros in the nodes left over. The records
// are taken in the order they stand, so callers sort them first, or leave them unsorted on purpose
// as Apply does.
void VolumeEditor::WriteTree(int forkIndex, Tree& tree, bool binary) {
  (void)binary;
  // Enough nodes for the records packed, with room for the index levels.
  uint32_t needed = 0;
  // The capacity is read afresh on each pass, because growing the file changes its fork in
  // header_. BuildTree throws before anything is written, so a retry starts clean.
  for (;;) {
    const uint32_t capacity =
        static_cast<uint32_t>(static_cast<uint64_t>(Be32(header_.data() + kForkAt + 80 * forkIndex + 12)) *
                              blockSize_ / tree.header.nodeSize);
    try {
      const std::vector<std::vector<uint8_t>> nodes =
          BuildTree(tree.records, tree.header, capacity, std::vector<uint8_t>(128, 0));
      std::vector<uint8_t> all(static_cast<size_t>(capacity) * tree.header.nodeSize, 0);
      for (size_t i = 0; i < nodes.size(); ++i)
        std::memcpy(all.data() + i * tree.header.nodeSize, nodes[i].data(), tree.header.nodeSize);
      WriteFileBytes(HeaderForkExtents(forkIndex), 0, all);
      return;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "tree file too small" || needed > capacity * 4 + 8) throw;
      // Asks for a quarter more than the present capacity, plus one: 40 nodes become 51. The extra
      // blocks are marked in bitmap_, which must therefore be written after the trees.
      needed = capacity + 1 + capacity / 4;
      GrowTreeFile(forkIndex, needed);
    }
  }
}

// Follows a path from the root folder, id 2, one name at a time: for "a/b" it finds "a" under 2
// and then "b" under the id of "a". An empty path or a missing name throws. The pointer goes into
// catalog_.records and is no longer good once records are added or sorted.
Record* VolumeEditor::FindItem(const std::string& path) {
  uint32_t parent = 2;
  Record* found = nullptr;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const Name name = NameFromUtf8(part);
    found = nullptr;
    for (Record& r : catalog_.records) {
      const int16_t type = static_cast<int16_t>(Be16(r.data.data()));
      // Types 1 and 2 are folders and files. Thread records are passed over, since their data has
      // another layout.
      if ((type == 1 || type == 2) && Be32(r.key.data() + 2) == parent &&
          CompareNames(NameOf(r.key.data() + 8, Be16(r.key.data() + 6)), name, Binary()) == 0) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) throw std::runtime_error("no " + path + " on the volume");
    parent = Be32(found->data.data() + 8);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return found;
}

// Meant for types 1 and 2, which have their id at byte 8; in a thread record the name length is
// there. Gives null if nothing matches, and the pointer is as short-lived as that of FindItem.
Record* VolumeEditor::FindById(uint32_t id, int16_t type) {
  for (Record& r : catalog_.records)
    if (static_cast<int16_t>(Be16(r.data.data())) == type && Be32(r.data.data() + 8) == id) return &r;
  return nullptr;
}

// The data fork is at byte 88 of a file record and the resource fork at 168. The record is changed
// in place, which is sound because FragmentFork adds to the overflow list and not to the catalog.
void VolumeEditor::Fragment(const std::string& path, uint32_t pieces) {
  Record* record = FindItem(path);
  if (Be16(record->data.data()) != 2) throw std::runtime_error(path + " is not a file");
  FragmentFork(record->data.data() + 88, Be32(record->data.data() + 8), pieces);
  catalogTouched_ = true;
}

// The fork lies in the volume header and not in the catalog, so no catalog record is touched. Id 7
// is the fixed number of the startup file, used as key for its overflow extents.
void VolumeEditor::AddStartupFile(uint32_t blocks, uint32_t pieces) {
  uint8_t* fork = header_.data() + kForkAt + 80 * 4;
  if (Be32(fork + 12) != 0) throw std::runtime_error("the volume has a startup file");
  const Extent place = Allocate(blocks, 0)[0];
  PutBe64(fork, static_cast<uint64_t>(blocks) * blockSize_);
  PutBe32(fork + 12, blocks);
  PutBe32(fork + 16, place.start);
  PutBe32(fork + 20, place.count);
  FragmentFork(fork, 7, pieces);
}

// Places the bytes in one run first and then has FragmentFork split it; 0xFF marks overflow
// records of a resource fork. 10000 bytes in 4096-byte blocks take 3 blocks, while the logical
// size stays 10000.
void VolumeEditor::AddResourceFork(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t pieces) {
  Record* record = FindItem(path);
  if (Be16(record->data.data()) != 2) throw std::runtime_error(path + " is not a file");
  uint8_t* fork = record->data.data() + 168;
  if (Be32(fork + 12) != 0) throw std::runtime_error(path + " has a resource fork");
  const uint32_t blocks = static_cast<uint32_t>((bytes.size() + blockSize_ - 1) / blockSize_);
  const Extent place = Allocate(blocks, 0)[0];
  WriteFileBytes({place}, 0, bytes);
  PutBe64(fork, bytes.size());
  PutBe32(fork + 12, blocks);
  PutBe32(fork + 16, place.start);
  PutBe32(fork + 20, place.count);
  FragmentFork(fork, Be32(record->data.data() + 8), pieces, 0xFF);
  catalogTouched_ = true;
}

// Moves a fork into `pieces` separate extents without changing its size or block count. The first
// eight go into the fork itself and the others into overflow records of eight.
void VolumeEditor::FragmentFork(uint8_t* fork, uint32_t id, uint32_t pieces, uint8_t forkType) {
  const Fork old = ForkFrom(fork);
  // The present extents, the overflow ones included.
  std::vector<Extent> extents;
  for (const Extent& e : old.extents)
    if (e.count != 0) extents.push_back(e);
  for (const Record& r : extents_.records)
    if (Be32(r.key.data() + 4) == id && r.key[2] == forkType)
      for (int i = 0; i < 8; ++i)
        if (Be32(r.data.data() + 8 * i + 4) != 0)
          extents.push_back({Be32(r.data.data() + 8 * i), Be32(r.data.data() + 8 * i + 4)});
  const uint32_t blocks = old.totalBlocks;
  if (pieces > blocks) throw std::runtime_error("file too small for that many pieces");
  // The contents are held in memory while the old blocks are released, so the new pieces may land
  // on the same blocks without loss.
  std::vector<uint8_t> bytes;
  for (const Extent& e : extents) {
    const std::vector<uint8_t> part =
        volume_->Read(static_cast<uint64_t>(e.start) * blockSize_, static_cast<size_t>(e.count) * blockSize_);
    bytes.insert(bytes.end(), part.begin(), part.end());
    for (uint32_t b = e.start; b < e.start + e.count; ++b) bitmap_[b] = false;
  }
  std::vector<Extent> placed;
  uint32_t after = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    // The remainder goes to the first pieces: 10 blocks in 3 pieces give 4, 3 and 3.
    const uint32_t count = blocks / pieces + (i < blocks % pieces ? 1 : 0);
    const Extent e = Allocate(count, after)[0];
    placed.push_back(e);
    // The search for the next piece skips one block, so two pieces can never touch and count as
    // one run. After 4 blocks at 100 it goes on from 105.
    after = e.start + e.count + 1;
  }
  WriteFileBytes(placed, 0, bytes);
  extents_.records.erase(std::remove_if(extents_.records.begin(), extents_.records.end(),
                                        [&](const Record& r) { return Be32(r.key.data() + 4) == id && r.key[2] == forkType; }),
                         extents_.records.end());
  std::memset(fork + 16, 0, 64);
  uint32_t sum = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i < 8) {
      PutBe32(fork + 16 + 8 * i, placed[i].start);
      PutBe32(fork + 20 + 8 * i, placed[i].count);
    } else {
      // Every eighth piece from the ninth on opens a new record, keyed by the number of blocks
      // before it. 20 pieces leave 8 in the fork, 8 in the record opened at i = 8 and 4 in that
      // opened at i = 16.
      if (i % 8 == 0) {
        Record r;
        r.key.assign(12, 0);
        PutBe16(r.key.data(), 10);
        r.key[2] = forkType;
        PutBe32(r.key.data() + 4, id);
        PutBe32(r.key.data() + 8, sum);
        r.data.assign(64, 0);
        extents_.records.push_back(r);
      }
      // Relies on the current record being the last in the list, so sorting waits until the pieces
      // are all entered.
      uint8_t* slot = extents_.records.back().data.data() + 8 * (i % 8);
      PutBe32(slot, placed[i].start);
      PutBe32(slot + 4, placed[i].count);
    }
    sum += placed[i].count;
  }
  std::sort(extents_.records.begin(), extents_.records.end(),
            [](const Record& a, const Record& b) { return CompareExtentKeys(a.key.data(), b.key.data()) < 0; });
  if (extents_.header.nodeSize == 0) throw std::runtime_error("volume without an extents overflow file");
  extentsTouched_ = true;
}

// Turns the volume into HFSX with names compared by value, and on request adds a hot-files tree.
// The catalog has to be sorted again, as the order differs: "B" (0x42) now comes before "a"
// (0x61).
void VolumeEditor::MakeHfsx(bool hotFiles) {
  header_[0] = 'H';
  header_[1] = 'X';
  PutBe16(header_.data() + 2, 5);
  catalog_.header.keyCompareType = 0xBC;
  catalogTouched_ = true;
  if (hotFiles) {
    const uint32_t nodeSize = catalog_.header.nodeSize;
    std::vector<Record> hot;
    std::vector<Record> threads;
    uint32_t temperature = 1000;
    // Takes up to six files that have data blocks, in catalog order, with temperatures 900, 800
    // and so on down to 400.
    for (const Record& r : catalog_.records) {
      if (hot.size() == 6 || Be16(r.data.data()) != 2 || ForkFrom(r.data.data() + 88).totalBlocks == 0) continue;
      const uint32_t fileId = Be32(r.data.data() + 8);
      Record key;
      key.key.assign(12, 0);
      PutBe16(key.key.data(), 10);
      PutBe32(key.key.data() + 8, fileId);
      Record record = key;
      PutBe32(record.key.data() + 4, temperature -= 100);
      record.data.assign(4, 0);
      PutBe32(record.data.data(), ForkFrom(r.data.data() + 88).totalBlocks);
      // A file has two entries: one keyed by its temperature, and a thread keyed by 0xFFFFFFFF and
      // its id that holds the temperature. Sorting puts the threads behind the other entries.
      Record thread = key;
      PutBe32(thread.key.data() + 4, 0xFFFFFFFFu);
      thread.data = std::vector<uint8_t>(record.key.begin() + 4, record.key.begin() + 8);
      hot.push_back(record);
      threads.push_back(thread);
    }
    hot.insert(hot.end(), threads.begin(), threads.end());
    const auto order = [](const Record& a, const Record& b) {
      const auto k = [](const Record& r) {
        return std::make_tuple(Be32(r.key.data() + 4), Be32(r.key.data() + 8), r.key[2]);
      };
      return k(a) < k(b);
    };
    std::sort(hot.begin(), hot.end(), order);
    BTreeHeader tree;
    tree.nodeSize = static_cast<uint16_t>(nodeSize);
    tree.maxKeyLength = 10;
    tree.btreeType = 0x80;
    tree.keyCompareType = 0xBC;
    tree.attributes = 6;
    tree.clumpSize = nodeSize;
    // Two nodes are enough, a header and one leaf: twelve records of 16 bytes with their offsets
    // take 216 bytes, which fits beside the fixed 16 even in a 512-byte node.
    const uint32_t blocks = (2 * nodeSize + blockSize_ - 1) / blockSize_;
    const std::vector<Extent> place = Allocate(blocks, 0);
    std::vector<uint8_t> info(128, 0);
    PutBe32(info.data(), 0xFF28FF26u);  // magic
    PutBe32(info.data() + 4, 1);        // version
    std::memcpy(info.data() + 32, "CLUSTERED HOT FILES B-TREE     ", 32);
    const uint32_t capacity = blocks * blockSize_ / nodeSize;
    const std::vector<std::vector<uint8_t>> nodes = BuildTree(hot, tree, capacity, info);
    std::vector<uint8_t> all(static_cast<size_t>(blocks) * blockSize_, 0);
    for (size_t i = 0; i < nodes.size(); ++i) std::memcpy(all.data() + i * nodeSize, nodes[i].data(), nodeSize);
    WriteFileBytes(place, 0, all);
    // Its file and thread records in the root folder.
    const uint32_t fileId = Be32(header_.data() + 64);
    PutBe32(header_.data() + 64, fileId + 1);
    const Name name = NameFromUtf8(".hotfiles.btree");
    Record file;
    file.key = CatalogKey(2, name);
    file.data.assign(248, 0);
    PutBe16(file.data.data(), 2);
    PutBe32(file.data.data() + 8, fileId);
    // Mode 0x81A4 is octal 100644, a regular file that its owner may write and others may read.
    PutBe16(file.data.data() + 42, 0x81A4);
    PutBe64(file.data.data() + 88, all.size());
    PutBe32(file.data.data() + 88 + 8, nodeSize);
    PutBe32(file.data.data() + 88 + 12, blocks);
    PutBe32(file.data.data() + 88 + 16, place[0].start);
    PutBe32(file.data.data() + 88 + 20, place[0].count);
    Record thread;
    // The thread record is keyed by the file's own id with an empty name and leads back to the
    // parent folder and the name.
    thread.key = CatalogKey(fileId, Name());
    thread.data.assign(10 + 2 * name.size(), 0);
    PutBe16(thread.data.data(), 4);
    PutBe32(thread.data.data() + 4, 2);
    PutBe16(thread.data.data() + 8, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBe16(thread.data.data() + 10 + 2 * i, name[i]);
    catalog_.records.push_back(file);
    catalog_.records.push_back(thread);
    // Looked up after the two records were added, since adding them may move the list. The
    // folder's count of items is at byte 4.
    Record* root = FindById(2, 1);
    if (root == nullptr) throw std::runtime_error("no root folder");
    PutBe32(root->data.data() + 4, Be32(root->data.data() + 4) + 1);
  }
  // Puts the old records into binary order and the two new ones into their places.
  std::stable_sort(catalog_.records.begin(), catalog_.records.end(), [](const Record& a, const Record& b) {
    return CompareCatalogKeys(a.key.data(), b.key.data(), true) < 0;
  });
}

// Needed after records are appended, because the tree is built in list order and lookups in it
// depend on sorted keys. It also undoes a swap made by Apply.
void VolumeEditor::SortCatalog() {
  const bool binary = Binary();
  std::stable_sort(catalog_.records.begin(), catalog_.records.end(), [binary](const Record& a, const Record& b) {
    return CompareCatalogKeys(a.key.data(), b.key.data(), binary) < 0;
  });
  catalogTouched_ = true;
}

uint32_t VolumeEditor::FolderId(const std::string& path) {
  if (path.empty()) return 2;
  return Be32(FindItem(path)->data.data() + 8);
}

// Adds a catalog record and its thread, counts the item in its parent and returns its id. With id
// 0 the next free id is taken from byte 64 of the header and the counter moved on; a given id
// leaves the counter alone. A parent without a folder record is accepted and nothing is counted.
uint32_t VolumeEditor::AddItem(uint32_t parent, const std::string& text, bool folder, uint16_t fileMode,
                               const char* fdType, const char* fdCreator, uint32_t special, uint32_t id) {
  if (id == 0) {
    id = Be32(header_.data() + 64);
    PutBe32(header_.data() + 64, id + 1);
  }
  const Name name = NameFromUtf8(text);
  Record item;
  item.key = CatalogKey(parent, name);
  item.data.assign(folder ? 88 : 248, 0);
  PutBe16(item.data.data(), folder ? 1 : 2);
  PutBe32(item.data.data() + 8, id);
  PutBe16(item.data.data() + 42, fileMode);
  if (!folder) {
    // The special field follows the mode and holds a link count, link reference or device number,
    // depending on the kind of file. Type and creator are cut to four characters and filled with
    // zeros if shorter.
    PutBe32(item.data.data() + 44, special);
    std::memcpy(item.data.data() + 48, fdType, std::min<size_t>(4, std::strlen(fdType)));
    std::memcpy(item.data.data() + 52, fdCreator, std::min<size_t>(4, std::strlen(fdCreator)));
  }
  Record thread;
  thread.key = CatalogKey(id, Name());
  thread.data.assign(10 + 2 * name.size(), 0);
  PutBe16(thread.data.data(), folder ? 3 : 4);
  PutBe32(thread.data.data() + 4, parent);
  PutBe16(thread.data.data() + 8, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBe16(thread.data.data() + 10 + 2 * i, name[i]);
  catalog_.records.push_back(item);
  catalog_.records.push_back(thread);
  Record* folderRecord = FindById(parent, 1);
  if (folderRecord != nullptr) PutBe32(folderRecord->data.data() + 4, Be32(folderRecord->data.data() + 4) + 1);
  // Sorting moves the records, so callers must look the new item up again by its id.
  SortCatalog();
  return id;
}

// Blocks are taken first, so a full volume throws before the catalog changes. Nothing is written
// to them: the file shows whatever bytes they held. `start` receives its first block.
uint32_t VolumeEditor::AddFileWithBlocks(uint32_t parent, const std::string& name, const char* fdType,
                                         uint32_t blocks, uint32_t& start) {
  const Extent place = Allocate(blocks, 0)[0];
  const uint32_t id = AddItem(parent, name, false, 0x81A4, fdType, "hfs+");
  Record* file = FindById(id, 2);
  uint8_t* fork = file->data.data() + 88;
  PutBe64(fork, static_cast<uint64_t>(blocks) * blockSize_);
  PutBe32(fork + 12, blocks);
  PutBe32(fork + 16, place.start);
  PutBe32(fork + 20, place.count);
  start = place.start;
  return id;
}

// Puts one chosen fault into the volume. Most kinds change the records or bitmap and need a Save
// to reach the disk; the two index faults are written directly.
void VolumeEditor::Apply(Damage damage) {
  switch (damage) {
    case Damage::BlockInTwoForks: {
      Record* a = nullptr;
      Record* b = nullptr;
      for (Record& r : catalog_.records) {
        if (Be16(r.data.data()) != 2) continue;
        const Fork f = ForkFrom(r.data.data() + 88);
        // Looks for files whose data lies in a single extent, so that changing one start number
        // moves the whole fork.
        if (f.extents[0].count == 0 || f.extents[1].count != 0 || f.totalBlocks != f.extents[0].count) continue;
        if (a == nullptr) {
          a = &r;
        } else if (f.totalBlocks >= ForkFrom(a->data.data() + 88).totalBlocks) {
          b = &r;
          break;
        }
      }
      if (b == nullptr) throw std::runtime_error("no two one-extent files");
      const Fork fa = ForkFrom(a->data.data() + 88);
      // The first file's own blocks are released so that no unowned blocks are left as a second
      // fault. With 2 blocks at 50 and another file's 3 at 80, it now claims 80 and 81, and 50 and
      // 51 become free.
      for (uint32_t i = fa.extents[0].start; i < fa.extents[0].start + fa.extents[0].count; ++i) bitmap_[i] = false;
      PutBe32(a->data.data() + 88 + 16, Be32(b->data.data() + 88 + 16));
      catalogTouched_ = true;
      break;
    }
    case Damage::UnownedAllocation:
      Allocate(1, 0);
      break;
    case Damage::ForkShortOfOverflow: {
      auto last = extents_.records.end();
      // Ids below 16 belong to the special files. Removing the last record of an ordinary fork
      // leaves its block count larger than the sum of its extents.
      for (auto it = extents_.records.begin(); it != extents_.records.end(); ++it)
        if (Be32(it->key.data() + 4) >= 16) last = it;
      if (last == extents_.records.end()) throw std::runtime_error("no overflow record of a file");
      extents_.records.erase(last);
      extentsTouched_ = true;
      break;
    }
    case Damage::CatalogKeyOutOfOrder: {
      for (size_t i = 0; i + 1 < catalog_.records.size(); ++i) {
        const Record& x = catalog_.records[i];
        const Record& y = catalog_.records[i + 1];
        // Two file records next to each other in one folder are swapped. The damage lasts until
        // the catalog is sorted again, so it has to follow any added items.
        if (Be16(x.data.data()) == 2 && Be16(y.data.data()) == 2 && Be32(x.key.data() + 2) == Be32(y.key.data() + 2)) {
          std::swap(catalog_.records[i], catalog_.records[i + 1]);
          catalogTouched_ = true;
          return;
        }
      }
      throw std::runtime_error("no two neighbouring files");
    }
    case Damage::ChildPastTotalNodes:
    case Damage::ChildTwice: {
      // The tree must be on disk in its final form, since the root node is changed there. A later
      // Save that rebuilds the catalog would write a sound root again.
      Save();
      const std::vector<Extent> file = HeaderForkExtents(2);
      BTreeHeader h;
      LeafRecords(*volume_, blockSize_, file, h);
      if (h.treeDepth < 2) throw std::runtime_error("catalog without index nodes");
      const uint64_t at = static_cast<uint64_t>(file[0].start) * blockSize_ + static_cast<uint64_t>(h.rootNode) * h.nodeSize;
      if (static_cast<uint64_t>(h.rootNode + 1) * h.nodeSize > static_cast<uint64_t>(file[0].count) * blockSize_)
        throw std::runtime_error("catalog root outside the first extent");
      Node root = ParseNode(volume_->Read(at, h.nodeSize));
      const uint16_t last = static_cast<uint16_t>(root.numRecords - 1);
      const uint16_t offset = root.Offset(last);
      // The child number follows the key, whose length field leaves out its own two bytes, rounded
      // up to even: a length of 7 gives (2 + 7 + 1) & ~1 = 10.
      const uint32_t child = offset + ((2u + Be16(root.bytes.data() + offset) + 1) & ~1u);
      const uint16_t first = root.Offset(0);
      const uint32_t firstChild = Be32(root.bytes.data() + first + ((2u + Be16(root.bytes.data() + first) + 1) & ~1u));
      // Nodes are numbered from 0, so totalNodes is the first number outside the file. For the
      // other fault the last entry repeats the first child, and the former last child is no longer
      // reached.
      PutBe32(root.bytes.data() + child, damage == Damage::ChildTwice ? firstChild : h.totalNodes);
      volume_->Write(at, root.bytes.data(), root.bytes.size());
      return;
    }
  }
}

// Adds an extended attribute to an item, or to the root folder for an empty path. The value goes
// into the record itself, or with `fork` into blocks of its own in the given number of pieces.
void VolumeEditor::AddAttribute(const std::string& path, const std::string& text, const std::vector<uint8_t>& value,
                                bool fork, uint32_t pieces) {
  const uint32_t id = path.empty() ? 2 : Be32(FindItem(path)->data.data() + 8);
  if (attributes_.header.nodeSize == 0) {
    // A new tree of 4 KiB nodes with room for a few hundred records.
    attributes_.header.nodeSize = 4096;
    attributes_.header.maxKeyLength = 266;
    attributes_.header.attributes = 6;
    attributes_.header.clumpSize = 4096 * 8;
    // Space for eight nodes, and at least one block where a block is larger than that: 8 blocks of
    // 4096 bytes, 1 of 65536.
    AppendForkExtent(3, std::max<uint32_t>(1, 4096 * 8 / blockSize_));
    PutBe32(header_.data() + kForkAt + 80 * 3 + 8, attributes_.header.clumpSize);
  }
  const Name name = NameFromUtf8(text);
  const auto key = [&](uint32_t startBlock) {
    std::vector<uint8_t> k(14 + 2 * name.size(), 0);
    // The key length does not count its own two bytes: a name of 5 units makes a key of 24 bytes
    // with length 22.
    PutBe16(k.data(), static_cast<uint16_t>(k.size() - 2));
    PutBe32(k.data() + 4, id);
    PutBe32(k.data() + 8, startBlock);
    PutBe16(k.data() + 12, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBe16(k.data() + 14 + 2 * i, name[i]);
    return k;
  };
  Record record;
  record.key = key(0);
  if (!fork) {
    // An inline record is a 16-byte head and the value, filled to an even length; the length field
    // keeps the true size. Type 0x10 is inline data, 0x20 a fork and 0x30 further extents.
    record.data.assign(16 + value.size() + (value.size() & 1), 0);
    PutBe32(record.data.data(), 0x10);
    PutBe32(record.data.data() + 12, static_cast<uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), record.data.begin() + 16);
    attributes_.records.push_back(record);
  } else {
    const uint32_t blocks = static_cast<uint32_t>((value.size() + blockSize_ - 1) / blockSize_);
    if (pieces == 0 || pieces > blocks) throw std::runtime_error("attribute too small for that many pieces");
    std::vector<Extent> placed;
    uint32_t after = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
      const uint32_t count = blocks / pieces + (i < blocks % pieces ? 1 : 0);
      placed.push_back(Allocate(count, after)[0]);
      // As in FragmentFork, a block is skipped so that the pieces stay apart.
      after = placed.back().start + placed.back().count + 1;
    }
    WriteFileBytes(placed, 0, value);
    record.data.assign(88, 0);
    PutBe32(record.data.data(), 0x20);
    uint8_t* f = record.data.data() + 8;
    PutBe64(f, value.size());
    PutBe32(f + 12, blocks);
    uint32_t covered = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
      if (i < 8) {
        PutBe32(f + 16 + 8 * i, placed[i].start);
        PutBe32(f + 20 + 8 * i, placed[i].count);
      } else {
        if (i % 8 == 0) {
          // When the eight slots are full the finished record is stored and an extents record
          // begun, keyed by the blocks covered so far. Ten pieces give a fork record with 8 and an
          // extents record with 2; the last one is stored after the loop.
          attributes_.records.push_back(record);
          record.key = key(covered);
          record.data.assign(72, 0);
          PutBe32(record.data.data(), 0x30);
        }
        PutBe32(record.data.data() + 8 + 8 * (i % 8), placed[i].start);
        PutBe32(record.data.data() + 12 + 8 * (i % 8), placed[i].count);
      }
      covered += placed[i].count;
    }
    attributes_.records.push_back(record);
  }
  std::sort(attributes_.records.begin(), attributes_.records.end(),
            [](const Record& a, const Record& b) { return CompareAttributeKeys(a.key.data(), b.key.data()) < 0; });
  attributesTouched_ = true;
}

// Writes the changed trees, then the counts, the bitmap and both headers. The order matters:
// WriteTree can allocate blocks and alter forks in header_, so the free count, bitmap and headers
// would be out of date if written earlier.
void VolumeEditor::Save() {
  if (attributesTouched_) WriteTree(3, attributes_, false);
  attributesTouched_ = false;
  if (extentsTouched_) WriteTree(1, extents_, false);
  if (catalogTouched_) WriteTree(2, catalog_, Binary());
  extentsTouched_ = catalogTouched_ = false;
  uint32_t files = 0;
  uint32_t folders = 0;
  for (const Record& r : catalog_.records) {
    const uint16_t type = Be16(r.data.data());
    if (type == 2) ++files;
    // The root folder, id 2, is not counted among the folders of the volume.
    if (type == 1 && Be32(r.data.data() + 8) != 2) ++folders;
  }
  PutBe32(header_.data() + 32, files);
  PutBe32(header_.data() + 36, folders);
  uint32_t used = 0;
  for (const bool bit : bitmap_) used += bit ? 1 : 0;
  PutBe32(header_.data() + 48, totalBlocks_ - used);
  const std::vector<Extent> allocation = HeaderForkExtents(0);
  uint64_t bytes = 0;
  for (const Extent& e : allocation) bytes += static_cast<uint64_t>(e.count) * blockSize_;
  // Starts from zeros, so bits past the last block stay clear.
  std::vector<uint8_t> bits(static_cast<size_t>(bytes), 0);
  for (uint32_t b = 0; b < totalBlocks_; ++b)
    if (bitmap_[b]) bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
  WriteFileBytes(allocation, 0, bits);
  volume_->Write(1024, header_.data(), header_.size());
  // The alternate header is the same 512 bytes, 1024 before the end of the volume.
  volume_->Write(static_cast<uint64_t>(totalBlocks_) * blockSize_ - 1024, header_.data(), header_.size());
}

}  // namespace HfsChecker
