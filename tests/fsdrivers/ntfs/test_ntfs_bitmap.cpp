// The allocation bitmap over bytes in memory, against a plain model, and
// over the $Bitmap of a mkntfs volume.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <vector>

#include "fsdrivers/ntfs/bitmap.h"
#include "fsdrivers/ntfs/data_runs.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

class MemoryStorage : public ntfs::BitmapStorage {
 public:
  explicit MemoryStorage(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  uint64_t Size() override { return bytes.size(); }
  void ReadAt(uint64_t offset, uint8_t* out, uint32_t count) override {
    if (offset + count > bytes.size()) ntfs::Corrupted(0);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(offset + count), out);
  }
  void WriteAt(uint64_t offset, const uint8_t* in, uint32_t count) override {
    if (failWrites) ntfs::Throw(0, Common::kErrFileWrite);
    ++writes;
    if (offset + count > bytes.size()) {
      if (noGrowth) return;
      bytes.resize(offset + count);
    }
    std::copy(in, in + count, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  std::vector<uint8_t> bytes;
  bool failWrites = false;
  bool noGrowth = false;
  uint32_t writes = 0;
};

class ReservingBitmap : public ntfs::Bitmap {
 public:
  using ntfs::Bitmap::Bitmap;
  bool IsReserved(uint64_t bit) override { return bit < 3; }
};

std::vector<std::pair<uint64_t, uint32_t>> Pairs(const std::vector<ntfs::Extent>& e) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const auto& x : e) out.push_back({x.first, x.count});
  return out;
}

TEST(NtfsBitmap, AllocateFreeAndCount) {
  {
    MemoryStorage s({0x17, 0x00});  // bits 0-2 and 4 set
    ntfs::Bitmap b(s);
    uint32_t got = 0;
    EXPECT_EQ(Pairs(b.Allocate(3, &got, false, false)),
              (std::vector<std::pair<uint64_t, uint32_t>>{{3, 1}, {5, 2}}));
    EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0x17, 0x00}));  // a dry run writes nothing
    EXPECT_EQ(s.writes, 0u);
    EXPECT_EQ(b.Cursor(), 7u);
    ntfs::Bitmap c(s);
    EXPECT_EQ(Pairs(c.Allocate(3, &got, false, true)),
              (std::vector<std::pair<uint64_t, uint32_t>>{{3, 1}, {5, 2}}));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(c.Cursor(), 7u);
    EXPECT_EQ(s.bytes[0], 0x7F);
    c.Free(5, 2);
    EXPECT_EQ(c.Cursor(), 5u);
    EXPECT_EQ(Pairs(c.Allocate(1, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{5, 1}}));
  }
  {
    MemoryStorage s(std::vector<uint8_t>(8, 0xFF));
    ntfs::Bitmap b(s);
    uint32_t got = 0;
    EXPECT_TRUE(b.Allocate(1, &got, false, true).empty());
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Pairs(b.Allocate(1, &got, true, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{64, 1}}));
    EXPECT_EQ(s.bytes.size(), 16u);
    MemoryStorage stuck(std::vector<uint8_t>(8, 0xFF));
    stuck.noGrowth = true;
    ntfs::Bitmap never(stuck);
    EXPECT_EQ(TestSupport::CodeOf([&] { never.Allocate(1, &got, true, true); }), 0x40004u);
  }
  {
    MemoryStorage s({0x00, 0x00});
    ReservingBitmap b(s);
    uint32_t got = 0;
    EXPECT_EQ(Pairs(b.Allocate(2, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{3, 2}}));
    EXPECT_EQ(s.bytes[0], 0x18);  // reserved bits stay clear
  }
  {
    MemoryStorage s({0x00, 0x01});
    ntfs::Bitmap b(s);
    EXPECT_EQ(b.GetFreeCount(), 8u);  // not the clear bits after the last set one
  }
  {
    // Free: 0-2 and 10-17. Whole units pass the short stretch by; what is
    // left free there still serves, after what lies past the cursor.
    MemoryStorage s({0xF8, 0x03, 0xFC, 0xFF});
    ntfs::Bitmap b(s);
    uint32_t got = 0;
    EXPECT_EQ(Pairs(b.AllocateUnits(6, 6, &got)), (std::vector<std::pair<uint64_t, uint32_t>>{{10, 6}}));
    EXPECT_EQ(b.Cursor(), 16u);
    EXPECT_EQ(Pairs(b.Allocate(4, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{16, 2}, {0, 2}}));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(b.Cursor(), 2u);
    EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Pairs(b.Allocate(2, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{2, 1}}));
    EXPECT_EQ(got, 1u);  // short: the caller decides
  }
}

