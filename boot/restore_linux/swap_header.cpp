#include "boot/restore_linux/swap_header.h"

#include <cstring>

namespace RestoreAnywhere {

namespace {

constexpr size_t kUuidOffset = 0x40C;
constexpr size_t kLabelOffset = 0x41C;
constexpr size_t kLabelSize = 16;
const char kSignature[] = "SWAPSPACE2";
constexpr size_t kSignatureSize = 10;

}  // namespace

SwapIdentity DecodeSwapHeader(const uint8_t* page, size_t size) {
  SwapIdentity identity;
  if (page == nullptr || size < kLabelOffset + kLabelSize) return identity;
  if (std::memcmp(page + size - kSignatureSize, kSignature, kSignatureSize) != 0) return identity;
  identity.valid = true;
  static const char kHex[] = "0123456789abcdef";
  bool nil = true;
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t b = page[kUuidOffset + i];
    if (b != 0) nil = false;
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  if (!nil) identity.uuid = text;
  const char* label = reinterpret_cast<const char*>(page + kLabelOffset);
  identity.label.assign(label, strnlen(label, kLabelSize));
  return identity;
}

}  // namespace RestoreAnywhere
