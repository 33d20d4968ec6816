// Pending Reiser4 logs written from the format into mkfs.reiser4 volumes:
// a copy's used map carries them, the final pass writes them home into a
// volume fsck.reiser4 accepts, only the oldest unbroken run of valid
// transactions is applied, the newest content of a block wins with the
// replay's own updates on top, and broken chains are refused unwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiser4_processor.h"
#include "tests/resizer/reiserfs/reiser4_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace Reiser4TestSupport;
using resizer::Reiser4Processor;
using TestSupport::ToolOutput;

// mkfs.reiser4 uses blocks 0 to 24 of a fresh 64 MiB volume.
constexpr uint32_t kFirstFree = 40;

std::string Label(const std::string& image) {
  const auto b = Blkid(image);
  return b.count("LABEL") ? b.at("LABEL") : "";
}

uint64_t LastFlushed(const std::string& image) { return Common::GetLE64(Block(image, 20).data()); }

std::string Replay(const std::string& image, uint64_t* writes = nullptr) {
  Opened<Reiser4Processor> o(image, 512, true);
  try {
    o.processor.FinishPass(resizer::OperationParameters(1));
    o.processor.FlushWrites();
  } catch (const Common::Error& e) {
    if (writes != nullptr) *writes = o.Writes();
    return TextOf(e);
  }
  if (writes != nullptr) *writes = o.Writes();
  return "";
}

// The label in the master superblock and in its copy in block 22: fsck
// holds the two against each other, so a log carries both.
std::vector<Logged> LabelBlocks(const std::string& image, const std::string& label) {
  std::vector<uint8_t> copy = Block(image, 22);
  std::memset(copy.data() + 37, 0, 16);
  std::memcpy(copy.data() + 37, label.data(), std::min<size_t>(label.size(), 16));
  return {{16, MasterWithLabel(image, label)}, {22, copy}};
}

Transaction Relabelling(const std::string& image, const std::string& label) {
  Transaction t;
  t.blocks = LabelBlocks(image, label);
  return t;
}

TEST(Reiser4Log, TheFinalPassWritesTheLogHomeAndMarksItFlushed) {
  const TestSupport::TempDir dir("corvane-reiser4-replay");
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string image = MakeReiser4(dir / "log.img", 64 * kMiB, {"-L", "BEFORE"});
    const BuiltLog log = WriteLog(image, kFirstFree, {Relabelling(image, "REPLAYED")});
    const std::vector<uint8_t> super = Block(image, 17);
    ASSERT_EQ(Label(image), "BEFORE");
    {
      Opened<Reiser4Processor> o(image, sectorSize, true);
      o.processor.FinishPass(resizer::OperationParameters(1));
      o.processor.FlushWrites();
      EXPECT_TRUE(o.processor.IsJournalClean());
    }
    EXPECT_EQ(Label(image), "REPLAYED");
    EXPECT_EQ(LastFlushed(image), log.heads.back());
    EXPECT_EQ(Common::GetLE64(Block(image, 19).data()), log.heads.back());
    EXPECT_TRUE(BitmapChecksumHolds(Block(image, 18)));
    for (const uint32_t b : {log.heads[0], log.records[0], log.wandered[0], log.wandered[1]})
      EXPECT_FALSE(MarkedInFirstBitmap(image, b)) << b;
    for (const uint32_t b : {16u, 22u}) EXPECT_TRUE(MarkedInFirstBitmap(image, b)) << b;
    // The superblock's counts are the newest transaction's (here unchanged).
    EXPECT_EQ(Block(image, 17), super);
    EXPECT_EQ(FsckComplaints(image, dir / "scratch.img"), "");
    // A clean log is left alone.
    uint64_t writes = 1;
    EXPECT_EQ(Replay(image, &writes), "");
    EXPECT_EQ(writes, 0u);
  }
}

TEST(Reiser4Log, ACopysUsedMapCarriesTheLogAndLeavesOutTheHomesItOverwrites) {
  const TestSupport::TempDir dir("corvane-reiser4-marking");
  const std::string image = MakeReiser4(dir / "log.img", 64 * kMiB, {});
  Transaction t;
  t.blocks = {{24, Block(image, 24)}};
  const BuiltLog log = WriteLog(image, kFirstFree, {t});
  const std::string hash = Sha256(image);
  Opened<Reiser4Processor> clean(MakeReiser4(dir / "clean.img", 64 * kMiB, {}), 512);
  clean.processor.ReadSuperblock();
  clean.processor.ReadControlStructures(0, nullptr);
  Opened<Reiser4Processor> o(image, 512);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  EXPECT_EQ(o.processor.FreeBlocks(), clean.processor.FreeBlocks() - 3 + 1);
  resizer::Bitmap used;
  o.processor.GetBitmap(used);
  for (const uint32_t b : {log.heads[0], log.records[0], log.wandered[0]}) EXPECT_TRUE(used.Test(b)) << b;
  EXPECT_FALSE(used.Test(24));
  EXPECT_TRUE(used.Test(23));
  EXPECT_EQ(o.Writes(), 0u);
  EXPECT_EQ(Sha256(image), hash);
}

