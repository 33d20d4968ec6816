#include "engine/schemes/log_text.h"

#include "common/text.h"

namespace Fdisk {

std::string ToUtf8String(const std::u16string& text) {
  std::string out;
  (void)Common::Utf16ToUtf8(out, text);
  return out;
}

std::u16string ToUtf16String(const std::string& text) {
  std::u16string out;
  if (Common::Utf8ToUtf16(out, text)) return out;
  out.clear();
  for (const char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace Fdisk
