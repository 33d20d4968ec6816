#pragma once
// Portion groups: one unit of partitioning over devices and portions (the
// table of one device, one dynamic-disk group, the md arrays, the portions
// of an unsupported scheme). A group is a set of weak references plus its
// kind (engine/model/group_types.h); it never talks to a device or a driver,
// and it is built complete: members and kind never change afterwards, so
// readers need no lock of the group.
#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/line_tag.h"
#include "engine/core/base/locker.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/object_visitor.h"
#include "engine/model/layout.h"

namespace Fdisk {

class ComputerImpl;
class Device;
class DeviceImpl;
class Portion;
class PortionImpl;

// Reads a copy of a member map one element at a time, as a strong
// reference. A member that is gone by the time it is read fails that read
// with Common::Error 0x100C01 carrying the builder's line tag; an element is
// never delivered empty.
template <class T>
class MemberEnumerator {
 public:
  using Element = WiseObject<T>;
  using IdMap = std::map<InternalID, WeakObject<std::remove_const_t<T>>>;

  MemberEnumerator(IdMap members, uint64_t lineTag)
      : members_(std::move(members)), next_(members_.begin()), lineTag_(lineTag) {}
  MemberEnumerator(const MemberEnumerator& other)
      : members_(other.members_), next_(members_.begin()), lineTag_(other.lineTag_) {
    std::advance(next_, std::distance(other.members_.begin(), other.next_));
  }
  MemberEnumerator& operator=(const MemberEnumerator&) = delete;

  // False at the end, leaving `element` as it was.
  bool Next(Element& element) {
    if (next_ == members_.end()) return false;
    const auto current = next_++;
    element = Element(current->second.LockOrThrow(lineTag_));
    return true;
  }
  void Reset() { next_ = members_.begin(); }
  size_t Size() const noexcept { return members_.size(); }

 private:
  IdMap members_;
  typename IdMap::const_iterator next_;
  uint64_t lineTag_;
};

// A weak member map keyed by id as a map keyed by handle of the public
// interface. A member that is gone throws Common::Error 0x100C01 with
// `lineTag`; two members answering the same handle throw 0x10047F.
template <class HandleMap, class IdMap>
HandleMap HandleMapOfIds(const IdMap& members, uint64_t lineTag);

class PortionGroup : public virtual Object, public virtual PropertyObject {
 public:
  // The group's kind (engine/model/group_types.h).
  class Type;
  using DeviceHandleMap = std::map<ObjectHandle, WeakObject<Device>>;
  using PortionHandleMap = std::map<ObjectHandle, WeakObject<Portion>>;

  ~PortionGroup() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
  virtual DeviceHandleMap EnumerateDevices() const = 0;
  virtual PortionHandleMap EnumeratePortions() const = 0;
  virtual const Type& GetType() const = 0;
};

class PortionGroupImpl : public Detail::LayoutObjectImpl<PortionGroup>,
                         public EnableWiseFromThis<PortionGroupImpl> {
 public:
  // The group's kind (engine/model/group_types.h).
  class TypeImpl;
  // The group's own locker: pure bookkeeping, its hooks never block or fail.
  class OwnLocker : public virtual LockerImpl {
   public:
    // A locker of the same kind holding no passes.
    virtual std::unique_ptr<OwnLocker> Clone() const = 0;
    ~OwnLocker() override = default;
  };

  using DeviceIdMap = std::map<InternalID, WeakObject<DeviceImpl>>;
  using PortionIdMap = std::map<InternalID, WeakObject<PortionImpl>>;
  using DeviceEnumerator = MemberEnumerator<DeviceImpl>;
  using ConstDeviceEnumerator = MemberEnumerator<const DeviceImpl>;

  // A group without members or kind; GetTypeImpl of it throws 0x10047F.
  explicit PortionGroupImpl(ComputerImpl* computer);
  // Members by id and the group's type, which the group takes over (the
  // caller's pointer is left null).
  PortionGroupImpl(ComputerImpl* computer, DeviceIdMap devices, PortionIdMap portions, std::unique_ptr<TypeImpl>& type);
  ~PortionGroupImpl() override;

  // Builds a group the way every builder must: construct, hold it in a new
  // strong pointer (which sets the self reference), then link the member
  // portions back to it.
  static WiseObject<PortionGroupImpl> Make(ComputerImpl* computer, const DeviceIdMap& devices, PortionIdMap portions,
                                           std::unique_ptr<TypeImpl> type);

  // The group standing for this one in `target` (a virtual copy of the
  // computer): that computer's members of the same ids (an id it lacks is
  // kept with an empty reference), a clone of the type, the same id and
  // handle, a fresh own locker; its portions are linked to the copy.
  virtual WiseObject<PortionGroupImpl> Clone(ComputerImpl& target) const;
  // Clone into a computer whose constructor is running: its portions are
  // reachable from no other thread yet, so they are linked without their
  // mutexes. Anywhere else use Clone.
  WiseObject<PortionGroupImpl> CloneForUnbuilt(ComputerImpl& target) const;
  // Clone into `computer`; a null computer throws 0x10047F.
  virtual WiseObject<PortionGroupImpl> CopyFor(ComputerImpl* computer) const;

  DeviceHandleMap EnumerateDevices() const override;
  PortionHandleMap EnumeratePortions() const override;
  const Type& GetType() const override;

  // Strong references to the member devices, read one at a time.
  virtual ConstDeviceEnumerator EnumerateDeviceImpls() const;
  virtual DeviceEnumerator EnumerateDeviceImpls();

  // The group's kind; a group made without one throws 0x10047F.
  // Kinds never change, so the group hands out only the read-only one.
  virtual const TypeImpl& GetTypeImpl() const;

  // Snapshots of the members, in id order: a member that is gone keeps its
  // id with an empty reference.
  DeviceIdMap GetDevices() const;
  PortionIdMap GetPortions() const;
  // The member portions themselves, for a read-only walk: members never
  // change once the group is built, so no copy is needed to read them.
  const PortionIdMap& PortionMembers() const noexcept { return portions_; }

  // Links every live member portion back to this group, replacing its
  // earlier link. The self reference must be set: empty or expired throws
  // BadWeakPtr 0x100C01, naming another object throws 0x10047F.
  void AttachPortions();

  // Where the operation framework's group locker takes its passes.
  LockerImpl& GetOwnLocker();

 private:
  PortionGroupImpl(const PortionGroupImpl&) = delete;
  PortionGroupImpl& operator=(const PortionGroupImpl&) = delete;

  WiseObject<PortionGroupImpl> CloneLinked(ComputerImpl& target, bool shared) const;
  void LinkPortions(bool shared);

  DeviceIdMap devices_;
  PortionIdMap portions_;
  std::unique_ptr<TypeImpl> type_;
  std::unique_ptr<OwnLocker> ownLocker_;
};

template <class HandleMap, class IdMap>
HandleMap HandleMapOfIds(const IdMap& members, uint64_t lineTag) {
  HandleMap handles;
  for (const auto& entry : members) {
    const auto member = entry.second.LockOrThrow(lineTag);
    const bool added =
        handles.emplace(member->GetHandle(), typename HandleMap::mapped_type(member)).second;
    if (!added) Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  }
  return handles;
}

}  // namespace Fdisk
