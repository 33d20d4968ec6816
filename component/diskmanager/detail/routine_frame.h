#pragma once
// What every disk-manager routine does with a caught failure: its own error
// on top, the caught chain attached or translated, the trace at level 1.
#include <cstdint>

#include "common/error.h"
#include "hostlibs/dravenel/operational_context.h"

namespace DiskManagementEx {
namespace Detail {

namespace RoutineCodes {
constexpr uint32_t kLoadViewFailed = 0x950008;
constexpr uint32_t kCreateViewFailed = 0x950009;
constexpr uint32_t kPerformFailed = 0x95000D;
constexpr uint32_t kProbeFailed = 0x950013;
constexpr uint32_t kApplyFailed = 0x950014;
constexpr uint32_t kAnalyseFailed = 0x950015;
constexpr uint32_t kRefreshFailed = 0x95002E;
constexpr uint32_t kAvailableFailed = 0x950036;
constexpr uint32_t kCheckpointsFailed = 0x950046;
constexpr uint32_t kCheckFailed = 0x950044;
constexpr uint32_t kDefragFailed = 0x950045;
constexpr uint32_t kMountFailed = 0x950090;
// The reasons Perform gives the host with a request to restart or switch off.
constexpr uint32_t kRestartAfter = 0x9500C0;
constexpr uint32_t kRestartAfterMandatory = 0x9500C1;
constexpr uint32_t kSwitchOff = 0x9500C2;
constexpr uint32_t kTaskCanceled = 0x8F0003;
constexpr uint32_t kApiCanceled = 0x360199;
}  // namespace RoutineCodes

// Level 1 under the disk manager's component number.
void TraceStart(const char16_t* text);
// Traces at level 1 when the error holds a non-zero code.
void TraceIfError(const Common::Error& error);

// The routine's own error with the caught one as its reason.
Common::Error WithReason(uint64_t lineTag, uint32_t code, const char16_t* text, const Common::Error& caught);
// The routine's own error (a return-code error when asked) through the
// facade's translation of the caught chain.
Common::Error Translated(uint64_t lineTag, uint32_t code, const char16_t* text, const Common::Error& caught,
                         bool returnCode = false);
// The API's cancellation anywhere in the chain.
bool IsCanceled(const Common::Error& caught);
Common::Error CanceledError(uint64_t lineTag);
// The host's context of the request on this thread; 0x950001 without one.
Core::OperationalContext& RequireOperationalContext();

}  // namespace Detail
}  // namespace DiskManagementEx
