#include "api/view/view_refresher.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <typeinfo>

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

// The family depends on the class alone: each class met is visited once.
// Classes are told apart by their type record's address; a class seen
// under a second record is only visited again.
class FamilyCache {
 public:
  enum : unsigned { kVolume = 1, kFree = 2 };

  unsigned Of(const Ptr<DiskSpace>& space) {
    const std::type_info* type = &typeid(*space);
    for (const auto& known : known_)
      if (known.first == type) return known.second;
    FamilyDetector family;
    space->Accept(family);
    const unsigned found = (family.volume ? kVolume : 0u) | (family.free ? kFree : 0u);
    known_.emplace_back(type, found);
    return found;
  }

 private:
  std::vector<std::pair<const std::type_info*, unsigned>> known_;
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

// All sixteen bytes folded and mixed: the symbols of stored commands are
// random, but a test's or a caller's may differ in one byte only.
uint64_t HashOf(const Symbol& symbol) {
  uint64_t tail = 0;
  std::memcpy(&tail, symbol.data4, sizeof(tail));
  uint64_t h = (uint64_t{symbol.data1} | uint64_t{symbol.data2} << 32 | uint64_t{symbol.data3} << 48) *
               0x9E3779B97F4A7C15ull;
  h ^= (tail + (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

}  // namespace

template <class Object>
size_t ViewObjectIndex::Table<Object>::SlotOf(const Symbol& symbol) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = static_cast<size_t>(HashOf(symbol)) & mask;
  while (slots_[slot].second && slots_[slot].first != symbol) slot = (slot + 1) & mask;
  return slot;
}

template <class Object>
void ViewObjectIndex::Table<Object>::Fill(std::vector<Ptr<Object>> objects) {
  // At most half full, so a probe meets an empty slot soon.
  size_t size = 16;
  while (size < 2 * objects.size()) size *= 2;
  slots_.assign(size, std::pair<Symbol, Ptr<Object>>());
  for (Ptr<Object>& object : objects) {
    const Symbol symbol = object->GetSymbol();
    auto& slot = slots_[SlotOf(symbol)];
    if (slot.second) continue;
    slot.first = symbol;
    slot.second = std::move(object);
  }
}

template <class Object>
Ptr<Object> ViewObjectIndex::Table<Object>::Find(const Symbol& symbol) const {
  if (slots_.empty()) return Ptr<Object>();
  return slots_[SlotOf(symbol)].second;
}

template class ViewObjectIndex::Table<Device>;
template class ViewObjectIndex::Table<DiskSpace>;
template class ViewObjectIndex::Table<DiskGroup>;

// The first object of each symbol in the order the lookups by symbol walk
// the view: computers in view order, a computer's disks in its order, its
// disk spaces group by group.
ViewObjectIndex::ViewObjectIndex(View& view) {
  // Gathered first, so each table is sized once; the spaces group by group,
  // as the computer's chain of its groups' spaces hands them out.
  std::vector<Ptr<Device>> disks;
  std::vector<Ptr<DiskSpace>> volumes;
  std::vector<Ptr<DiskSpace>> freeSpaces;
  std::vector<Ptr<DiskGroup>> groups;
  FamilyCache families;
  for (auto computers = view.EnumerateComputers(); computers.IsValid(); computers.Next()) {
    Computer& computer = *computers.Current();
    for (auto all = computer.GetDisks(); all.IsValid(); all.Next()) disks.push_back(all.Current());
    for (auto held = computer.GetDiskGroups(); held.IsValid(); held.Next()) {
      const Ptr<DiskGroup> group = held.Current();
      for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
        Ptr<DiskSpace> space = spaces.Current();
        const unsigned family = families.Of(space);
        if ((family & FamilyCache::kVolume) != 0) volumes.push_back(space);
        if ((family & FamilyCache::kFree) != 0) freeSpaces.push_back(std::move(space));
      }
    }
  }
  for (auto all = view.EnumerateDiskGroups(); all.IsValid(); all.Next()) groups.push_back(all.Current());
  disks_.Fill(std::move(disks));
  volumes_.Fill(std::move(volumes));
  freeSpaces_.Fill(std::move(freeSpaces));
  groups_.Fill(std::move(groups));
}

Ptr<DiskSpace> ViewObjectIndex::FindSpace(const Ptr<FreeSpace>& fresh) const {
  return freeSpaces_.Find(fresh->GetSymbol());
}
Ptr<DiskSpace> ViewObjectIndex::FindSpace(const Ptr<Volume>& fresh) const { return volumes_.Find(fresh->GetSymbol()); }
Ptr<DiskSpace> ViewObjectIndex::FindVolume(Symbol symbol) const { return volumes_.Find(symbol); }
Ptr<Device> ViewObjectIndex::FindDisk(Symbol symbol) const { return disks_.Find(symbol); }
Ptr<DiskGroup> ViewObjectIndex::FindGroup(Symbol symbol) const { return groups_.Find(symbol); }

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
                                              Fdisk::NamedVars::VarContainer properties,
                                              const SchemeNameList& schemeNames) {
  return ReuseObject(Index(), ViewBuilder::CreateFixedDisk(symbol, provider, std::move(properties), schemeNames));
}

Ptr<RaidDevice> ViewRefresher::CreateRaidDevice(Symbol) { return Ptr<RaidDevice>(); }

Ptr<DiskSpace> ViewRefresher::FindShownVolume(Symbol symbol) { return Index().FindVolume(symbol); }

Ptr<DiskGroup> ViewRefresher::FindShownGroup(Symbol symbol) { return Index().FindGroup(symbol); }

Ptr<DiskGroup> ViewRefresher::CreateDiskGroup(Symbol symbol, DiskSpaceList spaces, DeviceList devices,
                                              const Ptr<PS::GroupParamsBase>& params) {
  return ReuseObject(Index(), ViewBuilder::CreateDiskGroup(symbol, std::move(spaces), std::move(devices), params));
}

}  // namespace Zoapi
