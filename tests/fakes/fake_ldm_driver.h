#pragma once
// Stand-in for the dynamic-disk driver (Fdisk::PS::LdmDriver replaces it).
//
// Holds dynamic volumes as portions with LDM locations, one run each, and
// answers every request with 0x100401: enough for the cross-scheme requests,
// which only read a dynamic-disk driver's portions. Its Change records the
// bag it is handed in a log its copies share, and answers what the log says;
// an answered evacuation onto a disk the log names a holder for moves the
// volume's run there.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "engine/core/engine_keys.h"
#include "engine/schemes/ps_location.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

// What the driver and its copies (the director's trials work on copies)
// were asked to change, in call order.
struct LdmChangeLog {
  std::vector<Fdisk::NamedVars::VarContainer> changes;
  Common::Error answer = StubPsDriver::NotImplemented();
  // Target device -> the scheme portion that holds the runs on it.
  std::map<uint32_t, uint32_t> holders;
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
    if (changeLog_->answer.Code() == 0 && parameters.GetOr(Fdisk::EngineKeys::Evacuate, false)) MoveRun(parameters);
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
    Fdisk::PS::Portion portion(Fdisk::InternalID(), GetId().GetNumber(), 0u,
                               MakeLocation(device, holder, start, length, guid, group));
    const uint32_t id = portion.GetId().GetNumber();
    volumes_.emplace(id, portion);
    return id;
  }

  // The whole run goes to "Start" on the target ("Start" absent: where it
  // was), under the same id.
  void MoveRun(const Fdisk::NamedVars::VarContainer& request) {
    const uint32_t id = request.Get(Fdisk::EngineKeys::PortionID).GetNumber();
    const uint32_t device = request.Get(Fdisk::EngineKeys::DeviceID).GetNumber();
    const auto volume = volumes_.find(id);
    const auto holder = changeLog_->holders.find(device);
    if (volume == volumes_.end() || holder == changeLog_->holders.end()) return;
    const auto& location = static_cast<const Fdisk::PS::LdmLocation&>(volume->second.GetLocation());
    const Fdisk::PS::LdmLocation::Extent run = location.GetExtentMap().begin()->second;
    const Fdisk::NamedVars::VarKey<uint64_t> start("Start");
    Fdisk::PS::Portion moved(Fdisk::InternalID(id), GetId().GetNumber(), 0u,
                             MakeLocation(device, holder->second, request.GetOr(start, run.start), run.length,
                                          location.GetVolumeGuid(), location.GetGroupInfo().groupNumber));
    volumes_.erase(volume);
    volumes_.emplace(id, moved);
  }

  static std::unique_ptr<Fdisk::PS::LdmLocation> MakeLocation(uint32_t device, uint32_t holder, uint64_t start,
                                                             uint64_t length, const Common::Guid& guid,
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
    return location;
  }

  Fdisk::PS::PortionMap volumes_;
  std::shared_ptr<LdmChangeLog> changeLog_;
};

}  // namespace Fakes
