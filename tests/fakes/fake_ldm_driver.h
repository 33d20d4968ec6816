#pragma once
// Stand-in for the dynamic-disk driver (Fdisk::PS::LdmDriver replaces it).
//
// Holds dynamic volumes as portions with LDM locations, one run each, and
// answers every request with 0x100401: enough for the cross-scheme requests,
// which only read a dynamic-disk driver's portions. Its Change records the
// bag it is handed in a log its copies share, and answers what the log says;
// an answered evacuation onto a disk the log names a holder for moves the
// volume's run there, and an answered change that asks a "Size" gives the
// volume the size the log scripts (what was asked, when it scripts none). A
// create with "Split" splits a volume of one run.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_location.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

// For the life of a fixture, the standard driver table has no dynamic-disk
// driver: the fixture's type-0x42 partitions carry no database, and the
// real driver would show them as dynamic disks whose database is damaged.
// List it first among a fixture's bases, so it is in place before the
// computer opens.
struct StandardLdmDriverLeftOut {
  StandardLdmDriverLeftOut() {
    Fdisk::PS::DriversFactory::SetStandardKindLeftOut(static_cast<uint32_t>(Fdisk::PS::Type::kLdm), true);
  }
  ~StandardLdmDriverLeftOut() {
    Fdisk::PS::DriversFactory::SetStandardKindLeftOut(static_cast<uint32_t>(Fdisk::PS::Type::kLdm), false);
  }
  StandardLdmDriverLeftOut(const StandardLdmDriverLeftOut&) = delete;
  StandardLdmDriverLeftOut& operator=(const StandardLdmDriverLeftOut&) = delete;
};

// What the driver and its copies (the director's trials work on copies)
// were asked to change, in call order.
struct LdmChangeLog {
  std::vector<Fdisk::NamedVars::VarContainer> changes;
  Common::Error answer = StubPsDriver::NotImplemented();
  // Target device -> the scheme portion that holds the runs on it.
  std::map<uint32_t, uint32_t> holders;
  // What the changes that ask a size give, in call order (previews on
  // copies count too); past the end of the list, the size asked.
  std::vector<uint64_t> givenSizes;
  size_t sizedChanges = 0;
  // Asked size -> given size, before the list above.
  std::map<uint64_t, uint64_t> sizeFor;
  // A delete answered with no error leaves free space over the volume's
  // runs; the ids of the volumes deleted, in call order.
  Common::Error deleteAnswer = StubPsDriver::NotImplemented();
  std::vector<uint32_t> deleted;
  // A create in free space, answered the same way, makes a volume of one
  // run at the start of the space's first run ("Size" sectors, all of it
  // without); the ids of the volumes made.
  std::vector<uint32_t> created;
  // Every split asked (previews on copies too), in call order. A split is
  // answered with `answer`: the volume's one run keeps "Size" (or what
  // `sizeFor` maps it to), the rest becomes a new volume behind it.
  std::vector<Fdisk::NamedVars::VarContainer> splits;
};

