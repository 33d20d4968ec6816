#include "filecopy/copy_data_processor.h"

#include <algorithm>
#include <cmath>

namespace Fdisk {
namespace {


// The minimum size of a scalable item, the size of any other.
uint64_t PlacementFloor(const CopyDataProcessor::Item& item) { return item.scalable ? item.minSize : item.size; }

uint64_t PlacementSum(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// size x factor truncated toward zero; a product past 64 bits is the
// largest size, which every bound or capacity check then refuses.
uint64_t PlacementScaled(uint64_t size, double factor) {
  const double product = static_cast<double>(size) * factor;
  if (!(product < 18446744073709551616.0)) return product != product ? 0 : UINT64_MAX;
  return static_cast<uint64_t>(product);
}

}  // namespace

// The score of an assignment is close to a sum over its items: item i on
// space d adds size_i x C / (capacity_d x S x D). The search splits the items
// left into a head and a tail. Every tail is scored once and sorted; the
// heads are walked in visiting order, skipping those whose minimums a space
// cannot hold or whose whole range of scores stays farther from 1 than the
// best so far, and each head looks up only the tails whose sums put it
// within the best distance of 1. Those candidates are scored exactly, in
// visiting order, by the same comparison the full walk would make. Sums are
// compared with a margin far above their rounding, so no assignment the
// exact comparison could take is ever left out.
struct CopyDataProcessor::Proportional::Search {
  static constexpr double kMargin = 1e-9;
  // Tails are at most this many assignments.
  static constexpr uint64_t kTailLimit = uint64_t{1} << 17;

  struct Tail {
    double sum;
    uint64_t order;  // its place in visiting order
  };

  const Proportional& owner;
  const Problem& model;
  Assignment& a;
  Assignment& best;
  double& bestScore;
  uint32_t disks = 0;
  uint32_t items = 0;
  uint32_t tailFirst = 0;
  std::vector<double> weight;        // per space
  std::vector<double> headLow;       // per head item: least the head items from it on add
  std::vector<double> headHigh;      // ... and the most
  double tailLow = 0;
  double tailHigh = 0;
  std::vector<uint64_t> minimums;    // per space, head so far
  std::vector<Tail> tails;           // by sum
  std::vector<uint64_t> tailMinimums;  // per tail in visiting order, per space

  Search(const Proportional& owner, Assignment& a, Assignment& best, double& bestScore)
      : owner(owner), model(*owner.GetProblem()), a(a), best(best), bestScore(bestScore) {}

  double BestDistance() const { return std::fabs(1.0 - bestScore); }
  static double Slack(double value) { return kMargin * std::max(1.0, std::fabs(value)); }

  void BuildTails() {
    uint64_t count = 1;
    for (uint32_t k = tailFirst; k < items; ++k) count *= disks;
    tails.resize(count);
    tailMinimums.assign(count * disks, 0);
    Assignment digits(items - tailFirst, 0);
    for (uint64_t order = 0; order < count; ++order) {
      uint64_t rest = order;
      for (uint32_t k = items - tailFirst; k-- > 0;) {
        digits[k] = static_cast<uint32_t>(rest % disks);
        rest /= disks;
      }
      double sum = 0;
      for (uint32_t k = 0; k < digits.size(); ++k) {
        const Item& item = model.items[tailFirst + k];
        sum += static_cast<double>(item.size) * weight[digits[k]];
        uint64_t& minimum = tailMinimums[order * disks + digits[k]];
        minimum = minimum + item.minSize < minimum ? UINT64_MAX : minimum + item.minSize;
      }
      tails[order] = Tail{sum, order};
    }
    std::sort(tails.begin(), tails.end(), [](const Tail& x, const Tail& y) { return x.sum < y.sum; });
    tailLow = tails.front().sum;
    tailHigh = tails.back().sum;
  }

