#pragma once
// What the volume operations of the second share have in common: their
// error records, the host allowance of the estimates, the time one sector
// write takes on a portion, and the platform volume of a portion.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class PortionImpl;
class StageImpl;
class Volume;

namespace Operations {

class OperationData;

// A new error of the code and message, without inner error.
Common::Error MakeOperationError(uint64_t lineTag, uint32_t code, uint32_t message);
// Sends the error to the trace at the error level and throws it.
[[noreturn]] void TraceAndThrow(const Common::Error& error);
// Throws 0x10047F "An internal error." for an object the bag names but the
// stage does not hold.
[[noreturn]] void ThrowInternalError(uint64_t lineTag);
// 50 on a host with an x86 or x64 Windows system, else 0 (scaled by the
// caller where its share differs).
bool HostHasWindows();
uint64_t GetWindowsHostAllowance();
// The portion's sector size times 1000 over its kept transfer rate, plus 1.
// A rate of 0 counts as instantaneous. Without a sector device the caller's
// `code`/`message` error over 0x100C02 is traced and thrown.
uint64_t OneSectorWriteTime(const WiseObject<PortionImpl>& portion, uint64_t lineTag, uint32_t code,
                            uint32_t message);
// The portion the strategy's bag names, for an estimate: a failed lookup is
// wrapped in the caller's error, traced and thrown when `wrapLookup` says so
// (else it passes), and no portion throws the caller's error over 0x100C08.
WiseObject<PortionImpl> GetEstimatedPortion(const OperationData& data, uint64_t lineTag, uint32_t code,
                                            uint32_t message, bool wrapLookup);
// What hide and show add to their one sector: the letter change the system
// makes afterwards and the host allowance.
uint64_t LetterAndHostEstimate(StageImpl& stage, const NamedVars::VarContainer& parameters);
// The portion's bound platform volume, locked; empty when none is bound
// or it has gone meanwhile.
WiseObject<Volume> LockPortionVolume(const PortionImpl& portion);

// The codes and messages of these operations.
namespace OperationCodes {
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;
constexpr uint32_t kRestartRequired = 0x100C0E;
constexpr uint32_t kRestartRequiredMessage = 2429;
constexpr uint32_t kPartitionGone = 0x100C08;
constexpr uint32_t kPartitionGoneMessage = 2428;
constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kComputerGoneMessage = 2420;
constexpr uint32_t kSimpleDiskGone = 0x100C02;
constexpr uint32_t kSimpleDiskGoneMessage = 2430;
constexpr uint32_t kVolumeNotFound = 0x101C10;
constexpr uint32_t kVolumeNotFoundMessage = 2398;
constexpr uint32_t kChangeType = 0x103013;
constexpr uint32_t kChangeTypeMessage = 3157;
constexpr uint32_t kShow = 0x103014;
constexpr uint32_t kShowMessage = 3199;
constexpr uint32_t kHide = 0x103015;
constexpr uint32_t kHideMessage = 3177;
constexpr uint32_t kSystemRestore = 0x10301A;
constexpr uint32_t kSystemRestoreMessage = 3206;
constexpr uint32_t kSetLetter = 0x10301B;
constexpr uint32_t kSetLetterMessage = 3197;
constexpr uint32_t kSetPath = 0x103025;
constexpr uint32_t kSetPathMessage = 3198;
constexpr uint32_t kChange = 0x103027;
constexpr uint32_t kChangeMessage = 3153;
constexpr uint32_t kNoFreeLetters = 0x103029;
constexpr uint32_t kNoFreeLettersMessage = 3208;
constexpr uint32_t kMountPointInUse = 0x10302A;
constexpr uint32_t kMountPointInUseMessage = 3185;
constexpr uint32_t kDiskStatus = 0x103036;
constexpr uint32_t kDiskStatusMessage = 3154;
constexpr uint32_t kUnavailableForSystem = 0x10303B;
constexpr uint32_t kUnavailableForSystemMessage = 3188;
constexpr uint32_t kFreeSpaceNotFound = 0x101C12;
constexpr uint32_t kFreeSpaceNotFoundMessage = 2388;
}  // namespace OperationCodes

}  // namespace Operations
}  // namespace Fdisk
