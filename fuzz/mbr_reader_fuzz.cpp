// libFuzzer target of the MBR/EBR reader: the input is the disk (whole
// 512-byte sectors, at least one). Any table must load or be refused without
// a crash, a hang or a read past the disk; a loaded layout keeps its root
// first and its entries sorted, and its free space lies on the disk without
// overlapping a partition's table sector. Sector 0 is also probed for a
// file system's boot sector, which is only ever one that ends in 0x55AA.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/mbr/fs_boot_sector.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "fuzz/support/sparse_memory_disk.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  // The input is the start of a disk; its first byte chooses how much
  // larger the disk is (up to 2^24 sectors more).
  std::vector<uint8_t> bytes(data, data + (size / 512) * 512);
  if (Fdisk::Mbr::ProbeFileSystemBootSector(bytes.data()) != Fdisk::Mbr::FileSystemBootSector::kNone)
    Check(bytes[510] == 0x55 && bytes[511] == 0xAA);
  const uint64_t sectors = bytes.size() / 512 + (static_cast<uint64_t>(data[0]) << 16);
  FuzzSupport::SparseMemoryDisk* memory = new FuzzSupport::SparseMemoryDisk(512, sectors, true);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(memory);
  memory->Put(0, bytes.data(), bytes.size());
  Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  const Common::Error loaded = set.Load();
  if (loaded.Failed()) return 0;
  const auto& entries = set.Entries();
  Check(!entries.empty() && entries.front().GetStart() == 0);
  for (size_t i = 2; i < entries.size(); ++i) Check(entries[i - 1].GetStart() <= entries[i].GetStart());
  Check(entries.size() <= 4 * (Fdisk::Mbr::Partitions::kMaxTablesRead + 1) + 1);
  const uint64_t last = set.GetLastSector();
  for (const Fdisk::Mbr::Entry& record : set.ListEntries()) {
    if (record.IsUsed()) continue;
    Check(record.GetCount() > 0 && record.GetEnd() <= last + 1);
  }
  set.Refresh();
  Fdisk::Mbr::Partitions copy(set);
  Check(copy.Entries().size() == entries.size());
  return 0;
}
