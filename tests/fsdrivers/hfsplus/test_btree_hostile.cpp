#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "tests/fakes/fake_hfsplus_special_file.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/support/btree_cut_check.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CheckEveryCut;
using hfsplus_test::CodeOf;
using hfsplus_test::NotedFile;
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

// A free count apart from the map bits, or bits set past the total, are
// what a cut between the header's write and a map node's leaves: the tree
// opens and reads with the map's count and writes nothing read-only; a
// write-back of a writable open puts both right.
TEST(BTreeHostile, CountsApartFromTheMapFollowTheMap) {
  const Bytes sound = SoundCatalog();
  const uint32_t total = Be32At(sound, 14 + 22), free = Be32At(sound, 14 + 26);
  ASSERT_GE(free, 2u);
  const uint16_t mapAt = Common::GetBE16(sound.data() + 512 - 6);
  ASSERT_GT(2048u, total + 5);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"a free count above the map's", [&](Bytes& b) { Common::PutBE32(b.data() + 14 + 26, free + 3); }},
      {"a free count below the map's", [&](Bytes& b) { Common::PutBE32(b.data() + 14 + 26, free - 2); }},
      {"bits set past the total",
       [&](Bytes& b) {
         for (const uint32_t n : {total, total + 5})
           b[mapAt + n / 8] = static_cast<uint8_t>(b[mapAt + n / 8] | (0x80u >> (n % 8)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = sound;
    c.spoil(bytes);
    {
      fakes::FakeHfsPlusSpecialFile file(bytes);
      file.readOnly = true;
      uint32_t steps = 0;
      ASSERT_EQ(CodeOf([&] {
                  BTree tree(file, KeyOrder::kCatalogBinary);
                  EXPECT_EQ(tree.Header().freeNodes, free);
                  tree.Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return ++steps < 100000; });
                  tree.Flush();
                }),
                0u);
      EXPECT_EQ(steps, 400u);
      EXPECT_EQ(file.writes, 0u);
    }
    fakes::FakeHfsPlusSpecialFile file(bytes);
    {
      BTree tree(file, KeyOrder::kCatalogBinary);
      tree.Flush();
      EXPECT_EQ(BTreeCheck::CheckTree(file.Bytes(), 512, BTreeCheck::KeyKind::CatalogBinary).error, "");
      const Bytes key = CatalogKey(3, 1), data(40, 9);
      tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), 40);
      tree.Flush();
    }
    const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(file.Bytes(), 512, BTreeCheck::KeyKind::CatalogBinary);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.leaves.size(), 401u);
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

// Cuts over write-backs on a device that lands any part of the writes
// since its last barrier: edits that grow the tree from one leaf to depth
// 3 (the file grows with it), split leaves and index nodes, lower and
// raise index keys and free emptied nodes, flushed in seeded batches. At
// every barrier and every subset of the writes after it the tree opens
// and reads without failure, old or new; each write-back ends in a sound
// tree.
TEST(BTreeHostile, PowerCutsOverWriteBacks) {
  const Bytes before = hfsplus_test::EmptyTreeImage(512, 8, 516, 0xBC);
  NotedFile file(before);
  file.logWrites = true;
  {
    BTree tree(file, KeyOrder::kCatalogBinary);
    std::mt19937 rng(8435);
    const auto data = [](uint32_t n, uint32_t round) {
      Bytes d(40, static_cast<uint8_t>(n));
      Common::PutBE32(d.data(), n * 7 + round);
      return d;
    };
    std::set<uint32_t> held;
    for (uint32_t round = 0; round < 3; ++round) {
      for (uint32_t i = 0; i < 160; ++i) {
        const uint32_t n = rng() % 1000;
        const Bytes key = CatalogKey(2, n), d = data(n, round);
        if (held.insert(n).second) {
          tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), d.data(), 40);
        } else {
          ASSERT_TRUE(tree.ReplaceData(key.data(), d.data(), 40));
        }
        if (rng() % 6 == 0) tree.Flush();
      }
      // Runs of neighbours go, emptying leaves; scattered ones raise keys.
      const uint32_t from = rng() % 900;
      for (auto it = held.lower_bound(from); it != held.end() && *it < from + 60;) {
        ASSERT_TRUE(tree.DeleteRecord(CatalogKey(2, *it).data()));
        it = held.erase(it);
        if (rng() % 9 == 0) tree.Flush();
      }
      for (uint32_t i = 0; i < 30 && !held.empty(); ++i) {
        auto it = held.lower_bound(rng() % 1000);
        if (it == held.end()) it = held.begin();
        ASSERT_TRUE(tree.DeleteRecord(CatalogKey(2, *it).data()));
        held.erase(it);
        if (rng() % 5 == 0) tree.Flush();
      }
    }
    tree.Flush();
    EXPECT_EQ(tree.Header().depth, 3u);
    EXPECT_EQ(tree.Header().leafRecords, held.size());
  }
  size_t states = 0, frees = 0;
  CheckEveryCut(file, before, states, frees);
  if (HasFatalFailure()) return;
  EXPECT_GT(frees, 0u);
  std::cout << "[ note     ] " << states << " cut states over " << file.starts.size() << " write-backs\n";
}

