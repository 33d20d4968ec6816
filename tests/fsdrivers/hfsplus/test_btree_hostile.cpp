#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// A file that also notes where each write-back starts.
struct NotedFile : fakes::FakeHfsPlusSpecialFile {
  using FakeHfsPlusSpecialFile::FakeHfsPlusSpecialFile;
  void BeforeWriteBack() override { starts.push_back(log.size()); }
  std::vector<size_t> starts;
};

using Records = std::map<Bytes, Bytes>;

// Two catalog keys in the binary order: parent, then the name's units
// (big-endian, so byte order is unit order; a prefix first).
int CompareKeyBytes(const Bytes& a, const Bytes& b) {
  const int parent = std::memcmp(a.data() + 2, b.data() + 2, 4);
  if (parent != 0) return parent;
  if (std::lexicographical_compare(a.begin() + 8, a.end(), b.begin() + 8, b.end())) return -1;
  return std::lexicographical_compare(b.begin() + 8, b.end(), a.begin() + 8, a.end()) ? 1 : 0;
}

// The leaf records of a sound tree, by the format checker.
Records SoundRecords(const Bytes& image, std::string& problem) {
  const BTreeCheck::TreeReport report = BTreeCheck::CheckTree(image, 512, BTreeCheck::KeyKind::CatalogBinary);
  problem = report.error;
  Records records;
  for (const auto& leaf : report.leaves) records[leaf.first] = leaf.second;
  return records;
}

// What a reader makes of a cut state between two sound trees: "" when the
// tree opens, every record the leaf chain lists is found by a search with
// its data and a walk from its key lists the same records from there, each
// is old or new, and none both trees hold is missing.
// `stable`: the keys both hold, in the tree's order.
std::string ReadCut(const Bytes& image, const Records& before, const Records& after, const std::vector<Bytes>& stable) {
  fakes::FakeHfsPlusSpecialFile file(image);
  file.readOnly = true;
  std::string problem;
  const uint32_t code = CodeOf([&] {
    BTree tree(file, KeyOrder::kCatalogBinary);
    Records listed;
    tree.Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
      listed[Bytes(key, key + keySize)] = Bytes(data, data + dataSize);
      return listed.size() < 100000;
    });
    for (const auto& r : listed) {
      const auto old = before.find(r.first), now = after.find(r.first);
      if ((old == before.end() || old->second != r.second) && (now == after.end() || now->second != r.second))
        problem = "a record neither tree holds";
      const RecordPosition at = tree.Find(r.first.data());
      if (at.IsNull() || tree.ReadData(at) != r.second) problem = "a listed record a search misses";
    }
    // A walk from a listed key (every 32nd) starts there and goes on in
    // order over old or new records, none both trees hold left out.
    size_t i = 0;
    for (const auto& r : listed) {
      if (i++ % 32 != 0) continue;
      std::vector<Bytes> walked;
      tree.WalkFrom(r.first.data(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
        const Bytes k(key, key + keySize), d(data, data + dataSize);
        const auto old = before.find(k), now = after.find(k);
        if ((old == before.end() || old->second != d) && (now == after.end() || now->second != d))
          problem = "a walk from a key meets a record neither tree holds";
        if (!walked.empty() && CompareKeyBytes(walked.back(), k) >= 0) problem = "a walk from a key goes back";
        walked.push_back(k);
        return walked.size() < 64;
      });
      if (walked.empty() || walked.front() != r.first) {
        problem = "a walk from a key starts elsewhere";
        continue;
      }
      const std::set<Bytes> seen(walked.begin(), walked.end());
      const auto less = [](const Bytes& a, const Bytes& b) { return CompareKeyBytes(a, b) < 0; };
      const auto from = std::lower_bound(stable.begin(), stable.end(), r.first, less);
      const auto to = std::upper_bound(stable.begin(), stable.end(), walked.back(), less);
      for (auto k = from; k < to; ++k)
        if (!seen.count(*k)) problem = "a walk from a key leaves a record out";
    }
    for (const Bytes& k : stable)
      if (!listed.count(k)) problem = "a record both trees hold is missing";
  });
  if (code != 0) return "the reader fails with " + std::to_string(code);
  if (file.writes != 0) return "the reader writes";
  return problem;
}

