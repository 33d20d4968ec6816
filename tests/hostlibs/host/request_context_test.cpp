// The host's request context: one progress line per whole percent, the handler the
// plug-in installs, and an interrupt turned into that handler's Cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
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

}  // namespace
