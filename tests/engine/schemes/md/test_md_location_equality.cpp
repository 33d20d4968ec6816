// Equality of md array locations against the plain rule it stands for:
// every member place (start, size, disk) of one is a place of the other,
// and the other way round; role numbers, slots and repeats do not count.
// Seeded random member lists drawn from few places, so that equal, subset
// and shuffled lists are all common.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/guid.h"
#include "engine/schemes/ps_location.h"

namespace {

using Fdisk::PS::MDLocation;
using Members = std::vector<MDLocation::Member>;

bool Pairwise(const Members& a, const Members& b) {
  auto covered = [](const Members& in, const MDLocation::Member& member) {
    for (const MDLocation::Member& candidate : in)
      if (candidate.start == member.start && candidate.size == member.size && candidate.diskId == member.diskId)
        return true;
    return false;
  };
  for (const MDLocation::Member& member : a)
    if (!covered(b, member)) return false;
  for (const MDLocation::Member& member : b)
    if (!covered(a, member)) return false;
  return true;
}

MDLocation::Member Drawn(std::mt19937& random, uint32_t places) {
  MDLocation::Member member;
  const uint32_t place = random() % places;
  // Places that share two of their three fields.
  member.start = 2048 * (place % 3);
  member.size = 4096 + (place / 3) % 2;
  member.diskId = place / 6;
  member.index = int32_t(random() % 4);
  member.number = random() % 100;
  return member;
}

TEST(MdLocationEquality, SameAsThePairwiseRuleOnRandomMembers) {
  uint32_t equal = 0, unequal = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    const uint32_t places = 1 + random() % 12;
    Members a;
    for (uint32_t n = random() % 8; n > 0; --n) a.push_back(Drawn(random, places));
    Members b;
    switch (random() % 3) {
      case 0:  // independent
        for (uint32_t n = random() % 8; n > 0; --n) b.push_back(Drawn(random, places));
        break;
      case 1:  // the same places, shuffled, some repeated
        b = a;
        for (size_t i = 0; i < a.size() && random() % 2 == 0; ++i) b.push_back(a[random() % a.size()]);
        std::shuffle(b.begin(), b.end(), random);
        for (MDLocation::Member& member : b) member.index = int32_t(random() % 4);
        break;
      default:  // one place more or less
        b = a;
        if (!b.empty() && random() % 2 == 0)
          b.erase(b.begin() + random() % b.size());
        else
          b.push_back(Drawn(random, places));
        std::shuffle(b.begin(), b.end(), random);
        break;
    }
    const MDLocation left(Common::Guid(), 5, a);
    const MDLocation right(Common::Guid(), 1, b);
    const bool expected = Pairwise(a, b);
    ASSERT_EQ(left == right, expected) << "seed " << seed;
    ASSERT_EQ(right == left, expected) << "seed " << seed;
    ++(expected ? equal : unequal);
  }
  EXPECT_GT(equal, 500u);
  EXPECT_GT(unequal, 500u);
}

// Large arrays of distinct places: a reordering is still the same array,
// a single changed size is not.
TEST(MdLocationEquality, LargeArraysCompareByPlaces) {
  std::mt19937 random(7);
  Members a;
  for (uint32_t i = 0; i < 20000; ++i) {
    MDLocation::Member member;
    member.start = 2048;
    member.size = 1 + random() % 1000;
    member.diskId = i;
    a.push_back(member);
  }
  Members b = a;
  std::shuffle(b.begin(), b.end(), random);
  EXPECT_TRUE(MDLocation(Common::Guid(), 1, a) == MDLocation(Common::Guid(), 1, b));
  b[random() % b.size()].size += 1000;
  EXPECT_FALSE(MDLocation(Common::Guid(), 1, a) == MDLocation(Common::Guid(), 1, b));
}

}  // namespace
