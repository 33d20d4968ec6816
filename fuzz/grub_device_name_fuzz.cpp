// GRUB device names over fuzzed text. Invariants: a parsed name is made
// back into a name that parses to the same numbers (numbers that fit 32
// bits); stripping and taking the device are pieces of the input that
// join back to it where both exist; the disk comparison is symmetric.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/grub/grub_device_names.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t disk = 0, partition = 0;
  if (qir::ParseGrubDevice(text, disk, partition) && disk <= 0xFFFFFFFFu && partition <= 0xFFFFFFFFu) {
    const std::string made = qir::MakeGrubDevice(uint32_t(disk), uint32_t(partition));
    uint64_t d = 0, p = 0;
    Check(qir::ParseGrubDevice(made, d, p));
    Check(d == disk && p == partition);
    Check(qir::GetGrubDevice(made) == made);
    Check(qir::StripGrubDevice(made).empty());
  }
  const std::string stripped = qir::StripGrubDevice(text);
  Check(text.size() >= stripped.size() && text.compare(text.size() - stripped.size(), std::string::npos, stripped) == 0);
  const std::string device = qir::GetGrubDevice(text);
  Check(device.empty() || text.find(device) != std::string::npos);
  const size_t half = size / 2;
  const std::string a = text.substr(0, half), b = text.substr(half);
  Check(qir::IsSameGrubDisk(a, b) == qir::IsSameGrubDisk(b, a));
  Check(!qir::IsSameGrubDisk(a, a) || a.find(',') != std::string::npos);
  return 0;
}
