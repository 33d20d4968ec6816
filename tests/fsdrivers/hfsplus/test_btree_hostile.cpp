#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "tests/fakes/fake_hfsplus_special_file.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;
using Bytes = std::vector<uint8_t>;

Bytes ExtentsKey(uint32_t file, uint32_t start) {
  Bytes key(12, 0);
  Common::PutBE16(key.data(), 10);
  Common::PutBE32(key.data() + 4, file);
  Common::PutBE32(key.data() + 8, start);
  return key;
}

Bytes CatalogKey(uint32_t parent, uint32_t n) {
  const std::string name = "f" + std::to_string(n);
  Bytes key(8 + 2 * name.size(), 0);
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  Common::PutBE32(key.data() + 2, parent);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) Common::PutBE16(key.data() + 8 + 2 * i, static_cast<uint8_t>(name[i]));
  return key;
}

// A catalog tree of depth 3 in 512-byte nodes, flushed.
Bytes SoundCatalog() {
  fakes::FakeHfsPlusSpecialFile file(hfsplus_test::EmptyTreeImage(512, 8, 516, 0xBC));
  BTree tree(file, KeyOrder::kCatalogBinary);
  const Bytes data(40, 7);
  for (uint32_t i = 0; i < 400; ++i) {
    const Bytes key = CatalogKey(2, i);
    tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 40);
  }
  tree.Flush();
  return file.Bytes();
}

// Every child number of an index node becomes `child`.
void SpoilChildren(Bytes& b, uint32_t node, uint32_t child) {
  uint8_t* r = b.data() + 512u * node;
  for (uint16_t i = 0; i < Common::GetBE16(r + 10); ++i) {
    const uint16_t at = Common::GetBE16(r + 510 - 2 * i);
    const uint16_t keyLength = Common::GetBE16(r + at) + 2;
    Common::PutBE32(r + at + keyLength + (keyLength & 1), child);
  }
}

uint32_t Be32At(const Bytes& b, size_t at) { return Common::GetBE32(b.data() + at); }

// Opening, finding and walking a spoiled tree: each ends in the error named,
// and nothing is written.
TEST(BTreeHostile, SpoiledTreesAreRefusedAndNothingIsWritten) {
  const Bytes sound = SoundCatalog();
  ASSERT_EQ(BTreeCheck::CheckTree(sound, 512, BTreeCheck::KeyKind::CatalogBinary).error, "");
  const uint32_t root = Be32At(sound, 14 + 2), firstLeaf = Be32At(sound, 14 + 10);
  const uint32_t secondLeaf = Be32At(sound, 512u * firstLeaf);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"node size 1536", [](Bytes& b) { Common::PutBE16(b.data() + 14 + 18, 1536); }},
      {"a header node of 2 records", [](Bytes& b) { Common::PutBE16(b.data() + 10, 2); }},
      {"total nodes past the file", [](Bytes& b) { Common::PutBE32(b.data() + 14 + 22, 100000); }},
      {"a child past total nodes",
       [&](Bytes& b) {
         SpoilChildren(b, root, 0x7FFFFFF0);
       }},
      {"a child pointing up",
       [&](Bytes& b) {
         SpoilChildren(b, root, root);
       }},
      {"a link cycle", [&](Bytes& b) { Common::PutBE32(b.data() + 512u * secondLeaf, firstLeaf); }},
      {"key length 600", [&](Bytes& b) { Common::PutBE16(b.data() + 512u * firstLeaf + 14, 600); }},
      {"records over the offset table", [&](Bytes& b) { Common::PutBE16(b.data() + 512u * firstLeaf + 10, 250); }},
      {"a map chain to a leaf", [&](Bytes& b) { Common::PutBE32(b.data(), firstLeaf); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = sound;
    c.spoil(bytes);
    fakes::FakeHfsPlusSpecialFile file(bytes);
    const Bytes probe = CatalogKey(2, 399);
    const uint32_t code = CodeOf([&] {
      BTree tree(file, KeyOrder::kCatalogBinary);
      tree.Find(probe.data());
      uint32_t steps = 0;
      tree.Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return ++steps < 100000; });
      ASSERT_LT(steps, 100000u);
    });
    EXPECT_EQ(code, 0x4000Du) << c.what;
    EXPECT_EQ(file.writes, 0u) << c.what;
    EXPECT_EQ(file.Bytes(), bytes) << c.what;
  }
}

