// The volume index against the pairwise binding walk it replaces: the same
// volume for every portion on seeded random layouts, and matches that grow
// with the portions, not with portions times volumes.
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/volume.h"
#include "engine/platform/volume_index.h"
#include "tests/fakes/fake_volume.h"

namespace {

using Fdisk::Volume;
using Fdisk::VolumeIndex;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;

struct PortionCase {
  Volume::Extents extents;
  // A volume the portion still holds; none for an unbound portion.
  WiseObject<Volume> bound;
  bool free = false;
};

struct Layout {
  std::vector<WiseObject<Volume>> volumes;
  std::vector<PortionCase> portions;
};

// The walk as it was: every unbound portion tries every unbound volume in
// set order and takes the first that matches.
std::vector<WiseObject<Volume>> PairwiseBind(const Layout& layout) {
  std::set<WiseObject<Volume>> unbound(layout.volumes.begin(), layout.volumes.end());
  std::vector<WiseObject<Volume>> result;
  for (const PortionCase& portion : layout.portions) {
    if (portion.bound) {
      unbound.erase(portion.bound);
      result.push_back(portion.bound);
      continue;
    }
    WiseObject<Volume> taken;
    for (auto it = unbound.begin(); it != unbound.end(); ++it) {
      if (!(*it)->Matches(portion.extents, Volume::Extents())) continue;
      if (!portion.free) taken = *it;
      unbound.erase(it);
      break;
    }
    result.push_back(taken);
  }
  return result;
}

std::vector<WiseObject<Volume>> IndexedBind(const Layout& layout) {
  VolumeIndex unbound(std::set<WiseObject<Volume>>(layout.volumes.begin(), layout.volumes.end()));
  std::vector<WiseObject<Volume>> result;
  for (const PortionCase& portion : layout.portions) {
    if (portion.bound) {
      unbound.Erase(portion.bound);
      result.push_back(portion.bound);
      continue;
    }
    if (unbound.Empty()) {
      result.push_back(WiseObject<Volume>());
      continue;
    }
    const WiseObject<Volume> match = unbound.Take(portion.extents, Volume::Extents());
    result.push_back(match && !portion.free ? match : WiseObject<Volume>());
  }
  return result;
}

// Extents drawn from a small pool so that volumes share extents, portions
// of several ranges appear, and some portions match nothing.
Volume::Extents RandomExtents(std::mt19937& random, uint32_t pool) {
  Volume::Extents extents;
  const uint32_t ranges = random() % 3 == 0 ? 2 : 1;
  for (uint32_t i = 0; i < ranges; ++i) {
    const uint32_t pick = random() % pool;
    extents.insert(DiskRange(pick % 4, (pick / 4) * 2048, 2048 + (pick % 3)));
  }
  return extents;
}

Layout RandomLayout(uint32_t seed, uint32_t volumes, uint32_t portions, uint32_t pool) {
  std::mt19937 random(seed);
  Layout layout;
  for (uint32_t i = 0; i < volumes; ++i)
    layout.volumes.push_back(WiseObject<Volume>(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(), RandomExtents(random, pool))));
  for (uint32_t i = 0; i < portions; ++i) {
    PortionCase portion;
    portion.extents = RandomExtents(random, pool);
    portion.free = random() % 5 == 0;
    if (!layout.volumes.empty() && random() % 6 == 0) portion.bound = layout.volumes[random() % volumes];
    layout.portions.push_back(portion);
  }
  return layout;
}

TEST(VolumeIndex, BindsAsThePairwiseWalkOnRandomLayouts) {
  struct Shape {
    uint32_t volumes;
    uint32_t portions;
    uint32_t pool;
  };
  const Shape shapes[] = {{0, 5, 4}, {5, 0, 4}, {8, 8, 4}, {40, 30, 12}, {30, 60, 200}, {120, 120, 40}};
  for (const Shape& shape : shapes) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      const Layout layout = RandomLayout(seed * 7919 + shape.pool, shape.volumes, shape.portions, shape.pool);
      const std::vector<WiseObject<Volume>> expected = PairwiseBind(layout);
      const std::vector<WiseObject<Volume>> got = IndexedBind(layout);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].get(), expected[i].get())
            << "volumes " << shape.volumes << " portions " << shape.portions << " seed " << seed << " portion " << i;
    }
  }
}

// Every portion with its own volume, most of the volumes unmatched until
// late: the pairwise walk tries about half the volumes per portion.
TEST(VolumeIndex, MatchesGrowWithThePortions) {
  for (const uint32_t count : {100u, 1000u, 4000u}) {
    Layout layout;
    for (uint32_t i = 0; i < count; ++i) {
      const Volume::Extents extents{DiskRange(i % 16, uint64_t(i) * 4096, 4096)};
      layout.volumes.push_back(WiseObject<Volume>(new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(), extents)));
    }
    for (uint32_t i = count; i-- > 0;) layout.portions.push_back({layout.volumes[i]->GetExtents(), {}, false});
    const uint64_t before = Volume::MatchCalls();
    const std::vector<WiseObject<Volume>> got = IndexedBind(layout);
    const uint64_t calls = Volume::MatchCalls() - before;
    EXPECT_LE(calls, uint64_t(count)) << count;
    // The walk it replaces, on the same layout, for scale.
    const uint64_t pairwiseBefore = Volume::MatchCalls();
    PairwiseBind(layout);
    EXPECT_GT(Volume::MatchCalls() - pairwiseBefore, uint64_t(count) * 10) << count;
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(got[i].get(), layout.volumes[count - 1 - i].get());
  }
}

}  // namespace
