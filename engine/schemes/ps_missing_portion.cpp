#include "engine/schemes/ps_missing_portion.h"

#include <memory>

namespace Fdisk {
namespace PS {

MissingPortion::MissingPortion(uint32_t driverId, uint32_t diskId, uint32_t rawPortionId,
                               const Common::Guid& diskGuid, const LdmLocation::GroupInfo& groupInfo,
                               uint8_t free)
    : Portion(driverId, std::unique_ptr<Location>(new MissingLocation(diskId, rawPortionId, diskGuid, groupInfo)),
              free, kViewOffline) {}

}  // namespace PS
}  // namespace Fdisk
