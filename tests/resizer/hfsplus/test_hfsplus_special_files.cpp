// The special files' identity by catalog node ID, the fork check of their
// constructors, clump sizes, extent-list comparison, and the moves of a
// fork to its working and destination places over a recording drive: no
// sector overwritten before it was read, a barrier before a write over
// data whose copy is not yet stable, every byte at its new place. Then the
// startup and journal files.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/specialfiles/allocation_file.h"
#include "resizer/hfsplus/specialfiles/special_file.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace {

using HfsTestSupport::ExtentList;
using HfsTestSupport::Fork;
using HfsTestSupport::PlainSpecialFile;
using HfsTestSupport::LoadList;
using HfsTestSupport::ListOf;
using HfsTestSupport::SpecialFilesRig;
using HfsTestSupport::TextOfCall;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;
using resizer::hfsplus::SpecialFile;
using resizer::hfsplus::SpecialFilesContext;

// Compared whole, so a different wording fails the test. The constructors give this text for a bad
// size, and MoveToDestination gives it when a working place is set but no destination is.
const char kCorrupted[] = "Internal error: Special file of the volume is corrupted";
const char kConversion[] = "Internal error: Incorrect object conversion";
// Block numbers mean nothing without their volume: in a shifted rig, source block 120 and
// destination block 70 are the same sectors.
constexpr ExtentNumbering kSource = ExtentNumbering::SourceVolume;
constexpr ExtentNumbering kDestination = ExtentNumbering::DestinationVolume;

TEST(HfsSpecialFiles, IdentityByCatalogNodeId) {
  // Index 7 is the answer for a file that is not special, so a row with special false pairs with
  // 7. Indexes 1 and 2 belong to the journal info block and the journal, whose IDs are not fixed
  // but come from the context.
  struct Case {
    uint32_t infoBlockID, journalID, cnid;
    bool special;
    uint32_t index;
  };
  // The row with cnid 0 matters because unset journal IDs are 0 too: a bare comparison with the
  // context would take node 0 for a journal file.
  const Case cases[] = {
      {0, 0, 6, true, 0},   {0, 0, 3, true, 3},    {0, 0, 4, true, 4},    {0, 0, 8, true, 5},
      {0, 0, 7, true, 6},   {0, 0, 5, false, 7},   {0, 0, 2, false, 7},   {0, 0, 0, false, 7},
      // Journal IDs count only once both are known.
      {0, 0, 17, false, 7}, {16, 0, 16, false, 7}, {0, 17, 17, false, 7}, {16, 17, 16, true, 1},
      {16, 17, 17, true, 2}, {16, 17, 18, false, 7}, {16, 17, 5, false, 7}, {16, 17, 6, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.infoBlockID << "/" << c.journalID << " cnid " << c.cnid);
    // A fresh context for each row keeps the journal IDs of one row from deciding the next.
    SpecialFilesContext context;
    context.journalInfoBlockID = c.infoBlockID;
    context.journalFileID = c.journalID;
    EXPECT_EQ(context.IsSpecialFileID(c.cnid), c.special);
    EXPECT_EQ(context.SpecialFileIndex(c.cnid), c.index);
  }
}

// Two rigs side by side show that the IDs live in the context handed to the constructor. If they
// were shared by the process, the second rig would start to see file 17 as its journal.
TEST(HfsSpecialFiles, JournalPairSetsTheIdsOfItsOwnResizeOnly) {
  SpecialFilesRig one(SpecialFilesRig::kApart, 512, 8, 400);
  SpecialFilesRig other(SpecialFilesRig::kApart, 512, 8, 400);
  EXPECT_EQ(one.context.SpecialFileIndex(17), 7u);
  Fork info({{20, 1}}, 4096), journal({{21, 10}}, 4096);
  resizer::HFSPlusJournal destinationJournal(one.destination);
  // Constructing the pair is what writes 16 and 17 into the context, so the same question about ID
  // 17 gives 7 before this line and 2 after it.
  resizer::hfsplus::JournalSpecialFile pair(16, info.bytes, 17, journal.bytes, *one.manipulator, *one.allocation,
                                            destinationJournal, one.context);
  EXPECT_EQ(one.context.journalInfoBlockID, 16u);
  EXPECT_EQ(one.context.journalFileID, 17u);
  EXPECT_EQ(one.context.SpecialFileIndex(17), 2u);
  EXPECT_EQ(pair.journalFile.Index(), 2u);
  EXPECT_EQ(pair.infoBlockFile.Index(), 1u);
  EXPECT_EQ(other.context.journalFileID, 0u);
  EXPECT_EQ(other.context.SpecialFileIndex(17), 7u);
}

