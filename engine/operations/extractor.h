#pragma once
// The disk devices underneath portions, scheme drivers and devices, through
// every scheme layer (a partition inside an md array whose members lie on
// two disks is on those two disks), and what is built on that: the devices
// of a portion group, the groups that share disks with a set of devices,
// the devices to lock for a portion, the apply step after a change and the
// physical disks of a set of devices.
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

// A handle to one extractor; copies share it. Its tables are snapshots of
// the computer taken at creation, so later changes are not seen.
class Extractor {
 public:
  class Implementation;

  // An expired computer throws BadWeakPtr 0x100C01.
  static Extractor Create(const WeakObject<ComputerImpl>& computer);
  static Extractor Create(ComputerImpl& computer);

  // A portion in no driver's layer throws 0x101C09.
  void AddPortion(uint32_t portion);
  // A device the computer does not hold throws 0x101C07, one that has gone
  // 0x100C01. A RAID device adds the disks under it, a missing one nothing.
  void AddDevice(uint32_t device);
  // The disks under the driver's own portions; a driver without a layer
  // throws 0x101C0A.
  void AddDriver(uint32_t driver);
  void AddLocation(PS::Portion::Location& location);
  void Clear();
  // The disk devices found, ascending and each once.
  std::vector<uint32_t> GetDevices();

 private:
  explicit Extractor(std::shared_ptr<Implementation> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Implementation> impl_;
};

class Extractor::Implementation : public PS::LocationVisitor, public DeviceImpl::IntVisitor {
 public:
  explicit Implementation(ComputerImpl& computer);

  // The disks under a scheme location: the portion holding a table, the
  // disk of a raw location, the disks of a dynamic volume's extents and of
  // an md array's members. A live md location throws 0x100401.
  void AddLocation(PS::Portion::Location& location) { location.Accept(static_cast<PS::LocationVisitor&>(*this)); }

  void AddPortion(uint32_t portion);
  void AddDevice(uint32_t device);
  void AddDriver(uint32_t driver);
  void Clear() { found_.clear(); }
  std::vector<uint32_t> GetDevices();

  using PS::LocationVisitor::Visit;
  void Visit(PS::MbrLocation& location) override;
  void Visit(PS::GptLocation& location) override;
  void Visit(PS::ApplePTLocation& location) override;
  void Visit(PS::RawLocation& location) override;
  void Visit(PS::LdmLocation& location) override;
  void Visit(PS::MDLocation& location) override;
  void Visit(PS::MDLiveLocation& location) override;
  void Visit(PS::MissingLocation&) override {}

  using DeviceImpl::IntVisitor::Visit;
  void Visit(DiskDeviceImpl& device) override;
  void Visit(RaidDeviceImpl& device) override;
  void Visit(MissingDeviceImpl&) override {}
  void VisitUnused() override;

 private:
  std::vector<uint32_t> found_;
  ComputerImpl* computer_;
  PS::LayersSnapshot layers_;
  ComputerImpl::DeviceIdMap devices_;
};

// Appends to `devices` the disk devices of the group (the extractor is not
// cleared first). A group the computer does not hold throws 0x101C08.
void AddGroupDevices(std::list<ObjectHandle>& devices, const ObjectHandle& group, const ComputerImpl& computer,
                     Extractor& extractor);
// Appends every group of the computer that shares a disk device with
// `devices` (sorted and made unique in place); a group may end up twice.
void AddTouchingGroups(std::list<ObjectHandle>& groups, std::list<ObjectHandle>& devices,
                       const ComputerImpl& computer, Extractor& extractor);

// The devices of the first group, by handle, that holds the portion (RAID
// devices as recorded); in no group: 0x101C07.
std::set<ObjectHandle> CollectPortionDevices(const ComputerImpl& computer, const PortionImpl& portion);

// The apply step of the disks under the portions.
Common::Error ApplyDeviceChanges(ComputerImpl& computer, const std::list<ObjectHandle>& portions);
Common::Error ApplyDeviceChanges(ComputerImpl& computer, const ObjectHandle& portion);

// The disk devices under the devices, by handle in ascending id.
std::list<ObjectHandle> GetPhysicalDisks(ComputerImpl& computer, const std::list<ObjectHandle>& devices);

}  // namespace Operations
}  // namespace Fdisk
