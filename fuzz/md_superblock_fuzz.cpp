// libFuzzer target of the md superblock reader. Byte 0 picks the sector
// size (bit 0: 4096) and whether each block's checksum is made right again
// after patching (bit 1, for 0.90 and version 1 alike), byte 1 the number of
// candidate devices (1 to 3), byte 2 their size; the rest fills the four
// superblock places of each device in turn. Probing and grouping must never
// read outside a device nor write at all; every member found reloads from
// what its superblock stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/md/md_arrays.h"
#include "engine/schemes/md/md_superblock.h"
#include "fuzz/support/memory_disk.h"

namespace {

using namespace Fdisk::MD;


void Check(bool ok) {
  if (!ok) std::abort();
}

void FixChecksum(uint8_t* block) {
  if (Common::GetLE32(block + 4) == 0) {
    Common::PutLE32(block + 152, 0);
    Common::PutLE32(block + 152, Checksum90(block));
  } else if (Common::GetLE32(block + 220) <= kMaxDevices1) {
    Common::PutLE32(block + 216, Checksum1(block, Common::GetLE32(block + 220)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  const bool fix = (data[0] & 2) != 0;
  const uint32_t devices = 1 + data[1] % 3;
  // 512-byte units; some devices too small for the 0.90 or 1.0 place.
  const uint64_t units = 8 + uint64_t(data[2]) * 8;
  const uint8_t* rest = data + 3;
  size_t left = size - 3;

  std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> disks;
  CandidateMap candidates;
  for (uint32_t d = 0; d < devices; ++d) {
    std::vector<uint8_t> bytes(units * 512 < sectorSize ? sectorSize : units * 512 / sectorSize * sectorSize, 0);
    const uint64_t n = bytes.size() / 512;
    const uint64_t places[] = {n >= 128 ? (n & ~uint64_t(127)) - 128 : n, n >= 16 ? (n - 16) & ~uint64_t(7) : n, 0, 8};
    for (uint64_t place : places) {
      if (left == 0) break;
      if (place * 512 + kBlockBytes > bytes.size()) continue;
      const size_t take = left < kBlockBytes ? left : kBlockBytes;
      std::memcpy(&bytes[place * 512], rest, take);
      if (fix) FixChecksum(&bytes[place * 512]);
      rest += take;
      left -= take;
    }
    disks.emplace_back(new FuzzSupport::MemoryDisk(sectorSize, std::move(bytes), false));
    MDDiskEntry entry;
    entry.tag = d;
    entry.start = 2048 * d;
    entry.length = n;
    entry.disk = Fdisk::WeakObject<Fdisk::SimpleDisk>(disks.back());
    candidates[10 + d] = entry;
  }

  MDArraySet set;
  set.Collect(candidates);
  size_t members = 0;
  for (const MDArray& array : set.GetArrays()) {
    Check(!array.GetMembers().empty());
    (void)array.GetDataSize();
    (void)array.GetChunkSectors();
    for (const MDMember& member : array.GetMembers()) {
      ++members;
      Check(candidates.count(member.GetPortionId()) == 1);
      Check(array.IsSameArray(member));
      (void)member.GetRole();
      (void)member.GetSuper().GetState();
      (void)member.GetSuper().HasSlot();
      std::vector<uint8_t> block(kBlockBytes, 0);
      member.GetSuper().Store(block.data(), kBlockBytes);
      std::unique_ptr<MDSuperWrapper> again = member.GetSuper().Clone();
      Check(again->Load(block.data(), kBlockBytes));
      Check(again->GetUuid() == member.GetSuper().GetUuid());
    }
  }
  Check(members <= devices);
  return 0;
}
