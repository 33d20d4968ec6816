#pragma once
// The engine's failures shown in the API's terms: the caller's error on
// top, an error the user can act on below it where the engine's chain holds
// one of the well-known failures, then the whole engine chain.
#include <cstdint>

#include "api/view/api_error.h"
#include "common/error.h"

namespace Zoapi {

namespace Codes {
constexpr uint32_t kOperationFailed = 0x360192;
constexpr uint32_t kOperationException = 0x360193;
constexpr uint32_t kProbeFailed = 0x360194;
constexpr uint32_t kAnalyzeFailed = 0x36019E;
constexpr uint32_t kIncorrectId = 0x360197;
constexpr uint32_t kBadNewHandlesOrder = 0x360069;
constexpr uint32_t kMachineNotFound = 0x3600CB;
constexpr uint32_t kArchiveNotFound = 0x3600CE;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kOperationFailed = 1029;
constexpr uint32_t kOperationException = 1030;
constexpr uint32_t kProbeFailed = 1031;
constexpr uint32_t kAnalyzeFailed = 1028;
constexpr uint32_t kIncorrectId = 984;
constexpr uint32_t kBadNewHandlesOrder = 977;
constexpr uint32_t kMachineNotFound = 989;
constexpr uint32_t kArchiveNotFound = 975;
}  // namespace Messages

// `apiError` is fresh and has no inner error; the caller's value is left as
// it was, the result carries the chain.
Error TranslateError(const Common::Error& apiError, const Common::Error& engineChain);

}  // namespace Zoapi
