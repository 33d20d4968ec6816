// libFuzzer target of the FAT driver's volume: the input is that of
// fuzz_fat_read (u24 region size in sectors beyond 8, below 140000; u8
// options, bit 1: 4096-byte sectors; then pieces of a u16 index in 512-byte
// units and up to 512 bytes). The region is mounted; the label, the space,
// the free count, the root directory's names and the chains of its entries
// are read. Nothing outside the region is read, nothing is written, every
// chain stays within the data clusters and ends within N clusters, and the
// reads stay within a bound proportional to the region.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/fat/fat_names.h"
#include "fuzz/support/fat_region.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class BlockTable : public FatEntry::Table {
 public:
  std::vector<uint8_t> bytes;
  uint32_t Count() const override { return static_cast<uint32_t>(bytes.size() / 32); }
  const uint8_t* At(uint32_t index) const override { return bytes.data() + index * 32; }
  bool Visible(uint32_t index) const override { return FatEntry::VisibleByDefault(At(index)); }
};

void Walk(FATDriver& d) {
  char16_t label[12];
  d.GetVolumeLabel(label, 12);
  uint64_t total = 0, free = 0, available = 0;
  d.GetSpaceInfo(total, free, available);
  Check(free == available);
  Check(d.FreeClusterCount(false) <= d.ClusterCount());
  Check(d.FirstDataSector() + static_cast<uint64_t>(d.ClusterCount()) * d.SectorsPerCluster() <= d.SectorCount());
  // The root's first sectors as one table.
  BlockTable root;
  std::vector<uint64_t> sectors;
  if (d.GetKind() == FATDriver::Kind::Fat32) {
    for (const auto& r : d.ChainRuns(d.RootCluster()))
      for (uint64_t s = d.ClusterSector(r.first); s < d.ClusterSector(r.end) && sectors.size() < 16; ++s)
        sectors.push_back(s);
  } else {
    for (uint32_t i = 0; i < d.RootSectors() && i < 16; ++i) sectors.push_back(d.FirstDataSector() - d.RootSectors() + i);
  }
  for (uint64_t s : sectors) {
    FileSystemDriver::BlockRef b = d.GetBlock(s, 1, false);
    root.bytes.insert(root.bytes.end(), b.Data(), b.Data() + d.SectorSize());
  }
  uint32_t walks = 0;
  for (uint32_t i = 0; i < root.Count() && walks < 64; ++i) {
    const uint8_t* e = root.At(i);
    if (e[0] == 0) break;
    if (!root.Visible(i)) continue;
    Check(FatEntry::DisplayShortName(e).size() <= 12 * 2);
    std::u16string name;
    const uint32_t pieces = FatEntry::ReadLongName(root, i, name);
    Check(pieces <= FatEntry::kMaxPiecesRead && name.size() <= pieces * 13);
    ++walks;
    try {
      uint64_t clusters = 0;
      for (const auto& r : d.ChainRuns(FatEntry::FirstCluster(e, d.GetKind() == FATDriver::Kind::Fat32))) {
        Check(r.first >= 2 && r.first < r.end && r.end - 2 <= d.ClusterCount());
        clusters += r.end - r.first;
      }
      Check(clusters <= d.ClusterCount());
    } catch (const Common::Error& error) {
      Check(error.Code() == Common::kErrFileCorrupted);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::FatRegion region(data, size, 8, 0x7A79F000);
  if (!region.driver) return 0;
  try {
    Walk(*region.driver);
  } catch (const Common::Error& e) {
    // Hostile structures end as the volume's own errors.
    Check(e.Code() == Common::kErrFileCorrupted || e.Code() == Common::kErrFileRead);
  }
  Check(region.Close());
  return 0;
}
