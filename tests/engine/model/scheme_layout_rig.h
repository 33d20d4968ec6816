#pragma once
// What the layout-detection tests share: scheme portions put into driver
// layers, the layers handed to a director as drivers, and devices put into
// a computer under the scheme numbers the layers name.
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_portion.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace LayoutTests {

// Each driver's scheme type and portions, by driver number.
struct SchemeLayers {
  void Add(uint32_t driver, uint32_t type, uint32_t number, Fdisk::PS::Location* location) {
    types[driver] = type;
    portions[driver].emplace(number, Fdisk::PS::Portion(Fdisk::InternalID(number), driver, 0,
                                                        std::unique_ptr<Fdisk::PS::Location>(location)));
  }
  // One driver holding its portions per layer.
  void InstallIn(Fdisk::PS::Director& director) const {
    for (const auto& entry : portions)
      director.AddDriver(entry.first, std::unique_ptr<Fdisk::PS::Driver>(
                                          new Fakes::StubPsDriver(types.at(entry.first), entry.second)));
  }

  std::map<uint32_t, uint32_t> types;
  std::map<uint32_t, Fdisk::PS::PortionMap> portions;
};

// The device, held, under `id` in the computer.
inline Fdisk::WiseObject<Fdisk::DeviceImpl> AddDevice(Fdisk::ComputerImpl& computer, Fdisk::DeviceImpl* device,
                                                      uint32_t id) {
  Fdisk::WiseObject<Fdisk::DeviceImpl> held(device);
  held->SetId(Fdisk::InternalID(id));
  computer.AddDevice(held);
  return held;
}

}  // namespace LayoutTests
