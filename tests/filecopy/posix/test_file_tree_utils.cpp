// Tree helpers over the local tree: stream copies, tree removal, inode
// flags, the interface's own bodies and the clocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/file.h"
#include "common/local_time.h"
#include "filecopy/file_tree_utils.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

TEST(FileTreeUtils, CopyStreamCountsAndStopsWhenFull) {
  TestSupport::TempDir tmp("posix-copy");
  WriteAll(tmp / "empty", "");
  // 10000 is twice 4096 plus 1808, so the length is no multiple of the 4096 passed to the copy.
  WriteAll(tmp / "data", std::string(10000, 'k'));
  posix_dir dir(tmp.Path());
  {
    std::unique_ptr<ri_file> source(dir.OpenFile(u"empty", false));
    std::unique_ptr<ro_file> target(dir.CreateFile(u"copy-empty", false, nullptr));
    // Starts at a value other than 0, so that the 0 expected below proves the copy sets the count
    // even when there is nothing to copy.
    uint64_t copied = 7;
    EXPECT_FALSE(CopyStreamCounted(source.get(), target.get(), copied, 4096).Failed());
    EXPECT_EQ(copied, 0u);
  }
  {
    std::unique_ptr<ri_file> source(dir.OpenFile(u"data", false));
    std::unique_ptr<ro_file> target(dir.CreateFile(u"copy", false, nullptr));
    uint64_t copied = 0;
    EXPECT_FALSE(CopyStreamCounted(source.get(), target.get(), copied, 4096).Failed());
    EXPECT_EQ(copied, 10000u);
    EXPECT_EQ(ReadAll(tmp / "copy"), std::string(10000, 'k'));
  }
  {
    std::unique_ptr<ri_file> source(dir.OpenFile(u"data", false));
    // On Linux /dev/full opens normally and fails every write with ENOSPC, which gives a full disk
    // without filling one.
    posix_dir dev("/dev");
    std::unique_ptr<ro_file> full(dev.OpenFileForWrite(u"full", true));
    ASSERT_NE(full, nullptr);
    uint64_t copied = 1;
    const Common::Error e = CopyStreamCounted(source.get(), full.get(), copied, 4096);
    EXPECT_EQ(e.Code(), Common::kErrDiskFull);
    EXPECT_EQ(e.Text(), u"The disk is full.");
    EXPECT_EQ(copied, 0u);
    EXPECT_FALSE(full->HasError()) << "the error was moved out of the target";
  }
  // With both streams null the answer is a read error, not a crash.
  EXPECT_EQ(CopyStream(nullptr, nullptr, 16).Code(), Common::kErrFileRead);
}

TEST(FileTreeUtils, RemoveDirectoryTreeLeavesWhatLinksPointAt) {
  for (const bool keepRoot : {true, false}) {
    SCOPED_TRACE(keepRoot ? "keep root" : "root too");
    TestSupport::TempDir tmp("posix-rmtree");
    const std::string root = tmp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
    WriteAll(root + "/a/b/deep", "d");
    WriteAll(root + "/top", "t");
    // Opening a fifo for reading normally blocks until a writer comes, so a removal that opened
    // each entry could hang here.
    mkfifo((root + "/a/fifo").c_str(), 0600);
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
    WriteAll(tmp / "outside/keep", "must stay");
    // The link lies inside the tree but leads to a folder beside it; a removal that followed it
    // would delete keep, which is read back at the end.
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (root + "/a/link").c_str()), 0);

    posix_dir dir(root);
    RemoveDirectoryTree(&dir, keepRoot);
    EXPECT_FALSE(dir.HasError()) << Narrow(dir.LastError().Text().c_str());
    EXPECT_EQ(Exists(root), keepRoot);
    if (keepRoot) EXPECT_EQ(RunProgram({"find", root, "-mindepth", "1"}).out, "");
    EXPECT_EQ(ReadAll(tmp / "outside/keep"), "must stay");
  }
}

TEST(FileTreeUtils, FileFlagsAreReadWithoutALock) {
  TestSupport::TempDir tmp("posix-flags");
  WriteAll(tmp / "f", "x");
  posix_dir dir(tmp.Path());
  uint32_t flags = 0xDEAD;
  const Common::Error e = GetFileFlags(&dir, u"f", flags);
  // The first call doubles as a probe: where it fails the test is skipped, so the later checks can
  // count on flags being supported.
  if (e.Failed()) GTEST_SKIP() << "no inode flags on this file system";
  // The writer stays open during the next read of the flags, which must succeed all the same.
  std::unique_ptr<ro_file> writer(dir.OpenFileForWrite(u"f", false));
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(GetFileFlags(&dir, u"f", flags).Failed());
  EXPECT_EQ(GetFileFlags(&dir, u"missing", flags).Code(), Common::kErrFileNotFound);
  EXPECT_FALSE(dir.HasError()) << "the error was moved out of the directory";
}

TEST(FileTreeUtils, InterfaceBodiesAndClocks) {
  posix_dir dir("/tmp");
  const std::pair<ri_dir*, file_identifier*> alone = dir.LocateEntry(nullptr);
  ASSERT_NE(alone.first, nullptr);
  EXPECT_EQ(alone.second, nullptr);
  // Whatever LocateEntry returns belongs to the caller, who deletes it.
  delete alone.first;
  posix_identifier id(u"x", "x");
  const std::pair<ri_dir*, file_identifier*> found = dir.LocateEntry(&id);
  ASSERT_NE(found.first, nullptr);
  ASSERT_NE(found.second, nullptr);
  EXPECT_EQ(std::u16string(found.second->GetName()), u"x");
  delete found.first;
  // The identifier passed in is a local variable, so this delete relies on LocateEntry having
  // returned a separate object.
  delete found.second;
  const std::pair<ri_dir*, void*> duplicate = dir.DuplicateWith(nullptr, 0);
  ASSERT_NE(duplicate.first, nullptr);
  EXPECT_EQ(duplicate.second, nullptr);
  delete duplicate.first;

  EXPECT_EQ(OpenNfsContainer(), nullptr);
  EXPECT_EQ(OpenSambaContainer(), nullptr);

  timeval now{};
  gettimeofday(&now, nullptr);
  const int64_t ms = CurrentTimeMs();
  // The two clocks are read one after the other, so up to five seconds between them are allowed.
  EXPECT_LE(std::llabs(ms - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000)), 5000);
  // A value cut to 32 bits could be at most 4294967295 and would fail here.
  EXPECT_GT(ms, 1700000000000LL) << "all 64 bits";

  const char* zone = getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = zone ? zone : "";
  setenv("TZ", "EET-2", 1);
  tzset();
  // In a POSIX TZ string the sign counts westward, so EET-2 is two hours ahead of UTC; the
  // expected -2 * 3600 * 1000 shows that the offset is UTC minus local time.
  EXPECT_EQ(Common::UtcOffsetMs(), -7200000);
  // An unset TZ differs from an empty one, so zone, used only as a null test, decides which to
  // restore; the last tzset makes the process take it up.
  if (zone) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
