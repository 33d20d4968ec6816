// The engine over catalogs xorriso made: walked against the checker's own
// reading, then 20,000 file and thread records go in, half come out, and
// after the write-back the checker and 7-Zip read the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Byte offset of the HFS+ volume header; the field offsets added to it below count from here.
constexpr uint32_t kHeaderAt = 1024;


// A 16-bit count of characters, then each one as a big-endian 16-bit unit: "ab" becomes 00 02 00
// 61 00 62. Widening a byte straight to a unit is right for ASCII input only.
Bytes Units(const std::string& ascii) {
  Bytes u(2 + 2 * ascii.size());
  Common::PutBE16(u.data(), static_cast<uint16_t>(ascii.size()));
  for (size_t i = 0; i < ascii.size(); ++i) Common::PutBE16(u.data() + 2 + 2 * i, static_cast<uint8_t>(ascii[i]));
  return u;
}

// Takes the name already in the form Units gives.
Bytes CatalogKey(uint32_t parent, const Bytes& units) {
  Bytes key(6);
  Common::PutBE32(key.data() + 2, parent);
  key.insert(key.end(), units.begin(), units.end());
  // Written last because it needs the final size, and the length field doesn't count its own two
  // bytes: for "n00001" the key is 6 + 14 = 20 bytes and the field says 18.
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  return key;
}

// An empty regular file's record and its thread, as the format lays them.
void FilePair(uint32_t parent, uint32_t id, const std::string& name, Bytes& fileKey, Bytes& file, Bytes& threadKey,
              Bytes& thread) {
  // The same units serve twice: in the file's key and in the body of its thread.
  const Bytes units = Units(name);
  fileKey = CatalogKey(parent, units);
  file.assign(248, 0);
  Common::PutBE16(file.data(), 2);
  Common::PutBE32(file.data() + 8, id);
  // Octal mode: a regular file, rw-r--r--.
  Common::PutBE16(file.data() + 32 + 10, 0100644);
  // The thread is keyed by the file's own id and holds the parent and name, so it leads from an id
  // back to the file record's key.
  threadKey = CatalogKey(id, Units(""));
  thread.assign(8, 0);
  Common::PutBE16(thread.data(), 4);
  Common::PutBE32(thread.data() + 4, parent);
  thread.insert(thread.end(), units.begin(), units.end());
}

Bytes ReadWhole(const std::string& path) { return HfsChecker::ReadFile(path); }

