// The driver classes built into the engine, by kind. A kind without an
// entry has no driver class yet: asking the factory for it is the same
// "Object 'Driver' cannot be found." as for a kind outside its mask.
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/md/md_driver.h"
#include "engine/schemes/ps_raw_driver.h"

#include <atomic>
#include <cstdint>

namespace Fdisk {
namespace PS {

namespace {
std::atomic<uint64_t> g_leftOutKinds{0};
}

void DriversFactory::SetStandardKindLeftOut(uint32_t kind, bool leftOut) {
  if (kind >= 64) return;
  if (leftOut)
    g_leftOutKinds |= uint64_t{1} << kind;
  else
    g_leftOutKinds &= ~(uint64_t{1} << kind);
}

DriversFactory::DriverMakers DriversFactory::StandardDriverMakers() {
  DriverMakers makers;
  makers[Type::kRaw] = [](uint32_t mode) { return std::unique_ptr<Driver>(new RawDriver(mode)); };
  makers[Type::kMbr] = [](uint32_t) { return std::unique_ptr<Driver>(new MbrDriver()); };
  makers[Type::kGpt] = [](uint32_t) { return std::unique_ptr<Driver>(new GptDriver()); };
  makers[Type::kMD] = [](uint32_t) { return std::unique_ptr<Driver>(new MDDriver()); };
  makers[Type::kApple] = [](uint32_t) { return std::unique_ptr<Driver>(new AppleDriver()); };
  makers[Type::kLdm] = [](uint32_t mode) { return std::unique_ptr<Driver>(new LdmDriver(mode)); };
  const uint64_t leftOut = g_leftOutKinds.load();
  for (auto it = makers.begin(); it != makers.end();)
    it = it->first < 64 && (leftOut >> it->first & 1) ? makers.erase(it) : std::next(it);
  return makers;
}

}  // namespace PS
}  // namespace Fdisk
