// put that cannot succeed leaves the volume as it was. On every kind, a
// 300 MB copy into a 256 MiB volume, to a new name or over an old file,
// exits 1 naming the free bytes (as the kind's own tools count them) and
// the bytes needed, before anything is written; a copy of exactly the free
// bytes either lands whole or, where the file system's own records need
// room too, fails with the same text and leaves no part of itself behind.
// Either way the name holds the old file or nothing, no spare copy is
// left, and the real checker is clean. put -R that fills the volume keeps
// the files made before and no part of the last; a file of two names,
// rewritten in place, may use its own room. A source that is no regular file
// (a device, the kernel's own files, a pipe with no writer, a folder
// without -R) is refused at once, naming it; a path on the volume that does
// not start at its root is refused by every file command. Another
// program's hold of the disk keeps every writing command waiting, then
// refused naming the disk, nothing written, while readers share a reader's
// hold.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlibs/host/host_file_volumes.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/hostlibs/host/host_put_support.h"
#include "tests/support/held_lock.h"

namespace {

using FileVolumes::Kind;
using FileVolumes::Tree;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kLargeSectors = 256ull << 11;  // 256 MiB
constexpr uint64_t kSmallSectors = 81920;         // 40 MiB
constexpr uint64_t kTooLarge = 300000000;

class HostPutFailures : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    for (int i = 0; i < 3; ++i) old_["old" + std::to_string(i) + ".bin"] = PutTest::Random(5000 + 30011 * i, 40 + i);
    old_["dir/"] = "";
    old_["dir/in.bin"] = PutTest::Random(4321, 50);
  }

  // The image holds a volume of `kind` of `sectors` with the old files.
  void Make(Kind kind, uint64_t sectors) {
    kind_ = kind;
    sectors_ = sectors;
    const std::string folder = dir_ / "tree";
    std::filesystem::remove_all(folder);
    FileVolumes::WriteTree(folder, old_);
    if (HasFatalFailure()) return;
    FileVolumes::MakeImage(kind, image_, FileVolumes::kStart + sectors + 2048, sectors, folder, dir_.Path());
  }

  RunResult Files(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    return Host(args);
  }

  std::string Volume() { return FileVolumes::Cut(image_, sectors_, dir_ / "volume.img"); }

  // The volume holds `expected` and nothing else, and its checker is clean.
  void ExpectVolume(const Tree& expected) {
    const std::string volume = Volume();
    EXPECT_EQ(FileVolumes::Complaints(kind_, volume), "");
    const Tree now = FileVolumes::ReadAll(kind_, volume, dir_.Path());
    for (const auto& [path, bytes] : expected) {
      const auto found = now.find(path);
      if (found == now.end())
        ADD_FAILURE() << path << " is missing";
      else
        EXPECT_TRUE(found->second == bytes) << path << " reads " << found->second.size() << " other bytes";
    }
    for (const auto& entry : now) EXPECT_EQ(expected.count(entry.first), 1u) << entry.first << " is there besides";
  }

  Kind kind_ = Kind::kExt2;
  uint64_t sectors_ = 0;
  Tree old_;
};

class HostPutTooLarge : public HostPutFailures, public ::testing::WithParamInterface<FileVolumes::KindRow> {};

