#include "api/view/disk_space_creators.h"

#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>

#include "api/model/disk_space_visitors.h"
#include "api/model/file_system.h"
#include "api/model/mount_providers.h"
#include "api/model/scheme_names.h"
#include "api/view/api_error.h"
#include "api/view/device_creators.h"
#include "api/view/device_spaces.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"
#include "common/line_tag.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion_group.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_location.h"

namespace Zoapi {

namespace DiskSpaceCreator {
namespace {

template <class Params>
Params StartRecord(const char* schemeName) {
  Params params;
  params.schemeName = schemeName;
  return params;
}

bool SameBase(const PS::VolumeParamsBase& a, const PS::VolumeParamsBase& b) {
  return a.schemeName == b.schemeName && a.size == b.size && a.boot == b.boot && a.system == b.system &&
         a.service == b.service && a.description == b.description && a.physicalName == b.physicalName;
}

// The records of the kinds a rebuild may keep: table entries, which hang
// on their own disk's table alone.
bool SameParams(const PS::Gpt::VolumeParams& a, const PS::Gpt::VolumeParams& b) {
  return SameBase(a, b) && a.name == b.name && a.partitionType == b.partitionType &&
         a.partitionId == b.partitionId && a.required == b.required;
}
bool SameParams(const PS::Mbr::VolumeParams& a, const PS::Mbr::VolumeParams& b) {
  return SameBase(a, b) && a.partitionType == b.partitionType && a.primaryFlag == b.primaryFlag &&
         a.locationFirst == b.locationFirst && a.locationSecond == b.locationSecond && a.slot == b.slot &&
         a.number == b.number && a.hidden == b.hidden && a.active == b.active;
}
template <class Params>
bool SameParams(const Params&, const Params&) {
  return false;
}
template <class Params>
constexpr bool kKeepable = false;
template <>
constexpr bool kKeepable<PS::Gpt::VolumeParams> = true;
template <>
constexpr bool kKeepable<PS::Mbr::VolumeParams> = true;

// The same table entry in the same place: what its device spaces show is
// what they showed.
bool SameEntry(const Fdisk::PortionImpl& shown, const Fdisk::PortionImpl& fresh) {
  const Fdisk::PS::Portion& a = shown.GetPsPortion();
  const Fdisk::PS::Portion& b = fresh.GetPsPortion();
  return a.GetDriverId() == b.GetDriverId() && a.IsFree() == b.IsFree() && a.IsEqual(b) &&
         SameExtents(a.GetLocation(), b.GetLocation());
}

// Both of exactly this kind: a kind derived from it may give other extents.
template <class Kind>
bool BothOf(const Fdisk::PS::Location& a, const Fdisk::PS::Location& b) {
  return typeid(a) == typeid(Kind) && typeid(b) == typeid(Kind);
}

// A GPT or Apple entry's one range is its disk, start and end.
template <class Kind>
bool SameEntryRange(const Fdisk::PS::Location& a, const Fdisk::PS::Location& b) {
  const Kind& x = static_cast<const Kind&>(a);
  const Kind& y = static_cast<const Kind&>(b);
  return x.GetDiskId() == y.GetDiskId() && x.GetStart() == y.GetStart() &&
         x.GetStart() + x.GetLength() == y.GetStart() + y.GetLength();
}

}  // namespace

bool SameExtents(const Fdisk::PS::Location& a, const Fdisk::PS::Location& b) {
  // An MBR entry's comparison is that of its one range.
  if (BothOf<Fdisk::PS::MbrLocation>(a, b)) return a == b;
  if (BothOf<Fdisk::PS::GptLocation>(a, b)) return SameEntryRange<Fdisk::PS::GptLocation>(a, b);
  if (BothOf<Fdisk::PS::ApplePTLocation>(a, b)) return SameEntryRange<Fdisk::PS::ApplePTLocation>(a, b);
  return a.GetExtents() == b.GetExtents();
}

void RebindFileSystem(FileSystemProvider& provider, const Fdisk::WiseObject<Fdisk::PortionImpl>& portion) {
  // The file system is read from this stage's portion from now on; one
  // the command reset is identified here as a new provider would.
  if (portion->GetFsLevel() < Fdisk::FS::Levels::kIdentified) (void)portion->GetFileSystem(1);
  provider.Rebind(Fdisk::WeakObject<Fdisk::PortionImpl>(portion));
}

bool SameLocation(const Fdisk::PortionImpl& shown, const Fdisk::PortionImpl& fresh) {
  return shown.GetLocation() == fresh.GetLocation() && shown.IsFree() == fresh.IsFree() &&
         shown.GetPsPortion().GetDriverId() == fresh.GetPsPortion().GetDriverId();
}

template <class Kind, class Params>
bool RealCreator::KeepShown(Symbol symbol, const Params& params) {
  if (!kKeepable<Params>) return false;
  const boost::shared_ptr<Kind> shown = boost::dynamic_pointer_cast<Kind>(builder_.FindShownVolume(symbol));
  if (!shown || !shown->GetFileSystemProvider()) return false;
  const Fdisk::WiseObject<Fdisk::PortionImpl> before = shown->GetFileSystemProvider()->GetPortion().Lock();
  if (!before) return false;
  const Params& kept = static_cast<const Params&>(shown->GetParams());
  // The engine hands a location it did not remake on to the next stage's
  // copy, and a location never changes once made: what the record and the
  // device spaces read off it is what they read before. Only the platform
  // volume's texts may have moved meanwhile.
  if (SameLocation(*before, *portion_)) {
    if (!SameBase(kept, params)) return false;
  } else if (!SameParams(kept, params) || !SameEntry(*before, *portion_)) {
    return false;
  }
  RebindFileSystem(*shown->GetFileSystemProvider(), portion_);
  result_ = shown;
  return true;
}

void RealCreator::FillParamsBase(const RealCreator& creator, PS::VolumeParamsBase& record,
                                 const Fdisk::Portion::Location& location) {
  FillParamsBase(*creator.portion_, record, location);
}

void RealCreator::FillParamsBase(const Fdisk::PortionImpl& portion, PS::VolumeParamsBase& record,
                                 const Fdisk::Portion::Location& location) {
  record.size = location.GetSize();
  record.boot = location.IsBootVolume();
  record.system = location.IsSystemVolume();
  record.service = location.IsServicePartition();
  // One look at the platform volume serves both the test and the texts.
  const Fdisk::WiseObject<Fdisk::Volume> volume = portion.GetVolume().Lock();
  if (!volume) return;
  const Fdisk::NamedVars::VarContainer& properties = volume->GetProperties();
  try {
    record.description = properties.GetRequired(Fdisk::VolumeKeys::kDescription);
    record.physicalName = properties.GetRequired(Fdisk::VolumeKeys::kPhysicalName);
  } catch (...) {
    DebugLogLine() << "DiskSpaceCreator::RealCreator::FillParamsBase can't find volume properties "
                      "(DESCRIPTION/PHYSICAL_NAME)";
  }
}

template <class Kind, class Params, class MakeFree, class MakeVolume>
void RealCreator::Create(const Fdisk::Portion::Location& location, bool asVolume, Params& params, MakeFree makeFree,
                         MakeVolume makeVolume) {
  const Fdisk::LocationImpl& own = *portion_->GetLocation();
  const Symbol symbol = context_.GetSymbol(handle_);
  if (!asVolume) {
    result_ = makeFree(symbol, CreateDeviceSpaces(context_, builder_, own));
    return;
  }
  FillParamsBase(*this, params, location);
  if (KeepShown<Kind>(symbol, params)) return;
  const boost::shared_ptr<FileSystemProvider> fileSystems =
      boost::make_shared<FileSystemProvider>(Fdisk::WeakObject<Fdisk::PortionImpl>(portion_));
  const boost::shared_ptr<VolumeMountProvider> mounts = boost::make_shared<BackSearchVolumeMountProvider>();
  const DeviceSpaceList spaces = CreateDeviceSpaces(context_, builder_, own);
  const boost::shared_ptr<Kind> volume = makeVolume(symbol, fileSystems, mounts, spaces, params);
  fileSystems->SetOwner(volume);
  mounts->SetOwner(volume);
  result_ = volume;
}

// The kind's free-space and volume slots of the builder, as callables.
#define ZOAPI_SLOTS(Free, Volume)                                                                        \
  [this](Symbol s, const DeviceSpaceList& d) { return builder_.Create##Free(s, d); },                   \
      [this](Symbol s, const boost::shared_ptr<FileSystemProvider>& f,                                  \
             const boost::shared_ptr<VolumeMountProvider>& m, const DeviceSpaceList& d, const auto& p) { \
        return builder_.Create##Volume(s, f, m, d, p);                                                  \
      }

void RealCreator::Visit(const Fdisk::MbrLocation& location) {
  auto params = StartRecord<PS::Mbr::VolumeParams>(SchemeNames::kMbr);
  if (!portion_->IsFree()) {
    params.partitionType = location.GetTypeId();
    params.primaryFlag = location.GetKind() != 0 ? 1 : 0;
    params.locationFirst = location.GetEntrySectorCount();
    params.locationSecond = location.GetEntryStart();
    params.slot = location.GetSlotIndex();
    params.number = location.GetPartitionNumber(0);
    params.hidden = location.IsHidden();
    params.active = location.IsActive();
  }
  Create<MbrVolume>(location, !portion_->IsFree(), params, ZOAPI_SLOTS(MbrFreeSpace, MbrVolume));
  // A free space's kind is the side of the extended partition it lies on.
  if (portion_->IsFree())
    if (const auto free = boost::dynamic_pointer_cast<MbrFreeSpace>(result_)) free->SetInExtended(location.GetKind() != 0);
}

void RealCreator::Visit(const Fdisk::GptLocation& location) {
  auto params = StartRecord<PS::Gpt::VolumeParams>(SchemeNames::kGpt);
  if (!portion_->IsFree()) {
    params.name = location.GetName();
    params.partitionType = location.GetTypeGuid();
    params.partitionId = location.GetPartitionGuid();
    params.required = (location.GetAttributes() & 1u) != 0;
  }
  Create<GptVolume>(location, !portion_->IsFree(), params, ZOAPI_SLOTS(GptFreeSpace, GptVolume));
}

void RealCreator::Visit(const Fdisk::LdmLocation& location) {
  auto params = StartRecord<PS::Ldm::VolumeParams>(SchemeNames::kLdm);
  if (!portion_->IsFree()) {
    params.layoutType = location.GetVolumeType();
    params.state = location.GetVolumeState();
    params.volumeGuid = location.GetVolumeGuid();
    params.groupGuid = location.GetGroupGuid();
    // The engine keeps no retained list for dynamic volumes yet.
    params.retained = false;
  }
  Create<LdmVolume>(location, !portion_->IsFree(), params, ZOAPI_SLOTS(LdmFreeSpace, LdmVolume));
}

void RealCreator::Visit(const Fdisk::RawLocation& location) {
  // A raw area is a volume when a file system was found on it, or when the
  // portion says it is free; only the rest is free space.
  auto params = StartRecord<PS::Raw::VolumeParams>(SchemeNames::kRaw);
  params.locationFlag = location.HasFileSystem();
  const bool asVolume = location.HasFileSystem() || portion_->IsFree();
  Create<RawVolume>(location, asVolume, params, ZOAPI_SLOTS(RawFreeSpace, RawVolume));
}

void RealCreator::Visit(const Fdisk::AppleLocation& location) {
  auto params = StartRecord<PS::Apm::VolumeParams>(SchemeNames::kApm);
  if (!portion_->IsFree()) {
    params.name = location.GetName();
    params.type = location.GetPartitionType();
  }
  Create<ApmVolume>(location, !portion_->IsFree(), params, ZOAPI_SLOTS(ApmFreeSpace, ApmVolume));
}

void RealCreator::Visit(const Fdisk::MdLocation& location) {
  auto params = StartRecord<PS::Md::VolumeParams>(SchemeNames::kMd);
  if (!portion_->IsFree()) {
    params.locationValue = location.GetLevel();
    params.uuid = location.GetArrayUuid();
  }
  Create<MdVolume>(location, !portion_->IsFree(), params, ZOAPI_SLOTS(MdFreeSpace, MdVolume));
}

void RealCreator::Visit(const Fdisk::UnsupportedLocation& location) {
  auto params = StartRecord<PS::VolumeParamsBase>(SchemeNames::kUnsupported);
  Create<UnsupportedVolume>(location, !portion_->IsFree(), params,
                            ZOAPI_SLOTS(UnsupportedFreeSpace, UnsupportedVolume));
}

#undef ZOAPI_SLOTS

}  // namespace DiskSpaceCreator

namespace {

// Table groups alone: their spaces hang on their own disk's table, where
// a dynamic group's volumes reach across disks.
bool TableGroup(const PS::GroupParamsBase& record) {
  return std::strcmp(record.schemeName, SchemeNames::kGpt) == 0 || std::strcmp(record.schemeName, SchemeNames::kMbr) == 0;
}

boost::shared_ptr<GroupBuildNote> NoteOf(const Fdisk::PortionGroupImpl::PortionIdMap& portions, size_t spaces,
                                         const PS::GroupParamsBase& record) {
  // A member that made no space leaves the spaces out of step with them.
  if (!TableGroup(record) || spaces != portions.size()) return boost::shared_ptr<GroupBuildNote>();
  const boost::shared_ptr<GroupBuildNote> note = boost::make_shared<GroupBuildNote>();
  note->members.reserve(portions.size());
  for (const auto& entry : portions) note->members.push_back(entry);
  return note;
}

// Sorts a space of a group to keep: a table entry's volume gives its
// record and file-system provider, any other volume marks the group as
// not to keep, a free space gives nothing.
class TableVolumeDetector : public DiskSpace::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  void Visit(const boost::shared_ptr<GptVolume>& volume) override { Take(*volume); }
  void Visit(const boost::shared_ptr<MbrVolume>& volume) override { Take(*volume); }
  void Visit(const boost::shared_ptr<Volume>&) override { other = true; }

