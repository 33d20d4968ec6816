// The user's path: vfs-ls lists an ext3 and an NTFS partition of an image
// by "avfs:/dmx" URI through the host program and the real disk manager,
// and the listing equals what debugfs and ntfsls read from the same
// partitions; bad URIs fail naming the image and the URI. Nothing writes:
// the image's digest stays as it was after every run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// In 512-byte sectors. The first partition ends at 2048 + 100000 = 102048, before the second
// starts at 104448; that one ends at 186368, inside the 204800 sectors of the 100M image. Keep
// both true when changing a size.
constexpr uint64_t kExtStart = 2048, kExtSectors = 100000;
constexpr uint64_t kNtfsStart = 104448, kNtfsSectors = 81920;

// name -> (kind letter, size); a directory's size is left out where the
// tool does not tell it.
using Entries = std::map<std::string, std::pair<char, std::string>>;
// directory path ("/", "/docs") -> its entries
using Tree = std::map<std::string, Entries>;

// Splits on runs of whitespace, so a name put together again from these words has single spaces
// where the tool may have printed several.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// "PATH:" headers, then "KIND SIZE NAME" lines.
Tree ParseHost(const std::string& out, bool dirSizes) {
  Tree tree;
  std::string current;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == ':' && line[0] == '/') {
      current = line.substr(0, line.size() - 1);
      // Creates the key even if no entry follows, so that an empty directory such as
      // /docs/sub/deeper still counts as listed.
      tree[current];
      continue;
    }
    // A line without any space is caught by the same check: first is npos, first + 1 wraps to 0,
    // and the second search finds nothing either.
    const size_t first = line.find(' '), second = line.find(' ', first + 1);
    EXPECT_NE(second, std::string::npos) << line;
    if (second == std::string::npos) continue;
    const char kind = line[0];
    const std::string size = line.substr(first + 1, second - first - 1);
    // The name is all that follows the second space, so "Sub Dir" stays whole. Directory sizes are
    // blanked on request to match ParseNtfsls, which has none to compare.
    tree[current][line.substr(second + 1)] = {kind, kind == 'd' && !dirSizes ? "" : size};
  }
  return tree;
}

// debugfs "ls -l": inode, mode, (links), uid, gid, size, date, time, name.
Entries ParseDebugfs(const std::string& out) {
  Entries entries;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    // Nine words is the least a full entry has; blank lines fall out here.
    if (w.size() < 9) continue;
    std::string name;
    for (size_t i = 8; i < w.size(); ++i) name += (i > 8 ? " " : "") + w[i];
    if (name == "." || name == "..") continue;
    const std::string& mode = w[1];
    // The mode is octal with the file type in front: 40755 is a directory, 120777 a symbolic link,
    // and 100644 falls through to a plain file.
    const char kind = mode.size() == 5 && mode[0] == '4' ? 'd' : mode.rfind("12", 0) == 0 ? 'l' : '-';
    entries[name] = {kind, w[5]};
  }
  return entries;
}

// ntfsls -lR -F: "/path/:" headers, then "size month day time year name[/]".
Tree ParseNtfsls(const std::string& out) {
  Tree tree;
  std::string current;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '/' && line.back() == ':') {
      current = line.substr(0, line.size() - 1);
      // "/Docs/:" gives "/Docs", the form ParseHost uses for its keys, while the root stays "/".
      if (current.size() > 1 && current.back() == '/') current.pop_back();
      tree[current];
      continue;
    }
    const std::vector<std::string> w = Words(line);
    if (w.size() < 6) continue;
    std::string name;
    for (size_t i = 5; i < w.size(); ++i) name += (i > 5 ? " " : "") + w[i];
    // The -F flag marks directories with a trailing slash. It must come off before the "." and
    // ".." check, which would otherwise miss "./" and "../".
    const bool directory = name.back() == '/';
    if (directory) name.pop_back();
    if (name == "." || name == "..") continue;
    tree[current][name] = {directory ? 'd' : '-', directory ? "" : w[0]};
  }
  return tree;
}

