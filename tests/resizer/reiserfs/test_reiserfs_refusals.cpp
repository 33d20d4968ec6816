// Superblocks and trees the processor refuses, each with its error record
// and without a write; and the relabel, including the old format that has
// no label field.
#include <gtest/gtest.h>

#include <functional>

#include "resizer/framework/errors.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"

namespace {

using namespace ReiserTestSupport;

// Stores `value` little-endian at byte `at` of the image: PutWord(i, sb + 72, 1, 2) leaves the
// bytes 01 00. A width of 2 cuts the value to 16 bits; any other width takes the 32-bit path, so
// it must be at least 4 or the store runs past the buffer.
void PutWord(const std::string& image, uint64_t at, uint32_t value, int width) {
  std::vector<uint8_t> b(width);
  if (width == 2)
    Common::PutLE16(b.data(), static_cast<uint16_t>(value));
  else
    Common::PutLE32(b.data(), value);
  WriteBytes(image, at, b);
}

// One volume and the change made to it. Cases with equal `options` share one mkfs image, and a
// null `edit` leaves that image as mkfs made it.
struct SuperblockCase {
  const char* name;
  std::vector<std::string> options;
  std::function<void(const std::string&)> edit;
  uint32_t code;  // 0: accepted
  int64_t sizeChange = 0;  // sectors added to the region
};

TEST(ReiserRefusals, SuperblockTable) {
  TestSupport::TempDir dir("reiserfs-sb");
  const uint64_t sb = 65536;
  // Zeroes all ten bytes behind the string, so nothing of the longer mkfs magic survives a shorter
  // one. The string must fit in ten bytes.
  auto magic = [sb](const char* m) {
    return [sb, m](const std::string& image) {
      std::vector<uint8_t> b(10, 0);
      std::memcpy(b.data(), m, std::strlen(m));
      WriteBytes(image, sb + 52, b);
    };
  };
  // 1 KiB blocks: a small volume with several bitmaps.
  const std::vector<std::string> k1 = {"-b", "1024"};
  // With 1 KiB blocks one bitmap block covers 1024 * 8 = 8192 blocks. The 40 MiB image has 40960
  // blocks and so needs five bitmaps, which makes a count of 3 wrong, and block 16384 = 2 * 8192
  // is a bitmap's own place, where no root can lie.
  const std::vector<SuperblockCase> cases = {
      {"journalled magic", k1, magic("ReIsEr3Fs"), resizer::UnsupportedFSVersion::kCode},
      {"version 1", k1, [&](const std::string& i) { PutWord(i, sb + 72, 1, 2); }, resizer::UnsupportedFSVersion::kCode},
      {"version 3", k1, [&](const std::string& i) { PutWord(i, sb + 72, 3, 2); }, resizer::UnsupportedFSVersion::kCode},
      {"version 0", k1, [&](const std::string& i) { PutWord(i, sb + 72, 0, 2); }, 0},
      {"old format with a version", {"--format", "3.5", "-b", "1024"}, [&](const std::string& i) { PutWord(i, sb + 72, 2, 2); },
       resizer::InvalidFileSystem::kCode},
      {"relocated journal", {"--journal-offset", "100", "-s", "1000", "-b", "1024"}, nullptr,
       resizer::UnsupportedFSVersion::kCode},
      {"journal start moved", k1, [&](const std::string& i) { PutWord(i, sb + 12, 67, 4); }, resizer::InvalidFileSystem::kCode},
      {"root on a bitmap position", k1, [&](const std::string& i) { PutWord(i, sb + 8, 16384, 4); },
       resizer::InvalidFileSystem::kCode},
      {"bitmap count", k1, [&](const std::string& i) { PutWord(i, sb + 70, 3, 2); }, resizer::InvalidFileSystem::kCode},
      {"object map too large", k1, [&](const std::string& i) { PutWord(i, sb + 46, 1000, 2); },
       resizer::InvalidFileSystem::kCode},
      {"block size", k1, [&](const std::string& i) { PutWord(i, sb + 44, 3072, 2); }, resizer::InvalidFileSystem::kCode},
      {"partition a block short", k1, nullptr, resizer::InvalidPartitionSize::kCode, -2},
      {"superblock at 8 KiB",
       k1,
       [&](const std::string& i) {
         // The superblock at 64 KiB has to go first, or the reader would find it and accept the
         // volume. The magic then sits 52 bytes into the 8 KiB place, as it does at `sb`.
         WriteBytes(i, sb, std::vector<uint8_t>(1024, 0));
         WriteBytes(i, 8192 + 52, std::vector<uint8_t>{'R', 'e', 'I', 's', 'E', 'r', 'F', 's'});
       },
       resizer::UnsupportedFSVersion::kCode},
      {"nothing there", k1, [&](const std::string& i) { WriteBytes(i, sb, std::vector<uint8_t>(4096, 0)); },
       resizer::InvalidFileSystem::kCode},
  };
  // One mkfs run per option set; each case edits a sparse copy.
  std::map<std::vector<std::string>, std::string> made;
  for (const SuperblockCase& c : cases) {
    if (!made.count(c.options))
      made[c.options] = MakeImage(dir.Path(), "base" + std::to_string(made.size()) + ".img", 40ull << 20, c.options);
    const std::string image = dir / "v.img";
    // The copy replaces the previous case's v.img, so no edit carries over into the next case.
    TestSupport::ToolOutput({"cp", "--sparse=always", made[c.options], image});
    if (c.edit) c.edit(image);
    // A negative change wraps in the unsigned sum and still comes out right: 81920 sectors with -2
    // give 81918, one 1 KiB block less than the superblock claims.
    const Read r = ReadRegion(image, 0, FileSize(image) / 512 + c.sizeChange, 512, true);
    if (c.code == 0)
      EXPECT_FALSE(r.error.Failed()) << c.name << ": " << TextOf(r.error);
    else
      EXPECT_EQ(r.error.Code(), c.code) << c.name << ": " << TextOf(r.error);
    EXPECT_EQ(r.writes, 0u) << c.name;
  }
}

struct TreeCase {
  const char* name;
  std::function<void(const Volume&)> edit;
  uint32_t code;
};

TEST(ReiserRefusals, TreeTable) {
  TestSupport::TempDir dir("reiserfs-tree");
  // The internal root's first child is the old root leaf; its items hold
  // the root folder and the first files.
  auto leaf = [](const Volume& v) {
    // An internal node is a 24-byte header with the key count at byte 2, then 16-byte keys, then
    // 8-byte child entries that begin with the block number. With one key the first child is at 24
    // + 16 = 40.
    const std::vector<uint8_t> node = v.Block(v.root);
    return Common::GetLE32(node.data() + 24 + 16 * Common::GetLE16(node.data() + 2));
  };
  // Returns the leaf's block number and sets `where` to the byte offset of the first block pointer
  // in its first indirect item. Without such an item it returns 0 and leaves `where` alone.
  auto firstPointer = [&](const Volume& v, uint32_t* where) {
    const uint32_t l = leaf(v);
    const std::vector<uint8_t> b = v.Block(l);
    for (uint32_t i = 0; i < Common::GetLE16(b.data() + 2); ++i) {
      const uint8_t* h = b.data() + 24 + 24 * i;
      // Only keys of the newer version, nonzero at byte 22 of the item header, keep the item type
      // in the top four bits; type 1 is an indirect item, a list of 4-byte block numbers.
      if (Common::GetLE16(h + 22) != 0 && (Common::GetLE32(h + 12) >> 28) == 1) {
        *where = Common::GetLE16(h + 20);
        return l;
      }
    }
    return 0u;
  };
  // Changes one field of a tree block and leaves the bitmap as it was, so each case breaks a
  // single rule.
  auto poke = [](const Volume& v, uint32_t block, uint32_t at, uint32_t value, int width) {
    std::vector<uint8_t> b = v.Block(block);
    if (width == 2)
      Common::PutLE16(b.data() + at, static_cast<uint16_t>(value));
    else
      Common::PutLE32(b.data() + at, value);
    v.Put(block, b);
  };
  // The fixed offsets 24 + 16 and 24 + 16 + 8 are the root's first and second child only while the
  // root holds one key. A count of 200 cannot fit a 4 KiB block: 200 item headers alone take 24 +
  // 200 * 24 = 4824 bytes.
  const std::vector<TreeCase> cases = {
      {"too many items", [&](const Volume& v) { poke(v, leaf(v), 2, 200, 2); }, resizer::CorruptNode::kCode},
      {"too many keys", [&](const Volume& v) { poke(v, v.root, 2, 200, 2); }, resizer::CorruptNode::kCode},
      {"level beyond the format", [&](const Volume& v) { poke(v, v.root, 0, 6, 2); }, resizer::CorruptNode::kCode},
      {"child cycle", [&](const Volume& v) { poke(v, v.root, 24 + 16 + 8, v.root, 4); }, resizer::CorruptNode::kCode},
      {"child in the journal", [&](const Volume& v) { poke(v, v.root, 24 + 16, 100, 4); }, resizer::CorruptNode::kCode},
      {"pointer to a free block",
       [&](const Volume& v) {
         uint32_t at = 0;
         const uint32_t l = firstPointer(v, &at);
         poke(v, l, at, v.blocks - 7, 4);
       },
       resizer::CorruptBlockBitmap::kCode},
      {"block referenced twice",
       [&](const Volume& v) {
         uint32_t at = 0;
         const uint32_t l = firstPointer(v, &at);
         const std::vector<uint8_t> b = v.Block(l);
         // The next file's first data block, named by this file as well.
         for (uint32_t i = 0; i < Common::GetLE16(b.data() + 2); ++i) {
           const uint8_t* h = b.data() + 24 + 24 * i;
           const uint32_t location = Common::GetLE16(h + 20);
           // Skips the item already found and any whose first pointer is 0, since that is a hole
           // and names no block.
           if (location != at && Common::GetLE16(h + 22) != 0 && (Common::GetLE32(h + 12) >> 28) == 1 &&
               Common::GetLE32(b.data() + location) != 0) {
             poke(v, l, at, Common::GetLE32(b.data() + location), 4);
             return;
           }
         }
         ADD_FAILURE() << "no second indirect item";
       },
       resizer::CorruptNode::kCode},
      {"data block named as a child",
       [&](const Volume& v) {
         uint32_t at = 0;
         const uint32_t l = firstPointer(v, &at);
         poke(v, v.root, 24 + 16 + 8, Common::GetLE32(v.Block(l).data() + at), 4);
       },
       resizer::CorruptNode::kCode},
      {"overlapping items",
       [&](const Volume& v) {
         const uint32_t l = leaf(v);
         const std::vector<uint8_t> b = v.Block(l);
         // Item bodies fill the block from its end downwards, so the second must end where the
         // first begins. If the first starts at 4052, the second now claims to start at 4056,
         // inside it.
         poke(v, l, 24 + 24 + 20, Common::GetLE16(b.data() + 24 + 20) + 4, 2);
       },
       resizer::CorruptNode::kCode},
      {"used block nothing names", [&](const Volume& v) { v.SetUsed(v.blocks - 9, true); },
       resizer::CorruptBlockBitmap::kCode},
      {"root marked free", [&](const Volume& v) { v.SetUsed(v.root, false); }, resizer::CorruptBlockBitmap::kCode},
  };
  const std::string base = MakeImage(dir.Path(), "base.img", 40ull << 20, {});
  // The files are needed to give the tree an internal root above its leaves, and at least two
  // indirect items in the first leaf.
  AddFiles(base, SampleFiles(4096, 8), 2, true, 3);
  for (const TreeCase& c : cases) {
    const std::string image = dir / "v.img";
    TestSupport::ToolOutput({"cp", "--sparse=always", base, image});
    const Volume v(image);
    c.edit(v);
    const Read r = ReadImage(image, 512, true);
    EXPECT_EQ(r.error.Code(), c.code) << c.name << ": " << TextOf(r.error);
    EXPECT_EQ(r.writes, 0u) << c.name;
  }
}

TEST(ReiserLabel, RelabelShowsInTheToolsAndTheOldFormatIsRefused) {
  TestSupport::TempDir dir("reiserfs-label");
  const std::string image = MakeImage(dir.Path(), "v.img", 64ull << 20, {"-l", "BEFORE"});
  uint64_t writes = 0;
  Common::Error e = Ext2TestSupport::Relabel(image, kKind, u"AFTER-\u00e9", &writes);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  // One block and the barrier behind it.
  EXPECT_EQ(writes, 2u);
  const auto fields = DebugFields(image);
  // The label is stored as UTF-8: U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(fields.count("LABEL") ? fields.at("LABEL") : "", "AFTER-\xc3\xa9");
  EXPECT_EQ(TestSupport::ToolOutput({"blkid", "-p", "-s", "LABEL", "-o", "value", image}), "AFTER-\xc3\xa9\n");
  const Fsck f = CheckVolume(image);
  EXPECT_TRUE(f.Clean()) << f.out;

  // A version 3.5 superblock has no label: refused, nothing written.
  const std::string old = MakeImage(dir.Path(), "old.img", 64ull << 20, {"--format", "3.5"});
  const std::string before = Sha256(old);
  e = Ext2TestSupport::Relabel(old, kKind, u"NEW", &writes);
  EXPECT_EQ(e.Code(), resizer::UnableToSetVolumeLabel::kCode) << TextOf(e);
  // `writes` held 2 from the first relabel, so 0 here also depends on Relabel setting the count
  // afresh.
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(Sha256(old), before);
}

}  // namespace