TEST(Reiser4Log, OnlyTheOldestUnbrokenRunOfValidTransactionsIsApplied) {
  const TestSupport::TempDir dir("corvane-reiser4-run");
  struct Case {
    const char* name;
    std::vector<std::string> labels;  // "" is a transaction with a broken record
    std::string label;
    size_t flushed;  // index of the head the footer names
  };
  const std::vector<Case> cases = {
      {"newest_broken", {"ONE", "TWO", ""}, "TWO", 1},
      {"middle_broken", {"ONE", "", "THREE"}, "ONE", 0},
      {"all_valid", {"ONE", "TWO", "THREE"}, "THREE", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeReiser4(dir / "log.img", 64 * kMiB, {"-L", "BEFORE"});
    std::vector<Transaction> transactions;
    for (const std::string& label : c.labels) {
      Transaction t = Relabelling(image, label.empty() ? "BROKEN" : label);
      t.brokenRecord = label.empty();
      transactions.push_back(t);
    }
    const BuiltLog log = WriteLog(image, kFirstFree, transactions);
    ASSERT_EQ(Replay(image), "");
    EXPECT_EQ(Label(image), c.label);
    EXPECT_EQ(LastFlushed(image), log.heads[c.flushed]);
    EXPECT_EQ(FsckComplaints(image, dir / "scratch.img"), "");
  }
}

TEST(Reiser4Log, TheNewestContentWinsAndTheReplaysOwnUpdatesGoOnTop) {
  const TestSupport::TempDir dir("corvane-reiser4-newest");
  const std::string image = MakeReiser4(dir / "log.img", 64 * kMiB, {"-L", "BEFORE"});
  const std::vector<uint8_t> super = Block(image, 17);
  // The newer transaction also logs a stale bitmap that marks the log's own
  // blocks used, and a superblock with a wrong free count.
  std::vector<uint8_t> staleBitmap = Block(image, 18);
  for (uint32_t b = kFirstFree; b < kFirstFree + 10; ++b) staleBitmap[(b + 32) >> 3] |= 1u << ((b + 32) & 7);
  Common::PutLE32(staleBitmap.data(), Common::Adler32(staleBitmap.data() + 4, staleBitmap.size() - 4));
  std::vector<uint8_t> staleSuper = super;
  Common::PutLE64(staleSuper.data() + 8, 5);
  Transaction newer = Relabelling(image, "SECOND");
  newer.blocks.push_back({18, staleBitmap});
  newer.blocks.push_back({17, staleSuper});
  const BuiltLog log = WriteLog(image, kFirstFree, {Relabelling(image, "FIRST"), newer});
  ASSERT_EQ(Replay(image), "");
  EXPECT_EQ(Label(image), "SECOND");
  EXPECT_TRUE(BitmapChecksumHolds(Block(image, 18)));
  for (uint32_t b = kFirstFree; b < kFirstFree + 10; ++b) EXPECT_FALSE(MarkedInFirstBitmap(image, b)) << b;
  EXPECT_EQ(Common::GetLE64(Block(image, 17).data() + 8), Common::GetLE64(super.data() + 8));
  EXPECT_EQ(LastFlushed(image), log.heads[1]);
  EXPECT_EQ(FsckComplaints(image, dir / "scratch.img"), "");
}

TEST(Reiser4Log, BrokenChainsAreRefusedWithoutAWrite) {
  const TestSupport::TempDir dir("corvane-reiser4-broken");
  struct Case {
    const char* name;
    uint32_t home;
    bool cycle;
    const char* error;  // part of the error; "" when the pass succeeds
  };
  const std::vector<Case> cases = {
      {"previous_link_cycle", 24, true, "Log replay: invalid log format"},
      {"home_below_the_master_block", 3, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeReiser4(dir / "log.img", 64 * kMiB, {"-L", "BEFORE"});
    Transaction t;
    t.blocks = {{c.home, Block(image, c.home)}};
    const BuiltLog log = WriteLog(image, kFirstFree, {t, t});
    if (c.cycle) {
      // The oldest head names the newest as its predecessor.
      std::vector<uint8_t> head = Block(image, log.heads[0]);
      Common::PutLE64(head.data() + 24, log.heads[1]);
      PutBlock(image, log.heads[0], head);
    }
    const std::string hash = Sha256(image);
    uint64_t writes = 1;
    const std::string error = Replay(image, &writes);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(Sha256(image), hash);
    // A copy's read meets the same chain.
    Opened<Reiser4Processor> o(image, 512);
    o.processor.ReadSuperblock();
    try {
      o.processor.ReadControlStructures(0, nullptr);
      EXPECT_TRUE(std::string(c.error).empty());
    } catch (const Common::Error& e) {
      EXPECT_NE(TextOf(e).find(c.error), std::string::npos) << TextOf(e);
    }
  }
}

// fsck's verdict on a copy and whether the log still waits: every cut must
// leave a volume fsck accepts, with the log pending or flushed.
TestSupport::PowerCutReader ReplayReader() {
  return {"fsck.reiser4 and the journal", [](const std::string& image) {
            TestSupport::PartitionSet set;
            const bool pending = Common::GetLE64(Block(image, 19).data()) != LastFlushed(image);
            set.insert(std::string(pending ? "log pending" : "log flushed") + " label=" + Label(image) +
                       " fsck=" + FsckComplaints(image, image + ".fsck"));
            return set;
          }};
}

TEST(Reiser4PowerCuts, AReplayLeavesTheLogPendingOrWrittenHome) {
  const TestSupport::TempDir dir("corvane-reiser4-replay-cuts");
  const std::string image = MakeReiser4(dir / "cut.img", 64 * kMiB, {"-L", "SAME"});
  Transaction t;
  t.blocks = {{24, Block(image, 24)}, {17, Block(image, 17)}};
  WriteLog(image, kFirstFree, {t});
  const TestSupport::PowerCutEdit edit = ProcessorEdit<Reiser4Processor>(
      "replay", image, 512, 64 * kMiB / 512,
      [](Reiser4Processor& p) { p.FinishPass(resizer::OperationParameters(1)); });
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ReplayReader()});
  EXPECT_TRUE(report.problems.empty()) << Problems(report);
}

}  // namespace
