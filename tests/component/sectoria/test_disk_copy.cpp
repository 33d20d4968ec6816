// The copy: overlapping copies within one object in both directions, copies
// between devices at any alignment reading each source sector once, cancel
// and failures, and the choice of direction between two objects that share
// a device.
#include <gtest/gtest.h>

#include <cstring>

#include "component/sectoria/disk_copy.h"
#include "tests/component/sectoria/sector_rig.h"

namespace {

using namespace DiskManagementEx::Sectoria;

// What a copy must leave: the target range holds the source range's bytes
// as they were before the copy, everything else unchanged.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& source, uint64_t sourceStart,
                              const std::vector<uint8_t>& target, uint64_t targetStart, uint64_t size) {
  // Works on a copy of the target, so source and target may be the same vector: the source bytes
  // stay the old ones even where the ranges overlap.
  std::vector<uint8_t> out = target;
  std::memmove(out.data() + targetStart, source.data() + sourceStart, size);
  return out;
}

// The ASSERT returns from this helper only, so the calling test goes on to its own comparisons
// after a failed walk. Any direction but kBackward walks forward.
void Walk(DiskCopier& copier, CopyDirection direction) {
  const Common::Error e = direction == CopyDirection::kBackward ? copier.CoverBackward() : copier.Cover();
  ASSERT_FALSE(e.Failed()) << e.Code();
}

// The direction follows from where the target starts. Copying 1024 bytes from 0 to 512 puts the
// target inside the source, so a forward walk would overwrite bytes 512 to 1023 before reading
// them, and the plan must be backward. From 0 to 1024 the target starts just where the source
// ends, nothing overlaps, and forward is expected.
TEST(DiskCopy, OneObjectCopiesTheOldBytesWhicheverWayTheRangesOverlap) {
  const struct {
    uint64_t source, target, size;
    CopyDirection direction;
  } cases[] = {
      {0, 512, 1024, CopyDirection::kBackward},
      {512, 0, 1024, CopyDirection::kForward},
      {0, 1024, 1024, CopyDirection::kForward},
      {100, 300, 250 * 512, CopyDirection::kBackward},
      {70000, 1000, 200 * 512 + 33, CopyDirection::kForward},
      {1000, 1000, 4096, CopyDirection::kNone},
  };
  for (const auto& c : cases) {
    const CopyPlan plan = PlanSameObject(c.source, c.target, c.size);
    EXPECT_EQ(plan.direction, c.direction) << c.source << "->" << c.target;
    // Source and target are the same range here, so there is nothing to walk.
    if (plan.direction == CopyDirection::kNone) continue;
    // A fresh disk for each case, since a copy changes it. Its 307200 bytes hold the farthest
    // range, which ends at 70000 + 102433 = 172433.
    const auto disk = SectoriaRig::MakeDisk(512, 600);
    // Must be taken before the walk, which overwrites the disk it is computed from.
    const std::vector<uint8_t> expected = Expected(disk->bytes, c.source, disk->bytes, c.target, c.size);
    DiskCopier copier(disk, c.source, disk, c.target, c.size);
    Walk(copier, plan.direction);
    EXPECT_EQ(disk->bytes, expected) << c.source << "->" << c.target << " +" << c.size;
  }
}

TEST(DiskCopy, BetweenDevicesEachSourceSectorIsReadOnceAtAnyAlignment) {
  const struct {
    uint32_t sourceSs, targetSs;
    uint64_t source, target, size;
  } cases[] = {
      {512, 512, 100, 0, 300 * 512},
      {512, 512, 0, 100, 300 * 512},
      {512, 4096, 3, 4000, 150 * 4096 + 77},
      {4096, 512, 5000, 11, 250 * 512},
  };
  for (const auto& c : cases) {
    // Both disks are 1228800 bytes whatever the sector size: 2400 sectors of 512 or 300 of 4096.
    const auto source = SectoriaRig::MakeDisk(c.sourceSs, 2400 * 512 / c.sourceSs);
    const auto target = SectoriaRig::MakeDisk(c.targetSs, 2400 * 512 / c.targetSs);
    // Both disks start with the same pattern, so without this fill a byte that was never copied
    // could look right.
    std::fill(target->bytes.begin(), target->bytes.end(), 0x5A);
    const std::vector<uint8_t> expected = Expected(source->bytes, c.source, target->bytes, c.target, c.size);
    DiskCopier copier(source, c.source, target, c.target, c.size);
    Walk(copier, CopyDirection::kForward);
    EXPECT_EQ(target->bytes, expected) << c.source << "->" << c.target;
    // Only the source's counters are limited; the target may be read as often as the copier needs.
    for (uint32_t n : source->reads) ASSERT_LE(n, 1u) << c.source << "->" << c.target << ": a sector read twice";
    for (const auto& w : target->Of(Fdisk::DiskOp::Write)) EXPECT_LE(w.count, 100u);
  }
}

TEST(DiskCopy, ACancelAfterTheFirstChunkKeepsTheRestAndAFailureEndsTheWalk) {
  const auto source = SectoriaRig::MakeDisk(512, 400);
  const auto target = SectoriaRig::MakeDisk(512, 400);
  const std::vector<uint8_t> old = target->bytes;
  {
    SectoriaRig::RecordingContext context;
    // The 250 sectors make chunks of 100, 100 and 50. The cancel comes during the first post, so
    // one post is all the context may see.
    context.cancelAfterPosts = 1;
    SectoriaRig::ContextScope scope(&context);
    DiskCopier copier(source, 0, target, 0, 250 * 512);
    EXPECT_TRUE(copier.Cover().Empty());
    EXPECT_EQ(context.posts.size(), 1u) << "progress stops after the chunks handed over";
  }
  EXPECT_TRUE(std::equal(target->bytes.begin(), target->bytes.begin() + 100 * 512, source->bytes.begin()));
  EXPECT_TRUE(std::equal(target->bytes.begin() + 100 * 512, target->bytes.end(), old.begin() + 100 * 512));
  source->failReads = true;
  // The scope has ended by now, so this walk runs with no host context installed, and the error
  // expected is the one the source disk injects.
  DiskCopier failing(source, 0, target, 0, 250 * 512);
  EXPECT_EQ(failing.Cover().Code(), 0x10040Au);
}

