// The matching of two portion layers against the plain rule it stands for:
// each portion of the second layer pairs with the lowest id of the first
// that is the same portion. Seeded random layers of every location kind,
// decorated or not, and counts of the comparisons as the layers grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/md/md_live_device.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace {

using namespace Fdisk;
using Platform::DiskRange;

// Checks PS::PlainDriver::MatchPortions in two ways: its result must equal that of Pairwise, a
// plain double loop, and its comparison counter must stay within a linear bound. LayerMaker draws
// both layers of a round from one generator and hands its table locations the same QuietDisk, so
// portions of different layers can be equal. Since each draw moves that generator on, adding,
// removing or reordering a draw changes the layers that follow it. The growth test builds its
// layers by hand instead, so that each portion has exactly one partner.
class QuietDisk : public SimpleDisk {
 public:
  QuietDisk() { SetGeometry(512, (uint64_t(1) << 32) - 1, Locus{63, 255, 0}); }
  // Reports success without touching the buffer, so no location may depend on sectors read from
  // this disk.
  Common::Error IoOp(DiskOp, uint64_t, void*, uint64_t) override { return Common::Error(); }
};

// A plain location of a kind of its own, compared by its start alone.
class StartOnlyLocation : public PS::PlainLocation {
 public:
  explicit StartOnlyLocation(uint64_t start) : PS::PlainLocation(start, 1, 0) {}
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new StartOnlyLocation(*this)); }
  // Accepts any class derived from PlainLocation and ignores its length, so start 5 here equals
  // PlainLocation(5, 8, 0). With the operands swapped the other class's operator decides, so which
  // layer stands on the left can matter.
  bool operator==(const Location& other) const override {
    const PS::PlainLocation* plain = dynamic_cast<const PS::PlainLocation*>(&other);
    return plain != nullptr && plain->GetStart() == GetStart();
  }
};

// The rule itself: every pair tried.
PS::Driver::PortionIdMap Pairwise(const PS::PortionMap& a, const PS::PortionMap& b, bool differentOnly,
                                  const std::function<bool(const PS::Portion&)>& only) {
  PS::Driver::PortionIdMap result;
  for (const auto& bEntry : b) {
    // An empty function admits every portion; a set one must admit both sides of a pair.
    if (only && !only(bEntry.second)) continue;
    for (const auto& aEntry : a) {
      if (only && !only(aEntry.second)) continue;
      if (aEntry.second.IsFree() != bEntry.second.IsFree() ||
          !(aEntry.second.GetLocation() == bEntry.second.GetLocation()))
        continue;
      // The same-id pair is dropped, yet the scan still ends. With equal portions at ids 3 and 5
      // of a and at 3 of b, differentOnly yields nothing, not 5 to 3. When several portions of b
      // match one of a, the assignment keeps the last of them.
      if (!(differentOnly && aEntry.first == bEntry.first)) result[aEntry.first] = bEntry.first;
      // Ending at the first hit gives the lowest id only because the layer is walked in id order.
      break;
    }
  }
  return result;
}

class LayerMaker {
 public:
  // The spread must not be zero, since Pick divides by it.
  explicit LayerMaker(uint32_t seed, uint32_t spread) : random_(seed), spread_(spread) {}

  PS::PortionMap Layer(uint32_t count) {
    PS::PortionMap layer;
    for (uint32_t i = 0; i < count; ++i) {
      // For a count of 40 the ids run from 1 to 81. Repeats are possible, so a layer may hold
      // fewer than count portions, with gaps between ids.
      const uint32_t id = 1 + random_() % (count * 2 + 1);
      // emplace leaves an existing entry alone, so without the erase a repeated id would keep its
      // older portion.
      layer.erase(id);
      layer.emplace(id, MakePortion(id));
    }
    return layer;
  }

 private:
  // Yields 0 to spread - 1; a smaller spread makes equal locations more frequent.
  uint64_t Pick() { return random_() % spread_; }

