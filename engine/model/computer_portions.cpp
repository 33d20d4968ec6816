// The portion update of a computer: its portion map brought in line with
// the scheme director's head layer, keeping the object of every portion
// the layer still lists; and the binding of the platform's volumes to the
// portions.
#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/real_policy.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/computer.h"
#include "engine/model/computer_foreign.h"
#include "engine/model/computer_real.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/detection.h"
#include "engine/model/device_kinds.h"
#include "engine/model/portion_ghost.h"
#include "engine/platform/volume.h"
#include "engine/platform/volume_index.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowPartitionNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

const PS::Portion& FindInLayer(const PS::PortionMap& layer, InternalID id, uint64_t tag) {
  const auto found = layer.find(id.GetNumber());
  if (found == layer.end()) ThrowPartitionNotFound(tag);
  return found->second;
}

void Report(ProgressObserver* progress, uint64_t done, uint64_t total) {
  if (progress != nullptr) progress->OnProgress(done, total);
}

bool IsMissing(const PS::Portion& scheme) { return Detail::SchemeLocationAs<PS::MissingLocation>(scheme) != nullptr; }

// What the update asks of a layer's record, read in one visit: whether it
// stands for a missing member, and the disk of a table entry. Only a table
// entry hangs on its own disk's table alone: a volume of a disk group may
// change with a member on another disk.
class RecordKind : public PS::LocationVisitor {
 public:
  explicit RecordKind(const PS::Portion& scheme) { scheme.GetLocation().Accept(*this); }

  using PS::LocationVisitor::Visit;
  void Visit(const PS::GptLocation& location) override { Entry(location.GetDiskId()); }
  void Visit(const PS::MbrLocation& location) override { Entry(location.GetExtent().GetDisk()); }
  void Visit(const PS::MissingLocation&) override { missing = true; }

  bool missing = false;
  bool entry = false;
  uint32_t disk = 0;

 private:
  void Entry(uint32_t on) {
    entry = true;
    disk = on;
  }
};

// A table entry of a disk no request changed whose record is the one the
// portion holds: nothing of it, nor beneath it, moved.
bool IsUnmovedEntry(const PortionImpl& portion, const PS::Portion& scheme, const RecordKind& kind,
                    const std::set<uint32_t>& changedDisks) {
  if (!kind.entry || changedDisks.count(kind.disk) != 0) return false;
  const PS::Portion& held = portion.GetPsPortion();
  if (held.GetDriverId() != scheme.GetDriverId() || held.IsFree() != scheme.IsFree()) return false;
  // A record the layer still shares with the portion is the same record
  // without a comparison of its fields.
  if (&held.GetLocation() == &scheme.GetLocation()) return held.GetId() == scheme.GetId();
  return held.IsEqual(scheme);
}

bool IsUnmovedEntry(const PortionImpl& portion, const PS::Portion& scheme, const std::set<uint32_t>& changedDisks) {
  return IsUnmovedEntry(portion, scheme, RecordKind(scheme), changedDisks);
}

void AddDisksOf(const PS::Portion& scheme, std::set<uint32_t>& disks) {
  for (const Platform::DiskRange& extent : scheme.GetLocation().GetExtents()) disks.insert(extent.GetDisk());
}

}  // namespace

// A director that has built no layer yet lists no portion.
PS::PortionMapSnapshot Detail::HeadLayerOf(const PS::DirectorImpl& director) {
  try {
    return director.GetHeadLayer();
  } catch (const Error& error) {
    if (error.Code() != Codes::kLayerNotFound) throw;
  }
  static const WiseObject<const PS::DirectorLayerMap> kNone(new PS::DirectorLayerMap());
  static const PS::PortionMap kEmpty;
  return PS::PortionMapSnapshot(kNone, kEmpty);
}

void ComputerImpl::UpdatePortions(ProgressObserver* progress) {
  PS::DirectorImpl& director = GetDirector();
  // A portion whose record is the one it holds, on a disk no request
  // changed since the last update, keeps its location: its layers below
  // and its device are what they were.
  std::set<uint32_t> changedDisks;
  const bool narrowed = director.TakeChangedDisks(changedDisks);
  try {
    if (narrowed && !changedDisks.empty())
      UpdatePortionsOnDisks(director, changedDisks, progress);
    else
      UpdatePortionsFrom(director, narrowed ? &changedDisks : nullptr, progress);
  } catch (...) {
    director.MarkAllDisksChanged();
    throw;
  }
}

void ComputerImpl::ForgetUpdate() {
  unmovedPortions_.clear();
  regroupDisks_.reset();
  remadePortions_.clear();
}

