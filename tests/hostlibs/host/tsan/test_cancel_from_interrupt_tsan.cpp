// Ctrl-C reaches a running commit through the host's interrupt thread and
// the disk manager's cancel handler: the flag the one writes and the other
// polls is shared without a data race.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/cancel_flag.h"
#include "component/diskmanager/cancel_handler.h"
#include "hostlibs/host/request_context.h"

namespace {

TEST(CancelFromInterrupt, TheCommitSeesTheHostsCancelWithoutARace) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  Host::RequestContext context("DiskManagerEx.Perform");
  DiskManagementEx::CancelHandler handler(&context);
  uint64_t polls = 0;
  {
    // Set up first, so the thread below inherits the blocked interrupt.
    Host::InterruptToCancel interrupt(context, err);
    // Stands for the commit: it reads the flag the way the API does between
    // its steps, until the host's request arrives.
    std::atomic<bool> started{false};
    std::thread commit([&] {
      started = true;
      while (!Common::CancelRequested(handler.Flag())) ++polls;
    });
    while (!started) std::this_thread::yield();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    commit.join();
  }
  EXPECT_TRUE(handler.IsCanceled());
  std::fclose(err);
}

}  // namespace
