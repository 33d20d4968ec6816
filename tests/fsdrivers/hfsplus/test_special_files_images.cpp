// The special files of xorriso volumes (10,000 files in one folder, names
// differing only in case, non-ASCII names, overflow records of both forks)
// read through a sector device of
// 512 or 4096 bytes: the factory opens the trees, the catalog's leaf walk
// gives the names and sizes 7-Zip lists, the fork extents and attributes
// (inline and in forks, added by the checker's writer) are the checker's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/hfsplus_names.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/disk_volume.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failed conversion marks the test failed but does not stop it, so the caller goes on with
// whatever the string holds.
std::string Utf8(const hfsplus::HFSPlusString& name) {
  std::string out;
  EXPECT_TRUE(Common::Utf16ToUtf8(out, name.ToHost()));
  return out;
}


// The fork's extents: the eight of its fork data, then the overflow ones.
std::vector<HfsChecker::Extent> ForkExtents(hfsplus::ExtentsOverflowFile& overflow, uint32_t id, uint8_t forkType,
                                            const uint8_t* forkData) {
  // Fork data holds the logical size at 0, the total block count at 12 and eight extent
  // descriptors of 8 bytes from 16, 80 bytes in all. The overflow file is asked only when those
  // eight cover fewer blocks than the total. A fork of 12 one-block extents gives 8 < 12, so the
  // other four come from overflow records; a fork of one extent never reaches that lookup.
  hfsplus::ExtentsDescriptorArray list;
  list.AppendDescriptors(forkData + 16, 8);
  if (list.TotalBlocks() < Common::GetBE32(forkData + 12)) overflow.AppendForkExtents(id, forkType, list);
  std::vector<HfsChecker::Extent> out;
  for (const auto& e : list.Extents()) out.push_back({e.startBlock, e.blockCount});
  return out;
}

