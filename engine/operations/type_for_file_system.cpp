#include "engine/operations/type_for_file_system.h"

#include "engine/core/file_system_kinds.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {

uint32_t SchemeKindOf(const PortionImpl& portion) {
  const ComputerImpl* computer = portion.GetComputer();
  if (computer == nullptr) return 0;
  if (!portion.HasLocation()) {
    const LocationImpl* location = portion.GetLocation();
    if (dynamic_cast<const MbrLocation*>(location) != nullptr) return PS::kMbr;
    if (dynamic_cast<const GptLocation*>(location) != nullptr) return PS::kGpt;
    if (dynamic_cast<const AppleLocation*>(location) != nullptr) return PS::kApple;
    return 0;
  }
  const PS::Driver* driver = computer->GetDirector().LookupDriver(portion.GetPsPortion().GetDriverId());
  return driver == nullptr ? 0 : static_cast<uint32_t>(driver->GetType());
}

void FitTypeToFileSystem(uint32_t targetKind, uint32_t fsType, uint64_t sectors, NamedVars::VarContainer& into) {
  if (fsType == FsTypes::kNone) return;
  if (targetKind == PS::kMbr && !into.Has(PS::DefaultKeys::kType)) {
    const uint8_t type = MbrPartitionTypeForFs(fsType, true, sectors, 0);
    if (type != 0) (void)into.Set(PS::DefaultKeys::kType, ULong32(type));
  } else if (targetKind == PS::kGpt && !into.Has(PS::DefaultKeys::kPartitionType)) {
    if (IsLinuxFileSystemType(fsType)) (void)into.Set(PS::DefaultKeys::kPartitionType, Gpt::TypeLinuxData());
    if (fsType == FsTypes::kLinuxSwap) (void)into.Set(PS::DefaultKeys::kPartitionType, Gpt::TypeLinuxSwap());
    if (fsType == FsTypes::kHfsPlus || fsType == FsTypes::kHfsx)
      (void)into.Set(PS::DefaultKeys::kPartitionType, Gpt::TypeAppleHfsPlus());
  }
}

}  // namespace Operations
}  // namespace Fdisk
