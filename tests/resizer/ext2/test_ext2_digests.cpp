// The digests of an incremental copy: a file whose inode or block map
// changes is read again, one whose access time alone changes is not, a file
// without blocks is always read, and a file the drive reports as changed is
// read again and forgotten until the next copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/resizer/ext2/ext2_test_support.h"
#include "tests/resizer/ext2/ext2_walk_support.h"
#include "tests/support/process.h"

namespace {

using namespace Ext2TestSupport;
using namespace Ext2SelectionSupport;
using namespace Ext2WalkSupport;

constexpr uint64_t kMiB = 1024 * 1024;

// Files with blocks of their own, and so a digest.
const std::vector<std::string> kDigested = {"/keep",        "/keep/a",     "/keep/sub",  "/keep/sub/c", "/keep/shared",
                                            "/keep/slow",   "/keep/attributed", "/drop", "/drop/x", "/drop/deeper",
                                            "/drop/deeper/y", "/drop/attributed", "/big",
                                            "/lost+found"};
// Files without: an empty file and a fast link.
const std::vector<std::string> kWithout = {"/empty", "/keep/fast"};

struct Owned {
  uint8_t* digests = nullptr;
  resizer::Bitmap previous;
  ~Owned() { std::free(digests); }
};

void Sif(const std::string& image, const std::string& request) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-w", "-R", "sif " + request, image});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Which digested files the run would read again.
std::set<std::string> ReadAgain(const std::string& image, const Digests& run, const std::vector<std::string>& paths) {
  std::set<std::string> again;
  for (const std::string& path : paths)
    if (run.unchanged->BitCount() == 0 || !AllSet(*run.unchanged, BlocksOf(image, path))) again.insert(path);
  return again;
}

struct Step {
  const char* what;
  // debugfs sif requests before the run.
  std::vector<std::string> edits;
  // Files the drive reports as changed.
  std::vector<std::string> reported;
  std::set<std::string> readAgain;
};

class Incremental : public ::testing::TestWithParam<const char*> {};

TEST_P(Incremental, ReadsAgainOnlyWhatChanged) {
  TestSupport::TempDir dir("ext2-digests");
  const std::string tree = dir.Path() + "/tree";
  MakeSelectionTree(tree);
  WriteFile(tree + "/empty", "");
  WriteFile(tree + "/big", Pattern(600 * 1024, 11));
  const std::string type = GetParam();
  const uint32_t kind = type == "ext3" ? 5 : 6;
  const std::string image = MakeImage(dir.Path(), "digests", 24 * kMiB, {"-t", type, "-b", "1024", "-d", tree});
  ASSERT_EQ(E2fsckComplaints(image), "");
  std::map<std::string, uint32_t> inode;
  for (const auto& path : kDigested) inode[path] = InodeOf(image, path);
  for (const auto& path : kWithout) inode[path] = InodeOf(image, path);
  std::set<uint32_t> digested;
  for (const auto& path : kDigested) digested.insert(inode[path]);
  std::set<std::string> all(kDigested.begin(), kDigested.end());

  const std::vector<Step> steps = {
      {"the first copy reads everything", {}, {}, all},
      {"nothing changed", {}, {}, {}},
      {"a modification time", {"/keep/a mtime 20200102030405"}, {}, {"/keep/a"}},
      {"an access time alone", {"/keep/sub/c atime 20210102030405", "/big atime 20210102030405"}, {}, {}},
      {"a size and a link count", {"/drop/x size 7000", "/keep/shared links_count 3"}, {}, {"/drop/x", "/keep/shared"}},
      {"a file the drive reports", {}, {"/big"}, {"/big"}},
      {"the reported file has no digest to compare with", {}, {}, {"/big"}},
      {"and then it has again", {}, {}, {}},
  };
  Owned owned;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const std::string& edit : step.edits) Sif(image, edit);
    std::vector<uint64_t> reported;
    for (const std::string& path : step.reported) reported.push_back(inode[path]);
    const std::string before = Sha256(image);
    const Digests run = RunDigests(image, kind, owned.previous, owned.digests, reported);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.writes, 0u);
    EXPECT_EQ(Sha256(image), before);
    EXPECT_EQ(ReadAgain(image, run, kDigested), step.readAgain);
    // Files without blocks have no digest and so are read every time.
    std::set<uint32_t> expected = digested;
    for (const std::string& path : step.reported) expected.erase(inode[path]);
    EXPECT_EQ(NumbersOf(owned.previous), expected);
    for (const std::string& path : kWithout) EXPECT_FALSE(owned.previous.Test(inode[path] - 1)) << path;
    // What a file-level reader needs: the folders' blocks and their inodes'
    // table blocks.
    for (const char* path : {"/", "/keep", "/drop/deeper"})
      EXPECT_TRUE(AllSet(*run.metadata, BlocksOf(image, path))) << path;
    EXPECT_TRUE(NoneSet(*run.metadata, BlocksOf(image, "/drop/x"))) << "file data read as metadata";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Incremental, ::testing::Values("ext2", "ext3"));

// Through a filter's walk only the chosen files get digests.
TEST(IncrementalWithFilter, DigestsOnlyTheSelection) {
  TestSupport::TempDir dir("ext2-digests-filter");
  const std::string tree = dir.Path() + "/tree";
  MakeSelectionTree(tree);
  WriteFile(tree + "/empty", "");
  WriteFile(tree + "/big", Pattern(600 * 1024, 11));
  const std::string image = MakeImage(dir.Path(), "filtered", 24 * kMiB, {"-t", "ext2", "-b", "1024", "-d", tree});
  const Answer keep = [](BackupFileInfo& e) { return PathOf(e) == "/keep" ? 2 : 3; };
  Owned whole;
  ASSERT_EQ(RunDigests(image, 6, whole.previous, whole.digests).error, "");
  Owned filtered;
  ASSERT_EQ(RunDigests(image, 6, filtered.previous, filtered.digests, {}, keep).error, "");
  std::set<uint32_t> expected;
  // lost+found is kept by every selection.
  for (const char* path : {"/keep", "/keep/a", "/keep/sub", "/keep/sub/c", "/keep/shared", "/keep/slow",
                           "/keep/attributed", "/lost+found"})
    expected.insert(InodeOf(image, path));
  ASSERT_EQ(NumbersOf(filtered.previous), expected);
  // The walk's digests are those of the whole run.
  resizer::BitmapCounter wholeRank(whole.previous), filteredRank(filtered.previous);
  wholeRank.Build();
  filteredRank.Build();
  for (const uint32_t n : expected) {
    ASSERT_TRUE(whole.previous.Test(n - 1));
    EXPECT_EQ(std::memcmp(whole.digests + 16 * wholeRank.CountSetBits(0, n - 1),
                          filtered.digests + 16 * filteredRank.CountSetBits(0, n - 1), 16),
              0)
        << "inode " << n;
  }
  Sif(image, "/keep/a mtime 20200102030405");
  const Digests again = RunDigests(image, 6, filtered.previous, filtered.digests, {}, keep);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(ReadAgain(image, again, {"/keep", "/keep/a", "/keep/sub", "/keep/sub/c", "/keep/shared", "/keep/slow",
                                     "/keep/attributed"}),
            std::set<std::string>{"/keep/a"});
  EXPECT_TRUE(NoneSet(*again.unchanged, BlocksOf(image, "/drop/x")));
}

}  // namespace
