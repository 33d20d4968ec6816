// Local files: errors provoked for real, the whole-file locks, full disks
// and file-size limits, seeks and the inode and sector control requests.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/file.h"
#include "filecopy/posix/posix_dir.h"
#include "filecopy/posix/posix_file.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

// A python3 child holding fcntl write locks on the file until it is
// stopped; ready once it has said so.
class LockHolder {
 public:
  // Forks a child that locks the file and then creates the marker, and polls for that marker every
  // 10 ms for at most 30 seconds. The holder has to be another process, because fcntl locks belong
  // to a process and never conflict with its own requests.
  explicit LockHolder(const std::string& path, const std::string& marker) {
    pid_ = fork();
    if (pid_ == 0) {
      // The marker is created after lockf has returned, so seeing it proves the lock is held. The
      // long sleep keeps the process alive, as its locks go when it ends.
      const std::string script = "import fcntl,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX)\n"
                                 "open(sys.argv[2],'w').close()\ntime.sleep(600)\n";
      execlp("python3", "python3", "-c", script.c_str(), path.c_str(), marker.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from going on as a second copy of the
      // test run.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = Exists(marker);
  }
  ~LockHolder() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

TEST(PosixFile, OpeningErrorsNameThePath) {
  TestSupport::TempDir tmp("posix-file-errors");
  WriteAll(tmp / "plain", "x");
  posix_dir dir(tmp.Path());
  struct Case {
    const char16_t* name;
    uint32_t code;
    int err;
  };
  // The second name passes through a regular file as if it were a folder, so the system answers
  // ENOTDIR and the general open error is expected, not the not-found one.
  const Case cases[] = {
      {u"missing", Common::kErrFileNotFound, ENOENT},
      {u"plain/below", Common::kErrFileOpen, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    std::unique_ptr<ri_file> file(dir.OpenFile(c.name, false));
    EXPECT_EQ(file, nullptr);
    // A failed open returns null and leaves its error in the directory object: code and path on
    // the outer error, the errno value on its reason.
    const Common::Error e = dir.TakeError();
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(PathParam(e), tmp / Narrow(c.name));
    EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(c.err));
  }
  dir.CreateDirectory(u"plain", nullptr);
  const Common::Error exists = dir.TakeError();
  EXPECT_EQ(exists.Code(), Common::kErrFileExists);
  EXPECT_EQ(exists.Reason().GetNumberParam("code"), static_cast<uint64_t>(EEXIST));
}

TEST(PosixFile, ReadsSeeksAndEnds) {
  TestSupport::TempDir tmp("posix-file-seek");
  WriteAll(tmp / "data", std::string(3000, 'q'));
  posix_dir dir(tmp.Path());
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(u"data", false));
  ASSERT_NE(file, nullptr);
  file->Seek(1000);
  EXPECT_EQ(file->Tell(0), 1000u);
  EXPECT_EQ(file->SeekEnd(0), 3000u);
  char buffer[16];
  // Starting at 99 shows that Read stores the count itself: at the end of the file it gives 0
  // bytes and no error.
  uint32_t count = 99;
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), 3000u);
  // Range locks of a file locked whole at open ask nothing of the system.
  file->LockShared(0, 10, false);
  file->LockExclusive(0, 10, false);
  file->Unlock(0, 10);
  EXPECT_FALSE(file->HasError());
}

