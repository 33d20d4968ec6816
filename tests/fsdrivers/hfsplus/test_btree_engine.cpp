#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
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
using hfsplus_test::EmptyTreeImage;
using Bytes = std::vector<uint8_t>;

BTreeCheck::KeyKind CheckKind(KeyOrder order) {
  return order == KeyOrder::kExtents ? BTreeCheck::KeyKind::Extents
         : order == KeyOrder::kAttributes ? BTreeCheck::KeyKind::Attributes
                                          : BTreeCheck::KeyKind::CatalogBinary;
}

// The model's order is the checker's, written apart from the engine.
struct CheckerLess {
  BTreeCheck::KeyKind kind;
  bool operator()(const Bytes& a, const Bytes& b) const { return BTreeCheck::CompareKeys(kind, a.data(), b.data()) < 0; }
};
using Model = std::map<Bytes, Bytes, CheckerLess>;

Bytes RandomKey(KeyOrder order, std::mt19937& rng) {
  Bytes key;
  auto name = [&](uint32_t maxUnits) {
    const uint32_t units = 1 + rng() % maxUnits;
    Bytes n(2 + 2 * units);
    Common::PutBE16(n.data(), static_cast<uint16_t>(units));
    for (uint32_t i = 0; i < units; ++i) Common::PutBE16(n.data() + 2 + 2 * i, static_cast<uint16_t>(0x41 + rng() % 40));
    return n;
  };
  if (order == KeyOrder::kExtents) {
    key.assign(12, 0);
    Common::PutBE16(key.data(), 10);
    key[2] = rng() % 2 ? 0xFF : 0;
    Common::PutBE32(key.data() + 4, 16 + rng() % 500);
    Common::PutBE32(key.data() + 8, rng() % 100000);
  } else if (order == KeyOrder::kAttributes) {
    const Bytes n = name(20);
    key.assign(12, 0);
    Common::PutBE32(key.data() + 4, 16 + rng() % 300);
    Common::PutBE32(key.data() + 8, rng() % 3 ? 0 : rng() % 1000);
    key.insert(key.end(), n.begin(), n.end());
    Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  } else {
    const Bytes n = name(30);
    key.assign(6, 0);
    Common::PutBE32(key.data() + 2, 1 + rng() % 200);
    key.insert(key.end(), n.begin(), n.end());
    Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  }
  return key;
}

