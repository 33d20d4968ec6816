/*
 * Converts catalog names between their stored big-endian form and a length with host-order units.
 * FromStored does the checked decoding for catalog keys and thread records, and Store is its
 * inverse. Names made in memory go through FromUnits, which enforces the unit limit. Nothing here
 * swaps '/' and ':'.
 */
#include "fsdrivers/hfsplus/hfsplus_string.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

const char16_t kPrivateData[] = u"\0\0\0\0HFS+ Private Data";
// Four NULs plus 17 units of text. The count must be given explicitly, because a string built from
// the bare pointer would end at the first NUL.
constexpr uint16_t kPrivateDataUnits = 21;

}  // namespace

HFSPlusString HFSPlusString::FromStored(const uint8_t* stored, uint32_t available) {
  if (!stored || available < 2) HFSPLUS_CORRUPTED();
  HFSPlusString s;
  const uint16_t length = Common::GetBE16(stored);
  // The second test keeps the loop inside the input: 3 units need 2 + 2 * 3 = 8 bytes.
  if (length > kMaxUnits || 2u + 2u * length > available) HFSPLUS_CORRUPTED();
  s.length_ = length;
  for (uint16_t i = 0; i < length; ++i) s.units_[i] = Common::GetBE16(stored + 2 + 2 * i);
  return s;
}

HFSPlusString HFSPlusString::FromCatalogKey(const uint8_t* key, uint32_t keySize) {
  if (!key || keySize < 8) HFSPLUS_CORRUPTED();
  return FromStored(key + 6, keySize - 6);
}

HFSPlusString HFSPlusString::FromThreadRecord(const uint8_t* data, uint32_t dataSize) {
  if (!data || dataSize < 10) HFSPLUS_CORRUPTED();
  return FromStored(data + 8, dataSize - 8);
}

HFSPlusString HFSPlusString::FromUnits(const std::u16string& units) {
  if (units.size() > kMaxUnits) HFSPLUS_NOT_SUPPORTED();
  HFSPlusString s;
  s.length_ = static_cast<uint16_t>(units.size());
  std::memcpy(s.units_, units.data(), 2 * units.size());
  return s;
}

HFSPlusString HFSPlusString::PrivateDataFolder() {
  return FromUnits(std::u16string(kPrivateData, kPrivateDataUnits));
}

// Plain decimal without padding, so 305 gives iNode305.
HFSPlusString HFSPlusString::INodeName(uint32_t number) {
  const std::string digits = std::to_string(number);
  std::u16string name = u"iNode";
  for (char c : digits) name += static_cast<char16_t>(c);
  return FromUnits(name);
}

// Writes 2 + 2 * length bytes, which out must have room for.
void HFSPlusString::Store(uint8_t* out) const {
  Common::PutBE16(out, length_);
  for (uint16_t i = 0; i < length_; ++i) Common::PutBE16(out + 2 + 2 * i, units_[i]);
}

std::u16string HFSPlusString::ToHost() const {
  // Skips the four NULs, so the result passed to FromUnits gives a different, 17-unit name.
  if (*this == PrivateDataFolder()) return std::u16string(kPrivateData + 4, kPrivateDataUnits - 4);
  return std::u16string(units_, length_);
}

// Units past the length are not compared.
bool HFSPlusString::operator==(const HFSPlusString& o) const {
  return length_ == o.length_ && std::memcmp(units_, o.units_, 2u * length_) == 0;
}

}  // namespace hfsplus
