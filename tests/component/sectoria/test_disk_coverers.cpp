// The coverers' walks: the split into partial and whole sectors in both
// directions, the chunks with their progress reports and cancel tests, and
// the progress scale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_tag.h"
#include "component/sectoria/disk_coverers.h"
#include "tests/component/sectoria/sector_rig.h"

namespace {

// Writes every call of the walk into one log line each.
class LoggingProgress : public Sq::Progress {
 public:
  // Progress, cancel handler and coverer can share one log by reference, which is what lets a test
  // check the order of calls between them. The log must outlive all of them.
  explicit LoggingProgress(std::vector<std::string>& log) : log_(log) {}
  void ReportTotal(uint32_t total) override { log_.push_back("total " + std::to_string(total)); }
  void ReportCurrent(uint32_t value) override { log_.push_back("at " + std::to_string(value)); }

 private:
  std::vector<std::string>& log_;
};

class CountedCancel : public Sq::CancelHandler {
 public:
  CountedCancel(std::vector<std::string>& log, int answersFalse) : log_(log), left_(answersFalse) {}
  bool IsCanceled() override {
    log_.push_back("cancel?");
    // Answers false the given number of times and true from then on: with 1, the first question
    // passes and the second cancels.
    return left_-- <= 0;
  }

 private:
  std::vector<std::string>& log_;
  int left_;
};

class LoggingCoverer : public Sq::ChunkedSimpleDiskCoverer {
 public:
  LoggingCoverer(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint64_t offset, uint64_t length,
                 std::vector<std::string>& log)
      : ChunkedSimpleDiskCoverer(disk, offset, length, 100), log_(log) {}
  // Number of chunks to let through before one fails. At -1 the countdown starts below zero and
  // does not hit it.
  int failOnChunk = -1;

 protected:
  void End() override { log_.push_back("end"); }
  void CoverPartialSector(uint64_t sector, uint32_t offset, uint32_t count) override {
    log_.push_back("partial " + std::to_string(sector) + " " + std::to_string(offset) + " " + std::to_string(count));
  }
  void CoverChunk(uint64_t sector, uint32_t count, uint32_t bytes) override {
    log_.push_back("chunk " + std::to_string(sector) + " " + std::to_string(count) + " " + std::to_string(bytes));
    // Thrown after the line is logged, so the failing chunk is still in the log. Cover catches the
    // error and returns it to its caller.
    if (failOnChunk-- == 0) throw Common::Error(COMMON_LINE_TAG, 0x10040B, u"chunk failed");
  }

 private:
  std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

// Take 1000+5000 with 512-byte sectors: byte 1000 is 488 into sector 1, leaving 24 bytes there.
// The end, 6000, is 368 into sector 11, and the 9 whole sectors between hold 4608, which adds up
// to 5000. A backward walk cuts its chunks from the far end, so for 250 sectors the short chunk of
// 50 is the one at sector 0, not the one at 200.
TEST(DiskCoverers, SplitsAByteRangeIntoPartialSectorsAndChunksBothWays) {
  struct Case {
    uint64_t offset, length;
    Log forward, backward;
  };
  const Case cases[] = {
      {100, 50, {"partial 0 100 50", "end"}, {"partial 0 100 50", "end"}},
      {1000, 5000,
       {"partial 1 488 24", "chunk 2 9 4608", "partial 11 0 368", "end"},
       {"partial 11 0 368", "chunk 2 9 4608", "partial 1 488 24", "end"}},
      {512, 1024, {"chunk 1 2 1024", "end"}, {"chunk 1 2 1024", "end"}},
      {0, 250 * 512,
       {"chunk 0 100 51200", "chunk 100 100 51200", "chunk 200 50 25600", "end"},
       {"chunk 150 100 51200", "chunk 50 100 51200", "chunk 0 50 25600", "end"}},
      // An empty range inside a sector still names that sector.
      {700, 0, {"partial 1 188 0", "end"}, {"partial 1 188 0", "end"}},
      {510, 10, {"partial 0 510 2", "partial 1 0 8", "end"}, {"partial 1 0 8", "partial 0 510 2", "end"}},
  };
  const auto disk = SectoriaRig::MakeDisk(512, 400);
  for (const Case& c : cases) {
    Log forward, backward;
    LoggingCoverer f(disk, c.offset, c.length, forward), b(disk, c.offset, c.length, backward);
    EXPECT_TRUE(f.Cover().Empty());
    EXPECT_TRUE(b.CoverBackward().Empty());
    EXPECT_EQ(forward, c.forward) << c.offset << "+" << c.length;
    EXPECT_EQ(backward, c.backward) << c.offset << "+" << c.length;
  }
  EXPECT_TRUE(disk->requests.empty()) << "a coverer reads nothing itself";
}

TEST(DiskCoverers, ReportsEachChunkBeforeHandingItOverAndStopsOnCancelOrError) {
  const auto disk = SectoriaRig::MakeDisk(512, 400);
  {
    Log log;
    // The 10 extra bytes would give a partial sector after the chunks, so the log shows whether a
    // stopped walk still does its tail.
    LoggingCoverer c(disk, 0, 250 * 512 + 10, log);
    std::unique_ptr<Sq::Progress> progress(new LoggingProgress(log));
    std::unique_ptr<Sq::CancelHandler> cancel(new CountedCancel(log, 1));
    c.SetProgress(progress);
    c.SetCancelHandler(cancel);
    EXPECT_FALSE(progress) << "the coverer takes the object";
    EXPECT_TRUE(c.Cover().Empty()) << "a canceled walk answers success";
    // No further chunk, no tail, no end, and the canceled chunk is not reported.
    EXPECT_EQ(log, (Log{"total 128010", "cancel?", "at 51200", "chunk 0 100 51200", "cancel?"}));
  }
  {
    Log log;
    LoggingCoverer c(disk, 0, 250 * 512 + 10, log);
    // Lets chunk 0 through and fails the second one. With no progress or cancel handler set, the
    // log holds chunk lines only.
    c.failOnChunk = 1;
    const Common::Error e = c.Cover();
    EXPECT_EQ(e.Code(), 0x10040Bu);
    EXPECT_EQ(log, (Log{"chunk 0 100 51200", "chunk 100 100 51200"})) << "no tail after the failure";
  }
}

TEST(DiskCoverers, ProgressScalesSixtyFourBitRangesIntoThirtyTwoBits) {
  struct Case {
    uint64_t from, to;
    int64_t advance;
    int32_t step;
    Log log;
  };
  // The step is the divisor that fits the range into 32 bits, negative when the scale does not
  // ascend. A range of 2^32 is one too large for 32 bits, so step 2 halves total and position to
  // 2147483648. An empty range gets -1, like a descending one.
  const Case cases[] = {
      {0, 0, 0, -1, {"total 0", "at 0"}},
      {0, uint64_t(1) << 32, int64_t(1) << 32, 2, {"total 2147483648", "at 2147483648"}},
      {0, 250, 100, 1, {"total 250", "at 100"}},
      // A descending scale counts down from the first position.
      {1000, 0, 400, -1, {"total 1000", "at 400"}},
  };
  for (const Case& c : cases) {
    Log log;
    LoggingProgress p(log);
    p.Start(c.from, c.to);
    // Start logs the total alone; the position line comes from this call, even for an advance of
    // 0.
    p.Advance(c.advance);
    EXPECT_EQ(p.Step(), c.step) << c.from << ".." << c.to;
    EXPECT_EQ(log, c.log) << c.from << ".." << c.to;
  }
}

}  // namespace
