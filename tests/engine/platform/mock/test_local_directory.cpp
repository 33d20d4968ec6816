// The folders of the local file tree the mock computer uses: paths joined
// by the tree's rules, the scratch folder's removal and the polling watch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/local_directory.h"
#include "tests/engine/platform/mock/mock_test_support.h"
#include "tests/support/process.h"

namespace {

using Fdisk::Platform::LocalDirectory;

TEST(LocalDirectory, NamesAreJoinedToTheFoldersPathByTheTreesRules) {
  TestSupport::TempDir dir;
  const std::shared_ptr<LocalDirectory> folder = LocalDirectory::Open(dir.Path());
  ASSERT_TRUE(folder);
  // The expected paths build on the folder's own spelling of its path, so the cases hold even if
  // Open rewrites the path it was given.
  const std::string base = folder->GetPath();
  struct Case {
    const char* name;
    std::string joined;
  };
  // An empty name means the folder itself, and an absolute name ignores the base. A ".." at the
  // root stays there: "/a/../.." goes to "/a", then "/", then "/" again.
  const std::vector<Case> cases{
      {"a", base + "/a"},
      {"./a//b/", base + "/a/b"},
      {"a/../b", base + "/b"},
      {".", base},
      {"", base},
      {"/etc/x", "/etc/x"},
      {"/a/../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder->Join(c.name), c.joined) << c.name;

  // Open reports failure by an empty pointer, so callers must test the result before use.
  EXPECT_FALSE(LocalDirectory::Open(dir / "missing"));
  MockTest::WriteFile(dir / "file", "x");
  EXPECT_FALSE(LocalDirectory::Open(dir / "file")) << "a file is no folder";
  ASSERT_TRUE(LocalDirectory::OpenTemp());
  EXPECT_EQ(LocalDirectory::OpenTemp()->GetPath(), "/tmp");
  // A relative path is taken from the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::shared_ptr<LocalDirectory> here = LocalDirectory::Open(".");
  ASSERT_TRUE(here);
  EXPECT_EQ(here->GetPath(), std::string(cwd));
}

TEST(LocalDirectory, AScratchTreeIsMadeAndRemovedWithEverythingInIt) {
  TestSupport::TempDir dir;
  const std::shared_ptr<LocalDirectory> folder = LocalDirectory::Open(dir.Path());
  ASSERT_TRUE(folder);
  ASSERT_FALSE(folder->CreateDirectory("tree").Failed());
  EXPECT_EQ(folder->CreateDirectory("tree").Code(), 0x4000Au) << "it exists";
  const std::shared_ptr<LocalDirectory> tree = folder->OpenDirectory("tree");
  ASSERT_TRUE(tree);
  ASSERT_FALSE(tree->CreateDirectory("inner").Failed());
  // A file one level down makes "inner" non-empty, so the removal has to descend before it can
  // remove that folder.
  MockTest::WriteFile(tree->Join("inner/deep"), "x");
  MockTest::WriteFile(tree->Join("top"), "y");
  // A link is removed, never followed.
  MockTest::WriteFile(dir / "outside", "z");
  std::filesystem::create_symlink(dir / "outside", tree->Join("link"));
  // This link leads back to the parent of the tree, so following it would delete "outside" and
  // come round to the tree again.
  std::filesystem::create_directory_symlink(dir.Path(), tree->Join("dirlink"));

  // Zero stands for an entry that does not exist.
  EXPECT_EQ(tree->GetModificationTime("missing"), 0u);
  EXPECT_NE(tree->GetModificationTime("top"), 0u);
  ASSERT_FALSE(tree->DeleteFile("top").Failed());
  EXPECT_EQ(tree->DeleteFile("top").Code(), 0x40008u);

  // With true the folder itself stays and only its contents go; with false the folder goes too,
  // and a second call then answers 0x40008, as DeleteFile does for a missing file.
  ASSERT_FALSE(tree->RemoveTree(true).Failed());
  EXPECT_TRUE(std::filesystem::is_empty(tree->GetPath()));
  ASSERT_FALSE(tree->RemoveTree(false).Failed());
  EXPECT_FALSE(std::filesystem::exists(tree->GetPath()));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
  EXPECT_EQ(tree->RemoveTree(false).Code(), 0x40008u);
}

// Counts the changes and continues the watch only when told to.
struct Receiver : Fdisk::Platform::DirectoryWatchReceiver {
  // The watch's thread runs this while the test waits, so the mutex guards both count and path. It
  // is still held during ContinueWatching, which must not call back in here on the same thread.
  void OnDirectoryChanged(Fdisk::Platform::WatchedDirectory& directory) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++count;
    path = directory.GetPath();
    if (continuing) directory.ContinueWatching();
    changed.notify_all();
  }
  // The count is a running total, so a change delivered before the wait begins still satisfies it.
  // False means 30 seconds passed without enough changes.
  bool WaitFor(int expected) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= expected; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool continuing = true;
  std::string path;
};

TEST(DirectoryWatch, EachChangeOfAnEntryIsDeliveredOnTheWatchsThread) {
  TestSupport::TempDir dir;
  MockTest::WriteFile(dir / "watched", "x");
  // Declared before the watch so that it is destroyed after it, since the watch keeps calling it.
  Receiver receiver;
  Fdisk::Platform::DirectoryWatch watch(dir.Path(), receiver, std::chrono::milliseconds(20));
  MockTest::WriteFile(dir / "new", "x");
  // Each change is awaited before the next is made; otherwise one 20 ms poll could see two changes
  // and deliver them as one.
  ASSERT_TRUE(receiver.WaitFor(1));
  EXPECT_EQ(receiver.path, dir.Path());
  // Only the time of an existing entry changes here, no name, so the watch has to compare times as
  // well.
  MockTest::SetTime(dir / "watched", 1000000);
  ASSERT_TRUE(receiver.WaitFor(2));
  std::filesystem::remove(dir / "new");
  ASSERT_TRUE(receiver.WaitFor(3));
}

}  // namespace