// Refused before anything is written: the image does not change at all.
TEST_P(HostPutTooLarge, IsRefusedWithTheFreeAndNeededBytesAndTheNameKeepsWhatItHeld) {
  Make(GetParam().kind, kLargeSectors);
  if (HasFatalFailure()) return;
  const uint64_t free = FileVolumes::FreeBytes(kind_, Volume());
  ASSERT_GT(free, 200ull << 20);
  // A sparse source: its size, not its bytes, decides.
  const std::string huge = dir_ / "huge";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kTooLarge), huge}).status, 0);
  const std::string full = ": the volume is full: " + std::to_string(free) + " bytes free, " +
                           std::to_string(kTooLarge) + " needed";
  const struct {
    const char* path;
    bool commit;
  } cases[] = {{"/new.bin", true}, {"/old1.bin", true}, {"/dir/in.bin", true}, {"/new.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.commit ? " --commit" : " (dry run)"));
    const std::string before = Sha256();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"put", huge, c.path};
    if (c.commit) args.push_back("--commit");
    const RunResult r = Files(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("would"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(image_ + ": partition 1: " + c.path + full), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(Sha256(), before);
  }
  ExpectVolume(old_);
}

// The free space as the source's size passes the first check; what the
// file system's records need besides may not fit. Whole or nothing.
TEST_P(HostPutTooLarge, ACopyOfTheFreeBytesLandsWholeOrLeavesNothing) {
  Make(GetParam().kind, kSmallSectors);
  if (HasFatalFailure()) return;
  const uint64_t free = FileVolumes::FreeBytes(kind_, Volume());
  ASSERT_GT(free, 20ull << 20);
  const std::string bytes = PutTest::Random(free, 60);
  const std::string local = dir_ / "fill";
  PutTest::WriteLocal(local, bytes);
  for (const char* path : {"/fill.bin", "/old0.bin"}) {
    SCOPED_TRACE(path);
    const std::string volume = Volume();
    const uint64_t freeBefore = FileVolumes::FreeBytes(kind_, volume);
    const uint64_t recordsBefore = FileVolumes::RecordBytes(kind_, volume);
    const RunResult r = Files({"put", local, path, "--commit"});
    Tree expected = old_;
    if (r.status == 0) {
      std::cout << "[put failures] " << GetParam().name << ": " << path << " took the free space whole\n";
      expected[path + 1] = bytes;
      ExpectVolume(expected);
      // Full now: the next one fails the same way, leaving nothing.
      const RunResult again = Files({"put", local, "/again.bin", "--commit"});
      EXPECT_EQ(again.status, 1);
      EXPECT_NE(again.err.find("/again.bin: the volume is full: "), std::string::npos) << again.err;
      ExpectVolume(expected);
      return;
    }
    std::cout << "[put failures] " << GetParam().name << ": " << path << " did not fit\n";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string(path) + ": the volume is full: " + std::to_string(freeBefore) + " bytes free, " +
                         std::to_string(free) + " needed"),
              std::string::npos)
        << r.err;
    ExpectVolume(expected);
    // What the failed copy took is free again, but for what the file
    // system's own records grew by on the way (HFS+'s special files).
    const std::string after = Volume();
    EXPECT_EQ(FileVolumes::FreeBytes(kind_, after) + FileVolumes::RecordBytes(kind_, after),
              freeBefore + recordsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostPutTooLarge, ::testing::ValuesIn(FileVolumes::kKinds),
                         [](const ::testing::TestParamInfo<FileVolumes::KindRow>& info) {
                           return std::string(info.param.name);
                         });

// put -R stops at the file the volume has no room for: what it made
// before stays, that file goes.
TEST_F(HostPutFailures, ATreeThatFillsTheVolumeKeepsWhatWasMadeBeforeAndNoPartOfTheLastFile) {
  // ext needs blocks besides a file's data: a file of the free bytes
  // cannot fit.
  Make(Kind::kExt3, kSmallSectors);
  if (HasFatalFailure()) return;
  const uint64_t free = FileVolumes::FreeBytes(kind_, Volume());
  const std::string small = PutTest::Random(3000, 95);
  const std::string folder = dir_ / "local";
  FileVolumes::WriteTree(folder, {{"a.bin", small}, {"b.bin", PutTest::Random(free - small.size(), 96)}});
  if (HasFatalFailure()) return;
  const RunResult r = Files({"put", "-R", folder, "/copied", "--commit"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("/copied/b.bin: the volume is full: " + std::to_string(free) + " bytes free, " +
                       std::to_string(free) + " needed"),
            std::string::npos)
      << r.err;
  Tree expected = old_;
  expected["copied/"] = "";
  expected["copied/a.bin"] = small;
  ExpectVolume(expected);
}

// A file of two names is rewritten in place: the room it holds counts for
// the copy, which fits where a copy beside it would not.
TEST_F(HostPutFailures, AFileOfTwoNamesRewrittenInPlaceMayUseItsOwnRoom) {
  Make(Kind::kExt2, kSmallSectors);
  if (HasFatalFailure()) return;
  const uint64_t free = FileVolumes::FreeBytes(kind_, Volume());
  // Most of the volume in one file, then a copy of that size over it.
  const uint64_t size = free - (4ull << 20);
  const std::string first = PutTest::Random(size, 90), second = PutTest::Random(size, 91);
  const std::string local = dir_ / "local";
  PutTest::WriteLocal(local, first);
  ASSERT_EQ(Files({"put", local, "/big.bin", "--commit"}).status, 0);
  ASSERT_EQ(Files({"ln", "/big.bin", "/twin.bin", "--commit"}).status, 0);
  PutTest::WriteLocal(local, second);
  const RunResult aside = Files({"put", local, "/old0.bin", "--commit"});
  EXPECT_EQ(aside.status, 1);
  EXPECT_NE(aside.err.find("/old0.bin: the volume is full: "), std::string::npos) << aside.err;
  const RunResult over = Files({"put", local, "/big.bin", "--commit"});
  ASSERT_EQ(over.status, 0) << over.err;
  Tree expected = old_;
  expected["big.bin"] = expected["twin.bin"] = second;
  ExpectVolume(expected);
}

// A unix socket bound at `path` while it lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  ~BoundSocket() { close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

TEST_F(HostPutFailures, WhatIsNoRegularFileIsRefusedAtOnceNamingIt) {
  Make(Kind::kExt2, 32768);
  if (HasFatalFailure()) return;
  const std::string fifo = dir_ / "fifo", socketPath = dir_ / "sock", link = dir_ / "zero-link",
                    folder = dir_ / "folder", missing = dir_ / "missing";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const BoundSocket bound(socketPath);
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  std::filesystem::create_directories(folder);
  const struct {
    std::string source;
    bool tree;  // put -R
    const char* said;
  } cases[] = {
      {"/dev/zero", false, "is a character device"},
      {link, false, "is a character device"},
      {"/proc/self/mem", false, "is one of the kernel's own files"},
      {"/proc/self/status", false, "is one of the kernel's own files"},
      {"/sys/kernel/mm/transparent_hugepage/enabled", false, "is one of the kernel's own files"},
      // No writer: an open that waited for one would never end.
      {fifo, false, "is a pipe (FIFO)"},
      {socketPath, false, "is a socket"},
      {folder, false, "is a folder; put -R copies a folder"},
      {missing, false, "No such file or directory"},
      {"/proc/self/fdinfo", true, "is one of the kernel's own files"},
      {"/sys/kernel/mm", true, "is one of the kernel's own files"},
      {fifo, true, "Not a directory"},
      {"/dev/zero", true, "Not a directory"},
  };
  const std::string before = Sha256();
  for (const auto& c : cases) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(c.source)) && c.source != missing) continue;
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(c.source + (c.tree ? " -R" : "") + (commit ? " --commit" : ""));
      std::vector<std::string> args = {"put", c.source, "/copy.bin"};
      if (c.tree) args.insert(args.begin() + 1, "-R");
      if (commit) args.push_back("--commit");
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = Files(args);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("would"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("corvane_host: put: " + c.source + ": " + c.said), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(Sha256(), before);
  ExpectVolume(old_);
}

TEST_F(HostPutFailures, APathNotFromTheVolumesRootIsRefusedByEveryFileCommand) {
  Make(Kind::kFat16, kSmallSectors);
  if (HasFatalFailure()) return;
  const std::string local = dir_ / "local";
  PutTest::WriteLocal(local, PutTest::Random(1000, 70));
  const std::string out = dir_ / "out";
  const struct {
    std::vector<std::string> args;
    const char* path;
  } cases[] = {
      {{"put", local, "relative.bin", "--commit"}, "relative.bin"},
      {{"put", local, "dir/relative.bin", "--commit"}, "dir/relative.bin"},
      {{"put", local, "relative.bin"}, "relative.bin"},
      {{"mkdir", "made", "--commit"}, "made"},
      {{"rm", "old0.bin", "--commit"}, "old0.bin"},
      {{"mv", "/old0.bin", "moved.bin", "--commit"}, "moved.bin"},
      {{"mv", "old0.bin", "/moved.bin", "--commit"}, "old0.bin"},
      {{"touch", "old0.bin", "--commit"}, "old0.bin"},
      {{"ls", "dir"}, "dir"},
      {{"cat", "old0.bin"}, "old0.bin"},
      {{"cp-out", "old0.bin", out}, "old0.bin"},
  };
  const std::string before = Sha256();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.path);
    const RunResult r = Files(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(image_ + ": partition 1: " + c.path + ": not a path from the volume's root"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Sha256(), before);
  EXPECT_FALSE(std::filesystem::exists(out));
  ExpectVolume(old_);
}

// Every command that writes waits the set time for another program's
// hold, then is refused naming the disk, nothing written; a reader's
// hold lets readers in beside it.
TEST_F(HostPutFailures, AnotherProgramsHoldKeepsEveryWriterOut) {
  // NTFS backs entries up, for an archive to restore.
  Make(Kind::kNtfs, kSmallSectors);
  if (HasFatalFailure()) return;
  const std::string local = dir_ / "local", folder = dir_ / "folder", archive = dir_ / "archive",
                    descriptor = dir_ / "descriptor";
  PutTest::WriteLocal(local, PutTest::Random(1000, 80));
  std::filesystem::create_directories(folder);
  PutTest::WriteLocal(folder + "/a", "a");
  const RunResult backedUp = Files({"backup", "/old0.bin", archive});
  ASSERT_EQ(backedUp.status, 0) << backedUp.err;
  // Revision 1, self-relative, no owner, group or lists.
  PutTest::WriteLocal(descriptor, std::string("\x01\x00\x04\x80", 4) + std::string(16, '\0'));
  const std::vector<std::vector<std::string>> writers = {
      {"put", local, "/new.bin"},
      {"put", local, "/old1.bin"},
      {"put", "-R", folder, "/folder"},
      {"mkdir", "/made"},
      {"rm", "/dir"},
      {"mv", "/old0.bin", "/moved.bin"},
      {"ln", "-s", "old0.bin", "/link"},
      {"chmod", "600", "/old0.bin"},
      {"chown", "1:1", "/old0.bin"},
      {"touch", "/old0.bin"},
      {"short-name", "/old2.bin", "OLDTWO.BIN"},
      {"set-security", "/old0.bin", "--descriptor-file", descriptor},
      {"restore", archive, "/restored.bin"},
  };
  const std::vector<std::vector<std::string>> readers = {{"ls", "/"}, {"cat", "/old0.bin"}};
  const std::string busy =
      "The disk '" + std::filesystem::canonical(image_).string() + "' is in use by another program.";
  const std::string before = Sha256();
  // Whether another program holds the disk, once it does (or no longer
  // does), within a bound.
  const auto heldElsewhere = [&](bool held) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TestSupport::LockedElsewhere(image_) != held && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return TestSupport::LockedElsewhere(image_) == held;
  };
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "a writer's hold" : "a reader's hold");
    // The last round's holder may still be going.
    ASSERT_TRUE(heldElsewhere(false));
    const TestSupport::HeldLock held(image_, exclusive);
    ASSERT_TRUE(heldElsewhere(true));
    struct Run {
      std::vector<std::string> args;
      bool writes;
      RunResult result;
      std::chrono::steady_clock::duration took{};
    };
    std::vector<Run> runs;
    for (const auto& w : writers) runs.push_back({w, true, {}, {}});
    for (const auto& r : readers) runs.push_back({r, false, {}, {}});
    std::vector<std::thread> threads;
    for (Run& run : runs)
      threads.emplace_back([&, run = &run] {
        std::vector<std::string> args = run->args;
        args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
        if (run->writes) args.push_back("--commit");
        args.insert(args.begin(), {"env", "CORVANE_DISK_LOCK_SECONDS=1", CORVANE_TEST_HOST, "--lib",
                                   CORVANE_TEST_REAL_PLUGIN, "--image", image_});
        const auto start = std::chrono::steady_clock::now();
        run->result = RunProgram(args);
        run->took = std::chrono::steady_clock::now() - start;
      });
    for (std::thread& t : threads) t.join();
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args[0] + " " + run.args[1]);
      if (!run.writes && !exclusive) {
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        continue;
      }
      EXPECT_EQ(run.result.status, 1) << run.result.out << run.result.err;
      EXPECT_NE(run.result.err.find(busy), std::string::npos) << run.result.err;
      // And it names who holds the disk.
      // (Another holder, a host still on its way out, may be listed beside it.)
      const std::string holder = "held by flock, process " + std::to_string(held.Pid());
      EXPECT_TRUE(run.result.err.find(holder + ")") != std::string::npos ||
                  run.result.err.find(holder + ";") != std::string::npos)
          << run.result.err;
      // It waited the second it was given before it gave up.
      EXPECT_GE(run.took, std::chrono::milliseconds(900));
    }
  }
  EXPECT_EQ(Sha256(), before);
  // Once the hold is gone the same change goes through.
  const RunResult put = Files({"put", local, "/new.bin", "--commit"});
  ASSERT_EQ(put.status, 0) << put.err;
  Tree expected = old_;
  expected["new.bin"] = PutTest::Random(1000, 80);
  ExpectVolume(expected);
}

}  // namespace
