// Spreading copied partitions over target disks of other sizes: the
// assignment search against trying every assignment, and the sizing of the
// partitions on one disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "filecopy/copy_data_processor.h"

namespace {

using Fdisk::CopyDataProcessor;
using Layout = Fdisk::CopyDataProcessor::Layout;
using PlacementItem = Fdisk::CopyDataProcessor::Item;
using Proportional = Fdisk::CopyDataProcessor::Proportional;

PlacementItem Item(uint64_t size, bool scalable = false, uint64_t minimum = 0, uint64_t maximum = 0) {
  PlacementItem item;
  item.size = size;
  item.scalable = scalable;
  item.minSize = minimum;
  item.maxSize = maximum;
  return item;
}

CopyDataProcessor::Problem* NewProblem(const std::vector<uint64_t>& capacities, const std::vector<PlacementItem>& items) {
  std::unique_ptr<CopyDataProcessor::Problem> problem(new CopyDataProcessor::Problem());
  for (uint64_t capacity : capacities) problem->spaces.push_back(CopyDataProcessor::Space{capacity, nullptr});
  problem->items = items;
  return problem.release();
}

std::unique_ptr<Proportional> Processor(const std::vector<uint64_t>& capacities,
                                        const std::vector<PlacementItem>& items) {
  std::unique_ptr<Proportional> processor(new Proportional());
  processor->SetProblem(NewProblem(capacities, items));
  return processor;
}

// Every one of the D^P assignments, item 0 changing slowest.
void TryAll(const Proportional& processor, CopyDataProcessor::Assignment& a, uint32_t i,
            CopyDataProcessor::Assignment& best, double& bestScore) {
  const auto& model = *processor.GetProblem();
  if (i < model.items.size()) {
    for (uint32_t d = 0; d < model.spaces.size(); ++d) {
      a[i] = d;
      TryAll(processor, a, i + 1, best, bestScore);
    }
    return;
  }
  if (!processor.IsFeasible(a)) return;
  const double s = processor.GetAverageScore(a);
  if (std::fabs(1 - bestScore) > std::fabs(1 - s)) {
    best = a;
    bestScore = s;
  }
}

struct Found {
  CopyDataProcessor::Assignment best;
  double score;
};

Found Search(const Proportional& processor) {
  const size_t items = processor.GetProblem()->items.size();
  CopyDataProcessor::Assignment a(items, 0);
  Found found{CopyDataProcessor::Assignment(items, 0), Proportional::kNoScore};
  processor.SearchAssignment(a, 0, found.best, found.score);
  return found;
}

Found Exhaustive(const Proportional& processor) {
  const size_t items = processor.GetProblem()->items.size();
  CopyDataProcessor::Assignment a(items, 0);
  Found found{CopyDataProcessor::Assignment(items, 0), Proportional::kNoScore};
  TryAll(processor, a, 0, found.best, found.score);
  return found;
}

TEST(ProportionalAssignment, TheAssignmentNearestToEachDisksShareWins) {
  struct Case {
    const char* what;
    std::vector<uint64_t> capacities;
    std::vector<PlacementItem> items;
    CopyDataProcessor::Assignment best;
    double score;
  };
  const std::vector<Case> cases{
      {"one disk takes everything", {1000}, {Item(10), Item(20), Item(30)}, {0, 0, 0}, 1.0},
      {"shares of 100 and 300", {100, 300}, {Item(10), Item(30)}, {0, 1}, 1.0},
      // The item of 30 cannot go on a disk that cannot hold its minimum.
      {"a minimum the small disk cannot hold", {100, 300}, {Item(30, true, 120), Item(10)}, {1, 0}, 1.0},
      // Its share lies on the small disk, which cannot hold its minimum.
      {"infeasible where the score would be best", {100, 300}, {Item(10, true, 101), Item(30)}, {1, 1}, 2.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<Proportional> processor = Processor(c.capacities, c.items);
    const Found found = Search(*processor);
    EXPECT_EQ(found.best, c.best);
    EXPECT_DOUBLE_EQ(found.score, c.score);
    const Found all = Exhaustive(*processor);
    EXPECT_EQ(found.best, all.best);
    EXPECT_EQ(found.score, all.score);
  }
  // Nothing feasible: the best score stays as it was; minimums whose sum
  // passes 64 bits exceed every capacity.
  const Found none = Search(*Processor({100}, {Item(10, true, 200)}));
  EXPECT_EQ(none.score, Proportional::kNoScore);
  const std::unique_ptr<Proportional> huge =
      Processor({UINT64_MAX}, {Item(10, true, uint64_t{1} << 63), Item(10, true, uint64_t{1} << 63)});
  EXPECT_EQ(Search(*huge).score, Proportional::kNoScore);
  EXPECT_EQ(Exhaustive(*huge).score, Proportional::kNoScore);
  // No problem set: nothing is searched.
  CopyDataProcessor::Assignment a;
  CopyDataProcessor::Assignment best;
  double score = Proportional::kNoScore;
  Proportional().SearchAssignment(a, 0, best, score);
  EXPECT_EQ(score, Proportional::kNoScore);
}

TEST(ProportionalAssignment, ThePrunedSearchAnswersWhatTryingEveryAssignmentAnswers) {
  std::mt19937_64 random(20261227);
  for (int round = 0; round < 600; ++round) {
    const uint32_t disks = 1 + random() % 4;
    // Up to 3^9 assignments, enough for heads and tails of several items.
    const uint32_t items = random() % (disks <= 3 ? 10 : 7);
    std::vector<uint64_t> capacities;
    for (uint32_t d = 0; d < disks; ++d) capacities.push_back(1 + random() % (round % 3 == 0 ? 4 : 1000));
    std::vector<PlacementItem> list;
    for (uint32_t i = 0; i < items; ++i) {
      // Few distinct sizes make many equal scores, where the first visited
      // must win.
      const uint64_t size = round % 2 == 0 ? 1 + random() % 3 : random() % 400;
      const bool resizable = random() % 2 == 0;
      list.push_back(Item(size, resizable, random() % 3 == 0 ? random() % 500 : 0));
    }
    const std::unique_ptr<Proportional> processor = Processor(capacities, list);
    const Found pruned = Search(*processor);
    const Found all = Exhaustive(*processor);
    ASSERT_EQ(pruned.best, all.best) << "round " << round;
    ASSERT_EQ(std::memcmp(&pruned.score, &all.score, sizeof(double)), 0) << "round " << round;
  }
}

TEST(ProportionalAssignment, ASearchFromAPartialAssignmentKeepsItsFirstItems) {
  const std::unique_ptr<Proportional> processor = Processor({100, 300}, {Item(30), Item(10), Item(40)});
  CopyDataProcessor::Assignment a{0, 0, 0};
  CopyDataProcessor::Assignment best(3, 0);
  double score = Proportional::kNoScore;
  processor->SearchAssignment(a, 1, best, score);
  EXPECT_EQ(best[0], 0u);
  EXPECT_EQ(best, (CopyDataProcessor::Assignment{0, 1, 1}));
}

std::vector<uint64_t> Sizes(const Layout& layout) {
  std::vector<uint64_t> sizes;
  for (const PlacementItem& item : layout.items) sizes.push_back(item.size);
  return sizes;
}
std::vector<uint64_t> Starts(const Layout& layout) {
  std::vector<uint64_t> starts;
  for (const PlacementItem& item : layout.items) starts.push_back(item.start);
  return starts;
}

// Notes the start of every item it is shown and its own destruction; its
// answer, false, is not used.
struct Recorder : CopyDataProcessor::ITestbed {
  struct Seen {
    std::vector<uint64_t> starts;
    int destroyed = 0;
  };
  explicit Recorder(Seen& seen) : seen(seen) {}
  ~Recorder() override { ++seen.destroyed; }
  bool Test(PlacementItem& item) override {
    seen.starts.push_back(item.start);
    return false;
  }
  Seen& seen;
};

TEST(ProportionalSizing, ScalableItemsAreScaledByOneFactorWithinTheirBoundsFromTheSpacesStart) {
  struct Case {
    const char* what;
    Layout layout;
    uint32_t pass;
    bool fits;
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> starts;
  };
  const std::vector<Case> cases{
      {"factor 2", {1000, nullptr, {Item(200), Item(100, true), Item(300, true)}}, 0, true, {200, 200, 600},
       {63, 263, 463}},
      // A space at 2048: laid out from it, the last item ending at its last
      // sector, 2048 + 1000 - 1.
      {"factor 2 in a space at 2048", {1000, nullptr, {Item(200), Item(100, true), Item(300, true)}, 2048}, 0, true,
       {200, 200, 600}, {2048, 2248, 2448}},
      {"the last pinned at its maximum", {1000, nullptr, {Item(200), Item(100, true), Item(300, true, 0, 400)}}, 0,
       true, {200, 200, 400}, {63, 263, 463}},
      {"the fixed items alone exceed the capacity", {1000, nullptr, {Item(800), Item(300)}}, 1, false, {800, 300},
       {0, 0}},
      // Shrunk by 1/2, the first falls below its minimum and is pinned
      // there; the second pass scales the other alone.
      {"a minimum pins in the first pass", {500, nullptr, {Item(400, true, 300), Item(600, true)}}, 2, true,
       {300, 200}, {63, 363}},
      {"no items", {1000, nullptr, {}}, 0, true, {}, {}},
      // Scalable items of no size have no factor: they only meet their
      // minimums.
      {"scalable items of no size", {100, nullptr, {Item(0, true, 10), Item(0, true), Item(20)}}, 0, true,
       {10, 0, 20}, {63, 73, 73}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout once = c.layout;
    EXPECT_EQ(Proportional::FitPass(once), c.pass);
    Layout fitted = c.layout;
    EXPECT_EQ(Proportional::FitLayout(fitted), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(Sizes(fitted), c.sizes);
    EXPECT_EQ(Starts(fitted), c.starts);
  }
  Layout pinned{1000, nullptr, {Item(200), Item(100, true), Item(300, true, 0, 400)}};
  ASSERT_EQ(Proportional::FitPass(pinned), 0u);
  EXPECT_FALSE(pinned.items[2].scalable);
  EXPECT_TRUE(pinned.items[1].scalable);
  EXPECT_EQ(Proportional::GetScalableTotal(pinned), 200u);
}

TEST(ProportionalSizing, ThePlanBuildsOneLayoutPerSpaceAndShowsEachTestbedItsItems) {
  EXPECT_TRUE(Proportional().FitAllLayouts()) << "no layouts";
  Recorder::Seen small, large;
  const std::unique_ptr<Proportional> processor =
      Processor({200, 600}, {Item(30, true), Item(10, true), Item(40, true)});
  processor->GetProblem()->spaces[0].testbed = new Recorder(small);
  processor->GetProblem()->spaces[1].testbed = new Recorder(large);
  // 30 alone in the small space and 10 alone in it score 7/6 and 5/6, as
  // near to 1 as each other: the first visited, item 0 in space 0, wins.
  ASSERT_TRUE(processor->Process());
  const std::vector<Layout>& layouts = processor->GetSolution()->layouts;
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(Sizes(layouts[0]), std::vector<uint64_t>{200});
  EXPECT_EQ(Sizes(layouts[1]), (std::vector<uint64_t>{120, 480}));
  EXPECT_EQ(small.starts, std::vector<uint64_t>{63});
  EXPECT_EQ(large.starts, (std::vector<uint64_t>{63, 183}));

  // A minimum that pins in the first pass: the testbed sees both passes.
  Recorder::Seen twice;
  const std::unique_ptr<Proportional> pinned = Processor({500}, {Item(400, true, 300), Item(600, true)});
  pinned->GetProblem()->spaces[0].testbed = new Recorder(twice);
  ASSERT_TRUE(pinned->Process());
  EXPECT_EQ(twice.starts, (std::vector<uint64_t>{63, 363, 63, 363}));

  // Spaces that start elsewhere get their items from there.
  Recorder::Seen at2048;
  const std::unique_ptr<Proportional> spaced = Processor({600}, {Item(30, true), Item(10, true)});
  spaced->GetProblem()->spaces[0].start = 2048;
  spaced->GetProblem()->spaces[0].testbed = new Recorder(at2048);
  ASSERT_TRUE(spaced->Process());
  EXPECT_EQ(at2048.starts, (std::vector<uint64_t>{2048, 2498}));
  EXPECT_EQ(Sizes(spaced->GetSolution()->layouts[0]), (std::vector<uint64_t>{450, 150}));

  // Floors beyond all capacities are refused at once; so is a search that
  // finds nothing feasible, and a processor given no problem.
  EXPECT_FALSE(Processor({100, 100}, {Item(150), Item(60)})->Process());
  EXPECT_FALSE(Processor({100, 100}, {Item(10, true, 101)})->Process());
  EXPECT_FALSE(Proportional().Process());
  EXPECT_FALSE(CopyDataProcessor::Clone().Process());
  // A later layout that does not fit stops the fitting there.
  const std::unique_ptr<Proportional> stopped = Processor({100, 100}, {});
  stopped->GetSolution()->layouts = {Layout{100, nullptr, {Item(150)}}, Layout{100, nullptr, {Item(10, true)}}};
  EXPECT_FALSE(stopped->FitAllLayouts());
  EXPECT_EQ(stopped->GetSolution()->layouts[1].items[0].start, 0u) << "left untouched";
}

// Where each item went, (layout, position), from both processors: the
// proportional one in item order within each space, scaled to fill it from
// its start; the clone's all in the first layout at their own starts and
// sizes whatever the capacity. Every item's other fields travel with it.
TEST(ProcessorPlacement, EachItemIsFoundByItsLayoutAndPosition) {
  using Placement = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;
  using Lists = std::vector<std::vector<uint64_t>>;
  struct Row {
    const char* name;
    bool clone;
    std::vector<CopyDataProcessor::Space> spaces;
    std::vector<PlacementItem> items;
    bool planned;
    Placement placement;
    Lists sizes;
    Lists starts;
  } const rows[] = {
      {"one space takes every item", false, {{4000}}, {Item(100, true), Item(300, true)}, true,
       {{0, {0, 0}}, {1, {0, 1}}}, {{1000, 3000}}, {{63, 1063}}},
      // (0, 1) scores exactly 1: each item fills its own space.
      {"1000 and 3000", false, {{1000}, {3000}}, {Item(100, true), Item(300, true)}, true,
       {{0, {0, 0}}, {1, {1, 0}}}, {{1000}, {3000}}, {{63}, {63}}},
      // The larger item goes to the larger, second space: item 0 is the
      // second layout's first.
      {"crossing", false, {{1000}, {3000}}, {Item(300, true), Item(100, true)}, true,
       {{0, {1, 0}}, {1, {0, 0}}}, {{1000}, {3000}}, {{63}, {63}}},
      // Equal spaces make every assignment score 1: the first enumerated,
      // both items in space 0, wins and space 1 stays empty.
      {"a tie keeps the first", false, {{100}, {100}}, {Item(10, true), Item(10, true)}, true,
       {{0, {0, 0}}, {1, {0, 1}}}, {{50, 50}, {}}, {{63, 113}, {}}},
      {"a minimum pins and the rest takes what is left", false, {{500}}, {Item(400, true, 300), Item(600, true)},
       true, {{0, {0, 0}}, {1, {0, 1}}}, {{300, 200}}, {{63, 363}}},
      // Pinned at its maximum in a pass that fits: the space is not filled.
      {"a maximum pins", false, {{1000}}, {Item(100, true, 0, 150), Item(100, true)}, true,
       {{0, {0, 0}}, {1, {0, 1}}}, {{150, 500}}, {{63, 213}}},
      {"a space at 2048", false, {{1000, nullptr, 2048}}, {Item(100, true), Item(300, true)}, true,
       {{0, {0, 0}}, {1, {0, 1}}}, {{250, 750}}, {{2048, 2298}}},
      {"minimums beyond every capacity", false, {{100}, {100}}, {Item(150), Item(60)}, false, {}, {}, {}},
      {"all sizes 0", false, {{4000}}, {Item(0, true), Item(0, true)}, false, {}, {}, {}},
      {"clone of three past the capacity", true, {{100}, {5000}},
       {Item(60, true), Item(70, true, 0, 10), Item(80, true, 90)}, true, {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 2}}},
       {{60, 70, 80}, {}}, {{2048, 2115, 2192}, {}}},
      {"clone without a space", true, {}, {Item(60, true)}, false, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CopyDataProcessor> processor;
    if (row.clone)
      processor.reset(new CopyDataProcessor::Clone());
    else
      processor.reset(new Proportional());
    std::unique_ptr<CopyDataProcessor::Problem> problem(new CopyDataProcessor::Problem());
    problem->spaces = row.spaces;
    uint64_t start = 2048;
    for (size_t i = 0; i < row.items.size(); ++i) {
      PlacementItem item = row.items[i];
      item.start = start;
      item.fsType = static_cast<uint32_t>(7 + i);
      item.primary = i % 2 == 0;
      item.flag2 = i % 2 != 0;
      start += item.size + 7;
      problem->items.push_back(item);
    }
    processor->SetProblem(problem.release());
    ASSERT_EQ(processor->Process(), row.planned);
    if (!row.planned) continue;
    const CopyDataProcessor::Solution& solution = *processor->GetSolution();
    EXPECT_EQ(solution.placement, row.placement);
    ASSERT_EQ(solution.layouts.size(), row.sizes.size());
    for (size_t t = 0; t < row.sizes.size(); ++t) {
      const Layout& layout = solution.layouts[t];
      EXPECT_EQ(layout.capacity, row.spaces[t].capacity);
      EXPECT_EQ(Sizes(layout), row.sizes[t]) << "layout " << t;
      EXPECT_EQ(Starts(layout), row.starts[t]) << "layout " << t;
      if (!row.clone && !layout.items.empty()) {
        EXPECT_LE(layout.items.back().start + layout.items.back().size, layout.start + layout.capacity)
            << "layout " << t << " ends past its space";
      }
    }
    for (const auto& entry : solution.placement) {
      const PlacementItem& given = processor->GetProblem()->items[entry.first];
      const PlacementItem& placed = solution.layouts[entry.second.first].items[entry.second.second];
      EXPECT_EQ(placed.fsType, given.fsType) << "item " << entry.first;
      EXPECT_EQ(placed.primary, given.primary) << "item " << entry.first;
      EXPECT_EQ(placed.flag2, given.flag2) << "item " << entry.first;
    }
  }
}

// A problem is the processor's once set; a space's testbed once Process has
// run, whatever it answered and however often it ran, and destroyed with the
// processor. A testbed of a problem never processed stays its builder's.
TEST(ProcessorOwnership, ProblemsAndTestbedsAreDestroyedOnceByTheirOwner) {
  struct Row {
    const char* name;
    bool clone;
    std::vector<uint64_t> capacities;
    std::vector<PlacementItem> items;
    bool planned;
  } const rows[] = {
      {"planned", false, {1000, 3000}, {Item(100, true), Item(300, true)}, true},
      {"refused before the search", false, {100, 100}, {Item(150), Item(60)}, false},
      {"no assignment scores", false, {100, 100}, {Item(0, true)}, false},
      {"clone", true, {100, 200}, {Item(60), Item(70), Item(80)}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder::Seen seen[2];
    {
      std::unique_ptr<CopyDataProcessor> processor;
      if (row.clone)
        processor.reset(new CopyDataProcessor::Clone());
      else
        processor.reset(new Proportional());
      CopyDataProcessor::Problem* problem = NewProblem(row.capacities, row.items);
      processor->SetProblem(problem);
      processor->SetProblem(problem);
      ASSERT_EQ(processor->GetProblem(), problem) << "the same problem again is kept";
      for (size_t j = 0; j < 2; ++j) problem->spaces[j].testbed = new Recorder(seen[j]);
      EXPECT_EQ(processor->Process(), row.planned);
      EXPECT_EQ(processor->Process(), row.planned) << "again";
      EXPECT_EQ(seen[0].destroyed + seen[1].destroyed, 0);
      // A new problem replaces the old one, whose testbeds were taken.
      CopyDataProcessor::Problem* next = NewProblem(row.capacities, row.items);
      processor->SetProblem(next);
      EXPECT_EQ(processor->GetProblem(), next);
      EXPECT_EQ(seen[0].destroyed + seen[1].destroyed, 0);
    }
    EXPECT_EQ(seen[0].destroyed, 1);
    EXPECT_EQ(seen[1].destroyed, 1);
  }
  Recorder::Seen kept;
  std::unique_ptr<Recorder> builders(new Recorder(kept));
  {
    const std::unique_ptr<Proportional> unprocessed = Processor({100}, {Item(10, true)});
    unprocessed->GetProblem()->spaces[0].testbed = builders.get();
  }
  EXPECT_EQ(kept.destroyed, 0);
}

}  // namespace
