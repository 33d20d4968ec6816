#include "hostlibs/host/request_context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/text.h"
#include "hostlibs/dravenel/dravenel.h"

namespace Host {

namespace {

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", code);
  return text;
}

}  // namespace

std::string DescribeError(const Common::Error& error) {
  std::string out;
  int depth = 0;
  for (Common::Error e = error; e.Failed() && depth < 16; e = e.Reason(), ++depth) {
    if (!out.empty()) out += " (reason: ";
    out += "error " + Hex(e.Code());
    const std::string text = Common::ToUtf8(e.Text());
    if (!text.empty()) out += ": " + text;
  }
  for (int i = 1; i < depth; ++i) out += ")";
  return out;
}


ScopedRequestContext::ScopedRequestContext(RequestContext& context) {
  // The plug-in reads the pointer back as the context interface.
  Core::OperationalContext* installed = &context;
  DravenelSetCurrentContext(installed);
}

ScopedRequestContext::~ScopedRequestContext() { DravenelSetCurrentContext(nullptr); }

namespace {

std::atomic<uint32_t> interruptsTaken{0};

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

uint32_t InterruptsTaken() { return interruptsTaken.load(); }

void HoldInterrupts() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TakeHeldInterrupt() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGINT)) return false;
  const sigset_t set = InterruptSet();
  // Pending for the process or this thread, and held here: taken at once.
  const struct timespec now = {0, 0};
  if (sigtimedwait(&set, nullptr, &now) != SIGINT) return false;
  ++interruptsTaken;
  return true;
}

struct InterruptToCancel::Waiter {
  RequestContext& context;
  FILE* err;
  InterruptPolicy policy;
  sigset_t blocked;
  sigset_t previous;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Waiter(RequestContext& c, FILE* e, InterruptPolicy p) : context(c), err(e), policy(p) {}

  void Run() {
    for (;;) {
      siginfo_t info {};
      if (sigwaitinfo(&blocked, &info) < 0) continue;
      // The destructor's own wake-up ends the wait; any other is the user's.
      const bool own = (info.si_code == SI_TKILL || info.si_code == SI_USER) && info.si_pid == getpid();
      if (own && stopping.load()) return;
      ++interruptsTaken;
      if (stopping.load()) continue;
      Common::Error answer;
      if (!context.Cancel(answer)) {
        if (policy == InterruptPolicy::kCount) continue;
        if (policy == InterruptPolicy::kCancelCommit) {
          // Before the commit installs its handler, or after it took it
          // away: the stop goes to the next one, past the last it is only
          // counted.
          context.CancelWhenHeard();
          std::fprintf(err, "cancelling %s\n", context.Request().c_str());
          std::fflush(err);
          continue;
        }
        const bool beforeCommit = policy == InterruptPolicy::kEndBeforeCommit;
        std::fprintf(err, beforeCommit ? "cancelled, nothing changed\n" : "interrupted\n");
        std::fflush(err);
        _exit(beforeCommit ? 1 : 130);
      }
      if (answer.Failed())
        std::fprintf(err, "cancel refused: %s\n", DescribeError(answer).c_str());
      else
        std::fprintf(err, "cancelling %s\n", context.Request().c_str());
      std::fflush(err);
    }
  }
};

InterruptToCancel::InterruptToCancel(RequestContext& context, FILE* err, InterruptPolicy policy)
    : waiter_(new Waiter(context, err, policy)) {
  sigemptyset(&waiter_->blocked);
  sigaddset(&waiter_->blocked, SIGINT);
  // Threads the plug-in starts from here on inherit the mask, so only the
  // waiter takes the signal.
  pthread_sigmask(SIG_BLOCK, &waiter_->blocked, &waiter_->previous);
  waiter_->thread = std::thread([w = waiter_] { w->Run(); });
}

InterruptToCancel::~InterruptToCancel() {
  waiter_->stopping.store(true);
  pthread_kill(waiter_->thread.native_handle(), SIGINT);
  waiter_->thread.join();
  // A SIGINT that arrived meanwhile stays pending: it is counted and
  // dropped here.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT)) {
    int signal = 0;
    sigwait(&waiter_->blocked, &signal);
    ++interruptsTaken;
  }
  pthread_sigmask(SIG_SETMASK, &waiter_->previous, nullptr);
  delete waiter_;
}

}  // namespace Host
