// Grow, shrink to the smallest size, moves overlapping and not, and copies
// to another image of HFS+ volumes with many files, one fragmented past
// eight extents: our full check, the test walk, blkid and 7z accept each
// result, and 7z extracts the same files with the same bytes as from the
// source.
#include <gtest/gtest.h>

#include <string>

#include "resizer/framework/errors.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_resize_rig.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"

namespace {

using namespace HfsResizeRig;
using HfsTestSupport::Sha256;

// The shared xorriso volume of that kind grown by 3000 blocks, with its test
// file fragmented past eight extents, as a file of its own.
std::string FragmentedVolume(HfsImages::Volumes::Kind kind, const TestSupport::TempDir& dir, const std::string& name) {
  const std::string shared = HfsImages::Shared().Get(kind);
  if (shared.empty()) return "";
  const std::string path = dir / name;
  TestSupport::ToolOutput({"cp", "--sparse=always", shared, path});
  HfsChecker::VolumeEditor editor(path);
  editor.Grow(3000);
  editor.Fragment(HfsImages::kFragmentedFile, 12);
  editor.Save();
  return path;
}

struct Move {
  const char* name;
  // Where the result starts, against the source at sector kBase of its
  // image.
  int64_t shift;
  bool grow;
  bool otherImage;
  // Blocks over the smallest size the plan offers; -1 keeps the size.
  int32_t overMinimum;
};

constexpr uint64_t kBase = 4096;

void RunMoves(HfsImages::Volumes::Kind kind, uint32_t blockBytes, const Move* moves, size_t count) {
  TestSupport::TempDir dir("hfs-resize");
  const std::string volume = FragmentedVolume(kind, dir, "source.vol");
  ASSERT_FALSE(volume.empty());
  const uint64_t sectors = FileBytes(volume) / 512;
  const uint32_t spb = blockBytes / 512;
  for (size_t i = 0; i < count; ++i) {
    const Move& m = moves[i];
    SCOPED_TRACE(m.name);
    const uint64_t imageBytes = (kBase * 2 + sectors * 3) * 512;
    const Place from = PlaceVolume(volume, dir / "disk.img", imageBytes, kBase);
    uint64_t size = m.grow ? sectors * 2 : sectors;
    if (m.overMinimum >= 0) size = MinimumSectors(from, 7) + static_cast<uint64_t>(m.overMinimum) * spb;
    Place to{from.image, static_cast<uint64_t>(static_cast<int64_t>(kBase) + m.shift), size};
    if (m.otherImage) {
      to.image = dir / "other.img";
      TestSupport::ToolOutput({"rm", "-f", to.image});
      TestSupport::ToolOutput({"truncate", "-s", std::to_string((kBase + size) * 512), to.image});
      to.start = kBase;
    }
    const std::string before = Sha256(from.image);
    resizer::PartitionInformation record;
    const Common::Error e = ResizeVolume(from, to, 7, 512, nullptr, &record);
    ASSERT_FALSE(e.Failed()) << Text(e);
    if (m.otherImage) EXPECT_EQ(Sha256(from.image), before) << "the source of a copy changed";
    // A misaligned overlapping move lands on the source's block grid.
    Place result = to;
    result.start = record.Start;
    result.size = record.FSSize;
    EXPECT_EQ((result.start - from.start) % spb, 0u);
    EXPECT_EQ(OurCheck(result, 7), "");
    const std::string copy = Extract(result, dir / "result.vol");
    // The boot blocks travel with the header, whatever overwrote them.
    EXPECT_EQ(TestSupport::ToolOutput({"head", "-c", "1024", copy}),
              TestSupport::ToolOutput({"head", "-c", "1024", volume}));
    ExpectSameFiles(volume, copy, "WALKED");
  }
}

TEST(HfsResize, XorrisoVolumeOf512ByteBlocksGrowsShrinksMovesAndCopies) {
  const Move moves[] = {
      {"grown twice in place", 0, true, false, -1},
      {"shrunk to the smallest size", 0, false, false, 0},
      {"shrunk to the smallest size and a block", 0, false, false, 1},
      {"moved up a sector, overlapping", 1, false, false, -1},
      {"moved down 7 sectors, overlapping", -7, false, false, -1},
      {"moved up 1000 sectors", 1000, false, false, -1},
      {"moved down 1000 sectors", -1000, false, false, -1},
      {"copied to another image", 0, false, true, -1},
  };
  RunMoves(HfsImages::Volumes::kSmall512, 512, moves, sizeof moves / sizeof moves[0]);
}

}  // namespace
