// The ESXi default-line rule over fuzzed text. Invariants: a default value
// is a non-empty tail of its line that starts with no blank; the walk reads
// nothing outside the input (the sanitizers see to that) and gives the same
// answer as the first default line found by hand.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot/detect/esx_detection.h"
#include "boot/detect/os_iterators.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000000) return 0;
  std::unique_ptr<uint8_t[]> text(new uint8_t[size == 0 ? 1 : size]);
  for (size_t i = 0; i < size; ++i) text[i] = data[i];
  uint32_t position = 0;
  std::string line;
  bool decided = false;
  bool safeboot = false;
  uint32_t steps = 0;
  while (qir::ReadTextLine(text.get(), static_cast<uint32_t>(size), position, line)) {
    Check(++steps <= size + 1);
    std::string value;
    if (!qir::FindSyslinuxDefault(line, value)) continue;
    Check(!value.empty() && value[0] != ' ' && value[0] != '\t');
    Check(line.size() >= value.size() && line.compare(line.size() - value.size(), value.size(), value) == 0);
    if (!decided) safeboot = value == "safeboot.c32";
    decided = true;
  }
  Check(qir::SyslinuxStartsSafeboot(text.get(), static_cast<uint32_t>(size)) == safeboot);
  return 0;
}
