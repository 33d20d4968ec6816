// The host's file commands on FAT partitions end to end over the real
// plug-in: an sfdisk image holds a FAT16 and a FAT32 volume mkfs.fat made
// at their offsets and mcopy filled. ls -R lists what mdir lists, cat gives
// mtype's bytes, cp-out a tree diff -r finds equal to mcopy -s's, and none
// of them changes a byte. put, mkdir, mv and rm write nothing without
// --commit; with it mdir and mtype read the change and fsck.fat -n -v finds
// nothing wrong. A damaged directory fails naming its path, writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

struct Part {
  int number;
  const char* fs;
  uint64_t start;
  uint64_t sectors;
};
const Part kParts[] = {{1, "16", 2048, 40960}, {2, "32", 43008, 80000}};

class HostFatFiles : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image_},
                                      "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=80000, type=c\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    src_ = dir_ / "src";
    Put("Readme.TXT", "read me\n");
    Put("a long name with spaces.text", std::string(5000, 'x'));
    // Non-ASCII names in long names only: mtools lists a short name with
    // "Ü" in it upper-case where the case flag asks for lower case.
    Put("gr\xC3\xBC\xC3\x9F" "e with a long name.txt", "umlaut\n");
    Put("empty", "");
    Put("Sub Dir/inner file.bin", std::string(70000, 'y'));
    Put("Sub Dir/Deeper/last.txt", "last\n");
    for (const Part& p : kParts) {
      const RunResult made = RunProgram({"mkfs.fat", "-F", p.fs, "--offset", std::to_string(p.start), image_,
                                         std::to_string(p.sectors / 2)});
      ASSERT_EQ(made.status, 0) << made.err;
      std::vector<std::string> args{"-s"};
      for (const auto& e : std::filesystem::directory_iterator(src_)) args.push_back(e.path().string());
      args.push_back("::/");
      const RunResult copied = Mtool(p, "mcopy", args);
      ASSERT_EQ(copied.status, 0) << copied.err;
    }
  }

  void Put(const std::string& path, const std::string& data) {
    const std::filesystem::path at = std::filesystem::path(src_) / path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << data;
  }

  RunResult Mtool(const Part& p, const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", tool, "-i",
                                  image_ + "@@" + std::to_string(p.start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  RunResult Files(const Part& p, const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "--disk", "0", "--partition", std::to_string(p.number)});
    return Host(args);
  }

  // fsck.fat -n -v over a copy of the partition: the words that name a problem.
  std::string FsckComplaints(const Part& p) {
    const std::string part = dir_ / "part.img";
    const RunResult cut = RunProgram({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(p.start),
                                      "count=" + std::to_string(p.sectors), "status=none"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    const RunResult r = RunProgram({"fsck.fat", "-n", "-v", part});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string found;
    for (const char* w : {"differ", "Free cluster summary wrong", "lost", "Reclaim", "Bad", "bad", "shared",
                          "Perform changes", "Leaving filesystem unchanged"})
      if (TestSupport::WithoutPath(r.out + r.err, part).find(w) != std::string::npos) found += std::string(w) + "; ";
    return found;
  }

  // Paths below the root as mdir -/ -a lists them.
  std::set<std::string> MdirPaths(const Part& p) {
    const RunResult r = Mtool(p, "mdir", {"-/", "-a", "-b", "::/"});
    std::set<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("::/", 0) != 0) continue;
      std::string path = line.substr(3);
      while (!path.empty() && path.back() == '/') path.pop_back();
      if (!path.empty()) out.insert(path);
    }
    return out;
  }

  std::set<std::string> ListedPaths(const Part& p) {
    const RunResult r = Files(p, "ls", {"/", "-R", "-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t slash = line.find(" /");
      if (slash != std::string::npos) out.insert(line.substr(slash + 2));
    }
    return out;
  }

  // The image's bytes, digested in the process: cheaper than sha256sum
  // for the checks made between each pair of runs.
  size_t Digest() {
    std::ifstream in(image_, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return std::hash<std::string>()(bytes);
  }

  std::string src_;
};

TEST_F(HostFatFiles, ViewListCatAndCopyOutMatchMtoolsAndChangeNothing) {
  const std::string before = Sha256();
  const RunResult view = Host({"view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const std::map<int, HostTest::ViewedFileSystem> viewed = HostTest::ViewedFileSystems(view.out);
  ASSERT_EQ(viewed.count(1) + viewed.count(2), 2u) << view.out;
  EXPECT_EQ(viewed.at(1).filesystem, "FS_FAT16");
  EXPECT_EQ(viewed.at(2).filesystem, "FS_FAT32");
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.fs);
    EXPECT_EQ(ListedPaths(p), MdirPaths(p));
    for (const char* file : {"/Readme.TXT", "/Sub Dir/inner file.bin", "/gr\xC3\xBC\xC3\x9F" "e with a long name.txt", "/empty"}) {
      const RunResult ours = Files(p, "cat", {file});
      EXPECT_EQ(ours.status, 0) << ours.err;
      const RunResult theirs = Mtool(p, "mtype", {std::string("::") + file});
      EXPECT_TRUE(ours.out == theirs.out) << file;
    }
    const std::string ours = dir_ / (std::string("ours") + p.fs);
    const std::string theirs = dir_ / (std::string("theirs") + p.fs);
    const RunResult out = Files(p, "cp-out", {"/", ours});
    ASSERT_EQ(out.status, 0) << out.err;
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(Mtool(p, "mcopy", {"-s", "-n", "::/*", theirs}).status, 0);
    const RunResult diff = RunProgram({"diff", "-r", ours, theirs});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(RunProgram({"diff", "-r", ours, src_}).status, 0);
  }
  EXPECT_EQ(Sha256(), before);
}

TEST_F(HostFatFiles, ChangesLandOnlyWithCommitAndLeaveASoundVolume) {
  const std::string local = dir_ / "local.bin";
  std::ofstream(local, std::ios::binary) << std::string(123457, 'L');
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.fs);
    const std::vector<std::vector<std::string>> changes = {
        {"put", local, "/Sub Dir/Put File.bin"},
        {"mkdir", "/New Folder"},
        {"mv", "/Readme.TXT", "/New Folder/Moved Readme.txt"},
        {"rm", "/a long name with spaces.text"},
    };
    for (const std::vector<std::string>& change : changes) {
      SCOPED_TRACE(change[0]);
      const size_t before = Digest();
      std::vector<std::string> args(change.begin() + 1, change.end());
      const RunResult dry = Files(p, change[0], args);
      EXPECT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(Digest(), before);
      args.push_back("--commit");
      const RunResult done = Files(p, change[0], args);
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_NE(Digest(), before);
    }
    EXPECT_EQ(Mtool(p, "mtype", {"::/Sub Dir/Put File.bin"}).out, std::string(123457, 'L'));
    EXPECT_EQ(Mtool(p, "mtype", {"::/New Folder/Moved Readme.txt"}).out, "read me\n");
    const std::set<std::string> paths = MdirPaths(p);
    EXPECT_EQ(paths.count("Readme.TXT"), 0u);
    EXPECT_EQ(paths.count("a long name with spaces.text"), 0u);
    EXPECT_EQ(paths.count("New Folder"), 1u);
    EXPECT_EQ(FsckComplaints(p), "");
  }
}

