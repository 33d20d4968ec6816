#pragma once
// Reads an installed loader area from a raw image the way the loader does,
// written from the record and map formats alone: the loader record in
// sector 0, the boot sector's patch fields, the header sector a slot
// names, its three-level map and root directory, and the boot file through
// the sector list. Any step that does not hold leaves `why` set.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"

namespace TestSupport {

struct ReadArea {
  std::string why;
  uint32_t bootSector = 0;
  uint32_t header = 0;
  std::map<std::string, std::vector<uint8_t>> files;  // "NAME.EXT"
  std::map<std::string, uint32_t> firstBlocks;
  std::vector<uint8_t> bootFile;
  std::vector<uint32_t> dataSectors;  // every mapped block's first sector
};

class ImageSectors {
 public:
  explicit ImageSectors(const std::string& path) : in_(path, std::ios::binary) {}
  std::vector<uint8_t> Read(uint64_t sector, uint32_t count = 1) {
    std::vector<uint8_t> bytes(count * 512u, 0);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(sector * 512));
    in_.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
  }

 private:
  std::ifstream in_;
};

// `slot` 0 reads the first copy, 8 the second.
inline ReadArea ReadInstalledArea(const std::string& image, uint32_t slot, uint32_t bootFileSize) {
  ReadArea area;
  ImageSectors disk(image);
  const std::vector<uint8_t> mbr = disk.Read(0);
  uint8_t sum = 0;
  for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = static_cast<uint8_t>(sum + mbr[i]);
  if (Common::GetLE16(mbr.data() + 510) != 0xAA55 || Common::GetLE16(mbr.data() + 0x1B6) != 14 || sum != 0 ||
      (mbr[0x1B2] & 0x80) == 0) {
    area.why = "sector 0 holds no loader record";
    return area;
  }
  area.bootSector = Common::GetLE32(mbr.data() + 0x1AA);
  const std::vector<uint8_t> boot = disk.Read(area.bootSector);
  if (boot[0] != 0xE9 || boot[1] < 16 || Common::GetLE16(boot.data() + 510) != 0xAA55) {
    area.why = "the boot record is no loader boot sector";
    return area;
  }
  const uint8_t* fields = boot.data() + (boot[1] - 15) - 72;
  auto word = [&](uint32_t k) { return Common::GetLE32(fields + 4 * k); };
  area.header = slot == 0 ? word(18) : word(slot - 1);
  const std::vector<uint8_t> header = disk.Read(area.header);
  const uint32_t base = Common::GetLE32(header.data() + 4);
  const uint32_t rootBlock = Common::GetLE32(header.data() + 16);
  const uint32_t spb = Common::GetLE16(header.data() + 20);
  const uint32_t rootBlocks = Common::GetLE16(header.data() + 22);
  if (std::memcmp(header.data(), "RZN1", 4) != 0 || spb == 0 || rootBlocks == 0) {
    area.why = "the header sector is no area header";
    return area;
  }
  // A cut can leave a header over stale bytes: no file of a test is that large.
  constexpr uint32_t kLargest = 64u << 20;
  if (uint64_t(rootBlocks) * spb * 512 > kLargest) {
    area.why = "the header claims a root directory of " + std::to_string(rootBlocks) + " blocks";
    return area;
  }
  const uint32_t per = spb * 128;
  auto block = [&](uint32_t n) { return disk.Read(base + uint64_t(spb) * n, spb); };
  auto mapped = [&](uint32_t b) {
    const uint32_t q = b / per, r = q / per;
    const std::vector<uint8_t> second = block(Common::GetLE32(header.data() + 24 + 4 * r));
    const std::vector<uint8_t> third = block(Common::GetLE32(second.data() + 4 * (q % per)));
    return base + uint64_t(spb) * Common::GetLE32(third.data() + 4 * (b % per));
  };
  auto readFile = [&](uint32_t first, uint32_t size) {
    std::vector<uint8_t> bytes;
    for (uint32_t b = 0; bytes.size() < size; ++b) {
      const uint64_t sector = mapped(first + b);
      area.dataSectors.push_back(static_cast<uint32_t>(sector));
      const std::vector<uint8_t> data = disk.Read(sector, spb);
      bytes.insert(bytes.end(), data.begin(), data.end());
    }
    bytes.resize(size);
    return bytes;
  };
  const std::vector<uint8_t> root = readFile(rootBlock, rootBlocks * spb * 512);
  for (size_t at = 0; at + 32 <= root.size() && root[at] != 0; at += 32) {
    const uint8_t* e = root.data() + at;
    std::string name(reinterpret_cast<const char*>(e), 8);
    name.erase(name.find_last_not_of(' ') + 1);
    std::string ext(reinterpret_cast<const char*>(e + 8), 3);
    ext.erase(ext.find_last_not_of(' ') + 1);
    if (!ext.empty()) name += "." + ext;
    if (Common::GetLE32(e + 28) > kLargest) {
      area.why = "an entry claims " + std::to_string(Common::GetLE32(e + 28)) + " bytes";
      return area;
    }
    const uint32_t first = (uint32_t(Common::GetLE16(e + 20)) << 16 | Common::GetLE16(e + 26)) - 2;
    area.firstBlocks[name] = first;
    area.files[name] = readFile(first, Common::GetLE32(e + 28));
  }
  // The boot file, sector by sector through its list.
  const uint32_t listWord = slot == 0 ? 19 : 17;
  std::vector<uint8_t> list;
  for (uint32_t s = 0; list.size() / 4 < (bootFileSize + 511) / 512; ++s) {
    const std::vector<uint8_t> part = disk.Read(word(listWord) + s);
    list.insert(list.end(), part.begin(), part.end());
  }
  for (uint32_t s = 0; s < (bootFileSize + 511) / 512; ++s) {
    const std::vector<uint8_t> data = disk.Read(Common::GetLE32(list.data() + 4 * s));
    area.bootFile.insert(area.bootFile.end(), data.begin(), data.end());
  }
  area.bootFile.resize(bootFileSize);
  return area;
}

}  // namespace TestSupport
