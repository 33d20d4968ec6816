#include "tests/fsdrivers/hfsplus/support/btree_cut_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"

namespace hfsplus_test {
namespace {

using namespace hfsplus;
using Bytes = std::vector<uint8_t>;
using Records = std::map<Bytes, Bytes>;

uint32_t Be32At(const Bytes& b, size_t at) { return Common::GetBE32(b.data() + at); }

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

}  // namespace

void CheckEveryCut(const NotedFile& file, const Bytes& before, size_t& states, size_t& frees, size_t shard,
                   size_t shards) {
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

}  // namespace hfsplus_test
