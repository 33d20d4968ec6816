// The general case of a disk copy: the target disks are cleared and given
// the source's schemes, the plan is made, a proportional copy hands the
// target space the plan leaves to the copies and lets each grow into the
// free space behind it, and the plan is carried out before the source's
// bootability is copied. Every change goes through operations of the
// stage's own factory, so the virtual and the real stage run the same
// steps.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/scheme_portion_lookup.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "engine/operations/data-moving/copy_disk_steps.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/operation_data.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {

namespace CopyDiskSteps {

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What every copy's planned place covers on one device, by start, with the
// two latest ends so far that belong to different copies: one look-up
// answers whether any copy but a given one reaches into a stretch.
class PlacedSpaces {
 public:
  explicit PlacedSpaces(const CopyPlan& plan) {
    for (const PlannedCopy& copy : plan)
      for (const DiskSpace& space : SpacesOf(copy.targetLocation))
        devices_[space.device.GetNumber()].push_back(
            Stretch{space.start, SaturatingAdd(space.start, space.size), copy.source.GetNumber()});
    for (auto& device : devices_) {
      std::vector<Stretch>& stretches = device.second;
      std::stable_sort(stretches.begin(), stretches.end(),
                       [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
      std::vector<Latest>& latest = latest_[device.first];
      latest.reserve(stretches.size());
      Latest running;
      for (const Stretch& stretch : stretches) {
        const End end{stretch.end, stretch.owner, true};
        if (!running.first.set || end.at > running.first.at) {
          if (running.first.set && running.first.owner != end.owner) running.second = running.first;
          running.first = end;
        } else if (end.owner != running.first.owner && (!running.second.set || end.at > running.second.at)) {
          running.second = end;
        }
        latest.push_back(running);
      }
    }
  }

  // Whether a copy other than `owner` has a stretch sharing a sector with
  // [start, end) of the device; two stretches meet unless one ends at or
  // before the other begins.
  bool Meets(uint32_t device, uint64_t start, uint64_t end, uint32_t owner) const {
    const auto found = devices_.find(device);
    if (found == devices_.end()) return false;
    const std::vector<Stretch>& stretches = found->second;
    const size_t before = static_cast<size_t>(
        std::lower_bound(stretches.begin(), stretches.end(), end,
                         [](const Stretch& s, uint64_t at) { return s.start < at; }) -
        stretches.begin());
    if (before == 0) return false;
    const Latest& latest = latest_.at(device)[before - 1];
    const End& other = latest.first.owner != owner ? latest.first : latest.second;
    return other.set && other.at > start;
  }

 private:
  struct Stretch {
    uint64_t start;
    uint64_t end;
    uint32_t owner;
  };
  struct End {
    uint64_t at = 0;
    uint32_t owner = 0;
    bool set = false;
  };
  struct Latest {
    End first;
    End second;
  };
  std::map<uint32_t, std::vector<Stretch>> devices_;
  std::map<uint32_t, std::vector<Latest>> latest_;
};

}  // namespace

Leftover WeighCopies(CopyPlan& plan) {
  Leftover result;
  uint64_t held = 0;
  for (PlannedCopy& copy : plan) {
    const uint64_t length = copy.sourceLocation.Scale(PlannedLength(copy));
    result.total = SaturatingAdd(result.total, length);
    if (copy.clamp == 2) held = SaturatingAdd(held, length);
    const uint64_t size = copy.sourceLocation.GetSize();
    copy.weight = 1.0 / (static_cast<double>(size > copy.minSize ? size - copy.minSize : 0) + 1.0);
  }
  if (plan.empty() || result.total == held) return result;
  double sum = 0.0;
  for (const PlannedCopy& copy : plan)
    if (copy.clamp != 2) sum += copy.weight;
  uint64_t placed = 0;
  for (PlannedCopy& copy : plan) {
    copy.weight = copy.clamp == 2 || sum == 0.0 ? 0.0 : copy.weight / sum;
    placed = SaturatingAdd(placed, copy.targetLocation.GetTotalSize());
  }
  // Places larger than the planned lengths leave nothing to hand out.
  result.amount = placed < result.total ? result.total - placed : 0;
  result.share = result.amount != 0;
  return result;
}

void PlaceLeftover(CopyPlan& plan, EntryList& entries, const Leftover& leftover, const Probe& probe,
                   const Trial& place) {
  // The sum of the sizes of every copy's place, kept as places change.
  uint64_t placed = 0;
  for (const PlannedCopy& copy : plan) placed = SaturatingAdd(placed, copy.targetLocation.GetSize());
  for (PlannedCopy& copy : plan) {
    bool done = false;
    for (PortionEntry& entry : entries) {
      if (entry.spaces.empty()) continue;
      const uint64_t base = PlannedLength(copy);
      uint64_t wanted = SaturatingAdd(base, ToLength(static_cast<double>(leftover.amount) * copy.weight));
      LocationInfo predicted;
      if (!probe(copy, entry, wanted, predicted)) continue;
      const uint64_t own = copy.targetLocation.GetSize();
      if (SaturatingAdd(placed, predicted.GetSize()) - own > leftover.total) wanted = base;
      std::list<DiskSpace> remaining;
      LocationInfo location;
      if (!place(copy, entry, wanted, remaining, location)) continue;
      placed = SaturatingAdd(placed - own, location.GetSize());
      entry.spaces = remaining;
      copy.freeSpaces = remaining;
      copy.targetLocation = location;
      copy.target = entry.portion;
      const uint64_t size = copy.sourceLocation.GetSize();
      if (size != 0) copy.ratio = static_cast<double>(wanted) / static_cast<double>(size);
      done = true;
      break;
    }
    if (!done) Error::Throw(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));
  }
}

void GrowIntoFreeSpace(CopyPlan& plan) {
  const PlacedSpaces places(plan);
  std::set<uint32_t> growing;
  for (const PlannedCopy& copy : plan) {
    if (copy.freeSpaces.empty()) continue;
    bool free = true;
    for (const DiskSpace& space : copy.freeSpaces) {
      if (places.Meets(space.device.GetNumber(), space.start, SaturatingAdd(space.start, space.size),
                       copy.source.GetNumber())) {
        free = false;
        break;
      }
    }
    if (free) growing.insert(copy.source.GetNumber());
  }
  for (PlannedCopy& copy : plan) {
    if (copy.clamp == 2 || growing.count(copy.source.GetNumber()) == 0) continue;
    const uint64_t used = copy.sourceLocation.GetTotalSize();
    if (used == 0) continue;
    uint64_t grown = copy.targetLocation.GetTotalSize();
    for (const DiskSpace& space : copy.freeSpaces) grown = SaturatingAdd(grown, space.size);
    copy.ratio = static_cast<double>(grown) / static_cast<double>(used);
  }
}

}  // namespace CopyDiskSteps

