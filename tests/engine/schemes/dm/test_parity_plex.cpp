// Parity plexes and their stripe cache, over sparse member images.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "tests/engine/schemes/dm/volume_rig.h"

namespace {

using DmTest::Rig;
namespace DM = Fdisk::DM;
using Fdisk::DiskOp;

// Checks the chunk arithmetic against tables first, then one small write on member images, to show
// that the plex sends its requests where the arithmetic says.
TEST(ChunkMapping, TheFourRotationsAndRaid4) {
  struct Case {
    bool raid5;
    DM::LayoutType layout;
    uint32_t columns;
    std::vector<uint32_t> data, parity;
  };
  // The columns expected for chunks 0 to 5. With 4 columns, chunk 3 opens stripe 1, where the left
  // layouts put parity on column 2: the symmetric one starts its data just after it, giving 3, 0,
  // 1, while the asymmetric one counts from 0 and steps over it, giving 0, 1, 3.
  const Case cases[] = {
      {true, DM::LayoutType::kLeftSymmetric, 4, {0, 1, 2, 3, 0, 1}, {3, 3, 3, 2, 2, 2}},
      {true, DM::LayoutType::kLeftAsymmetric, 4, {0, 1, 2, 0, 1, 3}, {3, 3, 3, 2, 2, 2}},
      {true, DM::LayoutType::kRightAsymmetric, 4, {1, 2, 3, 0, 2, 3}, {0, 0, 0, 1, 1, 1}},
      {true, DM::LayoutType::kRightSymmetric, 4, {1, 2, 3, 2, 3, 0}, {0, 0, 0, 1, 1, 1}},
      {false, DM::LayoutType::kLeftAsymmetric, 3, {0, 1, 0, 1, 0, 1}, {2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    // The cast gives both branches of the conditional a common pointer type; the two classes alone
    // have none.
    std::unique_ptr<DM::ChunkIndex> index(c.raid5 ? static_cast<DM::ChunkIndex*>(new DM::ChunkIndex5())
                                                   : new DM::ChunkIndex4());
    // Six chunks make two stripes of three data columns, or three stripes of two in the RAID 4
    // case, so each rotating layout is seen moving its parity once.
    for (uint64_t chunk = 0; chunk < 6; ++chunk) {
      const DM::ChunkResult r = index->Compute(c.layout, chunk, c.columns - 1, c.columns);
      EXPECT_EQ(r.data, c.data[chunk]) << static_cast<int>(c.layout) << " chunk " << chunk;
      EXPECT_EQ(r.parity, c.parity[chunk]) << static_cast<int>(c.layout) << " chunk " << chunk;
      EXPECT_EQ(r.stripe, chunk / (c.columns - 1));
      // The index object also keeps the data column of its latest computation.
      EXPECT_EQ(index->data, r.data);
    }
  }
  // Plex sector 400, n = 4, c = 128, layout 1: chunk 3, stripe 1, data 3,
  // parity 2, column sector 144 (checked on the images below).
  Rig rig(4, 512);
  rig.Build(rig.Bag(DM::PlexType::kRaid5, 128, DM::LayoutType::kLeftSymmetric), 512);
  // Forgets earlier requests, so that the checks below see those of the one write alone.
  for (auto& disk : rig.disks) disk->image.ClearRequests();
  std::vector<uint8_t> one(512, 0x11);
  ASSERT_FALSE(rig.Volume(DiskOp::Write, 400, one).Failed());
  // A one-sector write: that sector, the same sector of the parity, and
  // the other data columns read at that sector only.
  for (uint32_t member = 0; member < 4; ++member) {
    const auto& requests = rig.disks[member]->image.Requests();
    ASSERT_FALSE(requests.empty()) << member;
    for (const auto& request : requests) {
      EXPECT_EQ(request.first, 144u);
      EXPECT_EQ(request.count, 1u);
    }
    // Member 3 holds the data and member 2 the parity. Their last request must be the write;
    // whatever was read for the new parity comes before it.
    const bool written = member == 3 || member == 2;
    EXPECT_EQ(requests.back().op, written ? DiskOp::Write : DiskOp::Read) << member;
  }
  EXPECT_EQ(rig.Member(3, 144, 1), one);
  auto* plex = dynamic_cast<DM::RaidParityBase*>(rig.volume->GetPlextor().GetPlexes().begin()->second->GetPlexIO());
  ASSERT_NE(plex, nullptr);
  // Parity does not count towards the stripe: 3 data columns * 128 sectors = 384.
  EXPECT_EQ(plex->GetStripeSectors(), 384u);
}

// The cache here has 4 columns of 128 sectors of 512 bytes and starts on stripe 0. Dirty bits are
// kept per column and sector, failure marks per column.
TEST(StripeCache, BitsBuffersAndReset) {
  DM::StripeCache cache(4, 0, 128, 512);
  cache.MarkDirty(2, 5, 1);
  EXPECT_TRUE(cache.IsDirty(2, 5));
  EXPECT_FALSE(cache.IsDirty(2, 4));
  // The buffers lie column after column in one block: sector 5 of column 2 is 261 sectors, or
  // 133632 bytes, from the start.
  EXPECT_EQ(cache.BufferAt(2, 5) - cache.BufferAt(0, 0), (2 * 128 + 5) * 512);
  cache.MarkDirty(0, 10, 5);
  cache.MarkDirty(3, 12, 5);
  // The union runs over the columns: sectors 10-14 of column 0 and 12-16 of column 3 merge into
  // 10-16, and column 2 adds sector 5.
  const DM::BitVector rows = cache.DirtyUnion();
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(rows.Get(i), (i >= 10 && i <= 16) || i == 5) << i;
  cache.MarkFailed(2);
  EXPECT_EQ(cache.FirstFailed(), 2u);
  EXPECT_EQ(cache.CountFailed(), 1u);
  // Resetting to the stripe already held keeps dirty bits and failure marks; only the move to
  // stripe 7 drops them.
  cache.Reset(0);
  EXPECT_TRUE(cache.IsDirty(2, 5));
  EXPECT_TRUE(cache.IsFailed(2));
  cache.Reset(7);
  EXPECT_FALSE(cache.AnyDirty());
  EXPECT_EQ(cache.CountFailed(), 0u);
  EXPECT_EQ(cache.GetStripe(), 7u);
  EXPECT_THROW(cache.IsDirty(4, 0), std::out_of_range);
  EXPECT_THROW(cache.MarkFailed(4), std::out_of_range);
}

// One volume layout to run the I/O tests over. The member count includes the parity column where
// there is one.
struct Shape {
  const char* name;
  DM::PlexType type;
  DM::LayoutType layout;
  uint32_t members;
};

const Shape kShapes[] = {
    {"raid0", DM::PlexType::kRaid0, DM::LayoutType::kLeftAsymmetric, 3},
    {"raid4", DM::PlexType::kRaid4, DM::LayoutType::kLeftAsymmetric, 3},
    {"raid5-la", DM::PlexType::kRaid5, DM::LayoutType::kLeftAsymmetric, 4},
    {"raid5-ls", DM::PlexType::kRaid5, DM::LayoutType::kLeftSymmetric, 4},
    {"raid5-ra", DM::PlexType::kRaid5, DM::LayoutType::kRightAsymmetric, 3},
    {"raid5-rs", DM::PlexType::kRaid5, DM::LayoutType::kRightSymmetric, 5},
    {"mirror", DM::PlexType::kSimple, DM::LayoutType::kLeftAsymmetric, 3},
};

// Small sizes in sectors: a member holds 256 / 16 = 16 chunks, so the parity column goes round
// several times even with 5 members.
constexpr uint32_t kChunk = 16;
constexpr uint64_t kMemberSectors = 256;

// The usable size: striping adds up all members, a mirror offers one, and parity costs one. Five
// RAID 5 members give 4 * 256 = 1024 sectors.
uint64_t VolumeSectors(const Shape& shape) {
  switch (shape.type) {
    case DM::PlexType::kRaid0: return kMemberSectors * shape.members;
    case DM::PlexType::kSimple: return kMemberSectors;
    default: return kMemberSectors * (shape.members - 1);
  }
}

bool HasParity(const Shape& shape) {
  return shape.type == DM::PlexType::kRaid4 || shape.type == DM::PlexType::kRaid5;
}

// Random writes of random runs, mirrored into `model`.
void WriteRandomly(Rig& rig, std::vector<uint8_t>& model, std::mt19937& random, int writes) {
  const uint64_t sectors = model.size() / 512;
  for (int i = 0; i < writes; ++i) {
    const uint64_t first = random() % sectors;
    // The run is 1 to 48 sectors long and is cut at the volume's end: from the last sector it can
    // only be 1. Runs start at odd places, so they mix partial and whole chunks.
    const uint64_t count = 1 + random() % std::min<uint64_t>(3 * kChunk, sectors - first);
    std::vector<uint8_t> bytes = DmTest::RandomBytes(random, count * 512);
    // A failed assertion leaves only this helper, before the model takes the bytes; the calling
    // test goes on.
    ASSERT_FALSE(rig.Volume(DiskOp::Write, first, bytes).Failed()) << first << "+" << count;
    std::copy(bytes.begin(), bytes.end(), model.begin() + first * 512);
  }
}

// Reads the whole volume in one request, so sectors that no write touched are compared too.
void ExpectVolume(Rig& rig, const std::vector<uint8_t>& model) {
  std::vector<uint8_t> read(model.size());
  ASSERT_FALSE(rig.Volume(DiskOp::Read, 0, read).Failed());
  ASSERT_TRUE(read == model);
}

TEST(VolumeIo, EveryShapeReadsBackWhatWasWrittenAndKeepsItsParity) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    Rig rig(shape.members, kMemberSectors);
    rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors);
    // The fixed seed repeats the same writes in each run. The model starts as zeros, which is what
    // unwritten sectors of the sparse images read as.
    std::mt19937 random(7);
    std::vector<uint8_t> model(VolumeSectors(shape) * 512, 0);
    WriteRandomly(rig, model, random, 60);
    ExpectVolume(rig, model);
    if (HasParity(shape)) DmTest::ExpectParityHolds(rig, kMemberSectors);
    // Reading the volume does not show that all copies agree, so each mirror member is compared
    // with the first.
    if (shape.type == DM::PlexType::kSimple) {
      for (uint32_t i = 1; i < shape.members; ++i)
        EXPECT_TRUE(rig.Member(i, 0, kMemberSectors) == rig.Member(0, 0, kMemberSectors));
    }
    EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kHealthy);
  }
}

