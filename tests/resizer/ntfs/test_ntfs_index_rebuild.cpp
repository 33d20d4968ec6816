// Directory indexes that lose the entries of left-out files: pruned in the
// record when small, repacked over the old blocks when large. The tools read
// the result (ntfsls lists the kept names, ntfscat finds them by name,
// ntfsfix accepts the volume) and so does our own reader; the record's root
// and the index bitmap show the shape; the request log shows that no old
// block is overwritten before its last read; damaged child pointers are
// refused before any write.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"

namespace {

using namespace NtfsFilterSupport;
using resizer::NTFSProcessor;

struct Directory {
  uint32_t inode = 0;
  std::map<std::string, uint32_t> files;  // name -> record
};

std::string LongName(uint32_t i) {
  char name[96];
  std::snprintf(name, sizeof name, "entry-%05u-with-a-name-long-enough-to-fill-index-blocks-quickly", i);
  return name;
}

// /d holding `count` files, on a fresh image.
Directory MakeDirectory(const std::string& dir, const std::string& image, uint32_t count) {
  const std::string t = dir + "/t";
  TestSupport::ToolOutput({"mkdir", "-p", t + "/d"});
  for (uint32_t i = 0; i < count; ++i) std::ofstream(t + "/d/" + LongName(i)) << i << "\n";
  EXPECT_EQ(TestSupport::RunProgram({"wimcapture", t, dir + "/t.wim"}).status, 0);
  EXPECT_EQ(TestSupport::RunProgram({"wimapply", dir + "/t.wim", image}).status, 0);
  Directory d;
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-i", "-p", "/d", image}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint32_t inode = 0;
    std::string name;
    if (!(fields >> inode >> name)) continue;
    if (name == ".")
      d.inode = inode;
    else if (name != "..")
      d.files[name] = inode;
  }
  EXPECT_EQ(d.files.size(), count);
  EXPECT_GE(d.inode, 16u);
  return d;
}

