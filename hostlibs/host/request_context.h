#pragma once
// The host's context object of one request, made the calling thread's
// operational context for as long as the request runs, so that the plug-in
// finds it through the operation-context library. It prints the progress it
// is given (see ProgressPrinter), and keeps the stop handler the plug-in
// installs, which an interrupt (SIGINT) asks to cancel.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/progress.h"
#include "common/resume_record.h"
#include "common/text.h"
#include "hostlibs/host/progress_printer.h"
#include "hostlibs/dravenel/operational_context.h"

namespace Host {

// The engine's error as one line: code, text and the chain of reasons.
std::string DescribeError(const Common::Error& error);

// Reboot modes as the disk manager numbers them: 1 a restart before the
// work can run, 2 one after it, 3 one after it that may not be skipped, 4
// the machine switched off. Ranked 1 above 4 above 3 above 2 above none;
// an unknown mode ranks with a restart before the work, the most cautious.
inline int RestartWeight(uint32_t rebootMode) {
  switch (rebootMode) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 4;
  }
}

// What the plug-in asked of the machine; mode 0: nothing.
struct RestartRequest {
  uint32_t mode = 0;
  Common::Error reason;
};

// Of two requests the weightier stays.
inline void KeepRestartRequest(RestartRequest& kept, uint32_t mode, const Common::Error& reason) {
  if (RestartWeight(mode) <= RestartWeight(kept.mode)) return;
  kept.mode = mode;
  kept.reason = reason;
}

class RequestContext : public Core::OperationalContext,
                       public Core::RestartRequestSink,
                       public Core::StateFolderSource {
 public:
  // Progress goes to `progress`; null prints none. On a terminal it is one
  // line, rewritten as the percentage grows; elsewhere a line at every 5
  // points or 10 s.
  // Defined here: tests of the plug-in's side use the context without the
  // host's other sources.
  explicit RequestContext(std::string request, uint64_t version = 0, FILE* progress = nullptr)
      : request_(std::move(request)), version_(version), printer_(progress, progress && isatty(fileno(progress))) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  const std::string& Request() const { return request_; }

  void PostProgress(Core::ProgressRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    printer_.Post(record, ProgressPrinter::Clock::now());
  }
  // The bytes the request's work carries, for the terminal line; 0: not
  // known.
  void SetWorkBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    printer_.SetWorkBytes(bytes);
  }
  void SetHandler(Core::OperationalHandler* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
    // A stop asked before the routine could hear it reaches it now.
    if (handler_ && cancelPending_) {
      cancelPending_ = false;
      if (!handler_->Cancel().Failed()) cancelAsked_ = true;
    }
  }
  uint64_t GetVersion() const override { return version_; }
  // Kept for the host to decide on once the routine has answered.
  void RequestRestart(uint32_t rebootMode, const Common::Error& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    KeepRestartRequest(restart_, rebootMode, reason);
  }
  RestartRequest Restart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restart_;
  }
  std::string GetStateFolder() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateFolder_;
  }
  void SetStateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateFolder_ = folder;
  }

  // Asks the installed handler to stop; false when none is installed.
  bool Cancel(Common::Error& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) return false;
    answer = handler_->Cancel();
    if (!answer.Failed()) cancelAsked_ = true;
    return true;
  }
  // Asks to stop: the installed handler now, else the one the routine
  // installs next.
  void CancelWhenHeard() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) {
      cancelPending_ = true;
      return;
    }
    if (!handler_->Cancel().Failed()) cancelAsked_ = true;
  }
  // A handler took a stop request.
  bool CancelAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelAsked_;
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
  ProgressPrinter printer_;
  // Held while the handler is called, so the plug-in cannot remove (and
  // destroy) it half way through a cancel.
  mutable std::mutex mutex_;
  uint32_t posted_ = 0;
  Core::OperationalHandler* handler_ = nullptr;
  bool cancelPending_ = false;
  bool cancelAsked_ = false;
  RestartRequest restart_;
  std::string stateFolder_ = Common::Resume::kDefaultFolder;
};

// Installs `context` on the calling thread; removes it again on scope exit.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(RequestContext& context);
  ~ScopedRequestContext();
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;
};

// What an interrupt does while no stop handler is installed.
enum class InterruptPolicy {
  // Ends the program ("interrupted", status 130): the routine writes nothing.
  kEndProgram,
  // Ends the program with "cancelled, nothing changed" and status 1: a run
  // given --commit whose commit has not begun.
  kEndBeforeCommit,
  // A commit: the stop goes to the handler the routine installs next; one
  // that comes after its handler is gone is only counted.
  kCancelCommit,
  // After a commit: only counted, the run goes on to its answer.
  kCount,
};

// Interrupts the waiters have taken in this process.
uint32_t InterruptsTaken();

// From now on the calling thread, and every thread it starts, leaves SIGINT
// pending until a waiter takes it.
void HoldInterrupts();
// One held SIGINT no waiter took, taken and counted; false when none waits.
bool TakeHeldInterrupt();

// While it lives, SIGINT cancels the context's operation instead of ending
// the program; a thread waits for the signal, so the handler runs outside
// signal context. With no handler installed `policy` says what happens.
class InterruptToCancel {
 public:
  explicit InterruptToCancel(RequestContext& context, FILE* err,
                             InterruptPolicy policy = InterruptPolicy::kEndProgram);
  ~InterruptToCancel();
  InterruptToCancel(const InterruptToCancel&) = delete;
  InterruptToCancel& operator=(const InterruptToCancel&) = delete;

 private:
  struct Waiter;
  Waiter* waiter_;
};

}  // namespace Host
