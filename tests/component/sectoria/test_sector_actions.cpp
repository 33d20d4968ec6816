// The byte reader, writer and filler: their split into device calls, the
// fill's chunks with progress before each write, a canceled fill, and the
// fill pattern's refusals.
#include <gtest/gtest.h>

#include <vector>

#include "component/sectoria/sector_actions.h"
#include "component/sectoria/sectoria_errors.h"
#include "tests/component/sectoria/sector_rig.h"

namespace {

using namespace DiskManagementEx::Sectoria;
using Req = SectoriaRig::CountingDisk::Request;
using Reqs = std::vector<Req>;
// Each expected request is written as the operation, its first sector and its number of sectors,
// so {kR, 2, 9} is one read of sectors 2 to 10.
constexpr auto kR = Fdisk::DiskOp::Read;
constexpr auto kW = Fdisk::DiskOp::Write;

TEST(SectorActions, ReadsAndWritesMoveWholeSectorsInOneCallAndPartialOnesThroughOneSector) {
  struct Case {
    uint64_t start;
    uint32_t size;
    Reqs reads, writes;
  };
  // With 512-byte sectors, 1000+5000 ends before byte 6000. Its first 24 bytes lie in sector 1,
  // sectors 2 to 10 are covered whole and go in one call of 9, and the last 368 bytes lie in
  // sector 11. 510+10 has no whole sector, so it makes two single-sector calls, while 1024+2048 is
  // aligned and makes one.
  const Case cases[] = {
      {510, 10, {{kR, 0, 1}, {kR, 1, 1}}, {{kW, 0, 1}, {kW, 1, 1}}},
      {1000, 5000, {{kR, 1, 1}, {kR, 2, 9}, {kR, 11, 1}}, {{kW, 1, 1}, {kW, 2, 9}, {kW, 11, 1}}},
      {1024, 2048, {{kR, 2, 4}}, {{kW, 2, 4}}},
      {700, 3, {{kR, 1, 1}}, {{kW, 1, 1}}},
  };
  for (const Case& c : cases) {
    const auto disk = SectoriaRig::MakeDisk(512, 64);
    const std::vector<uint8_t> before = disk->bytes;
    std::vector<uint8_t> got(c.size);
    DiskReader(disk, c.start, c.size, got.data()).Run();
    EXPECT_EQ(disk->requests, c.reads) << c.start << "+" << c.size;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin() + c.start)) << "the device's bytes";

    // The reader's requests are dropped so that the next comparison sees the writer's alone.
    disk->requests.clear();
    std::vector<uint8_t> data(c.size);
    // The complement differs from the old value at every byte, so a byte the writer skips can't
    // pass for a written one.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(~before[c.start + i]);
    DiskWriter(disk, c.start, c.size, data.data()).Run();
    // Reads are filtered out because a partly covered sector is read before it is written back.
    EXPECT_EQ(disk->Of(kW), c.writes) << c.start << "+" << c.size;
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + c.start);
    EXPECT_EQ(disk->bytes, expected) << "exactly the range changes";
  }
}

TEST(SectorActions, FillWritesChunksOfAHundredReportingEachBeforeItsWrite) {
  struct Case {
    uint64_t start, size;
    size_t cancelAfterPosts;
    Reqs writes;
    std::vector<uint32_t> percents;
    uint32_t total;
  };
  // Each post carries the count of whole sectors including the chunk about to be written, and an
  // uncanceled run posts the total once more: 250 sectors give 100, 200, 250, 250. The 7 extra
  // bytes of the last case aren't in the total of 250.
  const Case cases[] = {
      {0, 250 * 512, 0, {{kW, 0, 100}, {kW, 100, 100}, {kW, 200, 50}}, {100, 200, 250, 250}, 250},
      {0, 99 * 512, 0, {{kW, 0, 99}}, {99, 99}, 99},
      {0, 100 * 512, 0, {{kW, 0, 100}}, {100, 100}, 100},
      // Canceled during the first chunk's report: later chunks stay, the tail is still filled.
      {0, 250 * 512 + 7, 1, {{kW, 0, 100}, {kW, 250, 1}}, {100}, 250},
  };
  for (const Case& c : cases) {
    const auto disk = SectoriaRig::MakeDisk(512, 300);
    const std::vector<uint8_t> before = disk->bytes;
    SectoriaRig::RecordingContext context;
    context.cancelAfterPosts = c.cancelAfterPosts;
    {
      SectoriaRig::ContextScope scope(&context);
      DiskManagementEx::FillPattern pattern{{0xE5}};
      DiskFiller(disk, c.start, c.size, pattern).Run();
    }
    EXPECT_EQ(disk->Of(kW), c.writes) << c.size;
    std::vector<uint32_t> percents;
    for (const auto& p : context.posts) {
      percents.push_back(p.percent);
      EXPECT_EQ(p.state, c.total);
    }
    EXPECT_EQ(percents, c.percents) << c.size;
    EXPECT_EQ(context.handler, nullptr) << "the handler leaves the context";
    // Whole sectors are checked, so bytes beside the range count too. In the last case sector 250
    // starts at byte 128000: bytes 128000 to 128006 are filled, and 128007 to 128511 keep their
    // old values.
    for (const Req& w : c.writes)
      for (uint64_t b = w.first * 512; b < (w.first + w.count) * 512; ++b)
        ASSERT_EQ(disk->bytes[b], b < c.start + c.size ? 0xE5 : before[b]) << "byte " << b;
    if (c.cancelAfterPosts) EXPECT_EQ(disk->bytes[100 * 512], before[100 * 512]) << "not filled after the cancel";
  }
}

TEST(SectorActions, FillRefusesPatternsOtherThanOneByteAndRunsWithoutAContext) {
  const auto disk = SectoriaRig::MakeDisk(512, 8);
  const struct {
    std::vector<uint8_t> blob;
    uint32_t code;
  } bad[] = {{{}, DiskManagementEx::SectoriaCodes::kInvalidParameters},
             {{1, 2}, DiskManagementEx::SectoriaCodes::kUnsupportedObject}};
  for (const auto& b : bad) {
    try {
      // Run is not called: the constructor itself must throw, which is why the disk has seen no
      // request afterwards.
      DiskFiller(disk, 0, 512, DiskManagementEx::FillPattern{b.blob});
      ADD_FAILURE() << "accepted a pattern of " << b.blob.size();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), b.code);
    }
  }
  EXPECT_TRUE(disk->requests.empty());
  DiskFiller(disk, 512, 1024, DiskManagementEx::FillPattern{{7}}).Run();
  EXPECT_EQ(disk->Of(kW), (Reqs{{kW, 1, 2}}));
  EXPECT_EQ(disk->bytes[512], 7);
  EXPECT_EQ(disk->bytes[1535], 7);
}

TEST(SectorActions, ADeviceFailureIsRaisedUnchanged) {
  const auto disk = SectoriaRig::MakeDisk(512, 8);
  disk->failReads = true;
  // Bytes 100 to 699 cover sectors 0 and 1 only in part, so the writer has to read before it can
  // write anything.
  std::vector<uint8_t> data(600, 1);
  try {
    DiskWriter(disk, 100, 600, data.data()).Run();
    ADD_FAILURE() << "no failure";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x10040Au);
  }
  EXPECT_TRUE(disk->Of(kW).empty()) << "a failing read of a partial sector writes nothing of it";
}

}  // namespace
