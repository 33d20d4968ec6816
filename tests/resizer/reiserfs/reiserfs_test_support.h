/*
 * Lets a test build a small ReiserFS volume with known contents and then read it back without the
 * code under test. MakeImage comes first, and AddFiles then replaces the root folder of that fresh
 * volume, taking blocks from PickFreeBlocks and packing items with MakeItem, StatData and Leaf.
 * These reach the image through Volume, which reads the superblock's fields once when it is made,
 * so one made before AddFiles may hold an old root. ListTree and UsedDataBlocks read a volume or
 * its copy back for comparison, CheckVolume asks reiserfsck, and ReadRegion runs the resizer's own
 * reading over the image and counts its writes.
 */
#pragma once
// Shared by the ReiserFS tests: sparse images made by mkfs.reiserfs, the
// fields debugreiserfs prints, reiserfsck's verdict, a volume editor that
// writes files into an mkfs volume item by item, and a reader of the tree
// written from the format itself that lists every item with the contents
// of the blocks it names (block numbers left out), so that a copy can be
// compared with its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace ReiserTestSupport {

using Ext2TestSupport::FileSize;
using Ext2TestSupport::ReadBytes;
using Ext2TestSupport::Sha256;
using Ext2TestSupport::TextOf;
using Ext2TestSupport::WriteBytes;

constexpr uint32_t kKind = 2;

inline std::string MakeImage(const std::string& dir, const std::string& name, uint64_t bytes,
                             const std::vector<std::string>& options) {
  const std::string path = dir + "/" + name;
  // Sets the length first, because mkfs takes the volume's size from the file. An existing file of
  // the same length keeps its old bytes wherever mkfs doesn't write.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  std::vector<std::string> argv = {"mkfs.reiserfs", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  // A failed mkfs fails the test but doesn't stop it: the path is returned all the same.
  EXPECT_EQ(r.status, 0) << "mkfs.reiserfs failed: " << r.err;
  return path;
}

// "Name: value" lines of debugreiserfs, trimmed.
inline std::map<std::string, std::string> DebugFields(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugreiserfs", path});
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out + r.err);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line[0] == '\t' || line[0] == ' ')) line.erase(0, 1);
    // Splits at the first colon, so later colons stay in the value; lines without one are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    // emplace keeps the first value when a name is printed twice.
    fields.emplace(line.substr(0, colon), line.substr(value));
  }
  return fields;
}

// Reads the decimal digits at the start of the value and ignores what follows, such as a unit. A
// missing name fails the test and gives 0; a value that doesn't start with a number makes stoull
// throw.
inline uint64_t DebugNumber(const std::map<std::string, std::string>& f, const std::string& name) {
  const auto at = f.find(name);
  if (at == f.end()) {
    ADD_FAILURE() << "debugreiserfs printed no " << name;
    return 0;
  }
  return std::stoull(at->second);
}

// The journal's blocks with its header, from "Size N blocks (including 1
// for journal header)".
inline uint64_t DebugJournalSize(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugreiserfs", path});
  const std::string text = r.out + r.err;
  const size_t at = text.find("\tSize ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "debugreiserfs printed no journal size";
    return 0;
  }
  // The 6 skips the tab, "Size" and the space, so "\tSize 8193 blocks" gives 8193.
  return std::stoull(text.substr(at + 6));
}

struct Fsck {
  int status = -1;
  std::string out;
  // Needs both the zero exit status and the phrase; the default status of -1 therefore never
  // counts as clean.
  bool Clean() const { return status == 0 && out.find("No corruptions found") != std::string::npos; }
};

// reiserfsck --check replays a pending journal into the image it checks,
// so it runs on a sparse copy.
inline Fsck CheckVolume(const std::string& image) {
  // The copy sits beside the image and is removed before returning, so the verdict and the text
  // are all that remain of the run.
  const std::string copy = image + ".fsck";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, copy});
  const TestSupport::RunResult r = TestSupport::RunProgram({"reiserfsck", "--check", "-q", "-y", copy}, std::string());
  TestSupport::ToolOutput({"rm", "-f", copy});
  return Fsck{r.status, r.out + r.err};
}

