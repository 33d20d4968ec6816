#pragma once
// The kind of a portion group: the partition table of one device (MBR, GPT,
// raw, Apple), a dynamic-disk group, the md arrays, or the portions of an
// unsupported scheme. Callers tell the kinds apart by visiting, and the
// detectors below answer "is this group of kind K".
//
// Only the face the engine core reads is declared here; the computer model
// builds the kinds' data and the public side.
#include <cstdint>
#include <memory>

#include "common/guid.h"
#include "engine/model/layout.h"

namespace Fdisk {

class MbrGroupImpl;
class GptGroupImpl;
class LdmGroupImpl;
class RawGroupImpl;
class AppleGroupImpl;
class MdGroupImpl;
class UnsupportedGroupImpl;

class PortionGroupImpl::TypeImpl {
 public:
  // One visit pair per kind; every visit does nothing by default.
  class Visitor {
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

  virtual ~TypeImpl() = default;
  // The scheme bit of the kind (0x8000 for an unsupported scheme).
  virtual uint32_t GetType() const = 0;
  // A new type of the same kind with the same data, owned by the caller.
  virtual std::unique_ptr<TypeImpl> Clone() const = 0;
  virtual void Accept(Visitor& visitor) const = 0;
  virtual void Accept(Visitor& visitor) = 0;
};

namespace Detail {

// The kind's visit and scheme bit; the kind's data is the derived class's.
template <class Kind, uint32_t Bit>
class GroupTypeKind : public PortionGroupImpl::TypeImpl {
 public:
  uint32_t GetType() const override { return Bit; }
  void Accept(Visitor& visitor) const override { visitor.Visit(static_cast<const Kind&>(*this)); }
  void Accept(Visitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
};

// A kind without data of its own: its clone is a plain copy.
template <class Kind, uint32_t Bit>
class DatalessGroupTypeKind : public GroupTypeKind<Kind, Bit> {
 public:
  std::unique_ptr<PortionGroupImpl::TypeImpl> Clone() const override {
    return std::unique_ptr<PortionGroupImpl::TypeImpl>(new Kind(static_cast<const Kind&>(*this)));
  }
};

}  // namespace Detail

class MbrGroupImpl : public Detail::DatalessGroupTypeKind<MbrGroupImpl, 2> {};
class RawGroupImpl : public Detail::DatalessGroupTypeKind<RawGroupImpl, 1> {};
class AppleGroupImpl : public Detail::DatalessGroupTypeKind<AppleGroupImpl, 4> {};
class MdGroupImpl : public Detail::DatalessGroupTypeKind<MdGroupImpl, 32> {};
class UnsupportedGroupImpl : public Detail::DatalessGroupTypeKind<UnsupportedGroupImpl, 0x8000> {};

class GptGroupImpl : public Detail::GroupTypeKind<GptGroupImpl, 8> {
 public:
  // The disk GUID of the GPT header.
  virtual Common::Guid GetGuid() const = 0;
};

class LdmGroupImpl : public Detail::GroupTypeKind<LdmGroupImpl, 16> {
 public:
  // The group GUID of the group's description.
  virtual Common::Guid GetGuid() const = 0;
  // The description's optional second GUID: false when it has none.
  virtual bool GetSecondGuid(Common::Guid& guid) const = 0;
};

namespace Detector {

// `found` is set when the visited type is of kind K.
template <class K>
class GroupImplDetector : public PortionGroupImpl::TypeImpl::Visitor {
 public:
  using PortionGroupImpl::TypeImpl::Visitor::Visit;
  void Visit(const K& type) override { found = &type; }

  const K* found = nullptr;
};

}  // namespace Detector

}  // namespace Fdisk