  void Head(uint32_t i, double partial) {
    const double low = partial + headLow[i] + tailLow;
    const double high = partial + headHigh[i] + tailHigh;
    const double nearest = 1.0 < low ? low - 1.0 : (1.0 > high ? 1.0 - high : 0.0);
    if (nearest > BestDistance() + Slack(high)) return;
    if (i == tailFirst) {
      Candidates(partial);
      return;
    }
    const Item& item = model.items[i];
    for (uint32_t d = 0; d < disks; ++d) {
      a[i] = d;
      minimums[d] += item.minSize;
      // Sums of minimums only grow: a space over its capacity (or past 64
      // bits) stays over it.
      if (minimums[d] <= model.spaces[d].capacity && minimums[d] >= item.minSize)
        Head(i + 1, partial + static_cast<double>(item.size) * weight[d]);
      minimums[d] -= item.minSize;
      // Nothing is strictly nearer than 1 itself.
      if (bestScore == 1.0) return;
    }
  }

  bool TailFits(uint64_t order) const {
    for (uint32_t d = 0; d < disks; ++d) {
      const uint64_t together = minimums[d] + tailMinimums[order * disks + d];
      if (together < minimums[d] || together > model.spaces[d].capacity) return false;
    }
    return true;
  }

  void Candidates(double partial) {
    const double target = 1.0 - partial;
    const double window = BestDistance() + Slack(partial + tailHigh);
    auto at = std::lower_bound(tails.begin(), tails.end(), target,
                               [](const Tail& tail, double value) { return tail.sum < value; });
    std::vector<uint64_t> orders;
    for (auto up = at; up != tails.end() && up->sum - target <= window; ++up)
      if (TailFits(up->order)) orders.push_back(up->order);
    for (auto down = at; down != tails.begin();) {
      --down;
      if (target - down->sum > window) break;
      if (TailFits(down->order)) orders.push_back(down->order);
    }
    std::sort(orders.begin(), orders.end());
    for (uint64_t order : orders) {
      uint64_t rest = order;
      for (uint32_t k = items; k-- > tailFirst;) {
        a[k] = static_cast<uint32_t>(rest % disks);
        rest /= disks;
      }
      Leaf();
    }
  }

