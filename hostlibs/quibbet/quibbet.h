#pragma once
// Entry points of the event-trace library. A module hands it its sink
// registration functions once per process; the library calls them back to add
// its sinks and, at exit, to remove them again.
#include <cstdint>

namespace Common {
class Error;
}

extern "C" {

typedef void (*QuibbetTraceFunction)(int32_t level, uint32_t component, uint32_t subId,
                                     const char16_t* text);
typedef void (*QuibbetTraceExFunction)(int32_t level, uint32_t component, uint32_t subId,
                                       const char16_t* text, uint32_t extra1, uint32_t extra2);
typedef void (*QuibbetTraceErrorFunction)(int32_t level, const Common::Error* error);

typedef void (*QuibbetAddSinkFunction)(QuibbetTraceFunction trace, QuibbetTraceExFunction traceEx,
                                       QuibbetTraceErrorFunction traceError);
typedef void (*QuibbetRemoveSinkFunction)(QuibbetTraceFunction trace);

void AttachTraceSinks(QuibbetAddSinkFunction add);
void DetachTraceSinks(QuibbetRemoveSinkFunction remove);

typedef void (*QuibbetAttachFunction)(QuibbetAddSinkFunction add);
typedef void (*QuibbetDetachFunction)(QuibbetRemoveSinkFunction remove);
}
