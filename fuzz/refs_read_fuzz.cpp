// libFuzzer target of the ReFS volume reading: the boot sector, the control
// structures and the used-cluster bitmap over a region held in memory. The
// region is a volume from the tests' generator, so every run starts from a
// valid volume and no seed needs committing: the input chooses its size and
// sector size, its checkpoints' sequence numbers, labels and damage, and
// patches to its metadata pages, applied before the pages are sealed (the
// CRC-64 still holds, so the node, entry and record checks are reached) or,
// by choice, after (the page then fails its reference). The reads stay
// inside the region, write nothing, end within a bound of reads, and what
// they report describes the region.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/refs/refs_processor.h"
#include "tests/resizer/refs/refs_image_generator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;

// Input: u8 options (bit 0: 4096-byte sectors; bit 1: 1 GiB, else 512 MiB;
// bit 2: patches after sealing; bits 3-7: damage and shape switches), u8
// sequence numbers (a nibble each), u8 label length, then patches of u8 page
// slot, u16 offset, u8 length and that many bytes.
RefsImage::Spec SpecOf(const uint8_t* data, size_t size, bool& afterSealing) {
  RefsImage::Spec spec;
  const uint8_t options = data[0];
  spec.sectorSize = (options & 1) != 0 ? 4096 : 512;
  spec.bytes = ((options & 2) != 0 ? 1024 : 512) * RefsImage::kMiB;
  afterSealing = (options & 4) != 0;
  spec.damageSuperblock[0] = (options & 8) != 0;
  spec.damageCheckpoint[1] = (options & 16) != 0;
  spec.withLabel = (options & 32) == 0;
  spec.rangesOutOfOrder = (options & 64) != 0;
  spec.withVolumeInformation = (options & 128) == 0;
  spec.sequence[0] = data[1] & 15;
  spec.sequence[1] = data[1] >> 4;
  spec.labels[1] = std::u16string(data[2], u'x');
  spec.usedPercent = 1;
  for (size_t at = 3; at + 4 <= size;) {
    RefsImage::Patch patch;
    patch.slot = data[at] % RefsImage::kSlots;
    patch.offset = (static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8) % RefsImage::kPage;
    const size_t length = std::min<size_t>(data[at + 3], size - at - 4);
    patch.bytes.assign(data + at + 4, data + at + 4 + length);
    spec.patches.push_back(patch);
    at += 4 + length;
  }
  return spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool afterSealing = false;
  RefsImage::Spec spec = SpecOf(data, size, afterSealing);
  const std::vector<RefsImage::Patch> patches = spec.patches;
  if (afterSealing) spec.patches.clear();
  const uint64_t sectors = spec.bytes / spec.sectorSize;
  // Every metadata page a few times over.
  FuzzSupport::RegionDisk disk(spec.sectorSize, sectors, 4096 * (16384 / spec.sectorSize) + 16);
  const RefsImage::Result made =
      RefsImage::Generate(spec, [&](uint64_t offset, const uint8_t* bytes, size_t length) {
        disk.Put(kStart * spec.sectorSize + offset, bytes, length);
      });
  if (afterSealing)
    for (const RefsImage::Patch& p : patches) {
      const size_t length = std::min<size_t>(p.bytes.size(), RefsImage::kPage - p.offset);
      disk.Put((kStart + made.pageOf[p.slot] * (RefsImage::kPage / spec.sectorSize)) * spec.sectorSize + p.offset,
               p.bytes.data(), length);
    }

  resizer::ReFSProcessor p;
  p.SetPlacement(&disk, spec.sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    Check(p.BlockCount() == made.clusters && p.FileSystemSize() <= sectors);
    p.ReadControlStructures(0, nullptr);
    Check(p.Label()[255] == 0);
    resizer::PartitionInformation info;
    p.GetPartitionInformation(info);
    Check(info.FreeBlockCount <= info.BlockCount);
    resizer::Bitmap used;
    p.GetBitmap(used);
    Check(used.BitCount() == p.BlockCount());
    uint32_t set = 0;
    for (uint32_t c = 0; c < used.BitCount(); ++c) set += used.Test(c);
    // The same records give both counts.
    Check(set == info.BlockCount - info.FreeBlockCount);
  } catch (const Common::Error& e) {
    // Hostile structures are the volume's fault, never an invariant of ours.
    Check(e.Code() > 0x70001 && e.Code() <= 0x7002D);
  }
  Check(disk.Writes().empty());
  return 0;
}
