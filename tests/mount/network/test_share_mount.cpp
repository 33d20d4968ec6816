// The mount object behind a share's directories: one mount for many first
// users, the idle unmount retried after a refusal, and "DMNT" refused
// while the share stays mounted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mount/network/share_mount.h"
#include "tests/mount/network/net_servers.h"

namespace {

class CountingMount final : public Network::ShareMountable {
 public:
  CountingMount() : Network::ShareMountable("/nonexistent/point", "nfs") {}
  ~CountingMount() override { Teardown(); }
  bool Mount() override {
    ++mounts;
    return true;
  }
  bool Unmount() override {
    if (++unmounts <= refusals) {
      SetError(Common::Error(COMMON_LINE_TAG, 0x4000B, u"The drive is not ready."));
      return false;
    }
    return true;
  }
  rio_dir* OpenParentDirectory() override { return nullptr; }
  i_dir::iterator* GetRootIterator() override { return nullptr; }
  std::atomic<int> mounts{0};
  std::atomic<int> unmounts{0};
  int refusals = 0;
};

TEST(ShareMountObject, ManyFirstUsersMountOnceAndARefusedIdleUnmountIsTriedAgain) {
  CountingMount mount;
  mount.refusals = 1;
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&] {
      Common::Error e;
      ASSERT_TRUE(mount.Acquire(e));
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(mount.mounts.load(), 1);
  uint32_t dmnt = ControlCode('D', 'M', 'N', 'T');
  mount.Control(&dmnt);  // refused once: still mounted, so busy
  EXPECT_EQ(mount.TakeError().Code(), 0x40010u);
  for (int i = 0; i < 8; ++i) mount.Release();
  EXPECT_TRUE(NetTest::WaitUntil([&] { return !mount.IsMounted(); }, std::chrono::seconds(10)))
      << "not unmounted within 10 s of the last user";
  EXPECT_GE(mount.unmounts.load(), 2);
}

// A share whose unmount is refused as its mount object goes stays mounted:
// the object goes without a second try through a class already gone.
TEST(ShareMountObject, GoingWhileTheUnmountIsRefusedEndsCleanly) {
  struct Row {
    const char* what;
    int refusals;
    int unmountsAfter;
  };
  const Row rows[] = {{"refused", 1000, 1}, {"accepted", 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> unmounts{0};
    {
      struct Observed final : public Network::ShareMountable {
        explicit Observed(std::atomic<int>& counter, int refusals)
            : Network::ShareMountable("/nonexistent/point", "cifs"), counter_(counter), refusals_(refusals) {}
        ~Observed() override { Teardown(); }
        bool Mount() override { return true; }
        bool Unmount() override { return ++counter_ > refusals_; }
        rio_dir* OpenParentDirectory() override { return nullptr; }
        i_dir::iterator* GetRootIterator() override { return nullptr; }
        std::atomic<int>& counter_;
        int refusals_;
      } mount(unmounts, row.refusals);
      Common::Error e;
      ASSERT_TRUE(mount.Acquire(e));
    }
    // Held to the end: the idle watcher never unmounted it first.
    EXPECT_EQ(unmounts.load(), row.unmountsAfter);
  }
}

}  // namespace