TEST_F(HostFatFiles, ADamagedDirectoryFailsNamingItsPath) {
  const Part& p = kParts[0];
  // The subdirectory's entry made to name cluster 0, the root's alias.
  const RunResult found = Mtool(p, "mdir", {"-a", "::/"});
  ASSERT_EQ(found.status, 0);
  std::vector<uint8_t> boot(512);
  {
    std::ifstream in(image_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p.start * 512));
    in.read(reinterpret_cast<char*>(boot.data()), 512);
  }
  const uint64_t reserved = boot[14] | boot[15] << 8, fats = boot[16], spf = boot[22] | boot[23] << 8;
  const uint64_t root = (p.start + reserved + fats * spf) * 512;
  std::fstream io(image_, std::ios::binary | std::ios::in | std::ios::out);
  bool patched = false;
  for (uint64_t at = root; at < root + 512 * 32 && !patched; at += 32) {
    char e[32];
    io.seekg(static_cast<std::streamoff>(at));
    io.read(e, 32);
    if (std::string(e, 11) == "SUBDIR~1   ") {
      io.seekp(static_cast<std::streamoff>(at + 26));
      io.write("\0\0", 2);
      patched = true;
    }
  }
  io.close();
  ASSERT_TRUE(patched);
  const std::string before = Sha256();
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"ls", "/Sub Dir", "-l"}, {"cat", "/Sub Dir/inner file.bin"}, {"cp-out", "/", dir_ / "out"}}) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Files(p, run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Sub Dir"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("corrupted"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Sha256(), before);
}

}  // namespace
