#pragma once
// Shared pieces of the browse-tree tests: a mountable that counts its mounts
// over a plain folder, a clock the idle watcher reads that the test moves
// on, polling with a deadline, and device-table images.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/hallorn/hallorn.h"
#include "mount/unixtree/container_tree.h"
#include "mount/unixtree/mountable.h"
#include "mount/unixtree/mounted_dir.h"
#include "tests/support/process.h"

namespace UnixTreeTest {

inline std::atomic<int64_t>& TestClockValue() {
  static std::atomic<int64_t> value{1000LL * 1000000000LL + 100000000LL};
  return value;
}
inline int64_t TestClock() { return TestClockValue().load(); }
inline void AdvanceClock(double seconds) {
  TestClockValue().fetch_add(static_cast<int64_t>(seconds * 1e9));
}

// Installs the test clock for the scope.
struct ScopedTestClock {
  ScopedTestClock() { UnixTree::SetIdleClock(&TestClock); }
  ~ScopedTestClock() { UnixTree::SetIdleClock(nullptr); }
};

inline bool WaitFor(const std::function<bool()>& done, int seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Mounted means: the folder is served as it is.
class CountingMountable : public UnixTree::Mountable {
 public:
  explicit CountingMountable(const std::string& folder) : Mountable(false) { SetMountDirectory(folder); }
  ~CountingMountable() override { Shutdown(); }
  bool Mount() override {
    ++mounts;
    return !failMount.load();
  }
  bool Unmount() override {
    ++unmountAttempts;
    if (busyUnmounts.load() > 0) {
      --busyUnmounts;
      return false;
    }
    ++unmounts;
    return true;
  }
  i_dir* OpenParent() override { return nullptr; }
  i_dir::iterator* GetParentIterator() override { return nullptr; }
  // Keeps the folder: the test owns it.
  void Forget() { SetMountDirectory(std::string()); }

  std::atomic<int> mounts{0}, unmounts{0}, unmountAttempts{0}, busyUnmounts{0};
  std::atomic<bool> failMount{false};
};

inline std::vector<std::u16string> Names(i_dir& dir) {
  std::vector<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  for (; it && !it->HasError(); it->Next()) names.push_back(it->GetName());
  return names;
}

inline std::string MakeSparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
  return path;
}

inline void InitTable() {
  DeviceTable::InitCode code;
  DeviceTable::Initialize(code);
  ASSERT_NE(DeviceTable::instance(), nullptr);
}

inline void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The probe of the Linux boot media (asked once per process) answers yes for the scope.
struct ScopedMedia {
  explicit ScopedMedia(bool on) {
    if (!on) {
      unsetenv("CORVANE_PROBE_ROOT");
      return;
    }
    // The media: the program's link to busybox and the kernel's word.
    const std::string root = dir.Path();
    for (const char* part : {"/bin", "/proc"}) mkdir((root + part).c_str(), 0755);
    WriteText(root + "/bin/busybox", "#!busybox\n");
    EXPECT_EQ(symlink("busybox", (root + "/bin/quorvel").c_str()), 0);
    WriteText(root + "/proc/cmdline", "quiet media_for_linux\n");
    setenv("CORVANE_PROBE_ROOT", root.c_str(), 1);
  }
  ~ScopedMedia() { unsetenv("CORVANE_PROBE_ROOT"); }
  TestSupport::TempDir dir;
};

}  // namespace UnixTreeTest
