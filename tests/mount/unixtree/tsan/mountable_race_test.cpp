// The mountable's use count, its idle watcher and "DMNT" racing, built with
// ThreadSanitizer: acquirers, a dismounter and a clock that runs on, side by
// side; the sanitizer reports any unguarded access, and at the end no use is
// left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/file.h"
#include "mount/unixtree/mountable.h"

namespace {

std::atomic<int64_t>& ClockValue() {
  static std::atomic<int64_t> value{1'000'000'000'000};
  return value;
}
int64_t Clock() { return ClockValue().load(); }

class CountingMountable : public UnixTree::Mountable {
 public:
  explicit CountingMountable(const std::string& folder) : Mountable(false) { SetMountDirectory(folder); }
  ~CountingMountable() override {
    Shutdown();
  }
  bool Mount() override {
    ++mounts;
    return true;
  }
  bool Unmount() override {
    ++unmounts;
    return true;
  }
  i_dir* OpenParent() override { return nullptr; }
  i_dir::iterator* GetParentIterator() override { return nullptr; }
  // The test owns the folder.
  void Forget() { SetMountDirectory(std::string()); }

  std::atomic<int> mounts{0}, unmounts{0};
};

TEST(MountableRace, DismountTheWatcherAndAcquisitionsSideBySide) {
  char pattern[] = "/tmp/corvane-mountable-race-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  UnixTree::SetIdleClock(&Clock);
  {
    CountingMountable m(pattern);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        while (!stop.load())
          if (m.Acquire()) m.Release();
      });
    threads.emplace_back([&] {
      uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
      while (!stop.load()) m.Control(request);
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        ClockValue().fetch_add(500'000'000);
        std::this_thread::yield();
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.mounts.load() <= 50 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(m.mounts.load(), 50);
    EXPECT_EQ(m.UseCount(), 0);
    m.Forget();
  }
  UnixTree::SetIdleClock(nullptr);
  rmdir(pattern);
}

}  // namespace
