#pragma once
// A computer whose devices and portions are made by hand, with the scheme
// locations layout detection would give them, for building portion groups
// over. Devices are disk devices of fresh ids; every object is held by the
// computer. The director's head layer holds the missing dynamic-disk members
// added by MissingMember, and nothing else.
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>

#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace GroupTests {

using Fdisk::WiseObject;
using Extent = Fdisk::LocationCommonData;

inline Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

inline Fdisk::PS::LdmLocation::GroupInfo GroupInfoOf(uint32_t number, const std::string& name) {
  Fdisk::PS::LdmLocation::GroupInfo info;
  info.groupNumber = number;
  info.name = name;
  info.guid = GuidOf("0C1B2A39-4857-4666-8574-93A2B1C0DFEE");
  info.guids.emplace(7, GuidOf("11111111-2222-4333-8444-555555555555"));
  return info;
}

class GroupLayout {
 public:
  GroupLayout() : computer(new Fakes::FakeComputer(nullptr)), headDriver_(Fdisk::NewInternalID().GetNumber()) {
    SetHeadLayer();
  }

  // A member of dynamic group `group` that is absent, known to the model as
  // the device of id `device`.
  void MissingMember(uint32_t group, Fdisk::InternalID device, const std::string& name = "HostDg0") {
    std::unique_ptr<Fdisk::PS::Portion::Location> location(
        new Fdisk::PS::MissingLocation(device.GetNumber(), 0, Common::Guid(), GroupInfoOf(group, name)));
    const Fdisk::PS::Portion portion(device, headDriver_, 0, std::move(location));
    headLayer_.insert_or_assign(device.GetNumber(), portion);
    SetHeadLayer();
  }

  WiseObject<Fdisk::DeviceImpl> Device() {
    WiseObject<Fdisk::DeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
    device->SetId(Fdisk::NewInternalID());
    computer->AddDevice(device);
    return device;
  }

  static Extent On(const WiseObject<Fdisk::DeviceImpl>& device, uint64_t start, uint64_t size = 2048) {
    Extent extent;
    extent.device = device->GetHandle();
    extent.start = start;
    extent.size = size;
    return extent;
  }

  WiseObject<Fdisk::PortionImpl> Portion(Fdisk::LocationImpl* location) {
    WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(computer.get()));
    portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(location));
    computer->AddPortion(portion);
    return portion;
  }

  WiseObject<Fdisk::PortionImpl> Mbr(const WiseObject<Fdisk::DeviceImpl>& device, uint64_t start = 2048) {
    return Portion(new Fdisk::MbrLocationImpl(On(device, start), 0, 0x83, 2048, start, 1, 0, 0, {1, 1, 1}));
  }
  WiseObject<Fdisk::PortionImpl> Gpt(const WiseObject<Fdisk::DeviceImpl>& device, const Common::Guid& disk,
                                     uint64_t start = 2048) {
    return Portion(new Fdisk::GptLocationImpl(On(device, start), u"data", Common::Guid(), Common::Guid(), disk, 0,
                                              nullptr));
  }
  WiseObject<Fdisk::PortionImpl> Raw(const WiseObject<Fdisk::DeviceImpl>& device) {
    return Portion(new Fdisk::RawLocationImpl(On(device, 0), 0));
  }
  WiseObject<Fdisk::PortionImpl> Apple(const WiseObject<Fdisk::DeviceImpl>& device, uint64_t start = 64) {
    return Portion(new Fdisk::AppleLocationImpl(On(device, start), "disk", "Apple_HFS", 0));
  }
  WiseObject<Fdisk::PortionImpl> Ldm(std::initializer_list<Extent> extents, uint32_t group,
                                     const std::string& name = "HostDg0") {
    return Portion(new Fdisk::LdmLocationImpl(extents, 2, 1, Common::Guid(), GroupInfoOf(group, name), 2048, 0, 0,
                                              {}));
  }
  WiseObject<Fdisk::PortionImpl> Md(std::initializer_list<Extent> extents,
                                     const char* uuid = "A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6") {
    return Portion(new Fdisk::MdLocationImpl(extents, GuidOf(uuid), 1));
  }
  WiseObject<Fdisk::PortionImpl> Unsupported(std::initializer_list<Extent> extents) {
    return Portion(new Fdisk::UnsupportedLocationImpl(extents));
  }
  WiseObject<Fdisk::PortionImpl> Archive() { return Portion(new Fdisk::ArchiveLocationImpl(0, 2048)); }

  // A group held only by the caller, made the way the collection makes one.
  WiseObject<Fdisk::PortionGroupImpl> Group(Fdisk::PortionGroupImpl::TypeImpl* type,
                                            std::initializer_list<WiseObject<Fdisk::DeviceImpl>> devices,
                                            std::initializer_list<WiseObject<Fdisk::PortionImpl>> portions = {}) {
    Fdisk::PortionGroupImpl::DeviceIdMap deviceMap;
    for (const auto& device : devices) deviceMap.emplace(device->GetId(), Fdisk::WeakObject<Fdisk::DeviceImpl>(device));
    Fdisk::PortionGroupImpl::PortionIdMap portionMap;
    for (const auto& portion : portions)
      portionMap.emplace(portion->GetId(), Fdisk::WeakObject<Fdisk::PortionImpl>(portion));
    return Fdisk::PortionGroupImpl::Make(computer.get(), deviceMap, portionMap,
                                         std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(type));
  }

  WiseObject<Fakes::FakeComputer> computer;

 private:
  void SetHeadLayer() {
    Fdisk::GetDirector(*computer).AddDriver(
        headDriver_, std::unique_ptr<Fdisk::PS::Driver>(new Fakes::StubPsDriver(16, headLayer_)));
  }

  // The driver whose portions are the director's head layer; driver ids
  // are drawn from the ids of all objects.
  uint32_t headDriver_;
  Fdisk::PS::PortionMap headLayer_;
};

// The scheme bit of a group's kind.
inline uint32_t KindOf(const WiseObject<Fdisk::PortionGroupImpl>& group) { return group->GetTypeImpl().GetType(); }

}  // namespace GroupTests
