/*
 * Settles the parameters the created volume is made with and picks the create algorithm that fits
 * the kind of stage. Additions go into a copy of the run's parameters, and the boot flags come
 * last, worked out from the portion the run needs.
 */
#include "engine/operations/create_algorithm.h"

#include "common/error.h"

#include "engine/core/parameter_keys.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {

NamedVars::VarContainer CreateBase::GetVolumeParameters() {
  NamedVars::VarContainer copy(GetParameters());
  if (GetParameters().GetOr(OperationKeys::CreateQVK, false)) {
    // The hidden backup partition: no platform volume, FAT32 by default.
    (void)copy.Set(OperationKeys::NoCreateVolume, true);
    // A file system the caller already named wins over this default.
    if (!copy.Has(FsKeys::FSType)) (void)copy.Set(FsKeys::FSType, fs_type(14));
  }
  AddBootFlags(RequirePortion(), copy);
  return copy;
}

std::unique_ptr<CreateBase> MakeCreateAlgorithm(bool virtualStage, StageImpl* stage,
                                                const NamedVars::VarContainer& parameters) {
  if (virtualStage) return std::unique_ptr<CreateBase>(new CreateBaseVirtual(stage, parameters));
  return std::unique_ptr<CreateBase>(new CreateBaseReal(stage, parameters));
}

}  // namespace Operations
}  // namespace Fdisk
