#pragma once
// How a copy onto other disks decides where each copied volume goes and how
// large it becomes. The proportional processor spreads the items over the
// spaces (the assignment whose data spreads most evenly in proportion to
// the spaces' capacities), then scales the scalable items of each space by
// one factor within their bounds, laid out one behind the other from the
// space's start. The clone processor puts every item, unchanged, into the
// first space. The copy target disk creates the partitions from the
// solution's layouts.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Fdisk {

class CopyDataProcessor {
 public:
  // One volume to place, in sectors.
  struct Item {
    uint64_t start = 0;
    uint64_t size = 0;
    // 0: no bound.
    uint64_t minSize = 0;
    uint64_t maxSize = 0;
    uint32_t fsType = 0;
    bool primary = false;
    // Carried with the item; nothing here reads it.
    bool flag2 = false;
    // Cleared once the sizing pins the item at a bound.
    bool scalable = false;
  };

  // Shown each item of a layout after every scaling pass; its answer is
  // not used.
  class ITestbed {
   public:
    virtual bool Test(Item& item) = 0;
    virtual ~ITestbed() = default;
  };

  // A target free space: `capacity` sectors from `start`; the last item
  // ends by start + capacity - 1. A whole disk's space starts at 63. The
  // testbed is the builder's until `Process` runs, then the processor's.
  struct Space {
    uint64_t capacity = 0;
    ITestbed* testbed = nullptr;
    uint64_t start = 63;
  };

  struct Problem {
    std::vector<Item> items;    // in source order
    std::vector<Space> spaces;  // in target order
  };

  // One space's plan: copies of the items assigned to it, in the order
  // they were assigned.
  struct Layout {
    uint64_t capacity = 0;
    ITestbed* testbed = nullptr;
    std::vector<Item> items;
    uint64_t start = 63;  // of the space
  };

  struct Solution {
    // Item index -> (space index, position in that space's layout items).
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> placement;
    std::vector<Layout> layouts;  // one per space, in the spaces' order
  };

  // The index of each item's space.
  using Assignment = std::vector<uint32_t>;

  class Proportional;
  class Clone;

  CopyDataProcessor() : solution_(new Solution()) {}
  CopyDataProcessor(const CopyDataProcessor&) = delete;
  CopyDataProcessor& operator=(const CopyDataProcessor&) = delete;
  virtual ~CopyDataProcessor();

  // Takes `problem`; a previous one is destroyed. The same pointer again
  // changes nothing.
  void SetProblem(Problem* problem);
  // Null until a problem is set; both stay the processor's.
  Problem* GetProblem() const noexcept { return problem_.get(); }
  Solution* GetSolution() const noexcept { return solution_.get(); }

  // Computes the solution from the problem; false when no placement fits
  // (or no problem was set).
  virtual bool Process() = 0;

 protected:
  // Every space's testbed becomes the processor's, each once.
  void TakeTestbeds();

 private:
  std::list<std::unique_ptr<ITestbed>> testbeds_;
  std::unique_ptr<Problem> problem_;
  std::unique_ptr<Solution> solution_;
};

class CopyDataProcessor::Proportional : public CopyDataProcessor {
 public:
  // The best score no assignment has beaten yet.
  static constexpr double kNoScore = 1e99;

  // Finds, among the assignments that keep a[0..i-1], the feasible one whose
  // average score lies nearest to 1; an assignment replaces `best` only when
  // it is strictly nearer, so of equal ones the first in the order "item 0
  // changes slowest, spaces in order" wins. Subtrees that cannot hold a
  // strictly nearer feasible assignment are skipped, which gives the same
  // answer as trying all S^I assignments.
  void SearchAssignment(Assignment& a, uint32_t i, Assignment& best, double& bestScore) const;
  // Every space holds the minimum sizes of its items.
  bool IsFeasible(const Assignment& a) const;
  // (capacity total / capacity of s) x (data in s / all data); 1 is s's
  // exact share.
  double GetSpaceScore(const Assignment& a, uint32_t space) const;
  double GetAverageScore(const Assignment& a) const;

  // From the space's start, one item behind the other.
  static void AssignStarts(Layout& layout);
  // AssignStarts, then every item in order to the layout's testbed.
  static void PlaceItems(Layout& layout);
  static uint64_t GetScalableTotal(const Layout& layout);
  // 0: the items fit; 1: their floors exceed the capacity; 2: the scaled
  // items still exceed it.
  static uint32_t FitPass(Layout& layout);
  // Passes until one fits or cannot fit; items pinned by a pass stay.
  static bool FitLayout(Layout& layout);
  // Every layout in order; false at the first that does not fit.
  bool FitAllLayouts();

  // The floors within all capacities, an assignment found, the layouts
  // built from it and every layout fitted.
  bool Process() override;

 private:
  struct Search;
};

// Every item, its start and size unchanged, into the first space's layout,
// whatever its capacity; no space gives no plan.
class CopyDataProcessor::Clone : public CopyDataProcessor {
 public:
  bool Process() override;
};

}  // namespace Fdisk