// The image is built once and shared by all tests of the suite, so a test may only read it.
// Scratch files go beside it in dir_.
class DmxHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("dmx-host");
    image_ = *dir_ / "disk.img";
    const std::string ext = *dir_ / "ext.img", ntfs = *dir_ / "ntfs.img", files = *dir_ / "files";
    ASSERT_EQ(RunProgram({"truncate", "-s", "100M", image_}).status, 0);
    const RunResult laid = RunProgram(
        {"sfdisk", "-q", "--no-reread", image_},
        "label: dos\nstart=" + std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) +
            ", type=83\nstart=" + std::to_string(kNtfsStart) + ", size=" + std::to_string(kNtfsSectors) +
            ", type=7\n");
    ASSERT_EQ(laid.status, 0) << laid.err;

    ASSERT_EQ(RunProgram({"mkdir", "-p", files + "/tree/Docs/Sub Dir"}).status, 0);
    // a.txt lies outside /tree on purpose of the layout: wimcapture takes only /tree, and a.txt is
    // copied into each volume by a separate step. The path reaches the shell as $0, so the space
    // in "Sub Dir" needs no quoting.
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"/a.txt", "alpha\n"}, {"/tree/Docs/b.bin", std::string(5000, 'b')},
             {"/tree/Docs/Sub Dir/c.txt", "c"}, {"/tree/top.txt", "top"}}) {
      const RunResult w = RunProgram({"sh", "-c", "cat > \"$0\"", files + path}, bytes);
      ASSERT_EQ(w.status, 0) << w.err;
    }

    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kExtSectors * 512), ext}).status, 0);
    ASSERT_EQ(RunProgram({"mkfs.ext3", "-q", "-F", ext}).status, 0);
    // Commands for debugfs, which fills the volume without mounting it. They run in order, so each
    // directory is made before anything is put into it.
    const std::string script = "mkdir docs\nmkdir docs/sub\nmkdir docs/sub/deeper\nwrite " + files +
                               "/a.txt docs/a.txt\nwrite " + files + "/tree/Docs/b.bin docs/sub/b.bin\nwrite " +
                               files + "/tree/top.txt top.txt\nsymlink docs/link a.txt\n";
    const RunResult put = RunProgram({"sh", "-c", "debugfs -w -f - \"$0\"", ext}, script);
    ASSERT_EQ(put.status, 0) << put.err;
    // seek counts blocks of bs, here sectors. notrunc keeps the image beyond the written part.
    // sparse skips blocks of zeros instead of writing them, which is right only because the
    // freshly truncated image already reads as zeros there.
    ASSERT_EQ(RunProgram({"dd", "if=" + ext, "of=" + image_, "bs=512", "seek=" + std::to_string(kExtStart),
                          "conv=notrunc,sparse", "status=none"})
                  .status,
              0);

    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), ntfs}).status, 0);
    const RunResult made = RunProgram({"mkntfs", "-F", "-f", "-q", ntfs});
    ASSERT_EQ(made.status, 0) << made.err;
    const RunResult wim = RunProgram({"wimcapture", files + "/tree", *dir_ / "t.wim"});
    ASSERT_EQ(wim.status, 0) << wim.err;
    // Unpacks straight into the volume file, so the contents of /tree land in the NTFS root: Docs
    // and top.txt. Readme.TXT joins them in the next step.
    const RunResult applied = RunProgram({"wimapply", *dir_ / "t.wim", "1", ntfs});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const RunResult copied = RunProgram({"ntfscp", "-f", ntfs, files + "/a.txt", "Readme.TXT"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + ntfs, "of=" + image_, "bs=512", "seek=" + std::to_string(kNtfsStart),
                          "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    // Taken last, once both partitions are in place; any later write to the image would make every
    // TearDown fail.
    digest_ = TestSupport::FileSha256(image_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Checked after each test rather than once at the end, so that a write shows up at the first
  // test that made it.
  void TearDown() override { EXPECT_EQ(TestSupport::FileSha256(image_), digest_) << "the image changed"; }

  static RunResult Host(std::vector<std::string> args) {
    // The global flags go in front of the subcommand. A test can add one of its own, such as -v,
    // by putting it first in args.
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_});
    return RunProgram(args);
  }
  // The form debugfs takes to open a filesystem inside a larger file; the offset is in bytes, so
  // sector 2048 becomes "?offset=1048576".
  static std::string Offset(uint64_t start) { return image_ + "?offset=" + std::to_string(start * 512); }

  static TestSupport::TempDir* dir_;
  static std::string image_;
  static std::string digest_;
};

