// Grow, shrink to the smallest size, copies and moves of volumes with
// files: reiserfsck accepts each result and the tree holds every item of
// the source with the same contents.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "resizer/framework/errors.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace ReiserTestSupport;

constexpr uint64_t kMiB = 1ull << 20;

struct Place {
  std::string image;
  uint64_t start = 0;  // sectors
  uint64_t size = 0;   // sectors
};

using Requests = std::vector<TestSupport::FileSimpleDisk::Request>;

Common::Error ResizeVolume(const Place& from, const Place& to, const resizer::OperationParameters* given = nullptr,
                           resizer::PartitionInformation* result = nullptr, uint8_t* damagedOut = nullptr,
                           uint32_t targetSectorSize = 512, Requests* requests = nullptr) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk source(from.image, TestSupport::ScratchDisk(512));
  std::unique_ptr<TestSupport::FileSimpleDisk> other;
  Fdisk::SimpleDisk* target = &source;
  if (to.image != from.image) {
    other.reset(new TestSupport::FileSimpleDisk(to.image, TestSupport::ScratchDisk(targetSectorSize)));
    target = other.get();
  }
  resizer::PartitionInformation src;
  src.Drive = &source;
  src.SectorSize = 512;
  src.Start = from.start;
  src.Size = from.size;
  src.FSType = kKind;
  resizer::PartitionInformation dst;
  dst.Drive = target;
  dst.SectorSize = targetSectorSize;
  dst.Start = to.start;
  dst.Size = to.size;
  resizer::OperationParameters parameters(kKind);
  if (given != nullptr) parameters = *given;
  parameters.FSType = kKind;
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
  dst.Drive = nullptr;
  if (requests != nullptr) *requests = source.Requests();
  if (result != nullptr) *result = dst;
  if (damagedOut != nullptr) *damagedOut = damaged;
  return error;
}

// The region as an image of its own, for the tools.
std::string Extract(const Place& p, const std::string& name) {
  const std::string out = p.image + "." + name;
  TestSupport::ToolOutput({"dd", "if=" + p.image, "of=" + out, "bs=512", "skip=" + std::to_string(p.start),
                           "count=" + std::to_string(p.size), "conv=sparse", "status=none"});
  return out;
}

// Places an mkfs volume with the sample files at `start` of a larger
// image; the listing of its tree is the reference.
struct Source {
  Place place;
  TreeListing listing;
};

Source MakeSource(const std::string& dir, uint64_t volumeBytes, uint64_t imageBytes, uint64_t start, int where,
                  bool twoLeaves, uint32_t blockSize = 4096, uint32_t largeBlocks = 60) {
  const std::string volume =
      MakeImage(dir, "volume.img", volumeBytes, {"-l", "MOVE-ME", "-b", std::to_string(blockSize)});
  AddFiles(volume, SampleFiles(blockSize, largeBlocks), where, twoLeaves, 11);
  const Fsck f = CheckVolume(volume);
  EXPECT_TRUE(f.Clean()) << f.out;
  Source s;
  s.listing = ListTree(volume);
  EXPECT_EQ(s.listing.error, "");
  s.place.image = dir + "/disk.img";
  RawImageSupport::Truncate(s.place.image, imageBytes);
  TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + s.place.image, "bs=512", "seek=" + std::to_string(start),
                           "conv=sparse,notrunc", "status=none"});
  TestSupport::ToolOutput({"rm", "-f", volume});
  s.place.start = start;
  s.place.size = volumeBytes / 512;
  return s;
}

