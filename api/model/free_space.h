#pragma once
// Free spaces: the sectors of a partition table, dynamic-disk group, md
// array or raw device that no volume occupies, one class per scheme kind.
// A free space is where a client creates a volume or copies or moves one
// to: it builds the command, applies it to its view at once and, for a
// create or a copy, finds the new volume in the refreshed view.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "api/model/disk_space.h"
#include "component/optional.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {

struct VolumeCreationParams {
  DiskManagementEx::Optional<Fdisk::fs_type> fileSystemType;
  // Carried only; nothing here reads them.
  DiskManagementEx::Optional<std::u16string> text;
  DiskManagementEx::Optional<uint32_t> number;
  // Sectors.
  DiskManagementEx::Optional<uint64_t> size;
};

struct BasicVolumeCreationParams : VolumeCreationParams {
  BasicVolumeCreationParams() = default;
  explicit BasicVolumeCreationParams(const VolumeCreationParams& params) : VolumeCreationParams(params) {}
  // The first sector of the new volume.
  DiskManagementEx::Optional<uint64_t> start;
};

class FreeSpace : public DiskSpace {
 public:
  // The command's errors pass unchanged; a result symbol the view has no
  // volume for gives 0x3600C8, the command staying applied.
  virtual boost::shared_ptr<Volume> CreateVolume(const VolumeCreationParams& params) = 0;
  virtual boost::shared_ptr<Volume> CopyVolume(Volume& source, const VolumeCreationParams& params) = 0;
  virtual void MoveVolume(Volume& source, const VolumeCreationParams& params) = 0;
};

class BasicFreeSpace : public FreeSpace {
 public:
  // The start of the one device space; 0x360003 unless there is exactly one.
  virtual uint64_t GetStart() const = 0;
};

namespace Detail {

struct FreeSpaceHolder {
  Symbol symbol;
  DeviceSpaceList deviceSpaces;
  // An MBR free space inside an extended partition.
  bool inExtended = false;
};

uint64_t SizeOfPieces(const DeviceSpaceList& pieces);
// Each piece in the sector size of its own device.
uint64_t BytesOfPieces(const DeviceSpaceList& pieces);

// The volume operations of the two families of free spaces.
boost::shared_ptr<Volume> CreateVolumeIn(FreeSpace& space, const VolumeCreationParams& params);
boost::shared_ptr<Volume> CopyVolumeTo(FreeSpace& space, Volume& source, const VolumeCreationParams& params);
void MoveVolumeTo(FreeSpace& space, Volume& source, const VolumeCreationParams& params);
boost::shared_ptr<Volume> CreateVolumeIn(BasicFreeSpace& space, const VolumeCreationParams& params);
boost::shared_ptr<Volume> CopyVolumeTo(BasicFreeSpace& space, Volume& source, const VolumeCreationParams& params);
void MoveVolumeTo(BasicFreeSpace& space, Volume& source, const VolumeCreationParams& params);

template <class Kind, class Base>
class FreeSpaceOf : public Base {
 public:
  FreeSpaceOf(Symbol symbol, const DeviceSpaceList& deviceSpaces)
      : holder_(boost::make_shared<FreeSpaceHolder>(FreeSpaceHolder{symbol, deviceSpaces})) {}

  Symbol GetSymbol() const override { return holder_->symbol; }
  Enumerator<boost::shared_ptr<const DeviceSpace>> GetDeviceSpaces() const override {
    return EnumerateHeldConstList<DeviceSpace>(holder_, holder_->deviceSpaces);
  }
  Enumerator<boost::shared_ptr<DeviceSpace>> GetDeviceSpaces() override {
    return EnumerateHeldList(holder_, holder_->deviceSpaces);
  }
  boost::shared_ptr<const DeviceSpace> GetFirstDeviceSpace() const override {
    return holder_->deviceSpaces.empty() ? boost::shared_ptr<const DeviceSpace>() : holder_->deviceSpaces.front();
  }
  uint64_t GetSize() const override { return SizeOfPieces(holder_->deviceSpaces); }
  uint64_t GetSizeInBytes() const override { return BytesOfPieces(holder_->deviceSpaces); }
  boost::shared_ptr<Volume> CreateVolume(const VolumeCreationParams& params) override {
    return CreateVolumeIn(*this, params);
  }
  boost::shared_ptr<Volume> CopyVolume(Volume& source, const VolumeCreationParams& params) override {
    return CopyVolumeTo(*this, source, params);
  }
  void MoveVolume(Volume& source, const VolumeCreationParams& params) override { MoveVolumeTo(*this, source, params); }
  void Accept(DiskSpace::Visitor& visitor) override {
    visitor.Visit(boost::static_pointer_cast<Kind>(this->shared_from_this()));
  }
  void Accept(DiskSpace::ConstVisitor& visitor) const override {
    visitor.Visit(boost::static_pointer_cast<const Kind>(this->shared_from_this()));
  }
  void Swap(Kind& other) noexcept { holder_.swap(other.holder_); }

 protected:
  const FreeSpaceHolder& Holder() const { return *holder_; }
  FreeSpaceHolder& Holder() { return *holder_; }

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
ZOAPI_FREE_SPACE_KIND(ApmFreeSpace, BasicFreeSpaceOf, SchemeNames::kApm)
ZOAPI_FREE_SPACE_KIND(GptFreeSpace, BasicFreeSpaceOf, SchemeNames::kGpt)
#undef ZOAPI_FREE_SPACE_KIND

class MbrFreeSpace : public Detail::BasicFreeSpaceOf<MbrFreeSpace> {
 public:
  using Detail::BasicFreeSpaceOf<MbrFreeSpace>::BasicFreeSpaceOf;
  const char* GetSchemeName() const override { return SchemeNames::kMbr; }
  // Inside an extended partition a new volume can only be a logical one.
  bool IsInExtended() const { return Holder().inExtended; }
  void SetInExtended(bool inside) { Holder().inExtended = inside; }
};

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
