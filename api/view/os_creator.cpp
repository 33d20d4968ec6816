#include "api/view/os_creator.h"

#include <boost/make_shared.hpp>
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/model/mount_providers.h"
#include "api/view/api_error.h"
#include "api/view/disk_space_creators.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/platform/volume.h"

namespace Zoapi {
namespace {

// Whether a space is a volume depends on its class alone: each class met
// is visited once. Classes are told apart by their type record's address;
// a class seen under a second record is only visited again.
class VolumeClasses {
 public:
  boost::shared_ptr<Volume> AsVolume(boost::shared_ptr<DiskSpace> space) {
    return IsVolume(*space) ? boost::static_pointer_cast<Volume>(std::move(space)) : boost::shared_ptr<Volume>();
  }

 private:
  bool IsVolume(DiskSpace& space) {
    const std::type_info* type = &typeid(space);
    for (const auto& known : known_)
      if (known.first == type) return known.second;
    OperatingSystemCreator::VolumeDetector detector;
    space.Accept(detector);
    known_.emplace_back(type, detector.IsVolume());
    return detector.IsVolume();
  }

  std::vector<std::pair<const std::type_info*, bool>> known_;
};

struct Context {
  ViewBuildContext& build;
  ViewBuilderBase& builder;
  const Fdisk::ComputerImpl& computer;
  DiskGroupList groups;
  DiskList disks;
  // The computer's volumes with their engine portions (resolved through
  // the build's symbols), in space order: the volumes among the groups'
  // spaces, all a system's entries need of them.
  std::vector<std::pair<boost::shared_ptr<Volume>, Fdisk::WiseObject<Fdisk::PortionImpl>>> volumes;
  // Each volume's own name, in the order of `volumes`, read for the first
  // of several systems: it is the volume's, not the system's.
  std::vector<std::u16string> names;
  // The places in `volumes` by symbol, sorted once for every system; of
  // volumes with one symbol only the last listed is kept.
  std::vector<size_t> bySymbol;
};

void SortVolumesBySymbol(Context& context) {
  // The key and the place: sorting on both orders equal symbols as they
  // are listed, as a stable sort by symbol would.
  std::vector<OperatingSystemCreator::KeyedPlace> keyed;
  keyed.reserve(context.volumes.size());
  for (size_t i = 0; i < context.volumes.size(); ++i) keyed.emplace_back(OperatingSystemCreator::OrderKey(context.volumes[i].first->GetSymbol()), i);
  OperatingSystemCreator::SortKeyedPlaces(keyed);
  // A later volume of the same symbol replaces the entry of an earlier one.
  std::vector<size_t>& order = context.bySymbol;
  order.clear();
  order.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (!order.empty() && keyed[i - 1].first == keyed[i].first)
      order.back() = keyed[i].second;
    else
      order.push_back(keyed[i].second);
  }
}

// The computer's portions by handle, taken once per build: the computer's
// own lookup copies and walks its whole table on each call. As that walk
// does, a portion gone from the table fails every lookup it would reach
// before the match.
class PortionsByHandle {
 public:
  explicit PortionsByHandle(const Fdisk::ComputerImpl& computer) : table_(computer.ListPortions()) {
    for (const auto& entry : table_) {
      if (entry.second) continue;
      gone_ = true;
      break;
    }
  }
  bool AnyGone() const noexcept { return gone_; }
  Fdisk::WiseObject<Fdisk::PortionImpl> Find(const Fdisk::ObjectHandle& handle) {
    // Most builds find every volume's portion through the groups' notes:
    // the table by handle is made at the first lookup only.
    if (!sorted_) Sort();
    const auto found = std::lower_bound(portions_.begin(), portions_.end(), handle,
                                        [](const Entry& entry, const Fdisk::ObjectHandle& key) { return entry.first < key; });
    if (found != portions_.end() && !(handle < found->first)) return found->second;
    if (gone_)
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kObjectNotFound,
                          Common::Msg(Fdisk::Messages::kObjectNotFound));
    return Fdisk::WiseObject<Fdisk::PortionImpl>();
  }

 private:
  using Entry = std::pair<Fdisk::ObjectHandle, Fdisk::WiseObject<Fdisk::PortionImpl>>;