// Finds the concrete kind of the first plex and asks it for its status. The volume must have been
// built, with at least one plex.
DM::PlexStatus FirstPlexStatus(Rig& rig) {
  DM::PlexIO* io = rig.volume->GetPlextor().GetPlexes().begin()->second->GetPlexIO();
  if (auto* parity = dynamic_cast<DM::RaidParityBase*>(io)) return parity->GetStatus();
  if (auto* simple = dynamic_cast<DM::SimplePlexIO*>(io)) return simple->GetStatus();
  return dynamic_cast<DM::Raid0PlexIO*>(io)->GetStatus();
}

// Each member in turn failing its I/O, or built unusable: the redundant
// shapes still read right, and writes made meanwhile stay recoverable.
TEST(VolumeIo, RedundantShapesSurviveOneFailedMember) {
  for (const Shape& shape : kShapes) {
    // Plain striping has no second copy or parity to rebuild a member from.
    if (shape.type == DM::PlexType::kRaid0) continue;
    for (uint32_t failed = 0; failed < shape.members; ++failed) {
      for (bool unusable : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + " member " + std::to_string(failed) + (unusable ? " unusable" : ""));
        Rig rig(shape.members, kMemberSectors);
        rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors);
        std::mt19937 random(11 + failed);
        std::vector<uint8_t> model(VolumeSectors(shape) * 512, 0);
        WriteRandomly(rig, model, random, 20);

        // The first volume is taken over here, then another is built on the same disks, which
        // still hold the data of the first twenty writes.
        DM::DeviceMapper::Holder healthy;
        DM::DeviceMapper::Take(healthy, rig.volume);
        if (unusable) {
          rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors, 0, {failed});
        } else {
          rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors);
          // Set after the build, so the volume is put together with a working member and meets the
          // failure only in its I/O.
          rig.disks[failed]->failing = true;
        }
        ExpectVolume(rig, model);
        // New data for the failed member can survive only through the parity, or on the other
        // copies of a mirror.
        WriteRandomly(rig, model, random, 20);
        ExpectVolume(rig, model);
        // A mirror shows the loss in the volume's status. A parity shape shows it in the plex,
        // while the volume still counts as healthy.
        if (shape.type == DM::PlexType::kSimple) {
          EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kFailedRedundancy);
        } else {
          EXPECT_EQ(FirstPlexStatus(rig), DM::PlexStatus::kFailedRedundancy);
          EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kHealthy);
        }

        // The member replaced by what parity says it holds: a fresh volume
        // that cannot use the member reads the newest data, the failed
        // member's new data included.
        rig.disks[failed]->failing = false;
        DM::DeviceMapper::Holder degraded;
        DM::DeviceMapper::Take(degraded, rig.volume);
        rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors, 0, {failed});
        ExpectVolume(rig, model);
      }
    }
  }
}