  void Leaf() {
    if (!owner.IsFeasible(a)) return;
    const double s = owner.GetAverageScore(a);
    if (std::fabs(1.0 - bestScore) > std::fabs(1.0 - s)) {
      best = a;
      bestScore = s;
    }
  }
};

void CopyDataProcessor::Proportional::SearchAssignment(Assignment& a, uint32_t i, Assignment& best,
                                                       double& bestScore) const {
  if (GetProblem() == nullptr) return;
  const Problem& model = *GetProblem();
  const uint32_t items = static_cast<uint32_t>(model.items.size());
  const uint32_t disks = static_cast<uint32_t>(model.spaces.size());
  if (i > items || a.size() < items) return;
  double capacity = 0;
  double data = 0;
  for (const Space& disk : model.spaces) capacity += static_cast<double>(disk.capacity);
  for (const Item& item : model.items) data += static_cast<double>(item.size);
  // With no data every score is 0/0, and a space without capacity makes every
  // score infinite or undefined: no assignment is ever nearer than none.
  if (disks == 0 || data == 0) return;
  for (const Space& disk : model.spaces)
    if (disk.capacity == 0) return;
  for (uint32_t k = 0; k < i; ++k)
    if (a[k] >= disks) return;

  Search search(*this, a, best, bestScore);
  search.disks = disks;
  search.items = items;
  double lightest = 0;
  double heaviest = 0;
  for (uint32_t d = 0; d < disks; ++d) {
    const double w = capacity / static_cast<double>(model.spaces[d].capacity) / data / disks;
    search.weight.push_back(w);
    if (d == 0 || w < lightest) lightest = w;
    if (d == 0 || w > heaviest) heaviest = w;
  }
  if (i == items) {
    search.Leaf();
    return;
  }
  // The tail: about half of the items left, as many as the tail limit allows,
  // at least one.
  const uint32_t left = items - i;
  uint32_t tail = 1;
  uint64_t combinations = disks;
  while (tail < left - left / 2 && combinations * disks <= Search::kTailLimit) {
    combinations *= disks;
    ++tail;
  }
  search.tailFirst = items - tail;
  search.BuildTails();
  search.headLow.assign(search.tailFirst + 1, 0.0);
  search.headHigh.assign(search.tailFirst + 1, 0.0);
  for (uint32_t k = search.tailFirst; k-- > i;) {
    search.headLow[k] = search.headLow[k + 1] + static_cast<double>(model.items[k].size) * lightest;
    search.headHigh[k] = search.headHigh[k + 1] + static_cast<double>(model.items[k].size) * heaviest;
  }
  search.minimums.assign(disks, 0);
  double partial = 0;
  for (uint32_t k = 0; k < i; ++k) {
    uint64_t& minimum = search.minimums[a[k]];
    minimum = minimum + model.items[k].minSize < minimum ? UINT64_MAX : minimum + model.items[k].minSize;
    partial += static_cast<double>(model.items[k].size) * search.weight[a[k]];
  }
  search.Head(i, partial);
}

bool CopyDataProcessor::Proportional::IsFeasible(const Assignment& a) const {
  const Problem& model = *GetProblem();
  for (uint32_t d = 0; d < model.spaces.size(); ++d) {
    uint64_t minimums = 0;
    for (uint32_t i = 0; i < model.items.size(); ++i) {
      if (a[i] != d) continue;
      // A sum past 64 bits is past every capacity.
      if (minimums + model.items[i].minSize < minimums) return false;
      minimums += model.items[i].minSize;
    }
    if (minimums > model.spaces[d].capacity) return false;
  }
  return true;
}

double CopyDataProcessor::Proportional::GetSpaceScore(const Assignment& a, uint32_t disk) const {
  const Problem& model = *GetProblem();
  double capacity = 0;
  for (const Space& target : model.spaces) capacity += static_cast<double>(target.capacity);
  double onDisk = 0;
  double data = 0;
  for (uint32_t i = 0; i < model.items.size(); ++i) {
    data += static_cast<double>(model.items[i].size);
    if (a[i] == disk) onDisk += static_cast<double>(model.items[i].size);
  }
  return (capacity / static_cast<double>(model.spaces[disk].capacity)) * (onDisk / data);
}

double CopyDataProcessor::Proportional::GetAverageScore(const Assignment& a) const {
  const uint32_t disks = static_cast<uint32_t>(GetProblem()->spaces.size());
  double sum = 0;
  for (uint32_t d = 0; d < disks; ++d) sum += GetSpaceScore(a, d);
  return sum / disks;
}

void CopyDataProcessor::Proportional::AssignStarts(Layout& layout) {
  uint64_t start = layout.start;
  for (Item& item : layout.items) {
    item.start = start;
    start += item.size;
  }
}

void CopyDataProcessor::Proportional::PlaceItems(Layout& layout) {
  AssignStarts(layout);
  if (layout.testbed == nullptr) return;
  for (Item& item : layout.items) (void)layout.testbed->Test(item);
}

uint64_t CopyDataProcessor::Proportional::GetScalableTotal(const Layout& layout) {
  uint64_t total = 0;
  for (const Item& item : layout.items)
    if (item.scalable) total += item.size;
  return total;
}

uint32_t CopyDataProcessor::Proportional::FitPass(Layout& layout) {
  uint64_t fixed = 0;
  uint64_t floors = 0;
  for (const Item& item : layout.items) {
    if (!item.scalable) fixed = PlacementSum(fixed, item.size);
    floors = PlacementSum(floors, PlacementFloor(item));
  }
  if (layout.capacity < floors) return 1;
  // Scalable items of no size have no factor; they only meet their bounds.
  const uint64_t scalable = GetScalableTotal(layout);
  const double factor =
      scalable == 0 ? 0.0 : static_cast<double>(layout.capacity - fixed) / static_cast<double>(scalable);
  for (Item& item : layout.items) {
    if (!item.scalable) continue;
    item.size = PlacementScaled(item.size, factor);
    if (item.minSize != 0 && item.size < item.minSize) {
      item.size = item.minSize;
      item.scalable = false;
    } else if (item.maxSize != 0 && item.size > item.maxSize) {
      item.size = item.maxSize;
      item.scalable = false;
    }
  }
  PlaceItems(layout);
  uint64_t total = 0;
  for (const Item& item : layout.items) total = PlacementSum(total, item.size);
  return total > layout.capacity ? 2 : 0;
}

bool CopyDataProcessor::Proportional::FitLayout(Layout& layout) {
  AssignStarts(layout);
  uint32_t answer;
  do {
    answer = FitPass(layout);
  } while (answer == 2);
  return answer == 0;
}

bool CopyDataProcessor::Proportional::FitAllLayouts() {
  for (Layout& layout : GetSolution()->layouts)
    if (!FitLayout(layout)) return false;
  return true;
}

bool CopyDataProcessor::Proportional::Process() {
  if (GetProblem() == nullptr) return false;
  TakeTestbeds();
  const Problem& model = *GetProblem();
  uint64_t floors = 0;
  uint64_t capacity = 0;
  for (const Item& item : model.items) floors = PlacementSum(floors, PlacementFloor(item));
  for (const Space& space : model.spaces) capacity = PlacementSum(capacity, space.capacity);
  if (floors > capacity) return false;
  Assignment a(model.items.size(), 0);
  Assignment best(model.items.size(), 0);
  double bestScore = kNoScore;
  SearchAssignment(a, 0, best, bestScore);
  if (bestScore == kNoScore) return false;
  Solution& solution = *GetSolution();
  solution.layouts.clear();
  solution.placement.clear();
  for (const Space& space : model.spaces)
    solution.layouts.push_back(Layout{space.capacity, space.testbed, {}, space.start});
  for (uint32_t i = 0; i < model.items.size(); ++i) {
    std::vector<Item>& items = solution.layouts[best[i]].items;
    solution.placement[i] = std::make_pair(best[i], static_cast<uint32_t>(items.size()));
    items.push_back(model.items[i]);
  }
  return FitAllLayouts();
}

bool CopyDataProcessor::Clone::Process() {
  if (GetProblem() == nullptr) return false;
  TakeTestbeds();
  const Problem& model = *GetProblem();
  Solution& solution = *GetSolution();
  solution.layouts.clear();
  solution.placement.clear();
  if (model.spaces.empty()) return false;
  for (const Space& space : model.spaces)
    solution.layouts.push_back(Layout{space.capacity, space.testbed, {}, space.start});
  for (uint32_t i = 0; i < model.items.size(); ++i) {
    solution.placement[i] = std::make_pair(uint32_t{0}, i);
    solution.layouts.front().items.push_back(model.items[i]);
  }
  return true;
}

CopyDataProcessor::~CopyDataProcessor() = default;

void CopyDataProcessor::SetProblem(Problem* problem) {
  if (problem != problem_.get()) problem_.reset(problem);
}

// Taken when Process runs, whatever it answers, so that a testbed is
// destroyed once however the plan ends.
void CopyDataProcessor::TakeTestbeds() {
  for (const Space& space : problem_->spaces) {
    if (space.testbed == nullptr) continue;
    bool taken = false;
    for (const std::unique_ptr<ITestbed>& owned : testbeds_) taken = taken || owned.get() == space.testbed;
    if (!taken) testbeds_.emplace_back(space.testbed);
  }
}

}  // namespace Fdisk