  // Both held by the space, which the shown group holds.
  const PS::VolumeParamsBase* params = nullptr;
  FileSystemProvider* provider = nullptr;
  bool other = false;

 private:
  template <class Kind>
  void Take(Kind& volume) {
    params = &volume.GetParams();
    provider = volume.GetFileSystemProvider().get();
  }
};

// The value of the bag's variable of the key, read in place; null when it
// is absent or of another type.
template <class T>
const T* ValueIn(const Fdisk::NamedVars::VarContainer& bag, const Fdisk::NamedVars::VarKey<T>& key) {
  static_assert(std::is_same<Fdisk::NamedVars::CanonicalType<T>, T>::value, "a text is kept as it is");
  const Fdisk::NamedVars::Var* var = bag.Find(key.name);
  if (var == nullptr || !var->Holds<T>()) return nullptr;
  return static_cast<const T*>(var->GetVar().GetValuePtr());
}

// Whether the record a kept volume shows is the one the portion gives now,
// as FillParamsBase would fill it, without copying the platform volume's
// texts. Texts it would find missing or mistyped go the long way, which
// traces them.
bool ShowsTheBaseOf(const PS::VolumeParamsBase& shown, const Fdisk::PortionImpl& portion,
                    const Fdisk::Portion::Location& location) {
  const Fdisk::WiseObject<Fdisk::Volume> volume = portion.GetVolume().Lock();
  const std::string* description = nullptr;
  const std::u16string* physicalName = nullptr;
  if (volume) {
    const Fdisk::NamedVars::VarContainer& properties = volume->GetProperties();
    description = ValueIn(properties, Fdisk::VolumeKeys::kDescription);
    physicalName = ValueIn(properties, Fdisk::VolumeKeys::kPhysicalName);
    if (description == nullptr || physicalName == nullptr) {
      PS::VolumeParamsBase now;
      now.schemeName = shown.schemeName;
      DiskSpaceCreator::RealCreator::FillParamsBase(portion, now, location);
      return DiskSpaceCreator::SameBase(shown, now);
    }
  }
  const bool sameTexts = volume ? shown.description == *description && shown.physicalName == *physicalName
                                : shown.description.empty() && shown.physicalName.empty();
  return sameTexts && shown.size == location.GetSize() && shown.boot == location.IsBootVolume() &&
         shown.system == location.IsSystemVolume() && shown.service == location.IsServicePartition();
}

bool SameDevices(const DiskGroup& shown, const DeviceList& devices) {
  auto device = devices.begin();
  for (auto held = shown.GetDevices(); held.IsValid(); held.Next(), ++device)
    if (device == devices.end() || *device != held.Current()) return false;
  return device == devices.end();
}

// The view's group of the same symbol, kept as it is, when each of its
// spaces was made of a portion whose location this stage's member of the
// same handle still holds, over the same view devices: a location never
// changes once made, so what the spaces read off it is what they read
// before. Each volume still compares its platform volume's texts and is
// rebound to this stage's portion; each space's symbol is held for this
// build, so the mapping is what a full build gives.
bool KeepUntouched(DiskGroupCreator& creator, ViewBuildContext& context,
                   const Fdisk::PortionGroupImpl::PortionIdMap& portions, const DeviceList& devices,
                   const PS::GroupParamsBase& record) {
  if (!TableGroup(record)) return false;
  const Symbol symbol = context.FindSymbol(creator.GetHandle());
  if (symbol.IsNull()) return false;
  const boost::shared_ptr<DiskGroup> shown = creator.GetBuilder().FindShownGroup(symbol);
  if (!shown || !(shown->GetSymbol() == symbol)) return false;
  const boost::shared_ptr<const GroupBuildNote> note = shown->GetBuildNote();
  if (!note || note->members.size() != portions.size()) return false;
  const PS::GroupParamsBase& held = shown->GetParams();
  if (std::strcmp(held.schemeName, record.schemeName) != 0 || held.sectorSize != record.sectorSize ||
      held.reserved != record.reserved || !SameDevices(*shown, devices))
    return false;
  std::vector<std::pair<FileSystemProvider*, Fdisk::WiseObject<Fdisk::PortionImpl>>> volumes;
  volumes.reserve(portions.size());
  auto member = note->members.begin();
  auto spaces = shown->GetDiskSpaces();
  for (const auto& entry : portions) {
    if (!spaces.IsValid() || !(member->first == entry.first)) return false;
    const boost::shared_ptr<DiskSpace> space = spaces.Current();
    spaces.Next();
    const Fdisk::WiseObject<Fdisk::PortionImpl> before = (member++)->second.Lock();
    Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    // The same object in both builds may have changed in place.
    if (!before || !portion || before == portion || portion->GetLocation() == nullptr) return false;
    if (!DiskSpaceCreator::SameLocation(*before, *portion)) return false;
    if (!context.Adopt(portion->GetHandle(), space->GetSymbol())) return false;
    TableVolumeDetector kind;
    space->Accept(kind);
    if (kind.other) return false;
    if (kind.params == nullptr) continue;
    if (kind.provider == nullptr || kind.provider->GetPortion().Lock() != before) return false;
    if (!ShowsTheBaseOf(*kind.params, *portion, *portion->GetLocation())) return false;
    volumes.emplace_back(kind.provider, std::move(portion));
  }
  if (spaces.IsValid()) return false;
  for (const auto& kept : volumes) DiskSpaceCreator::RebindFileSystem(*kept.first, kept.second);
  // The same spaces with the same pieces: how they were linked still holds.
  const boost::shared_ptr<GroupBuildNote> kept = NoteOf(portions, portions.size(), record);
  kept->disks = note->disks;
  kept->linked = note->linked;
  shown->SetBuildNote(kept);
  creator.SetResult(shown);
  return true;
}

}  // namespace

void AssembleGroup(DiskGroupCreator& creator, ViewBuildContext& context,
                   const Fdisk::WiseObject<Fdisk::PortionGroup>& group,
                   const boost::shared_ptr<PS::GroupParamsBase>& record) {
  const Fdisk::WiseObject<Fdisk::PortionGroupImpl> impl = Fdisk::DynamicPointerCast<Fdisk::PortionGroupImpl>(group);
  if (!impl) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  const Fdisk::PortionGroup::DeviceHandleMap devices = impl->EnumerateDevices();
  // Members never change once a group is built: read them in place.
  const Fdisk::PortionGroupImpl::PortionIdMap& portions = impl->PortionMembers();

  DeviceList groupDevices;
  for (const auto& entry : devices) {
    const boost::shared_ptr<Device> found = creator.FindDevice(context.GetSymbol(entry.first));
    if (!found) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
    groupDevices.push_back(found);
  }

  if (KeepUntouched(creator, context, portions, groupDevices, *record)) return;

  DiskSpaceList spaces;
  for (const auto& entry : portions) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion(entry.second);
    const Fdisk::LocationImpl* location = portion->GetLocation();
    if (location == nullptr) continue;
    DiskSpaceCreator::RealCreator real(context, creator.GetBuilder(), portion->GetHandle(), portion);
    location->Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(real));
    if (real.GetResult()) spaces.push_back(real.GetResult());
  }

  const size_t count = spaces.size();
  const boost::shared_ptr<DiskGroup> made = creator.GetBuilder().CreateDiskGroup(
      context.GetSymbol(creator.GetHandle()), std::move(spaces), std::move(groupDevices), record);
  made->SetBuildNote(NoteOf(portions, count, *record));
  creator.SetResult(made);
  // The group holds the spaces now (a reused group took the fresh lists).
  for (auto held = made->GetDiskSpaces(); held.IsValid(); held.Next()) held.Current()->SetOwner(made);
}

}  // namespace Zoapi
