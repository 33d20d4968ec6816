/*
 * Sorts portions into groups by the kind of their location and wraps each set, with the devices it
 * lies on, in a PortionGroupImpl. Visitors recognise the kinds: SelectPortions fills one map per
 * kind, and dynamic-disk portions are gathered by group number in a table that also takes in
 * missing members. Dynamic, md and unsupported groups may span devices; MBR, GPT, raw and Apple
 * portions are split by device. BuildPortionGroups covers the whole computer, while
 * BuildPlainPortionGroups takes a given set and declines it when a spanning kind is among them.
 */
#include "engine/model/group_collection.h"

#include <map>
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace {

using DeviceIdMap = PortionGroupImpl::DeviceIdMap;
using PortionIdMap = PortionGroupImpl::PortionIdMap;
using GroupList = std::list<WiseObject<PortionGroupImpl>>;

[[noreturn]] void ThrowPortionGone(uint64_t tag) {
  Error::Throw(tag, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}
[[noreturn]] void ThrowNoDevice(uint64_t tag) {
  Error::Throw(tag, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
}

// A member portion as a strong reference; gone is "Partition not found".
WiseObject<PortionImpl> PortionOrThrow(const WeakObject<PortionImpl>& weak, uint64_t tag) {
  WiseObject<PortionImpl> portion = weak.Lock();
  if (!portion) ThrowPortionGone(tag);
  return portion;
}

// Device lookups answer a weak reference, so an empty one and an expired one both end in the same
// "device not found" error.
WiseObject<DeviceImpl> DeviceOrThrow(const WeakObject<DeviceImpl>& weak, uint64_t tag) {
  WiseObject<DeviceImpl> device = weak.Lock();
  if (!device) ThrowNoDevice(tag);
  return device;
}

// Matches one concrete kind of location.
template <class K>
class PortionDeepCollector : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  // Other kinds fall through to the base visits. The flag is not reset, so a collector serves one
  // portion only.
  void Visit(const K&) override { matched = true; }

  bool matched = false;
};

// The disk GUID of a GPT location.
class GuidFromGptLocation : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(const GptLocation& location) override {
    found = true;
    guid = location.GetDiskGuid();
  }

  Common::Guid guid;
  bool found = false;
};

// The group number of a dynamic-disk location; 0 for any other kind.
class LdmGroupIdExtractor : public LocationImplVisitor {
 public:
  // Writes straight into the caller's variable and leaves it alone for other kinds, so the caller
  // must set it to 0 beforehand.
  explicit LdmGroupIdExtractor(uint32_t& number) : number_(number) {}
  using LocationImplVisitor::Visit;
  void Visit(const LdmLocationImpl& location) override { number_ = location.GetGroupInfo().groupNumber; }

 private:
  uint32_t& number_;
};

// Plain portions by the device of their one extent, in handle order.
using DeviceAggregate = std::map<ObjectHandle, PortionIdMap>;

class SimplePSAggregateByDevice : public Portion::LocationShallowVisitor {
 public:
  using Portion::LocationShallowVisitor::Visit;
  void Visit(const PlainLocation& location) override {
    bool first = true;  // the one extent's device, without a copy of the extents
    // Add returns true, so the first extent turns `first` false, and for later extents the &&
    // stops before Add is called. A location with extents on devices A and B is thus filed under A
    // only, and one without extents is not filed at all.
    location.ForEachCommonData([this, &first](const LocationCommonData& e) { first = first && !Add(e.device); });
  }
  // The comma operator drops the result of emplace, so the answer is true even when the portion
  // was already there.
  bool Add(const ObjectHandle& device) { return aggregate[device].emplace(currentId, current), true; }

  // The visit receives only the location, so the caller must set the id and the portion here
  // before each Accept.
  InternalID currentId;
  WeakObject<PortionImpl> current;
  DeviceAggregate aggregate;
};

// The portion's location; null while it has none.
LocationImpl* LocationOf(PortionImpl& portion) { return portion.GetLocation(); }

// The portions of `all` by the kinds of location the groups are made of,
// sorted in one walk over the portions.
struct PortionsByKind {
  PortionIdMap md;
  PortionIdMap unsupported;
  PortionIdMap mbr;
  PortionIdMap gpt;
  PortionIdMap raw;
  PortionIdMap apple;
};

template <class K>
void SelectInto(const LocationImpl& location, const PortionIdMap::value_type& entry, PortionIdMap& selected) {
  // A fresh collector for each portion and kind keeps an earlier match from counting again.
  PortionDeepCollector<K> collector;
  location.Accept(collector);
  // Entries arrive in the order of the source map, so the end is the right place for each of them
  // and the hint saves a search.
  if (collector.matched) selected.emplace_hint(selected.end(), entry.first, entry.second);
}

PortionsByKind SelectPortions(const PortionIdMap& all) {
  PortionsByKind kinds;
  for (const auto& entry : all) {
    const WiseObject<PortionImpl> portion = PortionOrThrow(entry.second, COMMON_LINE_TAG);
    const LocationImpl* location = LocationOf(*portion);
    // A portion without a location belongs to no kind and is left out, whereas a portion that has
    // gone makes the whole selection throw.
    if (location == nullptr) continue;
    SelectInto<MdLocation>(*location, entry, kinds.md);
    SelectInto<UnsupportedLocation>(*location, entry, kinds.unsupported);
    SelectInto<MbrLocation>(*location, entry, kinds.mbr);
    SelectInto<GptLocation>(*location, entry, kinds.gpt);
    SelectInto<RawLocation>(*location, entry, kinds.raw);
    SelectInto<AppleLocation>(*location, entry, kinds.apple);
  }
  return kinds;
}

// Adds the devices of every extent of `portions`; a device already present
// keeps its entry.
void AddDevicesOf(const ComputerImpl& computer, const PortionIdMap& portions, DeviceIdMap& devices) {
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = PortionOrThrow(entry.second, COMMON_LINE_TAG);
    const LocationImpl* location = LocationOf(*portion);
    if (location == nullptr) continue;
    for (const LocationCommonData& extent : location->GetCommonData()) {
      const WiseObject<DeviceImpl> device = DeviceOrThrow(computer.FindDevice(extent.device), COMMON_LINE_TAG);
      // Keyed by the device's own id, so several extents on one device give a single entry.
      devices.emplace(device->GetId(), WeakObject<DeviceImpl>(device));
    }
  }
}

