#include "engine/operations/open_foreign_computer.h"

#include <memory>

#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/device_order_numbers.h"
#include "engine/operations/opened_objects.h"
#include "engine/platform/foreign_computer_reader.h"

namespace Fdisk {
namespace Operations {

Common::Error OpenForeignComputerImpl::Run() {
  const std::shared_ptr<ForeignComputerReader> reader =
      GetParameters().GetRequired(OperationKeys::ForeignComputerReader, COMMON_LINE_TAG);

  const WiseObject<StageImpl> stage = GetStage();
  const Stage::OpenResult opened = stage->OpenForeignComputer(reader);
  if (opened.error.Failed()) return opened.error;

  const WiseObject<ComputerImpl> computer = FindStageComputer(*stage, opened.handle).LockOrThrow(COMMON_LINE_TAG);
  // One walk of the tree serves the registries and the opened list.
  GetOpenState().RegisterComputer(computer, *GetOpenedObjectsList());

  // The handle is the caller's sign of a complete opening, so it comes last.
  const Common::Error numbered = NumberDevices(computer);
  if (numbered.Failed()) return numbered;
  computer_ = opened.handle;
  return Common::NoError;
}

Common::Error OpenForeignComputerImpl::NumberDevices(const WiseObject<ComputerImpl>& computer) {
  return Operations::NumberDevices(*this, computer);
}

}  // namespace Operations
}  // namespace Fdisk