TEST(BTreeHostile, ReadOnlyAndOversizedRecordsChangeNothing) {
  const Bytes sound = SoundCatalog();
  fakes::FakeHfsPlusSpecialFile file(sound);
  file.readOnly = true;
  BTree tree(file, KeyOrder::kCatalogBinary);
  const Bytes key = CatalogKey(3, 1), data(10, 1), big(400, 1);
  EXPECT_EQ(CodeOf([&] { tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 10); }), 0x4000Cu);
  EXPECT_EQ(CodeOf([&] { tree.DeleteRecord(CatalogKey(2, 5).data()); }), 0x4000Cu);
  file.readOnly = false;
  EXPECT_EQ(CodeOf([&] { tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), big.data(), 400); }), 0x40006u);
  EXPECT_EQ(CodeOf([&] { tree.InsertRecord(key.data(), 3, data.data(), 10); }), 0x4000Eu) << "key size not its own";
  tree.Flush();
  EXPECT_EQ(file.writes, 0u);
  EXPECT_EQ(file.Bytes(), sound);
}

// Cuts at every write of an edit session. Write-backs come only between
// whole edits (a full cache parks dirty nodes until the edit ends), each
// writes its nodes, a barrier, the header node and a barrier: every state
// at a header's barrier is a sound tree. Between barriers a write-back lands in part (it
// has no journal of its own); those states must still open and walk to a
// clean error or a tree, and the ones the checker refuses are counted.
TEST(BTreeHostile, PowerCutsOverWriteBacks) {
  const Bytes before = SoundCatalog();
  fakes::FakeHfsPlusSpecialFile file(before);
  file.logWrites = true;
  BTree tree(file, KeyOrder::kCatalogBinary);
  const Bytes data(40, 9);
  std::mt19937 rng(8435);
  for (uint32_t i = 0; i < 60; ++i) {
    const Bytes key = CatalogKey(2, 1000 + rng() % 5000);
    if (!tree.Find(key.data()).IsNull()) continue;
    tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 40);
  }
  for (uint32_t i = 0; i < 40; ++i) tree.DeleteRecord(CatalogKey(2, i * 7).data());
  tree.Flush();
  ASSERT_FALSE(file.barrierAt.empty());
  ASSERT_EQ(file.barrierAt.back(), file.log.size()) << "every write is behind a barrier";
  // Each write-back: its nodes, a barrier, the header node, a barrier.
  std::set<size_t> barriers;
  for (size_t i = 0; i < file.log.size(); ++i) {
    if (file.log[i].offset != 0) continue;
    EXPECT_TRUE(std::count(file.barrierAt.begin(), file.barrierAt.end(), i)) << "a barrier before header write " << i;
    EXPECT_TRUE(std::count(file.barrierAt.begin(), file.barrierAt.end(), i + 1)) << "a barrier after header write " << i;
    barriers.insert(i + 1);
  }
  ASSERT_FALSE(barriers.empty());
  uint32_t unsound = 0;
  for (size_t k = 0; k <= file.log.size(); ++k) {
    Bytes image = before;
    image.resize(file.Bytes().size(), 0);
    for (size_t w = 0; w < k; ++w)
      std::copy(file.log[w].bytes.begin(), file.log[w].bytes.end(), image.begin() + file.log[w].offset);
    fakes::FakeHfsPlusSpecialFile cut(image);
    const uint32_t code = CodeOf([&] {
      BTree reopened(cut, KeyOrder::kCatalogBinary);
      uint32_t steps = 0;
      reopened.Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return ++steps < 100000; });
      ASSERT_LT(steps, 100000u);
    });
    EXPECT_TRUE(code == 0 || code == 0x4000D || code == 0x40011) << "cut " << k << " code " << code;
    EXPECT_EQ(cut.writes, 0u);
    const bool sound = BTreeCheck::CheckTree(image, 512, BTreeCheck::KeyKind::CatalogBinary).error.empty();
    if (k == 0 || barriers.count(k)) EXPECT_TRUE(sound) << "cut " << k << " at a barrier";
    if (!sound) ++unsound;
  }
  std::cout << "[ note     ] " << unsound << " of " << file.log.size() + 1 << " cuts over " << barriers.size()
            << " write-backs fall inside one and are not sound trees\n";
}

}  // namespace
