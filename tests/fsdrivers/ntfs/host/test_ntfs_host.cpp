// The host's ls, cat and cp-out on NTFS partitions end to end over the real
// plug-in: a volume mkntfs made and wimapply filled, placed in a dos table
// by sfdisk, lists and reads as the tree it came from; a missing path and
// a partition without a file system fail naming the path and the reason;
// no command changes a byte of the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class NtfsHost : public ::testing::Test {
 protected:
  // The tree, a volume of it at 1 MiB of a dos disk; its files' texts.
  void SetUp() override {
    tree_ = dir_ / "tree";
    std::filesystem::create_directories(tree_ + "/docs/deeper");
    std::filesystem::create_directories(tree_ + "/empty");
    Write(tree_ + "/readme.txt", "read me\n");
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
    Write(tree_ + "/docs/big.txt", big);
    Write(tree_ + "/docs/deeper/caf\xc3\xa9.txt", "accent\n");
    ASSERT_EQ(link((tree_ + "/readme.txt").c_str(), (tree_ + "/docs/linked.txt").c_str()), 0);
    const std::string wim = dir_ / "tree.wim";
    ASSERT_EQ(RunProgram({"wimcapture", tree_, wim}).status, 0);
    const std::string volume = dir_ / "volume.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "32M", volume}).status, 0);
    ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-L", "HOSTVOL", "-p", "2048", volume}).status, 0);
    ASSERT_EQ(RunProgram({"wimapply", wim, "1", volume}).status, 0);
    image_ = dir_ / "disk.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "40M", image_}).status, 0);
    const RunResult laid =
        RunProgram({"sfdisk", "-q", "--no-reread", image_}, "label: dos\nstart=2048, size=65536, type=7\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse",
                          "status=none"}).status, 0);
  }

  RunResult Host(std::vector<std::string> args, int partition = 1) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", std::to_string(partition)});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_});
    return RunProgram(args);
  }

  TestSupport::TempDir dir_{"ntfs-host"};
  std::string tree_, image_;
};

TEST_F(NtfsHost, ListsReadsAndCopiesOutTheTree) {
  const std::string before = Sha256(image_);
  const RunResult view = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "view",
                                     "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("\"filesystem\": \"FS_NTFS\""), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("\"label\": \"HOSTVOL\""), std::string::npos) << view.out;
  const std::set<std::string> names = {"/readme.txt", "/docs/", "/docs/big.txt", "/docs/linked.txt",
                                       "/docs/deeper/", "/docs/deeper/caf\xc3\xa9.txt", "/empty/"};
  const RunResult ls = Host({"ls", "/", "-R"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::set<std::string> listed;
  for (size_t at = 0, end; (end = ls.out.find('\n', at)) != std::string::npos; at = end + 1)
    listed.insert(ls.out.substr(at, end - at));
  EXPECT_EQ(listed, names) << ls.out;
  const RunResult ll = Host({"ls", "/docs", "-l"});
  ASSERT_EQ(ll.status, 0) << ll.err;
  EXPECT_NE(ll.out.find(std::to_string(FileText(tree_ + "/docs/big.txt").size())), std::string::npos) << ll.out;

  for (const char* path : {"/readme.txt", "/docs/big.txt", "/docs/linked.txt", "/docs/deeper/caf\xc3\xa9.txt"}) {
    SCOPED_TRACE(path);
    const RunResult cat = Host({"cat", path});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == FileText(tree_ + path)) << cat.out.size();
  }

  const std::string dest = dir_ / "out";
  const RunResult cp = Host({"cp-out", "/", dest});
  ASSERT_EQ(cp.status, 0) << cp.err;
  std::set<std::string> copied;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest))
    copied.insert("/" + std::filesystem::relative(e.path(), dest).string() + (e.is_directory() ? "/" : ""));
  EXPECT_EQ(copied, names);
  for (const std::string& n : names)
    if (n.back() != '/') {
      EXPECT_TRUE(FileText(dest + n) == FileText(tree_ + n)) << n;
    }
  EXPECT_EQ(Sha256(image_), before);
}