std::set<std::string> Listed(const std::string& image) {
  std::set<std::string> names;
  std::istringstream in(TestSupport::ToolOutput({"ntfsls", "-p", "/d", image}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "." && line != "..") names.insert(line);
  return names;
}

struct Shape {
  bool large = false;
  uint32_t rootLength = 0;  // index length of the root header
  uint32_t blocksInUse = 0;
};

// Read through our record model: the directory's records may hold an
// attribute list, with the root in an extension record.
Shape ShapeOf(const std::string& image, uint32_t inode) {
  Opened o(image, 512);
  o.processor.ReadSuperblock();
  o.processor.LoadMft();
  resizer::FileRecord record(o.processor, false);
  record.Load(inode);
  resizer::AttrSet set(record);
  Shape s;
  const uint8_t* root = set.FindAttr(0x90, 0, u"$I30", 4);
  EXPECT_NE(root, nullptr);
  if (root == nullptr) return s;
  const uint8_t* value = root + Common::GetLE16(root + 0x14);
  s.rootLength = Common::GetLE32(value + 16 + 4);
  s.large = (value[16 + 12] & 1) != 0;
  EXPECT_EQ(Common::GetLE32(value + 16 + 8), s.rootLength) << "allocated length of the root";
  EXPECT_EQ(Common::GetLE32(root + 0x10), 16 + s.rootLength);
  const uint8_t* bitmap = set.FindAttr(0xB0, 0, u"$I30", 4);
  if (bitmap != nullptr && bitmap[8] == 0) {
    const uint8_t* v = bitmap + Common::GetLE16(bitmap + 0x14);
    const uint32_t n = Common::GetLE32(bitmap + 0x10);
    for (uint32_t i = 0; i < n; ++i) s.blocksInUse += static_cast<uint32_t>(__builtin_popcount(v[i]));
  }
  return s;
}

// Rebuilds /d's index keeping the names `keep` accepts, on a writable
// processor; returns the processor's requests.
struct Rebuild {
  std::vector<TestSupport::FileSimpleDisk::Request> requests;
  uint64_t copiedBefore = 0;
  uint64_t copiedAfter = 0;
};

template <class Keep>
Rebuild RunRebuild(const std::string& image, const Directory& d, Keep keep) {
  Opened o(image, 512, true);
  std::vector<uint32_t> excluded;
  for (const auto& f : d.files)
    if (!keep(f.first)) excluded.push_back(f.second);
  FilterAllBut(o.processor, excluded);
  o.disk.ClearRequests();
  Rebuild r;
  r.copiedBefore = o.processor.CopiedSectors();
  resizer::FileRecord record(o.processor, false);
  record.Load(d.inode);
  resizer::AttrSet set(record);
  o.processor.RebuildIndex(set, u"$I30", 4, &NTFSProcessor::FileReferenceOfNameEntry);
  r.copiedAfter = o.processor.CopiedSectors();
  r.requests = o.disk.Requests();
  return r;
}

void ExpectReadable(const std::string& image, const Directory& d, const std::set<std::string>& keptNames) {
  EXPECT_EQ(Listed(image), keptNames);
  // Found by name, which walks the tree in key order.
  uint32_t n = 0;
  for (const std::string& name : keptNames) {
    if (n++ % 97 != 0) continue;
    EXPECT_EQ(TestSupport::ToolOutput({"ntfscat", image, "/d/" + name}), std::to_string(std::stoul(name.substr(6))) + "\n");
  }
  NtfsfixCheck(image);
  Opened o(image, 512);
  o.processor.ReadSuperblock();
  EXPECT_NO_THROW(o.processor.ReadControlStructures(0, nullptr));
  (void)d;
}

std::set<std::string> Kept(const Directory& d, const std::function<bool(const std::string&)>& keep) {
  std::set<std::string> names;
  for (const auto& f : d.files)
    if (keep(f.first)) names.insert(f.first);
  return names;
}

struct ShapeCase {
  const char* name;
  uint32_t files;
  uint32_t keepBelow;  // files numbered below it stay
  bool large;
  uint32_t blocks;
};

class NtfsIndexShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(NtfsIndexShapes, KeptEntriesMakeTheExpectedTree) {
  const ShapeCase c = GetParam();
  TestSupport::TempDir dir("corvane-ntfs-index");
  const std::string image = MakeImage(dir.Path(), "image.img", 24ull << 20, 512, 4096);
  const Directory d = MakeDirectory(dir.Path(), image, c.files);
  ASSERT_TRUE(ShapeOf(image, d.inode).large);
  auto keep = [&](const std::string& name) { return std::stoul(name.substr(6)) < c.keepBelow; };
  RunRebuild(image, d, keep);
  const Shape s = ShapeOf(image, d.inode);
  EXPECT_EQ(s.large, c.large);
  EXPECT_EQ(s.blocksInUse, c.blocks);
  if (c.keepBelow == 0) EXPECT_EQ(s.rootLength, 16u + 16u) << "only the end marker";
  if (c.blocks == 1) EXPECT_EQ(s.rootLength, 16u + 24u) << "an end marker pointing to the leaf";
  ExpectReadable(image, d, Kept(d, keep));
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsIndexShapes,
                         ::testing::Values(ShapeCase{"EverythingExcluded", 200, 0, false, 0},
                                           ShapeCase{"RestFitsTheRoot", 200, 3, false, 0},
                                           ShapeCase{"OneLeaf", 200, 14, true, 1}),
                         [](const ::testing::TestParamInfo<ShapeCase>& i) { return std::string(i.param.name); });

// A few entries out of a deep index: the new tree has internal blocks
// numbered before the leaves that read the old blocks, so the writes lag
// behind the building (by 2 blocks here). No old block is read after
// its position was written.
TEST(NtfsIndexRebuild, OldBlocksAreReadBeforeTheyAreOverwritten) {
  TestSupport::TempDir dir("corvane-ntfs-index");
  const std::string image = MakeImage(dir.Path(), "image.img", 32ull << 20, 512, 4096);
  const Directory d = MakeDirectory(dir.Path(), image, 600);
  auto keep = [](const std::string& name) { return std::stoul(name.substr(6)) % 50 != 7; };
  const std::vector<uint32_t> clusters = Clusters(image, d.inode, 160, "$I30");
  ASSERT_FALSE(clusters.empty());
  std::set<uint64_t> allocation;
  for (uint32_t c : clusters)
    for (uint32_t s = 0; s < 8; ++s) allocation.insert(static_cast<uint64_t>(c) * 8 + s);
  const Rebuild r = RunRebuild(image, d, keep);
  std::set<uint64_t> written;
  uint32_t writes = 0;
  for (const auto& q : r.requests) {
    for (uint64_t s = q.first; s < q.first + q.count; ++s) {
      if (allocation.count(s) == 0) continue;
      if (q.op == Fdisk::DiskOp::Read) EXPECT_EQ(written.count(s), 0u) << "sector " << s << " read after its write";
      if (q.op == Fdisk::DiskOp::Write) written.insert(s), ++writes;
    }
  }
  EXPECT_GT(writes, 0u);
  EXPECT_TRUE(ShapeOf(image, d.inode).large);
  ExpectReadable(image, d, Kept(d, keep));
}

// Nothing left out: nothing is written, the progress still moves.
TEST(NtfsIndexRebuild, NothingExcludedWritesNothing) {
  TestSupport::TempDir dir("corvane-ntfs-index");
  const std::string image = MakeImage(dir.Path(), "image.img", 16ull << 20, 512, 4096);
  const Directory d = MakeDirectory(dir.Path(), image, 120);
  const std::string before = Sha256(image);
  const Rebuild r = RunRebuild(image, d, [](const std::string&) { return true; });
  for (const auto& q : r.requests) EXPECT_EQ(q.op, Fdisk::DiskOp::Read);
  EXPECT_GT(r.copiedAfter, r.copiedBefore);
  EXPECT_EQ(Sha256(image), before);
}

// An index block whose entry points back at the block itself.
TEST(NtfsIndexRebuild, ChildPointerLoopIsRefusedBeforeAnyWrite) {
  TestSupport::TempDir dir("corvane-ntfs-index");
  const std::string image = MakeImage(dir.Path(), "image.img", 24ull << 20, 512, 4096);
  const Directory d = MakeDirectory(dir.Path(), image, 400);
  const std::vector<uint32_t> clusters = Clusters(image, d.inode, 160, "$I30");
  ASSERT_FALSE(clusters.empty());
  // Find an in-use block with child pointers and point its first entry at
  // the block's own VCN.
  bool edited = false;
  for (uint32_t i = 0; i < clusters.size() && !edited; ++i) {
    const uint64_t offset = static_cast<uint64_t>(clusters[i]) * 4096;
    std::vector<uint8_t> block = ReadBytes(image, offset, 4096);
    if (Common::GetLE32(&block[0]) != 0x58444E49) continue;
    const uint32_t usa = Common::GetLE16(&block[4]);
    for (uint32_t k = 1; k <= 8; ++k) std::memcpy(&block[k * 512 - 2], &block[usa + 2 * k], 2);
    if ((block[24 + 12] & 1) == 0) continue;
    const uint32_t first = 24 + Common::GetLE32(&block[24]);
    const uint32_t length = Common::GetLE16(&block[first + 8]);
    Common::PutLE64(&block[first + length - 8], Common::GetLE64(&block[16]));
    for (uint32_t k = 1; k <= 8; ++k) {
      std::memcpy(&block[usa + 2 * k], &block[k * 512 - 2], 2);
      std::memcpy(&block[k * 512 - 2], &block[usa], 2);
    }
    WriteBytes(image, offset, block);
    edited = true;
  }
  ASSERT_TRUE(edited) << "no block with children";
  const std::string before = Sha256(image);
  Opened o(image, 512, true);
  o.processor.ReadSuperblock();
  o.processor.LoadMft();
  resizer::Bitmap kept;
  kept.Reset(o.processor.MftRecordCount());
  kept.SetRange(16, kept.BitCount(), false);
  kept.SetRange(0, 16, true);
  kept.Set(d.inode, true);
  o.processor.SetFileFilter(kept);
  resizer::FileRecord record(o.processor, false);
  record.Load(d.inode);
  resizer::AttrSet set(record);
  EXPECT_THROW(o.processor.RebuildIndex(set, u"$I30", 4, &NTFSProcessor::FileReferenceOfNameEntry),
               resizer::CorruptIndex);
  EXPECT_EQ(o.Writes(), 0u);
  EXPECT_EQ(Sha256(image), before);
}

// A small root loses its left-out entries in place; a large one is only
// marked for the fix pass.
TEST(NtfsIndexRebuild, PruneIndexRoot) {
  TestSupport::TempDir dir("corvane-ntfs-index");
  const std::string image = MakeImage(dir.Path(), "image.img", 16ull << 20, 512, 4096);
  const Directory d = MakeDirectory(dir.Path(), image, 3);
  ASSERT_FALSE(ShapeOf(image, d.inode).large);
  const std::string gone = LongName(1);
  {
    Opened o(image, 512, true);
    FilterAllBut(o.processor, {d.files.at(gone)});
    o.processor.ApplyFileFilterToVolume();
    EXPECT_FALSE(o.processor.FixPassRecords().Test(d.inode));
  }
  std::set<std::string> expected = {LongName(0), LongName(2)};
  EXPECT_EQ(Listed(image), expected);
  NtfsfixCheck(image);
}

}  // namespace
