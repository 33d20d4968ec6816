// libFuzzer target of the XFS reads: the superblock, every allocation
// group's header and free list and the free-space trees, over a small
// version-4 volume the target builds from the format in memory, patched by
// the input. The reads stay inside the region, write nothing, end within a
// bound of reads linear in the region (tree cycles and shared subtrees
// end), fail only with the volume's errors or the walk's own fixed ones,
// and the used-block map they leave covers the volume.
//
// Input: u8 options (bits 0-1: block size 512 << n; bits 2-3: groups - 1;
// bit 4: the log in the last group), then patches of a u24 byte offset
// into the region, a u8 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "fuzz/support/byte_patches.h"
#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/linux/xfs_processor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
constexpr uint32_t kGroupBlocks = 64;
constexpr uint32_t kLogBlocks = 8;

using Common::PutBE16;
using Common::PutBE32;
using Common::PutBE64;

// A volume of `groups` groups of 64 blocks: headers in the first sectors
// of each group, free-space roots in blocks 4 and 5, two blocks on the
// free list, one free extent per group, and the log in a group's blocks
// 16 to 23.
std::vector<uint8_t> BuildVolume(uint32_t blockLog, uint32_t groups, bool logLast) {
  const uint32_t blockSize = 1u << blockLog;
  std::vector<uint8_t> volume(uint64_t{groups} * kGroupBlocks * blockSize, 0);
  const uint32_t logGroup = logLast ? groups - 1 : 0;
  for (uint32_t g = 0; g < groups; ++g) {
    uint8_t* group = volume.data() + uint64_t{g} * kGroupBlocks * blockSize;
    uint8_t* sb = group;
    PutBE32(sb, 0x58465342);
    PutBE32(sb + 4, blockSize);
    PutBE64(sb + 8, uint64_t{groups} * kGroupBlocks);
    for (int i = 0; i < 16; ++i) sb[32 + i] = static_cast<uint8_t>(i * 17);
    PutBE64(sb + 48, (uint64_t{logGroup} << 6) + 16);
    PutBE64(sb + 56, 128);
    PutBE32(sb + 80, blockSize >= 4096 ? 1 : 4096 / blockSize);
    PutBE32(sb + 84, kGroupBlocks);
    PutBE32(sb + 88, groups);
    PutBE32(sb + 96, kLogBlocks);
    PutBE16(sb + 100, 0xb4a4);
    PutBE16(sb + 102, 512);
    PutBE16(sb + 104, 256);
    PutBE16(sb + 106, static_cast<uint16_t>(blockSize / 256));
    std::memcpy(sb + 108, "fuzzvolume", 10);
    sb[120] = static_cast<uint8_t>(blockLog);
    sb[121] = 9;
    sb[124] = 6;
    sb[127] = 25;
    PutBE64(sb + 128, 64);
    PutBE64(sb + 136, 61);
    const bool hasLog = g == logGroup;
    const uint32_t freeStart = hasLog ? 24 : 8;
    PutBE64(sb + 144, uint64_t{groups} * kGroupBlocks);
    uint8_t* agf = group + 512;
    PutBE32(agf, 0x58414746);
    PutBE32(agf + 4, 1);
    PutBE32(agf + 8, g);
    PutBE32(agf + 12, kGroupBlocks);
    PutBE32(agf + 16, 4);
    PutBE32(agf + 20, 5);
    PutBE32(agf + 28, 1);
    PutBE32(agf + 32, 1);
    PutBE32(agf + 40, 0);
    PutBE32(agf + 44, 1);
    PutBE32(agf + 48, 2);
    PutBE32(agf + 52, kGroupBlocks - freeStart + 2);
    PutBE32(agf + 56, kGroupBlocks - freeStart);
    uint8_t* freeList = group + 3 * 512;
    PutBE32(freeList, 6);
    PutBE32(freeList + 4, 7);
    for (const uint32_t rootBlock : {4u, 5u}) {
      uint8_t* root = group + uint64_t{rootBlock} * blockSize;
      PutBE32(root, 0x41425442);
      PutBE16(root + 4, 0);
      PutBE16(root + 6, 1);
      PutBE32(root + 8, 0xFFFFFFFF);
      PutBE32(root + 12, 0xFFFFFFFF);
      PutBE32(root + 16, freeStart);
      PutBE32(root + 20, kGroupBlocks - freeStart);
    }
  }
  return volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const uint32_t blockLog = 9 + (options & 3);
  const uint32_t groups = 1 + ((options >> 2) & 3);
  std::vector<uint8_t> volume = BuildVolume(blockLog, groups, (options & 16) != 0);
  FuzzSupport::ApplyBytePatches(volume, volume.size(), data, size, 1);
  const uint64_t sectors = volume.size() / 512;
  // Each group (no more than the volume has blocks) reads its two header
  // sectors, an XFS sector of up to 64 device sectors each; the trees read
  // each block at most once per group, and no more than twice the volume's
  // blocks over all groups.
  FuzzSupport::RegionDisk disk(512, sectors, 128 * (sectors + 1) + 2 * sectors + 4096);
  disk.Put(kStart * 512, volume.data(), volume.size());

  resizer::XFSProcessor p;
  p.SetPlacement(&disk, 512, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  const bool ruledOut = p.RulesOut();
  disk.ResetCount();
  try {
    p.ReadSuperblock();
    Check(!ruledOut);
    Check(uint64_t{p.BlockCount()} * p.SectorsPerBlock() <= sectors);
    Check(p.Label()[255] == 0);
    p.ReadControlStructures(1, nullptr);
    resizer::Bitmap used;
    p.GetBitmap(used);
    Check(used.BitCount() == p.BlockCount());
    Check(p.LogStart() + p.LogBlocks() < p.BlockCount());
    for (uint32_t b = p.LogStart(); b < p.LogStart() + p.LogBlocks(); ++b) Check(used.Test(b));
  } catch (const Common::Error& e) {
    Check(e.Code() >= 0x70001 && e.Code() <= 0x7002D);
  }
  return 0;
}
