/*
 * Builds groups over devices and portions, copies them into another computer and hands out their
 * members. Members are held weakly, so a walk has to reckon with gone ones: snapshots keep the id
 * with an empty reference, linking skips them, handle maps and enumerators throw. Make and
 * CloneLinked both construct the group, put it in a strong pointer and only then link, because
 * LinkPortions needs that pointer to refer the portions back to the group.
 */
#include "engine/model/portion_group.h"

#include <utility>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/group_types.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

// Taking or giving back a group lock touches nothing: the bookkeeping of
// the locker is all there is to it.
class PortionGroupLocker : public PortionGroupImpl::OwnLocker {
 public:
  std::unique_ptr<PortionGroupImpl::OwnLocker> Clone() const override {
    return std::unique_ptr<PortionGroupImpl::OwnLocker>(new PortionGroupLocker());
  }

 protected:
  Common::Error DoLockShared() override { return Common::Error(); }
  Common::Error DoLockExclusive() override { return Common::Error(); }
  Common::Error DoUnlock() override { return Common::Error(); }
};

// Members as they are now: a gone one keeps its id with an empty reference.
template <class Map>
Map Snapshot(const Map& members) {
  Map snapshot;
  // Going through a strong reference and back turns an expired pointer into an empty one. The
  // snapshot itself holds weakly too, so a member can go after it was taken and the reader has to
  // lock it again.
  for (const auto& entry : members) snapshot.emplace(entry.first, typename Map::mapped_type(entry.second.Lock()));
  return snapshot;
}

}  // namespace

PortionGroupImpl::PortionGroupImpl(ComputerImpl* computer)
    : LayoutObjectImpl(computer), ownLocker_(new PortionGroupLocker()) {}

PortionGroupImpl::PortionGroupImpl(ComputerImpl* computer, DeviceIdMap devices, PortionIdMap portions,
                                   std::unique_ptr<TypeImpl>& type)
    : LayoutObjectImpl(computer),
      devices_(std::move(devices)),
      portions_(std::move(portions)),
      type_(std::move(type)),
      ownLocker_(new PortionGroupLocker()) {}

PortionGroupImpl::~PortionGroupImpl() = default;

WiseObject<PortionGroupImpl> PortionGroupImpl::Make(ComputerImpl* computer, const DeviceIdMap& devices,
                                                    PortionIdMap portions, std::unique_ptr<TypeImpl> type) {
  WiseObject<PortionGroupImpl> group(new PortionGroupImpl(computer, devices, std::move(portions), type));
  group->AttachPortions();
  return group;
}

WiseObject<PortionGroupImpl> PortionGroupImpl::Clone(ComputerImpl& target) const { return CloneLinked(target, true); }

WiseObject<PortionGroupImpl> PortionGroupImpl::CloneForUnbuilt(ComputerImpl& target) const {
  return CloneLinked(target, false);
}

WiseObject<PortionGroupImpl> PortionGroupImpl::CloneLinked(ComputerImpl& target, bool shared) const {
  // One lock of the target for all members, not one per member.
  DeviceIdMap devices = target.FindDevicesById(devices_);
  PortionIdMap portions = target.FindPortionsById(portions_);
  // A group made without a kind gives a copy without one, whose GetTypeImpl throws as the source's
  // does.
  std::unique_ptr<TypeImpl> type(type_ ? type_->Clone() : nullptr);
  WiseObject<PortionGroupImpl> copy(new PortionGroupImpl(&target, std::move(devices), std::move(portions), type));
  copy->SetId(GetId());
  copy->SetHandle(GetHandle());
  copy->ownLocker_ = ownLocker_->Clone();
  // Linking comes last: it makes the copy reachable through the target's portions, which must find
  // it with its id, handle and locker in place.
  copy->LinkPortions(shared);
  return copy;
}

WiseObject<PortionGroupImpl> PortionGroupImpl::CopyFor(ComputerImpl* computer) const {
  if (computer == nullptr) ThrowInternal(COMMON_LINE_TAG);
  // Clone is virtual, so a derived group's own way of copying is used here too.
  return Clone(*computer);
}

PortionGroup::DeviceHandleMap PortionGroupImpl::EnumerateDevices() const {
  // One gone member fails the whole map, while GetDevices alone would keep its id.
  return HandleMapOfIds<DeviceHandleMap>(GetDevices(), COMMON_LINE_TAG);
}

PortionGroup::PortionHandleMap PortionGroupImpl::EnumeratePortions() const {
  return HandleMapOfIds<PortionHandleMap>(GetPortions(), COMMON_LINE_TAG);
}

const PortionGroup::Type& PortionGroupImpl::GetType() const { return GetTypeImpl(); }

PortionGroupImpl::ConstDeviceEnumerator PortionGroupImpl::EnumerateDeviceImpls() const {
  return ConstDeviceEnumerator(GetDevices(), COMMON_LINE_TAG);
}

PortionGroupImpl::DeviceEnumerator PortionGroupImpl::EnumerateDeviceImpls() {
  return DeviceEnumerator(GetDevices(), COMMON_LINE_TAG);
}

const PortionGroupImpl::TypeImpl& PortionGroupImpl::GetTypeImpl() const {
  // Null after the constructor that takes only a computer, or when a builder passed no type.
  if (!type_) ThrowInternal(COMMON_LINE_TAG);
  return *type_;
}

PortionGroupImpl::DeviceIdMap PortionGroupImpl::GetDevices() const { return Snapshot(devices_); }

PortionGroupImpl::PortionIdMap PortionGroupImpl::GetPortions() const { return Snapshot(portions_); }

void PortionGroupImpl::AttachPortions() { LinkPortions(true); }

void PortionGroupImpl::LinkPortions(bool shared) {
  // The reference to itself is made once, at the first live member.
  WeakObject<PortionGroupImpl> self;
  for (const auto& entry : portions_) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    // With two gone members followed by a live one, the reference is made at the third entry. A
    // group with no live member never asks for it and so cannot fail here.
    if (self.expired()) self = WeakObject<PortionGroupImpl>(WiseFromThis());
    if (shared)
      portion->SetPortionGroup(self);
    else
      portion->SetPortionGroupUnshared(self);
  }
}

LockerImpl& PortionGroupImpl::GetOwnLocker() { return *ownLocker_; }

}  // namespace Fdisk
