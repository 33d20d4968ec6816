#pragma once
// Partition tables written field by field into sparse images, so that a test
// can lay out what no tool would write: EBR chains that loop or run for
// thousands of tables, entries past the disk or past 2^32, GPT headers with
// any size, count, array place or usable range, and entries that end before
// they begin. The CRCs are zlib's, as on a real disk.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"

namespace HostileImages {

// A sparse image of `sectors` sectors, written in place.
class Image {
 public:
  Image(const std::string& path, uint64_t sectors, uint32_t sectorSize = 512)
      : path_(path), sectors_(sectors), sectorSize_(sectorSize) {
    {
      std::ofstream made(path, std::ios::binary | std::ios::trunc);
      if (!made) throw std::runtime_error("cannot make " + path);
      if (sectors > 0) {
        made.seekp(static_cast<std::streamoff>(sectors * sectorSize - 1));
        made.put('\0');
      }
    }
    out_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  }
  // Bytes past the image's end are dropped: the disk keeps its size.
  void Put(uint64_t offset, const std::vector<uint8_t>& bytes) const {
    const uint64_t size = sectors_ * sectorSize_;
    if (offset >= size || bytes.empty()) return;
    const uint64_t count = std::min<uint64_t>(bytes.size(), size - offset);
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
    out_.flush();
    if (!out_) throw std::runtime_error("cannot write " + path_);
  }
  void PutSector(uint64_t lba, const std::vector<uint8_t>& bytes) const { Put(lba * sectorSize_, bytes); }
  const std::string& Path() const noexcept { return path_; }
  uint64_t Sectors() const noexcept { return sectors_; }
  uint32_t SectorSize() const noexcept { return sectorSize_; }

 private:
  std::string path_;
  uint64_t sectors_;
  uint32_t sectorSize_;
  mutable std::fstream out_;
};

// ---- MBR ----

struct MbrSlot {
  uint8_t type = 0;
  uint32_t start = 0;  // as the table holds it (relative in an EBR)
  uint32_t count = 0;
};

// One 16-byte entry in slot `slot` of the table at `sector`.
inline void PutMbrSlot(const Image& image, uint64_t sector, uint32_t slot, const MbrSlot& entry) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[4] = entry.type;
  Common::PutLE32(&bytes[8], entry.start);
  Common::PutLE32(&bytes[12], entry.count);
  image.Put(sector * image.SectorSize() + 446 + 16 * slot, bytes);
}

inline void PutBootSignature(const Image& image, uint64_t sector) {
  image.Put(sector * image.SectorSize() + 510, {0x55, 0xAA});
}

// A table sector: the signature and up to four slots.
inline void PutMbrTable(const Image& image, uint64_t sector, const std::vector<MbrSlot>& slots) {
  PutBootSignature(image, sector);
  for (uint32_t i = 0; i < slots.size() && i < 4; ++i) PutMbrSlot(image, sector, i, slots[i]);
}

// A chain of `count` EBRs, `step` sectors apart, inside one extended
// partition at `base`: each holds a logical partition after its own sector
// and a link to the next.
inline uint64_t ChainSectors(uint32_t count, uint32_t step = 64, uint32_t base = 2048) {
  return base + static_cast<uint64_t>(step) * count + 2048;
}
inline void PutEbrChain(const Image& image, uint32_t count, uint32_t step = 64, uint32_t base = 2048) {
  PutMbrTable(image, 0, {MbrSlot{0x05, base, step * count}});
  for (uint32_t k = 0; k < count; ++k) {
    std::vector<MbrSlot> slots{MbrSlot{0x83, 1, step - 1}};
    if (k + 1 < count) slots.push_back(MbrSlot{0x05, step * (k + 1), step});
    PutMbrTable(image, base + static_cast<uint64_t>(step) * k, slots);
  }
}

// ---- GPT ----

inline std::vector<uint8_t> GuidBytes(const char* text) {
  Common::GuidTemplate<true> guid;
  if (!Common::GuidTemplate<true>::FromString(guid, text)) throw std::runtime_error(std::string("bad GUID ") + text);
  std::vector<uint8_t> bytes(16);
  guid.ToBytes(bytes.data());
  return bytes;
}

constexpr const char* kLinuxType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

struct GptSlot {
  const char* unique;
  uint64_t first;
  uint64_t last;
};

// Every field of both headers, with the values a sound table of 128
// entries of 128 bytes over the whole disk has; a test changes what it
// wants to be hostile.
struct GptLayout {
  uint64_t primaryMyLba = 1;
  uint64_t claimedMyLba = 0;  // 0: the primary header names its own LBA
  uint64_t alternateLba = 0;  // 0: the last sector
  uint32_t headerSize = 92;
  uint32_t entryCount = 128;
  uint32_t entrySize = 128;
  uint64_t primaryArray = 2;
  uint64_t alternateArray = 0;  // 0: just before the alternate header
  uint64_t firstUsable = 0;     // 0: after the primary array
  uint64_t lastUsable = 0;      // 0: before the alternate array
  const char* diskGuid = "5A1E7D1C-0B2A-4C3D-8E4F-102938475665";
  std::vector<GptSlot> slots;
  // Slots of the alternate array when it is to disagree with the primary.
  std::vector<GptSlot> alternateSlots;
  bool disagree = false;
  bool writeAlternate = true;
  // The protective MBR's 0xEE entries (one over the disk by default).
  uint32_t protectiveEntries = 1;
};