  std::unique_ptr<PS::Portion::Location> Location() {
    // Values 0 to 9 have cases of their own and 10 falls to the default, so a new kind needs a
    // larger modulus too.
    const uint32_t kind = random_() % 11;
    const uint64_t x = Pick();
    const uint64_t y = Pick() % 3;
    const uint32_t lower = uint32_t(Pick() % 2);
    switch (kind) {
      case 0:
        return std::unique_ptr<PS::Portion::Location>(new PS::PlainLocation(x, 8 + y, lower));
      case 1:
        return std::unique_ptr<PS::Portion::Location>(
            new PS::MbrLocation(DiskRange(lower, x, 8 + y), lower, 8 + y, x, 0x07, 1, disk_, 0, 0, 0));
      case 2:
        return std::unique_ptr<PS::Portion::Location>(new PS::GptLocation(
            lower, lower, x, 8 + y, Common::Guid(), Common::Guid(), Common::Guid(), disk_, 0, u""));
      case 3:
        return std::unique_ptr<PS::Portion::Location>(
            new PS::ApplePTLocation(lower, lower, x, 8 + y, "Apple_HFS", "", disk_));
      case 4: {
        PS::LdmLocation::ExtentMap extents;
        // One extent when y is 0 or 2, two when it is 1: x = 5, y = 1, lower = 0 gives disk 0 from
        // 5 and disk 1 from 6, each 9 long.
        for (uint32_t i = 0; i <= y % 2; ++i) {
          PS::LdmLocation::Extent extent;
          extent.diskId = lower + i;
          extent.start = x + i;
          extent.length = 8 + y;
          // Fields the equality does not read.
          extent.wide = random_() % 4;
          extents.emplace(i, extent);
        }
        return std::unique_ptr<PS::Portion::Location>(
            new PS::LdmLocation(extents, WiseObject<SimpleDisk>(), uint8_t(random_() % 2), 0));
      }
      case 5:
        return std::unique_ptr<PS::Portion::Location>(new PS::RawLocation(InternalID(uint32_t(x % 8) + 1), 2048));
      case 6: {
        // Members repeated and shuffled: equality is by the set of them.
        std::vector<PS::MDMember> members;
        for (uint32_t i = 0; i < 1 + y; ++i) {
          PS::MDMember member;
          member.index = int32_t(random_() % 4);
          member.start = (x + i) % spread_;
          member.size = 64;
          member.diskId = lower;
          members.push_back(member);
          if (random_() % 3 == 0) members.push_back(member);
        }
        // The standard leaves the algorithm of std::shuffle open, so a seed may give other layers
        // under another standard library.
        std::shuffle(members.begin(), members.end(), random_);
        return std::unique_ptr<PS::Portion::Location>(new PS::MDLocation(Common::Guid(), 1, members));
      }
      case 7: {
        MD::LiveMdDevice device;
        device.major = 9;
        device.minor = uint32_t(x % 6);
        device.size = random_() % 2;
        return std::unique_ptr<PS::Portion::Location>(new PS::MDLiveLocation(device));
      }
      case 8:
        return std::unique_ptr<PS::Portion::Location>(new PS::MissingLocation(uint32_t(x % 4), 1));
      case 9:
        return std::unique_ptr<PS::Portion::Location>(new StartOnlyLocation(x));
      default: {
        // A decorated table entry or whole disk.
        const std::unique_ptr<PS::Portion::Location> inner =
            y == 0 ? std::unique_ptr<PS::Portion::Location>(new PS::RawLocation(InternalID(uint32_t(x % 8) + 1), 2048))
                   : std::unique_ptr<PS::Portion::Location>(new PS::GptLocation(
                         lower, lower, x, 8 + y, Common::Guid(), Common::Guid(), Common::Guid(), disk_, 0, u""));
        const SimpleDiskDecorated device(disk_);
        return std::unique_ptr<PS::Portion::Location>(new PS::LocationDecorated(*inner, device));
      }
    }
  }