// The four threads write overlapping ranges in no fixed order, so the final contents cannot be
// predicted and no model is kept. What must hold is that parity matches the data in every stripe,
// which fails if two updates of one stripe mix.
TEST(VolumeIo, ConcurrentWritesKeepEveryStripesParity) {
  for (const Shape& shape : kShapes) {
    if (!HasParity(shape)) continue;
    SCOPED_TRACE(shape.name);
    Rig rig(shape.members, kMemberSectors);
    rig.Build(rig.Bag(shape.type, kChunk, shape.layout), kMemberSectors);
    const uint64_t sectors = VolumeSectors(shape);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&rig, sectors, t] {
        // Each thread has its own generator, as a shared one would be a data race.
        std::mt19937 random(100 + t);
        for (int i = 0; i < 80; ++i) {
          const uint64_t first = random() % sectors;
          const uint64_t count = 1 + random() % std::min<uint64_t>(2 * kChunk, sectors - first);
          std::vector<uint8_t> bytes = DmTest::RandomBytes(random, count * 512);
          EXPECT_FALSE(rig.Volume(DiskOp::Write, first, bytes).Failed());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    DmTest::ExpectParityHolds(rig, kMemberSectors);
  }
}

TEST(VolumeIo, TwoFailedColumnsFailTheParityPlex) {
  Rig rig(4, kMemberSectors);
  rig.Build(rig.Bag(DM::PlexType::kRaid5, kChunk), kMemberSectors);
  rig.disks[0]->failing = true;
  rig.disks[1]->failing = true;
  // One full stripe: 3 data chunks of 16 sectors. At most one of the two failed members can hold
  // its parity, so data is lost whichever way the layout rotates.
  std::vector<uint8_t> bytes(kChunk * 3 * 512);
  EXPECT_EQ(rig.Volume(DiskOp::Read, 0, bytes).Code(), 0x102C03u);
  EXPECT_EQ(FirstPlexStatus(rig), DM::PlexStatus::kFailed);
  EXPECT_EQ(rig.IO().GetStatus(), DM::VolumeStatus::kFailed);
  // A failed plex refuses writes.
  EXPECT_EQ(rig.Volume(DiskOp::Write, 0, bytes).Code(), 0x102C03u);
}

}  // namespace
