// Copies of generated ReFS volumes to a second image: every used cluster
// arrives unchanged at its place, nothing else is carried, the boot
// sector's copy closes the volume, and a damaged source is refused before
// anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/resizer/refs/refs_test_support.h"

namespace {

using namespace RefsTestSupport;
using RefsImage::kMiB;

// One MiB is a whole number of sectors at both tested sizes (2048 of 512 bytes, 256 of 4096).
// Being nonzero, it makes each source offset differ from its place in the target.
constexpr uint64_t kDestinationStartBytes = 1 * kMiB;

resizer::PartitionInformation Region(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors) {
  resizer::PartitionInformation r;
  r.Drive = &disk;
  r.SectorSize = disk.GetSectorSize();
  r.Start = start;
  r.Size = sectors;
  r.FSType = 11;
  return r;
}

// Resize takes the destination first, the reverse of this helper's order. The destination region
// is 64 MiB longer than the volume, so the end of the volume and the end of the region are
// different sectors.
Common::Error Copy(TestSupport::FileSimpleDisk& from, uint64_t volumeBytes, TestSupport::FileSimpleDisk& to) {
  resizer::RegisterProcessors();
  const uint32_t sector = from.GetSectorSize();
  resizer::PartitionInformation destination =
      Region(to, kDestinationStartBytes / sector, (volumeBytes + 64 * kMiB) / sector);
  resizer::OperationParameters parameters(11);
  uint8_t damaged = 0;
  return resizer::Resize(destination, Region(from, 0, volumeBytes / sector), parameters, &damaged);
}

struct CopyCase {
  const char* name;
  uint64_t bytes;
  uint32_t sectorSize;
};

const CopyCase kCases[] = {
    {"s512_512M", 512 * kMiB, 512},
    {"s4096_512M", 512 * kMiB, 4096},
    {"s512_1G", 1024 * kMiB, 512},
    {"s4096_1G", 1024 * kMiB, 4096},
};

// The fixture is built anew for each parameter, so no case sees another's images.
class RefsCopy : public ::testing::TestWithParam<CopyCase> {
 protected:
  TestSupport::TempDir dir_{"corvane-refs-copy"};
};

TEST_P(RefsCopy, CarriesTheUsedClustersAndEndsWithTheBootSector) {
  const CopyCase& c = GetParam();
  RefsImage::Spec spec;
  spec.bytes = c.bytes;
  spec.sectorSize = c.sectorSize;
  // The used-cluster pattern follows the sector size: seed 519 for 512 bytes, 4103 for 4096.
  spec.seed = 7 + c.sectorSize;
  const std::string source = dir_ / "source.img", target = dir_ / "target.img";
  const RefsImage::Result made = MakeImage(source, spec);
  // truncate fills the new file with zeros; the check that the stray cluster was not carried
  // relies on that background.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(kDestinationStartBytes + c.bytes + 128 * kMiB), target});
  const std::string sourceSum = Sha256(source);
  {
    TestSupport::FileSimpleDisk from(source, c.sectorSize, false), to(target, c.sectorSize, true);
    const Common::Error copied = Copy(from, c.bytes, to);
    ASSERT_FALSE(copied.Failed()) << TextOf(copied);
  }
  EXPECT_EQ(Sha256(source), sourceSum);

  // cmp over each run of used clusters, at its place in the target.
  const uint64_t cluster = 65536;
  // Counted so that a nearly empty map cannot pass unnoticed: at 2 percent, 512 MiB gives about
  // 160 used data clusters, mostly isolated.
  uint32_t runs = 0;
  for (uint32_t first = 0; first < made.clusters;) {
    if (!made.used[first]) {
      ++first;
      continue;
    }
    // `end` is exclusive. The generator marks the last cluster used, so the final run stops at the
    // bound on made.clusters.
    uint32_t end = first;
    while (end < made.clusters && made.used[end]) ++end;
    // The 64-bit `cluster` widens both products. If cluster 12 is free, the first run is clusters
    // 0 to 11: offset 0, length 786432, compared with the target from byte 1048576.
    const uint64_t offset = first * cluster, length = (end - first) * cluster;
    const TestSupport::RunResult r = TestSupport::RunProgram(
        {"cmp", "-i", std::to_string(offset) + ":" + std::to_string(kDestinationStartBytes + offset), "-n",
         std::to_string(length), source, target});
    EXPECT_EQ(r.status, 0) << "clusters " << first << ".." << end << ": " << r.out << r.err;
    ++runs;
    first = end;
  }
  EXPECT_GT(runs, 10u);
  // A free cluster is not carried.
  EXPECT_NE(RawImageSupport::ReadBytes(source, made.strayCluster * cluster, 4096), std::vector<uint8_t>(4096, 0));
  // Zeros here mean something only because the source bytes were just shown to be nonzero.
  EXPECT_EQ(RawImageSupport::ReadBytes(target, kDestinationStartBytes + made.strayCluster * cluster, 4096),
            std::vector<uint8_t>(4096, 0));
  // The last sector of the volume holds sector 0.
  EXPECT_EQ(RawImageSupport::ReadBytes(target, kDestinationStartBytes + c.bytes - c.sectorSize, c.sectorSize),
            RawImageSupport::ReadBytes(target, kDestinationStartBytes, c.sectorSize));

  // The copy reads back as the same volume.
  TestSupport::FileSimpleDisk back(target, c.sectorSize, false);
  resizer::ReFSProcessor p;
  // Placed on the same enlarged region the copy was given, not on the volume's exact size.
  p.SetPlacement(&back, c.sectorSize, kDestinationStartBytes / c.sectorSize, (c.bytes + 64 * kMiB) / c.sectorSize,
                 nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  // This label belongs to the checkpoint with sequence 42; the one with 41 says "older", so
  // picking the wrong checkpoint fails here.
  EXPECT_EQ(LabelOf(p), "Corvane ReFS");
  resizer::PartitionInformation info;
  p.GetPartitionInformation(info);
  // The used count includes the twelve metadata clusters and the last cluster; the region's extra
  // 64 MiB must not appear as free space.
  EXPECT_EQ(info.FreeBlockCount, made.clusters - made.usedCount);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, RefsCopy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(RefsCopyRefusals, ADamagedSourceLeavesBothImagesAsTheyWere) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture.
    void (*change)(RefsImage::Spec&);
    const char* text;
  } cases[] = {
      {"allocator page failing its CRC", [](RefsImage::Spec& s) { s.damageAllocatorLeaf = true; }, "Node corrupted"},
      {"4 KiB clusters", [](RefsImage::Spec& s) { s.clusterBytes = 4096; }, "Node corrupted"},
  };
  TestSupport::TempDir dir("corvane-refs-copy-refused");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefsImage::Spec spec;
    c.change(spec);
    const std::string source = dir / "source.img", target = dir / "target.img";
    // For clusters other than 65536 bytes the generator stops after the boot sector and its copy,
    // so the 4 KiB case writes no metadata pages.
    MakeImage(source, spec);
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(kDestinationStartBytes + spec.bytes + 128 * kMiB), target});
    // A nonzero pattern where the volume would begin, so even zeros written there would change the
    // hash.
    RawImageSupport::WriteBytes(target, kDestinationStartBytes, RawImageSupport::Pattern(65536, 5));
    const std::string sourceSum = Sha256(source), targetSum = Sha256(target);
    {
      TestSupport::FileSimpleDisk from(source, 512, false), to(target, 512, true);
      const Common::Error copied = Copy(from, spec.bytes, to);
      ASSERT_TRUE(copied.Failed());
      EXPECT_NE(TextOf(copied).find(c.text), std::string::npos) << TextOf(copied);
      uint64_t writes = 0;
      // Counts every request that is not a read; this also catches a write of identical bytes,
      // which the hash cannot show.
      for (const auto& request : to.Requests()) writes += request.op != Fdisk::DiskOp::Read;
      EXPECT_EQ(writes, 0u);
    }
    EXPECT_EQ(Sha256(source), sourceSum);
    EXPECT_EQ(Sha256(target), targetSum);
  }
}

}  // namespace
