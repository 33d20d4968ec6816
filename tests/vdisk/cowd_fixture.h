#pragma once
// A COWD file made field by field, for the COWD and power-cut tests.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/endian.h"

namespace VirtualDisks {

constexpr uint32_t kGrain = 16;
constexpr uint32_t kCapacity = 100000;  // two tables of 65,536 sectors
constexpr uint32_t kDirectory = 4;

// Header, adapter sector, a directory whose second table exists with one
// grain (sector 40 of the disk's second table region) filled with 0x6B.
inline std::string MakeCowd(const std::string& parent, uint32_t nextFree = 0) {
  std::string file(7 * 512, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(&file[0]);
  std::memcpy(b, "COWD", 4);
  Common::PutLE32(b + 4, 1);
  Common::PutLE32(b + 12, kCapacity);
  Common::PutLE32(b + 16, kGrain);
  Common::PutLE32(b + 20, kDirectory);
  std::memcpy(b + 32, parent.data(), parent.size());
  std::memcpy(b + 3 * 512 + 104, "scsi", 4);
  // Table 1 at sector 7, its entry 2 naming the grain at sector 39.
  Common::PutLE32(b + kDirectory * 512 + 4, 7);
  file.resize((7 + 32) * 512, '\0');
  b = reinterpret_cast<uint8_t*>(&file[0]);
  Common::PutLE32(b + 7 * 512 + 2 * 4, 39);
  file += std::string(kGrain * 512, '\x6B');
  Common::PutLE32(reinterpret_cast<uint8_t*>(&file[0]) + 28, nextFree ? nextFree : 39 + kGrain);
  return file;
}

}  // namespace VirtualDisks
