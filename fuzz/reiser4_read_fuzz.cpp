// libFuzzer target of the Reiser4 reads: the master and format
// superblocks, the status block, the checksummed bitmap blocks and a
// pending log read for a copy, over a small volume the target builds from
// the format in memory and the input patches. The reads stay inside the
// region, write nothing, end within a bound of reads linear in the region
// (head and record chains that loop end), fail only with the volume's
// errors or the log's fixed internal one, and the used map covers the
// volume with the fixed metadata in it.
//
// Input: u8 options (bits 0-1: 4096 << n volume blocks / 4096 = 64, 128,
// 256 or 32800 blocks, the last with a second bitmap block; bit 2: 4096-byte
// sectors; bit 3: a pending log of two transactions; bit 4: the bitmap
// checksums are made to fit after patching), then patches of a u24 byte
// offset into the region, a u8 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/adler32.h"
#include "common/endian.h"
#include "fuzz/support/byte_patches.h"
#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/reiserfs/reiser4_processor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kDataBits = kBlock * 8 - 32;

using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

// The first blocks of the volume, where every structure but the second
// bitmap block lies, and that block (volumes above one bitmap's reach).
struct Volume {
  uint32_t blocks = 0;
  std::vector<uint8_t> head;
  std::vector<uint8_t> second;
};

constexpr uint32_t kHeadBlocks = 256;

uint8_t* BitmapOf(Volume& v, uint32_t block) {
  return block < kDataBits ? v.head.data() + 18 * kBlock : v.second.data();
}

void MarkUsed(Volume& v, uint32_t block) {
  const uint32_t bit = block % kDataBits + 32;
  BitmapOf(v, block)[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

void Seal(Volume& v) {
  for (uint8_t* b : {v.head.data() + 18 * kBlock, v.second.empty() ? nullptr : v.second.data()})
    if (b != nullptr) PutLE32(b, Common::Adler32(b + 4, kBlock - 4));
}

Volume BuildVolume(uint32_t blocks, bool log) {
  Volume v;
  v.blocks = blocks;
  v.head.assign(uint64_t{std::min(blocks, kHeadBlocks)} * kBlock, 0);
  if (blocks > kDataBits) v.second.assign(kBlock, 0);
  uint8_t* master = v.head.data() + 16 * kBlock;
  std::memcpy(master, "ReIsEr4", 7);
  PutLE16(master + 18, kBlock);
  for (int i = 0; i < 16; ++i) master[20 + i] = static_cast<uint8_t>(i * 13);
  std::memcpy(master + 36, "fuzz", 4);
  std::vector<uint32_t> used;
  for (uint32_t b = 0; b < 25; ++b) used.push_back(b);
  if (blocks > kDataBits) used.push_back(kDataBits);
  uint8_t* format = v.head.data() + 17 * kBlock;
  PutLE64(format, blocks);
  PutLE64(format + 16, 23);
  PutLE64(format + 24, 0x10000);
  PutLE64(format + 32, 1);
  std::memcpy(format + 52, "ReIsEr40FoRmAt", 14);
  std::memcpy(v.head.data() + 21 * kBlock, "ReiSeR4StATusBl", 15);
  if (log) {
    // Two transactions at 40 and 44, each a head, one record and two
    // wandered blocks for homes 24 and 17.
    uint64_t previous = 0;
    for (uint32_t t = 0; t < 2; ++t) {
      const uint32_t head = 40 + 4 * t;
      uint8_t* h = v.head.data() + uint64_t{head} * kBlock;
      std::memcpy(h, "TxMagic4", 8);
      PutLE32(h + 16, 1);
      PutLE64(h + 24, previous);
      PutLE64(h + 32, head + 1);
      PutLE64(h + 40, blocks - 25);
      uint8_t* r = h + kBlock;
      std::memcpy(r, "LogMagc4", 8);
      PutLE64(r + 24, head);
      PutLE64(r + 32, 24);
      PutLE64(r + 40, head + 2);
      PutLE64(r + 48, 17);
      PutLE64(r + 56, head + 3);
      previous = head;
    }
    PutLE64(v.head.data() + 19 * kBlock, previous);
  }
  PutLE64(format + 8, blocks - used.size());
  for (const uint32_t b : used) MarkUsed(v, b);
  Seal(v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  static const uint32_t kBlocks[] = {64, 128, 256, 32800};
  const uint32_t blocks = kBlocks[options & 3];
  const uint32_t sectorSize = (options & 4) != 0 ? 4096 : 512;
  Volume volume = BuildVolume(blocks, (options & 8) != 0);
  // Patches land in the first blocks, where every structure lies.
  FuzzSupport::ApplyBytePatches(volume.head, volume.head.size(), data, size, 1);
  if ((options & 16) != 0) Seal(volume);
  const uint64_t perBlock = kBlock / sectorSize;
  const uint64_t sectors = uint64_t{blocks} * perBlock;
  // Each block read a few times over: the cache holds few, and each of the
  // walks over the log reads a block at most once more.
  FuzzSupport::RegionDisk disk(sectorSize, sectors, 16 * sectors + 64 * perBlock);
  disk.Put(kStart * sectorSize, volume.head.data(), volume.head.size());
  if (!volume.second.empty())
    disk.Put((kStart + uint64_t{kDataBits} * perBlock) * sectorSize, volume.second.data(), volume.second.size());

  resizer::Reiser4Processor p;
  p.SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  const bool ruledOut = p.RulesOut();
  disk.ResetCount();
  try {
    p.ReadSuperblock();
    Check(!ruledOut);
    Check(uint64_t{p.BlockCount()} * p.SectorsPerBlock() <= sectors);
    Check(p.Label()[255] == 0);
    p.ReadControlStructures(0, nullptr);
    Check(p.FreeBlocks() <= p.BlockCount());
    resizer::Bitmap used;
    p.GetBitmap(used);
    Check(used.BitCount() == p.BlockCount());
    for (uint32_t b = 0; b < p.MetadataEnd() && b < p.BlockCount(); ++b) Check(used.Test(b));
  } catch (const Common::Error& e) {
    Check(e.Code() >= 0x70001 && e.Code() <= 0x7002D);
  }
  return 0;
}
