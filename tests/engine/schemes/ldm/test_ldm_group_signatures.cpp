// Remembered disk-group signatures looked up through their disks, against
// the walk of the remembered list it replaces, on seeded random groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "engine/schemes/ldm/ldm_computer.h"

namespace {

using Fdisk::LdmGroupSignature;
using Fdisk::LdmGroupSignatureIndex;
using Fdisk::LdmGuidBytes;

LdmGuidBytes Guid(uint32_t n) {
  LdmGuidBytes bytes{};
  bytes[0] = uint8_t(n);
  bytes[15] = uint8_t(n >> 8);
  bytes[7] = 0x5A;
  return bytes;
}

LdmGroupSignature RandomSignature(std::mt19937& random, uint32_t groups, uint32_t disks) {
  LdmGroupSignature signature;
  signature.group = Guid(random() % groups);
  // Now and then a group with every disk missing.
  const uint32_t count = random() % 7 == 0 ? 0 : 1 + random() % 4;
  for (uint32_t i = 0; i < count; ++i) signature.disks.insert(Guid(1000 + random() % disks));
  return signature;
}

// The walk as it was: each current signature takes the first remembered
// one it matches, and that one leaves the list.
std::vector<size_t> Walk(const std::vector<LdmGroupSignature>& current, const std::vector<LdmGroupSignature>& remembered) {
  std::vector<std::pair<LdmGroupSignature, size_t>> left;
  for (size_t i = 0; i < remembered.size(); ++i) left.emplace_back(remembered[i], i);
  std::vector<size_t> taken;
  for (const LdmGroupSignature& signature : current) {
    size_t match = LdmGroupSignatureIndex::kNone;
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (!signature.Matches(it->first)) continue;
      match = it->second;
      left.erase(it);
      break;
    }
    taken.push_back(match);
  }
  return taken;
}

TEST(LdmGroupSignatures, TakesAsTheWalkOnRandomGroups) {
  struct Shape {
    uint32_t current;
    uint32_t remembered;
    uint32_t groups;
    uint32_t disks;
  };
  const Shape shapes[] = {{0, 4, 2, 4}, {4, 0, 2, 4}, {6, 6, 1, 3}, {12, 10, 3, 8}, {30, 30, 2, 60}, {40, 25, 4, 12}};
  for (const Shape& shape : shapes) {
    for (uint32_t seed = 1; seed <= 80; ++seed) {
      std::mt19937 random(seed * 7753 + shape.disks);
      std::vector<LdmGroupSignature> current;
      std::vector<LdmGroupSignature> remembered;
      for (uint32_t i = 0; i < shape.remembered; ++i)
        remembered.push_back(RandomSignature(random, shape.groups, shape.disks));
      for (uint32_t i = 0; i < shape.current; ++i) current.push_back(RandomSignature(random, shape.groups, shape.disks));
      const std::vector<size_t> expected = Walk(current, remembered);
      LdmGroupSignatureIndex index(remembered);
      for (size_t i = 0; i < current.size(); ++i)
        ASSERT_EQ(index.Take(current[i]), expected[i]) << "seed " << seed << " signature " << i;
      for (size_t i = 0; i < remembered.size(); ++i)
        EXPECT_EQ(index.IsTaken(i), std::find(expected.begin(), expected.end(), i) != expected.end());
    }
  }
}

// Groups of their own disks, remembered in the reverse order: each takes
// its own after one comparison.
TEST(LdmGroupSignatures, ComparisonsGrowWithTheGroups) {
  for (const uint32_t count : {100u, 1000u, 4000u}) {
    std::vector<LdmGroupSignature> current;
    for (uint32_t i = 0; i < count; ++i) {
      LdmGroupSignature signature;
      signature.group = Guid(i);
      for (uint32_t d = 0; d < 3; ++d) signature.disks.insert(Guid(count * (d + 1) + i));
      current.push_back(signature);
    }
    const std::vector<LdmGroupSignature> remembered(current.rbegin(), current.rend());
    LdmGroupSignatureIndex index(remembered);
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(index.Take(current[i]), count - 1 - i);
    EXPECT_LE(index.Comparisons(), uint64_t(count)) << count;
  }
}

}  // namespace