TEST_F(NtfsHost, MissingPathsAndOtherPartitionsFailNamingThem) {
  // A second, blank partition: no driver takes it.
  const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", "-a", image_}, "start=67584, size=8192, type=83\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  const std::string before = Sha256(image_);
  const RunResult missing = Host({"cat", "/docs/absent.txt"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("/docs/absent.txt"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  const RunResult blank = Host({"ls", "/"}, 2);
  EXPECT_NE(blank.status, 0);
  EXPECT_NE(blank.err.find("partition 2"), std::string::npos) << blank.err;
  EXPECT_NE(blank.err.find("Failed to mount the volume using file drivers."), std::string::npos) << blank.err;
  EXPECT_EQ(Sha256(image_), before);
}

}  // namespace

namespace {

// The volume out of the disk image, for the ntfs-3g tools.
std::string Volume(const std::string& image, const std::string& out) {
  EXPECT_EQ(RunProgram({"dd", "if=" + image, "of=" + out, "bs=1M", "skip=1", "count=32", "conv=sparse",
                        "status=none"}).status, 0);
  return out;
}

// Entry changes land only with --commit, as the ntfs-3g tools then show;
// refused ones name the path and write nothing.
TEST_F(NtfsHost, EntryChangesLandWithCommitOnly) {
  const std::string before = Sha256(image_);
  const std::string local = dir_ / "local.txt";
  Write(local, "local\n");
  // Larger than a record: the value goes to clusters as it is written.
  const std::string large = dir_ / "large.bin";
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  Write(large, bytes);
  const std::vector<std::vector<std::string>> changes = {
      {"put", local, "/new.txt"},
      {"mkdir", "/docs/new"},
      {"mv", "/readme.txt", "/docs/moved.txt"},
      {"rm", "/docs/deeper/caf\xc3\xa9.txt"},
      {"put", large, "/large.bin"},
      {"mv", "/docs/big.txt", "/docs/Big.TXT"},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0]);
    const RunResult dry = Host(run);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  struct Refusal {
    std::vector<std::string> run;
    const char* reason;
  } refusals[] = {
      {{"put", local, "/readme.txt", "--commit"}, "The file (folder) already exists."},
      {{"mkdir", "/absent/new", "--commit"}, "absent"},
      {{"rm", "/absent.txt", "--commit"}, "absent.txt"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.run[0] + " " + r.run[r.run.size() - 2]);
    const RunResult got = Host(r.run);
    EXPECT_NE(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.err.find("partition 1"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(r.reason), std::string::npos) << got.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  for (auto run : changes) {
    SCOPED_TRACE(run[0]);
    run.push_back("--commit");
    const RunResult done = Host(run);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }
  const std::string volume = Volume(image_, dir_ / "after.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/new.txt"}).out, "local\n");
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/docs/moved.txt"}).out, "read me\n");
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/large.bin"}).out, bytes);
  const std::string listed = RunProgram({"ntfsls", "-R", "-p", "/", volume}).out;
  EXPECT_EQ(listed.find("readme.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("caf"), std::string::npos) << listed;
  EXPECT_NE(listed.find("new"), std::string::npos) << listed;
  // The host reads what it wrote.
  EXPECT_EQ(Host({"cat", "/new.txt"}).out, "local\n");
  const RunResult ls = Host({"ls", "/docs"});
  EXPECT_NE(listed.find("Big.TXT"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("big.txt"), std::string::npos) << listed;
  for (const char* name : {"moved.txt", "new", "Big.TXT", "linked.txt"})
    EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
}

}  // namespace

namespace {

// The times ntfsinfo shows first for PATH: those of its standard
// information.
std::string StandardTimes(const std::string& volume, const std::string& path) {
  const std::string info = RunProgram({"ntfsinfo", "-F", path, volume}).out;
  const size_t at = info.find("File Creation Time:");
  const size_t end = info.find("Last Accessed Time:", at);
  if (at == std::string::npos || end == std::string::npos) return info;
  return info.substr(at, info.find('\n', end) - at);
}

// The entry commands the NTFS driver has (hard links, times) land with
// --commit as ntfsinfo and ntfscat read them, ntfsfix finds nothing; those
// it has not (symbolic links, modes, owners, resource forks) answer the
// engine's text and write nothing.
TEST_F(NtfsHost, HardLinksAndTimesLandAndTheRestIsRefused) {
  const std::string before = Sha256(image_);
  const std::vector<std::vector<std::string>> changes = {
      {"ln", "/docs/big.txt", "/big-link.txt"},
      {"touch", "/readme.txt", "--mtime", "2023-11-14T22:13:20Z", "--atime", "1600000000", "--crtime",
       "2001-02-03T04:05:06Z"},
  };
  for (const auto& run : changes) {
    SCOPED_TRACE(run[0]);
    const RunResult dry = Host(run);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(image_), before);
  }
  const std::string local = dir_ / "fork.bin";
  Write(local, "fork\n");
  const std::vector<std::vector<std::string>> refused = {
      {"ln", "-s", "readme.txt", "/sym", "--commit"},
      {"chmod", "600", "/readme.txt", "--commit"},
      {"chown", "1:1", "/readme.txt", "--commit"},
      {"put", "--fork", "rsrc", local, "/readme.txt", "--commit"},
      {"cat", "--fork", "rsrc", "/readme.txt"},
  };
  for (const auto& run : refused) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Host(run);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(image_ + ": partition 1: /"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The operation is not supported."), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image_), before);
  }
  for (auto run : changes) {
    SCOPED_TRACE(run[0]);
    run.push_back("--commit");
    const RunResult done = Host(run);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(done.out, "");
  }
  const std::string volume = Volume(image_, dir_ / "links.img");
  const RunResult fix = RunProgram({"ntfsfix", "-n", volume});
  EXPECT_NE(fix.out.find("processed successfully"), std::string::npos) << fix.out << fix.err;
  EXPECT_EQ(fix.out.find("corrected"), std::string::npos) << fix.out;
  EXPECT_EQ(RunProgram({"ntfscat", volume, "/big-link.txt"}).out, FileText(tree_ + "/docs/big.txt"));
  const std::string times = StandardTimes(volume, "/readme.txt");
  EXPECT_NE(times.find("File Creation Time:\t Sat Feb  3 04:05:06 2001 UTC"), std::string::npos) << times;
  EXPECT_NE(times.find("File Altered Time:\t Tue Nov 14 22:13:20 2023 UTC"), std::string::npos) << times;
  EXPECT_NE(times.find("Last Accessed Time:\t Sun Sep 13 12:26:40 2020 UTC"), std::string::npos) << times;
}

}  // namespace
