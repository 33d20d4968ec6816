// The whole volume's I/O: mirrors, the sector range lock, plex copies and
// parity recalculation.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/engine/schemes/dm/volume_rig.h"

namespace {

using DmTest::Rig;
namespace DM = Fdisk::DM;
using Fdisk::DiskOp;

TEST(PlextorIo, MirrorReadsFallBackInPlexOrder) {
  struct Case {
    std::vector<bool> failing;
    uint32_t code;
    DM::VolumeStatus status;
  };
  const Case cases[] = {
      {{false, false}, 0, DM::VolumeStatus::kHealthy},
      {{true, false}, 0, DM::VolumeStatus::kFailedRedundancy},
      {{true, true}, 0x102C03, DM::VolumeStatus::kFailed},
  };
  for (const Case& c : cases) {
    Rig rig(2, 64);
    rig.Build(rig.Bag(DM::PlexType::kSimple), 64);
    std::vector<uint8_t> data(8 * 512, 0x3C);
    ASSERT_FALSE(rig.Volume(DiskOp::Write, 4, data).Failed());
    for (size_t i = 0; i < c.failing.size(); ++i) rig.disks[i]->failing = c.failing[i];
    std::vector<uint8_t> read(data.size());
    EXPECT_EQ(rig.Volume(DiskOp::Read, 4, read).Code(), c.code);
    if (c.code == 0) { EXPECT_EQ(read, data); }
    EXPECT_EQ(rig.IO().GetStatus(), c.status);
    // Codes other than read and write pass without I/O.
    EXPECT_FALSE(rig.IO().IoOp(DiskOp::Flush, 0, nullptr, 1).Failed());
  }
  // A volume without plexes serves nothing.
  Rig rig(1, 64);
  DM::DeviceMapper::Holder empty;
  DM::DeviceMapper::Create(rig.Bag(DM::PlexType::kSimple), rig.map, empty);
  std::vector<uint8_t> read(512);
  EXPECT_EQ(empty->GetPlextor().GetFastIO().IoOp(DiskOp::Write, 0, read.data(), 1).Code(), 0x102C03u);
  EXPECT_EQ(empty->GetPlextor().GetFastIO().GetStatus(), DM::VolumeStatus::kFailed);
}

TEST(PlextorIo, MirrorWritesReachEveryCopyAndSurviveOneFailing) {
  Rig rig(3, 64);
  rig.Build(rig.Bag(DM::PlexType::kSimple), 64);
  rig.disks[1]->failing = true;
  std::vector<uint8_t> data(4 * 512, 0x7E);
  EXPECT_FALSE(rig.Volume(DiskOp::Write, 0, data).Failed());
  EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kFailedRedundancy);
  EXPECT_EQ(rig.Member(0, 0, 4), data);
  EXPECT_EQ(rig.Member(2, 0, 4), data);
  EXPECT_NE(rig.Member(1, 0, 4), data);
}

TEST(PlextorIo, OverlappingRequestsWaitDisjointOnesDoNot) {
  Rig rig(1, 64);
  rig.Build(rig.Bag(DM::PlexType::kSimple), 64);
  DM::SectorRangeLock& lock = rig.IO().GetRangeLock();
  lock.Lock(10, 10);

  // Disjoint: done while the range is held.
  std::vector<uint8_t> bytes(4 * 512, 1);
  std::thread disjoint([&] { EXPECT_FALSE(rig.Volume(DiskOp::Write, 20, bytes).Failed()); });
  disjoint.join();
  // Zero sectors inside the held range: no lock taken, no I/O.
  rig.disks[0]->image.ClearRequests();
  EXPECT_FALSE(rig.IO().IoOp(DiskOp::Read, 12, bytes.data(), 0).Failed());
  EXPECT_TRUE(rig.disks[0]->image.Requests().empty());
  EXPECT_EQ(lock.Held(), 1u);

  // Overlapping: waits until the range is released.
  std::atomic<bool> done{false};
  std::vector<uint8_t> other(4 * 512, 2);
  std::thread overlapping([&] {
    EXPECT_FALSE(rig.IO().IoOp(DiskOp::Write, 18, other.data(), 4).Failed());
    done = true;
  });
  // Asleep on the lock's event, and nothing written yet.
  while (lock.Waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(rig.disks[0]->image.Requests().empty());
  lock.Unlock(10);
  overlapping.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rig.Member(0, 18, 4), other);
  EXPECT_EQ(lock.Held(), 0u);
}

