#pragma once
// The kind of a portion group: the partition table of one device (MBR, GPT,
// raw, Apple), a dynamic-disk group, the md arrays, or the portions of an
// unsupported scheme. Clients see the public kinds and visit them; the
// engine works with the implementation kinds, which copy themselves and hold
// what identifies a group of their kind (the GPT disk GUID, the dynamic-disk
// group's description). Kinds never change after construction.
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "common/guid.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

class MbrGroup;
class GptGroup;
class LdmGroup;
class RawGroup;
class AppleGroup;
class MdGroup;
class UnsupportedGroup;

class MbrGroupImpl;
class GptGroupImpl;
class LdmGroupImpl;
class RawGroupImpl;
class AppleGroupImpl;
class MdGroupImpl;
class UnsupportedGroupImpl;

// Scheme bits that GetType answers.
namespace GroupKinds {
constexpr uint32_t kRaw = 1;
constexpr uint32_t kMbr = 2;
constexpr uint32_t kApple = 4;
constexpr uint32_t kGpt = 8;
constexpr uint32_t kLdm = 16;
constexpr uint32_t kMd = 32;
constexpr uint32_t kUnsupported = 0x8000;
}  // namespace GroupKinds

class PortionGroup::Type {
 public:
  class Visitor;

  virtual ~Type() = default;
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(Visitor& visitor) const = 0;
  // The scheme bit of the kind (0x8000 for an unsupported scheme).
  virtual uint32_t GetType() const = 0;
};

// One visit pair per public kind; every visit does nothing by default.
class PortionGroup::Type::Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(MbrGroup&) {}
  virtual void Visit(const MbrGroup&) {}
  virtual void Visit(GptGroup&) {}
  virtual void Visit(const GptGroup&) {}
  virtual void Visit(LdmGroup&) {}
  virtual void Visit(const LdmGroup&) {}
  virtual void Visit(RawGroup&) {}
  virtual void Visit(const RawGroup&) {}
  virtual void Visit(AppleGroup&) {}
  virtual void Visit(const AppleGroup&) {}
  virtual void Visit(MdGroup&) {}
  virtual void Visit(const MdGroup&) {}
  virtual void Visit(UnsupportedGroup&) {}
  virtual void Visit(const UnsupportedGroup&) {}
};

namespace Detail {

// A public kind: its visit and its scheme bit.
template <class Kind, uint32_t Bit>
class PublicGroupKind : public virtual PortionGroup::Type {
 public:
  void Accept(Visitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
  void Accept(Visitor& visitor) const override { visitor.Visit(static_cast<const Kind&>(*this)); }
  uint32_t GetType() const override { return Bit; }
};

}  // namespace Detail

class MbrGroup : public Detail::PublicGroupKind<MbrGroup, GroupKinds::kMbr> {};
class RawGroup : public Detail::PublicGroupKind<RawGroup, GroupKinds::kRaw> {};
class AppleGroup : public Detail::PublicGroupKind<AppleGroup, GroupKinds::kApple> {};
class MdGroup : public Detail::PublicGroupKind<MdGroup, GroupKinds::kMd> {};
class UnsupportedGroup : public Detail::PublicGroupKind<UnsupportedGroup, GroupKinds::kUnsupported> {};

class GptGroup : public Detail::PublicGroupKind<GptGroup, GroupKinds::kGpt> {
 public:
  // The disk GUID of the GPT header.
  virtual Common::Guid GetGuid() const = 0;
};

class LdmGroup : public Detail::PublicGroupKind<LdmGroup, GroupKinds::kLdm> {
 public:
  // The group GUID of the group's description.
  virtual Common::Guid GetGuid() const = 0;
  virtual const std::string& GetName() const = 0;
};

class PortionGroupImpl::TypeImpl : public virtual PortionGroup::Type {
 public:
  class Visitor;

  ~TypeImpl() override = default;
  // A new type of the same kind with the same data, owned by the caller.
  virtual std::unique_ptr<TypeImpl> Clone() const = 0;
  virtual void Accept(Visitor& visitor) const = 0;
  virtual void Accept(Visitor& visitor) = 0;
  using PortionGroup::Type::Accept;
};

// One visit pair per implementation kind; every visit does nothing by
// default.
class PortionGroupImpl::TypeImpl::Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(MbrGroupImpl&) {}
  virtual void Visit(const MbrGroupImpl&) {}
  virtual void Visit(GptGroupImpl&) {}
  virtual void Visit(const GptGroupImpl&) {}
  virtual void Visit(LdmGroupImpl&) {}
  virtual void Visit(const LdmGroupImpl&) {}
  virtual void Visit(RawGroupImpl&) {}
  virtual void Visit(const RawGroupImpl&) {}
  virtual void Visit(AppleGroupImpl&) {}
  virtual void Visit(const AppleGroupImpl&) {}
  virtual void Visit(MdGroupImpl&) {}
  virtual void Visit(const MdGroupImpl&) {}
  virtual void Visit(UnsupportedGroupImpl&) {}
  virtual void Visit(const UnsupportedGroupImpl&) {}
};

