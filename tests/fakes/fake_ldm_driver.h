#pragma once
// Stand-in for the dynamic-disk driver (Fdisk::PS::LdmDriver replaces it).
//
// Holds dynamic volumes as portions with LDM locations, one run each, and
// answers every request with 0x100401: enough for the cross-scheme requests,
// which only read a dynamic-disk driver's portions. Its Change records the
// bag it is handed in a log its copies share, and answers what the log says.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "engine/schemes/ps_location.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

// What the driver and its copies (the director's trials work on copies)
// were asked to change, in call order.
struct LdmChangeLog {
  std::vector<Fdisk::NamedVars::VarContainer> changes;
  Common::Error answer = StubPsDriver::NotImplemented();
};

class FakeLdmDriver : public StubPsDriver {
 public:
  FakeLdmDriver() : StubPsDriver(Fdisk::PS::Type::kLdm), changeLog_(std::make_shared<LdmChangeLog>()) {}
  FakeLdmDriver(const FakeLdmDriver& other)
      : IdObject(other),
        PropertyObjectImpl(other),
        StubPsDriver(other),
        volumes_(other.volumes_),
        changeLog_(other.changeLog_) {}

  Common::Error Change(Fdisk::PS::DirectorImpl&, Fdisk::NamedVars::VarContainer& parameters) override {
    changeLog_->changes.push_back(parameters);
    return changeLog_->answer;
  }
  // Shared with every copy made from now on.
  const std::shared_ptr<LdmChangeLog>& GetChangeLog() const noexcept { return changeLog_; }

  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new FakeLdmDriver(*this));
  }
  const Fdisk::PS::PortionMap& ProcessDisks(const Fdisk::PS::PortionMap&, const Fdisk::PS::PortionMap&,
                                            bool) override {
    return volumes_;
  }
  const Fdisk::PS::PortionMap& GetPortions() const override { return volumes_; }

  // A volume of one run on the disk `diskId`; its id.
  uint32_t AddVolume(uint32_t diskId, uint64_t start, uint64_t length, const Common::Guid& guid) {
    return Add(diskId, diskId, start, length, guid, 0);
  }
  // The same on the device `device`, the run held by the scheme portion
  // `holder` (the disk's raw portion, say), in the disk group `group`: what
  // a model computer needs to place the volume in a group of its devices.
  uint32_t AddGroupVolume(uint32_t device, uint32_t holder, uint64_t start, uint64_t length,
                          const Common::Guid& guid, uint32_t group) {
    return Add(device, holder, start, length, guid, group);
  }

 private:
  uint32_t Add(uint32_t device, uint32_t holder, uint64_t start, uint64_t length, const Common::Guid& guid,
               uint32_t group) {
    Fdisk::PS::LdmLocation::Extent run;
    run.device = device;
    run.diskId = holder;
    run.start = start;
    run.length = length;
    std::unique_ptr<Fdisk::PS::LdmLocation> location(new Fdisk::PS::LdmLocation(
        Fdisk::PS::LdmLocation::ExtentMap{{0, run}}, Fdisk::WiseObject<Fdisk::SimpleDisk>(), 0, 0));
    location->SetVolumeGuid(guid);
    location->SetSize(length);
    Fdisk::PS::LdmLocation::GroupInfo info;
    info.groupNumber = group;
    location->SetGroupInfo(info);
    Fdisk::PS::Portion portion(Fdisk::InternalID(), GetId().GetNumber(), 0u, std::move(location));
    const uint32_t id = portion.GetId().GetNumber();
    volumes_.emplace(id, portion);
    return id;
  }

  Fdisk::PS::PortionMap volumes_;
  std::shared_ptr<LdmChangeLog> changeLog_;
};

}  // namespace Fakes
