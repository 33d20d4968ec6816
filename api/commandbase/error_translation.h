#pragma once
// The engine's failures shown in the API's terms: the caller's error on
// top, an error the user can act on below it where the engine's chain holds
// one of the well-known failures, then the whole engine chain.
#include <cstdint>

#include "api/view/api_error.h"
#include "common/error.h"

namespace Zoapi {

// `apiError` is fresh and has no inner error; the caller's value is left as
// it was, the result carries the chain.
Error TranslateError(const Common::Error& apiError, const Common::Error& engineChain);

}  // namespace Zoapi
