#include "common/trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <type_traits>

#include "common/shared_library.h"
#include "common/text.h"
#include "hostlibs/quibbet/quibbet.h"

namespace Common {

static_assert(std::is_same<TraceFunction, QuibbetTraceFunction>::value, "trace function type");
static_assert(std::is_same<TraceExFunction, QuibbetTraceExFunction>::value, "trace function type");
static_assert(std::is_same<TraceErrorFunction, QuibbetTraceErrorFunction>::value,
              "trace function type");

namespace {

constexpr int32_t kTraceThreshold = 2;

class CompositeTraceLogic : public TraceLogic {
 public:
  struct Sink {
    TraceFunction trace;
    TraceExFunction traceEx;
    TraceErrorFunction traceError;
  };

  void Add(TraceFunction trace, TraceExFunction traceEx, TraceErrorFunction traceError) {
    Sink& sink = sinks_[Key(trace)];
    sink.trace = trace;
    sink.traceEx = traceEx;
    sink.traceError = traceError;
  }
  void Remove(TraceFunction trace) { sinks_.erase(Key(trace)); }
  bool Empty() const { return sinks_.empty(); }

  void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) override {
    for (const auto& entry : sinks_) entry.second.trace(level, component, subId, text);
  }

  void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
               uint32_t extra1, uint32_t extra2) override {
    for (const auto& entry : sinks_) {
      const Sink& sink = entry.second;
      if (sink.traceEx != nullptr)
        sink.traceEx(level, component, subId, text, extra1, extra2);
      else
        sink.trace(level, component, subId, text);
    }
  }

  void TraceError(int32_t level, const Error* error) override {
    // Sinks without an error function get the outer record only.
    std::u16string text;
    bool haveText = false;
    for (const auto& entry : sinks_) {
      const Sink& sink = entry.second;
      if (sink.traceError != nullptr) {
        sink.traceError(level, error);
        continue;
      }
      if (!haveText) {
        text = error->Text();
        haveText = true;
      }
      sink.trace(level, error->Facility(), error->CodeNumber(), text.c_str());
    }
  }

 private:
  // Sinks run in ascending order of their trace function's address.
  static uintptr_t Key(TraceFunction f) { return reinterpret_cast<uintptr_t>(f); }

  std::map<uintptr_t, Sink> sinks_;
};

// Changed only while nothing traces; atomic so a reader never sees a torn value.
std::atomic<CompositeTraceLogic*> gInstalledLogic{nullptr};

QuibbetDetachFunction gDetachTraceSinks = nullptr;

std::atomic<BelowThresholdTap> gBelowThresholdTap{nullptr};

// True when the entry was below the threshold (and went to the tap, if any).
bool Dropped(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) {
  if (level >= kTraceThreshold) return false;
  const BelowThresholdTap tap = gBelowThresholdTap.load(std::memory_order_acquire);
  if (tap != nullptr) tap(level, component, subId, text != nullptr ? text : u"");
  return true;
}

bool DroppedA(int32_t level, uint32_t component, uint32_t subId, const char* text) {
  if (level >= kTraceThreshold) return false;
  if (gBelowThresholdTap.load(std::memory_order_acquire) == nullptr) return true;
  std::unique_ptr<char16_t[]> wide(AsciiToWide(text));
  return Dropped(level, component, subId, wide.get());
}

void DetachHostTraceSinksAtExit() {
  if (gDetachTraceSinks != nullptr) gDetachTraceSinks(&RemoveTraceSink);
}

const char16_t* OrEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

}  // namespace

int32_t GetTraceThreshold() noexcept { return kTraceThreshold; }

bool TraceReaches(int32_t level) noexcept {
  return level >= kTraceThreshold || gBelowThresholdTap.load(std::memory_order_acquire) != nullptr;
}