// The rule is logical size == total blocks * block size, exactly: one byte more or less is
// refused, and so is a single byte with no blocks.
TEST(HfsSpecialFiles, ConstructorsRefuseAForkWhoseSizeDisagreesWithItsBlocks) {
  struct Case {
    uint32_t totalBlocks;
    uint64_t logicalSize;
    const char* text;
  };
  const uint64_t b = 4096;
  // The last row must pass, so the product needs 64 bits: 0xFFFFFFFF * 4096 cut to 32 bits would
  // be 0xFFFFF000 and would disagree. The row with 2^32 blocks is one beyond what the 32-bit block
  // count can hold.
  const Case cases[] = {
      {3, 3 * b, ""},
      {0, 0, ""},
      {3, 3 * b + 1, kCorrupted},
      {3, 3 * b - 1, kCorrupted},
      {0, 1, kCorrupted},
      {3, (1ull << 32) * b, kCorrupted},
      {0xFFFFFFFFu, 0xFFFFFFFFull * b, ""},
  };
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 8, 400);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.totalBlocks << " blocks, " << c.logicalSize << " bytes");
    // The extents stay at three blocks while the two size fields are overwritten. The rows that
    // pass with 0 or 0xFFFFFFFF blocks show that the constructors do not hold the extents against
    // the block count.
    Fork fork({{10, 3}}, b);
    Common::PutBE32(fork.bytes + 12, c.totalBlocks);
    Common::PutBE64(fork.bytes, c.logicalSize);
    // TextOfCall gives the error text of the call, or an empty string when it went through, so one
    // column covers both outcomes.
    EXPECT_EQ(TextOfCall([&] { resizer::hfsplus::StartupFile f(*rig.manipulator, *rig.allocation, fork.bytes, rig.context); }),
              c.text);
    EXPECT_EQ(TextOfCall([&] {
                resizer::hfsplus::JournalBufferSpecialFile f(17, *rig.manipulator, *rig.allocation, fork.bytes,
                                                             rig.context);
              }),
              c.text);
    // The allocation file is built apart from the others: it takes a bitmap and block counts
    // instead of another allocation file, yet must make the same fork check.
    resizer::Bitmap bitmap;
    bitmap.Reset(400);
    EXPECT_EQ(TextOfCall([&] { resizer::hfsplus::AllocationFile f(*rig.manipulator, fork.bytes, bitmap, 400, 400, rig.context); }),
              c.text);
  }
}

TEST(HfsSpecialFiles, OnlyTreesConvertToTreesAndTheirNodesGiveTheGranularity) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 8, 400);
  Fork fork;
  resizer::hfsplus::StartupFile startup(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
  EXPECT_EQ(TextOfCall([&] { startup.AsBTreeFile(); }), kConversion);
  EXPECT_EQ(TextOfCall([&] { rig.allocation->AsBTreeFile(); }), kConversion);
  // A catalog ID on an object that is no tree.
  PlainSpecialFile posing(4, *rig.manipulator, fork.bytes, rig.context, 8192);
  // The conversion goes by the kind of object, not by its catalog node ID or its node size: this
  // one has ID 4 and nodes of 8192 bytes and is still refused.
  EXPECT_EQ(TextOfCall([&] { posing.AsBTreeFile(); }), kConversion);
  // Marking extents meets the same refusal, so a file that only claims a tree's ID is not marked
  // as if it were one.
  EXPECT_EQ(TextOfCall([&] { rig.allocation->MarkSourceExtents(posing); }), kConversion);
  // Node size over block size, at least one block.
  struct Case {
    uint32_t nodeBytes, expected;
  };
  // With blocks of 512 * 8 = 4096 bytes, a node of 8192 spans 2 blocks. 512 / 4096 would round
  // down to 0 and is raised to 1. A node size of 0 means no tree and gives the separate value for
  // no granularity.
  for (const Case& c : {Case{8192, 2}, Case{4096, 1}, Case{512, 1}, Case{0, resizer::hfsplus::kNoGranularity}}) {
    PlainSpecialFile f(3, *rig.manipulator, fork.bytes, rig.context, c.nodeBytes);
    EXPECT_EQ(f.BlocksPerNode(), c.expected) << c.nodeBytes;
  }
}

