#include "engine/operations/volume_operation_support.h"

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/stage.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/volume_operations.h"
#include "engine/operations/operation_shape.h"
#include "engine/platform/system_info.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {

Common::Error MakeOperationError(uint64_t lineTag, uint32_t code, uint32_t message) {
  return Common::Error(lineTag, code, Common::Msg(message));
}

void TraceAndThrow(const Common::Error& error) {
  {
    Log::Out trace(4, 16);
    trace << error;
  }
  Error::Throw(error);
}

void ThrowInternalError(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

bool HostHasWindows() {
  const WindowsOSDetector& detector = WindowsOSDetector::Instance();
  return detector.GetX86WindowsOS() != nullptr || detector.GetA64WindowsOS() != nullptr;
}

uint64_t GetWindowsHostAllowance() { return HostHasWindows() ? 50 : 0; }

uint64_t OneSectorWriteTime(const WiseObject<PortionImpl>& portion, uint64_t lineTag, uint32_t code,
                            uint32_t message) {
  WiseObject<SimpleDisk> disk;
  if (portion) disk = portion->GetSimpleDisk().Lock();
  if (!disk)
    TraceAndThrow(WrapOperationError(lineTag, code, message,
                                     MakeOperationError(lineTag, OperationCodes::kSimpleDiskGone,
                                                        OperationCodes::kSimpleDiskGoneMessage)));
  const uint64_t rate = portion->GetReadSpeed(false);
  const uint64_t bytes = uint64_t{portion->GetSectorSize()} * 1000u;
  return (rate == 0 ? 0 : bytes / rate) + 1;
}

WiseObject<PortionImpl> GetEstimatedPortion(const OperationData& data, uint64_t lineTag, uint32_t code,
                                            uint32_t message, bool wrapLookup) {
  WiseObject<PortionImpl> portion;
  try {
    portion = data.GetPortion(0);
  } catch (const Common::Error& error) {
    if (!wrapLookup) throw;
    TraceAndThrow(WrapOperationError(lineTag, code, message, error));
  }
  if (!portion)
    TraceAndThrow(WrapOperationError(
        lineTag, code, message,
        MakeOperationError(lineTag, OperationCodes::kPartitionGone, OperationCodes::kPartitionGoneMessage)));
  return portion;
}

uint64_t LetterAndHostEstimate(StageImpl& stage, const NamedVars::VarContainer& parameters) {
  const std::unique_ptr<SetVolumeLetter> letter = stage.MakeSetVolumeLetter(parameters, nullptr);
  return letter->GetEstimate() + GetWindowsHostAllowance();
}

WiseObject<Volume> LockPortionVolume(const PortionImpl& portion) {
  try {
    return portion.GetVolume().Lock();
  } catch (const BadWeakPtr&) {
    return WiseObject<Volume>();
  }
}

}  // namespace Operations
}  // namespace Fdisk
