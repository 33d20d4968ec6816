#pragma once
// Free spaces in their least form: symbol, device spaces and size, one
// class per scheme kind, so that the visitors, kind tests and lookups reach
// them. The creation records and the CreateVolume lookups come with the
// free spaces' own work.
#include "api/model/disk_space.h"

namespace Zoapi {

class FreeSpace : public DiskSpace {};

class BasicFreeSpace : public FreeSpace {
 public:
  virtual uint64_t GetStart() const = 0;
};

namespace Detail {

struct FreeSpaceHolder {
  Symbol symbol;
  DeviceSpaceList deviceSpaces;
  uint64_t size;
};

template <class Kind, class Base>
class FreeSpaceOf : public Base {
 public:
  FreeSpaceOf(Symbol symbol, const DeviceSpaceList& deviceSpaces, uint64_t size)
      : holder_(new FreeSpaceHolder{symbol, deviceSpaces, size}) {}

  Symbol GetSymbol() const override { return holder_->symbol; }
  Enumerator<boost::shared_ptr<const DeviceSpace>> GetDeviceSpaces() const override {
    return EnumerateConstList<DeviceSpace>(holder_->deviceSpaces);
  }
  Enumerator<boost::shared_ptr<DeviceSpace>> GetDeviceSpaces() override { return EnumerateList(holder_->deviceSpaces); }
  uint64_t GetSize() const override { return holder_->size; }
  uint64_t GetSizeInBytes() const override { return GetSize() * this->GetSectorSize(); }
  void Accept(DiskSpace::Visitor& visitor) override {
    visitor.Visit(boost::static_pointer_cast<Kind>(this->shared_from_this()));
  }
  void Accept(DiskSpace::ConstVisitor& visitor) const override {
    visitor.Visit(boost::static_pointer_cast<const Kind>(this->shared_from_this()));
  }
  void Swap(Kind& other) noexcept { holder_.swap(other.holder_); }

 private:
  boost::shared_ptr<FreeSpaceHolder> holder_;
};

template <class Kind>
class BasicFreeSpaceOf : public FreeSpaceOf<Kind, BasicFreeSpace> {
 public:
  using FreeSpaceOf<Kind, BasicFreeSpace>::FreeSpaceOf;
  uint64_t GetStart() const override { return SingleDeviceSpaceStart(this->GetDeviceSpaces()); }
};

}  // namespace Detail

#define ZOAPI_FREE_SPACE_KIND(Kind, Base, Name)                  \
  class Kind : public Detail::Base<Kind> {                       \
   public:                                                       \
    using Detail::Base<Kind>::Base;                              \
    const char* GetSchemeName() const override { return Name; }  \
  };
ZOAPI_FREE_SPACE_KIND(MbrFreeSpace, BasicFreeSpaceOf, SchemeNames::kMbr)
ZOAPI_FREE_SPACE_KIND(ApmFreeSpace, BasicFreeSpaceOf, SchemeNames::kApm)
ZOAPI_FREE_SPACE_KIND(GptFreeSpace, BasicFreeSpaceOf, SchemeNames::kGpt)
#undef ZOAPI_FREE_SPACE_KIND

template <class Kind>
using PlainFreeSpaceOf = Detail::FreeSpaceOf<Kind, FreeSpace>;

class RawFreeSpace : public PlainFreeSpaceOf<RawFreeSpace> {
 public:
  using FreeSpaceOf::FreeSpaceOf;
  const char* GetSchemeName() const override { return SchemeNames::kRaw; }
};
class LdmFreeSpace : public PlainFreeSpaceOf<LdmFreeSpace> {
 public:
  using FreeSpaceOf::FreeSpaceOf;
  const char* GetSchemeName() const override { return SchemeNames::kLdm; }
};
class MdFreeSpace : public PlainFreeSpaceOf<MdFreeSpace> {
 public:
  using FreeSpaceOf::FreeSpaceOf;
  const char* GetSchemeName() const override { return SchemeNames::kMd; }
};
class UnsupportedFreeSpace : public PlainFreeSpaceOf<UnsupportedFreeSpace> {
 public:
  using FreeSpaceOf::FreeSpaceOf;
  const char* GetSchemeName() const override { return SchemeNames::kUnsupported; }
};

// Listed in the visitors only: never created, so it stays abstract.
class LvmFreeSpace : public FreeSpace {};

}  // namespace Zoapi
