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

namespace Fdisk {
namespace PS {

DriversFactory::DriverMakers DriversFactory::StandardDriverMakers() {
  DriverMakers makers;
  makers[Type::kRaw] = [](uint32_t mode) { return std::unique_ptr<Driver>(new RawDriver(mode)); };
  makers[Type::kMbr] = [](uint32_t) { return std::unique_ptr<Driver>(new MbrDriver()); };
  makers[Type::kGpt] = [](uint32_t) { return std::unique_ptr<Driver>(new GptDriver()); };
  makers[Type::kMD] = [](uint32_t) { return std::unique_ptr<Driver>(new MDDriver()); };
  makers[Type::kApple] = [](uint32_t) { return std::unique_ptr<Driver>(new AppleDriver()); };
  makers[Type::kLdm] = [](uint32_t mode) { return std::unique_ptr<Driver>(new LdmDriver(mode)); };
  return makers;
}

}  // namespace PS
}  // namespace Fdisk
