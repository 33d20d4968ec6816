// The checked scan through a snapshot: the source is told the data area's
// layout, and every range the scan no longer needs (the reserved area, the
// FAT copies beyond the active FAT's entries, file data and bad clusters)
// is released from it by a read without a buffer, while directories are
// kept for the copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

// Reads without a buffer are kept as released sectors instead of reaching
// the file.
class ReleasingSnapshot : public Fakes::FakeSnapshotVolume {
 public:
  using FakeSnapshotVolume::FakeSnapshotVolume;
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (buffer != nullptr) return FakeSnapshotVolume::IoOp(op, first, buffer, count);
    for (uint64_t s = first; s < first + count; ++s) released.insert(s);
    return Common::NoError;
  }
  std::set<uint64_t> released;
};

std::vector<uint32_t> ChainFrom(const std::string& image, uint32_t cluster) {
  const Layout l = LayoutOf(image);
  std::vector<uint32_t> chain;
  while (cluster >= 2 && cluster < 0xFFF7 && chain.size() < 1000) {
    chain.push_back(cluster);
    cluster = GetLE16At(image, l.FatOffset(0) + 2ull * cluster);
  }
  return chain;
}

TEST(FatSnapshot, TheCheckedScanReleasesWhatItNoLongerNeeds) {
  const TestSupport::TempDir dir("corvane-fat-snapshot");
  const std::string image = MakeImage(dir.Path(), "snap", 8 * kMiB, {"-F", "16", "-s", "2"});
  AddFile(image, dir.Path(), "::/FILEA.TXT", 5 * 1024, 1);
  AddDirectory(image, "::/DIR1");
  AddFile(image, dir.Path(), "::/DIR1/INNER.BIN", 3 * 1024 + 1, 2);
  const Layout l = LayoutOf(image);
  for (uint32_t copy = 0; copy < 2; ++copy) PutLE16At(image, l.FatOffset(copy) + 2 * 1500, 0xFFF7);

  TestSupport::FileSimpleDisk file(image, 512, false);
  ReleasingSnapshot snapshot(file);
  resizer::RegisterProcessors();
  std::unique_ptr<resizer::FATProcessor> p(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(13)));
  p->SetPlacement(&snapshot, 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  p->ReadControlStructuresChecked();
  EXPECT_EQ(p->ConditionFlags(), 0u);
  EXPECT_EQ(p->BadClusters(), 1u);
  EXPECT_EQ(p->FileCount(), 2u);

  const std::vector<std::string> expectedRequests = {
      "Control(64)",
      "SetCopyMap(" + std::to_string(l.firstDataSector) + ",2," + std::to_string(p->BlockCount()) + ",all)"};
  EXPECT_EQ(snapshot.requests, expectedRequests);

  std::set<uint64_t> expected;
  for (uint64_t s = 0; s < l.reserved; ++s) expected.insert(s);
  const uint64_t described = l.reserved + p->SectorsPerFAT();
  const uint64_t fatEntriesEnd = l.reserved + (2ull * (p->BlockCount() + 2) + 511) / 512;
  for (uint64_t s = fatEntriesEnd; s < l.reserved + 2ull * l.sectorsPerFat; ++s) expected.insert(s);
  EXPECT_LE(fatEntriesEnd, described);
  auto releaseCluster = [&](uint32_t cluster) {
    for (uint64_t s = 0; s < l.sectorsPerCluster; ++s)
      expected.insert(l.firstDataSector + static_cast<uint64_t>(cluster - 2) * l.sectorsPerCluster + s);
  };
  for (const char* name : {"FILEA   TXT", "INNER   BIN"})
    for (const uint32_t cluster : ChainFrom(image, StartClusterAt(image, FindEntry(image, name))))
      releaseCluster(cluster);
  releaseCluster(1500);
  EXPECT_EQ(snapshot.released, expected);
  // The directory's cluster stays for the copy.
  const uint32_t dir1 = StartClusterAt(image, FindEntry(image, "DIR1       "));
  EXPECT_EQ(snapshot.released.count(l.firstDataSector + static_cast<uint64_t>(dir1 - 2) * 2), 0u);
}

}  // namespace
