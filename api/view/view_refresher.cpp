#include "api/view/view_refresher.h"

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

Ptr<DiskSpace> FindSameSymbol(View& view, const Ptr<FreeSpace>& fresh) {
  return FindNonConstFreeSpace(view, fresh->GetSymbol());
}
Ptr<DiskSpace> FindSameSymbol(View& view, const Ptr<Volume>& fresh) {
  return FindNonConstVolume(view, fresh->GetSymbol());
}
Ptr<Device> FindSameSymbol(View& view, const Ptr<Disk>& fresh) { return FindNonConstDisk(view, fresh->GetSymbol()); }

void Dispatch(const Ptr<DiskSpace>& found, DiskSpace::Visitor& visitor) { found->Accept(visitor); }
void Dispatch(const Ptr<Device>& found, Device::Visitor& visitor) { found->Accept(visitor); }

template <class Family, class X>
Ptr<X> Reuse(View& view, const Ptr<X>& fresh) {
  ObjectSearcher<X> searcher;
  try {
    const auto found = FindSameSymbol(view, Ptr<Family>(fresh));
    Dispatch(found, searcher);
  } catch (const Error&) {
    // Not in the view (new in this build, or gone with its computer).
    searcher.result.reset();
  }
  if (!searcher.result || searcher.result == fresh) return fresh;
  searcher.result->Swap(*fresh);
  return searcher.result;
}

}  // namespace

#define ZOAPI_REUSE_BY_SYMBOL(Class, Family) \
  Ptr<Class> ReuseObject(View& view, const Ptr<Class>& fresh) { return Reuse<Family>(view, fresh); }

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
ZOAPI_REUSE_BY_SYMBOL(MissingDisk, Disk)
ZOAPI_REUSE_BY_SYMBOL(FixedDisk, Disk)

#undef ZOAPI_REUSE_BY_SYMBOL

Ptr<DiskGroup> ReuseObject(View& view, const Ptr<DiskGroup>& fresh) {
  const Symbol symbol = fresh->GetSymbol();
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next()) {
    const Ptr<DiskGroup> group = groups.Current();
    if (group->GetSymbol() != symbol) continue;
    if (group == fresh) return fresh;
    group->Swap(*fresh);
    return group;
  }
  return fresh;
}

Ptr<LocalComputer> ReuseObject(View& view, const Ptr<LocalComputer>& fresh) {
  if (!view.HasLocalComputer()) return fresh;
  const Ptr<LocalComputer> old = view.GetLocalComputer();
  if (old != fresh) old->Swap(*fresh);
  return old;
}

Ptr<View> ViewRefresher::CreateView(uint32_t, const StoredCommandList&) { return view_; }

Ptr<LocalComputer> ViewRefresher::CreateLocalComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                                                      const OperatingSystemRecord& systems) {
  return ReuseObject(*view_, ViewBuilder::CreateLocalComputer(symbol, disks, groups, systems));
}

#define ZOAPI_REFRESHED_FREE_SPACE(Kind) \
  ZOAPI_FREE_SPACE_SLOT(ViewRefresher::, Kind) { return ReuseObject(*view_, ViewBuilder::Create##Kind(symbol, spaces)); }
ZOAPI_FREE_SPACE_KINDS(ZOAPI_REFRESHED_FREE_SPACE)
#undef ZOAPI_REFRESHED_FREE_SPACE

#define ZOAPI_REFRESHED_VOLUME(Kind, Params)                                                   \
  ZOAPI_VOLUME_SLOT(ViewRefresher::, Kind, Params) {                                           \
    return ReuseObject(*view_, ViewBuilder::Create##Kind(symbol, fileSystems, mounts, spaces, params)); \
  }
ZOAPI_VOLUME_KINDS(ZOAPI_REFRESHED_VOLUME)
#undef ZOAPI_REFRESHED_VOLUME

Ptr<MissingDisk> ViewRefresher::CreateMissingDisk(Symbol symbol, const char* schemeName) {
  return ReuseObject(*view_, ViewBuilder::CreateMissingDisk(symbol, schemeName));
}

Ptr<FixedDisk> ViewRefresher::CreateFixedDisk(Symbol symbol, const Ptr<DiskSimpleDiskProvider>& provider,
                                              const Fdisk::NamedVars::VarContainer& properties,
                                              const SchemeNameList& schemeNames) {
  return ReuseObject(*view_, ViewBuilder::CreateFixedDisk(symbol, provider, properties, schemeNames));
}

Ptr<RaidDevice> ViewRefresher::CreateRaidDevice(Symbol) { return Ptr<RaidDevice>(); }

Ptr<DiskGroup> ViewRefresher::CreateDiskGroup(Symbol symbol, const DiskSpaceList& spaces, const DeviceList& devices,
                                              const Ptr<PS::GroupParamsBase>& params) {
  return ReuseObject(*view_, ViewBuilder::CreateDiskGroup(symbol, spaces, devices, params));
}

}  // namespace Zoapi
