#pragma once
// Stand-in for the layout model's locations, device kinds, group types and OS objects (Fdisk::MbrLocationImpl ... Fdisk::UnsupportedLocationImpl, Fdisk::RaidDeviceImpl, Fdisk::MissingDeviceImpl, Fdisk::ArchiveFakeDeviceImpl, Fdisk::GptGroupImpl, Fdisk::LdmGroupImpl and the OS detection's Fdisk::OperatingSystemImpl replace it).
//
// FakeMbrLocation ... FakeUnsupportedLocation are real locations of their
// kind that answer the extents given (FakeLdmLocation adds a volume GUID,
// FakeArchiveLocation an archive index).
// FakeMissingDevice, FakeRaidDevice and FakeArchiveDevice are devices of
// their kind with the values given; FakeGptGroup and FakeLdmGroup group types
// with their GUIDs (FakeLdmGroup also answers the free regions it is given); FakeOperatingSystem a system with a kind, a root folder
// and the portion it lies on. LayoutBuilder puts them into a computer.
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "common/guid.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/layout.h"
#include "engine/model/location.h"
#include "engine/model/os_manager.h"

namespace Fakes {

using Extents = std::list<Fdisk::LocationCommonData>;

inline Fdisk::LocationCommonData Extent(const Fdisk::ObjectHandle& device, uint64_t start, uint64_t size) {
  Fdisk::LocationCommonData extent;
  extent.device = device;
  extent.start = start;
  extent.size = size;
  return extent;
}

inline Fdisk::LocationCommonData FirstOf(const Extents& extents) {
  return extents.empty() ? Fdisk::LocationCommonData() : extents.front();
}

// A real location of the kind Impl that answers exactly the extents given
// (none included, which no real plain location does). Self is the class a
// clone is made of.
template <class Impl, class Self>
class FakeLocationBase : public Impl {
 public:
  template <class... Args>
  explicit FakeLocationBase(const Extents& extents, Args&&... args)
      : Impl(std::forward<Args>(args)...), extents_(extents) {}

  std::list<Fdisk::LocationCommonData> GetCommonData() const override { return extents_; }
  std::unique_ptr<Fdisk::LocationImpl> Clone() const override {
    return std::unique_ptr<Fdisk::LocationImpl>(new Self(static_cast<const Self&>(*this)));
  }

 private:
  Extents extents_;
};

class FakeMbrLocation : public FakeLocationBase<Fdisk::MbrLocationImpl, FakeMbrLocation> {
 public:
  explicit FakeMbrLocation(const Extents& extents = Extents())
      : FakeLocationBase(extents, FirstOf(extents), 0, 0x07, 0, 0, 0, 0, 0,
                         Fdisk::MbrLocationImpl::PartitionNumbers{{0, 0, 0}}) {}
};

class FakeGptLocation : public FakeLocationBase<Fdisk::GptLocationImpl, FakeGptLocation> {
 public:
  explicit FakeGptLocation(const Extents& extents = Extents())
      : FakeLocationBase(extents, FirstOf(extents), u"", Common::Guid(), Common::Guid(), Common::Guid(), 0,
                         nullptr) {}
};

class FakeRawLocation : public FakeLocationBase<Fdisk::RawLocationImpl, FakeRawLocation> {
 public:
  explicit FakeRawLocation(const Extents& extents = Extents()) : FakeLocationBase(extents, FirstOf(extents), 0) {}
};

class FakeAppleLocation : public FakeLocationBase<Fdisk::AppleLocationImpl, FakeAppleLocation> {
 public:
  explicit FakeAppleLocation(const Extents& extents = Extents())
      : FakeLocationBase(extents, FirstOf(extents), "", "", 0) {}
};

class FakeMdLocation : public FakeLocationBase<Fdisk::MdLocationImpl, FakeMdLocation> {
 public:
  explicit FakeMdLocation(const Extents& extents = Extents())
      : FakeLocationBase(extents, extents, Common::Guid(), Fdisk::MdLocation::kRaid1) {}
};

class FakeUnsupportedLocation : public FakeLocationBase<Fdisk::UnsupportedLocationImpl, FakeUnsupportedLocation> {
 public:
  explicit FakeUnsupportedLocation(const Extents& extents = Extents()) : FakeLocationBase(extents, extents) {}
};

class FakeLdmLocation : public FakeLocationBase<Fdisk::LdmLocationImpl, FakeLdmLocation> {
 public:
  FakeLdmLocation(const Extents& extents, const Common::Guid& volume)
      : FakeLocationBase(extents, extents, 0, 1, volume, Fdisk::LdmLocationImpl::GroupInfo(), 0, 0, 0,
                         Fdisk::LdmLocationImpl::LowerLocations()) {}
};

class FakeArchiveLocation : public FakeLocationBase<Fdisk::ArchiveLocationImpl, FakeArchiveLocation> {
 public:
  explicit FakeArchiveLocation(uint32_t index) : FakeLocationBase(Extents(), index, 0) {}
};

class FakeMissingDevice : public Fdisk::MissingDeviceImpl {
 public:
  FakeMissingDevice(Fdisk::ComputerImpl* computer, uint32_t schemeType, const Common::Guid& member)
      : MissingDeviceImpl(computer), schemeType_(schemeType), member_(member) {}
  uint32_t GetSchemeType() const override { return schemeType_; }
  Common::Guid GetMemberGuid() const override { return member_; }

