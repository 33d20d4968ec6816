// Carrying out a disk copy's plan, its rules over scripted values: where
// each copy's placement starts, each copy's share of the progress, and the
// file-system kind each copy is made with in multi-volume mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "tests/engine/operations/data-moving/copy_disk_testing.h"

namespace {

using namespace CopyDiskTesting;
using Bag = Fdisk::NamedVars::VarContainer;

TEST(CopyDiskRun, PlacementResumesAtThePortionAfterThePreviousCopy) {
  const ObjectHandle device = NewHandle();
  Ops::EntryList entries{Entry({Space(device, 0, 10)}), Entry({Space(device, 100, 10)}),
                         Entry({Space(device, 200, 10)})};
  std::vector<ObjectHandle> portions;
  for (const Ops::PortionEntry& entry : entries) portions.push_back(entry.portion);
  struct Case {
    const char* name;
    ObjectHandle resume;
    size_t first;  // index; 3 is the end
  };
  const std::vector<Case> cases{
      {"the first copy starts at the first entry", ObjectHandle(), 0},
      {"the portion after the previous copy", portions[1], 1},
      {"the last entry", portions[2], 2},
      {"a portion no entry names", NewHandle(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<size_t>(std::distance(entries.begin(), Steps::FirstEntryToTry(entries, c.resume))), c.first);
  }
  Ops::EntryList none;
  EXPECT_TRUE(Steps::FirstEntryToTry(none, portions[0]) == none.end());
}

TEST(CopyDiskRun, EachCopyReportsInItsShareOfTheMinimumLengths) {
  struct Range {
    uint64_t from, to;
    bool operator==(const Range& o) const { return from == o.from && to == o.to; }
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> minimums;
    uint64_t total;
    std::vector<Range> ranges;
  };
  const std::vector<Case> cases{
      {"shares in plan order", {10, 20, 30}, 60, {{0, 10}, {10, 30}, {30, 60}}},
      {"a minimum of 0 gives an empty range", {10, 0, 30}, 40, {{0, 10}, {10, 10}, {10, 40}}},
      {"nothing to measure", {0, 0}, 0, {{0, 0}, {0, 0}}},
      {"an empty plan", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops::CopyPlan plan;
    for (uint64_t minimum : c.minimums) plan.push_back(Planned(100, minimum, 1000));
    const std::vector<Steps::ProgressShare> shares = Steps::ProgressShares(plan);
    std::vector<Range> ranges;
    for (const Steps::ProgressShare& share : shares) {
      EXPECT_EQ(share.total, c.total);
      ranges.push_back(Range{share.from, share.to});
    }
    EXPECT_EQ(ranges.size(), c.ranges.size());
    EXPECT_TRUE(ranges == c.ranges);
  }
}

// A copy whose volume is cloned is made without a file system; one that
// follows it without a live volume gets the parameter bag's own kind back
// (or none named), so its Copy operation fills it.
TEST(CopyDiskRun, OnlyTheClonedCopiesAreMadeWithoutAFileSystem) {
  struct Case {
    const char* name;
    bool parametersName;  // the parameter bag names kind 7
    std::vector<bool> live;
    std::vector<int> kinds;  // after each copy; -1: no kind named
  };
  const std::vector<Case> cases{
      {"a copy without a volume after a cloned one", false, {true, false, true}, {0, -1, 0}},
      {"the parameter bag's own kind comes back", true, {true, false, false}, {0, 7, 7}},
      {"no cloned copy", true, {false}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag parameters;
    if (c.parametersName) (void)parameters.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
    Bag work(parameters);
    std::vector<int> kinds;
    for (bool live : c.live) {
      Steps::SetCopyFsType(work, parameters, live);
      kinds.push_back(work.Has(Fdisk::FsKeys::FSType) ? static_cast<int>(work.Get(Fdisk::FsKeys::FSType)) : -1);
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

}  // namespace
