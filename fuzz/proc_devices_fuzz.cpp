// libFuzzer target of the reader of the kernel's device-number list: a text
// that never names the control device gives -1, one that does gives the
// number at the start of the first line naming it; nothing outside the input
// is read and the time is linear in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mount/drivetree/block_requests.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy: ASan sees any read past the input's end.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  const int major = Mount::ParseProcDevicesMajor(text.get(), size);
  const std::string all(text.get(), size);
  const size_t named = all.find("krelvdctl");
  if (named == std::string::npos) {
    Check(major == -1);
    return 0;
  }
  // The decimal digits at the start of that line (after blanks), capped.
  const size_t newline = all.rfind('\n', named);
  size_t p = newline == std::string::npos ? 0 : newline + 1;
  while (p < size && (all[p] == ' ' || all[p] == '\t')) ++p;
  if (p < size && all[p] >= '0' && all[p] <= '9') {
    int64_t value = 0;
    while (p < size && all[p] >= '0' && all[p] <= '9' && value < 0x7FFFFFFF) value = value * 10 + (all[p++] - '0');
    Check(major == static_cast<int>(value > 0x7FFFFFFF ? 0x7FFFFFFF : value));
  }
  return 0;
}
