// The boot-sector view over the boot sectors mkfs.fat (FAT16, FAT32) and
// mkntfs write: its figures equal minfo's and ntfsinfo -m's. Then buffers
// and kinds at the edges: a 4096-byte buffer, a 1000-byte one, ext2's kind,
// no 0xAA55; a read through a disk and a disk that cannot read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot/workspace/bootsect_view.h"
#include "common/endian.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/support/process.h"

namespace {

using Bytes = WimTest::Bytes;

// Answers the pattern's first capture group as a decimal number. Text without a match gives all
// ones, not 0, so a figure the tool failed to print cannot pass for one that is rightly zero.
uint64_t Field(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return ~0ull;
  return std::stoull(m[1]);
}

// The buffer starts zeroed, so an unreadable or short image leaves zeros at the end, without the
// 0xAA55 that the view demands.
Bytes FirstSector(const std::string& image) {
  Bytes sector(512, 0);
  std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(sector.data()), 512);
  return sector;
}

TEST(BootSectorView, FiguresEqualTheToolsOnFatAndNtfs) {
  TestSupport::TempDir dir("bootsect-view");
  struct Case {
    const char* fat;
    uint32_t kind;
    const char* size;
    const char* perCluster;
  };
  // 40M is 81920 sectors. At 4 sectors a cluster that is at most 20480 clusters, inside FAT16's
  // range; at 1 a cluster about 80000 remain, above the 65525 that FAT32 needs.
  for (const Case& c : {Case{"16", qir::FsTypes::kFat16, "40M", "4"}, Case{"32", qir::FsTypes::kFat32, "40M", "1"}}) {
    SCOPED_TRACE(c.fat);
    const std::string image = dir / (std::string("fat") + c.fat + ".img");
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", c.size, image}).status, 0);
    ASSERT_EQ(TestSupport::RunProgram({"mkfs.fat", "-F", c.fat, "-s", c.perCluster, image}).status, 0);
    const std::string info = TestSupport::RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", image, "::"}).out;
    const Bytes sector = FirstSector(image);
    boost::shared_ptr<qir::partition_info> view;
    ASSERT_FALSE(qir::CreateBootSectorPartitionInfo(sector.data(), 512, c.kind, view).Failed());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->get_sectors_per_cluster(), Field(info, R"(cluster size: (\d+) sectors)"));
    EXPECT_EQ(view->get_reserved_sectors(), Field(info, R"(reserved \(boot\) sectors: (\d+))"));
    EXPECT_EQ(view->get_fat_count(), Field(info, R"(\nfats: (\d+))"));
    // FAT32 leaves the 16-bit FAT size zero and keeps the real one in a 32-bit field, which minfo
    // prints under another name.
    const uint64_t perFat = c.kind == qir::FsTypes::kFat32 ? Field(info, R"(Big fatlen=(\d+))")
                                                           : Field(info, R"(sectors per fat: (\d+))");
    EXPECT_EQ(view->get_fat_size(), perFat) << info;
    // FAT32 keeps its root directory in ordinary clusters, so it has no fixed slots to count.
    const uint64_t roots = c.kind == qir::FsTypes::kFat16 ? Field(info, R"(root directory slots: (\d+))") : 0;
    EXPECT_EQ(view->get_root_entries(), roots);
    // A root entry takes 32 bytes, 16 to a sector, and a part-filled sector counts whole. The
    // product is widened to 64 bits before the sum.
    EXPECT_EQ(view->get_first_data_sector(),
              view->get_reserved_sectors() + view->get_fat_count() * uint64_t{view->get_fat_size()} +
                  (roots + 15) / 16);
    EXPECT_EQ(view->get_fs_type(), c.kind);
    EXPECT_EQ(view->get_sector_size(), 512u);
    // The view was built from bytes alone, so there is no disk behind it to answer, mount or read.
    EXPECT_EQ(view->get_disk(), nullptr);
    EXPECT_EQ(view->mount(), nullptr);
    uint8_t buffer[512];
    EXPECT_EQ(view->transfer_sectors(qir::SectorOps::kRead, 0, buffer, 1).Code(), qir::WorkspaceCodes::kUnsupported);
  }
  {
    const std::string image = dir / "ntfs.img";
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "16M", image}).status, 0);
    ASSERT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "2048", image}).status, 0);
    const std::string info = TestSupport::RunProgram({"ntfsinfo", "-m", image}).out;
    const uint64_t clusterBytes = Field(info, R"(Cluster Size: (\d+))");
    const uint64_t sectorBytes = Field(info, R"(Sector Size: (\d+))");
    // Stops the case before the division below uses a figure that ntfsinfo did not print.
    ASSERT_EQ(sectorBytes, 512u) << info;
    boost::shared_ptr<qir::partition_info> view;
    // The temporary sector is gone once this statement ends, while the figures are asked for
    // afterwards, so the view must not depend on the caller's buffer.
    ASSERT_FALSE(qir::CreateBootSectorPartitionInfo(FirstSector(image).data(), 512, 10, view).Failed());
    EXPECT_EQ(view->get_sectors_per_cluster(), clusterBytes / sectorBytes);
    EXPECT_EQ(view->get_fat_count() + view->get_fat_size() + view->get_root_entries() + view->get_reserved_sectors(),
              0u);
    EXPECT_EQ(view->get_first_data_sector(), 0u);
  }
}