  void Sort() {
    sorted_ = true;
    portions_.reserve(table_.size());
    for (auto& entry : table_) {
      Fdisk::WiseObject<Fdisk::PortionImpl> portion = std::move(entry.second);
      if (!portion) break;
      const Fdisk::ObjectHandle handle = portion->GetHandle();
      portions_.emplace_back(handle, std::move(portion));
    }
    table_.clear();
    // Sorted once instead of a tree node per portion; of portions with one
    // handle the first listed is found, as the tree kept the first.
    const auto byHandle = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    if (!std::is_sorted(portions_.begin(), portions_.end(), byHandle))
      std::stable_sort(portions_.begin(), portions_.end(), byHandle);
  }

  Fdisk::ComputerImpl::PortionList table_;
  std::vector<Entry> portions_;
  bool gone_ = false;
  bool sorted_ = false;
};

boost::shared_ptr<Volume> VolumeOf(Context& context, const Fdisk::WiseObject<Fdisk::PortionImpl>& portion) {
  if (!portion) return boost::shared_ptr<Volume>();
  // As a search of every space would: the first volume of the symbol.
  const Symbol symbol = context.build.GetSymbol(portion->GetHandle());
  for (const auto& volume : context.volumes)
    if (volume.first->GetSymbol() == symbol) return volume.first;
  ThrowError(COMMON_LINE_TAG, Codes::kVolumeNotFound, Messages::kVolumeNotFound);
}

// C to Z less the letters the system gives the computer's volumes.
OperatingSystem::MountPoints FreeLetters(const std::vector<OperatingSystem::MountPoints>& pointsByVolume) {
  std::set<char16_t> used;
  for (const OperatingSystem::MountPoints& points : pointsByVolume) {
    for (const Fdisk::MountPoint& point : points) {
      const std::u16string& text = point.GetText();
      if (text.size() == 3 && text[1] == u':' && text[2] == u'\\')
        used.insert(text[0] >= u'a' && text[0] <= u'z' ? static_cast<char16_t>(text[0] - u'a' + u'A') : text[0]);
    }
  }
  OperatingSystem::MountPoints free;
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter)
    if (used.count(letter) == 0) free.insert(Fdisk::MountPoint(std::u16string{letter, u':', u'\\'}));
  return free;
}

// The name the platform volume gives itself; empty without one. Read off
// the volume in place: its property bag is not copied for one text, and a
// name of the right type is found with one lookup.
std::u16string VolumeName(const Fdisk::WiseObject<Fdisk::PortionImpl>& portion) {
  if (!portion) return std::u16string();
  const Fdisk::WiseObject<Fdisk::Volume> volume = portion->GetVolume().Lock();
  if (!volume) return std::u16string();
  const Fdisk::NamedVars::VarContainer& properties = volume->GetProperties();
  const Fdisk::NamedVars::Var* name = properties.Find(Fdisk::VolumeKeys::kPhysicalName.name);
  if (name == nullptr) return std::u16string();
  // One of another type throws as the general read does.
  if (!name->Holds<std::u16string>()) return properties.GetOr(Fdisk::VolumeKeys::kPhysicalName, std::u16string());
  return *static_cast<const std::u16string*>(name->GetVar().GetValuePtr());
}

template <class T, class U>
OperatingSystem::Optional<T> OptionalOf(const std::optional<U>& given, T (*convert)(const U&)) {
  OperatingSystem::Optional<T> made;
  if (given) {
    made.present = true;
    made.value = convert(*given);
  }
  return made;
}

OperatingSystem::Version VersionNumberOf(const Fdisk::WinRegistry::VersionNumber& number) {
  return OperatingSystem::Version{number.Major, number.Minor, number.Build};
}
uint32_t Same(const uint32_t& value) { return value; }

OperatingSystem::VersionInfo VersionOf(const Fdisk::WinRegistry::VersionInformation& block) {
  OperatingSystem::VersionInfo version;
  version.OSVersion = OptionalOf(block.OSVersion, &VersionNumberOf);
  version.ServicePackVersion = OptionalOf(block.ServicePackVersion, &VersionNumberOf);
  version.PlatformType = OptionalOf(block.PlatformType, &Same);
  version.ProductType = OptionalOf(block.ProductType, &Same);
  version.Capabilities = OptionalOf(block.Capabilities, &Same);
  return version;
}

// The view's group of the system's primary dynamic group; none when the
// system names none or the view lists no group of its symbol.
boost::shared_ptr<DiskGroup> PrimaryGroupOf(Context& context, const Fdisk::OperatingSystemImpl& system) {
  const Fdisk::WiseObject<Fdisk::PortionGroupImpl> group = system.GetPortionGroup();
  if (!group) return boost::shared_ptr<DiskGroup>();
  const Symbol symbol = context.build.GetSymbol(group->GetHandle());
  for (const boost::shared_ptr<DiskGroup>& listed : context.groups)
    if (listed && listed->GetSymbol() == symbol) return listed;
  return boost::shared_ptr<DiskGroup>();
}