void ComputerImpl::UpdatePortionsFrom(PS::DirectorImpl& director, const std::set<uint32_t>* changedDisks,
                                      ProgressObserver* progress) {
  ForgetUpdate();
  const PS::PortionMapSnapshot heldHead = Detail::HeadLayerOf(director);
  const PS::PortionMap& head = *heldHead;
  const auto same = [changedDisks](const PortionImpl& portion, const PS::Portion& scheme) {
    return changedDisks != nullptr && IsUnmovedEntry(portion, scheme, *changedDisks);
  };
  // What every new or moved portion's location needs, built once.
  std::unique_ptr<LayoutIndex> index;
  auto indexed = [&]() -> const LayoutIndex& {
    if (!index) index.reset(new LayoutIndex(*this, director));
    return *index;
  };

  // Sorted lists of ids rather than sets: a refresh builds them for every
  // portion of the machine.
  std::vector<InternalID> current;
  std::vector<InternalID> unplaced;
  current.reserve(portions_.size());
  for (const auto& entry : portions_) {
    current.push_back(entry.first);
    if (!entry.second->HasLocation()) unplaced.push_back(entry.first);
  }
  std::vector<InternalID> offered;
  offered.reserve(head.size());
  for (const auto& entry : head) offered.push_back(InternalID(entry.first));
  std::sort(offered.begin(), offered.end());
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  std::vector<InternalID> kept;
  std::set_intersection(current.begin(), current.end(), offered.begin(), offered.end(), std::back_inserter(kept));
  std::vector<InternalID> added;
  std::set_difference(offered.begin(), offered.end(), kept.begin(), kept.end(), std::back_inserter(added));
  auto listed = [](const std::vector<InternalID>& ids, InternalID id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };

  const uint64_t total = portions_.size() + added.size();
  if (total != 0) {
    Report(progress, 0, total);
    uint64_t counter = 1;
    // Portions that leave go after the walk: their destructors may read the
    // computer.
    std::vector<WiseObject<PortionImpl>> dropped;
    for (auto it = portions_.begin(); it != portions_.end(); ++counter) {
      if (listed(kept, it->first)) {
        const PS::Portion& scheme = FindInLayer(head, it->first, COMMON_LINE_TAG);
        // A portion on an absent disk keeps its last record.
        if (Detail::SchemeLocationAs<PS::MissingLocation>(scheme) == nullptr) {
          if (same(*it->second, scheme)) {
            it->second->KeepSchemePortion(scheme);
            // Only requests on named disks ran since the last update: a
            // file system beneath an unmoved entry of another disk stays.
            if (!changedDisks->empty()) unmovedPortions_.push_back(it->first);
          } else
            it->second->SetSchemePortion(LocationFactory::Make(indexed(), scheme), scheme);
        }
        ++it;
      } else if (listed(unplaced, it->first)) {
        ++it;
      } else {
        dropped.push_back(it->second);
        it = portions_.erase(it);
      }
      Report(progress, counter, total);
    }
    for (const InternalID id : added) {
      const PS::Portion& scheme = FindInLayer(head, id, COMMON_LINE_TAG);
      if (Detail::SchemeLocationAs<PS::MissingLocation>(scheme) == nullptr) {
        const WiseObject<PortionImpl> portion =
            PortionImpl::MakeHeld(this, LocationFactory::Make(indexed(), scheme), scheme);
        portion->SetFsHolder(CreateFileSystemHolder(portion->GetIOProvider()));
        if (!portions_.emplace(id, portion).second) ThrowPartitionNotFound(COMMON_LINE_TAG);
      }
      Report(progress, counter, total);
      ++counter;
    }
  }
  RefreshVolumes();
}

