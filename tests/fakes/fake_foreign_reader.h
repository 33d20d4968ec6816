#pragma once
// Stand-in for the foreign-computer readers a client hands the engine (Fdisk::Platform::MockForeignComputerReader and the client's own readers replace it).
//
// FakeForeignDisk describes one disk: an id text, a sector device and the
// bag a foreign computer reads (Described() fills every required key).
// FakeForeignReader lists its `disks` in order, counts the ReadDisks calls,
// keeps its observers and tells them of a change on ReportChange().
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/foreign_computer_reader.h"

namespace Fakes {

// Every key a description must carry.
inline Fdisk::NamedVars::VarContainer Described(int32_t bios = 0x80, const std::string& model = "described") {
  namespace DiskKeys = Fdisk::DiskKeys;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(DiskKeys::kBiosNumber, bios);
  (void)bag.Set(DiskKeys::kHDInterfaceType, Fdisk::HDInterfaceType::Sata);
  (void)bag.Set(DiskKeys::kHDInterfaceHost, 1u);
  (void)bag.Set(DiskKeys::kHDInterfaceBus, 2u);
  (void)bag.Set(DiskKeys::kHDInterfaceTarget, 3u);
  (void)bag.Set(DiskKeys::kModel, model);
  (void)bag.Set(DiskKeys::kDiskOrderNumber, 7u);
  return bag;
}

class FakeForeignDisk : public Fdisk::ForeignDisk {
 public:
  FakeForeignDisk(const std::string& id, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                  const Fdisk::NamedVars::VarContainer& properties = Described())
      : id_(id), device_(device), properties_(properties) {}

  std::string GetId() const override { return id_; }
  Fdisk::WiseObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return device_; }
  Fdisk::NamedVars::VarContainer GetProperties() const override { return properties_; }

 private:
  std::string id_;
  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
  Fdisk::NamedVars::VarContainer properties_;
};

class FakeForeignReader : public Fdisk::ForeignComputerReader {
 public:
  explicit FakeForeignReader(const std::string& id = "remote") : id(id) {}

  std::string GetId() const override { return id; }
  std::list<Fdisk::WiseObject<Fdisk::ForeignDisk>> ReadDisks() override {
    ++reads;
    return disks;
  }
  std::list<std::string> GetAuxiliaryItems() const override { return {}; }
  void AddObserver(Fdisk::ForeignComputerReaderObserver* observer) override { observers.insert(observer); }
  void RemoveObserver(Fdisk::ForeignComputerReaderObserver* observer) override { observers.erase(observer); }

  void ReportChange() {
    const std::set<Fdisk::ForeignComputerReaderObserver*> copy = observers;
    for (Fdisk::ForeignComputerReaderObserver* observer : copy) observer->OnReaderChanged(*this);
  }
  void Add(const std::string& diskId, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
           const Fdisk::NamedVars::VarContainer& properties = Described()) {
    disks.push_back(Fdisk::WiseObject<Fdisk::ForeignDisk>(new FakeForeignDisk(diskId, device, properties)));
  }

  std::string id;
  std::list<Fdisk::WiseObject<Fdisk::ForeignDisk>> disks;
  std::set<Fdisk::ForeignComputerReaderObserver*> observers;
  int reads = 0;
};

}  // namespace Fakes
