#pragma once
// The host's context object of one request, made the calling thread's
// operational context for as long as the request runs, so that the plug-in
// finds it through the operation-context library. It prints the progress it
// is given, a whole percent once, and keeps the stop handler the plug-in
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
#include "hostlibs/dravenel/operational_context.h"

namespace Host {

// A progress record's share done as a whole percentage: its percentage
// word counts against its state word (steps of 100 each), capped at 100.
inline uint32_t WholePercent(const Core::ProgressRecord& record) {
  const uint64_t total = record.GetState();
  const uint64_t done = record.GetPercent();
  if (total == 0) return done > 100 ? 100 : static_cast<uint32_t>(done);
  return done >= total ? 100 : static_cast<uint32_t>(done * 100 / total);
}

// One progress record as the host prints it: "progress N% TEXT".
inline std::string ProgressLine(const Core::ProgressRecord& record) {
  std::string line = "progress " + std::to_string(WholePercent(record)) + "%";
  const std::string text = Common::ToUtf8(record.GetText());
  if (!text.empty()) line += " " + text;
  return line;
}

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
  // line, rewritten as the percentage grows; elsewhere a line for each
  // whole percent reached.
  // Defined here: tests of the plug-in's side use the context without the
  // host's other sources.
  explicit RequestContext(std::string request, uint64_t version = 0, FILE* progress = nullptr)
      : request_(std::move(request)), version_(version), progress_(progress) {
    terminal_ = progress_ && isatty(fileno(progress_));
  }
  ~RequestContext() {
    if (lineOpen_) {
      std::fputc('\n', progress_);
      std::fflush(progress_);
    }
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  const std::string& Request() const { return request_; }

  void PostProgress(Core::ProgressRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
    if (!progress_) return;
    // The engine posts a step's state more than once; a line repeats nothing.
    const std::string line = ProgressLine(record);
    if (line == lastLine_) return;
    const uint32_t percent = WholePercent(record);
    const bool samePercent = !lastLine_.empty() && percent == lastPercent_;
    lastPercent_ = percent;
    if (terminal_) {
      lastLine_ = line;
      std::fprintf(progress_, "\r%s\033[K", line.c_str());
      lineOpen_ = true;
    } else {
      if (samePercent) return;
      lastLine_ = line;
      std::fprintf(progress_, "%s\n", line.c_str());
    }
    std::fflush(progress_);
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
  FILE* progress_;
  bool terminal_ = false;
  bool lineOpen_ = false;  // a terminal line not yet ended
  std::string lastLine_;
  uint32_t lastPercent_ = 0;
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