 private:
  uint32_t schemeType_;
  Common::Guid member_;
};

class FakeRaidDevice : public Fdisk::RaidDeviceImpl {
 public:
  FakeRaidDevice(Fdisk::ComputerImpl* computer, const Extents& members)
      : RaidDeviceImpl(computer), location_(members) {}
  const Fdisk::ComplexLocation* GetComplexLocation() const override { return &location_; }

 private:
  FakeMdLocation location_;
};

class FakeArchiveDevice : public Fdisk::ArchiveFakeDeviceImpl {
 public:
  FakeArchiveDevice(Fdisk::ComputerImpl* computer, const std::string& archiveId, uint32_t index)
      : ArchiveFakeDeviceImpl(computer), archiveId_(archiveId), index_(index) {}
  std::string GetArchiveId() const override { return archiveId_; }
  uint32_t GetArchiveIndex() const override { return index_; }

 private:
  std::string archiveId_;
  uint32_t index_;
};

// The real group kinds, made from the few fields the tests set.
class FakeGptGroup : public Fdisk::GptGroupImpl {
 public:
  explicit FakeGptGroup(const Common::Guid& disk = Common::Guid()) : GptGroupImpl(disk) {}
};

class FakeLdmGroup : public Fdisk::LdmGroupImpl {
 public:
  explicit FakeLdmGroup(const Common::Guid& guid, bool hasSecond = false, const Common::Guid& second = Common::Guid())
      : LdmGroupImpl(InfoOf(guid, hasSecond, second)) {}

  // Answers `freeRegions` once `keepsFreeRegions` is set; a copy of the
  // group is a plain group again.
  bool GetFreeRegions(Fdisk::LdmFreeRegionList& regions) const override {
    if (keepsFreeRegions) regions = freeRegions;
    return keepsFreeRegions;
  }
  bool keepsFreeRegions = false;
  Fdisk::LdmFreeRegionList freeRegions;

 private:
  static GroupInfo InfoOf(const Common::Guid& guid, bool hasSecond, const Common::Guid& second) {
    GroupInfo info;
    info.guid = guid;
    info.hasSecondGuid = hasSecond;
    info.secondGuid = second;
    return info;
  }
};

class FakeOperatingSystem : public Fdisk::OperatingSystemImpl {
 public:
  FakeOperatingSystem(Fdisk::ComputerImpl* computer, uint32_t kind, const std::u16string& rootFolder = u"",
                      const Fdisk::WiseObject<Fdisk::PortionImpl>& portion = Fdisk::WiseObject<Fdisk::PortionImpl>())
      : OperatingSystemImpl(computer), kind_(kind), rootFolder_(rootFolder), portion_(portion) {}
  Fdisk::WiseObject<Fdisk::PortionImpl> GetPortion() const override { return portion_.Lock(); }
  uint32_t GetKind() const override { return kind_; }
  std::u16string GetRootFolder() const override { return rootFolder_; }

