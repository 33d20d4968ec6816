#include "api/model/disk_numbering.h"

#include <algorithm>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/external_identifier.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"

namespace Zoapi {
namespace {

namespace Keys = Fdisk::DiskKeys;

struct FixedDiskRecord {
  Fdisk::PersistentID id;
  uint32_t interfaceType;
  uint32_t target;
  uint32_t host;
  uint32_t bus;
  // The device the record was made from, so that numbering it needs no
  // second reading of its persistent id.
  const Fdisk::Device* device;
  Fdisk::WeakObject<Fdisk::Device> weak;
};

// Only a disk device adds a record; the id is the one the device was listed
// under.
class FixedDiskRecordListBuilder : public Fdisk::Device::Visitor {
 public:
  explicit FixedDiskRecordListBuilder(std::vector<FixedDiskRecord>& records) : records_(records) {}
  using Fdisk::Device::Visitor::Visit;
  void Visit(const Fdisk::DiskDevice& device) override {
    const Fdisk::NamedVars::VarContainer& bag = device.GetDiskProperties();
    FixedDiskRecord record;
    record.id = *id;
    record.interfaceType = static_cast<uint32_t>(bag.Get(Keys::kHDInterfaceType));
    record.target = bag.Get(Keys::kHDInterfaceTarget);
    record.host = bag.Get(Keys::kHDInterfaceHost);
    record.bus = bag.Get(Keys::kHDInterfaceBus);
    record.device = &device;
    record.weak = *weak;
    records_.push_back(record);
  }
  const Fdisk::PersistentID* id = nullptr;
  const Fdisk::WeakObject<Fdisk::Device>* weak = nullptr;

 private:
  std::vector<FixedDiskRecord>& records_;
};

class LinuxNumerator : public FixedDiskNumerator {
 public:
  struct Known {
    Fdisk::WeakObject<Fdisk::Device> weak;
    Fdisk::PersistentID id;
  };
  LinuxNumerator(std::map<Fdisk::PersistentID, uint32_t> positions, std::map<const Fdisk::Device*, Known> devices)
      : positions_(std::move(positions)), devices_(std::move(devices)) {}

  void Number(const Fdisk::Device& device, Fdisk::NamedVars::VarContainer& properties) const override {
    // A device the numerator was made from is known without asking its id
    // again; the weak reference tells it from a later object at the same
    // address. Devices of one id share the number that id has.
    const auto known = devices_.find(&device);
    const bool listed = known != devices_.end() && known->second.weak.Lock().get() == &device;
    const auto found = positions_.find(listed ? known->second.id : device.GetPersistentID());
    if (found == positions_.end()) return;
    (void)properties.Set(Keys::kDiskOrderNumber, found->second + 1);
  }

 private:
  std::map<Fdisk::PersistentID, uint32_t> positions_;
  std::map<const Fdisk::Device*, Known> devices_;
};

}  // namespace

uint32_t InterfaceRank(uint32_t interfaceType) {
  static const uint32_t kRanks[8] = {1, 5, 0, 3, 5, 5, 4, 2};
  if (interfaceType < 1 || interfaceType > 8) return 5;
  return kRanks[interfaceType - 1];
}

EngineDiskMap EnumerateDisksByPersistentID(const Fdisk::ComputerImpl& computer) {
  // Listing changes nothing: the devices' ids come from one table.
  const Fdisk::ExtIdQueryBatch batch;
  EngineDiskMap disks;
  for (const auto& entry : computer.EnumerateDevices()) {
    const Fdisk::WiseObject<Fdisk::Device> device = entry.second.Lock();
    if (!device) continue;
    // Asked as a device's: after a command the view asks about nothing else,
    // and the stage's whole table need not be built for it.
    const auto* own = dynamic_cast<const Fdisk::PersistentIDObjectImpl*>(&*device);
    disks.emplace(own != nullptr ? own->GetDevicePersistentID() : device->GetPersistentID(), entry.second);
  }
  return disks;
}

boost::shared_ptr<FixedDiskNumerator> FixedDiskNumerator::Create(const EngineDiskMap& disks) {
  std::vector<FixedDiskRecord> records;
  FixedDiskRecordListBuilder builder(records);
  for (const auto& entry : disks) {
    Fdisk::WiseObject<Fdisk::Device> device;
    try {
      device = entry.second.Lock();
    } catch (const Fdisk::BadWeakPtr&) {
      continue;
    }
    if (!device) continue;
    builder.id = &entry.first;
    builder.weak = &entry.second;
    const Fdisk::Device& visited = *device;
    visited.Accept(builder);
  }
  std::stable_sort(records.begin(), records.end(), [](const FixedDiskRecord& a, const FixedDiskRecord& b) {
    const uint32_t rankA = InterfaceRank(a.interfaceType);
    const uint32_t rankB = InterfaceRank(b.interfaceType);
    if (rankA != rankB) return rankA < rankB;
    if (a.host != b.host) return a.host < b.host;
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.target < b.target;
  });
  std::map<Fdisk::PersistentID, uint32_t> positions;
  std::map<const Fdisk::Device*, LinuxNumerator::Known> devices;
  for (size_t i = 0; i < records.size(); ++i) {
    positions[records[i].id] = static_cast<uint32_t>(i);
    devices[records[i].device] = LinuxNumerator::Known{records[i].weak, records[i].id};
  }
  return boost::shared_ptr<FixedDiskNumerator>(new LinuxNumerator(std::move(positions), std::move(devices)));
}

}  // namespace Zoapi