// Units come whole from one stretch of free bits each, a stretch's short
// tail left free; without enough such stretches nothing is taken at all.
// Moves the cursor to `at` by a dry run over the free bits below it; the
// bit before `at` must be free.
void PlaceCursor(ntfs::Bitmap& b, const std::vector<uint8_t>& bytes, uint64_t at) {
  uint32_t freeBelow = 0, got = 0;
  for (uint64_t p = 0; p < at; ++p) freeBelow += ((bytes[p / 8] >> (p % 8)) & 1) == 0;
  if (freeBelow > 0) b.Allocate(freeBelow, &got, false, false);
  ASSERT_EQ(b.Cursor(), at);
}

TEST(NtfsBitmap, UnitsComeWholeFromOneStretchOrNotAtAll) {
  using Taken = std::vector<std::pair<uint64_t, uint32_t>>;
  // Free: 1-7, 9-23, 25-31.
  const std::vector<uint8_t> gaps = {0x01, 0x01, 0x00, 0x01};
  // Free: 0-2 and 13-15, the bitmap's start and end.
  const std::vector<uint8_t> ends = {0xF8, 0x1F};
  // Free: 4-11 and 4-13, around a cursor at 8 or 6.
  const std::vector<uint8_t> across = {0x0F, 0xF0, 0xFF, 0xFF}, acrossLonger = {0x0F, 0xC0, 0xFF, 0xFF};
  struct Case {
    std::vector<uint8_t> bits;
    uint64_t from;
    uint32_t count, unit;
    Taken taken;
    std::vector<uint8_t> after;
  };
  for (const Case& c : {Case{gaps, 0, 8, 4, {{1, 4}, {9, 4}}, {0x1F, 0x1F, 0x00, 0x01}},
                        Case{gaps, 0, 8, 8, {{9, 8}}, {0x01, 0xFF, 0x01, 0x01}},
                        Case{gaps, 0, 21, 7, {{1, 7}, {9, 14}}, {0xFF, 0xFF, 0x7F, 0x01}},
                        Case{gaps, 0, 16, 8, {}, gaps},
                        // Past the cursor first, then around from the start.
                        Case{gaps, 24, 8, 8, {{9, 8}}, {0x01, 0xFF, 0x01, 0x01}},
                        Case{gaps, 24, 8, 4, {{25, 4}, {1, 4}}, {0x1F, 0x01, 0x00, 0x1F}},
                        Case{gaps, 24, 16, 8, {}, gaps},
                        // The end and the start are two stretches.
                        Case{ends, 1, 6, 6, {}, ends},
                        Case{ends, 1, 6, 3, {{13, 3}, {0, 3}}, {0xFF, 0xFF}},
                        // A stretch across the cursor is one, unless its part
                        // past the cursor was taken.
                        Case{across, 8, 8, 8, {{4, 8}}, {0xFF, 0xFF, 0xFF, 0xFF}},
                        Case{acrossLonger, 6, 12, 4, {}, acrossLonger},
                        Case{acrossLonger, 6, 10, 2, {{6, 8}, {4, 2}}, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    SCOPED_TRACE(std::to_string(c.count) + " in units of " + std::to_string(c.unit) + " from " +
                 std::to_string(c.from));
    MemoryStorage s(c.bits);
    ntfs::Bitmap b(s);
    PlaceCursor(b, c.bits, c.from);
    uint32_t got = 99;
    EXPECT_EQ(Pairs(b.AllocateUnits(c.count, c.unit, &got)), c.taken);
    EXPECT_EQ(got, c.taken.empty() ? 0u : c.count);
    EXPECT_EQ(s.bytes, c.after);
    if (c.taken.empty()) {
      EXPECT_EQ(s.writes, 0u);
      EXPECT_EQ(b.Cursor(), c.from);
    } else {
      EXPECT_EQ(b.Cursor(), c.taken.back().first + c.taken.back().second);
    }
  }
  {
    // A stretch across two windows of the scan is one stretch.
    std::vector<uint8_t> full(2 * ntfs::Bitmap::kWindowBytes, 0xFF);
    full[ntfs::Bitmap::kWindowBytes - 1] = 0x0F;
    full[ntfs::Bitmap::kWindowBytes] = 0xF0;
    MemoryStorage s(full);
    ntfs::Bitmap b(s);
    uint32_t got = 0;
    EXPECT_EQ(Pairs(b.AllocateUnits(8, 8, &got)), (Taken{{ntfs::Bitmap::kWindowBytes * 8 - 4, 8}}));
    EXPECT_EQ(s.bytes, std::vector<uint8_t>(full.size(), 0xFF));
  }
  {
    MemoryStorage s({0x00, 0x00});
    ReservingBitmap b(s);
    uint32_t got = 0;
    EXPECT_EQ(Pairs(b.AllocateUnits(4, 4, &got)), (Taken{{3, 4}}));  // reserved bits end a stretch
    EXPECT_EQ(TestSupport::CodeOf([&] { b.AllocateUnits(6, 4, &got); }), ntfs::kErrInvalidUsage);
  }
}

TEST(NtfsBitmap, FreeCountRisesOnlyAfterTheWriteAndRangesAreClipped) {
  MemoryStorage s(std::vector<uint8_t>(4, 0xFF));
  s.bytes[0] = 0x7F;
  s.bytes[3] = 0x80;
  ntfs::Bitmap b(s);
  // From the first clear bit (7): bit 7 and bits 24-30, before the set bit 31.
  EXPECT_EQ(b.GetFreeCount(), 8u);
  s.failWrites = true;
  b.Free(8, 8);  // never throws
  EXPECT_EQ(b.GetFreeCount(), 8u);
  EXPECT_EQ(s.bytes[1], 0xFF);
  s.failWrites = false;
  b.Free(24, 1000);  // clipped to the 32 bits: only bit 31 was set
  EXPECT_EQ(s.bytes[3], 0x00);
  EXPECT_EQ(s.bytes.size(), 4u);
  EXPECT_EQ(b.GetFreeCount(), 9u);
  b.Free(8, 8);
  EXPECT_EQ(b.GetFreeCount(), 17u);
  b.Free(1000, 5);  // beyond: nothing
  EXPECT_EQ(s.bytes.size(), 4u);
}

// The first count may come after allocations moved the cursor past free
// bits (a whole-unit allocation passes a short stretch by): those count too.
TEST(NtfsBitmap, FreeCountTakenLateCountsTheBitsBehindTheCursor) {
  // Free: 0-2 and 10-17; four whole bits go from 10, the cursor after them.
  MemoryStorage s({0xF8, 0x03, 0xFC, 0xFF});
  ntfs::Bitmap b(s);
  uint32_t got = 0;
  EXPECT_EQ(Pairs(b.AllocateUnits(4, 4, &got)), (std::vector<std::pair<uint64_t, uint32_t>>{{10, 4}}));
  EXPECT_EQ(b.Cursor(), 14u);
  EXPECT_EQ(b.GetFreeCount(), 7u);  // 0-2 and 14-17
  EXPECT_EQ(b.Cursor(), 14u);       // counting does not move it
}

// A volume grown at its end has its free clusters after the last used
// one: below the volume's cluster count they count and serve, the bits
// past it never.
TEST(NtfsBitmap, BelowAKnownEndTheTrailingClearBitsAreFree) {
  MemoryStorage s({0x01, 0x00});
  {
    ntfs::Bitmap b(s);
    EXPECT_EQ(b.GetFreeCount(), 0u);  // no end known: they may be padding
  }
  ntfs::Bitmap b(s);
  b.SetLimit(12);
  EXPECT_EQ(b.GetFreeCount(), 11u);
  uint32_t got = 0;
  EXPECT_EQ(Pairs(b.Allocate(20, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 11}}));
  EXPECT_EQ(got, 11u);
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0xFF, 0x0F}));
}

