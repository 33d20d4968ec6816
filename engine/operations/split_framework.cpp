#include "engine/operations/split_framework.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/operation.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace Operations {

void PlainSplit::FillCommonResizeParameters(ObjectHandle portion, uint64_t, uint64_t, NamedVars::VarContainer& source,
                                            NamedVars::VarContainer& resize) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  (void)source.Set(OperationVars::StageID, GetStage()->GetId());
  SetComputerVars(source, *computer);
  SetHandleVars(source, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, portion);
  if (!resize.Has(ObjectKeys::kComputerHandle)) SetComputerVars(resize, *computer);
  if (!resize.Has(ObjectKeys::kPortionHandle))
    SetHandleVars(resize, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, portion);
  NamedVars::CopyIfPresent(source, GetParameters(), kObserverVar);
}

NamedVars::VarContainer PlainSplit::MakeCommonCreateParameters(uint64_t, uint64_t, bool, const IdObject*) {
  NamedVars::VarContainer bag(GetSplitParameters());
  (void)bag.Set(OperationVars::StageID, GetStage()->GetId());
  SetComputerVars(bag, *GetComputer());
  return bag;
}

}  // namespace Operations
}  // namespace Fdisk
