// Spreading copied partitions over target disks of other sizes: the
// assignment search against trying every assignment, and the sizing of the
// partitions on one disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "filecopy/copy_data_processor.h"

namespace {

using Fdisk::CopyDataProcessor;
using Fdisk::DiskLayout;
using Fdisk::PlacementItem;
using Proportional = Fdisk::CopyDataProcessor::Proportional;

PlacementItem Item(uint64_t size, bool resizable = false, uint64_t minimum = 0, uint64_t maximum = 0) {
  PlacementItem item;
  item.size = size;
  item.resizable = resizable;
  item.minimumSize = minimum;
  item.maximumSize = maximum;
  return item;
}

Proportional Processor(const std::vector<uint64_t>& capacities, const std::vector<PlacementItem>& items) {
  Proportional processor;
  for (uint64_t capacity : capacities) processor.GetModel().disks.push_back(Fdisk::TargetDisk{capacity, nullptr});
  processor.GetModel().items = items;
  return processor;
}

// Every one of the D^P assignments, item 0 changing slowest.
void TryAll(const Proportional& processor, CopyDataProcessor::Assignment& a, uint32_t i,
            CopyDataProcessor::Assignment& best, double& bestScore) {
  const auto& model = processor.GetModel();
  if (i < model.items.size()) {
    for (uint32_t d = 0; d < model.disks.size(); ++d) {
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
  const size_t items = processor.GetModel().items.size();
  CopyDataProcessor::Assignment a(items, 0);
  Found found{CopyDataProcessor::Assignment(items, 0), Proportional::kNoScore};
  processor.SearchAssignment(a, 0, found.best, found.score);
  return found;
}

Found Exhaustive(const Proportional& processor) {
  const size_t items = processor.GetModel().items.size();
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
    const Proportional processor = Processor(c.capacities, c.items);
    const Found found = Search(processor);
    EXPECT_EQ(found.best, c.best);
    EXPECT_DOUBLE_EQ(found.score, c.score);
    const Found all = Exhaustive(processor);
    EXPECT_EQ(found.best, all.best);
    EXPECT_EQ(found.score, all.score);
  }
  // Nothing feasible: the best score stays as it was; minimums whose sum
  // passes 64 bits exceed every capacity.
  const Found none = Search(Processor({100}, {Item(10, true, 200)}));
  EXPECT_EQ(none.score, Proportional::kNoScore);
  const Proportional huge = Processor({UINT64_MAX}, {Item(10, true, uint64_t{1} << 63), Item(10, true, uint64_t{1} << 63)});
  EXPECT_EQ(Search(huge).score, Proportional::kNoScore);
  EXPECT_EQ(Exhaustive(huge).score, Proportional::kNoScore);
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
    const Proportional processor = Processor(capacities, list);
    const Found pruned = Search(processor);
    const Found all = Exhaustive(processor);
    ASSERT_EQ(pruned.best, all.best) << "round " << round;
    ASSERT_EQ(std::memcmp(&pruned.score, &all.score, sizeof(double)), 0) << "round " << round;
  }
}

TEST(ProportionalAssignment, ASearchFromAPartialAssignmentKeepsItsFirstItems) {
  const Proportional processor = Processor({100, 300}, {Item(30), Item(10), Item(40)});
  CopyDataProcessor::Assignment a{0, 0, 0};
  CopyDataProcessor::Assignment best(3, 0);
  double score = Proportional::kNoScore;
  processor.SearchAssignment(a, 1, best, score);
  EXPECT_EQ(best[0], 0u);
  EXPECT_EQ(best, (CopyDataProcessor::Assignment{0, 1, 1}));
}

std::vector<uint64_t> Sizes(const DiskLayout& layout) {
  std::vector<uint64_t> sizes;
  for (const PlacementItem& item : layout.items) sizes.push_back(item.size);
  return sizes;
}
std::vector<uint64_t> Starts(const DiskLayout& layout) {
  std::vector<uint64_t> starts;
  for (const PlacementItem& item : layout.items) starts.push_back(item.start);
  return starts;
}

struct Recorder : Fdisk::PlacementObserver {
  void OnItemPlaced(const PlacementItem& item) override { placed.push_back(item.start); }
  std::vector<uint64_t> placed;
};

TEST(ProportionalSizing, ResizableItemsAreScaledByOneFactorWithinTheirBoundsFromTheSpacesStart) {
  struct Case {
    const char* what;
    DiskLayout layout;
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
      // Resizable items of no size have no factor: they only meet their
      // minimums.
      {"resizable items of no size", {100, nullptr, {Item(0, true, 10), Item(0, true), Item(20)}}, 0, true,
       {10, 0, 20}, {63, 73, 73}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskLayout once = c.layout;
    EXPECT_EQ(Proportional::FitPass(once), c.pass);
    DiskLayout fitted = c.layout;
    EXPECT_EQ(Proportional::FitDisk(fitted), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(Sizes(fitted), c.sizes);
    EXPECT_EQ(Starts(fitted), c.starts);
  }
  DiskLayout pinned{1000, nullptr, {Item(200), Item(100, true), Item(300, true, 0, 400)}};
  ASSERT_EQ(Proportional::FitPass(pinned), 0u);
  EXPECT_FALSE(pinned.items[2].resizable);
  EXPECT_TRUE(pinned.items[1].resizable);
  EXPECT_EQ(Proportional::GetResizableTotal(pinned), 200u);
}

TEST(ProportionalSizing, ThePlanBuildsOneLayoutPerDiskAndTellsEachObserverOfItsItems) {
  EXPECT_TRUE(Proportional().FitAllDisks()) << "no layouts";
  Recorder small, large;
  Proportional processor = Processor({200, 600}, {Item(30, true), Item(10, true), Item(40, true)});
  processor.GetModel().disks[0].observer = &small;
  processor.GetModel().disks[1].observer = &large;
  // 30 alone on the small disk and 10 alone on it score 7/6 and 5/6, as
  // near to 1 as each other: the first visited, item 0 on disk 0, wins.
  ASSERT_TRUE(processor.Plan());
  ASSERT_EQ(processor.GetLayouts().size(), 2u);
  const DiskLayout& first = processor.GetLayouts()[0];
  const DiskLayout& second = processor.GetLayouts()[1];
  EXPECT_EQ(Sizes(first), std::vector<uint64_t>{200});
  EXPECT_EQ(Sizes(second), (std::vector<uint64_t>{120, 480}));
  EXPECT_EQ(small.placed, std::vector<uint64_t>{63});
  EXPECT_EQ(large.placed, (std::vector<uint64_t>{63, 183}));

  // Disks whose spaces start elsewhere get their items from there.
  Recorder at2048;
  Proportional spaced = Processor({600}, {Item(30, true), Item(10, true)});
  spaced.GetModel().disks[0].start = 2048;
  spaced.GetModel().disks[0].observer = &at2048;
  ASSERT_TRUE(spaced.Plan());
  EXPECT_EQ(at2048.placed, (std::vector<uint64_t>{2048, 2498}));
  EXPECT_EQ(Sizes(spaced.GetLayouts()[0]), (std::vector<uint64_t>{450, 150}));

  // Floors beyond all capacities are refused at once; so is a search that
  // finds nothing feasible.
  EXPECT_FALSE(Processor({100, 100}, {Item(150), Item(60)}).Plan());
  EXPECT_FALSE(Processor({100, 100}, {Item(10, true, 101)}).Plan());
  // A later layout that does not fit stops the fitting there.
  Proportional stopped = Processor({100, 100}, {});
  stopped.GetLayouts() = {DiskLayout{100, nullptr, {Item(150)}}, DiskLayout{100, nullptr, {Item(10, true)}}};
  EXPECT_FALSE(stopped.FitAllDisks());
  EXPECT_EQ(stopped.GetLayouts()[1].items[0].start, 0u) << "left untouched";
}

// Where each item went, (layout, position), from both processors: the
// proportional one in item order within each disk, the clone's all in the
// first layout at their own starts and sizes whatever the capacity.
TEST(ProcessorPlacement, EachItemIsFoundByItsLayoutAndPosition) {
  using Placement = CopyDataProcessor::Placement;
  struct Row {
    const char* name;
    bool clone;
    std::vector<uint64_t> capacities;
    std::vector<uint64_t> sizes;
    bool planned;
    Placement placement;
    std::vector<std::vector<uint64_t>> layoutSizes;
  } const rows[] = {
      {"proportional 1000/3000", false, {1000, 3000}, {100, 300}, true, {{0, 0}, {1, 0}}, {{1000}, {3000}}},
      // The larger item goes to the larger, second disk: item 0 is the
      // second layout's first.
      {"proportional crossing", false, {1000, 3000}, {300, 100}, true, {{1, 0}, {0, 0}}, {{1000}, {3000}}},
      {"proportional, two on one disk", false, {4000}, {100, 300}, true, {{0, 0}, {0, 1}}, {{1000, 3000}}},
      {"proportional, all sizes 0", false, {4000}, {0, 0}, false, {}, {}},
      {"clone of three past the capacity", true, {100, 5000}, {60, 70, 80}, true, {{0, 0}, {0, 1}, {0, 2}},
       {{60, 70, 80}, {}}},
      {"clone without a disk", true, {}, {60}, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CopyDataProcessor> processor;
    if (row.clone)
      processor.reset(new CopyDataProcessor::Clone());
    else
      processor.reset(new Proportional());
    for (uint64_t capacity : row.capacities) processor->GetModel().disks.push_back(Fdisk::TargetDisk{capacity, nullptr});
    uint64_t start = 2048;
    for (uint64_t size : row.sizes) {
      PlacementItem item = Item(size, true);
      item.start = start;
      start += size + 7;
      processor->GetModel().items.push_back(item);
    }
    ASSERT_EQ(processor->Process(), row.planned);
    if (!row.planned) continue;
    EXPECT_EQ(processor->GetPlacement(), row.placement);
    ASSERT_EQ(processor->GetLayouts().size(), row.layoutSizes.size());
    for (size_t t = 0; t < row.layoutSizes.size(); ++t)
      EXPECT_EQ(Sizes(processor->GetLayouts()[t]), row.layoutSizes[t]) << "layout " << t;
    if (row.clone)
      for (size_t i = 0; i < row.sizes.size(); ++i)
        EXPECT_EQ(processor->GetLayouts()[0].items[i].start, processor->GetModel().items[i].start) << "item " << i;
  }
}

}  // namespace
