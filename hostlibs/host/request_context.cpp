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

struct InterruptToCancel::Waiter {
  RequestContext& context;
  FILE* err;
  sigset_t blocked;
  sigset_t previous;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Waiter(RequestContext& c, FILE* e) : context(c), err(e) {}

  void Run() {
    for (;;) {
      int signal = 0;
      if (sigwait(&blocked, &signal) != 0) continue;
      if (stopping.load()) return;
      Common::Error answer;
      if (!context.Cancel(answer)) {
        std::fprintf(err, "interrupted\n");
        std::fflush(err);
        _exit(130);
      }
      if (answer.Failed())
        std::fprintf(err, "cancel refused: %s\n", DescribeError(answer).c_str());
      else
        std::fprintf(err, "cancelling %s\n", context.Request().c_str());
      std::fflush(err);
    }
  }
};

InterruptToCancel::InterruptToCancel(RequestContext& context, FILE* err) : waiter_(new Waiter(context, err)) {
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
  // A SIGINT that arrived meanwhile stays pending and is dropped here.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT)) {
    int signal = 0;
    sigwait(&waiter_->blocked, &signal);
  }
  pthread_sigmask(SIG_SETMASK, &waiter_->previous, nullptr);
  delete waiter_;
}

}  // namespace Host