// A boot sector of `size` bytes holding those figures and 0xAA55.
Bytes Bpb(size_t size, uint8_t perCluster, uint16_t reserved, uint8_t fats, uint16_t roots, uint16_t fat16Size,
          uint32_t fat32Size) {
  // Fills the fields at their on-disk offsets, little-endian. The signature goes to bytes 510 and
  // 511 whatever the size, so `size` must be at least 512. Bytes 11 and 12, the sector size field,
  // stay zero; callers pass the size separately.
  Bytes b(size, 0);
  b[13] = perCluster;
  Common::PutLE16(&b[14], reserved);
  b[16] = fats;
  Common::PutLE16(&b[17], roots);
  Common::PutLE16(&b[22], fat16Size);
  Common::PutLE32(&b[36], fat32Size);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

TEST(BootSectorView, BuffersKindsAndReads) {
  // FAT32: 8 sectors a cluster, 32 reserved, 2 FATs of 1000.
  const Bytes fat32 = Bpb(4096, 8, 32, 2, 0, 0, 1000);
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t kind;
    bool signature;
    uint32_t code;
  };
  // A code of 0 means success. The 4096-byte case still has its signature at 510, not at the
  // buffer's end. The ext2 case passes the same FAT32 bytes under another kind, so its zero
  // figures show that the kind decides whether they are read.
  const std::vector<Case> cases = {
      {"512 bytes", 512, qir::FsTypes::kFat32, true, 0},
      {"4096 bytes", 4096, qir::FsTypes::kFat32, true, 0},
      {"1000 bytes", 1000, qir::FsTypes::kFat32, true, qir::WorkspaceCodes::kInvalidBootSector},
      {"no bytes", 0, qir::FsTypes::kFat32, true, qir::WorkspaceCodes::kInvalidBootSector},
      {"no 0xAA55", 512, qir::FsTypes::kFat32, false, qir::WorkspaceCodes::kInvalidBootSector},
      {"ext2", 512, 6, true, 0},
  };
  boost::shared_ptr<qir::partition_info> earlier;
  ASSERT_FALSE(qir::CreateBootSectorPartitionInfo(fat32.data(), 512, qir::FsTypes::kFat32, earlier).Failed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sector = fat32;
    if (!c.signature) sector[511] = 0;
    // Starting from a valid view proves that a failed call empties the output; an empty one would
    // pass unnoticed.
    boost::shared_ptr<qir::partition_info> view = earlier;
    EXPECT_EQ(qir::CreateBootSectorPartitionInfo(sector.data(), c.size, c.kind, view).Code(), c.code);
    if (c.code != 0) {
      EXPECT_FALSE(view);
      continue;
    }
    ASSERT_TRUE(view);
    EXPECT_EQ(view->get_fs_type(), c.kind);
    const bool fat = c.kind == qir::FsTypes::kFat32;
    EXPECT_EQ(view->get_sectors_per_cluster(), fat ? 8u : 0u);
    EXPECT_EQ(view->get_reserved_sectors(), fat ? 32u : 0u);
    EXPECT_EQ(view->get_fat_count(), fat ? 2u : 0u);
    EXPECT_EQ(view->get_fat_size(), fat ? 1000u : 0u);
    EXPECT_EQ(view->get_root_entries(), 0u);
    // 32 reserved + 2 * 1000 FAT sectors = 2032, with no root area to add.
    EXPECT_EQ(view->get_first_data_sector(), fat ? 2032u : 0u);
  }
  {
    // FAT16: 1 reserved, 2 FATs of 250, 512 or 500 root entries.
    for (const uint16_t roots : {512, 500}) {
      // 1 + 2 * 250 = 501, and both root sizes add 32 sectors: 512 / 16 is exactly 32, 500 / 16 is
      // rounded up from 31.25. A division that rounds down would give 532 for the second.
      const Bytes fat16 = Bpb(512, 4, 1, 2, roots, 250, 0);
      boost::shared_ptr<qir::partition_info> view;
      ASSERT_FALSE(qir::CreateBootSectorPartitionInfo(fat16.data(), 512, qir::FsTypes::kFat16, view).Failed());
      EXPECT_EQ(view->get_root_entries(), roots);
      EXPECT_EQ(view->get_first_data_sector(), 533u);
    }
  }
  {
    // Through a disk: its sector, or its error unchanged.
    TestSupport::TempDir dir("bootsect-read");
    const std::string image = dir / "disk.img";
    // Only sector 3 of the eight gets the boot sector. The others stay zero, so reading sector 2
    // succeeds on the disk but fails for want of a signature.
    Bytes disk(8 * 512, 0);
    std::copy(fat32.begin(), fat32.begin() + 512, disk.begin() + 3 * 512);
    WimTest::WriteBytes(image, disk);
    FakeDetect::Counters counters;
    FakeDetect::PartitionSpec spec;
    spec.image = image;
    FakeDetect::Partition sectors(spec, counters);
    // Forwards transfers to a partition over the image, which it does not own; `sectors` is
    // declared first and so outlives it.
    class SectorDisk : public FakeDetect::Disk {
     public:
      explicit SectorDisk(const FakeDetect::Partition* p) : Disk(1, {}), p_(p) {}
      Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
        return p_->transfer_sectors(op, first, buffer, count);
      }
     private:
      const FakeDetect::Partition* p_;
    };
    SectorDisk readable(&sectors);
    boost::shared_ptr<qir::partition_info> view;
    ASSERT_FALSE(qir::ReadBootSectorPartitionInfo(readable, 3, qir::FsTypes::kFat32, view).Failed());
    EXPECT_EQ(view->get_first_data_sector(), 2032u);
    EXPECT_EQ(qir::ReadBootSectorPartitionInfo(readable, 2, qir::FsTypes::kFat32, view).Code(),
              qir::WorkspaceCodes::kInvalidBootSector);
    FakeDetect::Disk unreadable(1, {});
    // Filled again so that the failed read has something to clear.
    view = earlier;
    EXPECT_EQ(qir::ReadBootSectorPartitionInfo(unreadable, 3, qir::FsTypes::kFat32, view).Code(), 0x100404u);
    EXPECT_FALSE(view);
    EXPECT_EQ(counters.writes, 0u);
  }
}

}  // namespace