TEST(HfsSpecialFiles, ClumpSizeOfTheDestinationPlace) {
  struct Case {
    ExtentList destination;
    uint32_t expected;
  };
  const uint32_t volumeClump = 65536;
  // A single extent gives its own size, 10 * 4096 = 40960. Two extents give the volume's clump
  // size, even when they add up to the same 10 blocks (4 + 6). With no destination the field keeps
  // what it held.
  const Case cases[] = {
      {{{100, 10}}, 40960},
      {{{100, 4}, {200, 6}}, volumeClump},
      {{{100, 10}, {300, 10}}, volumeClump},
      {{}, 1234},
  };
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 8, 400);
  rig.source.dataClumpSize = volumeClump;
  for (const Case& c : cases) {
    Fork fork;
    // A value that neither rule can produce, so the row without a destination proves that the
    // field was left alone.
    Common::PutBE32(fork.bytes + 8, 1234);
    PlainSpecialFile f(7, *rig.manipulator, fork.bytes, rig.context);
    LoadList(f.destinationExtents, c.destination, kDestination);
    f.UpdateClumpSize();
    EXPECT_EQ(Common::GetBE32(fork.bytes + 8), c.expected) << c.destination.size() << " extents";
  }
}

TEST(HfsSpecialFiles, ExtentListsCompareThroughTheNumbering) {
  // When text is not empty the call is expected to fail, and the differ column of that row is not
  // looked at.
  struct Case {
    const char* what;
    SpecialFilesRig::Mode mode;
    ExtentList a;
    ExtentNumbering an;
    ExtentList b;
    ExtentNumbering bn;
    bool differ;
    const char* text;
  };
  // Shifted by 50 blocks: source block s is destination block s - 50.
  const Case cases[] = {
      {"same blocks", SpecialFilesRig::kApart, {{10, 5}, {30, 2}}, kSource, {{10, 5}, {30, 2}}, kSource, false, ""},
      {"other start", SpecialFilesRig::kApart, {{10, 5}}, kSource, {{11, 5}}, kSource, true, ""},
      {"other count", SpecialFilesRig::kApart, {{10, 5}}, kSource, {{10, 4}}, kSource, true, ""},
      {"other extent count", SpecialFilesRig::kApart, {{10, 5}}, kSource, {{10, 2}, {12, 3}}, kSource, true, ""},
      {"both empty", SpecialFilesRig::kApart, {}, kDestination, {}, kDestination, false, ""},
      {"not set", SpecialFilesRig::kApart, {{10, 5}}, ExtentNumbering::NotSet, {{10, 5}}, kSource, false,
       "Internal error: Extent arrays are incomparable"},
      {"counts first", SpecialFilesRig::kApart, {{10, 5}}, ExtentNumbering::NotSet, {}, kSource, true, ""},
      {"no overlap area", SpecialFilesRig::kApart, {{10, 5}}, kSource, {{10, 5}}, kDestination, true, ""},
      {"mapped equal", SpecialFilesRig::kShifted, {{120, 5}, {300, 3}}, kSource, {{70, 5}, {250, 3}}, kDestination,
       false, ""},
      {"mapped apart", SpecialFilesRig::kShifted, {{120, 5}}, kSource, {{120, 5}}, kDestination, true, ""},
  };
  // Lists with different extent counts differ before their numbering is looked at, so an unset
  // numbering is an error only when the counts match. Volumes apart share no sectors, so equal
  // numbers on the two sides still differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is the shift, which turns source {120,5} {300,3} into destination {70,5}
    // {250,3}.
    SpecialFilesRig rig(c.mode, 512, 1, 1000, 50);
    ExtentsDescriptorArray a, b;
    LoadList(a, c.a, c.an);
    LoadList(b, c.b, c.bn);
    bool differ = false;
    EXPECT_EQ(TextOfCall([&] { differ = resizer::hfsplus::ExtentListsDiffer(*rig.manipulator, a, b); }), c.text);
    // After a failed call differ still holds its initial false and says nothing.
    if (*c.text == 0) EXPECT_EQ(differ, c.differ);
  }
}