DeviceAggregate AggregateByDevice(const PortionIdMap& portions) {
  // One visitor serves the whole loop, so its aggregate gathers the portions of all passes.
  SimplePSAggregateByDevice visitor;
  for (const auto& entry : portions) {
    visitor.currentId = entry.first;
    visitor.current = entry.second;
    const WiseObject<PortionImpl> portion = PortionOrThrow(entry.second, COMMON_LINE_TAG);
    const LocationImpl* location = LocationOf(*portion);
    if (location != nullptr) location->Accept(visitor);
  }
  // A member of a local object is not moved implicitly on return; without std::move the whole map
  // would be copied.
  return std::move(visitor.aggregate);
}

using TypePtr = std::unique_ptr<PortionGroupImpl::TypeImpl>;

template <class Type, class... Args>
TypePtr NewType(Args&&... args) {
  return TypePtr(new Type(std::forward<Args>(args)...));
}

// `portions` is taken by value, so a caller may move a map it no longer needs or pass one it must
// keep.
void Append(GroupList& groups, ComputerImpl& computer, const DeviceIdMap& devices, PortionIdMap portions,
            TypePtr type) {
  groups.push_back(PortionGroupImpl::Make(&computer, devices, std::move(portions), std::move(type)));
}

// The group kind that lies on exactly one device each.
struct PlainKind {
  virtual ~PlainKind() = default;
  virtual TypePtr MakeType(const PortionIdMap& portions) const = 0;
};

template <class Type>
struct DatalessPlainKind : PlainKind {
  TypePtr MakeType(const PortionIdMap&) const override { return NewType<Type>(); }
};