TEST(PosixFile, FullDiskIsAShortWrite) {
  posix_dir dev("/dev");
  // Every write to /dev/full fails with ENOSPC, so no disk has to be filled. The failure shows
  // only as a count of 0, so a caller must compare the count with what it asked for.
  std::unique_ptr<ro_file> full(dev.OpenFileForWrite(u"full", true));
  ASSERT_NE(full, nullptr) << Narrow(dev.LastError().Text().c_str());
  const std::string block(4096, 'z');
  uint32_t count = 1;
  full->Write(block.data(), static_cast<uint32_t>(block.size()), count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(full->HasError());
}

TEST(PosixFile, FileSizeLimitIsAShortWrite) {
  TestSupport::TempDir tmp("posix-file-fsize");
  // The size limit binds a whole process, so a child takes it on. It reports by exit status, since
  // a gtest failure recorded in the child would not reach the parent.
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit = {5000, 5000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    posix_dir dir(tmp.Path());
    std::unique_ptr<rio_file> file(dir.CreateFile(u"big", false, nullptr));
    if (!file) _exit(11);
    const std::string block(8192, 'b');
    uint32_t count = 0;
    // Of the 8192 bytes 5000 fit under the limit, and that count is to come back without an error.
    // Writing past the limit can raise SIGXFSZ, which kills a process by default, hence the
    // parent's check for a normal exit.
    file->Write(block.data(), static_cast<uint32_t>(block.size()), count);
    if (file->HasError()) _exit(12);
    _exit(count == 5000 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(tmp / "big").size(), 5000u);
}

TEST(PosixFile, AFileLockedElsewhereIsNotTruncated) {
  TestSupport::TempDir tmp("posix-file-lock");
  WriteAll(tmp / "held", "precious contents");
  LockHolder holder(tmp / "held", tmp / "locked");
  ASSERT_TRUE(holder.Ready()) << "python3 did not take the lock";
  posix_dir dir(tmp.Path());
  // Creating over an existing file would empty it, so the lock has to be won before anything is
  // truncated. The refusal is access denied outside, with the lock failure as its reason.
  std::unique_ptr<rio_file> file(dir.CreateFile(u"held", false, nullptr));
  EXPECT_EQ(file, nullptr);
  const Common::Error e = dir.TakeError();
  EXPECT_EQ(e.Code(), Common::kErrAccessDenied);
  EXPECT_EQ(e.Reason().Code(), Common::kErrFileLock);
  EXPECT_EQ(ReadAll(tmp / "held"), "precious contents");

  // Asked to lock by range itself, the caller gets the file and the lock
  // failure on its own call.
  std::unique_ptr<rio_file> ranged(dir.OpenFileReadWrite(u"held", true));
  ASSERT_NE(ranged, nullptr);
  // The holder's lock covers the whole file, so even bytes 0 to 3 collide with it.
  ranged->LockExclusive(0, 4, false);
  EXPECT_EQ(ranged->TakeError().Code(), Common::kErrFileLock);
}

TEST(PosixFile, InodeFlagsChangeOnlyTheCarriedBits) {
  TestSupport::TempDir tmp("posix-file-flags");
  WriteAll(tmp / "f", "x");
  posix_dir dir(tmp.Path());
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(u"f", true));
  ASSERT_NE(file, nullptr);
  InodeFlagsRequest get = {ControlCode('G', 'U', 'F', 'L'), 0};
  file->Control(&get);
  if (file->HasError()) GTEST_SKIP() << "the file system keeps no inode flags here";
  const uint32_t before = get.flags;
  // no-dump (0x40) and no-atime (0x80) are carried; extents (0x80000) is not.
  InodeFlagsRequest set = {ControlCode('S', 'U', 'F', 'L'), 0x40u | 0x80u};
  file->Control(&set);
  ASSERT_FALSE(file->HasError()) << Narrow(file->LastError().Text().c_str());
  file->Control(&get);
  // The mask drops bits 0 to 7 and 15 to 17 and keeps the others. If before is 0x80000, this
  // expects 0x800C0, and 0x80000 again after the clear.
  EXPECT_EQ(get.flags, (before & 0xFFFC7F00u) | 0xC0u);
  InodeFlagsRequest clear = {ControlCode('S', 'U', 'F', 'L'), 0};
  file->Control(&clear);
  file->Control(&get);
  EXPECT_EQ(get.flags, before & 0xFFFC7F00u);
  const RunResult shown = RunProgram({"lsattr", "-d", tmp / "f"});
  if (shown.status == 0) {
    // Only the text before the first space is searched, since the path that follows may hold a d
    // of its own.
    const std::string flagsField = shown.out.substr(0, shown.out.find(' '));
    EXPECT_EQ(flagsField.find('d'), std::string::npos) << shown.out;
  }
}

TEST(PosixFile, SectorOfAPositionAgainstFilefrag) {
  TestSupport::TempDir tmp("posix-file-gsec");
  posix_dir dir(tmp.Path());
  {
    std::unique_ptr<rio_file> file(dir.CreateFile(u"sparse", false, nullptr));
    ASSERT_NE(file, nullptr);
    const std::string block(65536, 'd');
    // Skipping the first 1 MiB leaves a hole there, so one file offers both an unmapped and a
    // mapped position.
    file->Seek(1 << 20);
    uint32_t count = 0;
    file->Write(block.data(), static_cast<uint32_t>(block.size()), count);
    ASSERT_EQ(count, block.size());
    // A file system with delayed allocation picks the blocks only at write-out, so the data is
    // flushed before its sector is asked for.
    file->Flush();
  }
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(u"sparse", true));
  ASSERT_NE(file, nullptr);
  // The position is still 0, inside the hole, where the sector is to be all ones. The last two
  // fields start at 1 so that the zeros expected below must have been written by the call.
  FileSectorRequest hole = {ControlCode('G', 'S', 'E', 'C'), 0, 0, 1, 1};
  file->Control(&hole);
  if (file->HasError()) GTEST_SKIP() << "block maps are not readable here: " << Narrow(file->LastError().Text().c_str());
  EXPECT_EQ(hole.sector, ~uint64_t(0));
  EXPECT_EQ(hole.zero, 0u);
  EXPECT_EQ(hole.zeroByte, 0u);

  // With 512-byte units the data's logical start is 1048576 / 512 = 2048, the number searched for
  // below.
  const RunResult frag = RunProgram({"filefrag", "-v", "-b512", tmp / "sparse"});
  if (frag.status != 0) GTEST_SKIP() << "filefrag: " << frag.err;
  // The extent line whose logical range starts at the data: "0: 2048.. 2175: 123456..".
  std::istringstream lines(frag.out);
  std::string line;
  uint64_t physical = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    unsigned long long index = 0, logical = 0, logicalEnd = 0, start = 0;
    // Heading lines fail to give all four numbers and drop out.
    if (sscanf(line.c_str(), " %llu: %llu.. %llu: %llu..", &index, &logical, &logicalEnd, &start) == 4 &&
        logical == 2048) {
      physical = start;
      found = true;
    }
  }
  ASSERT_TRUE(found) << frag.out;
  // Three sectors into the data: if the extent starts at physical sector 123456, the answer has to
  // be 123459.
  file->Seek((1 << 20) + 512 * 3);
  FileSectorRequest data = {ControlCode('G', 'S', 'E', 'C'), 0, 0, 0, 0};
  file->Control(&data);
  ASSERT_FALSE(file->HasError());
  EXPECT_EQ(data.sector, physical + 3);
  EXPECT_GT(data.count, 0u);
}
