#pragma once
// The trace path: every diagnostic goes through Trace, TraceEx or TraceError,
// is filtered against one process-wide threshold and handed, synchronously, to
// the sinks registered by the host's event-trace library. Without a sink every
// entry is dropped; the system writes no trace file of its own.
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

void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text);
void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
             uint32_t extra1, uint32_t extra2);
void TraceError(int32_t level, const Error& error);
// 8-bit forms: the text is widened byte by byte for the call.
void TraceA(int32_t level, uint32_t component, uint32_t subId, const char* text);
void TraceExA(int32_t level, uint32_t component, uint32_t subId, const char* text,
              uint32_t extra1, uint32_t extra2);

// A null trace function is ignored. Registering a trace function again keeps
// one sink and replaces its extended and error functions. The sink set may be
// changed only while nothing traces (start-up and exit).
void AddTraceSink(TraceFunction trace, TraceExFunction traceEx, TraceErrorFunction traceError);
void RemoveTraceSink(TraceFunction trace);

// Once per process: loads the event-trace library libquibbet.so by name, lets
// it register its sinks and arranges for it to remove them at exit. True when
// the library was found (the answer of the first call is kept).
bool AttachHostTraceSinks();

namespace Detail {
// Receives each entry dropped for being below the threshold (the debug
// lines), as traced; for tests, since the threshold never changes. Null to
// stop.
using DebugTraceTap = void (*)(int32_t level, uint32_t component, const char16_t* text);
void SetDebugTraceTap(DebugTraceTap tap) noexcept;
}  // namespace Detail

class TraceLogic : NonCopyable {
 public:
  virtual ~TraceLogic() = default;
  virtual void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) = 0;
  virtual void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
                       uint32_t extra1, uint32_t extra2) = 0;
  virtual void TraceError(int32_t level, const Error* error) = 0;
};

}  // namespace Common
