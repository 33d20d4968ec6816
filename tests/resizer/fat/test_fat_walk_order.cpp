// The order of the directory walk: each next directory is the nearest one
// at or after the last cluster read, wrapping to the lowest, so the reads
// keep moving forward across the disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resizer/fat/fat32_processor.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

// Moves the one-cluster directory `name` of the root to `cluster`.
void MoveDirectory(const std::string& image, const char* name, uint32_t cluster) {
  const Layout l = LayoutOf(image);
  const uint64_t entry = FindEntry(image, name);
  const uint32_t old = StartClusterAt(image, entry);
  WriteBytes(image, l.ClusterOffset(cluster), ReadBytes(image, l.ClusterOffset(old), 512));
  WriteBytes(image, l.ClusterOffset(old), std::vector<uint8_t>(512, 0));
  for (uint32_t copy = 0; copy < l.fats; ++copy) {
    PutLE32At(image, l.FatOffset(copy) + 4ull * old, 0);
    PutLE32At(image, l.FatOffset(copy) + 4ull * cluster, 0x0FFFFFFF);
  }
  PutLE16At(image, entry + 26, static_cast<uint16_t>(cluster));
  PutLE16At(image, entry + 20, static_cast<uint16_t>(cluster >> 16));
  // Its "." entry names it.
  PutLE16At(image, l.ClusterOffset(cluster) + 26, static_cast<uint16_t>(cluster));
  PutLE16At(image, l.ClusterOffset(cluster) + 20, static_cast<uint16_t>(cluster >> 16));
}

TEST(FatWalkOrder, TheNearestDirectoryAfterTheLastReadComesNext) {
  const TestSupport::TempDir dir("corvane-fat-order");
  const std::string image = MakeImage(dir.Path(), "order", 64 * kMiB, {"-F", "32", "-s", "1"});
  AddDirectory(image, "::/DIRA");
  AddDirectory(image, "::/DIRB");
  AddDirectory(image, "::/DIRC");
  MoveDirectory(image, "DIRA       ", 10);
  MoveDirectory(image, "DIRB       ", 50);
  MoveDirectory(image, "DIRC       ", 900);
  // The root goes on in cluster 60 (empty), so the last cluster read before
  // the three directories is 60.
  const Layout l = LayoutOf(image);
  for (uint32_t copy = 0; copy < l.fats; ++copy) {
    PutLE32At(image, l.FatOffset(copy) + 4ull * 2, 60);
    PutLE32At(image, l.FatOffset(copy) + 4ull * 60, 0x0FFFFFFF);
  }
  // One cluster less is free (the FS information sector counts them).
  PutLE32At(image, 512 + 488, GetLE32At(image, 512 + 488) - 1);
  const FsckSummary fsck = Fsck(image);
  ASSERT_EQ(fsck.status, 0) << fsck.output;

  Opened o = Open(image, 14);
  o->ReadSuperblock();
  o->ReadControlStructures(0, nullptr);
  EXPECT_EQ(o->DirectoryCount(), 4u);
  std::vector<uint32_t> order;
  for (const auto& request : o.disk->Requests()) {
    if (request.first < l.firstDataSector) continue;
    const uint32_t cluster = static_cast<uint32_t>(request.first - l.firstDataSector) + 2;
    if (cluster == 10 || cluster == 50 || cluster == 900) order.push_back(cluster);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{900, 10, 50}));
}

}  // namespace