// One fork moved by the three operations that move whole forks: each case
// names where the fork is, where it goes, and whether barriers must appear.
TEST(HfsSpecialFiles, ForkMovesKeepOldOrNewUnderAReorderingCache) {
  // alternateExtents changes its part with the move: it is the target of kToWorkingPlace, but the
  // place that is read in the other two, where destinationExtents is the target.
  enum Move { kToWorkingPlace, kToDestination, kStartupCommit };
  struct Case {
    const char* what;
    SpecialFilesRig::Mode mode;
    uint32_t spb;
    Move move;
    ExtentList from;
    ExtentNumbering fromNumbering;
    ExtentList to;
    ExtentNumbering toNumbering;
    bool barriers;
  };
  // In the chain, positions 0-9 go from 100-109 to 50-59 and positions 10-19 from 50-59 to 60-69.
  // Copying in file order would destroy 50-59 before it is read. The shifted rows are the same
  // chain, as source blocks 150 and 100 are destination blocks 100 and 50.
  const Case cases[] = {
      // The pair that empties [50,59] goes first; the one that fills it must
      // wait for a barrier.
      {"in place, chain", SpecialFilesRig::kInPlace, 1, kToWorkingPlace, {{100, 10}, {50, 10}}, kSource, {{50, 20}},
       kSource, true},
      {"in place, 4 KiB blocks", SpecialFilesRig::kInPlace, 8, kToWorkingPlace, {{100, 10}, {50, 10}}, kSource,
       {{50, 20}}, kSource, true},
      {"in place, disjoint", SpecialFilesRig::kInPlace, 1, kToWorkingPlace, {{100, 40}}, kSource, {{300, 40}}, kSource,
       false},
      {"apart", SpecialFilesRig::kApart, 1, kToDestination, {{100, 40}, {20, 3}}, kSource, {{60, 43}}, kDestination,
       false},
      {"working place on the destination", SpecialFilesRig::kApart, 1, kToWorkingPlace, {{100, 40}}, kSource,
       {{200, 40}}, kDestination, false},
      // Shifted by 50: destination block d is source block d + 50.
      {"shifted, chain", SpecialFilesRig::kShifted, 1, kToDestination, {{150, 10}, {100, 10}}, kSource, {{50, 20}},
       kDestination, true},
      {"shifted, startup", SpecialFilesRig::kShifted, 1, kStartupCommit, {{150, 10}, {100, 10}}, kSource, {{50, 20}},
       kDestination, true},
      {"destination to destination", SpecialFilesRig::kShifted, 1, kStartupCommit, {{300, 10}, {200, 10}},
       kDestination, {{200, 20}}, kDestination, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpecialFilesRig rig(c.mode, 512, c.spb, 800, 50);
    Fork fork(c.move == kToWorkingPlace ? c.from : ExtentList{}, rig.BlockBytes());
    uint32_t total = 0;
    for (const auto& e : c.from) total += e.second;
    // For moves that start at the working place, the fork itself names blocks from 1 on. A move
    // that read the current place by mistake would bring the wrong stamps. The total must equal
    // the real length, or the block count would not fit the lists loaded below.
    if (c.move != kToWorkingPlace) fork.Set({{1, total}}, rig.BlockBytes());
    resizer::hfsplus::StartupFile file(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    const uint32_t fromSide = c.fromNumbering == kDestination ? 1 : 0;
    const uint32_t toSide = c.toNumbering == kDestination ? 1 : 0;
    // The stamps number the sectors in file order, and places lists the new sectors in the same
    // order, so CheckMove can tell for each position whether the right data arrived.
    const auto stamped = rig.Stamp(c.from, fromSide);
    const auto places = rig.Places(c.to, toSide);
    // Cleared after stamping, so that only the accesses of the move are judged.
    rig.disk.log.clear();
    if (c.move == kToWorkingPlace) {
      LoadList(file.alternateExtents, c.to, c.toNumbering);
      file.MoveToWorkingPlace();
      // From here on the file is read through its working place, so the flag must be set once the
      // data is there.
      EXPECT_TRUE(file.useAlternate);
    } else {
      LoadList(file.alternateExtents, c.from, c.fromNumbering);
      LoadList(file.destinationExtents, c.to, c.toNumbering);
      if (c.move == kToDestination)
        file.MoveToDestination();
      else
        file.Commit();
    }
    const HfsTestSupport::MoveCheck check = HfsTestSupport::CheckMove(rig, stamped, places);
    EXPECT_EQ(check.withinOneTransfer, 0u);
    // Checked both ways: a missing barrier could lose data in a reordering cache, while one in a
    // move without overlap is needless and fails too.
    if (c.barriers)
      EXPECT_GT(check.barriers, 0u);
    else
      EXPECT_EQ(check.barriers, 0u);
  }
}

// Seeded random plans of one volume rewritten in place: every fork is a
// shuffle of pieces of the same blocks, so pairs depend on each other.
TEST(HfsSpecialFiles, RandomInPlaceMovesNeedNoMoreThanTheirBarriers) {
  // The fixed seed repeats the plans from run to run. The result of std::shuffle may differ
  // between standard libraries, so the end of the test asks only for lower bounds.
  std::mt19937 random(16101);
  uint32_t moves = 0, withBarriers = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Rounds alternate between 1 and 4 sectors per block, so that block and sector numbers are not
    // the same thing in half of them.
    SpecialFilesRig rig(SpecialFilesRig::kInPlace, 512, 1 + (round % 2) * 3, 700);
    // Old and new places drawn from one pool of blocks [20, 620).
    std::vector<uint32_t> blocks;
    for (uint32_t b = 20; b < 620; ++b) blocks.push_back(b);
    std::shuffle(blocks.begin(), blocks.end(), random);
    // Takes count blocks of the shuffled pool, sorts them and joins neighbours into extents: 31,
    // 45, 30 becomes {30,2} {45,1}. Calls with overlapping index ranges return lists that share
    // blocks.
    auto runs = [&](size_t from, size_t count) {
      std::vector<uint32_t> picked(blocks.begin() + static_cast<long>(from), blocks.begin() + static_cast<long>(from + count));
      std::sort(picked.begin(), picked.end());
      ExtentList list;
      for (uint32_t b : picked) {
        if (!list.empty() && list.back().first + list.back().second == b)
          ++list.back().second;
        else
          list.push_back({b, 1});
      }
      return list;
    };
    // n runs from 4 to 9. The old place takes pool entries 0 to n-1 and the new one starts at n/2:
    // with n = 8 these are 0-7 and 4-11, so four blocks are in both.
    const size_t n = 4 + random() % 6;
    // Overlapping pools: the new place reuses some old blocks.
    ExtentList from = runs(0, n), to = runs(n / 2, n);
    // The old extents are put out of disk order while the new list stays sorted, so the file order
    // and the disk order disagree and one copy may have to wait for another.
    std::shuffle(from.begin(), from.end(), random);
    // A fork record holds eight extents. Nine blocks without neighbours would need nine, so the
    // surplus is dropped, and the length is counted only afterwards.
    while (from.size() > 8) {
      from.pop_back();
    }
    uint32_t total = 0;
    for (const auto& e : from) total += e.second;
    // Cut the new list to the same length.
    ExtentList cut;
    // Both lists must cover the same number of blocks. With a total of 8, {30,5} {40,5} is cut to
    // {30,5} {40,3}.
    uint32_t left = total;
    for (const auto& e : to) {
      if (left == 0) break;
      const uint32_t take = std::min(left, e.second);
      cut.push_back({e.first, take});
      left -= take;
    }
    if (left != 0) continue;
    Fork fork(from, rig.BlockBytes());
    resizer::hfsplus::StartupFile file(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    const auto stamped = rig.Stamp(from, 0);
    const auto places = rig.Places(cut, 0);
    rig.disk.log.clear();
    LoadList(file.alternateExtents, cut, kSource);
    // A refusal is a permitted outcome here, so its text is kept and compared below instead of
    // failing the round at once.
    const std::string failure = TextOfCall([&] { file.MoveToWorkingPlace(); });
    if (!failure.empty()) {
      // The relocation refuses plans it cannot order, before any write.
      EXPECT_EQ(failure, "Internal error: Cannot move file on a new location");
      continue;
    }
    const HfsTestSupport::MoveCheck check = HfsTestSupport::CheckMove(rig, stamped, places);
    ++moves;
    if (check.barriers > 0) ++withBarriers;
  }
  // Without these bounds the test would pass even if the relocation refused every plan: more than
  // half of the 40 rounds must really move, and at least one must have needed a barrier.
  EXPECT_GT(moves, 20u);
  EXPECT_GT(withBarriers, 0u);
}

TEST(HfsSpecialFiles, MoveToDestinationNeedsADestinationAndSkipsTheSamePlace) {
  SpecialFilesRig rig(SpecialFilesRig::kShifted, 512, 1, 800, 50);
  Fork fork({{1, 10}}, rig.BlockBytes());
  resizer::hfsplus::StartupFile file(*rig.manipulator, *rig.allocation, fork.bytes, rig.context);
  // No working place: nothing at all.
  rig.disk.log.clear();
  // An empty working place ends both calls early, before the missing destination is noticed. That
  // is why no error comes here, though the same missing destination is one below.
  file.MoveToDestination();
  file.Commit();
  EXPECT_TRUE(rig.disk.log.empty());
  LoadList(file.alternateExtents, {{120, 10}}, kSource);
  // Now there is something to move and nowhere to put it. The two calls report this with different
  // texts. These checks must come before a destination is loaded.
  EXPECT_EQ(TextOfCall([&] { file.MoveToDestination(); }), kCorrupted);
  EXPECT_EQ(TextOfCall([&] { file.Commit(); }), "Internal error: Startup file is corrupted");
  // The same sectors through the shift: nothing copied.
  LoadList(file.destinationExtents, {{70, 10}}, kDestination);
  // Source block 120 less the shift of 50 is destination block 70, so both lists name the same
  // sectors although their numbers differ.
  file.MoveToDestination();
  file.Commit();
  EXPECT_TRUE(rig.disk.log.empty());
  // Working place equal to the current one: read through it, nothing copied.
  LoadList(file.alternateExtents, {{1, 10}}, kSource);
  // Reset so that the check below can only be met by this call: the flag must be set even when the
  // places are equal and no copy is made.
  file.useAlternate = false;
  file.MoveToWorkingPlace();
  EXPECT_TRUE(file.useAlternate);
  EXPECT_TRUE(rig.disk.log.empty());
}

TEST(HfsSpecialFiles, JournalFilesCarryOnlyTheirFirstBlock) {
  struct Case {
    const char* what;
    SpecialFilesRig::Mode mode;
    bool idsKnown;
    ExtentList working, destination;
    const char* infoText;
    const char* journalText;
    bool copied;
  };
  // The row without a journal has the same places as the moved one. Only the unset IDs make the
  // commit do nothing. A missing working place is likewise no error, while a missing destination
  // is, with a text of its own for each file.
  const Case cases[] = {
      {"moved", SpecialFilesRig::kApart, true, {{100, 8}}, {{300, 16}}, "", "", true},
      {"moved over a shift", SpecialFilesRig::kShifted, true, {{100, 8}}, {{300, 16}}, "", "", true},
      // Source block 150 is destination block 100 with the shift of 50.
      {"same place", SpecialFilesRig::kShifted, true, {{150, 8}}, {{100, 8}}, "", "", false},
      {"no destination", SpecialFilesRig::kApart, true, {{100, 8}}, {}, "Internal error: Journal info block is corrupted",
       "Internal error: Journal buffer is corrupted", false},
      {"no journal", SpecialFilesRig::kApart, false, {{100, 8}}, {{300, 16}}, "", "", false},
      {"no working place", SpecialFilesRig::kApart, true, {}, {{300, 16}}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two sectors per block let the test tell a whole block from a single sector: one copied block
    // is two writes.
    SpecialFilesRig rig(c.mode, 512, 2, 600, 50);
    if (c.idsKnown) {
      rig.context.journalInfoBlockID = 16;
      rig.context.journalFileID = 17;
    }
    Fork fork;
    resizer::hfsplus::JournalInfoBlockSpecialFile info(16, *rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    resizer::hfsplus::JournalBufferSpecialFile journal(17, *rig.manipulator, *rig.allocation, fork.bytes, rig.context);
    // The info block and the journal share the rule, so both run through the same row, each with
    // its own expected text.
    for (int which = 0; which < 2; ++which) {
      SpecialFile& file = which == 0 ? static_cast<SpecialFile&>(info) : journal;
      LoadList(file.alternateExtents, c.working, kSource);
      LoadList(file.destinationExtents, c.destination, kDestination);
      rig.Stamp(c.working, 0);
      rig.disk.log.clear();
      EXPECT_EQ(TextOfCall([&] { file.Commit(); }), which == 0 ? c.infoText : c.journalText);
      uint32_t written = 0;
      // The log holds one entry per sector, so the sum counts written sectors and leaves reads and
      // flushes out.
      for (const auto& a : rig.disk.log) written += a.write ? 1 : 0;
      // One block of two sectors, stamped position 0, at the new start.
      EXPECT_EQ(written, c.copied ? 2u : 0u);
      if (c.copied) {
        EXPECT_EQ(rig.StampAt(rig.SectorOf(300, 1)), 0u);
        EXPECT_EQ(rig.StampAt(rig.SectorOf(300, 1) + 1), 1u);
        // A second copied block would leave stamp 2 here. The 0 is what an unstamped sector reads
        // as, which is why the stamp 1 and the write count above are the real proof of the copy.
        EXPECT_EQ(rig.StampAt(rig.SectorOf(301, 1)), 0u) << "only the first block moves";
      }
    }
  }
}

// The source has a journal in both rounds. Only the IDs given to the pair differ, and they alone
// decide whether the new size is written.
TEST(HfsSpecialFiles, JournalSizeOfTheDestinationReachesTheForkOnlyWithBothIds) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "journaled" : "no journal");
    SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 8, 6000);
    rig.source.journalFileId = 17;
    Common::PutBE32(rig.source.journalFork + 12, 1024);
    Fork info({{20, 1}}, 4096), journalFork({{21, 1024}}, 4096);
    resizer::HFSPlusJournal destinationJournal(rig.destination);
    resizer::hfsplus::JournalSpecialFile pair(known ? 16 : 0, info.bytes, known ? 17 : 0, journalFork.bytes,
                                              *rig.manipulator, *rig.allocation, destinationJournal, rig.context);
    // Block count and logical size must change together: 2048 blocks * 4096 = 8 MiB. A fork with
    // only one of them updated would fail the constructors' size check. Without the IDs the 1024
    // blocks stay.
    pair.journalFile.SetJournalSize();
    // 8 MiB of 4 KiB blocks for a small destination.
    EXPECT_EQ(Common::GetBE32(journalFork.bytes + 12), known ? 2048u : 1024u);
    EXPECT_EQ(Common::GetBE64(journalFork.bytes), known ? 8ull << 20 : 1024ull * 4096);
    rig.disk.log.clear();
    // The pair without IDs must also leave the disk alone, down to reads and flushes.
    if (!known) {
      pair.MoveJournal();
      EXPECT_TRUE(rig.disk.log.empty());
    }
  }
}

}  // namespace

