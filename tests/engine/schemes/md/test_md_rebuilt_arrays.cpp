// The arrays found again keep their old portion ids: the matching of a
// rebuilt layer against the one before, checked against the plain rule on
// seeded random layers, and counts of the comparisons as the layers grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/schemes/md/md_driver.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "engine/schemes/seen_location.h"

namespace {

using namespace Fdisk;

// Portions made by LayerMaker carry either this id or kDriver + 1, so the random layers also hold
// arrays that the matching has to pass over.
constexpr uint32_t kDriver = 7;

// The rule itself: every earlier portion tried for each rebuilt array.
std::vector<std::pair<uint32_t, uint32_t>> Pairwise(const PS::PortionMap& rebuilt, const PS::PortionMap& previous,
                                                    uint32_t driverId) {
  // Each pair is (rebuilt id, earlier id), listed in the order the rebuilt layer is walked.
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  std::set<uint32_t> taken;
  for (const auto& entry : rebuilt) {
    const PS::MDLocation* md = PS::Detail::SeenLocation<PS::MDLocation>(entry.second);
    // The driver is asked of the rebuilt portion alone; an earlier portion of another driver can
    // still be matched.
    if (md == nullptr || entry.second.GetDriverId() != driverId) continue;
    for (const auto& old : previous) {
      const PS::MDLocation* before = PS::Detail::SeenLocation<PS::MDLocation>(old.second);
      // An earlier id is free when no rebuilt portion uses it and no array before this one has
      // claimed it, so two equal arrays cannot end up with the same old id.
      if (before == nullptr || !(*before == *md) || rebuilt.count(old.first) != 0 || taken.count(old.first) != 0)
        continue;
      moves.emplace_back(entry.first, old.first);
      taken.insert(old.first);
      break;
    }
  }
  return moves;
}

class LayerMaker {
 public:
  LayerMaker(uint32_t seed, uint32_t spread) : random_(seed), spread_(spread) {}

  PS::PortionMap Layer(uint32_t count) {
    PS::PortionMap layer;
    for (uint32_t i = 0; i < count; ++i) {
      // For 30 portions the ids fall in 1 to 90, few enough that two layers share some, which
      // brings the rule about ids still in use into play.
      const uint32_t id = 1 + random_() % (count * 3);
      // An id drawn twice keeps its later portion, since emplace alone would leave the first in
      // place; a layer can therefore hold fewer than `count` portions.
      layer.erase(id);
      layer.emplace(id, MakePortion(id));
    }
    return layer;
  }

  // Arrays that are all unalike, ids 1.. in `rebuilt` and count+1.. before.
  static std::pair<PS::PortionMap, PS::PortionMap> Unalike(uint32_t count) {
    PS::PortionMap rebuilt, previous;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<PS::MDMember> members(2);
      members[0].start = i;
      members[1].start = i;
      members[1].diskId = 1;
      members[0].size = members[1].size = 64;
      const PS::MDLocation location(Common::Guid(), 5, members);
      // Both layers get a clone of the same location, so each rebuilt array has exactly one equal:
      // with a count of 200, id 1 matches id 201.
      rebuilt.emplace(i + 1, PS::Portion(InternalID(i + 1), kDriver, 0, location.Clone()));
      previous.emplace(count + i + 1, PS::Portion(InternalID(count + i + 1), kDriver, 0, location.Clone()));
    }
    return {rebuilt, previous};
  }

 private:
  PS::Portion MakePortion(uint32_t id) {
    const uint32_t driver = random_() % 4 == 0 ? kDriver + 1 : kDriver;
    if (random_() % 6 == 0)
      return PS::Portion(InternalID(id), driver, 0,
                         std::unique_ptr<PS::Portion::Location>(new PS::PlainLocation(random_() % spread_, 8, 0)));
    // Members repeated and shuffled: an array is the set of its places.
    std::vector<PS::MDMember> members;
    const uint64_t x = random_() % spread_;
    // The bound is drawn again at every test: the first member is certain, a second follows in
    // about two of three cases, and there are at most three.
    for (uint32_t i = 0; i < 1 + random_() % 3; ++i) {
      PS::MDMember member;
      member.index = int32_t(random_() % 4);
      // Starts wrap within the spread, so a spread of 2 with x = 1 gives 1, 0, 1.
      member.start = (x + i) % spread_;
      member.size = 64;
      member.diskId = random_() % 2;
      members.push_back(member);
      if (random_() % 3 == 0) members.push_back(member);
    }
    std::shuffle(members.begin(), members.end(), random_);
    return PS::Portion(InternalID(id), driver, 0,
                       std::unique_ptr<PS::Portion::Location>(new PS::MDLocation(Common::Guid(), 5, members)));
  }

  std::mt19937 random_;
  uint32_t spread_;
};

TEST(MdRebuiltArrays, MatchAsTheRuleOnRandomLayers) {
  for (const uint32_t spread : {2u, 6u, 100u}) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      LayerMaker maker(seed * 6151 + spread, spread);
      const PS::PortionMap rebuilt = maker.Layer(30);
      const PS::PortionMap previous = maker.Layer(30);
      // The lists are compared in order, so the matching must choose the same earlier portion as
      // the rule and also report the moves in the same sequence.
      ASSERT_EQ(MD::MatchRebuiltArrays(rebuilt, previous, kDriver), Pairwise(rebuilt, previous, kDriver))
          << "spread " << spread << " seed " << seed;
    }
  }
}

TEST(MdRebuiltArrays, ComparisonsGrowWithTheLayers) {
  for (const uint32_t count : {200u, 1000u}) {
    const auto layers = LayerMaker::Unalike(count);
    // The counter runs on between calls, so its value is taken first and the difference is
    // checked.
    const uint64_t before = MD::RebuiltArrayComparisons();
    const auto moves = MD::MatchRebuiltArrays(layers.first, layers.second, kDriver);
    EXPECT_EQ(moves.size(), count);
    // One comparison per array is demanded. Trying every earlier portion in id order would take 1
    // + 2 + ... + 200 = 20100 comparisons for 200 arrays.
    EXPECT_EQ(MD::RebuiltArrayComparisons() - before, count) << count;
  }
}

}  // namespace