namespace {

using Bag = NamedVars::VarContainer;

// The stage the source bag names, for the probes.
WiseObject<StageImpl> NamedStage(const Bag& source) {
  const WiseObject<Stage> stage = MasterImpl::FindStage(source.GetRequired(EngineKeys::StageID, COMMON_LINE_TAG))
                                      .LockOrThrow(COMMON_LINE_TAG);
  const WiseObject<StageImpl> impl = DynamicPointerCast<StageImpl>(stage);
  if (!impl) Error::Throw(COMMON_LINE_TAG, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
  return impl;
}

// The disk ids a driver's portions and scheme record name: device ids for
// the bottom layer, the ids of the whole-disk portions beneath for the
// schemes over it.
std::set<uint32_t> HandledDisks(const PS::Driver& driver) {
  std::set<uint32_t> ids;
  for (const auto& weak : driver.GetWeakObjects())
    if (const auto disk = weak.Lock()) ids.insert(disk->GetId().GetNumber());
  if (const PS::Driver::Location* record = driver.GetSchemeRecord())
    for (const auto& disk : record->GetDisks()) ids.insert(disk.first.GetNumber());
  for (const auto& entry : driver.GetPortions()) {
    try {
      for (const LocationInfo::Extent& extent : LocationInfo(entry.second.GetLocation()).GetExtents())
        ids.insert(extent.diskId);
    } catch (const Common::Error&) {
      // A location without extents of its own (a live md set) names no
      // disk here.
    }
  }
  return ids;
}

}  // namespace

void AdjustPlanProportionally(CopyDiskImpl::Strategy& strategy, CopyPlan& plan, const EntryList& target) {
  StageImpl& stage = *strategy.GetStage();
  Bag a(strategy.GetSource());
  Bag b(strategy.GetParameters());
  (void)b.Set(ObjectKeys::kComputerHandle, strategy.GetParameters().GetRequired(ObjectKeys::kComputerHandle));

  const CopyDiskSteps::Leftover leftover = CopyDiskSteps::WeighCopies(plan);
  if (leftover.share) {
    EntryList entries = SortEntries(target);
    const CopyDiskSteps::Probe probe = [&](const PlannedCopy& copy, const PortionEntry& entry, uint64_t wanted,
                                           LocationInfo& predicted) {
      (void)a.Set(ObjectKeys::kPortionHandle, copy.source);
      (void)b.Set(ObjectKeys::kPortionHandle, entry.portion);
      Bag trialSource(a);
      Bag trialParameters(b);
      const WiseObject<StageImpl> named = NamedStage(trialSource);
      std::list<DiskSpace> remaining;
      return CopyDiskSteps::AskPlacement(*named, trialSource, trialParameters, entry, wanted, remaining, predicted);
    };
    const CopyDiskSteps::Trial place = [&](const PlannedCopy&, const PortionEntry& entry, uint64_t wanted,
                                           std::list<DiskSpace>& remaining, LocationInfo& predicted) {
      return CopyDiskSteps::AskPlacement(stage, a, b, entry, wanted, remaining, predicted);
    };
    CopyDiskSteps::PlaceLeftover(plan, entries, leftover, probe, place);
  }
  (void)FindStageComputer(stage, strategy.GetParameters().GetRequired(ObjectKeys::kComputerHandle));
  CopyDiskSteps::GrowIntoFreeSpace(plan);
}

SchemeGroupList CollectSchemeGroups(CopyDiskImpl::Strategy& strategy, uint32_t side) {
  const WiseObject<ComputerImpl> computer =
      FindStageComputer(*strategy.GetStage(), strategy.GetComputerHandle(side)).LockOrThrow(COMMON_LINE_TAG);
  const Bag bag(strategy.GetSideBag(side));
  const std::map<InternalID, WeakObject<DeviceImpl>> selected = SelectDevices(*computer, bag);
  const PS::Director& director = computer->GetDirector();
  SchemeGroupList groups;
  for (const uint32_t driverId : director.GetDriverOrder()) {
    const PS::Driver* driver = director.GetDriver(driverId);
    if (driver == nullptr) continue;
    const std::set<uint32_t> handled = HandledDisks(*driver);
    SchemeGroup group;
    group.type = driver->GetType();
    for (const auto& chosen : selected) {
      const WiseObject<DeviceImpl> device = chosen.second.LockOrThrow(COMMON_LINE_TAG);
      const PS::PortionLookup found = PS::GetPortionOfDevice(director, *device);
      const bool served = handled.count(chosen.first.GetNumber()) != 0 ||
                          (found.second && handled.count(found.first.GetId().GetNumber()) != 0);
      if (!served) continue;
      if (!found.second)
        Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
      group.items.push_back(SchemeGroup::Item{found.first.GetId().GetNumber(), found.first});
    }
    if (group.items.empty()) continue;
    // Every disk of the group stays: each of them gets the scheme.
    group.items.sort([](const SchemeGroup::Item& x, const SchemeGroup::Item& y) {
      return PortionPrecedes(x.portion, y.portion);
    });
    groups.push_back(group);
  }
  // A GPT disk's protective MBR makes the MBR driver serve that disk too:
  // the disk belongs to its GPT group alone, or the copy would put an MBR
  // on the target before the GPT and the GPT would find its disk hidden.
  std::set<uint32_t> gptDisks;
  for (const SchemeGroup& group : groups)
    if (group.type == PS::kGpt)
      for (const SchemeGroup::Item& item : group.items) gptDisks.insert(item.id);
  if (gptDisks.empty()) return groups;
  for (auto group = groups.begin(); group != groups.end();) {
    if (group->type == PS::kMbr)
      group->items.remove_if([&](const SchemeGroup::Item& item) { return gptDisks.count(item.id) != 0; });
    group = group->items.empty() ? groups.erase(group) : std::next(group);
  }
  return groups;
}

void PrepareTargetDisks(CopyDiskImpl::Strategy& strategy) {
  ClearTargetDisks(strategy);
  for (const SchemeGroup& source : CollectSchemeGroups(strategy, kSourceSide)) {
    if (source.type == PS::kRaw) continue;
    // The target's groups change with every scheme deployed.
    const SchemeGroupList targets = CollectSchemeGroups(strategy, kTargetSide);
    if (targets.empty())
      Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
    EngineKeys::IDList ids;
    for (const SchemeGroup::Item& item : targets.front().items) ids.push_back(InternalID(item.id));
    Bag bag(strategy.GetParameters());
    (void)bag.Set(EngineKeys::PortionIDList, ids);
    (void)bag.Set(EngineKeys::PSType, source.type);
    // An empty table: the copies alone fill it, so an as-is copy finds
    // every source place free. Its protective entry is placed as the
    // system aligns.
    (void)bag.Set(GptKeys::CreateMsReserved, false);
    CopyDiskSteps::SetSystemAlignment(*strategy.GetStage(), bag);
    const std::unique_ptr<Deploy> deploy = strategy.GetStage()->MakeDeploy(bag, nullptr);
    const Common::Error deployed = deploy->Execute();
    if (deployed.Code() != 0) Error::Throw(deployed);
  }
}

void CopyDiskImpl::Strategy::GenericCase::Run(CopyDiskImpl::Strategy& strategy) {
  PrepareTargetDisks(strategy);
  const EntryList source = ListSideEntries(strategy, kSourceSide);
  const EntryList target = ListSideEntries(strategy, kTargetSide);
  CopyPlan plan = PlanPartitionCopies(strategy, EntryList(source), EntryList(target));
  if (strategy.GetParameters().GetOr(OperationKeys::ProportionalCopy, false))
    AdjustPlanProportionally(strategy, plan, target);
  CarryOutPlan(strategy, plan);
  FinishWithBootability(strategy);
  SetDone();
}

}  // namespace Operations
}  // namespace Fdisk
