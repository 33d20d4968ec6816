// libFuzzer target of the read-only ReFS driver: mount, then a walk of the
// object table, the volume-information table and the root's table, over a
// region held in memory. The region is a generated volume, so no seed needs
// committing: the input picks the sector size, the checkpoints' sequence
// numbers, the object table's depth, whether checksums are looked at, and
// patches to the metadata pages applied before they are sealed (or after,
// so the page fails its reference). The device aborts on a read outside
// the region, on any write and past a bound of reads; every walk ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fsdrivers/refs/refs_driver.h"
#include "fuzz/support/region_disk.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
// The pages a patch may land on, by slot.
constexpr uint64_t kSlots[] = {RefsTestImage::kCheckpointA, RefsTestImage::kCheckpointB,
                               RefsTestImage::kObjectTableA, RefsTestImage::kVolumeInfoA,
                               RefsTestImage::kRootA,        RefsTestImage::kObjectTableB,
                               RefsTestImage::kVolumeInfoB,  32768 - 3,
                               32768 - 2};

struct Patch {
  uint64_t page;
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// Walks every row; a cursor whose pages loop ends with an error.
void Walk(ReFSDriver& d, uint64_t id) {
  uint8_t reference[24];
  d.LookupObject(id, reference);
  std::unique_ptr<ReFSDriver::TableCursor> c(ReFSDriver::TableCursor::Open(&d, id, reference));
  ReFSDriver::Row row;
  for (uint32_t n = 0; c->NextRow(&row); ++n) {
    Check(n < 1u << 20);
    Check(c->Depth() <= ReFSDriver::kMaxDepth);
    (void)c->FindByKeyBytes(row.key, row.keyLength, &row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // u8 options (bit 0: 4096-byte sectors; bit 1: patches after sealing;
  // bit 2: checksums ignored; bit 3: no label; bits 4-7: index levels),
  // u8 sequence numbers (a nibble each), then patches of u8 slot, u16
  // offset, u8 length and that many bytes.
  RefsTestImage::Options o;
  o.sectorSize = (data[0] & 1) ? 4096 : 512;
  const bool afterSealing = (data[0] & 2) != 0;
  const bool ignored = (data[0] & 4) != 0;
  o.hasLabel = (data[0] & 8) == 0;
  o.objectTableLevels = data[0] >> 4;
  o.firstSequence = data[1] & 15;
  o.secondSequence = data[1] >> 4;
  std::vector<Patch> patches;
  for (size_t at = 2; at + 4 <= size;) {
    Patch p;
    p.page = kSlots[data[at] % (sizeof kSlots / sizeof kSlots[0])];
    p.offset = (static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8) % RefsTestImage::kPage;
    const size_t length = std::min<size_t>({data[at + 3], size - at - 4, RefsTestImage::kPage - p.offset});
    p.bytes.assign(data + at + 4, data + at + 4 + length);
    patches.push_back(std::move(p));
    at += 4 + data[at + 3];
  }
  if (!afterSealing)
    o.tweak = [&](uint64_t page, RefsTestImage::Bytes& bytes) {
      for (const Patch& p : patches)
        if (p.page == page) std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset);
    };
  const uint64_t sectors = o.volumeBytes / o.sectorSize;
  const uint64_t perPage = RefsTestImage::kPage / o.sectorSize;
  FuzzSupport::RegionDisk disk(o.sectorSize, sectors, 4096 * perPage);
  RefsTestImage::Generator g(o);
  for (const auto& piece : g.Pieces()) disk.Put(kStart * o.sectorSize + piece.first, piece.second.data(), piece.second.size());
  if (afterSealing)
    for (const Patch& p : patches)
      disk.Put(kStart * o.sectorSize + p.page * RefsTestImage::kPage + p.offset, p.bytes.data(), p.bytes.size());

  ReFSDriver::SetChecksumsIgnoredForTesting(ignored);
  FileSystemMountHandler* h = CreateReFSHandler(&disk, kStart, sectors, 0, nullptr, nullptr, 0);
  if (h) {
    h->AddRef();
    auto* d = static_cast<ReFSDriver*>(h);
    uint64_t total = 0, free = 1, available = 1;
    d->GetSpaceInfo(&total, &free, &available);
    Check(total <= o.volumeBytes && free == 0 && available == 0);
    char16_t label[300];
    d->GetVolumeLabel(label, 300);
    for (uint64_t id : {2ull, 0x500ull, 0x600ull, 0x601ull}) {
      try {
        Walk(*d, id);
      } catch (const Common::Error& e) {
        Check(e.Code() == Common::kErrFileCorrupted || e.Code() == Common::kErrFileNotFound);
      }
    }
    h->Release();
  }
  ReFSDriver::SetChecksumsIgnoredForTesting(false);
  return 0;
}
