// The host's request context: one progress line per whole percent, the handler the
// plug-in installs, and an interrupt turned into that handler's Cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/progress.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/host/request_context.h"
#include "tests/hostlibs/host/host_test_files.h"

namespace {

using HostTest::Contents;

class CountingHandler : public Core::OperationalHandler {
 public:
  Common::Error Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancels_;
    changed_.notify_all();
    return Common::Error();
  }
  Common::Error Signal() override { return Common::Error(); }

  // Waits for the first cancel; the bound only stops a broken run.
  bool WaitForCancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return cancels_ > 0; });
  }
  int Cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int cancels_ = 0;
};

struct ProgressCase {
  uint32_t percent;
  uint32_t state;
  std::u16string text;
};

// The engine posts a step's state twice, and more records than whole
// percents: each whole percent is one line, once.
const ProgressCase kProgress[] = {{0, 200, u"Creating partition"}, {0, 200, u"Creating partition"},
                                  {150, 200, u""},                  {151, 200, u""},
                                  {151, 200, u"other text, same percent"}, {200, 200, u"Verschieben \u00fcber"},
                                  {200, 200, u"Verschieben \u00fcber"},   {7, 0, u"no state"}};

void Post(Host::RequestContext& context) {
  for (const ProgressCase& c : kProgress) {
    Core::ProgressRecord record;
    record.SetPercent(c.percent);
    record.SetState(c.state);
    record.SetText(c.text);
    context.PostProgress(record);
  }
}

TEST(RequestContextTest, PrintsOneLinePerWholePercentStep) {
  FILE* progress = std::tmpfile();
  ASSERT_NE(progress, nullptr);
  {
    Host::RequestContext context("DiskManagerEx.Perform", 5, progress);
    Post(context);
    EXPECT_EQ(context.PostedCount(), 8u);
    EXPECT_EQ(context.GetVersion(), 5u);
  }
  EXPECT_EQ(Contents(progress),
            "progress 0% Creating partition\nprogress 75%\nprogress 100% Verschieben \xc3\xbc" "ber\n"
            "progress 7% no state\n");
  std::fclose(progress);
}

// On a terminal the line is rewritten in place and ended once, when the
// request's context goes.
TEST(RequestContextTest, RewritesOneLineOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Raw: the terminal hands the bytes on as written.
  struct termios mode;
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
  FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  {
    Host::RequestContext context("DiskManagerEx.Perform", 5, terminal);
    Post(context);
  }
  std::fclose(terminal);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
  close(master);
  EXPECT_EQ(seen,
            "\rprogress 0% Creating partition\033[K\rprogress 75%\033[K\rprogress 75% other text, same percent\033[K"
            "\rprogress 100% Verschieben \xc3\xbc" "ber\033[K\rprogress 7% no state\033[K\n");
}

TEST(RequestContextTest, KeepsTheHandlerAndCancelsThroughIt) {
  Host::RequestContext context("DiskManagerEx.Perform");
  CountingHandler handler;
  Common::Error answer;
  EXPECT_FALSE(context.Cancel(answer));
  context.SetHandler(&handler);
  EXPECT_EQ(context.Handler(), &handler);
  EXPECT_TRUE(context.Cancel(answer));
  EXPECT_EQ(handler.Cancels(), 1);
  context.SetHandler(nullptr);
  EXPECT_FALSE(context.Cancel(answer));
  EXPECT_EQ(handler.Cancels(), 1);
}

TEST(RequestContextTest, InstalledOnTheCallingThreadOnly) {
  Host::RequestContext context("DiskManagerEx.GetView");
  void* current = &context;
  EXPECT_FALSE(CurrentOperationalContext(&current, 1));
  {
    Host::ScopedRequestContext installed(context);
    ASSERT_TRUE(CurrentOperationalContext(&current, 1));
    EXPECT_EQ(static_cast<Core::OperationalContext*>(current), &context);
  }
  EXPECT_FALSE(CurrentOperationalContext(&current, 1));
}

TEST(RequestContextTest, InterruptAsksTheHandlerToCancel) {
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  Host::RequestContext context("DiskManagerEx.Perform");
  CountingHandler handler;
  context.SetHandler(&handler);
  {
    Host::InterruptToCancel interrupt(context, err);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(handler.WaitForCancel());
  }
  EXPECT_EQ(handler.Cancels(), 1);
  EXPECT_EQ(Contents(err), "cancelling DiskManagerEx.Perform\n");
  std::fclose(err);
}

// The host's state folder is a second face of the context, found by the
// cross-cast the plug-in makes; it starts as the default folder.
TEST(RequestContextTest, OffersTheStateFolderThroughItsOwnFace) {
  Host::RequestContext context("DiskManagerEx.Perform");
  Core::OperationalContext* seen = &context;
  auto* source = dynamic_cast<Core::StateFolderSource*>(seen);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetStateFolder(), Common::Resume::kDefaultFolder);
  context.SetStateFolder("/tmp/elsewhere");
  EXPECT_EQ(source->GetStateFolder(), "/tmp/elsewhere");
}

// A commit's interrupt before the plug-in installed its handler, or between
// two handlers, reaches the next one; one past the last is only counted and
// never ends the program.
TEST(RequestContextTest, ACommitsInterruptReachesTheHandlerInstalledNext) {
  // The waiter's line comes through a pipe: once it is read, the waiter
  // has taken the stop in.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* err = fdopen(ends[1], "w");
  ASSERT_NE(err, nullptr);
  Host::RequestContext context("DiskManagerEx.Perform");
  CountingHandler handler;
  const uint32_t before = Host::InterruptsTaken();
  std::string said;
  {
    Host::InterruptToCancel interrupt(context, err, Host::InterruptPolicy::kCancelCommit);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    struct pollfd wait = {ends[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&wait, 1, 60000) == 1) {
      char buffer[128];
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(said, "cancelling DiskManagerEx.Perform\n");
    EXPECT_EQ(handler.Cancels(), 0);
    context.SetHandler(&handler);
    EXPECT_EQ(handler.Cancels(), 1);
    EXPECT_TRUE(context.CancelAsked());
    context.SetHandler(nullptr);
  }
  EXPECT_EQ(handler.Cancels(), 1);
  EXPECT_EQ(Host::InterruptsTaken(), before + 1);
  std::fclose(err);
  close(ends[0]);

  Host::RequestContext after("DiskManagerEx.GetView");
  {
    Host::InterruptToCancel interrupt(after, stderr, Host::InterruptPolicy::kCount);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Host::InterruptsTaken() == before + 1 && std::chrono::steady_clock::now() < deadline) usleep(1000);
  }
  EXPECT_EQ(Host::InterruptsTaken(), before + 2);
}

}  // namespace