// The array as written: the slots at the entry stride, as far as the array
// reaches; arrays past a few MiB are left unwritten (their CRC then never
// matches), as are slots that do not fit the stride.
inline std::vector<uint8_t> GptArray(const GptLayout& layout, const std::vector<GptSlot>& slots) {
  const uint64_t bytes = static_cast<uint64_t>(layout.entryCount) * layout.entrySize;
  if (bytes > (4u << 20)) return {};
  std::vector<uint8_t> array(static_cast<size_t>(bytes), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    std::vector<uint8_t> entry(128, 0);
    const std::vector<uint8_t> type = GuidBytes(kLinuxType);
    const std::vector<uint8_t> unique = GuidBytes(slots[i].unique);
    std::copy(type.begin(), type.end(), entry.begin());
    std::copy(unique.begin(), unique.end(), entry.begin() + 16);
    Common::PutLE64(&entry[32], slots[i].first);
    Common::PutLE64(&entry[40], slots[i].last);
    entry[56] = 'p';
    const uint64_t at = i * static_cast<uint64_t>(layout.entrySize);
    for (size_t b = 0; b < entry.size() && at + b < array.size() && (layout.entrySize == 0 || b < layout.entrySize);
         ++b)
      array[static_cast<size_t>(at + b)] = entry[b];
  }
  return array;
}

inline std::vector<uint8_t> GptHeader(const GptLayout& layout, uint64_t myLba, uint64_t alternateLba,
                                      uint64_t arrayLba, uint64_t firstUsable, uint64_t lastUsable, uint32_t arrayCrc,
                                      uint32_t sectorSize) {
  std::vector<uint8_t> sector(sectorSize, 0);
  const char signature[] = "EFI PART";
  std::copy(signature, signature + 8, sector.begin());
  Common::PutLE32(&sector[8], 0x00010000);
  Common::PutLE32(&sector[12], layout.headerSize);
  Common::PutLE64(&sector[24], myLba);
  Common::PutLE64(&sector[32], alternateLba);
  Common::PutLE64(&sector[40], firstUsable);
  Common::PutLE64(&sector[48], lastUsable);
  const std::vector<uint8_t> disk = GuidBytes(layout.diskGuid);
  std::copy(disk.begin(), disk.end(), sector.begin() + 56);
  Common::PutLE64(&sector[72], arrayLba);
  Common::PutLE32(&sector[80], layout.entryCount);
  Common::PutLE32(&sector[84], layout.entrySize);
  Common::PutLE32(&sector[88], arrayCrc);
  const size_t covered = std::min<size_t>(layout.headerSize, sector.size());
  Common::PutLE32(&sector[16], static_cast<uint32_t>(crc32(0L, sector.data(), static_cast<uInt>(covered))));
  return sector;
}

// The protective MBR, both headers and both arrays of `layout`.
inline void PutGpt(const Image& image, const GptLayout& layout) {
  const uint32_t size = image.SectorSize();
  const uint64_t last = image.Sectors() - 1;
  const uint64_t arraySectors = (static_cast<uint64_t>(layout.entryCount) * layout.entrySize + size - 1) / size;
  const uint64_t alternate = layout.alternateLba != 0 ? layout.alternateLba : last;
  const uint64_t alternateArray =
      layout.alternateArray != 0 ? layout.alternateArray : (alternate > arraySectors ? alternate - arraySectors : 0);
  const uint64_t firstUsable = layout.firstUsable != 0 ? layout.firstUsable : layout.primaryArray + arraySectors;
  const uint64_t lastUsable = layout.lastUsable != 0 ? layout.lastUsable : alternateArray > 0 ? alternateArray - 1 : 0;

  // Arrays first, then the headers, then the MBR: where a hostile layout
  // puts them over each other, the header and the MBR win.
  const std::vector<uint8_t> array = GptArray(layout, layout.slots);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, array.data(), static_cast<uInt>(array.size())));
  const std::vector<uint8_t> other = layout.disagree ? GptArray(layout, layout.alternateSlots) : array;
  const uint32_t otherCrc = static_cast<uint32_t>(crc32(0L, other.data(), static_cast<uInt>(other.size())));
  if (!array.empty()) image.PutSector(layout.primaryArray, array);
  if (layout.writeAlternate && !other.empty()) image.PutSector(alternateArray, other);
  image.PutSector(layout.primaryMyLba, GptHeader(layout, layout.claimedMyLba != 0 ? layout.claimedMyLba : layout.primaryMyLba,
                                                 alternate, layout.primaryArray, firstUsable, lastUsable, crc, size));
  if (layout.writeAlternate)
    image.PutSector(alternate, GptHeader(layout, alternate, layout.primaryMyLba, alternateArray,
                                         layout.disagree ? firstUsable + 8 : firstUsable, lastUsable, otherCrc, size));
  const uint32_t protectiveCount = static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFull));
  for (uint32_t i = 0; i < layout.protectiveEntries && i < 4; ++i)
    PutMbrSlot(image, 0, i, MbrSlot{0xEE, 1u + i, i == 0 ? protectiveCount : 1u});
  PutBootSignature(image, 0);
}

}  // namespace HostileImages