void ComputerImpl::UpdatePortionsOnDisks(PS::DirectorImpl& director, const std::set<uint32_t>& changedDisks,
                                         ProgressObserver* progress) {
  ForgetUpdate();
  const PS::PortionMapSnapshot heldHead = Detail::HeadLayerOf(director);
  const PS::PortionMap& head = *heldHead;
  std::unique_ptr<LayoutIndex> index;
  auto indexed = [&]() -> const LayoutIndex& {
    if (!index) index.reset(new LayoutIndex(*this, director));
    return *index;
  };
  // The disks a portion left, came to or moved on: their groups are built
  // again. A missing member seen makes every group be built again.
  std::unique_ptr<std::set<uint32_t>> regroup(new std::set<uint32_t>(changedDisks));
  bool missing = false;
  std::vector<InternalID> remade;
  std::vector<InternalID> added;
  // Portions that leave go after the walk: their destructors may read the
  // computer.
  std::vector<WiseObject<PortionImpl>> dropped;
  uint64_t walked = 0;
  // Both maps are in id order: one walk over the two pairs them.
  auto it = portions_.begin();
  auto offered = head.begin();
  while (it != portions_.end() || offered != head.end()) {
    ++walked;
    if (offered == head.end() || (it != portions_.end() && it->first < InternalID(offered->first))) {
      // Not listed: a portion that was never placed stays, any other goes.
      if (it->second->HasLocation()) {
        AddDisksOf(it->second->GetPsPortion(), *regroup);
        dropped.push_back(it->second);
        it = portions_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    const PS::Portion& scheme = offered->second;
    if (it == portions_.end() || InternalID(offered->first) < it->first) {
      if (IsMissing(scheme))
        missing = true;
      else
        added.push_back(InternalID(offered->first));
      ++offered;
      continue;
    }
    PortionImpl& portion = *it->second;
    const RecordKind kind(scheme);
    // A portion on an absent disk keeps its last record.
    if (kind.missing) {
      missing = true;
    } else if (IsUnmovedEntry(portion, scheme, kind, changedDisks)) {
      unmovedPortions_.push_back(it->first);
    } else {
      // A new record the same as the held one is taken without building the
      // location again; the portion still counts as placed anew, as its
      // disk's groups are built again.
      if (!portion.KeepSameSchemePortion(scheme)) {
        if (portion.HasLocation()) AddDisksOf(portion.GetPsPortion(), *regroup);
        portion.SetSchemePortion(LocationFactory::Make(indexed(), scheme), scheme);
      }
      AddDisksOf(scheme, *regroup);
      remade.push_back(it->first);
    }
    ++it;
    ++offered;
  }
  Report(progress, 0, walked);
  for (const InternalID id : added) {
    const PS::Portion& scheme = FindInLayer(head, id, COMMON_LINE_TAG);
    AddDisksOf(scheme, *regroup);
    const WiseObject<PortionImpl> portion =
        PortionImpl::MakeHeld(this, LocationFactory::Make(indexed(), scheme), scheme);
    portion->SetFsHolder(CreateFileSystemHolder(portion->GetIOProvider()));
    if (!portions_.emplace(id, portion).second) ThrowPartitionNotFound(COMMON_LINE_TAG);
    remade.push_back(id);
  }
  Report(progress, walked, walked);
  dropped.clear();
  if (!missing) {
    regroupDisks_ = std::move(regroup);
    remadePortions_.swap(remade);
  }
  RefreshVolumes();
}

void ComputerImpl::BindVolumes(const VolumeSet& volumes) {
  VolumeIndex unbound(volumes);
  for (const auto& entry : portions_) {
    PortionImpl& portion = *entry.second;
    const WiseObject<Volume> bound = portion.HoldVolumeOrUnbind();
    if (bound) {
      unbound.Erase(bound);
      continue;
    }
    // Once every volume has its portion, no extents need matching.
    if (unbound.Empty()) continue;
    const std::set<Platform::DiskRange> extents = portion.GetExtents();
    const std::set<Platform::DiskRange> extra = CollectMatchExtents(*this, portion);
    const WiseObject<Volume> match = unbound.Take(extents, extra);
    // A free space that a volume covers takes the volume out of play
    // without carrying it.
    if (match && !portion.IsFree()) portion.SetVolume(WeakObject<Volume>(match));
  }
}

std::set<Platform::DiskRange> ComputerImpl::CollectMatchExtents(const ComputerImpl& computer, const PortionImpl& portion) {
  std::set<Platform::DiskRange> ranges;
  for (const Platform::DiskRange& range : portion.GetExtents()) {
    const WiseObject<DeviceImpl> device =
        computer.FindDeviceById(InternalID(range.GetDisk())).LockOrThrow(COMMON_LINE_TAG);
    if (DynamicPointerCast<MissingDeviceImpl>(device)) ranges.insert(range);
  }
  if (const PS::LdmLocation* ldm = Detail::SchemeLocationAs<PS::LdmLocation>(portion.GetPsPortion()))
    for (const PS::LdmLocation::Extent& extent : ldm->GetLdmExtents())
      if (extent.GetExtraD() != 0) ranges.insert(extent.GetRange());
  return ranges;
}

WiseObject<FS::Holder> ComputerImpl::CreateFileSystemHolder(const WiseObject<FS::IOProvider>&) {
  return WiseObject<FS::Holder>();
}

WiseObject<FS::Holder> ComputerImplReal::CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) {
  return FS::CreateRealHolder(provider, FS::SectorRange());
}

namespace {
// A portion without I/O has no device to plan on: it keeps a bare holder.
WiseObject<FS::Holder> PlanningHolder(const WiseObject<FS::IOProvider>& provider) {
  if (!provider) return WiseObject<FS::Holder>();
  return FS::CreateVirtualHolder(FS::DescribeDevice(provider), FS::SectorRange());
}
}  // namespace

WiseObject<FS::Holder> ComputerImplVirtual::CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) {
  return PlanningHolder(provider);
}

// The archive's file systems are read through the reader's read-only
// disks, so a restore knows what it carries; a virtual copy plans on them.
WiseObject<FS::Holder> ComputerArchiveImpl::CreateFileSystemHolder(const WiseObject<FS::IOProvider>& provider) {
  if (reader_ == nullptr) return PlanningHolder(provider);
  return FS::CreateRealHolder(provider, FS::SectorRange());
}

WiseObject<FS::Holder> ForeignComputerImplVirtual::CreateFileSystemHolder(
    const WiseObject<FS::IOProvider>& provider) {
  return PlanningHolder(provider);
}

}  // namespace Fdisk