  PS::Portion MakePortion(uint32_t id) {
    // About one portion in 40 comes from the constructor that takes neither the id nor a location
    // drawn here.
    if (random_() % 40 == 0) return PS::Portion(uint32_t(random_() % 2));
    // Drawn in a statement of its own, because the evaluation order of the arguments below is
    // unspecified and Location() draws as well.
    const uint32_t free = random_() % 4 == 0 ? 1u : 0u;
    return PS::Portion(InternalID(id), 7, free, Location());
  }

  std::mt19937 random_;
  uint32_t spread_;
  WiseObject<SimpleDisk> disk_{new QuietDisk()};
};

TEST(PortionMatching, PairsAsTheRuleOnRandomLayers) {
  const std::function<bool(const PS::Portion&)> notFree = [](const PS::Portion& portion) { return !portion.IsFree(); };
  for (const uint32_t spread : {3u, 12u, 200u}) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      // The multiplier exceeds the largest spread, so no two rounds start from the same generator
      // seed.
      LayerMaker maker(seed * 104729 + spread, spread);
      const PS::PortionMap a = maker.Layer(40);
      const PS::PortionMap b = maker.Layer(40);
      for (const bool differentOnly : {false, true}) {
        for (const auto& only : {std::function<bool(const PS::Portion&)>(), notFree}) {
          ASSERT_EQ(PS::PlainDriver::MatchPortions(a, b, differentOnly, only), Pairwise(a, b, differentOnly, only))
              << "spread " << spread << " seed " << seed << " differentOnly " << differentOnly << " only "
              << bool(only);
          // The rule is not symmetric: the lowest id is sought in the first layer, so swapping the
          // layers can change the pairs.
          ASSERT_EQ(PS::PlainDriver::MatchPortions(b, a, differentOnly, only), Pairwise(b, a, differentOnly, only))
              << "reversed, spread " << spread << " seed " << seed;
        }
      }
    }
  }
}

// Dynamic volumes, md arrays and whole disks, all unalike: each portion of
// the second layer is compared with its own match alone.
TEST(PortionMatching, ComparisonsGrowWithTheLayers) {
  // Trying every pair would take 4000 * 4001 / 2 = 8,002,000 comparisons on the largest of these
  // mirrored layers, against the 4000 allowed.
  for (const uint32_t count : {100u, 1000u, 4000u}) {
    PS::PortionMap a;
    for (uint32_t i = 1; i <= count; ++i) {
      std::unique_ptr<PS::Portion::Location> location;
      if (i % 3 == 0) {
        PS::LdmLocation::ExtentMap extents;
        // The start is the loop's own number, so no two dynamic volumes are equal; the other two
        // kinds use it likewise.
        extents[0].start = i;
        extents[0].length = 8;
        location.reset(new PS::LdmLocation(extents, WiseObject<SimpleDisk>(), 0, 0));
      } else if (i % 3 == 1) {
        PS::MDMember member;
        member.start = i;
        member.size = 8;
        location.reset(new PS::MDLocation(Common::Guid(), 1, {member}));
      } else {
        location.reset(new PS::RawLocation(InternalID(i), 2048));
      }
      a.emplace(i, PS::Portion(InternalID(i), 7, 0, std::move(location)));
    }
    PS::PortionMap b;
    // Mirrors the ids, so that for 100 portions id 1 becomes 100, and pairing by equal id or
    // position would fail.
    for (const auto& entry : a) b.emplace(count + 1 - entry.first, entry.second);
    // The counter is a running total, so only the difference across the call is meaningful.
    const uint64_t before = PS::PlainDriver::PortionComparisons();
    const PS::Driver::PortionIdMap pairs = PS::PlainDriver::MatchPortions(a, b, false);
    EXPECT_LE(PS::PlainDriver::PortionComparisons() - before, uint64_t(count)) << count;
    // The loop below checks only pairs that are present; the size shows that none is missing.
    ASSERT_EQ(pairs.size(), count);
    for (const auto& pair : pairs) EXPECT_EQ(pair.second, count + 1 - pair.first);
  }
}

}  // namespace
