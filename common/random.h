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

// Random bytes for identifiers (GUIDs, volume serials), not for secrets:
// taken from a per-thread pool that GetRandomBytes refills a few thousand
// bytes at a time, so that a view of thousands of objects makes a handful
// of system calls, not one per identifier. Bytes handed out are wiped from
// the pool; a forked child drops the pool it inherited. Throws as
// GetRandomBytes does.
void GetIdentifierBytes(void* buffer, uint32_t length);

}  // namespace Common