TEST(PlextorIo, CopyPlexChecksItsIdsAndStepsWithinItsBuffer) {
  // 4096-byte sectors: the 64 KiB staging buffer holds 16 of them.
  Rig rig(3, 100, 4096);
  rig.Build(rig.Bag(DM::PlexType::kSimple), 100);
  const uint32_t a = rig.plexes[0], b = rig.plexes[1], c = rig.plexes[2];
  std::mt19937 random(5);
  std::vector<uint8_t> source = DmTest::RandomBytes(random, 40 * 4096);
  ASSERT_FALSE(rig.disks[0]->image.IoOp(DiskOp::Write, 0, source.data(), 40).Failed());
  for (auto& disk : rig.disks) disk->image.ClearRequests();

  struct Bad {
    uint32_t source;
    std::set<uint32_t> targets;
  };
  for (const Bad& bad : {Bad{a, {a, b}}, Bad{a, {b, 999}}, Bad{999, {b}}}) {
    EXPECT_EQ(rig.IO().CopyPlex(bad.source, bad.targets, 40).Code(), 0x102C05u);
    for (auto& disk : rig.disks) EXPECT_TRUE(disk->image.Requests().empty());
  }
  ASSERT_FALSE(rig.IO().CopyPlex(a, {b, c}, 40).Failed());
  EXPECT_EQ(rig.Member(1, 0, 40), source);
  EXPECT_EQ(rig.Member(2, 0, 40), source);
  for (const auto& request : rig.disks[0]->image.Requests()) EXPECT_LE(request.count, 16u);
  // The copy wrote 40 sectors in steps of 16, 16 and 8 (the check's own read follows).
  ASSERT_GE(rig.disks[1]->image.Requests().size(), 3u);
  EXPECT_EQ(rig.disks[1]->image.Requests()[0].count, 16u);
  EXPECT_EQ(rig.disks[1]->image.Requests()[2].count, 8u);

  // A target failing: copied to the other, the status shows it.
  rig.disks[2]->failing = true;
  EXPECT_EQ(rig.IO().CopyPlex(a, {b, c}, 8).Code(), 0x102C04u);
  EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kFailedRedundancy);
}

TEST(PlextorIo, RecalculateParityVisitsWholeStripesAndReportsTheFirstFailure) {
  Rig rig(4, 512);
  rig.Build(rig.Bag(DM::PlexType::kRaid5, 128, DM::LayoutType::kLeftSymmetric), 512);
  std::mt19937 random(9);
  // Data straight onto the members: the parity is wrong everywhere.
  for (uint32_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = DmTest::RandomBytes(random, 512 * 512);
    ASSERT_FALSE(rig.disks[i]->image.IoOp(DiskOp::Write, 0, bytes.data(), 512).Failed());
  }
  const uint32_t plex = rig.plexes[0];
  EXPECT_EQ(rig.IO().RecalculateParity(999, 1000).Code(), 0x102C05u);
  // 1000 sectors of 384-sector stripes: stripes 0 and 1 only.
  ASSERT_FALSE(rig.IO().RecalculateParity(plex, 1000).Failed());
  DmTest::ExpectParityHolds(rig, 256);
  std::vector<uint8_t> sum(512, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> s = rig.Member(i, 256, 1);
    for (size_t b = 0; b < 512; ++b) sum[b] ^= s[b];
  }
  EXPECT_NE(sum, std::vector<uint8_t>(512, 0));
  // Shorter than a stripe: nothing to do.
  for (auto& disk : rig.disks) disk->image.ClearRequests();
  EXPECT_FALSE(rig.IO().RecalculateParity(plex, 383).Failed());
  for (auto& disk : rig.disks) EXPECT_TRUE(disk->image.Requests().empty());
  // A data column that cannot be read: every stripe is still visited and
  // the first failure is the answer.
  rig.disks[0]->failing = true;
  for (auto& disk : rig.disks) disk->image.ClearRequests();
  EXPECT_TRUE(rig.IO().RecalculateParity(plex, 1536).Failed());
  bool reachedLastStripe = false;
  for (uint32_t i = 1; i < 4; ++i)
    for (const auto& request : rig.disks[i]->image.Requests()) reachedLastStripe |= request.first >= 384;
  EXPECT_TRUE(reachedLastStripe);
}

// A parity write that fails is the recalculation's answer: the stripe's
// redundancy is gone, and the caller must hear of it.
TEST(PlextorIo, ARaid4ParityMemberThatCannotBeWrittenFailsTheRecalculation) {
  Rig rig(3, 512);
  rig.Build(rig.Bag(DM::PlexType::kRaid4, 128), 512);
  const uint32_t plex = rig.plexes[0];
  rig.disks[2]->failing = true;
  const Common::Error error = rig.IO().RecalculateParity(plex, 512);
  ASSERT_TRUE(error.Failed());
  EXPECT_EQ(error.Code(), 0x102C02u);
  // The data columns were read, and only read.
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(rig.disks[i]->image.Requests().empty());
    for (const auto& request : rig.disks[i]->image.Requests()) EXPECT_EQ(request.op, DiskOp::Read);
  }
}

TEST(PlextorIo, RecalculatingASimplePlexDoesNothing) {
  Rig rig(1, 64);
  rig.Build(rig.Bag(DM::PlexType::kSimple), 64);
  rig.disks[0]->image.ClearRequests();
  EXPECT_FALSE(rig.IO().RecalculateParity(rig.plexes[0], 64).Failed());
  EXPECT_TRUE(rig.disks[0]->image.Requests().empty());
}

}  // namespace