// The same over a tree whose map spills past the header node into map
// nodes: filled, uncut, to just below what the header's map record holds,
// then cut over inserts that grow the file and chain the first map node,
// take nodes whose bits lie in it, and deletes that give nodes back on
// both sides. The header's counts and the map node's bits reach the file
// in separate writes. The write-backs are checked in shards of their own
// (each makes the same edits).
constexpr int kMapNodeCutShards = 8;
class BTreeHostileCuts : public ::testing::TestWithParam<int> {};

TEST_P(BTreeHostileCuts, PowerCutsOverWriteBacksWithMapNodes) {
  const auto data = [](uint32_t n, uint32_t round) {
    Bytes d(180, static_cast<uint8_t>(n));
    Common::PutBE32(d.data(), n * 7 + round);
    return d;
  };
  // The header's map record of a 512-byte node holds 2,048 bits.
  fakes::FakeHfsPlusSpecialFile filled(hfsplus_test::EmptyTreeImage(512, 8, 516, 0xBC));
  std::set<uint32_t> held;
  {
    BTree tree(filled, KeyOrder::kCatalogBinary);
    std::mt19937 rng(8436);
    for (uint32_t n = 0; tree.Header().totalNodes - tree.Header().freeNodes < 2035; ++n) {
      const uint32_t k = rng() % 100000;
      if (!held.insert(k).second) continue;
      const Bytes key = CatalogKey(2, k), d = data(k, 0);
      tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), d.data(), 180);
    }
    tree.Flush();
    ASSERT_LE(tree.Header().totalNodes, 2048u);
  }
  ASSERT_EQ(BTreeCheck::CheckTree(filled.Bytes(), 512, BTreeCheck::KeyKind::CatalogBinary).mapNodes, 0u);
  const Bytes before = filled.Bytes();
  NotedFile file(before);
  file.logWrites = true;
  {
    BTree tree(file, KeyOrder::kCatalogBinary);
    std::mt19937 rng(8437);
    const auto insert = [&](uint32_t count, uint32_t round) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = rng() % 100000;
        const Bytes key = CatalogKey(2, k), d = data(k, round);
        if (held.insert(k).second)
          tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), d.data(), 180);
        else
          ASSERT_TRUE(tree.ReplaceData(key.data(), d.data(), 180));
        if (rng() % 8 == 0) tree.Flush();
      }
      tree.Flush();
    };
    insert(60, 1);
    // Past every key: the last leaf splits, the header names new last
    // leaves whose bits lie in the map node.
    for (uint32_t k = 999990; k < 999999; ++k) {
      const Bytes key = CatalogKey(2, k), d = data(k, 1);
      tree.InsertRecord(key.data(), static_cast<uint16_t>(key.size()), d.data(), 180);
      held.insert(k);
      tree.Flush();
    }
    // A run of neighbours goes, emptying leaves old and new.
    auto it = held.lower_bound(rng() % 90000);
    for (uint32_t i = 0; i < 40 && it != held.end(); ++i) {
      ASSERT_TRUE(tree.DeleteRecord(CatalogKey(2, *it).data()));
      it = held.erase(it);
      if (rng() % 10 == 0) tree.Flush();
    }
    tree.Flush();
    insert(30, 2);
    EXPECT_EQ(tree.Header().leafRecords, held.size());
  }
  const BTreeCheck::TreeReport after = BTreeCheck::CheckTree(file.Bytes(), 512, BTreeCheck::KeyKind::CatalogBinary);
  ASSERT_EQ(after.error, "");
  ASSERT_EQ(after.mapNodes, 1u) << "the map spilled into a map node";
  size_t states = 0, frees = 0;
  CheckEveryCut(file, before, states, frees, GetParam(), kMapNodeCutShards);
  if (HasFatalFailure()) return;
  if (GetParam() == 0) EXPECT_GT(frees, 0u);
  std::cout << "[ note     ] " << states << " cut states over every " << kMapNodeCutShards << "th of "
            << file.starts.size() << " write-backs\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, BTreeHostileCuts, ::testing::Range(0, kMapNodeCutShards));

}  // namespace
