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
namespace {

constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;

[[noreturn]] void ThrowComputerGone(uint64_t lineTag) {
  Error::Throw(lineTag, kComputerGone, Common::Msg(kComputerGoneMessage));
}

// The stage's computer of the handle; one the stage no longer has is gone.
WiseObject<ComputerImpl> StageComputer(const StageImpl& stage, const ObjectHandle& handle) {
  WeakObject<ComputerImpl> found;
  try {
    found = FindStageComputer(stage, handle);
  } catch (const Error& error) {
    if (error.Code() == Codes::kComputerNotFound) ThrowComputerGone(COMMON_LINE_TAG);
    throw;
  }
  WiseObject<ComputerImpl> computer = found.Lock();
  if (!computer) ThrowComputerGone(COMMON_LINE_TAG);
  return computer;
}

}  // namespace

PS::Portion PlanPortion(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                        PS::Driver* driver) {
  const ObjectHandle handle = parameters.GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
  if (!stage) ThrowComputerGone(COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = StageComputer(*stage, handle);
  const NamedVars::VarContainer copy(parameters);
  PS::PortionResult planned = computer->GetDirector().PreviewCreatePortion(copy, driver);
  if (planned.error.Failed()) Error::Throw(planned.error);
  return planned.portion;
}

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
