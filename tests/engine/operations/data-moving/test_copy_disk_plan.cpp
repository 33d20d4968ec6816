// The plan of a disk copy over scripted copies and entries: lengths held
// to their file systems' bounds and the rest shared in proportion, the
// fixed-size copies first in a proportional copy, and the placement that
// starts again at the first target entry for every copy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/operations/data-moving/copy_disk_testing.h"
#include "tests/support/error_testing.h"

namespace {

using namespace CopyDiskTesting;
using TestSupport::CodeOf;

constexpr uint32_t kNotEnoughSpace = 0x103003;

TEST(CopyDiskPlan, LengthsAreHeldToTheirBoundsAndTheRestIsShared) {
  struct Bounds {
    uint64_t size, minSize, maxSize;
  };
  struct Case {
    const char* name;
    double factor;
    std::vector<Bounds> copies;
    uint32_t code;
    std::vector<uint32_t> clamps;
    std::vector<uint64_t> lengths;
  };
  const std::vector<Case> cases{
      {"a length equal to the minimum is held", 1.0, {{100, 100, 200}}, 0, {1}, {100}},
      {"a length equal to the maximum is not held", 1.0, {{100, 50, 100}}, 0, {0}, {100}},
      {"a length above the maximum is held there", 1.0, {{100, 10, 80}}, 0, {2}, {80}},
      {"a partition below its minimum is raised to it", 0.5, {{80, 90, 200}, {400, 0, 1000}}, 0, {1, 0}, {90, 150}},
      // 1.5 of 300 is 450: the fixed copy keeps 200, the other takes the
      // remaining 250 above nothing but its minimum of 20.
      {"the proportion shares what the held copies leave", 1.5, {{100, 20, 1000}, {200, 200, 200}}, 0, {0, 1},
       {250, 200}},
      // No copy can change: nothing to share, and no factor is formed.
      {"every copy held", 1.0, {{100, 100, 100}, {50, 50, 50}}, 0, {1, 1}, {100, 50}},
      {"held lengths above the target total", 0.5, {{100, 100, 100}}, kNotEnoughSpace, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops::CopyPlan plan;
    uint64_t total = 0;
    for (const Bounds& b : c.copies) {
      plan.push_back(Planned(b.size, b.minSize, b.maxSize, c.factor));
      total += b.size;
    }
    const uint64_t target = Steps::ToLength(static_cast<double>(total) * c.factor);
    ASSERT_EQ(CodeOf([&] { Steps::FitToBounds(plan, target); }), c.code);
    if (c.code != 0) continue;
    std::vector<uint32_t> clamps;
    std::vector<uint64_t> lengths;
    for (const Ops::PlannedCopy& copy : plan) {
      clamps.push_back(copy.clamp);
      EXPECT_TRUE(std::isfinite(copy.ratio));
      // A ratio may fall a hair short of its length in double precision.
      lengths.push_back(Steps::ToLength(copy.ratio * static_cast<double>(copy.sourceLocation.GetSize()) + 1e-6));
    }
    EXPECT_EQ(clamps, c.clamps);
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(CopyDiskPlan, AnEmptyPlanAndDegenerateNumbersStayDefined) {
  Ops::CopyPlan empty;
  EXPECT_EQ(CodeOf([&] { Steps::FitToBounds(empty, 0); }), 0u);
  EXPECT_TRUE(empty.empty());
  struct Case {
    double value;
    uint64_t length;
  };
  for (const Case& c : std::vector<Case>{{-1.0, 0}, {std::nan(""), 0}, {0.9, 0}, {41.99, 41}, {1e30, UINT64_MAX}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Steps::ToLength(c.value), c.length);
  }
  EXPECT_EQ(Steps::StartingRatio(0, 0, 2.0), 1.0);
  EXPECT_EQ(Steps::StartingRatio(100, 40, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(Steps::StartingRatio(100, 40, 2.0), 1.6);
}

TEST(CopyDiskPlan, AProportionalCopyPutsTheFixedSizeCopiesFirst) {
  struct Case {
    const char* name;
    bool proportional;
    std::vector<bool> fixed;
    std::vector<size_t> order;
  };
  const std::vector<Case> cases{
      {"proportional", true, {false, true, false, true}, {1, 3, 0, 2}},
      {"as the source lies", false, {false, true, false, true}, {0, 1, 2, 3}},
      {"one copy", true, {false}, {0}},
      {"all fixed keep their order", true, {true, true, true}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops::CopyPlan plan;
    std::vector<ObjectHandle> sources;
    for (bool fixed : c.fixed) {
      plan.push_back(Planned(100, fixed ? 100 : 10, fixed ? 100 : 1000));
      sources.push_back(plan.back().source);
    }
    Steps::OrderPlan(plan, c.proportional);
    std::vector<size_t> order;
    for (const Ops::PlannedCopy& copy : plan)
      for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i] == copy.source) order.push_back(i);
    EXPECT_EQ(order, c.order);
  }
}

TEST(CopyDiskPlan, EachCopyIsTriedFromTheFirstEntryAndTakesTheFirstThatFits) {
  const ObjectHandle device = NewHandle();
  Ops::EntryList entries{Entry({Space(device, 0, 100)}), Entry({}), Entry({Space(device, 1000, 1000)})};
  const ObjectHandle small = entries.front().portion, none = (++entries.begin())->portion,
                     large = entries.back().portion;
  Ops::CopyPlan plan{Planned(500, 500, 500), Planned(50, 50, 50), Planned(60, 60, 60)};
  FrontPlacer placer;
  Steps::PlaceCopies(plan, entries, std::ref(placer));

  struct Expected {
    ObjectHandle target;
    uint64_t start;
    uint64_t leftAfter;  // what the entry offered the next copy
  };
  // The large copy skips the small entry; the next starts again there and
  // fits; the third no longer fits there and goes after the first.
  const std::vector<Expected> expected{{large, 1000, 500}, {small, 0, 50}, {large, 1500, 440}};
  size_t i = 0;
  for (const Ops::PlannedCopy& copy : plan) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copy.target, expected[i].target);
    ASSERT_EQ(copy.targetLocation.GetRecords().size(), 1u);
    EXPECT_EQ(copy.targetLocation.GetRecords().front().start, expected[i].start);
    EXPECT_EQ(Length(copy.freeSpaces), expected[i].leftAfter);
    ++i;
  }
  // An entry without spaces is never offered a copy; the planned length is
  // what each trial asks.
  std::vector<std::string> trials;
  for (const Tried& t : placer.tried) {
    EXPECT_NE(t.entry, none);
    trials.push_back((t.entry == small ? "small " : "large ") + std::to_string(t.length));
  }
  EXPECT_EQ(trials, (std::vector<std::string>{"small 500", "large 500", "small 50", "small 60", "large 60"}));
  EXPECT_EQ(Length(entries.front().spaces), 50u);
  EXPECT_EQ(Length(entries.back().spaces), 440u);

  Ops::CopyPlan tooLarge{Planned(5000, 5000, 5000)};
  EXPECT_EQ(CodeOf([&] { Steps::PlaceCopies(tooLarge, entries, std::ref(placer)); }), kNotEnoughSpace);
  EXPECT_FALSE(tooLarge.front().target.IsValid());
}

}  // namespace
