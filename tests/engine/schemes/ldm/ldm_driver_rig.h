#pragma once
// A real dynamic-disk driver over a generated scenario's images: each disk a
// device of a fake computer whose lock the requests take, the raw layer
// keyed as the scenario's head layer names it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/device_kinds.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"

namespace LdmRig {

struct DriverOverImages {
  // `devices`: one per present disk in disk order; empty for the images.
  explicit DriverOverImages(const Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices = {})
      : holder(devices.empty() ? new Load(s, false, true) : new Load(s, devices)), load(*holder) {
    stage->local = computer;
    for (size_t i = 0; i < load.devices.size(); ++i) {
      WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer.get()));
      locks.emplace_back(new Fakes::FakeLockableDisk());
      device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                         Fdisk::WeakObject<Fdisk::SimpleDisk>(load.devices[i]), &host, 0x80 + static_cast<int>(i));
      computer->AddDevice(device);
      const uint32_t id = device->GetId().GetNumber();
      byDevice[id] = load.devices[i];
      raw.emplace(static_cast<uint32_t>(11 + i),
                  Fdisk::PS::Portion(Fdisk::InternalID(), 1, 0,
                                     std::unique_ptr<Fdisk::PS::Portion::Location>(new Fdisk::PS::RawLocation(
                                         Fdisk::InternalID(id), load.devices[i]->GetMaxAbsSector() + 1))));
    }
    driver = Make(0);
  }
  // A driver of the real stage (0) or a virtual one, after a full pass.
  std::unique_ptr<Fdisk::PS::LdmDriver> Make(uint32_t isVirtual) {
    std::unique_ptr<Fdisk::PS::LdmDriver> d(new Fdisk::PS::LdmDriver(isVirtual));
    d->SetPropertySource(&load.properties);
    d->SetDeviceResolver([this](const Fdisk::PS::Portion&, uint32_t id) { return byDevice.at(id); });
    d->SetComputerFinder([this] { return WiseObject<Fdisk::ComputerImpl>(computer); });
    d->ProcessDisks(raw, load.driver->initialHead, true);
    return d;
  }
  uint32_t FreePortion(const Fdisk::PS::LdmDriver& d) const {
    for (const auto& p : d.GetPortions())
      if (p.second.IsFree() && dynamic_cast<const Fdisk::PS::LdmLocation*>(&p.second.GetLocation())) return p.first;
    return 0;
  }

  std::unique_ptr<Load> holder;
  Load& load;
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(stage.get(), u"local")};
  Fakes::ScriptedLockHost host;
  std::vector<WiseObject<Fakes::FakeLockableDisk>> locks;
  std::map<uint32_t, WiseObject<Fdisk::SimpleDisk>> byDevice;
  Fdisk::PS::PortionMap raw;
  std::unique_ptr<Fdisk::PS::LdmDriver> driver;
};

}  // namespace LdmRig