// A GPT group carries the disk GUID of its device's first GPT portion.
struct GptPlainKind : PlainKind {
  // Reads the GUID from the first portion in the map and does not compare it with the others. An
  // empty map, a portion that has gone or a location without a GPT view throws.
  TypePtr MakeType(const PortionIdMap& portions) const override {
    if (portions.empty()) ThrowPortionGone(COMMON_LINE_TAG);
    const WiseObject<PortionImpl> first(portions.begin()->second);
    if (!first) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    GuidFromGptLocation extractor;
    if (const LocationImpl* location = LocationOf(*first)) location->Accept(extractor);
    if (!extractor.found) ThrowNoDevice(COMMON_LINE_TAG);
    return NewType<GptGroupImpl>(extractor.guid);
  }
};

// With GPT portions 1 and 2 on device A and 3 on device B, two groups are appended: {1, 2} on A
// and {3} on B.
void AppendPlainGroups(GroupList& groups, ComputerImpl& computer, const PortionIdMap& selected, const PlainKind& kind) {
  for (auto& entry : AggregateByDevice(selected)) {
    const WiseObject<DeviceImpl> device = DeviceOrThrow(computer.FindDevice(entry.first), COMMON_LINE_TAG);
    const DeviceIdMap devices{{device->GetId(), WeakObject<DeviceImpl>(device)}};
    // The type has to be made before the members move into the group; afterwards the GPT kind
    // would find the map empty and throw.
    TypePtr type = kind.MakeType(entry.second);
    // The aggregate is the group's own: its members move in.
    Append(groups, computer, devices, std::move(entry.second), std::move(type));
  }
}

// Puts all the given portions into one group, however many devices they lie on. No portions means
// no group, rather than an empty one.
template <class Type>
void AppendCombinedGroup(GroupList& groups, ComputerImpl& computer, const PortionIdMap& portions) {
  if (portions.empty()) return;
  DeviceIdMap devices;
  AddDevicesOf(computer, portions, devices);
  Append(groups, computer, devices, portions, NewType<Type>());
}

// The portions and the devices of one dynamic-disk group.
struct LdmMembers {
  PortionIdMap portions;
  DeviceIdMap devices;
};
using LdmTable = std::map<uint32_t, LdmMembers>;

// The missing members of dynamic groups that the director's head layer
// reports: (group number, device id) in the layer's order.
std::list<std::pair<uint32_t, uint32_t>> MissingMembers(ComputerImpl& computer) {
  std::list<std::pair<uint32_t, uint32_t>> members;
  // A director that has built no layer yet (an archive computer, a computer
  // not detected yet) knows of no missing member; failing here would fail
  // every refresh of such a computer.
  PS::PortionMapSnapshot layer;
  try {
    layer = GetDirector(computer).GetHeadLayer();
  } catch (const Common::Error& error) {
    // Only the absence of a layer is taken as "no missing members"; other errors go on to the
    // caller.
    if (error.Code() != Codes::kLayerNotFound) throw;
    return members;
  }
  for (const auto& entry : layer) {
    // Made anew for each entry, so a location seen in one entry is not taken for the next one's.
    Detector::DeepPsLocation<PS::MissingLocation> missing;
    entry.second.AcceptLocation(missing);
    if (missing.GetSeen() == nullptr) continue;
    members.emplace_back(missing.GetSeen()->GetGroupInfo().groupNumber, missing.GetSeen()->GetDeviceId());
  }
  return members;
}

LdmTable BuildLdmTable(ComputerImpl& computer, const PortionIdMap& all) {
  LdmTable table;
  for (const auto& entry : all) {
    const WiseObject<PortionImpl> portion = entry.second.LockOrThrow(COMMON_LINE_TAG);
    uint32_t number = 0;
    LdmGroupIdExtractor extractor(number);
    if (const LocationImpl* location = LocationOf(*portion)) location->Accept(extractor);
    // Group number 0 marks a portion that is not on a dynamic disk, and it stays out of the table.
    if (number != 0) table[number].portions.emplace(entry.first, entry.second);
  }
  for (const auto& member : MissingMembers(computer)) {
    const WiseObject<DeviceImpl> device =
        DeviceOrThrow(computer.FindDeviceById(InternalID(member.second)), COMMON_LINE_TAG);
    // Indexing creates the group if no portion named it, so a group may consist of missing devices
    // alone. With portions 5 and 6 in group 2 and device 9 missing from it, table[2] holds
    // portions {5, 6} and device {9}.
    table[member.first].devices[InternalID(member.second)] = WeakObject<DeviceImpl>(device);
  }
  return table;
}

