// Search and the catalog key order over volumes xorriso writes: every leaf
// record of the catalog, walked here from the raw bytes, is in ascending
// order by our comparison and found again by Search; every path 7z lists
// resolves through Search to a record of its kind and size.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/name_conversion.h"
#include "resizer/hfsplus/swap_file_excluder.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/support/error_testing.h"

namespace {

using HfsTestSupport::Opened;
using resizer::HFSPlusProcessor;
namespace hfs = resizer::hfsplus;

// Names that fold, differ only in case, carry an ignorable unit, or lie
// where newer case mappings differ from older ones; each beside plain
// neighbours so a different order shows.
std::vector<std::string> ProbeNames() {
  return {"Case", "cASE", "\xC3\x89mile", "\xC3\xA9mile2", "a", "ab", "a\xE2\x80\x8D" "b2", "b", "z", "xa", "xk",
          "xz", "x\xE2\x84\xAA" /* Kelvin */, "x\xE2\x84\xA6" /* Ohm */, "x\xD0\x80", "x\xD1\x90", "x\xC4\xB0",
          "x\xCF\x89", "x\xCE\xA9", "x\xD0\x96", "x\xD0\xB6", "x\xEF\xBC\xA1", "x\xE2\x85\xA0", "x\xC7\xB6",
          "x\xCF\xB4", "x\xE1\x82\xA0" /* Georgian capital */, "x\xE1\x83\x90", "x\xE2\x86\x83", "x\xE2\x84\xB2", "x\xE2\x84\xAB" /* Angstrom */, "x\xC7\x85", "x\xC7\x86",
          "x\xD0\x8D", "x\xD2\x90", "x\xD2\x91", "x\xD4\xB1", "x\xD5\xA1", "x\xC5\xB8", "x\xC3\xBF"};
}

// "x" and one unit, for every unit of the pages that fold, but those a
// file name cannot hold. The letter yr (U+01A6) is left out: the format's
// table keeps its case, while its lower case in the Unicode data, U+0280,
// dates from the same version as the table's own letters.
std::vector<std::string> EveryUnitNames() {
  std::vector<std::string> names;
  for (const uint32_t page : {0x00u, 0x01u, 0x03u, 0x04u, 0x05u, 0x10u, 0x20u, 0x21u, 0xFEu, 0xFFu})
    for (uint32_t low = 0; low < 256; ++low) {
      const uint32_t c = page << 8 | low;
      if (c < 0x21 || c == '/' || c == 0x7F || (c >= 0x80 && c < 0xA0) || c >= 0xFFF0 || c == 0xFEFF || c == 0x01A6)
        continue;
      std::string u;
      if (c < 0x80) {
        u += static_cast<char>(c);
      } else if (c < 0x800) {
        u += static_cast<char>(0xC0 | c >> 6);
        u += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        u += static_cast<char>(0xE0 | c >> 12);
        u += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        u += static_cast<char>(0x80 | (c & 0x3F));
      }
      names.push_back("x" + u);
    }
  return names;
}

std::string MakeTree(const TestSupport::TempDir& dir, bool everyUnit) {
  const std::string tree = dir / "tree";
  std::string deep = tree;
  for (int i = 0; i < 10; ++i) deep += "/d" + std::to_string(i);
  TestSupport::ToolOutput({"mkdir", "-p", deep, tree + "/many", tree + "/probe"});
  HfsChecker::WriteFile(deep + "/leaf.txt", std::vector<uint8_t>(5000, 'l'));
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%04d", i);
    HfsChecker::WriteFile(tree + "/many" + name, std::vector<uint8_t>(static_cast<size_t>(i % 7), 'm'));
  }
  int n = 0;
  for (const std::string& name : ProbeNames())
    HfsChecker::WriteFile(tree + "/probe/" + name, std::vector<uint8_t>(static_cast<size_t>(++n), 'p'));
  HfsChecker::WriteFile(tree + "/empty", {});
  if (everyUnit) {
    TestSupport::ToolOutput({"mkdir", "-p", tree + "/units"});
    for (const std::string& name : EveryUnitNames()) HfsChecker::WriteFile(tree + "/units/" + name, {});
  }
  return tree;
}

// The HFS side of xorriso's image of `tree`, cut out of the Apple map.
std::vector<uint8_t> MakeVolume(const TestSupport::TempDir& dir, const std::string& tree, uint32_t blockSize,
                                const std::string& path) {
  const std::string iso = dir / ("iso" + std::to_string(blockSize));
  return HfsTestSupport::XorrisoVolume({"xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size",
                                        std::to_string(blockSize), "-V", "ORDER", "-o", iso, tree},
                                       iso, path);
}