void ExpectSameVolume(const Source& s, const Place& result, const resizer::PartitionInformation& record,
                      const std::string& name) {
  // A plan may move the start forward to line the blocks up.
  Place region = result;
  region.start = record.Start;
  region.size = record.FSSize;
  const std::string image = Extract(region, name);
  const Fsck f = CheckVolume(image);
  EXPECT_TRUE(f.Clean()) << name << ": " << f.out;
  const TreeListing after = ListTree(image);
  EXPECT_EQ(after.error, "") << name;
  EXPECT_EQ(after.items, s.listing.items) << name;
  const auto fields = DebugFields(image);
  EXPECT_EQ(DebugNumber(fields, "Count of blocks on the device"), record.BlockCount) << name;
  EXPECT_EQ(DebugNumber(fields, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"),
            record.FreeBlockCount)
      << name;
  EXPECT_EQ(fields.count("LABEL") ? fields.at("LABEL") : "", "MOVE-ME") << name;
  // Our reader walks it again with the same counts.
  const Read r = ReadRegion(image, 0, record.FSSize, 512, true);
  EXPECT_FALSE(r.error.Failed()) << name << ": " << TextOf(r.error);
  EXPECT_EQ(r.record.FilesCount, 6u) << name;
  EXPECT_EQ(r.record.HardLinkCount, 1u) << name;
  TestSupport::ToolOutput({"rm", "-f", image});
}

TEST(ReiserResize, CopyToAnotherDriveLeavesTheSourceAlone) {
  TestSupport::TempDir dir("reiserfs-copy");
  const Source s = MakeSource(dir.Path(), 64 * kMiB, 64 * kMiB, 0, 2, true);
  const std::string before = Sha256(s.place.image);
  Place to{dir / "target.img", 2048, 100 * kMiB / 512};
  RawImageSupport::Truncate(to.image, 2048 * 512 + 100 * kMiB);
  resizer::PartitionInformation record;
  const Common::Error e = ResizeVolume(s.place, to, nullptr, &record);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(Sha256(s.place.image), before);
  EXPECT_EQ(record.BlockCount, 100 * kMiB / 4096);
  ExpectSameVolume(s, to, record, "copy");
}

// A copy onto another drive writes on the writer's thread; one onto a
// free place of the source's own drive writes at once. Both leave the
// same bytes.
TEST(ReiserResize, CopyOnTheWriterThreadWritesWhatADirectCopyWrites) {
  TestSupport::TempDir dir("reiserfs-copy-thread");
  const uint64_t size = 48 * kMiB / 512;
  // Data for several parts of the writer's ring (a part holds about 1 MiB).
  const Source s = MakeSource(dir.Path(), 40 * kMiB, 40 * kMiB + 56 * kMiB, 0, 2, true, 4096, 700);
  Place direct{s.place.image, 40 * kMiB / 512 + 8, size};
  resizer::PartitionInformation one;
  Common::Error e = ResizeVolume(s.place, direct, nullptr, &one);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  Place other{dir / "target.img", 2048, size};
  RawImageSupport::Truncate(other.image, 2048 * 512 + 56 * kMiB);
  resizer::PartitionInformation two;
  e = ResizeVolume(s.place, other, nullptr, &two);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  ASSERT_EQ(one.FSSize, two.FSSize);
  direct.size = one.FSSize;
  other.size = two.FSSize;
  const std::string a = Extract(direct, "direct");
  const std::string b = Extract(other, "threaded");
  EXPECT_EQ(Sha256(a), Sha256(b));
  ExpectSameVolume(s, other, two, "threaded");
}

TEST(ReiserResize, CopiesOntoLargeSectorsAndOfTheOldFormat) {
  TestSupport::TempDir dir("reiserfs-copy-kinds");
  // Onto a drive of 4096-byte sectors: one sector a block.
  const Source s = MakeSource(dir.Path(), 36 * kMiB, 36 * kMiB, 0, 2, true);
  Place to{dir / "large-sectors.img", 256, 40 * kMiB / 4096};
  RawImageSupport::Truncate(to.image, 256 * 4096 + 40 * kMiB);
  resizer::PartitionInformation record;
  Common::Error e = ResizeVolume(s.place, to, nullptr, &record, nullptr, 4096);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(record.BlockCount, 40 * kMiB / 4096);
  const std::string copy = dir / "large-sectors.vol";
  TestSupport::ToolOutput({"dd", "if=" + to.image, "of=" + copy, "bs=4096", "skip=256",
                           "count=" + std::to_string(record.FSSize), "conv=sparse", "status=none"});
  Fsck f = CheckVolume(copy);
  EXPECT_TRUE(f.Clean()) << f.out;
  EXPECT_EQ(ListTree(copy).items, s.listing.items);

  // A version 3.5 volume keeps its magic and has no label to carry.
  const std::string old = MakeImage(dir.Path(), "old.img", 40 * kMiB, {"--format", "3.5", "-b", "1024"});
  Place from{old, 0, 40 * kMiB / 512};
  Place bigger{dir / "old-copy.img", 0, 48 * kMiB / 512};
  RawImageSupport::Truncate(bigger.image, 48 * kMiB);
  e = ResizeVolume(from, bigger, nullptr, &record);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(record.FSOptions, 0x200u);
  f = CheckVolume(bigger.image);
  EXPECT_TRUE(f.Clean()) << f.out;
  EXPECT_NE(TestSupport::RunProgram({"debugreiserfs", bigger.image}).out.find("format 3.5"), std::string::npos);
}

TEST(ReiserResize, GrowAndShrinkInPlace) {
  TestSupport::TempDir dir("reiserfs-grow");
  // Files high on a volume of many bitmaps: the smallest size moves them
  // down.
  const Source s = MakeSource(dir.Path(), 40 * kMiB, 72 * kMiB, 0, 1, true, 1024);
  Place grown{s.place.image, 0, 72 * kMiB / 512};
  resizer::PartitionInformation record;
  Common::Error e = ResizeVolume(s.place, grown, nullptr, &record);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(record.BlockCount, 72 * kMiB / 1024);
  ExpectSameVolume(s, grown, record, "grown");

  // The smallest size a plan offers, then a shrink in place to it.
  resizer::OperationParameters minimal(kKind);
  minimal.MinimizeSize = 1;
  resizer::PartitionInformation plan;
  {
    TestSupport::FileSimpleDisk disk(s.place.image, 512, false);
    resizer::PartitionInformation src;
    src.Drive = &disk;
    src.Size = grown.size;
    src.FSType = kKind;
    const Common::Error read = resizer::CheckInformation(src);
    ASSERT_FALSE(read.Failed()) << TextOf(read);
    plan.SectorSize = 512;
    plan.Size = grown.size;
    const Common::Error planned = resizer::CalculateResize(plan, src, minimal);
    ASSERT_FALSE(planned.Failed()) << TextOf(planned);
  }
  EXPECT_EQ(plan.FreeBlockCount, 0u);
  // The smallest size need not be a whole number of 8-block steps, which
  // is what a partition is counted in; the shrink asks for it again.
  Place shrunk{s.place.image, 0, (plan.FSSize + 15) / 16 * 16};
  e = ResizeVolume(grown, shrunk, &minimal, &record);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  EXPECT_EQ(record.FSSize, plan.FSSize);
  EXPECT_EQ(record.FreeBlockCount, 0u);
  ExpectSameVolume(s, shrunk, record, "shrunk");

  // One block too small is refused before anything is written.
  const std::string before = Sha256(s.place.image);
  Place tooSmall{s.place.image, 0, (record.BlockCount - 8) * 2};
  e = ResizeVolume(shrunk, tooSmall);
  EXPECT_EQ(e.Code(), resizer::ResizeImpossible::kCode) << TextOf(e);
  EXPECT_EQ(Sha256(s.place.image), before);
}

// Replays the drive's requests over the source's used data blocks: a
// sector of one is written only after it was read, and never read again
// once written. Also counts the used blocks never read: data that stayed
// in place.
struct OrderCheck {
  std::string fault;
  uint64_t unread = 0;
};

OrderCheck CheckReadsBeforeWrites(const Requests& requests, const std::vector<uint32_t>& used, uint64_t start,
                                  uint32_t spb) {
  enum State : uint8_t { kUnread, kRead, kWritten };
  std::map<uint64_t, State> sectors;
  for (uint32_t b : used)
    for (uint32_t k = 0; k < spb; ++k) sectors[start + uint64_t{b} * spb + k] = kUnread;
  OrderCheck out;
  for (size_t n = 0; n < requests.size() && out.fault.empty(); ++n) {
    const auto& r = requests[n];
    if (r.op != Fdisk::DiskOp::Read && r.op != Fdisk::DiskOp::Write) continue;
    for (auto it = sectors.lower_bound(r.first); it != sectors.end() && it->first < r.first + r.count; ++it) {
      if (r.op == Fdisk::DiskOp::Read) {
        if (it->second == kWritten) out.fault = "sector " + std::to_string(it->first) + " read after it was overwritten";
        if (it->second == kUnread) it->second = kRead;
      } else {
        if (it->second == kUnread) out.fault = "sector " + std::to_string(it->first) + " overwritten before it was read";
        it->second = kWritten;
      }
      if (!out.fault.empty()) break;
    }
  }
  for (const auto& s : sectors) out.unread += s.second == kUnread;
  out.unread /= spb;
  return out;
}

struct MoveCase {
  const char* name;
  uint64_t from;  // sectors
  uint64_t to;
  uint64_t toSize;  // sectors; 0: the source's size
  uint32_t blockSize;
  int where;        // where the files lie: 0 low, 1 high, 2 spread
  bool minimal;     // the smallest size a plan offers
  bool stays;       // some used blocks stay where they are
  bool fitting = true;  // the start may move forward to line blocks up
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ReiserMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ReiserMove, OverlappingMoveKeepsEveryItem) {
  const MoveCase& c = GetParam();
  TestSupport::TempDir dir("reiserfs-move");
  const uint64_t volume = 40 * kMiB;
  const Source s = MakeSource(dir.Path(), volume, 56 * kMiB, c.from, c.where, true, c.blockSize);
  const std::vector<uint32_t> used = UsedDataBlocks(s.place.image, c.from);
  Place to{s.place.image, c.to, c.toSize != 0 ? c.toSize : volume / 512};
  resizer::OperationParameters parameters(kKind);
  parameters.MinimizeSize = c.minimal ? 1 : 0;
  parameters.DisableFitting = c.fitting ? 0 : 1;
  resizer::PartitionInformation record;
  Requests requests;
  const Common::Error e = ResizeVolume(s.place, to, &parameters, &record, nullptr, 512, &requests);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  const uint32_t spb = c.blockSize / 512;
  // Blocks stay only where the start moved forward to the source's place
  // within a block.
  if (c.stays) EXPECT_EQ(record.Start % spb, c.from % spb);
  EXPECT_LT(record.Start - c.to, spb);
  if (!c.fitting) EXPECT_EQ(record.Start, c.to);
  const OrderCheck order = CheckReadsBeforeWrites(requests, used, c.from, spb);
  EXPECT_EQ(order.fault, "") << c.name;
  if (c.stays)
    EXPECT_GT(order.unread, 0u) << c.name;
  else
    EXPECT_EQ(order.unread, 0u) << c.name;
  if (c.minimal) EXPECT_EQ(record.FreeBlockCount, 0u);
  ExpectSameVolume(s, to, record, c.name);
}

// 40 MiB volumes; 6000 sectors are 3000 KiB, a whole number of blocks of
// either size.
INSTANTIATE_TEST_SUITE_P(
    Moves, ReiserMove,
    ::testing::Values(MoveCase{"upWholeBlocks", 2048, 2048 + 6000, 0, 1024, 2, false, true},
                      MoveCase{"upPartBlock", 2048, 2048 + 6001, 0, 1024, 2, false, true},
                      MoveCase{"downWholeBlocks", 2048 + 6000, 2048, 0, 1024, 2, false, true},
                      MoveCase{"downPartBlock", 2048 + 6001, 2048, 0, 1024, 2, false, true},
                      MoveCase{"upFourKiBBlocks", 2048, 2048 + 6000 + 5, 0, 4096, 2, false, true},
                      MoveCase{"downFourKiBBlocks", 2048 + 6000, 2048 + 3, 0, 4096, 2, false, true},
                      // Files high up: the overlap holds them and they stay.
                      MoveCase{"downAndShrinkToTheMinimum", 2048 + 6000, 2048, 0, 1024, 1, true, false},
                      MoveCase{"upAndShrink", 2048, 2048 + 16000, 30 * kMiB / 512, 1024, 2, false, true},
                      MoveCase{"upAndShrinkFilesLow", 2048, 2048 + 16000, 30 * kMiB / 512, 1024, 0, false, false},
                      // Starting at sector 0 the start cannot move forward:
                      // no overlap is kept and every block moves.
                      MoveCase{"downToSectorZeroPartBlock", 6001, 0, 0, 1024, 2, false, false},
                      // Nor when fitting is turned off.
                      MoveCase{"upPartBlockWithoutFitting", 2048, 2048 + 6001, 0, 1024, 2, false, false, false}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// Seeded random placements on one drive: wherever the start and end go,
// no block is overwritten before it is read and the result holds every
// item.
TEST(ReiserMove, SeededRandomPlacementsReadEveryBlockBeforeItsPlaceIsWritten) {
  std::mt19937 random(20261229);
  for (int round = 0; round < 5; ++round) {
    // Small volumes of 1 KiB blocks keep each round short; one of 4 KiB.
    const uint32_t blockSize = round == 4 ? 4096 : 1024;
    const int where = static_cast<int>(random() % 3);
    const uint64_t volume = (blockSize == 1024 ? 16 : 36) * kMiB;
    const uint64_t from = 2048 + random() % 8192;
    const uint64_t to = 2048 + random() % 8192;
    // From 4 MiB below the volume's size to 4 MiB above, in whole sectors.
    const uint64_t size = (volume - 4 * kMiB) / 512 + random() % (8 * kMiB / 512);
    const std::string name = "round" + std::to_string(round) + " from " + std::to_string(from) + " to " +
                             std::to_string(to) + " size " + std::to_string(size) + " block " +
                             std::to_string(blockSize) + " files " + std::to_string(where);
    TestSupport::TempDir dir("reiserfs-random-move");
    const Source s = MakeSource(dir.Path(), volume, volume + 12 * kMiB, from, where, true, blockSize);
    const std::vector<uint32_t> used = UsedDataBlocks(s.place.image, from);
    Place target{s.place.image, to, size};
    resizer::PartitionInformation record;
    Requests requests;
    const Common::Error e = ResizeVolume(s.place, target, nullptr, &record, nullptr, 512, &requests);
    ASSERT_FALSE(e.Failed()) << name << ": " << TextOf(e);
    EXPECT_GE(record.Start, to) << name;
    EXPECT_LE(record.Start + record.FSSize, to + size) << name;
    EXPECT_EQ(CheckReadsBeforeWrites(requests, used, from, blockSize / 512).fault, "") << name;
    ExpectSameVolume(s, target, record, name);
  }
}

}  // namespace
