#include "boot/registry/hive_format.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "common/endian.h"
#include "common/text.h"

namespace Common {

uint32_t HiveChecksum(const uint8_t* baseBlock) {
  uint32_t sum = 0;
  for (uint32_t offset = 0; offset < Hive::kChecksum; offset += 4) sum ^= GetLE32(baseBlock + offset);
  if (sum == 0) return 1;
  if (sum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
  return sum;
}

int CheckBaseBlock(const uint8_t* baseBlock) {
  if ((static_cast<uint64_t>(Hive::kBaseBlockSize) + GetLE32(baseBlock + Hive::kDataSize)) % Hive::kBinUnit != 0)
    return 1;
  if (HiveChecksum(baseBlock) != GetLE32(baseBlock + Hive::kChecksum)) return 3;
  if (GetLE32(baseBlock) != Hive::kRegfSignature) return 4;
  if (GetLE32(baseBlock + Hive::kMajorVersion) != 1) return 5;
  const uint32_t minor = GetLE32(baseBlock + Hive::kMinorVersion);
  if (minor < 1 || minor > 5) return 6;
  if (GetLE32(baseBlock + Hive::kFileFormat) != 1) return 7;
  return 0;
}

std::u16string DecodeHiveName(const uint8_t* bytes, uint32_t length, bool narrow) {
  std::u16string name;
  if (narrow) {
    name.reserve(length);
    for (uint32_t i = 0; i < length; ++i) name.push_back(static_cast<char16_t>(bytes[i]));
  } else {
    name.reserve(length / 2);
    for (uint32_t i = 0; i + 1 < length; i += 2) name.push_back(static_cast<char16_t>(GetLE16(bytes + i)));
  }
  return name;
}

std::vector<uint8_t> EncodeHiveName(const std::u16string& name, bool& narrow) {
  narrow = true;
  for (char16_t unit : name)
    if (unit > 0xFF) narrow = false;
  std::vector<uint8_t> bytes;
  if (narrow) {
    for (char16_t unit : name) bytes.push_back(static_cast<uint8_t>(unit));
  } else {
    bytes.resize(name.size() * 2);
    for (size_t i = 0; i < name.size(); ++i) PutLE16(&bytes[i * 2], name[i]);
  }
  return bytes;
}

namespace {

uint8_t AsciiUpper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c; }

}  // namespace

bool HiveNameMatches(const std::u16string& searched, const uint8_t* bytes, uint32_t length, bool narrow) {
  if (narrow) {
    if (searched.empty() || searched.size() != length) return false;
    for (uint32_t i = 0; i < length; ++i) {
      if (searched[i] > 0xFF) return false;
      if (AsciiUpper(static_cast<uint8_t>(searched[i])) != AsciiUpper(bytes[i])) return false;
    }
    return true;
  }
  const std::u16string stored = DecodeHiveName(bytes, length, false);
  if (searched.size() != stored.size()) return false;
  if (stored.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t order = u_strCaseCompare(reinterpret_cast<const UChar*>(searched.data()),
                                         static_cast<int32_t>(searched.size()),
                                         reinterpret_cast<const UChar*>(stored.data()),
                                         static_cast<int32_t>(stored.size()), U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && order == 0;
}

std::u16string HiveUpperName(const std::u16string& name) {
  std::u16string upper = name;
  ToUpper(upper);
  return upper;
}

int CompareHiveUpperNames(const std::u16string& first, const std::u16string& second) {
  const size_t common = first.size() < second.size() ? first.size() : second.size();
  for (size_t i = 0; i < common; ++i)
    if (first[i] != second[i]) return first[i] < second[i] ? -1 : 1;
  if (first.size() == second.size()) return 0;
  return first.size() < second.size() ? -1 : 1;
}

uint32_t HiveNameHint(const std::u16string& name) {
  uint8_t hint[4] = {0, 0, 0, 0};
  const size_t used = name.size() < 4 ? name.size() : 4;
  // Filled from the last of the first four characters backwards; one above
  // 255 stops the filling and leaves its place and all earlier ones zero.
  for (size_t i = used; i > 0; --i) {
    const char16_t unit = name[i - 1];
    if (unit > 0xFF) break;
    hint[i - 1] = static_cast<uint8_t>(unit);
  }
  return GetLE32(hint);
}

uint32_t HiveNameHash(const std::u16string& name) {
  uint32_t hash = 0;
  for (char16_t unit : HiveUpperName(name)) hash = hash * 37u + unit;
  return hash;
}

uint32_t SubkeyListEntrySize(uint16_t signature) {
  switch (signature) {
    case Hive::kLiSignature:
    case Hive::kRiSignature: return 4;
    case Hive::kLfSignature:
    case Hive::kLhSignature: return 8;
    default: return 0;
  }
}

}  // namespace Common