// Node n of the catalog, from its fork's eight extents.
const uint8_t* CatalogNode(const std::vector<uint8_t>& volume, const HfsChecker::Header& h, uint32_t nodeSize,
                           uint32_t n) {
  uint64_t byte = static_cast<uint64_t>(n) * nodeSize;
  for (const HfsChecker::Extent& e : h.forks[2].extents) {
    const uint64_t bytes = static_cast<uint64_t>(e.count) * h.blockSize;
    if (byte < bytes) return volume.data() + static_cast<uint64_t>(e.start) * h.blockSize + byte;
    byte -= bytes;
  }
  return nullptr;
}

struct LeafRecord {
  uint32_t node;
  uint32_t index;
  std::vector<uint8_t> key;
};

std::vector<LeafRecord> WalkLeaves(const std::vector<uint8_t>& volume, const HfsChecker::Header& h) {
  const uint8_t* header = CatalogNode(volume, h, 512, 0);
  const uint32_t nodeSize = Common::GetBE16(header + 32);
  std::vector<LeafRecord> records;
  for (uint32_t n = Common::GetBE32(header + 24), steps = 0; n != 0 && steps < 100000; ++steps) {
    const uint8_t* node = CatalogNode(volume, h, nodeSize, n);
    if (node == nullptr) {
      ADD_FAILURE() << "leaf " << n << " outside the catalog";
      break;
    }
    const uint16_t count = Common::GetBE16(node + 10);
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t offset = Common::GetBE16(node + nodeSize - 2 * (i + 1));
      const uint8_t* key = node + offset;
      records.push_back({n, i, std::vector<uint8_t>(key, key + Common::GetBE16(key) + 2)});
    }
    n = Common::GetBE32(node);
  }
  return records;
}

std::string Units(const std::vector<uint8_t>& key) {
  std::ostringstream s;
  for (size_t i = 8; i + 1 < key.size(); i += 2) s << std::hex << Common::GetBE16(key.data() + i) << ' ';
  return s.str();
}

struct Listed {
  bool folder = false;
  uint64_t size = 0;
};

std::map<std::string, Listed> SevenZipList(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"7z", "l", "-slt", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, Listed> listed;
  std::istringstream lines(r.out);
  std::string line, current;
  bool body = false;
  while (std::getline(lines, line)) {
    if (line == "----------") body = true;
    if (!body) continue;
    if (line.rfind("Path = ", 0) == 0) current = line.substr(7);
    if (line.rfind("Size = ", 0) == 0 && line.size() > 7 && !current.empty()) listed[current].size = std::stoull(line.substr(7));
    if (line.rfind("Folder = ", 0) == 0 && !current.empty()) listed[current].folder = line.substr(9) == "+";
  }
  return listed;
}