TEST(SpecialFileImages, XorrisoVolumesOverSectorDevices) {
  // A missing tool fails the test here, before any volume is built, rather than skipping it.
  for (const char* tool : {"xorriso", "7z"})
    ASSERT_EQ(TestSupport::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is needed";
  TestSupport::TempDir dir("hfsplus-special-files"), smallDir("hfsplus-special-files-small");
  // xorriso takes seconds over 10,000 files: one volume holds them.
  const std::string small = HfsImages::MakeTree(smallDir, false);
  const std::string large = HfsImages::MakeTree(dir, false);
  // Both trees get the folder, since the edits below hang an attribute on tenk whichever tree the
  // volume was made from.
  TestSupport::ToolOutput({"mkdir", "-p", large + "/tenk", small + "/tenk"});
  // The names run from entry00000 to entry09999. One of them gets two bytes, so the size
  // comparison meets a non-zero value among the empty files.
  TestSupport::ToolOutput(
      {"bash", "-c", "cd '" + large + "/tenk' && seq -f 'entry%05g' 0 9999 | xargs touch && echo x > entry00007"});
  TestSupport::ToolOutput({"bash", "-c", "cd '" + small + "/tenk' && touch a b c"});
  // The two cases put the block on either side of the sector: eight 512-byte blocks share a
  // 4096-byte sector, while a 2048-byte block spans four 512-byte sectors. They also cover both
  // catalog key orders.
  struct Case {
    uint32_t blockSize;
    uint32_t sectorSize;
    bool hfsx;
    bool tenThousand;
  } cases[] = {{512, 4096, false, true}, {2048, 512, true, false}};
  std::map<uint32_t, std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.blockSize) + " sector " + std::to_string(c.sectorSize) +
                 (c.hfsx ? " HFSX" : " HFS+"));
    const std::string volumePath =
        dir / ("vol" + std::to_string(c.blockSize) + "-" + std::to_string(c.sectorSize) + (c.hfsx ? "x" : ""));
    ASSERT_TRUE(HfsImages::MakeVolume(dir, c.tenThousand ? large : small, c.blockSize, "SPECIAL", volumePath, 2048));
    uint32_t fragmentedId = 0;
    // 7-Zip lists no volume with attribute extents records: the names and
    // sizes are taken before the writer's changes, which keep them.
    const std::map<std::string, int64_t> listed = HfsImages::SevenZipListing(volumePath, "SPECIAL");
    // A lower bound on the listing keeps the later map comparison from passing on two empty maps.
    ASSERT_GT(listed.size(), c.tenThousand ? 10000u : 1000u);
    {
      // xorriso's own records inside the volume stay marked in use: only
      // new blocks are handed out.
      HfsChecker::VolumeEditor editor(volumePath);
      // Both cases gain the same 16 MiB, which is 32768 blocks of 512 bytes or 8192 blocks of
      // 2048.
      editor.Grow(16u * 1024 * 1024 / c.blockSize);
      // Twelve pieces here and ten for the resource fork below are both more than the eight
      // extents that fit in fork data, so both forks of this file need overflow records.
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      editor.AddResourceFork(HfsImages::kFragmentedFile, HfsImages::Pattern(40000, 5), 10);
      editor.AddResourceFork("empty", HfsImages::Pattern(3000, 6), 1);
      editor.AddAttribute(HfsImages::kFragmentedFile, "com.example.inline", Bytes(300, 0x49), false);
      // Eleven pieces also exceed the eight in the attribute's fork data, so the attributes tree
      // gets an extents record beside the fork record.
      editor.AddAttribute("tenk", "com.example.fork", HfsImages::Pattern(48000, 3), true, 11);
      if (c.hfsx) editor.MakeHfsx(false);
      editor.Save();
    }
    // A whole number of device sectors; the bytes past the volume are none
    // of its.
    TestSupport::ToolOutput({"bash", "-c", "s=$(stat -c %s '" + volumePath + "'); truncate -s $(( (s + 4095) / 4096 * 4096 )) '" + volumePath + "'"});
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(volumePath);
    // The rfind call with position 0 tests for a prefix. Blocks marked in use without an owner are
    // tolerated because xorriso's own records stay allocated; any other problem ends the test.
    for (const std::string& problem : walk.problems)
      ASSERT_EQ(problem.rfind("allocated block with no owner", 0), 0u) << problem;
    // The map points into walk.items, so the walk must stay alive and unchanged while the map is
    // used.
    std::map<uint32_t, const HfsChecker::Item*> byId;
    for (const HfsChecker::Item& item : walk.items) byId[item.id] = &item;
    fragmentedId = walk.Find(HfsImages::kFragmentedFile)->id;

    // The hash is taken after the last edit and the padding, so a difference at the end can only
    // come from the reading in between.
    const std::string before = TestSupport::ToolOutput({"sha256sum", volumePath});
    TestSupport::FileSimpleDisk disk(volumePath, c.sectorSize, false);
    hfsplus_test::DiskVolume volume(disk);
    hfsplus::SpecialFileWithBTreeFactory factory(volume);
    // The extents overflow file has to be opened first, because the other three are created with
    // it as their source of extents past the eighth.
    auto overflow = factory.CreateExtentsOverflowFile();
    auto allocation = factory.CreateAllocationFile(*overflow);
    auto catalog = factory.CreateCatalogFile(*overflow);
    auto attributes = factory.CreateAttributesFile(*overflow);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(catalog->Tree().Order(),
              c.hfsx ? hfsplus::KeyOrder::kCatalogBinary : hfsplus::KeyOrder::kCatalogCaseInsensitive);
    EXPECT_TRUE(allocation->IsForkComplete());

    // The catalog's records against the checker's reading of the same file.
    const Bytes catalogBytes = hfsplus_test::WholeFile(catalog->File());
    // The node size is at byte 32 of the file: the header record follows the 14-byte node
    // descriptor and keeps the size 18 bytes in.
    const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(
        catalogBytes, Common::GetBE16(catalogBytes.data() + 32),
        c.hfsx ? BTreeCheck::KeyKind::CatalogBinary : BTreeCheck::KeyKind::CatalogFolding);
    ASSERT_EQ(report.error, "");
    // Folders by ID (parent, name), then every entry's path and size.
    std::map<uint32_t, std::pair<uint32_t, std::string>> folders;
    // Entries keep the parent's ID and not a path. Catalog keys sort by parent ID, so a folder's
    // own record can come after those of its children, and paths can be built only once the walk
    // is over.
    struct Entry {
      uint32_t parent;
      std::string name;
      int64_t size;
      uint32_t id;
    };
    std::vector<Entry> entries;
    size_t records = 0;
    catalog->Tree().Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
      EXPECT_LT(records, report.leaves.size());
      // The expectation above does not end the walk, and the fatal ASSERT macros cannot be used in
      // a callback that returns a value. This test keeps the index inside the checker's list when
      // the tree yields too many records.
      if (records < report.leaves.size()) {
        EXPECT_EQ(Bytes(key, key + keySize), report.leaves[records].first) << "record " << records;
        EXPECT_EQ(Bytes(data, data + dataSize), report.leaves[records].second) << "record " << records;
      }
      ++records;
      const int16_t type = static_cast<int16_t>(Common::GetBE16(data));
      // Types 1 and 2 are folder and file records. Thread records are compared and counted above,
      // but they add no entry of their own.
      if (type != 1 && type != 2) return true;
      const uint32_t parent = Common::GetBE32(key + 2), id = Common::GetBE32(data + 8);
      const std::string name = Utf8(hfsplus::HFSPlusString::FromCatalogKey(key, keySize));
      if (type == 1) folders[id] = {parent, name};
      // A folder is entered with size -1, which the 7-Zip listing must use too for the maps to
      // match. A file's size is the logical size that opens its data fork at byte 88.
      entries.push_back({parent, name, type == 1 ? -1 : static_cast<int64_t>(Common::GetBE64(data + 88)), id});
      // Each file's data fork: the record's eight and its overflow extents.
      if (type == 2) {
        auto it = byId.find(id);
        EXPECT_NE(it, byId.end()) << name;
        if (it != byId.end()) {
          for (const uint8_t forkType : {hfsplus::kDataForkType, hfsplus::kResourceForkType}) {
            const bool data0 = forkType == hfsplus::kDataForkType;
            // The resource fork's 80 bytes follow the data fork's, so they start at 88 + 80 = 168.
            const std::vector<HfsChecker::Extent> extents =
                ForkExtents(*overflow, id, forkType, data + (data0 ? 88 : 168));
            const std::vector<HfsChecker::Extent>& expected = data0 ? it->second->dataExtents : it->second->rsrcExtents;
            EXPECT_EQ(extents.size(), expected.size()) << name << " fork " << int(forkType);
            for (size_t i = 0; i < extents.size() && i < expected.size(); ++i) {
              EXPECT_EQ(extents[i].start, expected[i].start) << name << " extent " << i;
              EXPECT_EQ(extents[i].count, expected[i].count) << name << " extent " << i;
            }
          }
        }
      }
      return true;
    });
    EXPECT_EQ(records, report.leaves.size());
    std::map<std::string, int64_t> engineListing;
    for (const Entry& e : entries) {
      // ID 2 is the root folder. It has no path of its own, and the climb below ends on reaching
      // it.
      if (e.id == 2) continue;
      std::string path = e.name;
      // A file b in folder 20, named a and lying in the root, starts as "b", becomes "a/b" and
      // stops at parent 2. The step limit ends the climb when the parents form a loop or a folder
      // is absent; an absent one reads as parent 0 with an empty name.
      for (uint32_t p = e.parent, steps = 0; p != 2 && steps < 64; ++steps) {
        path = folders[p].second + "/" + path;
        p = folders[p].first;
      }
      engineListing[path] = e.size;
    }
    EXPECT_EQ(engineListing, listed);
    // Without these two checks the extent comparison could pass on forks that never needed an
    // overflow record.
    EXPECT_GT(walk.Find(HfsImages::kFragmentedFile)->dataExtents.size(), 8u);
    EXPECT_GT(walk.Find(HfsImages::kFragmentedFile)->rsrcExtents.size(), 8u);
    const HfsChecker::Item* readme = walk.Find("empty");
    ASSERT_NE(readme, nullptr);
    // The size is the exact byte count, not the allocated space: with 512-byte blocks, 3000 bytes
    // occupy six blocks, or 3072 bytes.
    EXPECT_EQ(readme->rsrcSize, 3000u);

    // Attributes: the inline value and the fork's extents, in its fork
    // data and its extents records, as the checker reads them.
    const Bytes attributeBytes = hfsplus_test::WholeFile(attributes->File());
    const BTreeCheck::TreeReport attributeReport =
        BTreeCheck::CheckTree(attributeBytes, Common::GetBE16(attributeBytes.data() + 32), BTreeCheck::KeyKind::Attributes);
    ASSERT_EQ(attributeReport.error, "");
    std::map<std::string, HfsChecker::Attribute> seen;
    attributes->Tree().Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
      // An attribute key with an empty name takes 14 bytes: length 2, padding 2, file ID 4, start
      // block 4 and name length 2. The name is read from byte 12, its length first.
      EXPECT_GE(keySize, 14);
      const uint32_t id = Common::GetBE32(key + 4);
      const std::string name = Utf8(hfsplus::HFSPlusString::FromStored(key + 12, keySize - 12u));
      // The start block is left out of the map key, so the fork record and the extents records of
      // one attribute gather in a single entry. Keys sort by start block within a name, which
      // appends the extents in fork order.
      HfsChecker::Attribute& a = seen[std::to_string(id) + ":" + name];
      const uint32_t type = Common::GetBE32(data);
      if (type == 0x10) {
        a.recordType = type;
        a.inlineData.assign(data + 16, data + 16 + Common::GetBE32(data + 12));
      } else if (type == 0x20 || type == 0x30) {
        // Only the fork record sets the type and sizes; an extents record (0x30) adds extents and
        // leaves them alone. The fork data starts at byte 8 of the record, which puts its
        // descriptors at 8 + 16 = 24, whereas an extents record has them directly at 8.
        if (type == 0x20) {
          a.recordType = type;
          a.logicalSize = Common::GetBE64(data + 8);
          a.totalBlocks = Common::GetBE32(data + 8 + 12);
        }
        hfsplus::ExtentsDescriptorArray list;
        list.AppendDescriptors(data + (type == 0x20 ? 8 + 16 : 8), 8);
        for (const auto& e : list.Extents()) a.extents.push_back({e.startBlock, e.blockCount});
      }
      (void)dataSize;
      return true;
    });
    size_t compared = 0;
    for (const HfsChecker::Item& item : walk.items)
      for (const auto& entry : item.attributes) {
        auto it = seen.find(std::to_string(item.id) + ":" + entry.first);
        ASSERT_NE(it, seen.end()) << entry.first;
        EXPECT_EQ(it->second.recordType, entry.second.recordType) << entry.first;
        EXPECT_EQ(it->second.inlineData, entry.second.inlineData) << entry.first;
        EXPECT_EQ(it->second.logicalSize, entry.second.logicalSize) << entry.first;
        ASSERT_EQ(it->second.extents.size(), entry.second.extents.size()) << entry.first;
        for (size_t i = 0; i < it->second.extents.size(); ++i)
          EXPECT_EQ(it->second.extents[i].start, entry.second.extents[i].start) << entry.first;
        ++compared;
      }
    // The exact count shows that both added attributes, the inline one and the forked one, were
    // found by the checker and compared.
    EXPECT_EQ(compared, 2u);
    EXPECT_GT(seen.size(), 0u);
    (void)fragmentedId;
    // Reading changed nothing.
    EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", volumePath}), before);
  }
}

}  // namespace
