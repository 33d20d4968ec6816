#pragma once
// The scheme driver of dynamic disks: it finds the dynamic disks among the
// disks of the layer below, reads their groups through its dynamic-disk
// computer and answers a layer of one free-space portion and one portion
// per volume for every group, one portion per missing disk, and every
// lower portion that belongs to no dynamic disk.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {

class ComputerImpl;
class DiskImpl;
namespace Operations {
class DiskLocker;
}  // namespace Operations

// What a request asks of the way of applying its change.
struct LdmWayQuery {
  bool serviceAllowed = false;
  WiseObject<LdmDgAccess> group;
  WiseObject<LdmDgAccess> secondGroup;
  WiseObject<LdmDisk> disk;
  WiseObject<LdmRecord> volume;
  // How many extents the request plans (a new or grown volume).
  size_t spaceRequests = 0;
  bool newGroupAllowed = false;
};

// One request's change of a group database, run by the request frame under
// the group's disk locks.
class LdmGroupChange {
 public:
  virtual ~LdmGroupChange() = default;
  // Edits the group's records in memory (the group is empty for a request
  // that makes one); failures are thrown.
  virtual void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) = 0;
  // Writes the edited database to the disks (the real way only).
  virtual Common::Error Store(const WiseObject<LdmDgAccess>& group);
};

// True when an id of `a` or `b` is missing from `c`; false when both are
// empty.
bool HasIdOutsideList(const std::list<InternalID>& a, const std::list<InternalID>& b, const std::list<InternalID>& c);

namespace PS {

class LdmDriver : public Driver {
 public:
  // Ways of applying changes.
  enum Way : uint32_t {
    kWayRestricted = 0,
    kWayUnavailable = 1,
    kWayAlreadyRaw = 2,
    kWayRawDeferred = 3,
    kWayRestrictedDeferred = 4,
    kWayRaw = 5,
    kWayWin = 6,
    kWayDm = 7,
    kWayVds = 8,
  };

  // What a store of the driver would touch: the raw portions of the
  // dynamic disks and their metadata sectors.
  class LdmDriverLocation : public Driver::Location {
   public:
    using SectorMap = std::map<uint32_t, std::deque<uint64_t>>;
    LdmDriverLocation(const PortionMap& portions, const SectorMap& sectors, const DiskMap& disks)
        : portions_(portions), sectors_(sectors), disks_(disks) {}
    PortionMap GetPortions() const override { return portions_; }
    DiskMap GetDisks() const override { return disks_; }
    SectorMap GetSectors() const { return sectors_; }

   private:
    PortionMap portions_;
    SectorMap sectors_;
    DiskMap disks_;
  };

  // The sector device of a dynamic volume or a group's free space: the
  // extents, the volume kind, its size, stripe size and sector size.
  struct VolumeDeviceSpec {
    LdmLocation::ExtentMap extents;
    uint32_t volumeType = 0;
    uint64_t size = 0;
    uint64_t stripeSize = 0;
    uint32_t sectorSize = 0;
    // The same runs as the volume I/O lays them out.
    std::vector<LdmLocationExtent> runs;
  };
  using VolumeDeviceMaker = std::function<WiseObject<SimpleDisk>(const VolumeDeviceSpec&)>;

  // 1 for a driver of a virtual stage or archive computer.
  explicit LdmDriver(uint32_t isVirtual = 0);
  ~LdmDriver() override;

