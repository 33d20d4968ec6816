// NTFS resizes that give the volume larger clusters, end to end on mkntfs
// images: in place, moved by one sector, onto another image, grown and at
// the smallest size. Every file keeps its bytes, streams, descriptors and
// links as the tools read them; ntfsresize --check and ntfsfix -n accept
// the result. In place, the drive's requests show that no destination
// cluster was written before the source clusters under it were read.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/resizer/ntfs/ntfs_resize_support.h"

namespace {

using namespace NtfsResizeSupport;

// The boot sector's record and index block codes as mkntfs writes them
// for clusters of `clusterBytes`, and the backup equal to the boot sector.
void CheckBootSector(const std::string& result, uint32_t clusterBytes) {
  static TestSupport::TempDir dir("ntfs-growth-reference");
  static std::map<uint32_t, std::vector<uint8_t>> references;
  std::vector<uint8_t>& reference = references[clusterBytes];
  if (reference.empty()) {
    const std::string image =
        MakeImage(dir.Path(), std::to_string(clusterBytes) + ".img", 16 * kMiB, 512, clusterBytes);
    reference = ReadBytes(image, 0, 512);
  }
  const std::vector<uint8_t> boot = ReadBytes(result, 0, 512);
  EXPECT_EQ(boot[0x0D] * 512u, clusterBytes);
  EXPECT_EQ(boot[0x40], reference[0x40]) << "record size code";
  EXPECT_EQ(boot[0x44], reference[0x44]) << "index block code";
  EXPECT_EQ(ReadBytes(result, FileSize(result) - 512, 512), boot) << "backup boot sector";
}

// One growth in every placement: the same sectors, one sector later, on
// another image, twice the size, the smallest size for the new clusters and
// the smallest the source reports.
void RunGrowth(const char* what, uint32_t cluster, uint32_t newSpc) {
  SCOPED_TRACE(what);
  std::vector<Case> cases = {
      {"in place", 512, cluster, newSpc, false, 0, 48 * kMiB, false, false, CheckMoveOrder},
      {"moved by one sector", 512, cluster, newSpc, false, 512, 48 * kMiB, false, false, CheckMoveOrder},
      {"onto another image", 512, cluster, newSpc, true, 0, 48 * kMiB},
      {"grown twice", 512, cluster, newSpc, false, 0, 96 * kMiB, false, false, CheckMoveOrder},
      {"at the smallest size", 512, cluster, newSpc, false, 0, 48 * kMiB, false, true, CheckMoveOrder},
      {"shrunk to the reported minimum", 512, cluster, newSpc, false, 0, 0, false, false, CheckMoveOrder},
  };
  for (Case& c : cases) {
    c.checkResult = [newSpc](const std::string& result) { CheckBootSector(result, newSpc * 512); };
    RunCase(c);
  }
}

// One test per source geometry: its filled source is made once.
TEST(NtfsResizeGrowth, From512Bytes) {
  RunGrowth("512 B to 1 KiB", 512, 2);
  RunGrowth("512 B to 4 KiB", 512, 8);
  RunGrowth("512 B to 64 KiB", 512, 128);
}

TEST(NtfsResizeGrowth, From1KiB) { RunGrowth("1 KiB to 8 KiB", 1024, 16); }

TEST(NtfsResizeGrowth, From4KiB) {
  RunGrowth("4 KiB to 8 KiB", 4096, 16);
  RunGrowth("4 KiB to 64 KiB", 4096, 128);
}

// 4 KiB sectors: a cluster of one sector grows to four and to sixteen.
TEST(NtfsResizeGrowth, FourKSectors) {
  const Case cases[] = {
      {"4 KiB sectors: 4 KiB to 16 KiB in place", 4096, 4096, 4, false, 0, 48 * kMiB, false, false, CheckMoveOrder},
      {"4 KiB sectors: 4 KiB to 64 KiB onto another image", 4096, 4096, 16, true, 0, 48 * kMiB},
  };
  for (const Case& c : cases) RunCase(c);
}

// Tracked sector positions: one on the source's first cluster follows it
// to the destination's first cluster; ones inside the boot file's first
// destination cluster have no cluster of their own and stay as they were.
TEST(NtfsResizeGrowth, TrackedPositions) {
  for (const bool secondImage : {false, true}) {
    Case c{secondImage ? "onto another image" : "moved by one sector", 512, 512, 8, secondImage,
           secondImage ? 0u : 512u, 48 * kMiB};
    c.tracked = {7, 0, 1, 5};
    c.afterResize = [](resizer::NTFSProcessor& s, TestSupport::FileSimpleDisk&) {
      resizer::PartitionInformation info;
      s.Destination()->GetPartitionInformation(info);
      EXPECT_EQ(info.PlacementData[0], 7u);
      EXPECT_EQ(info.PlacementData[1], s.Destination()->StartSector());
      EXPECT_EQ(info.PlacementData[2], 1u);
      EXPECT_EQ(info.PlacementData[3], 5u);
    };
    RunCase(c);
  }
}

// A volume filled to about 95 %: the blocks are packed over the data of
// blocks still to be read.
TEST(NtfsResizeGrowth, NearFull) {
  const Case cases[] = {
      {"near full: 4 KiB to 8 KiB in place", 512, 4096, 16, false, 0, 48 * kMiB, true, false, CheckMoveOrder},
      {"near full: 4 KiB to 8 KiB moved by one sector", 512, 4096, 16, false, 512, 48 * kMiB, true, false,
       CheckMoveOrder},
      {"near full: 4 KiB to 64 KiB grown twice", 512, 4096, 128, false, 0, 96 * kMiB, true, false, CheckMoveOrder},
  };
  for (const Case& c : cases) RunCase(c);
}

// A near-empty volume has a short $MFT: clusters up to a record count
// still hold it and grow; larger ones are refused before the drive sees
// a single write, and the source stays as the tools read it.
TEST(NtfsResizeGrowth, ShortMftOfANearEmptyVolume) {
  TestSupport::TempDir dir("ntfs-growth-short-mft");
  const std::string pristine = MakeImage(dir.Path(), "pristine.img", 48 * kMiB, 512, 4096);
  // A file of ours would take a new record and lengthen the $MFT: the
  // system files are what there is to read.
  const auto listing = [](const std::string& image) {
    std::string out = TestSupport::ToolOutput({"ntfsls", "-R", "-s", image});
    for (const char* name : {"/$UpCase", "/$AttrDef", "/$Secure"})
      out += TestSupport::ToolOutput({"ntfscat", image, name});
    return out;
  };
  const std::string before = listing(pristine);

  struct Row {
    const char* what;
    uint32_t newSpc;
    bool secondImage;
    bool refused;
  };
  const Row rows[] = {
      {"4 KiB to 16 KiB in place", 32, false, false},
      {"4 KiB to 16 KiB onto another image", 32, true, false},
      {"4 KiB to 32 KiB in place", 64, false, true},
      {"4 KiB to 32 KiB onto another image", 64, true, true},
      {"4 KiB to 64 KiB in place", 128, false, true},
      {"4 KiB to 64 KiB onto another image", 128, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir / "source.img";
    const std::string target = row.secondImage ? dir / "target.img" : image;
    TestSupport::ToolOutput({"cp", "--sparse=always", pristine, image});
    if (row.secondImage) TestSupport::ToolOutput({"truncate", "-s", std::to_string(48 * kMiB), target});
    const std::vector<uint8_t> sourceBytes = ReadBytes(image, 0, FileSize(image));
    uint32_t code = 0;
    bool written = false;
    {
      TestSupport::FileSimpleDisk sourceDisk(image, {512, true, false, true});
      std::unique_ptr<TestSupport::FileSimpleDisk> other;
      if (row.secondImage)
        other = std::make_unique<TestSupport::FileSimpleDisk>(
            target, TestSupport::FileSimpleDisk::Options{512, true, false, true});
      resizer::NTFSProcessor source;
      source.SetPlacement(&sourceDisk, 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
      source.ReadSuperblock();
      source.ReadControlStructures(0, nullptr);
      ASSERT_LT(uint64_t{source.MftRecordCount()} * source.BytesPerMftRecord(), 32768u) << "the $MFT is not short";
      resizer::NTFSProcessor destination;
      destination.SetPlacement(row.secondImage ? other.get() : &sourceDisk, 512, 0, 48 * kMiB / 512, nullptr,
                               nullptr, nullptr, nullptr);
      resizer::OperationParameters parameters;
      parameters.BlockSize = row.newSpc;
      sourceDisk.ClearRequests();
      if (other) other->ClearRequests();
      try {
        destination.CalculateParameters(parameters, &source);
        destination.Resize(source);
      } catch (const Common::Error& e) {
        code = e.Code();
      }
      for (const TestSupport::FileSimpleDisk* disk : {&sourceDisk, other.get()}) {
        if (disk == nullptr) continue;
        for (const auto& request : disk->Requests())
          if (request.op == Fdisk::DiskOp::Write) written = true;
      }
    }
    if (row.refused) {
      EXPECT_EQ(code, resizer::ResizeImpossible::kCode);
      EXPECT_FALSE(written) << "a refused growth wrote";
      EXPECT_TRUE(ReadBytes(image, 0, sourceBytes.size()) == sourceBytes) << "the source changed";
      EXPECT_EQ(ToolsVerdict(image), "");
      continue;
    }
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(ToolsVerdict(target), "");
    EXPECT_EQ(Number(Info(target), "Cluster Size"), row.newSpc * 512u);
    const TestSupport::RunResult mft = TestSupport::RunProgram({"ntfsinfo", "-m", target});
    EXPECT_EQ(mft.status, 0) << mft.err;
    NtfsFilterSupport::CheckBitmaps(target);
    EXPECT_TRUE(listing(target) == before) << "the system files read otherwise";
  }
}

}  // namespace
