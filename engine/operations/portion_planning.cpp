/*
 * Looks up the bag's computer on the stage and has that computer's director preview the portion it
 * would create. No stage, an unknown handle and a computer that expired after the lookup all end
 * in the same error. Other failures pass through with their own codes.
 */
#include "engine/operations/portion_planning.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;

[[noreturn]] void ThrowComputerGone(uint64_t lineTag) {
  Error::Throw(lineTag, kComputerGone, Common::Msg(kComputerGoneMessage));
}

}  // namespace

WiseObject<ComputerImpl> LockStageComputer(const StageImpl& stage, const ObjectHandle& handle) {
  WeakObject<ComputerImpl> found;
  try {
    found = FindStageComputer(stage, handle);
  } catch (const Error& error) {
    // Only the not-found code is translated; the bare rethrow below keeps all others intact.
    if (error.Code() == Codes::kComputerNotFound) ThrowComputerGone(COMMON_LINE_TAG);
    throw;
  }
  WiseObject<ComputerImpl> computer = found.Lock();
  // The lookup yields a weak object, so the computer can still expire before the lock. Callers
  // therefore get a non-empty pointer or an exception.
  if (!computer) ThrowComputerGone(COMMON_LINE_TAG);
  return computer;
}

PS::Portion PlanSchemePortion(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                              PS::Driver* driver) {
  // Read before the stage is tested, so a bag without the handle reports that first.
  const ObjectHandle handle = parameters.GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
  if (!stage) ThrowComputerGone(COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = LockStageComputer(*stage, handle);
  // The director copies the bag again and plans on a driver copy; the real
  // layout stays as it is.
  const NamedVars::VarContainer copy(parameters);
  PS::PortionResult planned = computer->GetDirector().PreviewCreatePortion(copy, driver);
  if (planned.error.Failed()) Error::Throw(planned.error);
  return planned.portion;
}

}  // namespace Operations
}  // namespace Fdisk
