// The test side's volume walk and writer, held against the real tools:
// xorriso's volumes walk without a problem, list the files and sizes 7z
// lists and the label blkid reads; the writer's volumes (grown, a file
// fragmented past eight extents, HFSX with hot files) stay sound for the
// walk and 7z, and each damaged one shows its fault to the walk.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace {

using HfsChecker::VolumeEditor;
using HfsChecker::Walk;

TEST(HfsWalk, XorrisoVolumesWalkAsSevenZipAndBlkidRead) {
  HfsImages::Volumes& v = HfsImages::Shared();
  const std::vector<std::string> all = {v.Get(HfsImages::Volumes::kSmall512),
                                        v.Get(HfsImages::Volumes::kSmall2048)};
  for (const std::string& path : all) ASSERT_FALSE(path.empty());
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    const Walk walk = HfsChecker::WalkVolume(path);
    HfsImages::ExpectAgreesWithTools(path, walk);
    const HfsChecker::Item* many = walk.Find("many/f0999");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->parentId, walk.Find("many")->id);
    ASSERT_NE(walk.Find("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/leaf.txt"), nullptr);
    ASSERT_NE(walk.Find("empty"), nullptr);
    EXPECT_EQ(walk.Find("empty")->dataSize, 0u);
    // A file without data has no extent at all, not one of length 0.
    EXPECT_TRUE(walk.Find("empty")->dataExtents.empty());
    // 1000 files in one folder take more than one leaf.
    EXPECT_GE(walk.catalog.treeDepth, 2);
    EXPECT_EQ(walk.Find("many")->valence, 1000u);
  }
  // xorriso's own volumes mark blocks that no HFS+ structure owns.
  for (const std::string& volume : all) {
    const std::string path = volume + ".raw";
    const Walk walk = HfsChecker::WalkVolume(path);
    // The raw volume has to show at least one problem, or the loop below would pass without
    // checking anything. Two kinds are accepted: blocks marked without an owner, and the header's
    // free count.
    ASSERT_FALSE(walk.problems.empty());
    for (const std::string& problem : walk.problems)
      EXPECT_TRUE(problem.rfind("allocated block with no owner", 0) == 0 ||
                  problem.rfind("header freeBlocks", 0) == 0)
          << problem;
    // The stray marks concern allocation alone, so the file listing must still match that of 7z.
    EXPECT_EQ(HfsImages::SevenZipListing(path, walk.label), HfsImages::WalkListing(walk));
  }
}

TEST(HfsWalk, WriterKeepsVolumesSound) {
  HfsImages::Volumes& v = HfsImages::Shared();
  for (const std::string& source : {v.Get(HfsImages::Volumes::kSmall512), v.Get(HfsImages::Volumes::kSmall2048)}) {
    ASSERT_FALSE(source.empty());
    SCOPED_TRACE(source);
    // The edits go to copies because the shared images serve the other tests too. The copies form
    // a chain, grown, then fragmented, then HFSX, so a later one carries the earlier changes.
    const std::string grown = source + ".grown";
    TestSupport::ToolOutput({"cp", "--sparse=always", source, grown});
    {
      // The editor lives in a scope of its own, so it has saved and is gone before the walk and
      // the tools open the same file.
      VolumeEditor editor(grown);
      editor.Grow(3000);
      editor.Save();
    }
    const Walk g = HfsChecker::WalkVolume(grown);
    HfsImages::ExpectAgreesWithTools(grown, g);
    EXPECT_GT(g.freeBlocks, 2900u);

    const std::string fragmented = source + ".fragmented";
    TestSupport::ToolOutput({"cp", "--sparse=always", grown, fragmented});
    {
      VolumeEditor editor(fragmented);
      // A catalog record holds eight extents of a fork and an overflow record eight more. Of 19
      // extents 11 overflow, which takes two records, 8 + 3, hence the two leaf records expected
      // below. The growth before this provides the free blocks for the pieces.
      editor.Fragment(HfsImages::kFragmentedFile, 19);
      editor.Save();
    }
    const Walk f = HfsChecker::WalkVolume(fragmented);
    HfsImages::ExpectAgreesWithTools(fragmented, f);
    const HfsChecker::Item* moved = f.Find(HfsImages::kFragmentedFile);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->dataExtents.size(), 19u);
    EXPECT_GE(f.extents.leafRecords, 2u);
    // The data moved with its blocks.
    const TestSupport::RunResult cat =
        TestSupport::RunProgram({"7z", "x", "-so", "-thfs", fragmented, "WALKED/" + std::string(HfsImages::kFragmentedFile)});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // The length is passed along, so zero bytes in the pattern do not end the string. A plain
    // comparison inside EXPECT_TRUE keeps a failure from printing the whole file.
    EXPECT_TRUE(cat.out == std::string(reinterpret_cast<const char*>(HfsImages::Pattern(HfsImages::kFragmentedBytes, 7).data()),
                                       HfsImages::kFragmentedBytes));

    const std::string hfsx = source + ".hfsx";
    TestSupport::ToolOutput({"cp", "--sparse=always", fragmented, hfsx});
    {
      VolumeEditor editor(hfsx);
      editor.MakeHfsx(true);
      editor.Save();
    }
    const Walk x = HfsChecker::WalkVolume(hfsx);
    EXPECT_TRUE(x.problems.empty()) << HfsImages::Problems(x);
    EXPECT_EQ(x.header.signature, "HX");
    EXPECT_TRUE(x.binaryOrder);
    EXPECT_TRUE(x.hasHotFiles);
    EXPECT_EQ(x.hotFileRecords, 6u);
    EXPECT_EQ(x.hotFileThreads, 6u);
    EXPECT_EQ(TestSupport::ToolOutput({"blkid", "-p", "-s", "TYPE", "-o", "value", hfsx}), "hfsplus\n");
    // The hot file tree is itself a file in the catalog, which accounts for the one extra file.
    EXPECT_EQ(x.fileCount, f.fileCount + 1);
  }
}

TEST(HfsWalk, DamagedVolumesShowTheirFault) {
  const std::string small512 = HfsImages::Shared().Get(HfsImages::Volumes::kSmall512);
  ASSERT_FALSE(small512.empty());
  struct Case {
    VolumeEditor::Damage damage;
    const char* problem;
  };
  const Case cases[] = {
      {VolumeEditor::Damage::BlockInTwoForks, "cross-linked block"},
      {VolumeEditor::Damage::UnownedAllocation, "allocated block with no owner"},
      {VolumeEditor::Damage::ForkShortOfOverflow, "fork short of its overflow record"},
      {VolumeEditor::Damage::CatalogKeyOutOfOrder, "catalog: key out of order"},
      {VolumeEditor::Damage::ChildPastTotalNodes, "catalog: child node past totalNodes"},
      {VolumeEditor::Damage::ChildTwice, "reached twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const std::string path = small512 + ".damaged";
    // A fresh copy replaces the damaged file of the case before, so faults do not add up from case
    // to case.
    TestSupport::ToolOutput({"cp", "--sparse=always", small512, path});
    {
      VolumeEditor editor(path);
      editor.Grow(2000);
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      // The damage comes last because Grow and Fragment need a sound volume to work on. Twelve
      // extents leave four for an overflow record, so there is one that ForkShortOfOverflow can
      // concern.
      editor.Apply(c.damage);
      editor.Save();
    }
    const Walk walk = HfsChecker::WalkVolume(path);
    // The text is searched for among all the problems, since one fault may lead the walk to report
    // others beside it.
    EXPECT_NE(HfsImages::Problems(walk).find(c.problem), std::string::npos) << HfsImages::Problems(walk);
  }
}

}  // namespace
