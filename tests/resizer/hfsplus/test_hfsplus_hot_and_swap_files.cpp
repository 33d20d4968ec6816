// The HFSX hot-files tree check over hand-laid volumes, and the swap-file
// excluder fed the catalog records a walk would meet.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/swap_file_excluder.h"
#include "tests/resizer/hfsplus/support/hfsplus_synthetic_fixtures.h"
#include "tests/support/error_testing.h"

namespace {

using HfsSynthetic::CatalogKey;
using HfsSynthetic::Record;
using HfsSynthetic::TreeHeader;
using HfsTestSupport::TextOfCall;
using resizer::HFSXProcessor;
using resizer::SwapFileExcluder;

// Tests two HFS+ helpers through their public state. The hot-files half lays out a small HFSX
// volume in memory, reads the catalog tree header, and then runs the optional special-file check
// that looks the entry up in that catalog. The swap-file half feeds folder and file records one at
// a time, since the excluder can recognise a folder only once its parent's id is known. Refusals
// are compared by their exact error text, and several tests also look at what state a refusal or a
// finished walk leaves behind.
constexpr uint32_t kHotBlock = 40;
// Has to agree between the catalog entry and the id later passed to the optional-file getters.
constexpr uint32_t kHotId = 33;

// Builds a 12-byte key: a big-endian length of 10, which leaves out the two length bytes
// themselves, then the fork at byte 2, a zero byte, the temperature at 4 and the file id at 8.
std::vector<uint8_t> HotKey(uint8_t fork, uint32_t temperature, uint32_t file) {
  std::vector<uint8_t> key(12, 0);
  Common::PutBE16(key.data(), 10);
  key[2] = fork;
  Common::PutBE32(key.data() + 4, temperature);
  Common::PutBE32(key.data() + 8, file);
  return key;
}

// The four data bytes stay zero in each record, so the rows differ only in their keys.
std::vector<uint8_t> HotRecord(uint8_t fork, uint32_t temperature, uint32_t file) {
  return Record(HotKey(fork, temperature, file), std::vector<uint8_t>(4, 0));
}

// An HFSX volume whose root holds ".hotfiles.btree" as `entryType` (0: no
// entry), with a hot-files tree of one leaf holding `records`.
HfsSynthetic::Volume HotVolume(uint16_t entryType, const std::vector<std::vector<uint8_t>>& records,
                               uint16_t depth = 1) {
  HfsSynthetic::Volume v(512, 256);
  // The second signature letter and version 5 are what turn the synthetic header into HFSX.
  v.Header()[1] = 'X';
  Common::PutBE16(v.Header() + 2, 5);
  // The names go in as ".a", ".hotfiles.btree", "z", which is ascending, so the leaf keeps its key
  // order whether or not the middle record is added.
  std::vector<std::vector<uint8_t>> catalog = {Record(CatalogKey(2, u".a"), HfsSynthetic::CatalogRecordData(2, 20))};
  // The last two arguments match the layout below: the tree starts at kHotBlock and takes two
  // 512-byte nodes, the header and one leaf.
  if (entryType != 0) catalog.push_back(Record(CatalogKey(2, u".hotfiles.btree"), HfsSynthetic::CatalogRecordData(entryType, kHotId, 0, kHotBlock, 2)));
  catalog.push_back(Record(CatalogKey(2, u"z"), HfsSynthetic::CatalogRecordData(1, 21)));
  TreeHeader ch = HfsSynthetic::OneLeaf(static_cast<uint32_t>(catalog.size()));
  ch.compareType = 0xBC;
  ch.nodeSize = 4096;
  HfsSynthetic::PutTree(v, 4, ch, {HfsSynthetic::Node(4096, -1, 1, 0, catalog)});
  TreeHeader hh = HfsSynthetic::OneLeaf(static_cast<uint32_t>(records.size()));
  hh.depth = depth;
  // A tree of depth 0 has no root, so its leaf links must be zero too. Node 1 is still written
  // below, but the header no longer leads to it.
  if (depth == 0) hh.root = hh.firstLeaf = hh.lastLeaf = 0;
  v.PutNode(kHotBlock, 512, 0, HfsSynthetic::HeaderNode(hh));
  v.PutNode(kHotBlock, 512, 1, HfsSynthetic::Node(512, -1, 1, 0, records));
  return v;
}

// Each row pairs a leaf with the expected error text, an empty text meaning acceptance. A record
// needs a thread with the same fork and the same file id: fork 0 of file 40 is not satisfied by a
// thread of fork 0xFF or of file 41. Keys sort by temperature before fork, so both records at
// temperature 5 come ahead of both threads.
TEST(HfsHotFiles, CheckTable) {
  const TestSupport::TempDir dir("hfsplus-hot-files");
  // The highest possible temperature marks a thread record, which therefore sorts after the
  // ordinary records.
  const uint32_t thread = 0xFFFFFFFF;
  const struct {
    const char* name;
    uint16_t entryType;
    std::vector<std::vector<uint8_t>> records;
    uint16_t depth;
    const char* text;
  } cases[] = {
      {"record with its thread", 2, {HotRecord(0, 5, 40), HotRecord(0, thread, 40)}, 1, ""},
      {"both forks of one file", 2,
       {HotRecord(0, 5, 40), HotRecord(0xFF, 5, 40), HotRecord(0, thread, 40), HotRecord(0xFF, thread, 40)}, 1, ""},
      {"thread missing", 2, {HotRecord(0, 5, 40)}, 1, "Internal error: Special file of the volume is corrupted"},
      {"thread of another fork", 2, {HotRecord(0, 5, 40), HotRecord(0xFF, thread, 40)}, 1,
       "Internal error: Special file of the volume is corrupted"},
      {"thread of another file", 2, {HotRecord(0, 5, 40), HotRecord(0, thread, 41)}, 1,
       "Internal error: Special file of the volume is corrupted"},
      {"empty tree", 2, {}, 0, ""},
      {"keys out of order", 2, {HotRecord(0, thread, 40), HotRecord(0, 5, 40)}, 1, "Internal error: Invalid record key"},
      {"key of another length", 2, {Record(std::vector<uint8_t>{0, 8, 0, 0, 0, 0, 0, 5, 0, 0}, {0, 0, 0, 0})}, 1,
       "Internal error: Invalid record key"},
      {"entry is a folder", 1, {}, 1, "Internal error: Catalog file is corrupted"},
      {"no entry", 0, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HfsSynthetic::LoadedAs<HFSXProcessor> l(dir, HotVolume(c.entryType, c.records, c.depth), c.name);
    HFSXProcessor& p = l.p();
    p.catalogTree.SetFile(4, HfsSynthetic::kTreeBlock);
    // The check finds ".hotfiles.btree" through the catalog tree, so that tree needs its file and
    // header set up first.
    p.ReadBTreeHeader(p.catalogTree);
    EXPECT_EQ(TextOfCall([&] { p.ReadOptionalSpecialFiles(); }), c.text);
    // Rows that expect a refusal end here, because the ids and fork below are only meaningful
    // after success.
    if (*c.text != 0) continue;
    if (c.entryType == 0) {
      // With no entry in the root the id stays 0, and asking for the fork by the usual id is
      // refused instead of returning an empty one.
      EXPECT_EQ(p.hotFilesFileId, 0u);
      EXPECT_EQ(TextOfCall([&] { p.GetOptionalForkData(kHotId); }), "Internal error: Invalid file ID");
    } else {
      EXPECT_EQ(p.hotFilesFileId, kHotId);
      EXPECT_EQ(p.GetOptionalForkData(kHotId), p.hotFilesFork);
      EXPECT_EQ(p.GetOptionalNodeSize(kHotId), 512u);
    }
    // Both containers must end up empty after a successful check; entries left over would mean a
    // record or thread without its partner.
    EXPECT_TRUE(p.hotFileRecords.empty() && p.hotFileThreads.empty());
    EXPECT_EQ(l.opened.Writes(), 0u);
  }
}

// The leaf has no threads on purpose: the check fails, and the half-matched records stay available
// for inspection. Temperatures 5 and 7 differ so that a mix-up of the two forks' keys would show.
TEST(HfsHotFiles, BothForksFillOneEntry) {
  const TestSupport::TempDir dir("hfsplus-hot-entry");
  HfsSynthetic::LoadedAs<HFSXProcessor> l(dir, HotVolume(2, {HotRecord(0, 5, 40), HotRecord(0xFF, 7, 40)}));
  HFSXProcessor& p = l.p();
  p.catalogTree.SetFile(4, HfsSynthetic::kTreeBlock);
  p.ReadBTreeHeader(p.catalogTree);
  EXPECT_EQ(TextOfCall([&] { p.ReadOptionalSpecialFiles(); }), "Internal error: Special file of the volume is corrupted");
  // The failed check leaves what it walked.
  ASSERT_EQ(p.hotFileRecords.size(), 1u);
  // Entries are keyed by file id, so two records of file 40 share one entry, with the whole
  // 12-byte key kept per fork.
  const resizer::hfsplus::HotFileEntry& e = p.hotFileRecords.at(40);
  EXPECT_EQ(std::vector<uint8_t>(e.dataKey, e.dataKey + 12), HotKey(0, 5, 40));
  EXPECT_EQ(std::vector<uint8_t>(e.resourceKey, e.resourceKey + 12), HotKey(0xFF, 7, 40));
}

// The records a catalog walk meets, in key order.
struct Item {
  uint32_t parent;
  std::u16string name;
  uint16_t type;  // 1 folder, 2 file, 3 other (never noted)
  uint32_t id;
  // For a folder, the number of items directly in it; the excluder's expected file count comes
  // from this.
  uint32_t valence;
};

// Type 3 is encoded like a file but passed to neither method, so it counts in its folder's valence
// without ever being seen.
void Feed(SwapFileExcluder& x, const std::vector<Item>& items) {
  for (const Item& i : items) {
    const std::vector<uint8_t> key = CatalogKey(i.parent, i.name);
    const std::vector<uint8_t> data = HfsSynthetic::CatalogRecordData(i.type == 1 ? 1 : 2, i.id, i.valence);
    if (i.type == 1) x.NoteFolder(key.data(), data.data());
    if (i.type == 2) x.NoteFile(key.data(), data.data());
  }
}

// Only files under private/var/vm qualify, at any depth. In "below vm" both vm and its subfolder
// have valence 1, yet one file is expected, because the subfolder's own place is not a file. In
// "three files and a link" vm has valence 4 but only three files are noted, so the search stays
// incomplete. The last row gives "var" before "private" has supplied id 16, and the excluder does
// not go back to it.
TEST(HfsSwapFiles, PlacesInAnyCase) {
  const struct {
    const char* name;
    std::vector<Item> items;
    std::vector<uint32_t> swap;
    uint32_t expected;
    bool complete;
  } cases[] = {
      {"swapfile0 and sleepimage",
       {{2, u"private", 1, 16, 1}, {16, u"var", 1, 17, 1}, {17, u"vm", 1, 18, 2}, {18, u"sleepimage", 2, 30, 0},
        {18, u"swapfile0", 2, 31, 0}},
       {30, 31}, 2, true},
      {"any letter case",
       {{2, u"Private", 1, 16, 1}, {16, u"VAR", 1, 17, 1}, {17, u"Vm", 1, 18, 1}, {18, u"swapfile0", 2, 31, 0}},
       {31}, 1, true},
      {"below vm", {{2, u"private", 1, 16, 1}, {16, u"var", 1, 17, 1}, {17, u"vm", 1, 18, 1}, {18, u"extra", 1, 19, 1},
                    {19, u"deep", 2, 40, 0}},
       {40}, 1, true},
      {"a file in var is not", {{2, u"private", 1, 16, 1}, {16, u"var", 1, 17, 1}, {17, u"file", 2, 41, 0}}, {}, 0, false},
      {"no vm", {{2, u"private", 1, 16, 1}, {2, u"vm", 1, 20, 1}, {20, u"swapfile0", 2, 42, 0}}, {}, 0, false},
      {"three files and a link",
       {{2, u"private", 1, 16, 1}, {16, u"var", 1, 17, 1}, {17, u"vm", 1, 18, 4}, {18, u"a", 2, 50, 0},
        {18, u"b", 2, 51, 0}, {18, u"c", 2, 52, 0}, {18, u"l", 3, 53, 0}},
       {50, 51, 52}, 4, false},
      {"a component met before its parent is known",
       {{16, u"var", 1, 17, 1}, {2, u"private", 1, 16, 1}, {17, u"vm", 1, 18, 1}, {18, u"s", 2, 60, 0}}, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh processor of an unnamed volume.
    resizer::HFSPlusProcessor p;
    SwapFileExcluder& x = p.GetSwapFileExcluder();
    // Repeated calls must return the same object, since its findings build up over the whole walk.
    EXPECT_EQ(&x, &p.GetSwapFileExcluder());
    Feed(x, c.items);
    EXPECT_EQ(std::vector<uint32_t>(x.swapFiles.begin(), x.swapFiles.end()), c.swap);
    EXPECT_EQ(x.expectedFiles, c.expected);
    EXPECT_EQ(x.complete, c.complete);
    for (const uint32_t id : c.swap) EXPECT_TRUE(x.IsSwapFile(id));
  }
}

TEST(HfsSwapFiles, ExtentsAndRefusals) {
  resizer::HFSXProcessor p;
  SwapFileExcluder& x = p.GetSwapFileExcluder();
  Feed(x, {{2, u"PRIVATE", 1, 16, 1}, {16, u"var", 1, 17, 1}, {17, u"vm", 1, 18, 1}, {18, u"swapfile0", 2, 31, 0}});
  // An extent is a big-endian start block and block count, here block 100 and 8 blocks.
  const uint8_t used[8] = {0, 0, 0, 100, 0, 0, 0, 8};
  const uint8_t empty[8] = {};
  // A start block with a count of 0 covers nothing and is skipped just like an all-zero extent.
  const uint8_t half[8] = {0, 0, 0, 100, 0, 0, 0, 0};
  x.AddSwapExtent(31, used);
  x.AddSwapExtent(31, empty);
  x.AddSwapExtent(31, half);
  ASSERT_EQ(x.swapExtents.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(x.swapExtents[0].begin(), x.swapExtents[0].end()), std::vector<uint8_t>(used, used + 8));
  // File 32 was never noted as a swap file, so its extent is refused even though the extent itself
  // is valid.
  EXPECT_EQ(TextOfCall([&] { x.AddSwapExtent(32, used); }), "Internal error: Invalid file ID");
  // Once complete, further records change nothing.
  Feed(x, {{18, u"late", 2, 70, 0}});
  // The valence of 1 on vm was used up by "swapfile0", so a later file in the same folder 18 is
  // not taken.
  EXPECT_FALSE(x.IsSwapFile(70));

  // With no keys there is nothing to resolve, and that is an error, not an empty result.
  SwapFileExcluder::SwapFilePlace none;
  EXPECT_EQ(TextOfCall([&] { none.NextUnresolvedKey(); }), "Internal error: Cannot exclude swap file");
  SwapFileExcluder::SwapFilePlace first;
  // A first key with parent 0 has no earlier key to take its parent from.
  first.AppendKey("private", 0, 0);
  EXPECT_EQ(TextOfCall([&] { first.NextUnresolvedKey(); }), "Internal error: Cannot exclude swap file");
  SwapFileExcluder::SwapFilePlace resolved;
  // This key already has its own id, 2, so nothing is left to look up until another key is
  // appended.
  resolved.AppendKey(static_cast<const char16_t*>(nullptr), 0, 1, 2);
  EXPECT_EQ(TextOfCall([&] { resolved.NextUnresolvedKey(); }), "Internal error: Cannot exclude swap file");
  resolved.AppendKey("var", 0, 0);
  // "var" was appended with parent 0; the 2 comes from the id of the resolved key before it.
  EXPECT_EQ(resolved.NextUnresolvedKey().parentID, 2u);
}

TEST(HfsSwapFiles, Strings) {
  using String = SwapFileExcluder::HFSUnicodeString;
  // Unit 255 stays zero. Taking all 256 units is still refused, although dropping the trailing
  // zero would leave a legal 255, so the count is tested before trimming.
  std::vector<char16_t> area(256, 0);
  for (int i = 0; i < 255; ++i) area[static_cast<size_t>(i)] = u'n';
  // Lengths count UTF-16 units: the accented row is five bytes of UTF-8 but three units, so the
  // accents stay composed. A count of 0 is accepted even with a null pointer, while three zero
  // units are refused like null ones.
  const struct {
    const char* name;
    std::function<String()> make;
    uint16_t length;
    const char* text;
  } cases[] = {
      {"255 units in a zero-filled area of 256", [&] { return String(area.data(), 255); }, 255, ""},
      {"trailing zeros dropped", [&] { return String(u"ab\0\0", 4); }, 2, ""},
      {"count 0", [&] { return String(static_cast<const char16_t*>(nullptr), 0); }, 0, ""},
      {"all zero", [&] { return String(u"\0\0\0", 3); }, 0, "Internal error: Pointer has NULL value"},
      {"null units", [&] { return String(static_cast<const char16_t*>(nullptr), 3); }, 0,
       "Internal error: Pointer has NULL value"},
      {"count 256", [&] { return String(area.data(), 256); }, 0, "Internal error: Buffer has no free space"},
      {"text of 255 bytes", [&] { return String(std::string(255, 'x').c_str()); }, 255, ""},
      {"text of 256 bytes", [&] { return String(std::string(256, 'x').c_str()); }, 0,
       "Internal error: Buffer has no free space"},
      {"empty text", [&] { return String(""); }, 0, ""},
      {"colon", [&] { return String("a:b"); }, 3, ""},
      {"accented text", [&] { return String("\xC3\xA9t\xC3\xA9"); }, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    String s;
    // A refused construction never reaches the assignment, so the string keeps its initial empty
    // state and length 0.
    EXPECT_EQ(TextOfCall([&] { s = c.make(); }), c.text);
    EXPECT_EQ(s.Length(), c.length);
    // An empty string has no units to hand out, so there is nothing to compare with a copy either.
    if (s.IsEmpty()) {
      EXPECT_EQ(TextOfCall([&] { s.GetUnits(); }), "Internal error: Pointer has NULL value");
      continue;
    }
    const String copy(s);
    // Units are exposed as bytes, two for each, hence the doubled length.
    EXPECT_EQ(std::vector<uint8_t>(copy.GetUnits(), copy.GetUnits() + 2 * copy.Length()),
              std::vector<uint8_t>(s.GetUnits(), s.GetUnits() + 2 * s.Length()));
  }
  const String colon("a:b");
  // The second unit starts at byte 2. A colon in the text is stored as a slash, in big-endian
  // order.
  EXPECT_EQ(Common::GetBE16(colon.GetUnits() + 2), 0x002Fu);
  String self("x");
  // Self-assignment must not release or clear the units before copying them.
  self = self;
  EXPECT_EQ(self.Length(), 1u);
}

}  // namespace