Bytes RandomData(KeyOrder order, std::mt19937& rng) {
  Bytes data(order == KeyOrder::kExtents ? 64 : 8 + 2 * (rng() % 30));  // even: odd data gets a pad byte
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

struct Rig {
  Rig(uint16_t nodeSize, KeyOrder order, uint32_t nodes = 4)
      : order(order),
        nodeSize(nodeSize),
        file(EmptyTreeImage(nodeSize, nodes, order == KeyOrder::kExtents ? 10 : 516,
                            order == KeyOrder::kCatalogBinary ? 0xBC : 0)),
        tree(std::make_unique<BTree>(file, order)) {}

  // Flushes, then holds the file to the checker and the model.
  void Check(const Model& model, const std::string& where) {
    tree->Flush();
    const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(file.Bytes(), nodeSize, CheckKind(order));
    ASSERT_EQ(report.error, "") << where;
    ASSERT_EQ(report.leaves.size(), model.size()) << where;
    size_t i = 0;
    for (const auto& entry : model) {
      ASSERT_EQ(report.leaves[i].first, entry.first) << where << " record " << i;
      ASSERT_EQ(report.leaves[i].second, entry.second) << where << " record " << i;
      ++i;
    }
    depths.insert(report.depth);
    mapNodes = std::max(mapNodes, report.mapNodes);
  }

  KeyOrder order;
  uint16_t nodeSize;
  fakes::FakeHfsPlusSpecialFile file;
  std::unique_ptr<BTree> tree;
  std::set<uint32_t> depths;
  uint32_t mapNodes = 0;
};

// Random inserts and deletes against a std::map, the checker after each
// step, then everything deleted down to an empty tree.
TEST(BTreeEngine, SeededModelAgainstAMap) {
  struct Case {
    uint16_t nodeSize;
    KeyOrder order;
    uint32_t steps;
  } cases[] = {
      {512, KeyOrder::kExtents, 1500},     {512, KeyOrder::kCatalogBinary, 1200},
      {512, KeyOrder::kAttributes, 1200},  {4096, KeyOrder::kCatalogBinary, 1500},
      {4096, KeyOrder::kExtents, 1200},    {8192, KeyOrder::kAttributes, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("node size " + std::to_string(c.nodeSize) + " order " + std::to_string(int(c.order)));
    std::mt19937 rng(8400 + c.nodeSize + static_cast<uint32_t>(c.order));
    Rig rig(c.nodeSize, c.order);
    Model model(CheckerLess{CheckKind(c.order)});
    for (uint32_t step = 0; step < c.steps; ++step) {
      const bool insert = model.empty() || rng() % 100 < 65;
      if (insert) {
        const Bytes key = RandomKey(c.order, rng), data = RandomData(c.order, rng);
        const bool fresh = model.find(key) == model.end();
        const uint32_t code = CodeOf([&] {
          rig.tree->InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), static_cast<uint16_t>(data.size()));
        });
        ASSERT_EQ(code, fresh ? 0u : 0x40013u);
        if (fresh) model.emplace(key, data);
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_TRUE(rig.tree->DeleteRecord(it->first.data()));
        model.erase(it);
      }
      if (step < 200 || step % 20 == 0) rig.Check(model, "step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
    rig.Check(model, "after the steps");
    // Every record is found where the model says.
    for (const auto& entry : model) {
      const RecordPosition at = rig.tree->Find(entry.first.data());
      ASSERT_FALSE(at.IsNull());
      ASSERT_EQ(rig.tree->ReadData(at), entry.second);
    }
    EXPECT_GE(*rig.depths.rbegin(), c.nodeSize == 512 ? 3u : 2u) << "root splits above the first level";
    while (!model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_TRUE(rig.tree->DeleteRecord(it->first.data()));
      model.erase(it);
      if (model.size() % 50 == 0) rig.Check(model, "emptying, " + std::to_string(model.size()) + " left");
      if (HasFatalFailure()) return;
    }
    rig.Check(model, "empty");
    EXPECT_EQ(rig.tree->Header().depth, 0);
    EXPECT_EQ(rig.tree->Header().root, 0u);
  }
}

// Ascending extents keys in 512-byte nodes: the tree outgrows the header's
// map record and chains map nodes behind it.
TEST(BTreeEngine, MapGrowsPastTheHeaderRecord) {
  Rig rig(512, KeyOrder::kExtents);
  Model model(CheckerLess{BTreeCheck::KeyKind::Extents});
  const Bytes data(64, 0x5A);
  for (uint32_t i = 0; i < 9000; ++i) {
    Bytes key(12, 0);
    Common::PutBE16(key.data(), 10);
    Common::PutBE32(key.data() + 4, 100);
    Common::PutBE32(key.data() + 8, i);
    rig.tree->InsertRecord(key.data(), 12, data.data(), 64);
    model.emplace(key, data);
  }
  // Eight buffers cannot hold the edits: the full cache wrote back on its
  // own on the way, each write-back ending in one barrier.
  EXPECT_GT(rig.file.barriers, 0u);
  rig.Check(model, "filled");
  EXPECT_GT(rig.tree->Header().totalNodes, 2048u);
  EXPECT_GE(rig.mapNodes, 1u);
  for (uint32_t i = 0; i < 9000; i += 2) {
    Bytes key(12, 0);
    Common::PutBE16(key.data(), 10);
    Common::PutBE32(key.data() + 4, 100);
    Common::PutBE32(key.data() + 8, i);
    ASSERT_TRUE(rig.tree->DeleteRecord(key.data()));
    model.erase(key);
  }
  rig.Check(model, "half deleted");
  // Reopened from its bytes, the tree reads the same.
  BTree again(rig.file, KeyOrder::kExtents);
  uint32_t seen = 0;
  again.Walk([&](const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return ++seen, true; });
  EXPECT_EQ(seen, model.size());
}

// Data replaced in place takes no node and keeps every key where it was;
// a length that differs, or a key not there, changes nothing.
TEST(BTreeEngine, ReplacedDataStaysInItsNode) {
  for (const KeyOrder order : {KeyOrder::kCatalogBinary, KeyOrder::kAttributes}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::mt19937 rng(8500 + static_cast<uint32_t>(order));
    Rig rig(512, order);
    Model model(CheckerLess{CheckKind(order)});
    while (model.size() < 300) {
      const Bytes key = RandomKey(order, rng), data = RandomData(order, rng);
      if (model.count(key)) continue;
      rig.tree->InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), static_cast<uint16_t>(data.size()));
      model.emplace(key, data);
    }
    rig.Check(model, "filled");
    const HeaderRecord before = rig.tree->Header();
    for (uint32_t step = 0; step < 400; ++step) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      Bytes data = it->second;
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      const uint32_t kind = step % 4;
      if (kind == 1) data.push_back(0);  // another length
      Bytes key = it->first;
      if (kind == 2) key = RandomKey(order, rng);  // most likely not there
      const bool there = model.count(key) != 0 && model.at(key).size() == data.size();
      ASSERT_EQ(rig.tree->ReplaceData(key.data(), data.data(), static_cast<uint16_t>(data.size())), there);
      if (there) model[key] = data;
    }
    rig.Check(model, "replaced");
    EXPECT_EQ(rig.tree->Header().totalNodes, before.totalNodes);
    EXPECT_EQ(rig.tree->Header().freeNodes, before.freeNodes);
    EXPECT_EQ(rig.tree->Header().leafRecords, before.leafRecords);
  }
}