void AppendLdmGroups(GroupList& groups, ComputerImpl& computer, const PortionIdMap& all) {
  for (const auto& entry : BuildLdmTable(computer, all)) {
    // Starts from the missing devices; those that hold the group's portions are added to the copy
    // below.
    DeviceIdMap devices = entry.second.devices;
    // Stays at its default values when the group has no portions to read it from.
    LdmGroupImpl::GroupInfo info;
    if (!entry.second.portions.empty()) {
      AddDevicesOf(computer, entry.second.portions, devices);
      // The strong reference must last until the info is copied, because detector.found points
      // into this portion's location.
      const WiseObject<PortionImpl> first = entry.second.portions.begin()->second.LockOrThrow(COMMON_LINE_TAG);
      Detector::LocationImpl<LdmLocationImpl> detector;
      if (LocationImpl* location = LocationOf(*first)) location->Accept(detector);
      // The table took this portion in because of its dynamic-disk location, so not finding one
      // now is an internal contradiction.
      if (detector.found == nullptr)
        Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      info = detector.found->GetGroupInfo();
    }
    Append(groups, computer, devices, entry.second.portions, NewType<LdmGroupImpl>(info));
  }
}

}  // namespace

// Answers false, with `groups` untouched, when a portion belongs to a dynamic, md or unsupported
// group. All the checks come before the first append, so a refusal leaves nothing half built.
bool BuildPlainPortionGroups(ComputerImpl& computer, const PortionGroupImpl::PortionIdMap& portions,
                             std::list<WiseObject<PortionGroupImpl>>& groups) {
  for (const auto& entry : portions) {
    const WiseObject<PortionImpl> portion = PortionOrThrow(entry.second, COMMON_LINE_TAG);
    uint32_t number = 0;
    LdmGroupIdExtractor extractor(number);
    if (const LocationImpl* location = LocationOf(*portion)) location->Accept(extractor);
    if (number != 0) return false;
  }
  const PortionsByKind kinds = SelectPortions(portions);
  // Unlike the kinds below, these are gathered into one group across devices, which a partial set
  // of portions could not describe.
  if (!kinds.md.empty() || !kinds.unsupported.empty()) return false;
  AppendPlainGroups(groups, computer, kinds.mbr, DatalessPlainKind<MbrGroupImpl>());
  AppendPlainGroups(groups, computer, kinds.gpt, GptPlainKind());
  AppendPlainGroups(groups, computer, kinds.raw, DatalessPlainKind<RawGroupImpl>());
  AppendPlainGroups(groups, computer, kinds.apple, DatalessPlainKind<AppleGroupImpl>());
  return true;
}

// The result lists dynamic groups first, then md, unsupported, MBR, GPT, raw and Apple. Within a
// plain kind, groups follow the order of the device handles.
std::list<WiseObject<PortionGroupImpl>> BuildPortionGroups(ComputerImpl& computer) {
  GroupList groups;
  // One list of the portions for every kind of group, rather than a copy
  // of the computer's map per kind.
  const PortionIdMap all = computer.GetPortions();
  AppendLdmGroups(groups, computer, all);
  const PortionsByKind kinds = SelectPortions(all);
  AppendCombinedGroup<MdGroupImpl>(groups, computer, kinds.md);
  AppendCombinedGroup<UnsupportedGroupImpl>(groups, computer, kinds.unsupported);
  AppendPlainGroups(groups, computer, kinds.mbr, DatalessPlainKind<MbrGroupImpl>());
  AppendPlainGroups(groups, computer, kinds.gpt, GptPlainKind());
  AppendPlainGroups(groups, computer, kinds.raw, DatalessPlainKind<RawGroupImpl>());
  AppendPlainGroups(groups, computer, kinds.apple, DatalessPlainKind<AppleGroupImpl>());
  return groups;
}

}  // namespace Fdisk
