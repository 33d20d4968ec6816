// The host's request context: its progress lines (a log line every 5 points
// or 10 s, one line rewritten on a terminal with bytes, rate and time
// left), the handler the plug-in installs, and an interrupt turned into
// that handler's Cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
// percents: a line repeats nothing, and a share that goes back starts anew.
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

TEST(RequestContextTest, PrintsALineForEachStepOfTheShare) {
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

// Away from a terminal a log gets a line when the share has grown by 5
// points or 10 s have passed, the first and the last always: a fast run of
// every whole percent leaves 21 lines, a slow one a line each 10 s.
TEST(RequestContextTest, ALogGetsALineEveryFivePointsOrTenSeconds) {
  using Clock = Host::ProgressPrinter::Clock;
  const struct {
    const char* name;
    uint32_t last;                  // percents 0..last, each one posted
    std::chrono::milliseconds gap;  // between two records
    std::string expected;
  } kCases[] = {
      {"fast", 100, std::chrono::milliseconds(100),
       [] {
         std::string all;
         for (int p = 0; p <= 100; p += 5) all += "progress " + std::to_string(p) + "% Copying volume\n";
         return all;
       }()},
      {"slow", 4, std::chrono::milliseconds(10000),
       "progress 0% Copying volume\nprogress 1% Copying volume\nprogress 2% Copying volume\n"
       "progress 3% Copying volume\nprogress 4% Copying volume\n"},
      {"between", 12, std::chrono::milliseconds(3000),
       // A point each 3 s: the first record 10 s after the last line (12 s)
       // comes before 5 more points.
       "progress 0% Copying volume\nprogress 4% Copying volume\nprogress 8% Copying volume\n"
       "progress 12% Copying volume\n"},
      {"ends_off_the_step", 98, std::chrono::milliseconds(10), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    {
      Host::ProgressPrinter printer(log, false);
      const Clock::time_point start = Clock::now();
      for (uint32_t p = 0; p <= c.last; ++p) {
        Core::ProgressRecord record;
        record.SetState(100);
        record.SetPercent(p);
        record.SetText(u"Copying volume");
        printer.Post(record, start + c.gap * p);
      }
      Core::ProgressRecord done;
      done.SetState(100);
      done.SetPercent(100);
      done.SetText(u"Copying volume");
      if (c.last < 100) printer.Post(done, start + c.gap * (c.last + 1));
    }
    const std::string seen = Contents(log);
    std::fclose(log);
    if (*c.name == 'e') {
      // 0, 5, ..., 95, then the last at 100 though only 3 points on.
      EXPECT_EQ(seen.substr(seen.rfind("progress 95%")), "progress 95% Copying volume\nprogress 100% Copying volume\n");
      EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 21);
    } else if (c.last < 100) {
      EXPECT_EQ(seen, c.expected + "progress 100% Copying volume\n");
    } else {
      EXPECT_EQ(seen, c.expected);
    }
  }
}

// On a terminal the line counts the named step's share of the work's bytes,
// their rate and the time left; without the bytes, the time left of the
// whole.
TEST(RequestContextTest, TheTerminalLineCountsBytesRateAndTimeLeft) {
  using Clock = Host::ProgressPrinter::Clock;
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const Clock::time_point start = Clock::now();
  {
    Host::ProgressPrinter printer(out, true);
    printer.SetWorkBytes(1ull << 30);
    const struct {
      uint32_t percent;  // of two steps (state 200)
      const char16_t* text;
      int64_t millis;
    } kPosts[] = {{0, u"", 0}, {100, u"Copying volume", 100}, {150, u"Copying volume", 2100},
                  {175, u"Copying volume", 3100}, {200, u"Copying volume", 4100}};
    for (const auto& p : kPosts) {
      Core::ProgressRecord record;
      record.SetState(200);
      record.SetPercent(p.percent);
      record.SetText(p.text);
      printer.Post(record, start + std::chrono::milliseconds(p.millis));
    }
  }
  {
    Host::ProgressPrinter printer(out, true);
    for (const auto& [percent, millis] : {std::pair<uint32_t, int64_t>{0, 0}, {25, 30000}}) {
      Core::ProgressRecord record;
      record.SetPercent(percent);
      printer.Post(record, start + std::chrono::milliseconds(millis));
    }
  }
  EXPECT_EQ(Contents(out),
            "\rprogress 0%\033[K\rprogress 50% Copying volume: 0 MiB of 1024 MiB\033[K"
            "\rprogress 75% Copying volume: 512 MiB of 1024 MiB, 256 MiB/s, 2 s left\033[K"
            "\rprogress 87% Copying volume: 768 MiB of 1024 MiB, 256 MiB/s, 1 s left\033[K"
            "\rprogress 100% Copying volume: 1024 MiB of 1024 MiB, 256 MiB/s\033[K\n"
            "\rprogress 0%\033[K\rprogress 25%: 1 min 30 s left\033[K\n");
  std::fclose(out);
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
