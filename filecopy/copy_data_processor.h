#pragma once
// How the proportional data-copy processor spreads copied partitions over
// target disks of other sizes: which disk takes which partition (the
// assignment whose data spreads most evenly in proportion to the disks'
// capacities), and how large each partition becomes on its disk (the
// resizable ones scaled by one factor within their bounds, laid out one
// behind the other from the start of the disk's space). The copy target
// disk creates the partitions from the layouts it answers.
#include <cstdint>
#include <utility>
#include <vector>

namespace Fdisk {

// One partition to place, in sectors.
struct PlacementItem {
  uint64_t start = 0;
  uint64_t size = 0;
  // 0: no bound.
  uint64_t minimumSize = 0;
  uint64_t maximumSize = 0;
  // Cleared when the sizing pins the item at a bound.
  bool resizable = false;
};

// Told of each item placed on its disk.
class PlacementObserver {
 public:
  virtual void OnItemPlaced(const PlacementItem& item) = 0;

 protected:
  ~PlacementObserver() = default;
};

// The space of a target disk that takes items: `capacity` sectors from
// `start`; the last item ends by start + capacity - 1. A whole disk's space
// starts at 63.
struct TargetDisk {
  uint64_t capacity = 0;
  PlacementObserver* observer = nullptr;
  uint64_t start = 63;
};

// One target disk with copies of the items assigned to it, in item order.
struct DiskLayout {
  uint64_t capacity = 0;
  PlacementObserver* observer = nullptr;
  std::vector<PlacementItem> items;
  uint64_t start = 63;  // of the disk's space
};

class CopyDataProcessor {
 public:
  struct Model {
    std::vector<PlacementItem> items;
    std::vector<TargetDisk> disks;
  };
  // The index of each item's target disk.
  using Assignment = std::vector<uint32_t>;
  // Where each item went, in item order: (layout, position in its items).
  using Placement = std::vector<std::pair<uint32_t, uint32_t>>;

  class Proportional;
  class Clone;

  virtual ~CopyDataProcessor() = default;

  Model& GetModel() noexcept { return model_; }
  const Model& GetModel() const noexcept { return model_; }
  // One per target disk, in disk order, once a plan has been made.
  std::vector<DiskLayout>& GetLayouts() noexcept { return layouts_; }
  const std::vector<DiskLayout>& GetLayouts() const noexcept { return layouts_; }
  const Placement& GetPlacement() const noexcept { return placement_; }

  // Plans the model: layouts and placement; false when no placement fits.
  virtual bool Process() = 0;

 protected:
  Placement& GetPlacementToFill() noexcept { return placement_; }

 private:
  Model model_;
  std::vector<DiskLayout> layouts_;
  Placement placement_;
};

class CopyDataProcessor::Proportional : public CopyDataProcessor {
 public:
  // The best score no assignment has beaten yet.
  static constexpr double kNoScore = 1e99;

  // Finds, among the assignments that keep a[0..i-1], the feasible one whose
  // average score lies nearest to 1; an assignment replaces `best` only when
  // it is strictly nearer, so of equal ones the first in the order "item 0
  // changes slowest, disks in order" wins. Subtrees that cannot hold a
  // strictly nearer feasible assignment are skipped, which gives the same
  // answer as trying all D^P assignments.
  void SearchAssignment(Assignment& a, uint32_t i, Assignment& best, double& bestScore) const;
  // Every disk holds the minimum sizes of its items.
  bool IsFeasible(const Assignment& a) const;
  // (total capacity / capacity of d) x (data on d / all data); 1 is d's
  // exact share.
  double GetDiskScore(const Assignment& a, uint32_t disk) const;
  double GetAverageScore(const Assignment& a) const;

  // From the space's start, one item behind the other.
  static void AssignStarts(DiskLayout& layout);
  // AssignStarts, then every item in order to the layout's observer.
  static void PlaceItems(DiskLayout& layout);
  static uint64_t GetResizableTotal(const DiskLayout& layout);
  // 0: the items fit; 1: their floors exceed the capacity; 2: the scaled
  // items still exceed it.
  static uint32_t FitPass(DiskLayout& layout);
  // Passes until one fits or cannot fit; items pinned by a pass stay.
  static bool FitDisk(DiskLayout& layout);
  // Every layout in order; false at the first that does not fit.
  bool FitAllDisks();

  // The processor's plan: the floors within all capacities, an assignment
  // found, the layouts built from it and every disk fitted.
  bool Plan();
  bool Process() override { return Plan(); }

 private:
  struct Search;
};

// Places each partition where it lay on its source disk: every item, its
// start and size unchanged, into the first target disk's layout, whatever
// its capacity; no target disk gives no plan.
class CopyDataProcessor::Clone : public CopyDataProcessor {
 public:
  bool Process() override;
};

}  // namespace Fdisk
