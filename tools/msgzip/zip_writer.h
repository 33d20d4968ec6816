#pragma once
// Writer of a PKZIP archive of deflated items, byte-for-byte reproducible:
// every item carries the same fixed DOS date and time.
#include <cstdint>
#include <string>
#include <vector>

namespace MsgZip {

struct ZipItem {
  std::string name;
  std::vector<uint8_t> data;
};

// False with `why` when an item cannot be deflated or the archive would need
// the 64-bit extensions.
bool BuildZip(const std::vector<ZipItem>& items, std::vector<uint8_t>& archive, std::string& why);

}  // namespace MsgZip