// A walk that starts from the mark the last one left reads on as a fresh
// descent would. Between steps come seeded inserts and deletes (of the
// record just met, and of a key right after it, among them) that move
// records, split and merge nodes; runs of steps without one start from
// the mark. The model says which record each step must meet.
TEST(BTreeEngine, WalksStartedFromAMarkReadOnAsTheModel) {
  for (const uint16_t nodeSize : {uint16_t{512}, uint16_t{4096}}) {
    SCOPED_TRACE("node size " + std::to_string(nodeSize));
    const KeyOrder order = KeyOrder::kCatalogBinary;
    std::mt19937 rng(8600 + nodeSize);
    Rig rig(nodeSize, order);
    Model model(CheckerLess{CheckKind(order)});
    auto insert = [&](const Bytes& key) {
      if (model.count(key)) return;
      const Bytes data = RandomData(order, rng);
      rig.tree->InsertRecord(key.data(), static_cast<uint16_t>(key.size()), data.data(), static_cast<uint16_t>(data.size()));
      model.emplace(key, data);
    };
    while (model.size() < 800) insert(RandomKey(order, rng));
    WalkMark mark;
    // The first record above `from`, as a listing's next step asks.
    auto step = [&](const Bytes& from, Bytes& met) {
      bool found = false;
      rig.tree->WalkFrom(
          from.data(),
          [&](const uint8_t* key, uint16_t keySize, const uint8_t*, uint16_t) {
            if (rig.tree->CompareKeys(key, from.data()) <= 0) return true;
            met.assign(key, key + keySize);
            found = true;
            return false;
          },
          &mark);
      return found;
    };
    Bytes at = model.begin()->first;
    uint32_t ends = 0;
    for (uint32_t n = 0; n < 4000; ++n) {
      Bytes met;
      const bool found = step(at, met);
      const auto want = model.upper_bound(at);
      if (want == model.end()) {
        ASSERT_FALSE(found) << "step " << n;
        ++ends;
        at = model.begin()->first;
      } else {
        ASSERT_TRUE(found) << "step " << n;
        ASSERT_EQ(met, want->first) << "step " << n;
        at = met;
      }
      // Runs of quiet steps, then edits near the walk and anywhere.
      if ((n / 16) % 2 == 0) continue;
      switch (rng() % 4) {
        case 0: insert(RandomKey(order, rng)); break;
        case 1: {
          // The key sorting right after the one just met.
          Bytes next = at;
          next.push_back(0);
          next.push_back(0x20);
          Common::PutBE16(next.data(), static_cast<uint16_t>(next.size() - 2));
          Common::PutBE16(next.data() + 6, static_cast<uint16_t>(Common::GetBE16(next.data() + 6) + 1));
          insert(next);
          break;
        }
        case 2:
          if (model.size() > 1 && model.count(at)) {
            ASSERT_TRUE(rig.tree->DeleteRecord(at.data()));
            model.erase(at);
          }
          break;
        default: {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          ASSERT_TRUE(rig.tree->DeleteRecord(it->first.data()));
          model.erase(it);
        }
      }
    }
    EXPECT_GE(ends, 2u) << "the walk went round the tree";
    rig.Check(model, "after the walk");
  }
}

}  // namespace