TEST(NtfsBitmap, RandomAllocationsMatchAModel) {
  std::mt19937 rng(2048);
  MemoryStorage s(std::vector<uint8_t>(5000));
  for (auto& x : s.bytes) x = static_cast<uint8_t>(rng() & rng());
  std::vector<bool> model(s.bytes.size() * 8);
  for (size_t p = 0; p < model.size(); ++p) model[p] = (s.bytes[p / 8] >> (p % 8)) & 1;
  ntfs::Bitmap b(s);
  for (int step = 0; step < 300; ++step) {
    if (rng() % 3) {
      uint32_t got = 0;
      const uint32_t want = 1 + rng() % 300;
      for (const auto& e : b.Allocate(want, &got, rng() % 4 == 0, true))
        for (uint64_t p = e.first; p < e.first + e.count; ++p) {
          if (p >= model.size()) model.resize(p + 1, false);
          ASSERT_FALSE(model[p]) << p;
          model[p] = true;
        }
    } else {
      // One range, or several at once (some across window ends, some
      // overlapping, some past the end).
      std::vector<ntfs::Extent> ranges(rng() % 2 ? 1 : 1 + rng() % 6);
      for (ntfs::Extent& r : ranges) r = {rng() % (model.size() + 10), static_cast<uint32_t>(rng() % 500)};
      if (ranges.size() == 1)
        b.Free(ranges[0].first, ranges[0].count);
      else
        b.FreeExtents(ranges);
      for (const ntfs::Extent& r : ranges)
        for (uint64_t p = r.first; p < r.first + r.count && p < model.size(); ++p) model[p] = false;
    }
    model.resize(s.bytes.size() * 8, false);
    if (step % 10 != 9) continue;
    for (size_t p = 0; p < model.size(); ++p) ASSERT_EQ(model[p], ((s.bytes[p / 8] >> (p % 8)) & 1) != 0) << step;
  }
}

