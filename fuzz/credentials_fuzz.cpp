// libFuzzer target of stored login credentials: the input is a stored field
// as UTF-16LE units. Any text must decode or be refused without a crash; a
// value that decodes is stored again to a text that decodes to the same
// value, and a refused text leaves the value empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/endian.h"
#include "common/error.h"
#include "common/serialization/credentials.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string stored;
  for (size_t i = 0; i + 1 < size; i += 2) stored.push_back(static_cast<char16_t>(Common::GetLE16(data + i)));
  std::u16string value = u"before";
  if (!DecodeCredentialText(stored, value)) {
    Check(value.empty());
    return 0;
  }
  const std::u16string again = EncodeCredentialText(value);
  Check(!again.empty());
  std::u16string back;
  Check(DecodeCredentialText(again, back) && back == value);
  return 0;
}
