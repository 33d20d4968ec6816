// libFuzzer target of Base64 on its own: the input is a text, read as 8-bit
// characters and as UTF-16LE units. Any text must decode or be refused
// without a crash or a write past the room the header promises; what decodes
// fits that room, encodes to a text that decodes to the same bytes, and the
// 8-bit and wide forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/serialization/base64.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckRoundTrip(const std::vector<uint8_t>& bytes) {
  const std::string text = Base64EncodeString(bytes.data(), bytes.size());
  Check(text.size() == Base64EncodedLength(bytes.size()));
  std::vector<uint8_t> back;
  Check(Base64DecodeString(text, back) && back == bytes);
  const std::u16string wide = Base64EncodeWideString(bytes.data(), bytes.size());
  Check(wide == std::u16string(text.begin(), text.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // Exactly the room the header promises, so a write past it is caught.
  const size_t room = Base64DecodedCapacity(size);
  const std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  const uint8_t* end = Base64Decode(out.get(), text, text + size);
  std::vector<uint8_t> narrow;
  const bool decoded = Base64DecodeString(std::string(text, size), narrow);
  Check(decoded == (end != nullptr));
  if (decoded) {
    Check(end >= out.get() && static_cast<size_t>(end - out.get()) <= room);
    Check(std::vector<uint8_t>(static_cast<const uint8_t*>(out.get()), end) == narrow);
    CheckRoundTrip(narrow);
    // The same characters as wide units decode alike.
    const std::u16string asWide(text, text + size);
    std::vector<uint8_t> wideBytes;
    Check(Base64DecodeWideString(asWide, wideBytes) && wideBytes == narrow);
  }

  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(Common::GetLE16(data + i)));
  const size_t wideRoom = Base64DecodedCapacity(units.size());
  const std::unique_ptr<uint8_t[]> wideOut(new uint8_t[wideRoom]);
  const uint8_t* wideEnd = Base64DecodeWide(wideOut.get(), units.data(), units.data() + units.size());
  if (wideEnd != nullptr) {
    Check(wideEnd >= wideOut.get() && static_cast<size_t>(wideEnd - wideOut.get()) <= wideRoom);
    CheckRoundTrip(std::vector<uint8_t>(static_cast<const uint8_t*>(wideOut.get()), wideEnd));
  }
  return 0;
}