void Trace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) {
  if (Dropped(level, component, subId, text)) return;
  TraceLogic* logic = gInstalledLogic.load(std::memory_order_acquire);
  if (logic == nullptr) return;
  logic->Trace(level, component, subId, text);
}

void TraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
             uint32_t extra1, uint32_t extra2) {
  if (Dropped(level, component, subId, text)) return;
  TraceLogic* logic = gInstalledLogic.load(std::memory_order_acquire);
  if (logic == nullptr) return;
  logic->TraceEx(level, component, subId, text, extra1, extra2);
}

void TraceError(int32_t level, const Error& error) {
  if (level < kTraceThreshold) return;
  TraceLogic* logic = gInstalledLogic.load(std::memory_order_acquire);
  if (logic == nullptr) return;
  logic->TraceError(level, &error);
}

void TraceA(int32_t level, uint32_t component, uint32_t subId, const char* text) {
  if (DroppedA(level, component, subId, text)) return;
  if (gInstalledLogic.load(std::memory_order_acquire) == nullptr) return;
  std::unique_ptr<char16_t[]> wide(AsciiToWide(text));
  Trace(level, component, subId, OrEmpty(wide.get()));
}

void TraceExA(int32_t level, uint32_t component, uint32_t subId, const char* text,
              uint32_t extra1, uint32_t extra2) {
  if (DroppedA(level, component, subId, text)) return;
  if (gInstalledLogic.load(std::memory_order_acquire) == nullptr) return;
  std::unique_ptr<char16_t[]> wide(AsciiToWide(text));
  TraceEx(level, component, subId, OrEmpty(wide.get()), extra1, extra2);
}

void TraceFormattedV(int32_t level, uint32_t component, const char* format, va_list args) {
  char buffer[1024] = {};
  std::vsnprintf(buffer, sizeof buffer, format, args);
  buffer[sizeof buffer - 1] = 0;
  TraceA(level, component, 0, buffer);
}

void TraceFormatted(int32_t level, uint32_t component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceFormattedV(level, component, format, args);
  va_end(args);
}

void SetBelowThresholdTap(BelowThresholdTap tap) noexcept { gBelowThresholdTap.store(tap, std::memory_order_release); }

void AddTraceSink(TraceFunction trace, TraceExFunction traceEx, TraceErrorFunction traceError) {
  if (trace == nullptr) return;
  CompositeTraceLogic* logic = gInstalledLogic.load(std::memory_order_acquire);
  if (logic == nullptr) {
    std::unique_ptr<CompositeTraceLogic> fresh(new CompositeTraceLogic);
    fresh->Add(trace, traceEx, traceError);
    gInstalledLogic.store(fresh.release(), std::memory_order_release);
    return;
  }
  logic->Add(trace, traceEx, traceError);
}

void RemoveTraceSink(TraceFunction trace) {
  CompositeTraceLogic* logic = gInstalledLogic.load(std::memory_order_acquire);
  if (logic == nullptr) return;
  logic->Remove(trace);
  if (logic->Empty()) {
    gInstalledLogic.store(nullptr, std::memory_order_release);
    delete logic;
  }
}

bool AttachHostTraceSinks() {
  static const bool attached = [] {
    std::unique_ptr<SharedLibrary> library;
    try {
      SharedLibrary::Load(library, u"libquibbet.so", 0);
    } catch (const Error&) {
      return false;
    }
    auto attach = reinterpret_cast<QuibbetAttachFunction>(library->FindSymbol("AttachTraceSinks"));
    auto detach = reinterpret_cast<QuibbetDetachFunction>(library->FindSymbol("DetachTraceSinks"));
    if (attach == nullptr || detach == nullptr) return false;
    // The library stays loaded for good: its sinks run until the exit handler.
    KeepLoaded(std::move(library));
    gDetachTraceSinks = detach;
    attach(&AddTraceSink);
    std::atexit(DetachHostTraceSinksAtExit);
    return true;
  }();
  return attached;
}

}  // namespace Common