// One run of a volume of several runs.
struct LdmRun {
  uint32_t device = 0;
  uint32_t holder = 0;
  uint64_t start = 0;
  uint64_t length = 0;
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
    if (changeLog_->answer.Code() != 0) return changeLog_->answer;
    if (parameters.GetOr(Fdisk::EngineKeys::Evacuate, false))
      MoveRun(parameters);
    else if (parameters.Has(Fdisk::OperationKeys::Size.name))
      GiveSize(parameters);
    return changeLog_->answer;
  }
  Fdisk::PS::DeleteResult Delete(Fdisk::NamedVars::VarContainer& parameters) override {
    LdmChangeLog& log = *changeLog_;
    if (log.deleteAnswer.Code() != 0) return Fdisk::PS::DeleteResult{log.deleteAnswer, 0};
    const auto volume = volumes_.find(parameters.Get(Fdisk::EngineKeys::PortionID).GetNumber());
    if (volume == volumes_.end() || volume->second.IsFree()) return Fdisk::PS::DeleteResult{NotImplemented(), 0};
    log.deleted.push_back(volume->first);
    const auto& location = static_cast<const Fdisk::PS::LdmLocation&>(volume->second.GetLocation());
    const std::vector<LdmRun> runs = RunsOf(location);
    const uint32_t group = location.GetGroupInfo().groupNumber;
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device = location.GetDisk().Lock();
    volumes_.erase(volume);
    return Fdisk::PS::DeleteResult{Common::Error(), AddFreeSpace(runs, group, device)};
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
  // A volume over `runs` in the group, of the layout kind `layout` (1 to 8)
  // and `size` sectors as the layout counts them. Its sectors are those of
  // `device` from its sector 0, when one is given.
  uint32_t AddLayoutVolume(const std::vector<LdmRun>& runs, uint32_t layout, uint64_t size, const Common::Guid& guid,
                           uint32_t group,
                           const Fdisk::WiseObject<Fdisk::SimpleDisk>& device = Fdisk::WiseObject<Fdisk::SimpleDisk>()) {
    std::unique_ptr<Fdisk::PS::LdmLocation> location = MakeRunsLocation(runs, size, guid, group, device);
    location->SetLayout(layout);
    return Keep(0, std::move(location));
  }
  // The volume keeps a lower-layer location: the whole disk of its first
  // run, known by id only.
  void GiveLowerLayer(uint32_t id) {
    auto& location = static_cast<Fdisk::PS::LdmLocation&>(volumes_.at(id).GetLocation());
    const uint32_t disk = location.GetExtentMap().begin()->second.device;
    location.SetLowerLayerLocations(
        {Fdisk::WiseObject<Fdisk::PS::Portion::Location>(new Fdisk::PS::RawLocation(Fdisk::InternalID(disk)))});
  }
  // Free space of the group over `runs`; a volume made there gets `device`.
  uint32_t AddFreeSpace(const std::vector<LdmRun>& runs, uint32_t group,
                        const Fdisk::WiseObject<Fdisk::SimpleDisk>& device = Fdisk::WiseObject<Fdisk::SimpleDisk>()) {
    uint64_t total = 0;
    for (const LdmRun& run : runs) total += run.length;
    return Keep(1, MakeRunsLocation(runs, total, Common::Guid(), group, device));
  }

  Fdisk::PS::PortionResult Create(Fdisk::NamedVars::VarContainer& parameters) override {
    if (parameters.GetOr(Fdisk::EngineKeys::Split, false)) return SplitVolume(parameters);
    LdmChangeLog& log = *changeLog_;
    const auto space = volumes_.find(parameters.Get(Fdisk::EngineKeys::PortionID).GetNumber());
    if (log.deleteAnswer.Code() != 0 || space == volumes_.end() || !space->second.IsFree())
      return Fdisk::PS::PortionResult{NotImplemented(), Fdisk::PS::Portion(1)};
    const auto& location = static_cast<const Fdisk::PS::LdmLocation&>(space->second.GetLocation());
    std::vector<LdmRun> runs = RunsOf(location);
    const uint32_t group = location.GetGroupInfo().groupNumber;
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device = location.GetDisk().Lock();
    LdmRun made = runs.front();
    made.length = std::min<uint64_t>(made.length, parameters.GetOr(Fdisk::OperationKeys::Size, made.length));
    runs.front().start += made.length;
    runs.front().length -= made.length;
    if (runs.front().length == 0) runs.erase(runs.begin());
    volumes_.erase(space);
    if (!runs.empty()) (void)AddFreeSpace(runs, group, device);
    const uint8_t mark[16] = {0xC0, static_cast<uint8_t>(log.created.size() + 1)};
    const uint32_t id = AddLayoutVolume({made}, 2, made.length, Common::Guid::FromBytes(mark), group, device);
    log.created.push_back(id);
    return Fdisk::PS::PortionResult{Common::Error(), volumes_.find(id)->second};
  }

 private:
  Fdisk::PS::PortionResult SplitVolume(Fdisk::NamedVars::VarContainer& parameters) {
    LdmChangeLog& log = *changeLog_;
    log.splits.push_back(parameters);
    const auto volume = volumes_.find(parameters.Get(Fdisk::EngineKeys::PortionID).GetNumber());
    if (log.answer.Code() != 0) return Fdisk::PS::PortionResult{log.answer, Fdisk::PS::Portion(1)};
    if (volume == volumes_.end() || volume->second.IsFree())
      return Fdisk::PS::PortionResult{NotImplemented(), Fdisk::PS::Portion(1)};
    const auto& location = static_cast<const Fdisk::PS::LdmLocation&>(volume->second.GetLocation());
    std::vector<LdmRun> runs = RunsOf(location);
    uint64_t kept = parameters.Get(Fdisk::OperationKeys::Size);
    const auto mapped = log.sizeFor.find(kept);
    if (mapped != log.sizeFor.end()) kept = mapped->second;
    if (runs.size() != 1 || kept == 0 || kept >= runs.front().length)
      return Fdisk::PS::PortionResult{NotImplemented(), Fdisk::PS::Portion(1)};
    LdmRun rest = runs.front();
    rest.start += kept;
    rest.length -= kept;
    runs.front().length = kept;
    const uint32_t group = location.GetGroupInfo().groupNumber;
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device = location.GetDisk().Lock();
    std::unique_ptr<Fdisk::PS::LdmLocation> shrunk =
        MakeRunsLocation(runs, kept, location.GetVolumeGuid(), group, device);
    shrunk->SetLayout(location.GetLayout());
    const Fdisk::InternalID id = volume->second.GetId();
    volumes_.erase(volume);
    volumes_.emplace(id.GetNumber(), Fdisk::PS::Portion(id, GetId().GetNumber(), 0u, std::move(shrunk)));
    const uint8_t mark[16] = {0x5C, static_cast<uint8_t>(log.created.size() + 1)};
    const uint32_t made = AddLayoutVolume({rest}, 2, rest.length, Common::Guid::FromBytes(mark), group, device);
    log.created.push_back(made);
    return Fdisk::PS::PortionResult{Common::Error(), volumes_.find(made)->second};
  }

  uint32_t Keep(uint32_t free, std::unique_ptr<Fdisk::PS::LdmLocation> location) {
    Fdisk::PS::Portion portion(Fdisk::InternalID(), GetId().GetNumber(), free, std::move(location));
    const uint32_t id = portion.GetId().GetNumber();
    volumes_.emplace(id, portion);
    return id;
  }

  // A one-run volume takes the size as its run's length; one of several
  // runs keeps its runs and changes its size only.
  void GiveSize(const Fdisk::NamedVars::VarContainer& request) {
    const auto volume = volumes_.find(request.Get(Fdisk::EngineKeys::PortionID).GetNumber());
    if (volume == volumes_.end() || volume->second.IsFree()) return;
    LdmChangeLog& log = *changeLog_;
    uint64_t given = request.Get(Fdisk::OperationKeys::Size);
    const auto mapped = log.sizeFor.find(given);
    if (mapped != log.sizeFor.end())
      given = mapped->second;
    else if (log.sizedChanges < log.givenSizes.size())
      given = log.givenSizes[log.sizedChanges];
    ++log.sizedChanges;
    const auto& location = static_cast<const Fdisk::PS::LdmLocation&>(volume->second.GetLocation());
    std::vector<LdmRun> runs = RunsOf(location);
    if (runs.size() == 1) runs.front().length = given;
    std::unique_ptr<Fdisk::PS::LdmLocation> resized = MakeRunsLocation(
        runs, given, location.GetVolumeGuid(), location.GetGroupInfo().groupNumber, location.GetDisk().Lock());
    resized->SetLayout(location.GetLayout());
    const Fdisk::InternalID id = volume->second.GetId();
    Fdisk::PS::Portion changed(id, GetId().GetNumber(), 0u, std::move(resized));
    volumes_.erase(volume);
    volumes_.emplace(id.GetNumber(), changed);
  }

  static std::vector<LdmRun> RunsOf(const Fdisk::PS::LdmLocation& location) {
    std::vector<LdmRun> runs;
    for (const auto& entry : location.GetExtentMap())
      runs.push_back(LdmRun{entry.second.device, entry.second.diskId, entry.second.start, entry.second.length});
    return runs;
  }

  static std::unique_ptr<Fdisk::PS::LdmLocation> MakeRunsLocation(
      const std::vector<LdmRun>& runs, uint64_t size, const Common::Guid& guid, uint32_t group,
      const Fdisk::WiseObject<Fdisk::SimpleDisk>& device = Fdisk::WiseObject<Fdisk::SimpleDisk>()) {
    Fdisk::PS::LdmLocation::ExtentMap extents;
    uint32_t key = 0;
    for (const LdmRun& each : runs) {
      Fdisk::PS::LdmLocation::Extent run;
      run.device = each.device;
      run.diskId = each.holder;
      run.start = each.start;
      run.length = each.length;
      extents.emplace(key++, run);
    }
    std::unique_ptr<Fdisk::PS::LdmLocation> location(
        new Fdisk::PS::LdmLocation(extents, device, 0, 0));
    location->SetVolumeGuid(guid);
    location->SetSize(size);
    Fdisk::PS::LdmLocation::GroupInfo info;
    info.groupNumber = group;
    location->SetGroupInfo(info);
    return location;
  }

  uint32_t Add(uint32_t device, uint32_t holder, uint64_t start, uint64_t length, const Common::Guid& guid,
               uint32_t group) {
    return Keep(0, MakeRunsLocation({LdmRun{device, holder, start, length}}, length, guid, group));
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
    const LdmRun there{device, holder->second, request.GetOr(start, run.start), run.length};
    Fdisk::PS::Portion moved(Fdisk::InternalID(id), GetId().GetNumber(), 0u,
                             MakeRunsLocation({there}, run.length, location.GetVolumeGuid(),
                                              location.GetGroupInfo().groupNumber));
    volumes_.erase(volume);
    volumes_.emplace(id, moved);
  }

  Fdisk::PS::PortionMap volumes_;
  std::shared_ptr<LdmChangeLog> changeLog_;
};

}  // namespace Fakes