TEST(DiskCopy, TwoObjectsOnOneDeviceAreComparedWhereTheirBytesLie) {
  // A disk, one volume of it at byte 1 MiB, and a volume of two pieces.
  const auto piece = [](uint8_t device, uint64_t at, uint64_t length, uint64_t inObject) {
    // Zeroes the whole piece first, so two pieces differ in device only by the one byte set below.
    CopyPiece p{};
    p.device[0] = device;
    p.deviceByte = at;
    p.byteLength = length;
    p.objectByte = inObject;
    return p;
  };
  const std::vector<CopyPiece> disk{piece(1, 0, 64 << 20, 0)};
  const std::vector<CopyPiece> volume{piece(1, 1 << 20, 8 << 20, 0)};
  const std::vector<CopyPiece> other{piece(2, 0, 64 << 20, 0)};
  const std::vector<CopyPiece> spanned{piece(1, 16 << 20, 1 << 20, 0), piece(1, 32 << 20, 1 << 20, 1 << 20)};
  // Plans are judged by device bytes, not by offsets in the objects. With the volume at 1 MiB,
  // copying 2 MiB from disk byte 0 to volume byte 0 reads 0 to 2 MiB and writes 1 to 3 MiB, hence
  // backward. Disk byte 1 MiB and volume byte 0 are the same place, hence kNone. A source at 32
  // MiB meets the second piece of the spanned volume, and such a plan is refused.
  const struct {
    const char* what;
    const std::vector<CopyPiece>& source;
    uint64_t sourceStart;
    const std::vector<CopyPiece>& target;
    uint64_t targetStart;
    uint64_t size;
    CopyDirection direction;
    bool refused;
  } cases[] = {
      {"disk to its volume, target above", disk, 0, volume, 0, 2 << 20, CopyDirection::kBackward, false},
      {"volume to its disk, target below", volume, 0, disk, 4096, 2 << 20, CopyDirection::kForward, false},
      {"volume to its disk, target above", volume, 0, disk, (1 << 20) + 512, 4096, CopyDirection::kBackward, false},
      {"apart on the disk", disk, 0, volume, 0, 4096, CopyDirection::kForward, false},
      {"another device", other, 0, disk, 0, 2 << 20, CopyDirection::kForward, false},
      {"the same bytes", disk, 1 << 20, volume, 0, 4096, CopyDirection::kNone, false},
      {"several pieces meeting", disk, 32 << 20, spanned, 0, 2 << 20, CopyDirection::kForward, true},
      {"several pieces apart", disk, 0, spanned, 0, 2 << 20, CopyDirection::kForward, false},
  };
  for (const auto& c : cases) {
    const CopyPlan plan = PlanTwoObjects(c.source, c.sourceStart, c.target, c.targetStart, c.size);
    EXPECT_EQ(plan.refused, c.refused) << c.what;
    // The direction of a refused plan is left open; the value in that row is only a filler.
    if (!c.refused) EXPECT_EQ(plan.direction, c.direction) << c.what;
  }
}

TEST(DiskCopy, ADiskToItsOwnVolumeAboveCopiesTheOldBytes) {
  // The volume is a window of the disk 8 sectors in; copying the disk's
  // first 16 sectors to the volume's start overlaps with the target above.
  class Window : public Fdisk::SimpleDisk {
   public:
    Window(const boost::shared_ptr<SectoriaRig::CountingDisk>& disk, uint64_t first) : disk_(disk), first_(first) {
      // The geometry takes the last sector, not a count: 63 - 8 = 55, so the window has 56
      // sectors, which matches the piece length given below.
      SetGeometry(512, disk->GetMaxAbsSector() - first, *disk->GetMaxLocus());
    }
    Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
      // Window sector 0 lands on disk sector 8, so writes through the window change the very bytes
      // the disk is read from.
      return disk_->IoOp(op, first + first_, buffer, count);
    }

   private:
    boost::shared_ptr<SectoriaRig::CountingDisk> disk_;
    uint64_t first_;
  };
  const auto disk = SectoriaRig::MakeDisk(512, 64);
  const auto volume = boost::make_shared<Window>(disk, 8);
  // Stated in disk bytes, where the volume's start is 8 * 512 = 4096. The source is 0 to 8191 and
  // the target 4096 to 12287, so half of the source gets overwritten.
  const std::vector<uint8_t> expected = Expected(disk->bytes, 0, disk->bytes, 8 * 512, 16 * 512);
  CopyPiece d{}, v{};
  d.byteLength = 64 * 512;
  v.deviceByte = 8 * 512;
  v.byteLength = 56 * 512;
  // Neither piece was given a device, so the two match and count as lying on one device.
  const CopyPlan plan = PlanTwoObjects({d}, 0, {v}, 0, 16 * 512);
  ASSERT_EQ(plan.direction, CopyDirection::kBackward);
  DiskCopier copier(disk, 0, volume, 0, 16 * 512);
  Walk(copier, plan.direction);
  EXPECT_EQ(disk->bytes, expected) << "a forward walk would copy bytes it already wrote";
}

}  // namespace
