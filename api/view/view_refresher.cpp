#include "api/view/view_refresher.h"

#include <map>

#include "api/model/disk_space_visitors.h"
#include "api/view/api_error.h"

namespace Zoapi {
namespace {

template <class T>
using Ptr = boost::shared_ptr<T>;

// Takes the visit of exactly one class; every other kind leaves the
// result empty, so the visitor's dispatch is the kind test.
template <class X>
class ObjectSearcher : public DiskSpace::LazyVisitor, public Device::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  using Device::LazyVisitor::Visit;
  void Visit(const Ptr<X>& object) override { result = object; }

  Ptr<X> result;
};

// Sorts a disk space into its family; the exact class is left to the
// searcher, as the lookups by symbol do.
class FamilyDetector : public DiskSpace::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  void Visit(const Ptr<Volume>& volume) override { this->volume = volume; }
  void Visit(const Ptr<FreeSpace>& space) override { free = space; }

  Ptr<Volume> volume;
  Ptr<FreeSpace> free;
};

void Dispatch(const Ptr<DiskSpace>& found, DiskSpace::Visitor& visitor) { found->Accept(visitor); }
void Dispatch(const Ptr<Device>& found, Device::Visitor& visitor) { found->Accept(visitor); }

template <class Family, class X>
Ptr<X> Swapped(const Ptr<Family>& found, const Ptr<X>& fresh) {
  ObjectSearcher<X> searcher;
  if (found) Dispatch(found, searcher);
  if (!searcher.result || searcher.result == fresh) return fresh;
  searcher.result->Swap(*fresh);
  return searcher.result;
}

template <class Family>
Ptr<Family> Lookup(const std::map<Symbol, Ptr<Family>>& objects, Symbol symbol) {
  const auto found = objects.find(symbol);
  return found == objects.end() ? Ptr<Family>() : found->second;
}

}  // namespace

// The first object of each symbol in the order the lookups by symbol walk
// the view: computers in view order, a computer's disks in its order, its
// disk spaces group by group.
ViewObjectIndex::ViewObjectIndex(View& view) {
  for (auto computers = view.EnumerateComputers(); computers.IsValid(); computers.Next()) {
    Computer& computer = *computers.Current();
    for (auto disks = computer.GetDisks(); disks.IsValid(); disks.Next())
      disks_.emplace(disks.Current()->GetSymbol(), disks.Current());
    for (auto spaces = computer.GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const Ptr<DiskSpace> space = spaces.Current();
      FamilyDetector family;
      space->Accept(family);
      if (family.volume) volumes_.emplace(space->GetSymbol(), space);
      if (family.free) freeSpaces_.emplace(space->GetSymbol(), space);
    }
  }
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next())
    groups_.emplace(groups.Current()->GetSymbol(), groups.Current());
}

Ptr<DiskSpace> ViewObjectIndex::FindSpace(const Ptr<FreeSpace>& fresh) const {
  return Lookup(freeSpaces_, fresh->GetSymbol());
}
Ptr<DiskSpace> ViewObjectIndex::FindSpace(const Ptr<Volume>& fresh) const {
  return Lookup(volumes_, fresh->GetSymbol());
}
Ptr<DiskSpace> ViewObjectIndex::FindVolume(Symbol symbol) const { return Lookup(volumes_, symbol); }
Ptr<Device> ViewObjectIndex::FindDisk(Symbol symbol) const { return Lookup(disks_, symbol); }
Ptr<DiskGroup> ViewObjectIndex::FindGroup(Symbol symbol) const { return Lookup(groups_, symbol); }

#define ZOAPI_REUSE_BY_SYMBOL(Class, Family)                                           \
  Ptr<Class> ReuseObject(const ViewObjectIndex& index, const Ptr<Class>& fresh) {       \
    return Swapped(index.FindSpace(Ptr<Family>(fresh)), fresh);                          \
  }                                                                                    \
  Ptr<Class> ReuseObject(View& view, const Ptr<Class>& fresh) { return ReuseObject(ViewObjectIndex(view), fresh); }

