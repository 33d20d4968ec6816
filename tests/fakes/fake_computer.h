#pragma once
// Stand-in for the computer model's computers, the dynamic-disk driver and the scheme drivers' reading of disks (Fdisk::LocalComputerImpl, Fdisk::ForeignComputerImplReal, Fdisk::PS::LdmDriver and the drivers of engine/schemes replace it).
//
// FakeComputer is a ComputerImpl of any stage whose refresh counts its calls
// and throws `refreshError` when that has a code; its virtual copy is a
// FakeComputer with the same id, handle and layout. Fill its layout with
// AddDisk, AddDevice, AddPortion and AddPortionGroup (the Fdisk::DiskImpl
// and friends of engine/model/layout.h) and its systems through
// GetOSManagerImpl().
// FakeGroupDriver is a scheme driver whose HasGroupChanges answers `changed`;
// add it with GetDirector(computer).AddDriver(id, ...).
// AddSchemePortion and AddPlaceholderPortion put scheme portions into a
// computer's director, as a scheme driver that read its disks would.
// RecordingProgress keeps every (done, total) it is told.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

class FakeGroupDriver : public StubPsDriver {
 public:
  explicit FakeGroupDriver(bool changed = false) : StubPsDriver(16), changed(changed) {}
  bool HasGroupChanges() const override { return changed; }
  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new FakeGroupDriver(changed));
  }
  bool changed;
};

class FakeComputer : public Fdisk::ComputerImpl {
 public:
  explicit FakeComputer(Fdisk::StageImpl* stage, const std::u16string& name = u"fake")
      : ComputerImpl(stage), name_(name) {}
  FakeComputer(const FakeComputer& source, Fdisk::StageImpl* target)
      : ComputerImpl(source, target), name_(source.name_) {}

  std::unique_ptr<Fdisk::ComputerImpl> CreateVirtual(Fdisk::StageImpl& target) const override {
    return std::unique_ptr<Fdisk::ComputerImpl>(new FakeComputer(*this, &target));
  }
  void Refresh(Fdisk::ProgressObserver* progress) override {
    ++refreshes;
    lastProgress = progress;
    if (refreshError.Failed()) Fdisk::Error::Throw(refreshError);
  }
  void ReleaseDeviceHandles() override { ++releases; }
  std::u16string GetName() const override { return name_; }

  Common::Error refreshError;
  int refreshes = 0;
  int releases = 0;
  Fdisk::ProgressObserver* lastProgress = nullptr;

 private:
  std::u16string name_;
};

// The driver id the fake scheme portions carry.
constexpr uint32_t kFakeSchemeDriver = 7;

// A scheme portion of a fresh id lying on the disk of id `disk`, filed in
// the director as the next number of that disk's device; answers a copy.
inline Fdisk::PS::Portion AddSchemePortion(Fdisk::ComputerImpl& computer, Fdisk::InternalID disk,
                                           uint32_t flag = 0) {
  Fdisk::PS::Director& director = Fdisk::GetDirector(computer);
  const Fdisk::PS::Portion portion(Fdisk::NewInternalID(), kFakeSchemeDriver, flag,
                                   std::unique_ptr<Fdisk::PS::Location>(new Fdisk::PS::RawLocation(disk)));
  const auto& devices = director.GetPortionsByDevice();
  const auto device = devices.find(disk.GetNumber());
  const uint32_t number = device == devices.end() ? 0 : static_cast<uint32_t>(device->second.size());
  director.AddPortion(disk.GetNumber(), number, portion);
  return portion;
}

// A portion of a fresh id with the dummy location, which lies on no disk.
inline Fdisk::PS::Portion AddPlaceholderPortion(Fdisk::ComputerImpl& computer, uint32_t deviceKey = 0) {
  const Fdisk::PS::Portion portion(Fdisk::NewInternalID(), kFakeSchemeDriver, 1, nullptr);
  Fdisk::GetDirector(computer).AddPortion(deviceKey, 0, portion);
  return portion;
}

class RecordingProgress : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override { calls.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
};

}  // namespace Fakes