TEST(NtfsBitmap, ReleasedRunListsFreeTheirClusters) {
  MemoryStorage s(std::vector<uint8_t>(4, 0xFF));
  ntfs::Bitmap b(s);
  ntfs::RunList list;
  list.Append({2, 0, 3});
  list.Append({ntfs::kSparseLcn, 0, 100});  // holes free nothing
  list.Append({20, 0, 2});
  list.Append({30, 0, 50});  // clipped at the bitmap's end
  list.ReleaseClusters(b);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0xE3, 0xFF, 0xCF, 0x3F}));
  // Runs inside one window go back in one write.
  EXPECT_EQ(s.writes, 1u);
}

TEST(NtfsBitmap, RecordAllocatorKeepsSystemRecordsAndTheSpare) {
  MemoryStorage s(std::vector<uint8_t>(8, 0));
  s.bytes[0] = 0xFF;  // records 0-7 in use, 8-23 free but reserved
  ntfs::FileRecordAllocator records(s);
  EXPECT_EQ(records.EnsureSpare(), 24u);
  EXPECT_EQ(s.bytes[3], 0);  // the spare is chosen, not marked
  uint32_t got = 0;
  // Neither the reserved records nor the spare are handed out.
  EXPECT_EQ(Pairs(records.Allocate(2, &got, false, true)), (std::vector<std::pair<uint64_t, uint32_t>>{{25, 2}}));
  EXPECT_EQ(records.TakeSpare(), 24u);
  EXPECT_EQ(s.bytes[3], 0x07);
  EXPECT_FALSE(records.HasSpare());
  // Frees below record 16 are shortened to start there.
  s.bytes[1] = 0xFF;
  s.bytes[2] = 0xFF;
  records.Free(4, 16);
  EXPECT_EQ(s.bytes[0], 0xFF);
  EXPECT_EQ(s.bytes[1], 0xFF);
  EXPECT_EQ(s.bytes[2], 0xF0);
  records.Free(0, 10);
  EXPECT_EQ(s.bytes[0], 0xFF);
  // A full table grows for its spare.
  MemoryStorage full(std::vector<uint8_t>(8, 0xFF));
  ntfs::FileRecordAllocator grown(full);
  EXPECT_EQ(grown.EnsureSpare(), 64u);
}

// $Bitmap of a fresh volume: the layer reads the bytes ntfscat prints, and
// the free count follows the counting rule over them.
TEST(NtfsBitmap, VolumeBitmapAgainstNtfscat) {
  TestSupport::TempDir dir("ntfs-bitmap");
  const std::string image = dir / "v.img";
  NtfsTest::WriteWholeFile(image, {});
  ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", "-q", "-c", "1024", image}).status, 0);
  TestSupport::FileSimpleDisk::Options options;
  options.logRequests = false;
  TestSupport::FileSimpleDisk disk(image, options);
  ntfs::DiskClusterSource volume(&disk, 0);
  ntfs::Mft mft(volume);
  ntfs::FileRecord file(mft, 6);
  auto data = file.GetAttribute(ntfs::kAttrData, u"");
  std::vector<uint8_t> bits(static_cast<size_t>(data->Size()));
  data->Read(volume, 0, bits.data(), static_cast<uint32_t>(bits.size()));
  const std::string cat = TestSupport::ToolOutput({"ntfscat", "-f", "-i", "6", image});
  ASSERT_EQ(std::string(bits.begin(), bits.end()), cat);
  // The rule: from the first clear bit, the clear bits before the last set one.
  uint64_t first = 0, lastSet = 0;
  while (first < bits.size() * 8 && ((bits[first / 8] >> (first % 8)) & 1)) ++first;
  for (uint64_t p = 0; p < bits.size() * 8; ++p)
    if ((bits[p / 8] >> (p % 8)) & 1) lastSet = p;
  uint64_t expect = 0;
  for (uint64_t p = first; p < lastSet; ++p) expect += !((bits[p / 8] >> (p % 8)) & 1);
  MemoryStorage s(bits);
  ntfs::Bitmap b(s);
  EXPECT_EQ(b.GetFreeCount(), expect);
  EXPECT_GT(expect, volume.Geometry().clusterCount / 2);
}

}  // namespace
