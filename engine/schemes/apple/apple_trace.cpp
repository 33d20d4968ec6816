#include "engine/schemes/apple/apple_trace.h"

#include <cstdarg>

#include "common/trace.h"

namespace Fdisk {
namespace ApplePT {

namespace {
constexpr uint32_t kAppleComponent = 31;
// On from start and never turned off; the trace threshold decides.
constexpr bool kAppleTraceOn = true;
}  // namespace

void AppleTrace(const char* format, ...) {
  if (!kAppleTraceOn) return;
  va_list args;
  va_start(args, format);
  Common::TraceFormattedV(1, kAppleComponent, format, args);
  va_end(args);
}

}  // namespace ApplePT
}  // namespace Fdisk
