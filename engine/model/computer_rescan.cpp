// The rescan of a computer: its device map rebuilt from its disks, the
// disk objects its scheme drivers know (absent members of dynamic groups)
// and the md arrays of its scheme layers. A device that still stands for
// the same source keeps its object, so every handle and lock on it stays
// good across the rescan.
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/fs/io_provider.h"
#include "engine/model/computer.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/detection.h"
#include "engine/model/device_kinds.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace {

const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");

// (device id, source key) in device-id order.
using SourceKeys = std::vector<std::pair<InternalID, uint32_t>>;

// The source a device stands for: its disk, its md portion, its
// missing-member portion or its place in the archive.
class SourceKeyVisitor : public DeviceImpl::IntVisitor {
 public:
  SourceKeyVisitor(SourceKeys& keys, InternalID device) : keys_(keys), device_(device) {}

  using DeviceImpl::IntVisitor::Visit;
  void Visit(const DiskDeviceImpl& device) override { Add(device.GetDiskId().GetNumber()); }
  void Visit(const RaidDeviceImpl& device) override { Add(device.GetPortionId()); }
  void Visit(const MissingDeviceImpl& device) override { Add(device.GetPortionNumber()); }
  void VisitUnused() const override { const_cast<SourceKeyVisitor*>(this)->Add(0); }
  void Visit(const ArchiveFakeDeviceImpl& device) override { Add(device.GetArchiveIndex()); }

 private:
  void Add(uint32_t key) { keys_.emplace_back(device_, key); }

  SourceKeys& keys_;
  InternalID device_;
};

[[noreturn]] void ThrowIdNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
}

template <class Map, class Device>
void InsertOrThrow(Map& devices, InternalID id, const Device& device, uint64_t tag) {
  if (!devices.emplace(id, device).second) ThrowIdNotFound(tag);
}

}  // namespace

void ComputerImpl::Rescan() {
  SourceKeys keys;
  for (const auto& entry : GetDevices()) {
    const WiseObject<DeviceImpl> device = entry.second.Lock();
    if (!device) Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
    SourceKeyVisitor visitor(keys, entry.first);
    static_cast<const DeviceImpl&>(*device).Accept(visitor);
  }

  // Whatever is not moved back goes when the rescan ends, failed or not.
  std::map<InternalID, WiseObject<DeviceImpl>> previous;
  previous.swap(devices_);

  DiskIdMap disks = GetDisks();
  std::set<uint32_t> diskIds;
  for (const auto& entry : disks) diskIds.insert(entry.first.GetNumber());

  // Any kind of device may keep its object: what counts is that it still
  // stands for a disk of the computer.
  for (const auto& pair : keys) {
    if (diskIds.count(pair.second) == 0) continue;
    const auto found = previous.find(pair.first);
    if (found == previous.end()) ThrowIdNotFound(COMMON_LINE_TAG);
    devices_.emplace(pair.first, found->second);
    previous.erase(found);
    disks.erase(InternalID(pair.second));
    diskIds.erase(pair.second);
  }

  for (const auto& entry : disks) {
    const WiseObject<DiskDeviceImpl> device(new DiskDeviceImpl(this, entry.second));
    device->SetFileSystemHolder(CreateFileSystemHolder(device->CreateIOProvider()));
    InsertOrThrow(devices_, entry.first, device, COMMON_LINE_TAG);
  }

  PS::DirectorImpl& director = GetDirector();
  // The drivers in the director's order: the order their layers were built.
  bool haveHead = false;
  PS::PortionMapSnapshot head;
  // The head layer's missing members by the disk they stand for, in the
  // layer's order: one walk of the layer, not one per disk.
  using MissingEntry = std::pair<const PS::PortionMap::value_type*, const PS::MissingLocation*>;
  std::map<uint32_t, std::vector<MissingEntry>> missingByDisk;
  const std::vector<MissingEntry> noMissing;
  for (const uint32_t driverId : director.GetDriverOrder()) {
    const PS::Driver* driver = director.GetDriver(driverId);
    if (driver == nullptr)
      Error::Throw(COMMON_LINE_TAG, PS::Codes::kDriverNotFound, PS::kDriverNotFoundText);
    for (const auto& weak : driver->GetWeakObjects()) {
      const InternalID disk = weak.LockOrThrow(COMMON_LINE_TAG)->GetId();
      const auto before = previous.find(disk);
      if (!haveHead) {
        head = director.GetHeadLayer();
        haveHead = true;
        for (const auto& entry : head) {
          const PS::MissingLocation* missing = Detail::SchemeLocationAs<PS::MissingLocation>(entry.second);
          if (missing != nullptr) missingByDisk[missing->GetDeviceId()].emplace_back(&entry, missing);
        }
      }
      const auto listed = missingByDisk.find(disk.GetNumber());
      for (const MissingEntry& member : listed == missingByDisk.end() ? noMissing : listed->second) {
        const auto& entry = *member.first;
        const PS::MissingLocation* missing = member.second;
        const PS::Driver* owner = director.GetDriver(entry.second.GetDriverId());
        if (owner == nullptr)
          Error::Throw(COMMON_LINE_TAG, PS::Codes::kDriverNotFound, PS::kDriverNotFoundText);
        // A new object every time, under the same id, so the handle and
        // the properties carry over.
        const WiseObject<MissingDeviceImpl> device(
            new MissingDeviceImpl(this, static_cast<uint32_t>(owner->GetType()), entry.first, missing->GetMemberGuid()));
        device->SetId(disk);
        if (before != previous.end()) device->GetProperties() = before->second->GetProperties();
        // A read-only flag is the user's: it keeps its value.
        (void)device->GetProperties().Set(kDiskOffline, missing->IsOffline());
        InsertOrThrow(devices_, disk, device, COMMON_LINE_TAG);
      }
    }
  }

  const PS::LayersSnapshot layers = director.GetLayers();
  for (const uint32_t driverId : director.GetDriverOrder()) {
    if (layers.find(driverId) == layers.end())
      Error::Throw(COMMON_LINE_TAG, PS::Codes::kDriverNotFound, PS::kDriverNotFoundText);
    std::map<InternalID, WiseObject<RaidDeviceImpl>> produced = ProduceRaidDevices(*this, director, driverId);
    if (produced.empty()) continue;
    for (const auto& pair : keys) {
      auto made = produced.begin();
      while (made != produced.end() && made->second->GetPortionId() != pair.second) ++made;
      if (made == produced.end()) continue;
      const auto found = previous.find(pair.first);
      if (found == previous.end()) ThrowIdNotFound(COMMON_LINE_TAG);
      InsertOrThrow(devices_, pair.first, found->second, COMMON_LINE_TAG);
      previous.erase(found);
      produced.erase(made);
    }
    for (const auto& entry : produced) InsertOrThrow(devices_, entry.first, entry.second, COMMON_LINE_TAG);
  }
}

}  // namespace Fdisk
