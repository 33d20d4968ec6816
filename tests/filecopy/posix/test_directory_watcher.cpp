// Change notices of local directories, waited for with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

// The counters belong to the test, not to the sink, so they can still be read once the sink is
// deleted.
class CountingSink : public i_dir::notification {
 public:
  explicit CountingSink(std::atomic<int>& calls, std::atomic<int>& alive) : calls_(calls), alive_(alive) {
    ++alive_;
  }
  ~CountingSink() override { --alive_; }
  void OnChange(i_dir& changed) override {
    path = Narrow(changed.GetPath());
    if (during) during(changed);
    // The count rises last: a test that sees the new value knows that path is set and that during
    // has returned.
    ++calls_;
  }
  std::string path;
  std::function<void(i_dir&)> during;

 private:
  std::atomic<int>& calls_;
  std::atomic<int>& alive_;
};

// The condition is tested before the deadline, so one that already holds returns true without
// sleeping.
bool WaitFor(const std::function<bool()>& done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Long enough for several polls of one armed directory.
void SeveralPolls() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

}  // namespace

TEST(DirectoryWatcher, OneNoticePerArming) {
  TestSupport::TempDir tmp("posix-watch");
  std::atomic<int> calls{0}, alive{0};
  auto* sink = new CountingSink(calls, alive);
  posix_dir dir(tmp.Path());
  dir.EnableNotification(sink);
  // The test gives up its own reference only after the directory has been given the sink; released
  // earlier, the sink could be gone before it was handed over.
  sink->Release();
  ASSERT_FALSE(dir.HasError());
  // The first look only sets the baseline; a change after it is told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  WriteAll(tmp / "one", "1");
  ASSERT_TRUE(WaitFor([&] { return calls == 1; })) << "no notice of the first file";
  WriteAll(tmp / "two", "2");
  SeveralPolls();
  EXPECT_EQ(calls, 1) << "a second change before the rearming is held back";
  dir.RearmNotification();
  EXPECT_TRUE(WaitFor([&] { return calls == 2; })) << "the held change comes after the rearming";
  dir.EnableNotification(nullptr);
  // Checked without waiting: the sink must be gone by the time EnableNotification(nullptr)
  // returns.
  EXPECT_EQ(alive, 0) << "withdrawing releases the sink";
}

TEST(DirectoryWatcher, RemovedAndRecreatedDirectory) {
  TestSupport::TempDir tmp("posix-watch-gone");
  const std::string watched = tmp / "w";
  ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
  std::atomic<int> calls{0}, alive{0};
  auto* sink = new CountingSink(calls, alive);
  // One arming gives one notice, so each notice rearms from inside itself; otherwise the removal
  // would use up the arming and the new directory would go untold.
  sink->during = [](i_dir& changed) { changed.RearmNotification(); };
  {
    posix_dir dir(watched);
    dir.EnableNotification(sink);
    sink->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(rmdir(watched.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return calls >= 1; })) << "the removal is a change";
    // The count is taken here, not assumed to be 1, because the rearming inside the notice allows
    // further ones.
    const int afterRemoval = calls;
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    EXPECT_TRUE(WaitFor([&] { return calls > afterRemoval; })) << "the new directory is a change";
    EXPECT_EQ(sink->path, watched + "/");
  }
  // The sink may outlive the directory's destructor for a moment, hence the wait; from here on the
  // sink pointer must not be used.
  EXPECT_TRUE(WaitFor([&] { return alive == 0; })) << "the owner's end frees the sink";
}

TEST(DirectoryWatcher, WithdrawingFromInsideTheNotice) {
  TestSupport::TempDir tmp("posix-watch-inside");
  std::atomic<int> calls{0}, alive{0};
  auto* sink = new CountingSink(calls, alive);
  auto owner = std::make_unique<posix_dir>(tmp.Path());
  posix_dir* raw = owner.get();
  std::atomic<bool> withdrawn{false};
  sink->during = [&](i_dir& changed) {
    // The sink is withdrawn twice from within its own notice, through the object passed in and
    // through the owner, and the second call must cope with there being nothing left to withdraw.
    changed.EnableNotification(nullptr);
    raw->EnableNotification(nullptr);
    // Set after both calls, so seeing it also proves that neither of them blocked waiting for the
    // running notice to end.
    withdrawn = true;
  };
  owner->EnableNotification(sink);
  sink->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  WriteAll(tmp / "x", "x");
  ASSERT_TRUE(WaitFor([&] { return withdrawn.load(); }));
  EXPECT_TRUE(WaitFor([&] { return alive == 0; }));
  // Rearming with no sink must stay without effect: the write of y leaves the count at 1.
  owner->RearmNotification();
  WriteAll(tmp / "y", "y");
  SeveralPolls();
  EXPECT_EQ(calls, 1);
  owner.reset();
}

TEST(DirectoryWatcher, ANewSinkReplacesTheOld) {
  TestSupport::TempDir tmp("posix-watch-replace");
  std::atomic<int> calls{0}, alive{0};
  posix_dir dir(tmp.Path());
  auto* first = new CountingSink(calls, alive);
  dir.EnableNotification(first);
  first->Release();
  auto* second = new CountingSink(calls, alive);
  dir.EnableNotification(second);
  second->Release();
  // Both sinks share one counter, so 1 means that the second lives and the first is already
  // deleted.
  EXPECT_EQ(alive, 1) << "the first sink was released";
  dir.EnableNotification(nullptr);
  EXPECT_EQ(alive, 0);
}
