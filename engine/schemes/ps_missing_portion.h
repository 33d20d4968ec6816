#pragma once
// The portion that stands for a member disk of a group that is not present:
// a missing location behind an offline view.
#include <cstdint>

#include "common/guid.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace PS {

class MissingPortion : public Portion {
 public:
  MissingPortion(uint32_t driverId, uint32_t diskId, uint32_t rawPortionId,
                 const Common::Guid& diskGuid = Common::Guid(),
                 const LdmLocation::GroupInfo& groupInfo = LdmLocation::GroupInfo(), uint8_t free = 0);
};

}  // namespace PS
}  // namespace Fdisk
