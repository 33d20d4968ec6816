#pragma once
// Stand-in for the kinds of computer and their file-system layer (Fdisk::ComputerImplReal, Fdisk::ComputerImplVirtual and the holders of engine/fs replace it).
//
// LayoutComputer is a bare ComputerImpl whose disks the test adds; it
// records the refresh steps it runs, hands every portion and device a
// FakeFsHolder, binds `volumes` when its volumes are refreshed and answers
// `online` as the running system's place. KnownDisksDriver is a stub driver
// of one kind that also knows disk objects (the dynamic-disk driver's
// absent members).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/file_system_kinds.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"
#include "tests/fakes/fake_fs_policy.h"
#include "engine/model/computer.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

class LayoutComputer : public Fdisk::ComputerImpl {
 public:
  explicit LayoutComputer(Fdisk::StageImpl* stage) : ComputerImpl(stage) {}

  std::unique_ptr<Fdisk::ComputerImpl> CreateVirtual(Fdisk::StageImpl&) const override { return nullptr; }
  std::u16string GetName() const override { return u"layout"; }

  Fdisk::WiseObject<Fdisk::FS::Holder> CreateFileSystemHolder(
      const Fdisk::WiseObject<Fdisk::FS::IOProvider>& provider) override {
    providers.push_back(provider);
    return Fdisk::WiseObject<Fdisk::FS::Holder>(new FakeFsHolder());
  }
  void RefreshVolumes() override {
    calls.push_back("RefreshVolumes");
    BindVolumes(volumes);
  }
  std::optional<Fdisk::OSLocation> GetOnlineOSLocation() const override { return online; }
  // The kind's own disk map: the test adds and removes disks in `disks`.
  DiskIdMap GetDisks() const override {
    DiskIdMap copy;
    for (const auto& entry : disks) copy.emplace(entry.first, Fdisk::WeakObject<Fdisk::DiskImpl>(entry.second));
    return copy;
  }

  void Rescan() override {
    calls.push_back("Rescan");
    ComputerImpl::Rescan();
  }
  void UpdatePortions(Fdisk::ProgressObserver* progress) override {
    calls.push_back("UpdatePortions");
    ComputerImpl::UpdatePortions(progress);
  }
  void ResetFileSystems(Fdisk::ProgressObserver* progress, uint32_t mode) override {
    calls.push_back("ResetFileSystems " + std::to_string(mode));
    ComputerImpl::ResetFileSystems(progress, mode);
  }
  void CollectPortionGroups() override {
    calls.push_back("CollectPortionGroups");
    ComputerImpl::CollectPortionGroups();
  }
  void RefreshOperatingSystems(Fdisk::ProgressObserver* progress) override {
    calls.push_back("RefreshOperatingSystems");
    ComputerImpl::RefreshOperatingSystems(progress);
  }
  void PrepareRefresh() override { calls.push_back("PrepareRefresh"); }

  std::map<Fdisk::InternalID, Fdisk::WiseObject<Fdisk::DiskImpl>> disks;
  std::vector<std::string> calls;
  std::vector<Fdisk::WiseObject<Fdisk::FS::IOProvider>> providers;
  VolumeSet volumes;
  std::optional<Fdisk::OSLocation> online;
};

class KnownDisksDriver : public StubPsDriver {
 public:
  KnownDisksDriver(uint32_t type, Fdisk::PS::PortionMap portions, WeakObjectList known)
      : StubPsDriver(type, std::move(portions)), known_(std::move(known)) {}
  KnownDisksDriver(const KnownDisksDriver& other)
      : IdObject(other), PropertyObjectImpl(other), StubPsDriver(other), known_(other.known_) {}

  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new KnownDisksDriver(*this));
  }
  WeakObjectList GetWeakObjects() const override { return known_; }

 private:
  WeakObjectList known_;
};

}  // namespace Fakes