class HfsCatalogOrder : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HfsCatalogOrder, XorrisoCatalogAgreesWithOurOrderSearchAnd7z) {
  const TestSupport::TempDir dir("hfsplus-catalog-order");
  // Every unit of the folding pages once, on one of the two layouts.
  const std::string tree = MakeTree(dir, GetParam() == 512);
  const std::string path = dir / "volume";
  const std::vector<uint8_t> volume = MakeVolume(dir, tree, GetParam(), path);
  ASSERT_FALSE(volume.empty());
  const std::string before = HfsTestSupport::Sha256(path);
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.data() + 1024);

  Opened<HFSPlusProcessor> opened(path, 512);
  HFSPlusProcessor& p = opened.processor;
  TestSupport::Checked([&] {
    p.ReadSuperblock();
    p.extentsTree.SetFile(3, Common::GetBE32(p.extentsFile + 16));
    p.ReadBTreeHeader(p.extentsTree);
    p.catalogTree.SetFile(4, Common::GetBE32(p.catalogFile + 16));
    p.ReadBTreeHeader(p.catalogTree);
  });
  ASSERT_GE(p.catalogTree.treeDepth, 2u) << "the tree should have index levels";

  const std::vector<LeafRecord> leaves = WalkLeaves(volume, h);
  EXPECT_EQ(leaves.size(), Common::GetBE32(p.catalogTree.header + 6));
  for (size_t i = 0; i + 1 < leaves.size(); ++i)
    EXPECT_LT(hfs::CompareCatalogKeysFolding(leaves[i].key.data(), leaves[i + 1].key.data()), 0)
        << "parent " << Common::GetBE32(leaves[i].key.data() + 2) << ": " << Units(leaves[i].key) << "/ "
        << Units(leaves[i + 1].key);
  for (const LeafRecord& r : leaves) {
    hfs::SearchPosition at;
    bool found = false;
    TestSupport::Checked([&] { found = p.Search(p.catalogTree, r.key.data(), at); });
    EXPECT_TRUE(found && at.node == r.node && at.recordIndex == r.index) << Units(r.key);
  }

  // Every path 7z lists, component by component through Search; the first
  // is the root folder, named by the label under parent 1.
  const std::map<std::string, Listed> listed = SevenZipList(path);
  EXPECT_GT(listed.size(), 1000u);
  for (const auto& entry : listed) {
    SCOPED_TRACE(entry.first);
    uint32_t parent = 1;
    std::istringstream parts(entry.first);
    std::string part;
    uint8_t type = 0;
    uint64_t size = 0;
    while (std::getline(parts, part, '/')) {
      std::vector<uint8_t> name(2 + 2 * 255);
      const uint32_t n = hfs::ConvertName(part.c_str(), name.data() + 2, 255);
      Common::PutBE16(name.data(), static_cast<uint16_t>(n));
      const hfs::CatalogFileKey key(parent, name.data(), 0xCF);
      hfs::SearchPosition at;
      ASSERT_TRUE(p.Search(p.catalogTree, key.Bytes(), at)) << part;
      const uint8_t* record = p.GetNodeBuffer(p.catalogTree, at.node, at.level).Data() + at.dataOffset;
      type = static_cast<uint8_t>(Common::GetBE16(record));
      parent = Common::GetBE32(record + 8);
      if (type == 2) size = Common::GetBE64(record + 88);
    }
    EXPECT_EQ(type, entry.second.folder ? 1 : 2);
    if (!entry.second.folder) EXPECT_EQ(size, entry.second.size);
  }

  // The allocation bitmap, bit for bit against the file's raw bytes. (With
  // 2048-byte blocks xorriso leaves a few blocks clear that its header
  // does not count as free, so the count is not compared.)
  std::vector<uint8_t> file;
  for (const HfsChecker::Extent& e : h.forks[0].extents)
    file.insert(file.end(), volume.begin() + static_cast<std::ptrdiff_t>(uint64_t{e.start} * h.blockSize),
                volume.begin() + static_cast<std::ptrdiff_t>(uint64_t{e.start + e.count} * h.blockSize));
  ASSERT_GE(file.size() * 8, h.totalBlocks);
  resizer::Bitmap bitmap;
  TestSupport::Checked([&] { p.GetBitmap(bitmap); });
  ASSERT_EQ(bitmap.BitCount(), h.totalBlocks);
  uint32_t differing = 0;
  for (uint32_t b = 0; b < h.totalBlocks; ++b) differing += bitmap.Test(b) != (((file[b / 8] >> (7 - b % 8)) & 1) != 0);
  EXPECT_EQ(differing, 0u);
  EXPECT_GE(h.totalBlocks - resizer::CountBitsInRange(bitmap.Bytes(), 0, h.totalBlocks), h.freeBlocks);
  EXPECT_EQ(opened.Writes(), 0u);
  EXPECT_EQ(HfsTestSupport::Sha256(path), before);
}

// An HFSX copy of a volume whose names sort alike in both orders (lower
// case only): the HFSX processor searches it in binary order.
TEST(HfsCatalogOrderHfsx, BinaryOrderFindsEveryRecord) {
  const TestSupport::TempDir dir("hfsplus-hfsx-order");
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/alpha/beta", tree + "/many"});
  for (int i = 0; i < 300; ++i) HfsChecker::WriteFile(tree + "/many/n" + std::to_string(i), {});
  HfsChecker::WriteFile(tree + "/alpha/beta/leaf", std::vector<uint8_t>(100, 'x'));
  const std::string path = dir / "volume";
  std::vector<uint8_t> volume = MakeVolume(dir, tree, 512, path);
  ASSERT_FALSE(volume.empty());
  HfsChecker::MakeHfsx(volume);
  HfsChecker::WriteFile(path, volume);
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.data() + 1024);
  Opened<resizer::HFSXProcessor> opened(path, 512);
  resizer::HFSXProcessor& p = opened.processor;
  TestSupport::Checked([&] {
    p.ReadSuperblock();
    p.catalogTree.SetFile(4, Common::GetBE32(p.catalogFile + 16));
    p.ReadBTreeHeader(p.catalogTree);
  });
  EXPECT_EQ(p.catalogTree.keyCompareType, 0xBC);
  const std::vector<LeafRecord> leaves = WalkLeaves(volume, h);
  ASSERT_GT(leaves.size(), 300u);
  for (size_t i = 0; i + 1 < leaves.size(); ++i)
    EXPECT_LT(hfs::CompareCatalogKeysBinary(leaves[i].key.data(), leaves[i + 1].key.data()), 0) << Units(leaves[i].key);
  for (const LeafRecord& r : leaves) {
    hfs::SearchPosition at;
    bool found = false;
    TestSupport::Checked([&] { found = p.Search(p.catalogTree, r.key.data(), at); });
    EXPECT_TRUE(found && at.node == r.node && at.recordIndex == r.index) << Units(r.key);
  }
  // A name in another case is a different name in binary order.
  std::vector<uint8_t> name(2 + 2 * 5);
  Common::PutBE16(name.data(), static_cast<uint16_t>(hfs::ConvertName("ALPHA", name.data() + 2, 5)));
  const hfs::CatalogFileKey upper(2, name.data(), 0xBC);
  hfs::SearchPosition at;
  EXPECT_FALSE(p.Search(p.catalogTree, upper.Bytes(), at));
  // Without the hot-files tree the check has nothing to do.
  TestSupport::Checked([&] { p.ReadOptionalSpecialFiles(); });
  EXPECT_EQ(p.hotFilesFileId, 0u);
  EXPECT_EQ(opened.Writes(), 0u);
}

