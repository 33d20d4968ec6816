// Whole trees copied into a local folder, where files wait under temporary
// names for one barrier of the batch: what ends up there, and what a copy
// cut short by a failing file leaves.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "filecopy/posix/posix_dir.h"
#include "filecopy/tree_copy.h"
#include "tests/fakes/fake_memory_tree.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

namespace {

using Fakes::PagedDirectory;
using Fakes::PagedMemoryTree;
using TestSupport::RunProgram;

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every name below `folder`, one a line, sorted.
std::string Names(const std::string& folder) {
  return RunProgram({"sh", "-c", "cd '" + folder + "' && find . -mindepth 1 | sort"}).out;
}

// The names of every file copied, then, for a failure at one of them in
// turn, the files before it whole under their own names, it and the rest
// absent, no temporary name left and the error told.
TEST(PosixTreeCopy, FilesArriveWholeUnderTheirNamesAndACutCopyLeavesNoTemporary) {
  const std::string big(200000, 'x');
  struct Case {
    const char16_t* failing;
    const char* names;
  };
  const Case cases[] = {
      {nullptr, "./d\n./d/a\n./d/b\n./d/e\n./d/e/c\n./top\n"},
      {u"d/b", "./d\n./d/a\n"},
      {u"d/e/c", "./d\n./d/a\n./d/b\n./d/e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    TestSupport::TempDir folder("posix-tree-copy");
    auto tree = std::make_shared<PagedMemoryTree>();
    const std::pair<const char16_t*, std::string> files[] = {
        {u"d/a", "alpha"}, {u"d/b", big}, {u"d/e/c", "gamma"}, {u"top", ""}};
    for (const auto& f : files) {
      auto inode = tree->AddFile(f.first, f.second);
      if (c.failing && std::u16string(c.failing) == f.first) inode->failReadAt = 3;
    }
    PagedDirectory source(tree, u"");
    posix_dir target(folder.Path());
    bool pending = false;
    const Common::Error e = Fdisk::Files::CopyDirectoryContents(&source, &target, pending, nullptr, 0);
    EXPECT_EQ(c.failing ? Common::kErrFileRead : 0u, e.Code());
    EXPECT_FALSE(pending);
    EXPECT_EQ(c.names, Names(folder.Path()));
    EXPECT_EQ("alpha", Content(folder.Path() + "/d/a"));
    if (!c.failing) {
      EXPECT_EQ(big, Content(folder.Path() + "/d/b"));
      EXPECT_EQ("gamma", Content(folder.Path() + "/d/e/c"));
    }
  }
}

}  // namespace