 private:
  uint32_t kind_;
  std::u16string rootFolder_;
  Fdisk::WeakObject<Fdisk::PortionImpl> portion_;
};

// A 16-byte GUID from its text form.
inline Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

// Fills a computer's layout; every object is held by the computer.
class LayoutBuilder {
 public:
  explicit LayoutBuilder(Fdisk::ComputerImpl& computer) : computer_(computer) {}

  // A disk with the given properties set, and its disk device of the same id.
  Fdisk::WiseObject<Fdisk::DiskImpl> Disk() {
    Fdisk::WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl(&computer_));
    computer_.AddDisk(disk);
    Fdisk::WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DiskDeviceImpl(&computer_));
    device->SetId(disk->GetId());
    computer_.AddDevice(device);
    return disk;
  }
  Fdisk::WiseObject<Fdisk::DiskImpl> SignedDisk(const std::string& signature) {
    auto disk = Disk();
    disk->GetProperties().Set(Fdisk::DiskKeys::kSignature, signature);
    return disk;
  }
  Fdisk::WiseObject<Fdisk::DiskImpl> SizedDisk(uint64_t size, uint32_t order) {
    auto disk = Disk();
    disk->GetProperties().Set(Fdisk::DiskKeys::kSize, size);
    disk->GetProperties().Set(Fdisk::DiskKeys::kDiskOrderNumber, order);
    return disk;
  }

  template <class D>
  Fdisk::WiseObject<D> Device(D* device) {
    Fdisk::WiseObject<D> held(device);
    computer_.AddDevice(Fdisk::WiseObject<Fdisk::DeviceImpl>(held));
    return held;
  }

  Fdisk::WiseObject<Fdisk::PortionImpl> Portion(Fdisk::LocationImpl* location, bool free = false) {
    Fdisk::WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(&computer_, free));
    portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(location));
    computer_.AddPortion(portion);
    return portion;
  }

  Fdisk::WiseObject<Fdisk::PortionGroupImpl> Group(Fdisk::PortionGroupImpl::TypeImpl* type,
                                                   const Fdisk::PortionGroupImpl::DeviceIdMap& devices,
                                                   const Fdisk::PortionGroupImpl::PortionIdMap& portions =
                                                       Fdisk::PortionGroupImpl::PortionIdMap()) {
    Fdisk::WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::PortionGroupImpl::Make(
        &computer_, devices, portions, std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(type));
    computer_.AddPortionGroup(group);
    return group;
  }

  // The computer's devices of these ids, as a group's member map.
  Fdisk::PortionGroupImpl::DeviceIdMap DevicesOf(std::initializer_list<Fdisk::InternalID> ids) const {
    const Fdisk::ComputerImpl::DeviceIdMap all = computer_.GetDevices();
    Fdisk::PortionGroupImpl::DeviceIdMap map;
    for (Fdisk::InternalID id : ids) {
      const auto found = all.find(id);
      map.emplace(id, found == all.end() ? Fdisk::WeakObject<Fdisk::DeviceImpl>() : found->second);
    }
    return map;
  }

  Fdisk::WiseObject<FakeOperatingSystem> System(FakeOperatingSystem* system) {
    Fdisk::WiseObject<FakeOperatingSystem> held(system);
    computer_.GetOSManagerImpl().AddOperatingSystem(Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(held));
    return held;
  }

 private:
  Fdisk::ComputerImpl& computer_;
};

template <class... Portions>
Fdisk::PortionGroupImpl::PortionIdMap PortionsOf(const Portions&... portions) {
  Fdisk::PortionGroupImpl::PortionIdMap map;
  (void)std::initializer_list<int>{(map.emplace(portions->GetId(), Fdisk::WeakObject<Fdisk::PortionImpl>(portions)), 0)...};
  return map;
}

}  // namespace Fakes
