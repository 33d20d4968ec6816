// Plans for seeded random places on the source's own drive, checked block
// by block against what a plan must be, without writing anything: every
// used block gets its own destination data slot inside the destination;
// a block that stays keeps its sectors; a block that moves while others
// stay lands where no used block of the source lies, so that the moves
// can go in any order; the free count is what the blocks leave.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "resizer/framework/fs_processor.h"
#include "resizer/reiserfs/reiserfs_processor.h"
#include "tests/resizer/reiserfs/reiserfs_test_support.h"

namespace {

using namespace ReiserTestSupport;

constexpr uint64_t kMiB = 1ull << 20;

struct Planned {
  std::string fault;
  bool zone = false;
  uint32_t stays = 0;
};

Planned CheckPlan(const std::string& image, uint64_t from, uint64_t fromSectors, uint64_t to, uint64_t toSectors,
                  const std::vector<uint32_t>& used, bool minimal) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, 512, false);
  std::unique_ptr<resizer::FSProcessor> s(resizer::CreateProcessor(kKind));
  std::unique_ptr<resizer::FSProcessor> d(resizer::CreateProcessor(kKind));
  s->SetPlacement(&disk, 512, from, fromSectors, nullptr, nullptr, nullptr, nullptr);
  d->SetPlacement(&disk, 512, to, toSectors, nullptr, nullptr, nullptr, nullptr);
  s->ReadSuperblock();
  s->ReadControlStructures(0, nullptr);
  resizer::OperationParameters parameters(kKind);
  parameters.MinimizeSize = minimal ? 1 : 0;
  d->CalculateParameters(parameters, s.get());
  auto& source = dynamic_cast<resizer::ReiserFSProcessor&>(*s);
  auto& dest = dynamic_cast<resizer::ReiserFSProcessor&>(*d);
  Planned out;
  out.zone = source.HasZone();
  const uint32_t spb = source.SectorsPerBlock();
  const uint32_t bits = dest.BitsPerBitmap();
  const std::set<uint32_t> usedSet(used.begin(), used.end());
  if (dest.StartSector() < to || dest.StartSector() - to >= spb) return {"start moved too far"};
  if (dest.StartSector() + dest.FileSystemSize() > to + toSectors) return {"the volume leaves its place"};
  const uint64_t sourceUsed = uint64_t{source.BlockCount()} - source.BitmapCount() - source.FreeBlocks();
  const uint64_t capacity = dest.BlockCount() - (uint64_t{dest.BlockCount()} + bits - 1) / bits;
  if (dest.FreeBlocks() != capacity - sourceUsed) return {"free count differs from what the blocks leave"};
  std::set<uint32_t> taken;
  for (uint32_t b : used) {
    const std::string at = " (block " + std::to_string(b) + ")";
    const uint32_t target = source.RemapBlock(b);
    if (target < dest.MetadataEnd() || target >= dest.BlockCount()) return {"destination outside the data area" + at};
    if (target % bits == 0) return {"destination on a bitmap position" + at};
    if (!taken.insert(target).second) return {"two blocks share a destination" + at};
    const uint64_t here = from + uint64_t{b} * spb;
    const uint64_t there = dest.StartSector() + uint64_t{target} * spb;
    if (!source.BlockIsCopied(b)) {
      ++out.stays;
      if (here != there) return {"a block that stays changes its sectors" + at};
      continue;
    }
    if (!out.zone || there < from || (there - from) % spb != 0) continue;
    const uint64_t under = (there - from) / spb;
    if (under < source.BlockCount() && usedSet.count(static_cast<uint32_t>(under)) != 0)
      return {"a moved block lands on a used block" + at};
  }
  if (out.zone != (out.stays != 0)) return {"a zone in which nothing stays"};
  return out;
}

TEST(ReiserPlan, SeededRandomPlacesOnOneDriveMapEveryBlockOnce) {
  std::mt19937 random(6722);
  uint32_t zones = 0, plain = 0;
  for (const uint32_t blockSize : {1024u, 4096u}) {
    TestSupport::TempDir dir("reiserfs-plan");
    const uint64_t volume = 40 * kMiB;
    const uint64_t from = 4096 + 3;
    const std::string made = MakeImage(dir.Path(), "v.img", volume, {"-b", std::to_string(blockSize)});
    AddFiles(made, SampleFiles(blockSize, 80), 2, true, 17);
    const std::string image = dir / "disk.img";
    RawImageSupport::Truncate(image, volume + 16 * kMiB);
    TestSupport::ToolOutput({"dd", "if=" + made, "of=" + image, "bs=512", "seek=" + std::to_string(from),
                             "conv=sparse,notrunc", "status=none"});
    const std::vector<uint32_t> used = UsedDataBlocks(image, from);
    // Destinations whose end is a bitmap position (for 1 KiB blocks one
    // smaller than the source, so that the zone ends there).
    const uint64_t bitsSectors = uint64_t{blockSize} * 8 * (blockSize / 512);
    for (const uint64_t up : {uint64_t{2000}, uint64_t{2000} * 8 + 8}) {
      const Planned p = CheckPlan(image, from, volume / 512, from + up, bitsSectors * (blockSize == 1024 ? 4 : 1),
                                  used, false);
      EXPECT_EQ(p.fault, "") << "block size " << blockSize << " up " << up;
      EXPECT_TRUE(p.zone || blockSize == 4096);
    }
    for (int round = 0; round < 24; ++round) {
      // At sector 0 the start cannot move to line the blocks up.
      const uint64_t to = round % 4 == 3 ? 0 : 1 + random() % 16384;
      const uint64_t size = 34 * kMiB / 512 + random() % (14 * kMiB / 512);
      const bool minimal = round % 6 == 5;
      const Planned p = CheckPlan(image, from, volume / 512, to, size, used, minimal);
      EXPECT_EQ(p.fault, "") << "block size " << blockSize << " to " << to << " size " << size
                             << (minimal ? " minimal" : "");
      ++(p.zone ? zones : plain);
    }
  }
  // Both kinds of plan were drawn.
  EXPECT_GT(zones, 10u);
  EXPECT_GT(plain, 0u);
}

}  // namespace
