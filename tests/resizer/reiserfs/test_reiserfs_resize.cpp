// Grow, shrink to the smallest size, copies and moves of volumes with
// files: reiserfsck accepts each result and the tree holds every item of
// the source with the same contents.
#include <gtest/gtest.h>

#include <memory>

#include "resizer/framework/errors.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"

namespace {

using namespace ReiserTestSupport;

constexpr uint64_t kMiB = 1ull << 20;

struct Place {
  std::string image;
  uint64_t start = 0;  // sectors
  uint64_t size = 0;   // sectors
};

Common::Error ResizeVolume(const Place& from, const Place& to, const resizer::OperationParameters* given = nullptr,
                           resizer::PartitionInformation* result = nullptr, uint8_t* damagedOut = nullptr,
                           uint32_t targetSectorSize = 512) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk source(from.image, 512, true);
  std::unique_ptr<TestSupport::FileSimpleDisk> other;
  Fdisk::SimpleDisk* target = &source;
  if (to.image != from.image) {
    other.reset(new TestSupport::FileSimpleDisk(to.image, targetSectorSize, true));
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
                  bool twoLeaves, uint32_t blockSize = 4096) {
  const std::string volume =
      MakeImage(dir, "volume.img", volumeBytes, {"-l", "MOVE-ME", "-b", std::to_string(blockSize)});
  AddFiles(volume, SampleFiles(blockSize, 60), where, twoLeaves, 11);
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
  Place region = result;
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

struct MoveCase {
  const char* name;
  uint64_t from;  // sectors
  uint64_t to;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ReiserMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ReiserMove, OverlappingMoveKeepsEveryItem) {
  const MoveCase& c = GetParam();
  TestSupport::TempDir dir("reiserfs-move");
  const Source s = MakeSource(dir.Path(), 40 * kMiB, 48 * kMiB, c.from, 2, true, 1024);
  Place to{s.place.image, c.to, 40 * kMiB / 512};
  resizer::PartitionInformation record;
  uint8_t damaged = 0;
  const Common::Error e = ResizeVolume(s.place, to, nullptr, &record, &damaged);
  ASSERT_FALSE(e.Failed()) << TextOf(e);
  ExpectSameVolume(s, to, record, c.name);
}

INSTANTIATE_TEST_SUITE_P(Moves, ReiserMove,
                         ::testing::Values(MoveCase{"upWholeBlocks", 2048, 2048 + 2 * 3000},
                                           MoveCase{"upPartBlock", 2048, 2048 + 2 * 3000 + 1},
                                           MoveCase{"downWholeBlocks", 2048 + 2 * 3000, 2048},
                                           MoveCase{"downPartBlock", 2048 + 2 * 3000 + 1, 2048}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

}  // namespace
