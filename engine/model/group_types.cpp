/*
 * Decides whether two portion groups are one and the same, by a pairwise test and by a key built
 * from one group alone. Both let the group's type choose the overload: PortionGroupComparator
 * turns a caller's false into the answer, while GroupKeyMaker fills a caller's key and records
 * whether it may be used. DeviceIds and ArrayUuids serve both paths for md groups. The rule for a
 * kind stands in both visitors, so a change to one needs the same change in the other, or keys and
 * comparisons part ways.
 */
#include "engine/model/group_types.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"

#include <set>

namespace Fdisk {

Common::Guid LdmGroupImpl::FindGuid(uint32_t key) const {
  const auto found = groupInfo_.guids.find(key);
  return found == groupInfo_.guids.end() ? Common::Guid() : found->second;
}

bool LdmGroupImpl::GetSecondGuid(Common::Guid& guid) const {
  // Written only when present, so the caller's value survives a false return.
  if (groupInfo_.hasSecondGuid) guid = groupInfo_.secondGuid;
  return groupInfo_.hasSecondGuid;
}

namespace {

// The kind K of a group's type, or null.
template <class K>
const K* KindOf(const PortionGroupImpl& group) {
  // The detector overrides just the visits for K; other kinds reach the empty defaults and leave
  // `found` null.
  Detector::GroupImplDetector<K> detector;
  group.GetTypeImpl().Accept(detector);
  return detector.found;
}

}  // namespace

// A table that lies on more or fewer than one device is no table of one
// device: that is a fault of the collection, not a difference.
template <class K>
void PortionGroupComparator::CompareOnlyDevices() {
  // Tested before the device counts, so a group of another kind leaves same_ at false and does not
  // reach the throws, however many devices a_ has.
  if (KindOf<K>(b_) == nullptr) return;
  const PortionGroupImpl::DeviceIdMap devicesOfA = a_.GetDevices();
  if (devicesOfA.size() != 1) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const PortionGroupImpl::DeviceIdMap devicesOfB = b_.GetDevices();
  if (devicesOfB.size() != 1) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  same_ = devicesOfA.begin()->first == devicesOfB.begin()->first;
}

void PortionGroupComparator::Visit(const MbrGroupImpl&) { CompareOnlyDevices<MbrGroupImpl>(); }
void PortionGroupComparator::Visit(const RawGroupImpl&) { CompareOnlyDevices<RawGroupImpl>(); }
void PortionGroupComparator::Visit(const AppleGroupImpl&) { CompareOnlyDevices<AppleGroupImpl>(); }

// A table without a disk GUID cannot be told from another one.
void PortionGroupComparator::Visit(const GptGroupImpl& type) {
  const GptGroupImpl* other = KindOf<GptGroupImpl>(b_);
  if (other == nullptr) return;
  const Common::Guid none;
  same_ = type.GetGuid() != none && other->GetGuid() != none && type.GetGuid() == other->GetGuid();
}

void PortionGroupComparator::Visit(const LdmGroupImpl& type) {
  const LdmGroupImpl* other = KindOf<LdmGroupImpl>(b_);
  if (other == nullptr) return;
  // The number alone decides; the group's name and GUID are not compared.
  same_ = type.GetGroupNumber() == other->GetGroupNumber();
}

namespace {

// The array UUIDs of a group's md portions.
std::set<std::string> ArrayUuids(const PortionGroupImpl& group) {
  // A set, so portions of arrays A, A and B give two entries and their order does not matter.
  std::set<std::string> uuids;
  for (const auto& entry : group.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    // A portion that is gone adds no UUID, so the result speaks for the portions present now.
    if (!portion) continue;
    if (const auto* md = dynamic_cast<const MdLocationImpl*>(portion->GetLocationImpl()))
      uuids.insert(md->GetArrayUuid().ToString());
  }
  return uuids;
}

std::set<InternalID> DeviceIds(const PortionGroupImpl& group) {
  std::set<InternalID> ids;
  for (const auto& entry : group.GetDevices()) ids.insert(entry.first);
  return ids;
}

}  // namespace

// The same arrays over the same member devices.
void PortionGroupComparator::Visit(const MdGroupImpl&) {
  if (KindOf<MdGroupImpl>(b_) == nullptr) return;
  same_ = DeviceIds(a_) == DeviceIds(b_) && ArrayUuids(a_) == ArrayUuids(b_);
}

bool IsSamePortionGroup(const PortionGroupImpl& a, const PortionGroupImpl& b) {
  // Has to start as false: a mismatch in kind returns without writing it, and an unsupported group
  // reaches the empty default visit even when compared with itself.
  bool same = false;
  PortionGroupComparator comparator(a, b, same);
  a.GetTypeImpl().Accept(comparator);
  return same;
}

namespace {

class GroupKeyMaker : public PortionGroupImpl::TypeImpl::Visitor {
 public:
  GroupKeyMaker(const PortionGroupImpl& group, PortionGroupKey& key) : group_(group), key_(key) {}
  using PortionGroupImpl::TypeImpl::Visitor::Visit;
  void Visit(const MbrGroupImpl&) override { OneDevice(GroupKinds::kMbr); }
  void Visit(const RawGroupImpl&) override { OneDevice(GroupKinds::kRaw); }
  void Visit(const AppleGroupImpl&) override { OneDevice(GroupKinds::kApple); }
  void Visit(const GptGroupImpl& type) override {
    // The key stays untouched and the kind stays kNever, in step with the comparator, which
    // equates no zero GUIDs.
    if (type.GetGuid() == Common::Guid()) return;
    key_ = PortionGroupKey(GroupKinds::kGpt, {}, {}, type.GetGuid().ToString(), 0);
    kind = PortionGroupKeyKind::kKeyed;
  }
  void Visit(const LdmGroupImpl& type) override {
    key_ = PortionGroupKey(GroupKinds::kLdm, {}, {}, std::string(), type.GetGroupNumber());
    kind = PortionGroupKeyKind::kKeyed;
  }
  void Visit(const MdGroupImpl&) override {
    key_ = PortionGroupKey(GroupKinds::kMd, DeviceIds(group_), ArrayUuids(group_), std::string(), 0);
    kind = PortionGroupKeyKind::kKeyed;
  }

  PortionGroupKeyKind kind = PortionGroupKeyKind::kNever;

 private:
  // The scheme bit keeps tables of different kinds on one device apart: with device 7, MBR gives
  // (2, {7}) and raw gives (1, {7}).
  void OneDevice(uint32_t bit) {
    const std::set<InternalID> ids = DeviceIds(group_);
    // With no device or with two, the comparator would throw; here the key is left unfilled and
    // the caller decides.
    if (ids.size() != 1) {
      kind = PortionGroupKeyKind::kUnkeyed;
      return;
    }
    key_ = PortionGroupKey(bit, ids, {}, std::string(), 0);
    kind = PortionGroupKeyKind::kKeyed;
  }

  const PortionGroupImpl& group_;
  PortionGroupKey& key_;
};

}  // namespace

// `key` has meaning only when kKeyed is returned; otherwise it still holds what the caller passed
// in.
PortionGroupKeyKind KeyOfPortionGroup(const PortionGroupImpl& group, PortionGroupKey& key) {
  GroupKeyMaker maker(group, key);
  group.GetTypeImpl().Accept(maker);
  return maker.kind;
}

}  // namespace Fdisk