TEST(BTreeImages, XorrisoCatalogsWalkedFilledAndListed) {
  for (const char* tool : {"xorriso", "7z"})
    ASSERT_EQ(TestSupport::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is needed";
  struct Case {
    // The two cases differ in key order as well as block size: the HFSX volume is expected to
    // compare names by binary value, the plain one without regard to case.
    uint32_t blockSize;
    bool hfsx;
  } cases[] = {{512, false}, {2048, true}};
  TestSupport::TempDir dir("hfsplus-btree-images");
  const std::string tree = HfsImages::MakeTree(dir, false);
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + (c.hfsx ? " HFSX" : " HFS+"));
    const std::string volumePath = dir / ("vol" + std::to_string(c.blockSize));
    ASSERT_TRUE(HfsImages::MakeVolume(dir, tree, c.blockSize, "ENGINE", volumePath));
    uint32_t many = 0;
    {
      HfsChecker::VolumeEditor editor(volumePath);
      editor.FreeUnowned();
      // 24 MiB in blocks: 49,152 of 512 bytes or 12,288 of 2,048.
      editor.Grow(24u * 1024 * 1024 / c.blockSize);
      // A fork record in the catalog holds eight extents, so the file must end up in more than
      // eight pieces for the extents overflow tree to have something to return.
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      if (c.hfsx) editor.MakeHfsx(false);
      many = editor.FolderId("many");
      editor.Save();
    }
    // Listed after the edits are saved, so this is the baseline the final listing is built from.
    const auto listedBefore = HfsImages::SevenZipListing(volumePath, "ENGINE");
    ASSERT_FALSE(listedBefore.empty());
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(volumePath);
    Bytes volume = ReadWhole(volumePath);
    // The fragmented file's extents past its eight, as the walk found them.
    {
      hfsplus_test::OpenVolume open(volume);
      const HfsChecker::Item* fragmented = walk.Find(HfsImages::kFragmentedFile);
      ASSERT_NE(fragmented, nullptr);
      ASSERT_GT(fragmented->dataExtents.size(), 8u);
      hfsplus::ExtentsDescriptorArray list;
      open.extents->AppendForkExtents(fragmented->id, hfsplus::kDataForkType, list);
      // Only the extents past the first eight come from the overflow tree, so entry i here matches
      // entry 8 + i of the walk.
      ASSERT_EQ(list.Extents().size(), fragmented->dataExtents.size() - 8);
      for (size_t i = 0; i < list.Extents().size(); ++i) {
        EXPECT_EQ(list.Extents()[i].startBlock, fragmented->dataExtents[8 + i].start);
        EXPECT_EQ(list.Extents()[i].blockCount, fragmented->dataExtents[8 + i].count);
      }
    }
    const hfsplus::KeyOrder order = c.hfsx ? hfsplus::KeyOrder::kCatalogBinary : hfsplus::KeyOrder::kCatalogCaseInsensitive;
    const BTreeCheck::KeyKind kind = c.hfsx ? BTreeCheck::KeyKind::CatalogBinary : BTreeCheck::KeyKind::CatalogFolding;
    Bytes catalogBytes;
    uint16_t nodeSize = 0;
    BTreeCheck::TreeReport first;
    // The engine's walk is the checker's reading, record for record.
    {
      hfsplus_test::OpenVolume open(volume);
      hfsplus::BTree& engine = open.catalog->Tree();
      EXPECT_EQ(engine.Order(), order);
      catalogBytes.assign(open.catalog->File().GetSize(), 0);
      open.catalog->File().Read(catalogBytes.data(), 0, static_cast<uint32_t>(catalogBytes.size()));
      // The node size field lies 18 bytes into the header record, which follows the 14-byte node
      // descriptor: 14 + 18 = 32.
      nodeSize = Common::GetBE16(catalogBytes.data() + 32);
      first = BTreeCheck::CheckTree(catalogBytes, nodeSize, kind);
      ASSERT_EQ(first.error, "");
      size_t i = 0;
      engine.Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
        EXPECT_LT(i, first.leaves.size());
        // The callback returns a bool, so a fatal assertion can't be used in it; this test keeps a
        // surplus record from indexing past the end while i still counts it.
        if (i < first.leaves.size()) {
          EXPECT_EQ(Bytes(key, key + keySize), first.leaves[i].first) << "record " << i;
          EXPECT_EQ(Bytes(data, data + dataSize), first.leaves[i].second) << "record " << i;
        }
        ++i;
        return true;
      });
      // Catches a walk that stops early, which the comparisons inside the callback can't see.
      EXPECT_EQ(i, first.leaves.size());
    }
    // 20,000 records in, every second pair out, then written back.
    uint32_t nextId = Common::GetBE32(volume.data() + kHeaderAt + 64);
    std::map<std::string, int64_t> expected = listedBefore;
    {
      hfsplus_test::OpenVolume open(volume);
      hfsplus::BTree& engine = open.catalog->Tree();
      std::vector<std::pair<Bytes, Bytes>> pairs;
      for (uint32_t i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%05u", i);
        Bytes fileKey, file, threadKey, thread;
        // File keys sort together under the one folder, while thread keys sort by the new ids, so
        // each pair goes into two separate ranges of the tree.
        FilePair(many, nextId + i, name, fileKey, file, threadKey, thread);
        engine.InsertRecord(fileKey.data(), static_cast<uint16_t>(fileKey.size()), file.data(), 248);
        engine.InsertRecord(threadKey.data(), static_cast<uint16_t>(threadKey.size()), thread.data(),
                            static_cast<uint16_t>(thread.size()));
        // Odd-numbered pairs are kept for deletion once all inserts are done; the 5,000 even ones
        // stay and are expected in the listing as empty files.
        if (i % 2) {
          pairs.emplace_back(fileKey, threadKey);
        } else {
          expected[std::string("many/") + name] = 0;
        }
      }
      for (const auto& pair : pairs) {
        ASSERT_TRUE(engine.DeleteRecord(pair.first.data()));
        ASSERT_TRUE(engine.DeleteRecord(pair.second.data()));
      }
      open.Flush();
    }
    uint8_t* header = volume.data() + kHeaderAt;
    // Moves past all 10,000 ids handed out, including those of deleted files, and the next line
    // adds the 5,000 files that remain to the file count.
    Common::PutBE32(header + 64, nextId + 10000);
    Common::PutBE32(header + 32, Common::GetBE32(header + 32) + 5000);
    // The alternate volume header sits 1,024 bytes before the end of the volume; copying after
    // both edits keeps the two headers alike.
    std::memcpy(volume.data() + volume.size() - 1024, header, 512);
    {
      // Opened anew so that the catalog is read from the volume's bytes, not from the state of the
      // tree that was just edited.
      hfsplus_test::OpenVolume open(volume);
      catalogBytes.assign(open.catalog->File().GetSize(), 0);
      open.catalog->File().Read(catalogBytes.data(), 0, static_cast<uint32_t>(catalogBytes.size()));
    }
    const BTreeCheck::TreeReport after = BTreeCheck::CheckTree(catalogBytes, nodeSize, kind);
    EXPECT_EQ(after.error, "");
    // 20,000 records went in and 5,000 pairs came out, a net gain of 10,000.
    EXPECT_EQ(after.leaves.size(), first.leaves.size() + 10000);
    HfsChecker::WriteFile(volumePath, volume);
    EXPECT_EQ(HfsImages::SevenZipListing(volumePath, "ENGINE"), expected);
  }
}

}  // namespace
