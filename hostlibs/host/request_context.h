#pragma once
// The host's context object of one request, made the calling thread's
// operational context for as long as the request runs, so that the plug-in
// finds it through the operation-context library. It prints each progress
// record it is given and keeps the stop handler the plug-in installs, which
// an interrupt (SIGINT) asks to cancel.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/progress.h"
#include "common/text.h"
#include "hostlibs/dravenel/operational_context.h"

namespace Host {

// One progress record as the host prints it: "progress P/S TEXT", the
// record's percentage and state words and its text.
inline std::string ProgressLine(const Core::ProgressRecord& record) {
  std::string line = "progress " + std::to_string(record.GetPercent()) + "/" + std::to_string(record.GetState());
  const std::string text = Common::ToUtf8(record.GetText());
  if (!text.empty()) line += " " + text;
  return line;
}

// The engine's error as one line: code, text and the chain of reasons.
std::string DescribeError(const Common::Error& error);

class RequestContext : public Core::OperationalContext {
 public:
  // Progress lines go to `progress`; null prints none.
  explicit RequestContext(std::string request, uint64_t version = 0, FILE* progress = nullptr)
      : request_(std::move(request)), version_(version), progress_(progress) {}
  const std::string& Request() const { return request_; }

  void PostProgress(Core::ProgressRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    if (progress_) {
      std::fprintf(progress_, "%s\n", ProgressLine(record).c_str());
      std::fflush(progress_);
    }
  }
  void SetHandler(Core::OperationalHandler* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
  }
  uint64_t GetVersion() const override { return version_; }

  // Asks the installed handler to stop; false when none is installed.
  bool Cancel(Common::Error& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) return false;
    answer = handler_->Cancel();
    return true;
  }

  uint32_t PostedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  Core::OperationalHandler* Handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }

 private:
  std::string request_;
  uint64_t version_;
  FILE* progress_;
  // Held while the handler is called, so the plug-in cannot remove (and
  // destroy) it half way through a cancel.
  mutable std::mutex mutex_;
  uint32_t posted_ = 0;
  Core::OperationalHandler* handler_ = nullptr;
};

// Installs `context` on the calling thread; removes it again on scope exit.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(RequestContext& context);
  ~ScopedRequestContext();
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;
};

// While it lives, SIGINT cancels the context's operation instead of ending
// the program; a thread waits for the signal, so the handler runs outside
// signal context. With no handler installed the interrupt ends the program.
class InterruptToCancel {
 public:
  explicit InterruptToCancel(RequestContext& context, FILE* err);
  ~InterruptToCancel();
  InterruptToCancel(const InterruptToCancel&) = delete;
  InterruptToCancel& operator=(const InterruptToCancel&) = delete;

 private:
  struct Waiter;
  Waiter* waiter_;
};

}  // namespace Host