// The last system takes the volumes' names over: no later one reads them.
boost::shared_ptr<OperatingSystem> MakeSystem(Context& context, const Fdisk::WiseObject<Fdisk::OperatingSystemImpl>& system,
                                              bool last) {
  OperatingSystem::Info info;
  info.displayName = system->GetName();
  info.alternateNames = system->GetDescription().GetAliases();
  // The model folds the root's case for its comparisons; the view shows it
  // as the system writes it.
  info.rootFolder = system->GetDescription().GetShownRoot();
  info.bootVolume = VolumeOf(context, system->GetBootPortion());
  info.systemVolume = VolumeOf(context, system->GetSystemPortion());
  // Each volume's mount points are asked once and serve both the free
  // letters and the volume's entry.
  std::vector<OperatingSystem::MountPoints> points;
  points.reserve(context.volumes.size());
  for (const auto& volume : context.volumes)
    points.push_back(volume.second ? system->GetMountPoints(*volume.second) : OperatingSystem::MountPoints());
  info.freeLetters = FreeLetters(points);
  info.version = VersionOf(system->GetWindowsVersion());
  info.primaryDynamicGroup = PrimaryGroupOf(context, *system);
  info.bootableMedia = system->IsBootableMediaEnvironment();
  const boost::shared_ptr<OperatingSystem::VolumeMountTable> mounts =
      boost::make_shared<OperatingSystem::VolumeMountTable>();
  mounts->reserve(context.bySymbol.size());
  // A computer's one system reads each name straight into its entry;
  // several systems share one list of names, read for the first.
  const bool direct = last && context.names.empty();
  if (!direct && context.names.size() != context.volumes.size()) {
    context.names.clear();
    context.names.reserve(context.volumes.size());
    for (const auto& volume : context.volumes) context.names.push_back(VolumeName(volume.second));
  }
  // Each place is listed once: its points are handed over.
  for (const size_t at : context.bySymbol)
    mounts->emplace_back(std::piecewise_construct, std::forward_as_tuple(context.volumes[at].first->GetSymbol()),
                         std::forward_as_tuple(std::move(points[at]),
                                               direct ? VolumeName(context.volumes[at].second)
                                               : last ? std::move(context.names[at])
                                                      : context.names[at]));
  // A volume that a later one of its symbol replaces is still read, as the
  // list of names would read it.
  if (direct && context.bySymbol.size() != context.volumes.size()) {
    std::vector<bool> listed(context.volumes.size(), false);
    for (const size_t at : context.bySymbol) listed[at] = true;
    for (size_t at = 0; at < listed.size(); ++at)
      if (!listed[at]) (void)VolumeName(context.volumes[at].second);
  }
  info.volumeMounts = mounts;
  for (const boost::shared_ptr<Disk>& disk : context.disks) {
    const Symbol symbol = disk->GetSymbol();
    info.diskOnline[symbol] = system->IsDiskOnline(context.build.ResolveSymbol(symbol));
  }
  const boost::shared_ptr<OSMountProvider> provider = boost::make_shared<OSMountProvider>(
      Fdisk::WeakObject<Fdisk::OperatingSystem>(Fdisk::WiseObject<Fdisk::OperatingSystem>(system)));
  const Symbol symbol = context.build.GetSymbol(system->GetHandle());
  const uint32_t kind = system->GetKind();
  boost::shared_ptr<OperatingSystem> made;
  if (Fdisk::IsWindowsOsKind(kind))
    made = context.builder.CreateWindowsOperatingSystem(symbol, info, provider);
  else if (Fdisk::IsLinuxOsKind(kind))
    made = context.builder.CreateLinuxOperatingSystem(symbol, info, provider);
  else if (Fdisk::IsMacOsKind(kind))
    made = context.builder.CreateMacOperatingSystem(symbol, info, provider);
  else
    made = context.builder.CreateUnsupportedOperatingSystem(symbol, info, provider);
  return made;
}

}  // namespace