TestSupport::TempDir* DmxHost::dir_ = nullptr;
std::string DmxHost::image_;
std::string DmxHost::digest_;

TEST_F(DmxHost, Ext3ListingEqualsDebugfsInEveryDirectory) {
  const RunResult r = Host({"vfs-ls", "-l", "-R", "--disk", "0", "--partition", "1", "avfs:/dmx"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Directory sizes are kept here, since debugfs reports them as well.
  const Tree listed = ParseHost(r.out, true);
  const std::set<std::string> expectedDirs = {"/", "/lost+found", "/docs", "/docs/sub", "/docs/sub/deeper"};
  std::set<std::string> dirs;
  for (const auto& [path, entries] : listed) {
    dirs.insert(path);
    const RunResult d = RunProgram({"debugfs", "-R", "ls -l " + path, Offset(kExtStart)});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(entries, ParseDebugfs(d.out)) << path << "\n" << r.out << "\n" << d.out;
    // Each directory entry must have a section of its own, which shows that the recursion went
    // into it. The root is replaced by an empty string so that the key is "/docs" and not
    // "//docs".
    for (const auto& [name, what] : entries)
      if (what.first == 'd') EXPECT_EQ(listed.count((path == "/" ? "" : path) + "/" + name), 1u) << name;
  }
  // The loop above checks only directories the host listed; this comparison catches one it left
  // out.
  EXPECT_EQ(dirs, expectedDirs) << r.out;
  EXPECT_EQ(listed.at("/docs").at("link").first, 'l');
}

TEST_F(DmxHost, NtfsListingEqualsNtfslsOfThePartition) {
  // ntfsls gets no offset, so the partition is first cut out into a file that starts with the
  // volume.
  const std::string cut = *dir_ / "cut-ntfs.img";
  ASSERT_EQ(RunProgram({"dd", "if=" + image_, "of=" + cut, "bs=512", "skip=" + std::to_string(kNtfsStart),
                        "count=" + std::to_string(kNtfsSectors), "conv=sparse", "status=none"})
                .status,
            0);
  const RunResult oracle = RunProgram({"ntfsls", "-l", "-R", "-F", cut});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  const RunResult r = Host({"vfs-ls", "-l", "-R", "--disk", "0", "--partition", "2", "avfs:/dmx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree expected = ParseNtfsls(oracle.out);
  EXPECT_EQ(ParseHost(r.out, false), expected) << r.out << "\n" << oracle.out;
  // The root, /Docs and /Docs/Sub Dir. Without this count, two empty trees would compare equal and
  // the test would pass on nothing.
  EXPECT_EQ(expected.size(), 3u) << oracle.out;
}

TEST_F(DmxHost, AZpathListsOnlyThatSubtree) {
  struct Row {
    const char* partition;
    const char* uri;
    std::set<std::string> dirs;
    const char* firstEntry;
  };
  // Paths in the output are relative to the zpath: with /docs/sub, the directory /docs/sub/deeper
  // is listed as "/deeper". The second row also shows that file_name and display_name do not
  // disturb the listing.
  const Row rows[] = {
      {"1", "avfs:/dmx?zpath=/docs", {"/", "/sub", "/sub/deeper"}, "a.txt"},
      {"1", "avfs:/dmx?zpath=/docs/sub&file_name=v&display_name=Volume", {"/", "/deeper"}, "b.bin"},
      {"2", "avfs:/dmx?zpath=/Docs", {"/", "/Sub Dir"}, "b.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    const RunResult r = Host({"vfs-ls", "-l", "-R", "--disk", "0", "--partition", row.partition, row.uri});
    ASSERT_EQ(r.status, 0) << r.err;
    const Tree listed = ParseHost(r.out, true);
    std::set<std::string> dirs;
    for (const auto& entry : listed) dirs.insert(entry.first);
    EXPECT_EQ(dirs, row.dirs) << r.out;
    EXPECT_EQ(listed.at("/").count(row.firstEntry), 1u) << r.out;
  }
}

TEST_F(DmxHost, VerbosePrintsTheUriUsedWithTheViewsIdentifiers) {
  const RunResult r = Host({"-v", "vfs-ls", "--disk", "0", "--partition", "1",
                            "avfs:/dmx?viewID=00000000-0000-0000-0000-000000000000&zpath=/docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::multiset<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) names.insert(line);
  // A multiset ignores the order of the names but still fails on one printed twice.
  EXPECT_EQ(names, (std::multiset<std::string>{"a.txt", "sub", "link"})) << "stdout holds only the answer";
  // Also fixes the order in the printed URI: zpath first, then viewID, then volumeID, which is
  // searched for from this position on.
  const size_t at = r.err.find("vfs-ls: avfs:/dmx?zpath=/docs&viewID=");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("viewID=00000000-0000"), std::string::npos) << "the given view is replaced";
  EXPECT_NE(r.err.find("&volumeID=", at), std::string::npos) << r.err;
}

TEST_F(DmxHost, BadUrisFailNamingTheImageAndTheUri) {
  struct Row {
    std::vector<std::string> args;
    const char* reason;
  };
  // Well formed but made up, so the row using it for both identifiers gets past the path check and
  // fails at the mount, with 0x920042 instead of 0x920040.
  const std::string guid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const Row rows[] = {
      {{"vfs-ls", "avfs:/dmx?zpath=/docs"}, "An invalid path. (0x920040)"},
      {{"vfs-ls", "avfs:/dmx?viewID=nope&volumeID=" + guid}, "An invalid path. (0x920040)"},
      {{"vfs-ls", "avfs:/dmx?viewID=" + guid + "&volumeID=" + guid}, "Failed to mount the volume. (0x920042): "},
      {{"vfs-ls", "--disk", "0", "--partition", "1", "avfs:/dmx?zpath=/no/such"}, "(0x40011)"},
      // Other providers are listed too; these two have nothing here (no
      // host answers to "host").
      {{"vfs-ls", "avfs:/local?/etc"}, "(0x40007)"},
      {{"vfs-ls", "smb://host/share"}, "(0x40007)"},
      {{"vfs-ls", "--disk", "0", "--partition", "1", "avfs:/localos?/etc"}, "choose a volume of an avfs:/dmx URI"},
  };
  for (const Row& row : rows) {
    // Rows must keep the URI as their last argument.
    const std::string& uri = row.args.back();
    SCOPED_TRACE(uri);
    const RunResult r = Host(row.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // A failed listing leaves stdout empty, so a script reading it never takes an error message
    // for an entry.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(image_), std::string::npos) << r.err;
    // With --disk the URI named is the one used: the given one, its
    // identifiers added.
    EXPECT_NE(r.err.find(": " + uri), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
  }
}

TEST_F(DmxHost, UsageAndBadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* said;  // on stdout for --help, on stderr otherwise
  };
  // Status 2 stands for a command line that is wrong in itself, status 1 for a valid one that
  // cannot be carried out: partition 9 is a legal number, but the image has only two.
  const Row rows[] = {
      {{"vfs-ls", "--help"}, 0, "usage: corvane_host [GLOBAL FLAGS] vfs-ls URI [-l] [-R] [--disk N --partition P]"},
      {{"vfs-ls", "--disk", "0", "avfs:/dmx"}, 2, "--disk and --partition go together"},
      {{"vfs-ls", "--partition", "0", "--disk", "0", "avfs:/dmx"}, 2, "--partition needs a partition number from 1"},
      {{"vfs-ls", "avfs:/dmx", "avfs:/dmx"}, 2, "unexpected argument"},
      {{"vfs-ls", "--disk", "0", "--disk", "1", "--partition", "1", "avfs:/dmx"}, 2, "given twice"},
      {{"vfs-ls", "--disk", "0", "--partition", "9", "avfs:/dmx"}, 1, "no partition 9"},
  };
  for (const Row& row : rows) {
    const RunResult r = Host(row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    const std::string& said = row.status == 0 ? r.out : r.err;
    EXPECT_NE(said.find(row.said), std::string::npos) << r.out << r.err;
    if (row.status != 0) EXPECT_EQ(r.out, "");
  }
}

}  // namespace