// The swap-file excluder fed the records of xorriso's catalog in key order,
// as the catalog walk feeds it: the files below /private/var/vm, in any
// letter case and in sub-folders, are swap files; others are not.
TEST(HfsSwapFilesOnXorriso, WalkFindsTheSwapFiles) {
  const TestSupport::TempDir dir("hfsplus-swap-walk");
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/Private/VAR/vm/extra", tree + "/other/vm"});
  for (const char* file : {"/Private/VAR/vm/swapfile0", "/Private/VAR/vm/sleepimage", "/Private/VAR/vm/extra/deep",
                           "/Private/VAR/notswap", "/other/vm/notswap2"})
    HfsChecker::WriteFile(tree + file, std::vector<uint8_t>(5000, 's'));
  const std::string path = dir / "volume";
  const std::vector<uint8_t> volume = MakeVolume(dir, tree, 512, path);
  ASSERT_FALSE(volume.empty());
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.data() + 1024);
  Opened<HFSPlusProcessor> opened(path, 512);
  HFSPlusProcessor& p = opened.processor;
  TestSupport::Checked([&] {
    p.ReadSuperblock();
    p.catalogTree.SetFile(4, Common::GetBE32(p.catalogFile + 16));
    p.ReadBTreeHeader(p.catalogTree);
  });
  // The walk: every folder and file record, with its data.
  resizer::SwapFileExcluder& excluder = p.GetSwapFileExcluder();
  std::map<std::string, uint32_t> fileIds;
  std::map<uint32_t, std::vector<uint8_t>> forks;
  for (const LeafRecord& r : WalkLeaves(volume, h)) {
    hfs::SearchPosition at;
    ASSERT_TRUE(p.Search(p.catalogTree, r.key.data(), at));
    const uint8_t* data = p.GetNodeBuffer(p.catalogTree, at.node, at.level).Data() + at.dataOffset;
    const uint16_t type = Common::GetBE16(data);
    if (type == 1) excluder.NoteFolder(r.key.data(), data);
    if (type != 2) continue;
    excluder.NoteFile(r.key.data(), data);
    std::string name;
    for (uint32_t i = 0; i < hfs::CatalogNameLength(r.key.data()); ++i)
      name += static_cast<char>(Common::GetBE16(r.key.data() + 8 + 2 * i));
    fileIds[name] = Common::GetBE32(data + 8);
    forks[Common::GetBE32(data + 8)].assign(data + 88, data + 168);
  }
  std::vector<uint32_t> expected = {fileIds.at("swapfile0"), fileIds.at("sleepimage"), fileIds.at("deep")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<uint32_t>(excluder.swapFiles.begin(), excluder.swapFiles.end()), expected);
  EXPECT_TRUE(excluder.complete);
  EXPECT_FALSE(excluder.IsSwapFile(fileIds.at("notswap")));
  EXPECT_FALSE(excluder.IsSwapFile(fileIds.at("notswap2")));
  // Their extents as the fork checks hand them over.
  for (const uint32_t id : expected)
    for (uint32_t e = 0; e < 8; ++e) excluder.AddSwapExtent(id, forks.at(id).data() + 16 + 8 * e);
  EXPECT_EQ(excluder.swapExtents.size(), 3u);
  EXPECT_EQ(opened.Writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, HfsCatalogOrder, ::testing::Values(512u, 2048u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Block" + std::to_string(info.param);
                         });

}  // namespace
