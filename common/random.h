#pragma once
// Random bytes from the kernel.
#include <cstdint>

namespace Common {

// Facility-0 code of the error thrown when no random source answers.
constexpr uint32_t kRandomSourceFailedCode = 24;

// Fills the whole buffer from getrandom(2), or from /dev/urandom where that
// call is missing. Answers true; when neither source delivers it throws a
// Common::Error with kRandomSourceFailedCode and the errno as its reason,
// never handing back bytes that are not random.
bool GetRandomBytes(void* buffer, uint32_t length);

}  // namespace Common
