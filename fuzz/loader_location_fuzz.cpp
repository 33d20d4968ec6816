// libFuzzer target of the boot loader's location record in sector 0. Any
// input must be answered without a read past what was given; a record is
// found only in a full boot sector whose length word is 14 and whose 14
// bytes sum to 0, and then names the bytes at their offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "boot/loader_location.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const auto record = LoaderActivator::ReadLocationRecord(data, size);
  if (!record) return 0;
  Check(size >= 512);
  Check(data[0x1B6] == 14 && data[0x1B7] == 0);
  uint32_t sum = 0;
  for (size_t i = 0x1AA; i < 0x1AA + 14; ++i) sum += data[i];
  Check(sum % 256 == 0);
  Check(record->driveNumber == data[0x1B2]);
  Check(record->startSector == (uint32_t(data[0x1AA]) | uint32_t(data[0x1AB]) << 8 | uint32_t(data[0x1AC]) << 16 |
                                uint32_t(data[0x1AD]) << 24));
  return 0;
}