  std::unique_ptr<Driver> Clone() const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kLdm; }
  const Driver::Location* GetSchemeRecord() const override;
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  const PortionMap& GetPortions() const override { return portions_; }
  // Disk id -> the GUID text of every dynamic disk whose metadata was read.
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override;
  bool AppliesChangesItself() const override { return way_ != kWayDm && way_ != kWayVds; }
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // Entries of the table below over each extent, then the retained mark.
  Common::Error Retain(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  // Writes nothing: the requests write or defer the group databases.
  Common::Error Store() override;
  bool HasRestrictedChanges() const override { return restricted_; }
  bool IsModified() const override { return unstored_; }
  // One entry per placeholder of a missing disk, in disk id order.
  WeakObjectList GetWeakObjects() const override;

  // The full pass: reads the groups again from the disks.
  Common::Error ProcessLayers(const PortionMap& raw, const PortionMap& head);
  void RebuildPortions();
  Common::Error ProcessMissingDisks();
  bool KeepHeadPortion(const Portion& portion) const;
  uint32_t GetDiskIdOfPortion(uint32_t portionId) const;
  uint32_t GetPortionIdOfDisk(uint32_t diskId) const;
  void ForgetMissingDisk(uint32_t id);
  void EndRequest();
  uint32_t ProposeWay(const LdmWayQuery& query) const;
  bool CanUseOsService(const LdmWayQuery& query, uint32_t features) const;
  uint32_t CheckWayAvailable(uint32_t way) const;
  // 0x10047F or 0x109001 for a query with a volume or planned extents on a
  // service way.
  uint32_t ChooseWay(const LdmWayQuery& query) const;
  uint32_t InitWay();
  void SetServicesAvailable(bool win, bool dm, bool vds) noexcept {
    winAvailable_ = win;
    dmAvailable_ = dm;
    vdsAvailable_ = vds;
  }

  // The request frame. Every request starts with BindLowerLayer and ends
  // with EndRequest.
  void BindLowerLayer();
  void AttachDisk(uint32_t diskId, const WeakObject<SimpleDisk>& device, uint32_t portionId);
  // The portion "PortionID" names; 0x101C09 returned when the layer lacks it.
  Common::Error FindPortion(const NamedVars::VarContainer& bag, Portion& portion) const;
  // The group of the portion "PortionID" names; empty without the key.
  WiseObject<LdmDgAccess> GetPortionGroup(const NamedVars::VarContainer& bag) const;
  // The volume record and group of the volume portion "PortionID" names.
  Common::Error FindVolumeForRequest(const NamedVars::VarContainer& bag, WiseObject<LdmRecord>& volume,
                                     WiseObject<LdmDgAccess>& group) const;
  // The locker of the devices of the group's disks and of `disk`; none for
  // a virtual driver.
  std::unique_ptr<Operations::DiskLocker> LockGroupDisks(const WiseObject<LdmDgAccess>& group,
                                                         const WiseObject<LdmDisk>& disk) const;
  std::unique_ptr<Operations::DiskLocker> LockGroupDisksOn(ComputerImpl& computer, const WiseObject<LdmDgAccess>& group,
                                                           const WiseObject<LdmDisk>& disk) const;
  // Chooses the way of the query, applies the change (stored at once by a
  // real driver, deferred by a virtual one), rebuilds the layer and ends
  // the request. Every Fdisk::Error is answered, not thrown.
  Common::Error ApplyGroupChange(const LdmWayQuery& query, const WiseObject<LdmDisk>& disk, LdmGroupChange& change);
  // Where LockGroupDisks finds the computer; by default the stage and
  // computer of the driver's "StageID" and "ComputerID".
  using ComputerFinder = std::function<WiseObject<ComputerImpl>()>;
  // The refusal of a way no change is made in: 0x109012 for 0 and above 8,
  // 0x109013 for 1 and for the service ways, 0x109014 for 2.
  static Common::Error WayRefusal(uint32_t way);
  void SetComputerFinder(ComputerFinder finder) { computerFinder_ = std::move(finder); }
  bool IsRequestInProgress() const noexcept { return requestInProgress_; }

  const WiseObject<LdmComputer>& GetLdmComputer() const noexcept { return computer_; }
  const WiseObject<LdmComputer>& GetSnapshot() const noexcept { return snapshot_; }
  uint32_t GetWay() const noexcept { return way_; }
  uint32_t IsVirtual() const noexcept { return virtual_; }
  // Test seams and the marks the requests set.
  void SetWay(uint32_t way) noexcept { way_ = way; }
  void MarkRestricted() noexcept { restricted_ = true; }
  void MarkUnstored() noexcept { unstored_ = true; }
  // By default each volume's device is its view over the group's disks
  // (Fdisk::DM::LdmSimpleDisk).
  void SetVolumeDeviceMaker(VolumeDeviceMaker maker) { deviceMaker_ = std::move(maker); }
  // Where a raw portion's device and the disks' properties come from when
  // the driver serves no real computer (a rig of image files); by default
  // the raw location's device and the computer's disk information.
  using DeviceResolver = std::function<WiseObject<SimpleDisk>(const Portion& raw, uint32_t diskId)>;
  void SetDeviceResolver(DeviceResolver resolver) { resolver_ = std::move(resolver); }
  void SetPropertySource(LdmPropertySource* source) noexcept { propertySource_ = source; }

 protected:
  // The copy serves a virtual stage: its own computer and snapshot copies,
  // no service handles or device caches, no restricted mark.
  LdmDriver(const LdmDriver& other);

 private:
  // The requests behind Create, Delete and Change.
  PortionResult CreateVolumeRequest(const NamedVars::VarContainer& bag, uint32_t strategy);
  // The layer's portion of a new volume; a free placeholder inserted when
  // the layer has none.
  Portion PortionOfVolume(uint32_t luid);
  Common::Error ChangeVolumeRequest(DirectorImpl& director, const NamedVars::VarContainer& bag);
  // Whole disks into and out of groups; failures are thrown.
  void ImportDisks(const PortionMap& selected, const LdmLocation::GroupInfo* target);
  void ConvertDisks(DirectorImpl& director, const PortionMap& selected, const LdmLocation::GroupInfo* target,
                    const NamedVars::VarContainer& bag);
  void ConvertToBasic(DirectorImpl& director, const PortionMap& selected, const NamedVars::VarContainer& bag);
  void AddGroupPortions(const WiseObject<LdmDgAccess>& group, const std::vector<WiseObject<LdmDisk>>& disks,
                        const LdmGroupGuidIndex& groups);
  WiseObject<SimpleDisk> MakeVolumeDevice(const VolumeDeviceSpec& spec) const;
  void IndexRawLayer();
  WiseObject<SimpleDisk> DeviceOfDisk(uint32_t diskId) const;
  WiseObject<SimpleDisk> DeviceOfRawPortion(const Portion& raw, uint32_t diskId) const;

  WiseObject<LdmComputer> computer_;
  PortionMap portions_;
  PortionMap head_;
  PortionMap raw_;
  // Disk id -> the id of the raw portion that stands for it.
  std::map<uint32_t, uint32_t> portionOfDisk_;
  mutable PortionMap ldmRawPortions_;
  mutable LdmDriverLocation::SectorMap metadataSectors_;
  mutable std::unique_ptr<LdmDriverLocation> storeLocation_;
  bool restricted_ = false;
  bool unstored_ = false;
  WiseObject<LdmComputer> snapshot_;
  std::map<uint32_t, WiseObject<DiskImpl>> placeholders_;
  std::map<uint32_t, WeakObject<SimpleDisk>> weakDevices_;
  std::map<uint32_t, WiseObject<SimpleDisk>> strongDevices_;
  PortionMap missingPortions_;
  std::set<std::pair<uint32_t, uint32_t>> rawDiskIndex_;
  bool winAvailable_ = false, dmAvailable_ = false, vdsAvailable_ = false;
  bool requestInProgress_ = false;
  uint32_t way_ = kWayRaw;
  bool processed_ = false;
  uint32_t virtual_ = 0;
  VolumeDeviceMaker deviceMaker_;
  DeviceResolver resolver_;
  LdmPropertySource* propertySource_ = nullptr;
  ComputerFinder computerFinder_;
};

}  // namespace PS
}  // namespace Fdisk
