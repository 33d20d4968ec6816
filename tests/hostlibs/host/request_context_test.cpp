// The host's request context: one progress line per record, the handler the
// plug-in installs, and an interrupt turned into that handler's Cancel.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/progress.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/host/request_context.h"

namespace {

std::string Contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return out;
}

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

TEST(RequestContextTest, PrintsOneLinePerProgressRecord) {
  FILE* progress = std::tmpfile();
  ASSERT_NE(progress, nullptr);
  Host::RequestContext context("DiskManagerEx.Perform", 5, progress);
  struct Case {
    uint32_t percent;
    uint32_t state;
    std::u16string text;
  } cases[] = {{0, 200, u"Creating partition"}, {150, 200, u""}, {200, 200, u"Verschieben \u00fcber"}};
  for (const Case& c : cases) {
    Core::ProgressRecord record;
    record.SetPercent(c.percent);
    record.SetState(c.state);
    record.SetText(c.text);
    context.PostProgress(record);
  }
  EXPECT_EQ(Contents(progress),
            "progress 0/200 Creating partition\nprogress 150/200\nprogress 200/200 Verschieben \xc3\xbc" "ber\n");
  EXPECT_EQ(context.PostedCount(), 3u);
  EXPECT_EQ(context.GetVersion(), 5u);
  std::fclose(progress);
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