namespace Detail {

// An implementation kind over its public kind: its own visit and a clone
// that copies the whole object.
template <class Kind, class Public>
class GroupTypeKind : public PortionGroupImpl::TypeImpl, public Public {
 public:
  using Public::Accept;
  void Accept(PortionGroupImpl::TypeImpl::Visitor& visitor) const override {
    visitor.Visit(static_cast<const Kind&>(*this));
  }
  void Accept(PortionGroupImpl::TypeImpl::Visitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
  std::unique_ptr<PortionGroupImpl::TypeImpl> Clone() const override {
    return std::unique_ptr<PortionGroupImpl::TypeImpl>(new Kind(static_cast<const Kind&>(*this)));
  }
};

}  // namespace Detail

class MbrGroupImpl : public Detail::GroupTypeKind<MbrGroupImpl, MbrGroup> {};
class RawGroupImpl : public Detail::GroupTypeKind<RawGroupImpl, RawGroup> {};
class AppleGroupImpl : public Detail::GroupTypeKind<AppleGroupImpl, AppleGroup> {};
class MdGroupImpl : public Detail::GroupTypeKind<MdGroupImpl, MdGroup> {};
class UnsupportedGroupImpl : public Detail::GroupTypeKind<UnsupportedGroupImpl, UnsupportedGroup> {};

class GptGroupImpl : public Detail::GroupTypeKind<GptGroupImpl, GptGroup> {
 public:
  explicit GptGroupImpl(const Common::Guid& diskGuid = Common::Guid()) : diskGuid_(diskGuid) {}
  Common::Guid GetGuid() const override { return diskGuid_; }

 private:
  Common::Guid diskGuid_;
};

// A run of unallocated sectors that a dynamic-disk group may place volumes
// in: the disk's handle, the first sector and the length.
struct LdmFreeRegion {
  ObjectHandle disk;
  uint64_t start = 0;
  uint64_t length = 0;
};
using LdmFreeRegionList = std::list<LdmFreeRegion>;

class LdmGroupImpl : public Detail::GroupTypeKind<LdmGroupImpl, LdmGroup> {
 public:
  using GroupInfo = PS::LdmLocation::GroupInfo;

  // The whole description is kept, the key-to-GUID map included.
  explicit LdmGroupImpl(const GroupInfo& groupInfo = GroupInfo()) : groupInfo_(groupInfo) {}

  Common::Guid GetGuid() const override { return groupInfo_.guid; }
  const std::string& GetName() const override { return groupInfo_.name; }
  // The GUID stored under `key`; 16 zero bytes when the key is absent.
  Common::Guid FindGuid(uint32_t key) const;
  // The description's optional second GUID: false when it has none.
  bool GetSecondGuid(Common::Guid& guid) const;
  // The number the dynamic-disk driver gave the disk group it read.
  uint32_t GetGroupNumber() const noexcept { return groupInfo_.groupNumber; }
  const GroupInfo& GetGroupInfo() const noexcept { return groupInfo_; }
  // The group's free regions as the dynamic-disk driver keeps them; false
  // when it keeps no list. Until the driver reports them no group has one.
  virtual bool GetFreeRegions(LdmFreeRegionList& regions) const { return false; }

 private:
  GroupInfo groupInfo_;
};

namespace Detector {

// `found` is set when the visited type is of kind K, visited in either
// constness.
template <class K>
class GroupImplDetector : public PortionGroupImpl::TypeImpl::Visitor {
 public:
  using PortionGroupImpl::TypeImpl::Visitor::Visit;
  void Visit(const K& type) override { found = &type; }
  void Visit(K& type) override { found = &type; }

  const K* found = nullptr;
};

}  // namespace Detector

// Whether the group `b` is the same group as `a`, for carrying a group's
// identity over to its rebuilt self. The caller sets `same` to false and
// hands the comparator to the const Accept of `a`'s type. One device each
// for MBR, raw and Apple groups (otherwise 0x10047F) and the same device;
// the same non-zero disk GUID for GPT; the same group number for dynamic
// disks; md groups throw 0x100401; an unsupported group is never the same.
class PortionGroupComparator : public PortionGroupImpl::TypeImpl::Visitor {
 public:
  PortionGroupComparator(const PortionGroupImpl& a, const PortionGroupImpl& b, bool& same)
      : a_(a), b_(b), same_(same) {}

  using PortionGroupImpl::TypeImpl::Visitor::Visit;
  void Visit(const MbrGroupImpl& type) override;
  void Visit(const GptGroupImpl& type) override;
  void Visit(const LdmGroupImpl& type) override;
  void Visit(const RawGroupImpl& type) override;
  void Visit(const AppleGroupImpl& type) override;
  void Visit(const MdGroupImpl& type) override;

 private:
  template <class K>
  void CompareOnlyDevices();

  const PortionGroupImpl& a_;
  const PortionGroupImpl& b_;
  bool& same_;
};

// The comparator's answer for `a` and `b`.
bool IsSamePortionGroup(const PortionGroupImpl& a, const PortionGroupImpl& b);

// What the comparator's equality rests on: two keyed groups are the same
// exactly when their keys are equal. kNever for a group that is the same as
// no other; kUnkeyed for a one-device table not on exactly one device, which
// is left to the comparator and its refusal.
using PortionGroupKey = std::tuple<uint32_t, std::set<InternalID>, std::set<std::string>, std::string, uint32_t>;
enum class PortionGroupKeyKind { kKeyed, kNever, kUnkeyed };
PortionGroupKeyKind KeyOfPortionGroup(const PortionGroupImpl& group, PortionGroupKey& key);

}  // namespace Fdisk
