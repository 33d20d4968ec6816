// The host's vfs-ls over local folders, against find: kinds, permissions,
// sizes, modification times and names (bytes that are no UTF-8 included),
// through both "avfs:/localos?DIR" and the plain path; and the failures of
// hostile URIs, each naming the URI and the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vfs_host_cases {

using TestSupport::RunProgram;
using TestSupport::RunResult;

RunResult Host(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN});
  return RunProgram(args);
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// find's %T@ to the millisecond, as the host writes times.
std::string FindToMilliseconds(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t spaces = 0, at = 0;
    for (; at < line.size() && spaces < 3; ++at) spaces += line[at] == ' ';
    const size_t dot = line.find('.', at), end = line.find(' ', at);
    if (dot != std::string::npos && dot < end) line.erase(dot + 4, end - dot - 4);
    out += line + "\n";
  }
  return out;
}

// vfs-ls -l -R of `d`: every folder once after a "PATH:" line, with the
// entries find lists in it.
void ExpectEveryFolderAsFind(const std::string& d) {
  const RunResult r = Host({"vfs-ls", "-l", "-R", d});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> listed;
  std::string at;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == ':' && line[0] == '/') {
      at = line.substr(0, line.size() - 1);
      ASSERT_EQ(listed.count(at), 0u) << "listed twice: " << at;
      listed[at];
      continue;
    }
    listed[at] += line + "\n";
  }
  const RunResult folders = RunProgram({"find", d, "-type", "d", "-printf", "/%P\\n"});
  ASSERT_EQ(folders.status, 0) << folders.err;
  std::vector<std::string> expected = SortedLines(folders.out);
  for (std::string& folder : expected)
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::vector<std::string> seen;
  for (const auto& entry : listed) seen.push_back(entry.first);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected) << r.out;
  for (const std::string& folder : expected) {
    SCOPED_TRACE(folder);
    const RunResult oracle = RunProgram(
        {"find", d + folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%y %m %s %T@ %f\\n"});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    EXPECT_EQ(SortedLines(listed[folder]), SortedLines(FindToMilliseconds(oracle.out))) << r.out;
  }
}

class VfsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = dir_.Path();
    std::ofstream(d + "/plain") << "twelve bytes";
    std::ofstream(d + "/space name") << "x";
    std::ofstream(d + "/n\xe9\xff\x80") << "latin";
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(chmod((d + "/plain").c_str(), 0604), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
    // Device nodes need the right to make them; without it the rest runs.
    devices_ = mknod((d + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
               mknod((d + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    if (!devices_) std::printf("no device nodes here (mknod refused); listed without them\n");
  }
  TestSupport::TempDir dir_{"corvane-vfs-ls"};
  bool devices_ = false;
};

TEST_F(VfsHost, LocalListingsEqualFind) {
  const RunResult oracle =
      RunProgram({"find", dir_.Path(), "-mindepth", "1", "-maxdepth", "1", "-printf", "%y %m %s %T@ %f\\n"});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  const std::vector<std::string> expected = SortedLines(FindToMilliseconds(oracle.out));
  ASSERT_EQ(expected.size(), devices_ ? 8u : 6u);
  for (const std::string& uri : {"avfs:/localos?" + dir_.Path(), dir_.Path()}) {
    SCOPED_TRACE(uri);
    const RunResult r = Host({"vfs-ls", "-l", uri});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SortedLines(r.out), expected) << r.out << "\n" << oracle.out;
  }
  // Without -l only the names, as bytes.
  const RunResult names = Host({"vfs-ls", dir_.Path()});
  ASSERT_EQ(names.status, 0) << names.err;
  const RunResult findNames = RunProgram({"find", dir_.Path(), "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\\n"});
  EXPECT_EQ(SortedLines(names.out), SortedLines(findNames.out));
}

// -R lists every folder below after a "PATH:" line: every folder's entries
// equal find's.
TEST_F(VfsHost, RecursiveListingsEqualFindInEveryFolder) {
  const std::string& d = dir_.Path();
  ASSERT_EQ(mkdir((d + "/sub/deeper").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/sub/\xfe dir").c_str(), 0755), 0);
  // An undecodable folder lists what it holds.
  std::ofstream(d + "/sub/\xfe dir/in \xfe") << "held";
  std::ofstream(d + "/sub/inner") << "inner";
  std::ofstream(d + "/sub/deeper/.hidden") << "dot";
  ASSERT_EQ(symlink("../plain", (d + "/sub/up").c_str()), 0);
  ExpectEveryFolderAsFind(d);
}

// Walking down from the items it listed: a deep tree, and folder names the
// URI of a folder would escape.
TEST_F(VfsHost, RecursiveListingsOfDeepAndEscapedFoldersEqualFind) {
  const std::vector<std::string> names = {"a?b#c&d=e", "100%", "%41%00", "sp ace", "\xfe\x80 bytes", ".hidden",
                                          "pipe|bar", "back\\slash"};
  std::string at = dir_.Path();
  for (size_t level = 0; level < 60; ++level) {
    at += "/" + names[level % names.size()];
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
    std::ofstream(at + "/f" + std::to_string(level)) << std::string(level, 'x');
    ASSERT_EQ(mkdir((at + "/" + names[(level + 1) % names.size()] + " beside").c_str(), 0700), 0);
  }
  ExpectEveryFolderAsFind(dir_.Path());
}

TEST_F(VfsHost, HostileUrisFailNamingTheUriAndTheReason) {
  struct Row {
    std::string uri, reason;
  };
  const Row rows[] = {
      {"avfs:/localos?" + dir_.Path() + "/plain%00.txt", "(0x260005)"},
      {"avfs:/localos?/a%zz", "(0x260002)"},
      {"avfs:/localos?/a\x01" "b", "(0x260002)"},
      {"nfs://300.1.1.1/e", "IsIPV4Octet"},
      {"avfs:/nope", "(0x920014)"},
      {"avfs:/LOCALOS?/", "(0x920014)"},
      {"avfs:/localos?" + dir_.Path() + "/missing", "does not exist"},
      {"a:b\x7f", "(0x260002)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    const RunResult r = Host({"vfs-ls", row.uri});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(row.uri), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    // The add-on's commands fail the same way, naming the URI and a reason.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"vfs-info"}, {"vfs-du"}, {"vfs-watch", "--seconds", "0"}}) {
      SCOPED_TRACE(command[0]);
      std::vector<std::string> args = command;
      args.insert(args.begin() + 1, row.uri);
      const RunResult other = Host(args);
      EXPECT_NE(other.status, 0);
      EXPECT_TRUE(other.out.empty()) << other.out;
      const size_t named = other.err.find(row.uri + ": ");
      ASSERT_NE(named, std::string::npos) << other.err;
      EXPECT_GT(other.err.size(), named + row.uri.size() + 3) << other.err;
    }
  }
}

}  // namespace vfs_host_cases