namespace OperatingSystemCreator {

std::pair<uint64_t, uint64_t> OrderKey(const Symbol& symbol) {
  return {uint64_t{symbol.data1} << 32 | uint64_t{symbol.data2} << 16 | uint64_t{symbol.data3},
          Common::GetBE64(symbol.data4)};
}

void SortKeyedPlaces(std::vector<KeyedPlace>& keyed) {
  // The groups list their volumes in symbol order when their symbols were
  // given in order.
  if (std::is_sorted(keyed.begin(), keyed.end())) return;
  const size_t count = keyed.size();
  if (count < 64) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  // Symbols are mostly drawn at random: a counting pass on the key's
  // leading bits, which keeps the listed order within a bucket, leaves a
  // few entries a bucket to sort in full. Buckets follow the key's order,
  // so the whole is what one full sort gives; leading bits all alike only
  // leave the full sort to one bucket.
  unsigned bits = 1;
  while ((size_t{1} << bits) < count && bits < 16) ++bits;
  const unsigned shift = 64 - bits;
  std::vector<uint32_t> starts((size_t{1} << bits) + 1, 0);
  for (const KeyedPlace& entry : keyed) ++starts[(entry.first.first >> shift) + 1];
  for (size_t bucket = 1; bucket < starts.size(); ++bucket) starts[bucket] += starts[bucket - 1];
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  std::vector<KeyedPlace> sorted(count);
  for (const KeyedPlace& entry : keyed) sorted[next[entry.first.first >> shift]++] = entry;
  for (size_t bucket = 0; bucket + 1 < starts.size(); ++bucket)
    if (starts[bucket + 1] - starts[bucket] > 1)
      std::sort(sorted.begin() + starts[bucket], sorted.begin() + starts[bucket + 1]);
  keyed.swap(sorted);
}

OperatingSystemRecord Create(ViewBuildContext& build, const Fdisk::ComputerImpl& computer, ViewBuilderBase& builder,
                             const DiskGroupList& groups, const DiskList& disks) {
  const Fdisk::OSManagerImpl& manager = computer.GetOSManagerImpl();
  OperatingSystemRecord output;
  Context context{build, builder, computer, groups, disks, {}, {}, {}};
  std::vector<Fdisk::WiseObject<Fdisk::OperatingSystemImpl>> systems;
  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    Fdisk::WiseObject<Fdisk::OperatingSystemImpl> system = entry.second.Lock();
    if (system) systems.push_back(std::move(system));
  }
  // The volumes and their portions matter only to the systems' entries:
  // without a system nothing of them is looked at.
  if (!systems.empty()) {
    PortionsByHandle portions(computer);
    VolumeClasses classes;
    size_t spaces = 0;
    for (const boost::shared_ptr<DiskGroup>& group : groups)
      if (const GroupBuildNote* const note = group->GetBuildNote().get()) spaces += note->members.size();
    context.volumes.reserve(spaces);
    for (const boost::shared_ptr<DiskGroup>& group : groups) {
      // This build made or kept a noted group's spaces of its members, under
      // their handles' symbols: a space's portion is its member. A table
      // with a portion gone answers through the lookup, which fails as
      // before.
      const GroupBuildNote* const note = portions.AnyGone() ? nullptr : group->GetBuildNote().get();
      size_t at = 0;
      for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next(), ++at) {
        boost::shared_ptr<Volume> volume = classes.AsVolume(spaces.Current());
        if (!volume) continue;
        if (note != nullptr && at < note->members.size()) {
          context.volumes.emplace_back(std::move(volume), note->members[at].second.Lock());
          continue;
        }
        const Fdisk::ObjectHandle handle = build.ResolveSymbol(volume->GetSymbol());
        context.volumes.emplace_back(std::move(volume), portions.Find(handle));
      }
    }
    SortVolumesBySymbol(context);
  }
  for (size_t i = 0; i < systems.size(); ++i)
    output.systems.push_back(MakeSystem(context, systems[i], i + 1 == systems.size()));

  const Fdisk::WiseObject<Fdisk::OperatingSystemImpl> designated = manager.GetActiveOperatingSystemImpl();
  if (designated && manager.GetOnlineOperatingSystem()) {
    const Symbol symbol = build.GetSymbol(designated->GetHandle());
    boost::shared_ptr<OperatingSystem> online;
    for (const boost::shared_ptr<OperatingSystem>& system : output.systems) {
      if (system->GetSymbol() == symbol) {
        online = system;
        break;
      }
    }
    if (!online) ThrowError(COMMON_LINE_TAG, Codes::kWrongTime, Messages::kWrongTime);
    output.active = online;
  }
  return output;
}

}  // namespace OperatingSystemCreator
}  // namespace Zoapi