namespace {

// The journal pair of a copy apart: both first blocks reach their new
// places, then the header there is emptied and the new info block points
// at it, each behind a barrier.
TEST(HfsSpecialFiles, MoveJournalCarriesTheFirstBlocksThenSetsTheJournalUp) {
  SpecialFilesRig rig(SpecialFilesRig::kApart, 512, 8, 6000);
  const uint32_t journalBlocks = 2048;
  Fork infoFork({{99, 1}}, 4096), journalFork({{100, journalBlocks}}, 4096);
  resizer::HFSPlusJournal destinationJournal(rig.destination);
  resizer::hfsplus::JournalSpecialFile pair(16, infoFork.bytes, 17, journalFork.bytes, *rig.manipulator,
                                            *rig.allocation, destinationJournal, rig.context);
  // A journal header with transactions at the source journal's start.
  std::vector<uint8_t>& header = rig.disk.Sector(rig.SectorOf(100, 0));
  // Zeroing first also leaves the checksum field at 0, which the sum below depends on.
  std::fill(header.begin(), header.end(), 0);
  Common::PutLE32(&header[0], 0x4A4E4C78);
  Common::PutLE32(&header[4], 0x12345678);
  // The start at 512 and the end at 4096 differ, so the journal holds 3584 bytes that are still to
  // be replayed. After the move both must read 512, which means empty.
  Common::PutLE64(&header[8], 512);
  Common::PutLE64(&header[16], 4096);
  Common::PutLE64(&header[24], uint64_t{journalBlocks} * 4096);
  Common::PutLE32(&header[32], 4096);
  Common::PutLE32(&header[40], 512);
  // Stored last: the sum runs over the first 44 bytes, its own field included, so the other fields
  // must be set and this one still 0.
  Common::PutLE32(&header[36], HfsChecker::JournalSum(header.data(), 44));
  // The working place is set to where the files already lie. Left empty, the commits would find
  // nothing to copy.
  for (SpecialFile* file : {static_cast<SpecialFile*>(&pair.infoBlockFile), static_cast<SpecialFile*>(&pair.journalFile)})
    file->alternateExtents = file->currentExtents;
  LoadList(pair.infoBlockFile.destinationExtents, {{20, 1}}, kDestination);
  LoadList(pair.journalFile.destinationExtents, {{21, journalBlocks}}, kDestination);
  // As the catalog conversion leaves the fork data.
  infoFork.Set({{20, 1}}, 4096);
  // The fork bytes now name the new blocks, but alternateExtents has kept 99 and 100, so the copy
  // still reads the old ones.
  journalFork.Set({{21, journalBlocks}}, 4096);
  rig.disk.log.clear();
  pair.MoveJournal();
  // Writes appear as sectors counted from the start of the destination, flushes as F, and reads
  // not at all. Block 20 is sector 20 * 8 = 160. The first F must stand before the second write of
  // the info block: otherwise a cache could make the pointer stable while the header it leads to
  // still lists old transactions.
  std::string order;
  for (const auto& a : rig.disk.log) {
    if (a.flush) order += "F ";
    if (a.write) order += std::to_string(a.sector - rig.SectorOf(0, 1)) + " ";
  }
  // Info block copied (sectors 160-167), the journal's first block (168-
  // 175), its header emptied, a barrier, the new info block, a barrier.
  EXPECT_EQ(order, "160 161 162 163 164 165 166 167 168 169 170 171 172 173 174 175 168 F "
                   "160 161 162 163 164 165 166 167 F ");
  const uint8_t* h = rig.disk.Sector(rig.SectorOf(21, 1)).data();
  // The start stays and the end is drawn back to it, which empties the journal without touching
  // its body.
  EXPECT_EQ(Common::GetLE64(h + 8), 512u);
  EXPECT_EQ(Common::GetLE64(h + 16), 512u);
  const uint8_t* info = rig.disk.Sector(rig.SectorOf(20, 1)).data();
  EXPECT_EQ(Common::GetBE32(info), 1u);
  // The info block gives the journal's place and size in bytes, not blocks: 21 * 4096 = 86016 and
  // 2048 * 4096 = 8 MiB.
  EXPECT_EQ(Common::GetBE64(info + 36), 21u * 4096);
  EXPECT_EQ(Common::GetBE64(info + 44), uint64_t{journalBlocks} * 4096);
  // The 16 sectors carried over here do not enter the manipulator's count of copied sectors.
  EXPECT_EQ(rig.manipulator->CopiedSectors(), 0u);
}

}  // namespace