// Which nodes the tree on `image` names (from the header: root and index
// children, the leaf chain, the last leaf, the map chain) have a clear bit in its map:
// "" when none, read from the format apart from the engine.
std::string NamedNodesTaken(const Bytes& image) {
  const uint32_t size = 512;
  const uint8_t* h = image.data() + 14;
  const uint32_t total = Common::GetBE32(h + 22);
  if (static_cast<uint64_t>(total) * size > image.size()) return "the header counts nodes past the file";
  const auto record = [&](uint32_t node, uint16_t i) {
    return image.data() + size * node + Common::GetBE16(image.data() + size * node + size - 2 - 2 * i);
  };
  const auto recordLength = [&](uint32_t node, uint16_t i) {
    const uint8_t* n = image.data() + size * node;
    return Common::GetBE16(n + size - 4 - 2 * i) - Common::GetBE16(n + size - 2 - 2 * i);
  };
  Bytes map(record(0, 2), record(0, 2) + recordLength(0, 2));
  std::vector<uint32_t> named;
  if (Common::GetBE32(h + 14) != 0) named.push_back(Common::GetBE32(h + 14));
  for (uint32_t m = Be32At(image, 0), steps = 0; m != 0; m = Be32At(image, size * m)) {
    if (m >= total || ++steps > total) return "the map chain leaves the tree";
    named.push_back(m);
    map.insert(map.end(), record(m, 0), record(m, 0) + recordLength(m, 0));
  }
  for (uint32_t n = Common::GetBE32(h + 10), steps = 0; n != 0; n = Be32At(image, size * n)) {
    if (n >= total || ++steps > total) return "the leaf chain leaves the tree";
    named.push_back(n);
  }
  // A cut may leave a node named twice (a split not yet taken from its
  // parent): each is visited once.
  std::vector<uint32_t> stack;
  std::set<uint32_t> seen;
  if (Common::GetBE32(h + 2) != 0) stack.push_back(Common::GetBE32(h + 2));
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    if (n >= total) return "an index names a node past the tree";
    if (!seen.insert(n).second) continue;
    named.push_back(n);
    const uint8_t* node = image.data() + size * n;
    if (static_cast<int8_t>(node[8]) != 0) continue;
    for (uint16_t i = 0; i < Common::GetBE16(node + 10); ++i) {
      const uint16_t keyLength = Common::GetBE16(record(n, i)) + 2;
      stack.push_back(Common::GetBE32(record(n, i) + keyLength + (keyLength & 1)));
    }
  }
  for (uint32_t n : named)
    if (n / 8 >= map.size() || !((map[n / 8] >> (7 - n % 8)) & 1)) return "node " + std::to_string(n) + " is named but free";
  return "";
}

// Every cut of the write-backs `file` logged over the tree `before`: each
// write-back starts and ends in a sound tree, and at every barrier and
// every subset of the writes after it the tree opens and reads without
// failure, old or new, and names no node its map has free. Counts the
// states tried and the write-backs that freed records.
// Shard `shard` of `shards` checks write-backs shard, shard + shards, ...
// (the seeded subsets are drawn for all, so each shard tries the states
// the whole run would); shard 0 counts the frees of every write-back,
// from the leaf counts alone where another shard checks the trees.
void CheckEveryCut(const NotedFile& file, const Bytes& before, size_t& states, size_t& frees, size_t shard = 0,
                   size_t shards = 1) {
  ASSERT_EQ(file.barrierAt.back(), file.log.size()) << "every write is behind a barrier";
  ASSERT_GT(file.Bytes().size(), before.size()) << "the file grew";
  const auto imageAt = [&](size_t landed, const std::vector<size_t>& alsoLanded) {
    Bytes image = before;
    image.resize(file.Bytes().size(), 0);
    const auto apply = [&](size_t w) {
      std::copy(file.log[w].bytes.begin(), file.log[w].bytes.end(), image.begin() + file.log[w].offset);
    };
    for (size_t w = 0; w < landed; ++w) apply(w);
    for (size_t w : alsoLanded) apply(w);
    return image;
  };
  std::mt19937 pick(85);
  std::vector<size_t> ends = file.starts;
  ends.push_back(file.log.size());
  for (size_t s = 0; s + 1 < ends.size(); ++s) {
    const bool mine = s % shards == shard;
    std::string problem;
    Records old, now;
    if (mine) {
      old = SoundRecords(imageAt(ends[s], {}), problem);
      ASSERT_EQ(problem, "") << "before write-back " << s;
      now = SoundRecords(imageAt(ends[s + 1], {}), problem);
      ASSERT_EQ(problem, "") << "after write-back " << s;
      frees += old.size() > now.size();
    } else if (shard == 0) {
      // Another shard checks that both trees are sound.
      const auto leaves = [](const Bytes& image) {
        return BTreeCheck::CheckTree(image, 512, BTreeCheck::KeyKind::CatalogBinary).leaves.size();
      };
      frees += leaves(imageAt(ends[s], {})) > leaves(imageAt(ends[s + 1], {}));
    }
    std::vector<Bytes> stable;
    for (const auto& r : old)
      if (now.count(r.first)) stable.push_back(r.first);
    std::sort(stable.begin(), stable.end(), [](const Bytes& a, const Bytes& b) { return CompareKeyBytes(a, b) < 0; });
    // The barriers inside this write-back, and the writes after each.
    std::vector<size_t> stops = {ends[s]};
    for (size_t b : file.barrierAt)
      if (b > ends[s] && b <= ends[s + 1] && b != stops.back()) stops.push_back(b);
    for (size_t k = 0; k + 1 < stops.size(); ++k) {
      const size_t n = stops[k + 1] - stops[k];
      std::vector<std::vector<size_t>> subsets;
      if (n <= 8) {
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
          subsets.emplace_back();
          for (size_t w = 0; w < n; ++w)
            if (mask & (1u << w)) subsets.back().push_back(stops[k] + w);
        }
      } else {
        for (size_t only = 0; only < n; ++only) {
          subsets.push_back({stops[k] + only});
          subsets.emplace_back();
          for (size_t w = 0; w < n; ++w)
            if (w != only) subsets.back().push_back(stops[k] + w);
        }
        for (uint32_t r = 0; r < 24; ++r) {
          subsets.emplace_back();
          for (size_t w = 0; w < n; ++w)
            if (pick() & 1) subsets.back().push_back(stops[k] + w);
        }
      }
      if (!mine) continue;
      for (const auto& landed : subsets) {
        const Bytes image = imageAt(stops[k], landed);
        std::string read = ReadCut(image, old, now, stable);
        if (read.empty()) read = NamedNodesTaken(image);
        ++states;
        ASSERT_EQ(read, "") << "write-back " << s << " after barrier " << k << " with " << landed.size() << " of "
                            << n << " writes";
      }
    }
  }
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
