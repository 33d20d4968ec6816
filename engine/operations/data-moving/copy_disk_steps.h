#pragma once
// The arithmetic of a disk copy apart from the stage: the planned lengths
// held to the file systems' bounds, the order of the plan, the placement
// of each copy on the first target entry that takes it, the progress share
// and the file-system kind of each copy, the leftover handed out in a
// proportional copy and the growth into the free space left behind. Where
// a Copy operation must be asked where a copy would go, the caller hands
// in that question as a function, so the same steps run over the stage
// and over scripted answers.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/operations/data-moving/copy_disk_entries.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/disk_space.h"
#include "engine/operations/location_info.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

class CopyImpl;
class Observer;

namespace CopyDiskSteps {

// A Copy operation of the stage's own factory over `bag`; one of another
// class is an internal error.
std::unique_ptr<CopyImpl> MakeCopyOperation(StageImpl& stage, const NamedVars::VarContainer& bag,
                                            Observer* observer);

// The placement of a copy is asked without the copy's own check, which
// reads the system's alignment into its bag: the bag gets the active
// system's of the computer it names, unless it holds one already.
void SetSystemAlignment(StageImpl& stage, NamedVars::VarContainer& parameters);

// Where a Copy operation made over the bags (the target entry and the
// source partition named in them) would put a copy of `length` sectors on
// `entry`; the operation is made for the question and released at once.
// A refusal is false; the bags keep the size, spaces and source written.
bool AskPlacement(StageImpl& stage, NamedVars::VarContainer& source, NamedVars::VarContainer& parameters,
                  const PortionEntry& entry, uint64_t length, std::list<DiskSpace>& remaining,
                  LocationInfo& predicted);

// A length worked out in double precision, back in sectors: truncated
// toward zero; below zero (or not a number) 0, beyond the range the
// largest length.
uint64_t ToLength(double value);
// The size of the copy's source location times its ratio.
uint64_t PlannedLength(const PlannedCopy& copy);

// The first ratio of a partition of `size` sectors whose file system
// cannot go below `minSize`: the part above the minimum scaled by
// `factor`. A partition without sectors keeps its size.
double StartingRatio(uint64_t size, uint64_t minSize, double factor);

// Holds each planned length to its bounds and shares what `targetTotal`
// leaves above the held lengths and the minimums among the others. Held
// lengths above `targetTotal` throw 0x103003. Nothing is shared when no
// copy can change its length.
void FitToBounds(CopyPlan& plan, uint64_t targetTotal);

// Under a proportional copy the copies whose length cannot change go
// first; otherwise, and within both groups, the plan keeps its order.
void OrderPlan(CopyPlan& plan, bool proportional);

// Asks where `copy` of `length` sectors would go on `entry`: true when the
// entry takes it, with the spaces left there and the predicted location.
using Trial = std::function<bool(const PlannedCopy& copy, const PortionEntry& entry, uint64_t length,
                                 std::list<DiskSpace>& remaining, LocationInfo& predicted)>;

// Places each copy, in plan order, on the first entry (from the first one
// again each time, skipping entries without spaces) that takes it at its
// planned length; that entry keeps only what is left. A copy that no entry
// takes throws 0x103003.
void PlaceCopies(CopyPlan& plan, EntryList& entries, const Trial& trial);

// Where carrying out the plan tries first: the entry that names `resume`,
// else the first entry.
EntryList::iterator FirstEntryToTry(EntryList& entries, const ObjectHandle& resume);

// A copy's share of the progress: [from, to] of a scale of `total`, where
// the scale is the sum of the minimum lengths.
struct ProgressShare {
  uint64_t total = 0;
  uint64_t from = 0;
  uint64_t to = 0;
};
std::vector<ProgressShare> ProgressShares(const CopyPlan& plan);

// The file-system kind a copy is made with in multi-volume mode: none for
// a copy whose volume is cloned afterwards, otherwise the parameter bag's
// own kind, or no kind when the parameter bag names none.
void SetCopyFsType(NamedVars::VarContainer& work, const NamedVars::VarContainer& parameters, bool cloned);

// The proportional adjustment's weighing: the total of the planned
// lengths, each copy's weight (0 for one held at its maximum), and what
// the placed copies leave of the total. `share` is false when there is
// nothing to hand out: an empty plan, every copy held at its maximum, or
// a leftover of 0.
struct Leftover {
  uint64_t total = 0;
  uint64_t amount = 0;
  bool share = false;
};
Leftover WeighCopies(CopyPlan& plan);

// Asks the predicted location of `copy` at `wanted` sectors on `entry`
// without changing anything; false when the entry refuses it.
using Probe = std::function<bool(const PlannedCopy& copy, const PortionEntry& entry, uint64_t wanted,
                                 LocationInfo& predicted)>;

// Places each copy again with its share of the leftover: a share that
// would make the predicted locations exceed the total is dropped and the
// copy placed at its planned length. `place` places for real (its answer
// becomes the copy's place and ratio); a copy no entry takes throws
// 0x103003.
void PlaceLeftover(CopyPlan& plan, EntryList& entries, const Leftover& leftover, const Probe& probe,
                   const Trial& place);

// A copy none of whose free spaces any other copy's place overlaps grows
// into them, unless it is held at its maximum.
void GrowIntoFreeSpace(CopyPlan& plan);

}  // namespace CopyDiskSteps

// The proportional adjustment over the stage: the leftover handed out by
// probing and placing each copy again on the target entries (in their
// order), then the growth into the free space left behind.
void AdjustPlanProportionally(CopyDiskImpl::Strategy& strategy, CopyPlan& plan, const EntryList& target);
}  // namespace Operations
}  // namespace Fdisk
