#pragma once
// The trace path: every diagnostic goes through Trace, TraceEx or TraceError,
// is filtered against one process-wide threshold and handed, synchronously, to
// the sinks registered by the host's event-trace library. Without a sink every
// entry is dropped; the system writes no trace file of its own.
#include <cstdarg>
#include <cstdint>

#include "common/error.h"
#include "common/noncopyable.h"

namespace Common {

using TraceFunction = void (*)(int32_t level, uint32_t component, uint32_t subId,
                               const char16_t* text);
using TraceExFunction = void (*)(int32_t level, uint32_t component, uint32_t subId,
                                 const char16_t* text, uint32_t extra1, uint32_t extra2);
using TraceErrorFunction = void (*)(int32_t level, const Error* error);

// Entries below this level are dropped. Nothing in the system changes it.
int32_t GetTraceThreshold() noexcept;
// False when an entry of `level` would go nowhere (below the threshold and
// no tap set), so its text need not be made.
bool TraceReaches(int32_t level) noexcept;

void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text);
void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
             uint32_t extra1, uint32_t extra2);
void TraceError(int32_t level, const Error& error);
// 8-bit forms: the text is widened byte by byte for the call.
void TraceA(int32_t level, uint32_t component, uint32_t subId, const char* text);
void TraceExA(int32_t level, uint32_t component, uint32_t subId, const char* text,
              uint32_t extra1, uint32_t extra2);

// printf-style into a zeroed 1024-byte buffer (at most 1023 characters),
// traced with TraceA under `component`, sub-id 0.
void TraceFormattedV(int32_t level, uint32_t component, const char* format, va_list args);
void TraceFormatted(int32_t level, uint32_t component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Tests only: every entry the threshold drops goes to the tap instead of
// vanishing (the threshold itself stays fixed). Null removes the tap. Set
// it only while nothing traces.
using BelowThresholdTap = void (*)(int32_t level, uint32_t component, uint32_t subId, const char16_t* text);
void SetBelowThresholdTap(BelowThresholdTap tap) noexcept;

// A null trace function is ignored. Registering a trace function again keeps
// one sink and replaces its extended and error functions. The sink set may be
// changed only while nothing traces (start-up and exit).
void AddTraceSink(TraceFunction trace, TraceExFunction traceEx, TraceErrorFunction traceError);
void RemoveTraceSink(TraceFunction trace);

// Once per process: loads the event-trace library libquibbet.so by name, lets
// it register its sinks and arranges for it to remove them at exit. True when
// the library was found (the answer of the first call is kept).
bool AttachHostTraceSinks();

class TraceLogic : NonCopyable {
 public:
  virtual ~TraceLogic() = default;
  virtual void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) = 0;
  virtual void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
                       uint32_t extra1, uint32_t extra2) = 0;
  virtual void TraceError(int32_t level, const Error* error) = 0;
};

}  // namespace Common