// A volume's blocks through the image file, with the superblock's fields.
class Volume {
 public:
  // The offset is in bytes, not sectors. The superblock lies 65536 bytes into the volume whatever
  // the block size, so it can be read before blockSize is known. The fields are a snapshot: later
  // writes through Put don't update them.
  explicit Volume(const std::string& path, uint64_t offset = 0) : path_(path), offset_(offset) {
    const std::vector<uint8_t> sb = ReadBytes(path, offset + 65536, 204);
    blockSize = Common::GetLE16(sb.data() + 44);
    blocks = Common::GetLE32(sb.data());
    root = Common::GetLE32(sb.data() + 8);
    journalFirst = Common::GetLE32(sb.data() + 12);
    journalSize = Common::GetLE32(sb.data() + 20);
    // Blocks covered by one bitmap block: 32768 with blocks of 4096 bytes.
    bits = blockSize * 8;
  }
  // Widened to 64 bits before multiplying, since block 1048576 of 4096 bytes already starts at 4
  // GiB.
  std::vector<uint8_t> Block(uint32_t n) const { return ReadBytes(path_, offset_ + uint64_t{n} * blockSize, blockSize); }
  void Put(uint32_t n, const std::vector<uint8_t>& bytes) const {
    WriteBytes(path_, offset_ + uint64_t{n} * blockSize, bytes);
  }
  uint32_t SuperblockBlock() const { return 65536 / blockSize; }
  // The first bitmap block follows the superblock, and each later one is the first block of the
  // range it covers. With 4096-byte blocks, block 100 is looked up in block 17 and block 40000 in
  // block 32768.
  uint32_t BitmapBlockOf(uint32_t b) const { return b / bits == 0 ? SuperblockBlock() + 1 : b / bits * bits; }
  bool Used(uint32_t b) const {
    const std::vector<uint8_t> map = Block(BitmapBlockOf(b));
    // Bits count from the lowest of each byte, and a set bit means used: block 32778 has index 10,
    // which is bit 2 of byte 1.
    const uint32_t i = b % bits;
    return (map[i >> 3] >> (i & 7)) & 1;
  }
  // Rewrites the whole bitmap block but leaves the superblock's free count alone; a caller that
  // changes usage must adjust that itself, as AddFiles does at its end.
  void SetUsed(uint32_t b, bool used) const {
    std::vector<uint8_t> map = Block(BitmapBlockOf(b));
    const uint32_t i = b % bits;
    if (used)
      map[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    else
      map[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
    Put(BitmapBlockOf(b), map);
  }
  std::vector<uint8_t> Superblock() const { return Block(SuperblockBlock()); }
  void PutSuperblock(const std::vector<uint8_t>& s) const { Put(SuperblockBlock(), s); }

  uint32_t blockSize = 0;
  uint32_t blocks = 0;
  uint32_t root = 0;
  uint32_t journalFirst = 0;
  uint32_t journalSize = 0;
  uint32_t bits = 0;

 private:
  std::string path_;
  uint64_t offset_;
};

// The source's used data blocks, from its own bitmap blocks.
inline std::vector<uint32_t> UsedDataBlocks(const std::string& image, uint64_t start) {
  // The start is given in 512-byte sectors, while Volume takes bytes.
  const Volume v(image, start * 512);
  // Skips the journal and the one header block after it: a journal of 8192 blocks from block 18
  // puts the first data block at 8211.
  const uint32_t low = v.journalFirst + v.journalSize + 1;
  std::vector<uint32_t> out;
  std::vector<uint8_t> map;
  for (uint32_t b = low; b < v.blocks; ++b) {
    // Loads a bitmap block on entering its range, and once for the first block, which usually lies
    // in the middle of a range.
    if (b % v.bits == 0 || b == low) map = v.Block(v.BitmapBlockOf(b));
    // This position holds the bitmap block itself, which is marked used but is not data.
    if (b % v.bits == 0) continue;
    const uint32_t i = b % v.bits;
    if ((map[i >> 3] >> (i & 7)) & 1) out.push_back(b);
  }
  return out;
}

// The names' hash that orders directory entries on a volume made with the
// default hash; bits 7 to 30, and never below the dot entries.
inline uint32_t NameOffset(const std::string& name) {
  uint32_t a = 0;
  for (char c : name) {
    // Names are hashed as signed bytes on every platform, so a byte above 127 counts as negative.
    const int v = static_cast<signed char>(c);
    a += static_cast<uint32_t>(v << 4);
    a += static_cast<uint32_t>(v >> 4);
    a *= 11;
  }
  // For the name "a" (97) the loop gives (1552 + 6) * 11 = 17138, and the mask leaves 17024. Names
  // that differ only in the cleared bits get the same offset.
  a &= 0x7FFFFF80u;
  return a == 0 ? 128 : a;
}

// Describes one object for AddFiles. The default mode is a regular file with rw-r--r--. Blocks
// beyond the end of `holes` are allocated, and `links` is written as given, so a spec with an
// alias must set it to 2 itself.
struct FileSpec {
  std::string name;
  uint16_t mode = 0x81A4;
  uint64_t size = 0;
  std::vector<bool> holes;  // per block: true for a hole
  uint32_t links = 1;
  std::string alias;  // a second name of the same object
};

// Blocks the helper may give files: free, not metadata, not on a bitmap
// position, drawn from where `place` says (0 low, 1 high, 2 spread).
inline std::vector<uint32_t> PickFreeBlocks(const Volume& v, uint32_t count, int place, uint32_t seed) {
  std::vector<uint32_t> out;
  std::set<uint32_t> taken;
  std::mt19937 random(seed);
  // Begins one block above the first data block that UsedDataBlocks considers.
  const uint32_t low = v.journalFirst + v.journalSize + 2;
  // The limit on tries ends the search on a volume that is too full, instead of looping forever.
  for (uint32_t tries = 0; out.size() < count && tries < 100 * count + 1000; ++tries) {
    uint32_t b;
    // Both terms grow after a hit, so free space is taken at every second block (low, low + 2, low
    // + 4), which leaves gaps; after a miss the search moves on by one.
    if (place == 0)
      b = low + static_cast<uint32_t>(out.size()) + tries;
    else if (place == 1)
      b = v.blocks - 1 - tries;
    else
      b = low + static_cast<uint32_t>(random() % (v.blocks - low));
    // The range check comes first because counting down from the high end can wrap below zero to a
    // huge number. Used comes last, as it reads a bitmap block from the file.
    if (b < low || b >= v.blocks || b % v.bits == 0 || taken.count(b) || v.Used(b)) continue;
    taken.insert(b);
    out.push_back(b);
  }
  EXPECT_EQ(out.size(), count) << "no room for the files";
  // Ascending order puts the lowest blocks in front, where AddFiles takes its tree nodes.
  std::sort(out.begin(), out.end());
  return out;
}

// One tree item: its 24-byte head and its contents. The head's location stays 0 until Leaf places
// the body.
struct Item {
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
};

// Head layout: a 16-byte key, then the count at 16, body length at 18, location at 20 and version
// at 22. The body must be shorter than 65536 bytes for its length to fit.
inline Item MakeItem(uint32_t dirId, uint32_t objectId, uint32_t offset, uint32_t type, uint16_t count,
                     const std::vector<uint8_t>& body, uint16_t version) {
  Item it;
  it.head.assign(24, 0);
  Common::PutLE32(it.head.data() + 0, dirId);
  Common::PutLE32(it.head.data() + 4, objectId);
  Common::PutLE32(it.head.data() + 8, offset);
  // The type takes the top four bits of a word whose other bits are the high part of the offset,
  // left zero here: type 1 is stored as 0x10000000.
  Common::PutLE32(it.head.data() + 12, type << 28);
  Common::PutLE16(it.head.data() + 16, count);
  Common::PutLE16(it.head.data() + 18, static_cast<uint16_t>(body.size()));
  Common::PutLE16(it.head.data() + 22, version);
  it.body = body;
  return it;
}

// Builds the 44-byte form of stat data. `sectors` counts 512-byte units whatever the block size.
inline std::vector<uint8_t> StatData(uint16_t mode, uint32_t links, uint64_t size, uint32_t sectors) {
  std::vector<uint8_t> s(44, 0);
  Common::PutLE16(s.data(), mode);
  Common::PutLE32(s.data() + 4, links);
  Common::PutLE64(s.data() + 8, size);
  // A constant instead of the clock keeps the image the same from run to run.
  Common::PutLE32(s.data() + 24, 1700000000);
  Common::PutLE32(s.data() + 28, 1700000000);
  Common::PutLE32(s.data() + 32, 1700000000);
  Common::PutLE32(s.data() + 36, sectors);
  return s;
}

// Packs items in the order given, so the caller must pass them in key order. Heads grow upwards
// from byte 24 and bodies downwards from the block's end: in a 4096-byte block a first body of 44
// bytes lands at 4052.
inline std::vector<uint8_t> Leaf(const Volume& v, const std::vector<Item>& items) {
  std::vector<uint8_t> block(v.blockSize, 0);
  uint32_t location = v.blockSize;
  uint32_t used = 24;
  for (size_t i = 0; i < items.size(); ++i) {
    location -= static_cast<uint32_t>(items[i].body.size());
    std::vector<uint8_t> head = items[i].head;
    Common::PutLE16(head.data() + 20, static_cast<uint16_t>(location));
    std::copy(head.begin(), head.end(), block.begin() + 24 + 24 * i);
    std::copy(items[i].body.begin(), items[i].body.end(), block.begin() + location);
    used += 24 + static_cast<uint32_t>(items[i].body.size());
  }
  EXPECT_LE(used, v.blockSize) << "items do not fit one leaf";
  // Level 1 marks a leaf; the number of items and the free bytes follow. One item with a 44-byte
  // body uses 24 + 24 + 44 = 92 bytes and leaves 4004 free.
  Common::PutLE16(block.data() + 0, 1);
  Common::PutLE16(block.data() + 2, static_cast<uint16_t>(items.size()));
  Common::PutLE16(block.data() + 4, static_cast<uint16_t>(v.blockSize - used));
  return block;
}

// Seeded by the object id alone, so a file's contents can be worked out again later, and different
// objects get different sequences.
inline std::vector<uint8_t> FileBytes(uint32_t object, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(object * 7919u + 13u);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Writes the files into the root folder of an mkfs volume: their data
// blocks, stat data and indirect items, the folder's entries, and, with
// `twoLeaves`, an internal root over two leaves.
inline void AddFiles(const std::string& path, const std::vector<FileSpec>& files, int place, bool twoLeaves,
                     uint32_t seed) {
  Volume v(path);
  const std::vector<uint8_t> oldRoot = v.Block(v.root);
  // A root at level 1 is a single leaf, as mkfs leaves it. That block is rewritten from this
  // call's files alone, so call this once per volume.
  ASSERT_EQ(Common::GetLE16(oldRoot.data()), 1) << "expected a fresh volume";
  uint32_t dataBlocks = 0;
  // Rounds up to whole blocks and counts holes too, so the pool may be larger than what gets
  // written.
  for (const FileSpec& f : files) dataBlocks += static_cast<uint32_t>((f.size + v.blockSize - 1) / v.blockSize);
  const std::vector<uint32_t> pool = PickFreeBlocks(v, dataBlocks + (twoLeaves ? 2 : 0), place, seed);
  std::vector<uint32_t> free(pool.begin(), pool.end());
  // Tree nodes from the low end of the pool, data shuffled over the rest.
  uint32_t leafB = 0, internal = 0;
  if (twoLeaves) {
    leafB = free[0];
    internal = free[1];
    free.erase(free.begin(), free.begin() + 2);
  }
  // Scatters each file's blocks over the pool, so neighbouring blocks of a file are rarely
  // neighbours on disk.
  std::shuffle(free.begin(), free.end(), std::mt19937(seed));
  // Index of the next unspent block in `free`; the final free count depends on it.
  size_t next = 0;

  struct Entry {
    uint32_t offset;
    std::string name;
    uint32_t object;
  };
  std::vector<Entry> entries;
  std::vector<std::vector<Item>> fileItems;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    // Ids 1 and 2 belong to the root folder's own key, so files start at 3. Ids rise with the
    // file's index, which leaves the file items in key order without sorting.
    const uint32_t object = 3 + static_cast<uint32_t>(i);
    entries.push_back({NameOffset(f.name), f.name, object});
    // A hard link is just a second entry naming the same object; no further items are made for it.
    if (!f.alias.empty()) entries.push_back({NameOffset(f.alias), f.alias, object});
    const uint32_t count = static_cast<uint32_t>((f.size + v.blockSize - 1) / v.blockSize);
    const std::vector<uint8_t> bytes = FileBytes(object, f.size);
    std::vector<uint8_t> pointers(4 * count, 0);
    uint32_t allocated = 0;
    for (uint32_t k = 0; k < count; ++k) {
      // A hole keeps its zero pointer and takes no block from the pool.
      if (k < f.holes.size() && f.holes[k]) continue;
      const uint32_t b = free[next++];
      std::vector<uint8_t> block(v.blockSize, 0);
      const uint64_t from = uint64_t{k} * v.blockSize;
      // The last block may be partly filled: for a size of 5 * 4096 + 17, block 5 gets 17 bytes
      // and the rest stays zero.
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(f.size, from + v.blockSize)),
                block.begin());
      v.Put(b, block);
      v.SetUsed(b, true);
      Common::PutLE32(pointers.data() + 4 * k, b);
      ++allocated;
    }
    std::vector<Item> items;
    // Holes don't count towards the sectors: three allocated blocks of 4096 bytes give 24.
    items.push_back(MakeItem(2, object, 0, 0, 0, StatData(f.mode, f.links, f.size, allocated * (v.blockSize / 512)), 1));
    // Files of size 0, including the FIFO and the device, have stat data alone. Offsets 0 and 1
    // keep stat data ahead of the pointers.
    if (count != 0) items.push_back(MakeItem(2, object, 1, 1, 0, pointers, 1));
    fileItems.push_back(items);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  // Entries with equal hashes would have to differ in the low seven bits, which NameOffset leaves
  // zero, so such names are refused.
  for (size_t i = 1; i < entries.size(); ++i)
    ASSERT_NE(entries[i].offset, entries[i - 1].offset) << "pick names whose hashes differ";

  // The root folder's entries: "." and ".." and then by hash; names from
  // the item's end backwards, each padded to 8 bytes.
  std::vector<Entry> all = {{1, ".", 2}, {2, "..", 1}};
  // The dot entries' offsets 1 and 2 sort below 128, the smallest a hashed name can get, so
  // appending keeps the order.
  all.insert(all.end(), entries.begin(), entries.end());
  uint32_t namesBytes = 0;
  // Padding example: "linked-too" has 10 characters and takes 16 bytes.
  for (const Entry& e : all) namesBytes += static_cast<uint32_t>((e.name.size() + 7) / 8 * 8);
  std::vector<uint8_t> dir(16 * all.size() + namesBytes, 0);
  uint32_t location = static_cast<uint32_t>(dir.size());
  for (size_t i = 0; i < all.size(); ++i) {
    location -= static_cast<uint32_t>((all[i].name.size() + 7) / 8 * 8);
    uint8_t* h = dir.data() + 16 * i;
    Common::PutLE32(h + 0, all[i].offset);
    // With the object id that follows, this completes the target's key: (1, 2) for the root
    // itself, (0, 1) for its parent, and directory 2 for the files.
    Common::PutLE32(h + 4, i == 0 ? 1 : (i == 1 ? 0 : 2));
    Common::PutLE32(h + 8, all[i].object);
    // Counted from the start of the item, not of the block.
    Common::PutLE16(h + 12, static_cast<uint16_t>(location));
    Common::PutLE16(h + 14, 4);
    std::memcpy(dir.data() + location, all[i].name.data(), all[i].name.size());
  }
  std::vector<Item> rootItems;
  rootItems.push_back(MakeItem(1, 2, 0, 0, 0, StatData(0x41ED, 3, dir.size(), static_cast<uint32_t>((dir.size() + 511) / 512)), 1));
  rootItems.push_back(MakeItem(1, 2, 1, 3, static_cast<uint16_t>(all.size()), dir, 0));
  // The dot-entry item keeps the version-3.5 key an mkfs folder has.
  Common::PutLE32(rootItems[1].head.data() + 8, 1);
  // In this older key the type is a whole word, so it replaces the shifted type MakeItem stored
  // there. Version 0 in the head tells a reader which form it has.
  Common::PutLE32(rootItems[1].head.data() + 12, 500);

  std::vector<Item> first = rootItems, second;
  // With two leaves the first half, rounded down, stays in the old root block. There must be at
  // least one file then, because the second leaf's first item supplies the dividing key.
  const size_t split = twoLeaves ? files.size() / 2 : files.size();
  for (size_t i = 0; i < files.size(); ++i)
    for (const Item& it : fileItems[i]) (i < split ? first : second).push_back(it);
  std::vector<uint8_t> s = v.Superblock();
  if (twoLeaves) {
    const std::vector<uint8_t> a = Leaf(v, first);
    const std::vector<uint8_t> b = Leaf(v, second);
    // The first leaf reuses the old root's block, which is already marked used; only the two new
    // nodes need their bits set.
    v.Put(v.root, a);
    v.Put(leafB, b);
    v.SetUsed(leafB, true);
    std::vector<uint8_t> node(v.blockSize, 0);
    // Level 2 with one key, and so two children.
    Common::PutLE16(node.data() + 0, 2);
    Common::PutLE16(node.data() + 2, 1);
    // The key of the second leaf's first item divides the children: smaller keys are found to the
    // left.
    std::copy(second[0].head.begin(), second[0].head.begin() + 16, node.begin() + 24);
    // Child pointers start after the header and the one key, at 24 + 16 = 40. Each takes 8 bytes:
    // the block number, then the bytes used in that child without its header.
    Common::PutLE32(node.data() + 40, v.root);
    Common::PutLE16(node.data() + 44, static_cast<uint16_t>(v.blockSize - 24 - Common::GetLE16(a.data() + 4)));
    Common::PutLE32(node.data() + 48, leafB);
    Common::PutLE16(node.data() + 52, static_cast<uint16_t>(v.blockSize - 24 - Common::GetLE16(b.data() + 4)));
    Common::PutLE16(node.data() + 4, static_cast<uint16_t>(v.blockSize - 24 - 16 - 16));
    v.Put(internal, node);
    v.SetUsed(internal, true);
    Common::PutLE32(s.data() + 8, internal);
    // The tree's height must change along with the root, now that there are two levels of nodes.
    Common::PutLE16(s.data() + 68, 3);
  } else {
    v.Put(v.root, Leaf(v, first));
  }
  // Subtracts what was really used, not the whole pool. With a pool of 12, two of them tree nodes,
  // and 7 of the other 10 spent, that is 12 - (10 - 7) = 9.
  Common::PutLE32(s.data() + 4, Common::GetLE32(s.data() + 4) - static_cast<uint32_t>(pool.size() - (free.size() - next)));
  // Object ids 1 .. files + 2 in use.
  Common::PutLE32(s.data() + 208, 3 + static_cast<uint32_t>(files.size()));
  v.PutSuperblock(s);
}

// A few files: empty, one byte, exactly a block, with a hole, large, a
// hard link pair, a FIFO and a character device.
inline std::vector<FileSpec> SampleFiles(uint32_t blockSize, uint32_t largeBlocks) {
  std::vector<FileSpec> f(8);
  f[0].name = "empty";
  f[1].name = "one";
  f[1].size = 1;
  f[2].name = "block";
  f[2].size = blockSize;
  f[3].name = "holes";
  f[3].size = 5 * uint64_t{blockSize} + 17;
  // Six blocks, of which 0, 3 and 5 are written; block 5 holds the last 17 bytes.
  f[3].holes = {false, true, true, false, true, false};
  f[4].name = "large";
  // Three bytes short of full, so the last block has a zero tail. `largeBlocks` must be at least
  // 1, and its pointers, 4 bytes each, must fit in one leaf with the other items.
  f[4].size = uint64_t{largeBlocks} * blockSize - 3;
  f[5].name = "linked";
  f[5].size = 3 * uint64_t{blockSize} + 5;
  f[5].links = 2;
  f[5].alias = "linked-too";
  f[6].name = "fifo";
  f[6].mode = 0x11A4;
  f[7].name = "chardev";
  f[7].mode = 0x21A4;
  return f;
}

// Every item the tree holds, block numbers replaced by the contents of
// the blocks they name; with the nodes and data blocks it reached.
struct TreeListing {
  // A multiset keeps repeated texts and ignores order, so two trees match even when their items
  // are split differently over the leaves.
  std::multiset<std::string> items;
  std::set<uint32_t> blocks;
  std::string error;
};

inline TreeListing ListTree(const std::string& path, uint64_t offset = 0) {
  TreeListing out;
  Volume v(path, offset);
  // Nodes still to visit; the list grows as internal nodes are read, giving a walk level by level.
  std::vector<uint32_t> pending = {v.root};
  for (size_t at = 0; at < pending.size() && out.error.empty(); ++at) {
    const uint32_t n = pending[at];
    // Refuses a node that is out of range, already reached, or marked free. The failed insert is
    // what stops a tree with a cycle.
    if (n >= v.blocks || !out.blocks.insert(n).second || !v.Used(n)) {
      out.error = "bad node reference " + std::to_string(n);
      break;
    }
    const std::vector<uint8_t> b = v.Block(n);
    const uint16_t level = Common::GetLE16(b.data());
    const uint16_t count = Common::GetLE16(b.data() + 2);
    if (level > 1) {
      // A node with `count` keys has count + 1 children, after the 16-byte keys: one key puts them
      // at 40 and 48.
      for (uint32_t i = 0; i <= count; ++i) pending.push_back(Common::GetLE32(b.data() + 24 + 16 * count + 8 * i));
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* h = b.data() + 24 + 24 * i;
      const uint16_t length = Common::GetLE16(h + 18);
      const uint16_t location = Common::GetLE16(h + 20);
      std::ostringstream text;
      for (int k = 0; k < 16; ++k) text << std::hex << int(h[k]) << ".";
      // The item's location is left out of the text because it depends on how the leaf was packed.
      text << "/" << Common::GetLE16(h + 16) << "/" << Common::GetLE16(h + 22) << ":";
      // Version 0 keys don't keep the type in these bits, so such items get 9, a value that sends
      // them to the plain byte listing below.
      const uint32_t type = Common::GetLE16(h + 22) != 0 ? Common::GetLE32(h + 12) >> 28 : 9;
      if (type == 1) {
        for (uint32_t k = 0; k + 4 <= length; k += 4) {
          const uint32_t p = Common::GetLE32(b.data() + location + k);
          if (p == 0) {
            text << "hole,";
            continue;
          }
          if (p >= v.blocks || !out.blocks.insert(p).second || !v.Used(p)) out.error = "bad data reference";
          const std::vector<uint8_t> data = v.Block(p);
          // std::hash need only agree within one run of the program, so compare listings made by
          // the same process and don't store them.
          text << std::hash<std::string>()(std::string(data.begin(), data.end())) << ",";
        }
      } else {
        // Stat data and folder entries name objects, not blocks, so their bytes can be compared as
        // they are.
        for (uint32_t k = 0; k < length; ++k) text << std::hex << int(b[location + k]);
      }
      out.items.insert(text.str());
    }
  }
  return out;
}

// The outcome of one read: the error, the record as filled in, and how many disk requests were not
// reads.
struct Read {
  Common::Error error;
  resizer::PartitionInformation record;
  uint64_t writes = 0;
};

// `start` and `size` count sectors of `sectorSize`, not always 512 bytes. `check` chooses
// CheckInformation instead of ReadInformation.
inline Read ReadRegion(const std::string& path, uint64_t start, uint64_t size, uint32_t sectorSize = 512,
                       bool check = false) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(path, sectorSize, false);
  Read r;
  r.record.Drive = &disk;
  r.record.Start = start;
  r.record.Size = size;
  r.record.FSType = kKind;
  r.error = check ? resizer::CheckInformation(r.record) : resizer::ReadInformation(r.record);
  for (const auto& request : disk.Requests())
    if (request.op != Fdisk::DiskOp::Read) ++r.writes;
  // The disk is local to this function, so the pointer is cleared before the record outlives it.
  r.record.Drive = nullptr;
  return r;
}

// Treats the whole file as the partition; a tail shorter than one sector is left out by the
// division.
inline Read ReadImage(const std::string& path, uint32_t sectorSize = 512, bool check = false) {
  return ReadRegion(path, 0, FileSize(path) / sectorSize, sectorSize, check);
}

}  // namespace ReiserTestSupport