ZOAPI_REUSE_BY_SYMBOL(MdFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(MbrFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(GptFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(LdmFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(RawFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(ApmFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(UnsupportedFreeSpace, FreeSpace)
ZOAPI_REUSE_BY_SYMBOL(MdVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(MbrVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(GptVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(LdmVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(RawVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(ApmVolume, Volume)
ZOAPI_REUSE_BY_SYMBOL(UnsupportedVolume, Volume)

#undef ZOAPI_REUSE_BY_SYMBOL

#define ZOAPI_REUSE_DISK(Class)                                                                          \
  Ptr<Class> ReuseObject(const ViewObjectIndex& index, const Ptr<Class>& fresh) {                         \
    return Swapped(index.FindDisk(fresh->GetSymbol()), fresh);                                             \
  }                                                                                                      \
  Ptr<Class> ReuseObject(View& view, const Ptr<Class>& fresh) { return ReuseObject(ViewObjectIndex(view), fresh); }

ZOAPI_REUSE_DISK(MissingDisk)
ZOAPI_REUSE_DISK(FixedDisk)

#undef ZOAPI_REUSE_DISK

Ptr<DiskGroup> ReuseObject(const ViewObjectIndex& index, const Ptr<DiskGroup>& fresh) {
  const Ptr<DiskGroup> group = index.FindGroup(fresh->GetSymbol());
  if (!group || group == fresh) return fresh;
  group->Swap(*fresh);
  return group;
}

Ptr<DiskGroup> ReuseObject(View& view, const Ptr<DiskGroup>& fresh) { return ReuseObject(ViewObjectIndex(view), fresh); }

Ptr<LocalComputer> ReuseObject(View& view, const Ptr<LocalComputer>& fresh) {
  if (!view.HasLocalComputer()) return fresh;
  const Ptr<LocalComputer> old = view.GetLocalComputer();
  if (old != fresh) old->Swap(*fresh);
  return old;
}

Ptr<View> ViewRefresher::CreateView(uint32_t, const StoredCommandList&) { return view_; }

// Taken at the first object, before anything of the view has taken new
// content, and kept for the whole build.
const ViewObjectIndex& ViewRefresher::Index() {
  if (!index_) index_.reset(new ViewObjectIndex(*view_));
  return *index_;
}

Ptr<LocalComputer> ViewRefresher::CreateLocalComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                                                      const OperatingSystemRecord& systems) {
  return ReuseObject(*view_, ViewBuilder::CreateLocalComputer(symbol, disks, groups, systems));
}

#define ZOAPI_REFRESHED_FREE_SPACE(Kind) \
  ZOAPI_FREE_SPACE_SLOT(ViewRefresher::, Kind) { return ReuseObject(Index(), ViewBuilder::Create##Kind(symbol, spaces)); }
ZOAPI_FREE_SPACE_KINDS(ZOAPI_REFRESHED_FREE_SPACE)
#undef ZOAPI_REFRESHED_FREE_SPACE

#define ZOAPI_REFRESHED_VOLUME(Kind, Params)                                                   \
  ZOAPI_VOLUME_SLOT(ViewRefresher::, Kind, Params) {                                           \
    return ReuseObject(Index(), ViewBuilder::Create##Kind(symbol, fileSystems, mounts, spaces, params)); \
  }
ZOAPI_VOLUME_KINDS(ZOAPI_REFRESHED_VOLUME)
#undef ZOAPI_REFRESHED_VOLUME

Ptr<MissingDisk> ViewRefresher::CreateMissingDisk(Symbol symbol, const char* schemeName) {
  return ReuseObject(Index(), ViewBuilder::CreateMissingDisk(symbol, schemeName));
}

Ptr<FixedDisk> ViewRefresher::CreateFixedDisk(Symbol symbol, const Ptr<DiskSimpleDiskProvider>& provider,
                                              const Fdisk::NamedVars::VarContainer& properties,
                                              const SchemeNameList& schemeNames) {
  return ReuseObject(Index(), ViewBuilder::CreateFixedDisk(symbol, provider, properties, schemeNames));
}

Ptr<RaidDevice> ViewRefresher::CreateRaidDevice(Symbol) { return Ptr<RaidDevice>(); }

Ptr<DiskSpace> ViewRefresher::FindShownVolume(Symbol symbol) { return Index().FindVolume(symbol); }

Ptr<DiskGroup> ViewRefresher::CreateDiskGroup(Symbol symbol, const DiskSpaceList& spaces, const DeviceList& devices,
                                              const Ptr<PS::GroupParamsBase>& params) {
  return ReuseObject(Index(), ViewBuilder::CreateDiskGroup(symbol, spaces, devices, params));
}

}  // namespace Zoapi
