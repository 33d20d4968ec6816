/*
 * Builds, reads and compares catalog names held as the raw big-endian bytes of the disk, so taking
 * a name in or storing it is a plain copy. Names from keys, records and host units are checked on
 * entry; FromRaw and AssignRaw take their 512 bytes unchecked, which is why ToHost, ToUnicode and
 * equality cap the length at 255 units. ToHost and FromUnits work unit for unit, while ToUnicode
 * and AppendUnicode swap the separators. The private folder's four leading NULs are dropped on the
 * way to text, and AppendUnicode puts them back.
 */
#include "fsdrivers/hfsplus/hfsplus_names.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

const char16_t kPrivateText[] = u"HFS+ Private Data";
// Counts the text without its terminator; with the four NULs of the prefix the stored name has 21
// units.
constexpr uint32_t kPrivateTextUnits = 17;
constexpr uint32_t kPrivatePrefixUnits = 4;
constexpr uint32_t kPrivateNameUnits = kPrivatePrefixUnits + kPrivateTextUnits;

// The POSIX side of the format shows a stored '/' as ':' and stores a
// given ':' as '/'; without the swap a stored '/' could not be reached. The
// swap goes both ways so that every stored name survives a round trip.
char16_t SwapSeparators(char16_t unit) { return unit == u'/' ? u':' : unit == u':' ? u'/' : unit; }

}  // namespace

HFSPlusString HFSPlusString::FromRaw(const uint8_t* raw) {
  HFSPlusString name;
  name.AssignRaw(raw);
  return name;
}

// Reads a full 512 bytes whatever length the name declares, so the source must be that large.
void HFSPlusString::AssignRaw(const uint8_t* raw) { std::memcpy(raw_, raw, kRawNameBytes); }

HFSPlusString HFSPlusString::FromAttributeKey(const uint8_t* key, uint32_t keyBytes) {
  HFSPlusString name;
  if (keyBytes < 14) HFSPLUS_CORRUPTED();
  const uint32_t units = Common::GetBE16(key + 12);
  // Both limits are needed: the first bounds the name itself, the second keeps the copy inside the
  // key. A 20-byte key, for example, holds at most 3 units, since 14 + 2 * 3 = 20.
  if (units > kMaxAttributeNameUnits || 14 + 2 * units > keyBytes) HFSPLUS_CORRUPTED();
  // The units stay big-endian in raw_, so no conversion is done here.
  std::memcpy(name.raw_ + 2, key + 14, 2 * units);
  name.SetLength(units);
  return name;
}

HFSPlusString HFSPlusString::FromStored(const uint8_t* stored, uint32_t available) {
  if (stored == nullptr || available < 2) HFSPLUS_CORRUPTED();
  const uint32_t length = Common::GetBE16(stored);
  // The longest name accepted takes 2 + 2 * 255 = 512 bytes, exactly the size of raw_.
  if (length > kMaxNameUnits || 2 + 2 * length > available) HFSPLUS_CORRUPTED();
  HFSPlusString name;
  std::memcpy(name.raw_, stored, 2 + 2 * length);
  return name;
}

HFSPlusString HFSPlusString::FromCatalogKey(const uint8_t* key, uint32_t keySize) {
  // The name follows the 2-byte key length and the 4-byte parent ID, so 8 bytes is the smallest
  // key, one with an empty name.
  if (key == nullptr || keySize < 8) HFSPLUS_CORRUPTED();
  return FromStored(key + 6, keySize - 6);
}

HFSPlusString HFSPlusString::FromThreadRecord(const uint8_t* data, uint32_t dataSize) {
  // In a thread record the name comes after 8 bytes: type, reserved field and parent ID.
  if (data == nullptr || dataSize < 10) HFSPLUS_CORRUPTED();
  return FromStored(data + 8, dataSize - 8);
}

// Nothing is swapped or prefixed, so the private folder must be given with its four NULs. Text
// from ToHost has lost them and does not lead back to that folder's name.
HFSPlusString HFSPlusString::FromUnits(const std::u16string& units) {
  if (units.size() > kMaxNameUnits) HFSPLUS_NOT_SUPPORTED();
  HFSPlusString name;
  for (uint32_t i = 0; i < units.size(); ++i) name.SetUnit(i, units[i]);
  name.SetLength(static_cast<uint32_t>(units.size()));
  return name;
}

HFSPlusString HFSPlusString::PrivateDataFolder() {
  HFSPlusString name;
  name.SetPrivateDirectoryName();
  return name;
}

HFSPlusString HFSPlusString::INodeName(uint32_t number) {
  HFSPlusString name;
  name.MakeInodeName(number);
  return name;
}

void HFSPlusString::Store(uint8_t* out) const { std::memcpy(out, raw_, StoredSize()); }

std::u16string HFSPlusString::ToHost() const {
  const uint32_t length = std::min<uint32_t>(Length(), kMaxNameUnits);
  const uint32_t first = IsPrivateDirectoryName() ? kPrivatePrefixUnits : 0;
  std::u16string text;
  for (uint32_t i = first; i < length; ++i) text.push_back(static_cast<char16_t>(Unit(i)));
  return text;
}

void HFSPlusString::Clear() { std::memset(raw_, 0, sizeof raw_); }

uint16_t HFSPlusString::Length() const { return Common::GetBE16(raw_); }

uint16_t HFSPlusString::Unit(uint32_t index) const { return Common::GetBE16(raw_ + 2 + 2 * index); }

void HFSPlusString::SetLength(uint32_t length) { Common::PutBE16(raw_, static_cast<uint16_t>(length)); }

void HFSPlusString::SetUnit(uint32_t index, uint16_t unit) { Common::PutBE16(raw_ + 2 + 2 * index, unit); }

void HFSPlusString::ToUnicode(std::u16string& text) const {
  uint32_t length = Length();
  // Returns before the clear below, so a caller's text survives an empty name.
  if (length == 0) return;
  if (length > kMaxNameUnits) length = kMaxNameUnits;
  const uint32_t first = IsPrivateDirectoryName() ? kPrivatePrefixUnits : 0;
  text.clear();
  text.reserve(length - first);
  for (uint32_t i = first; i < length; ++i) text.push_back(SwapSeparators(static_cast<char16_t>(Unit(i))));
}

std::u16string HFSPlusString::ToUnicode() const {
  std::u16string text;
  ToUnicode(text);
  return text;
}

void HFSPlusString::FromUnicode(const std::u16string& text) {
  // The name has to be empty first because AppendUnicode accepts only a position equal to the
  // current length. A text it refuses therefore leaves an empty name, not the former one.
  Clear();
  AppendUnicode(text, 0);
}

void HFSPlusString::AppendUnicode(const std::u16string& text, uint32_t position) {
  const bool isPrivate = IsPrivateDirectoryText(text);
  // The private folder's text takes 21 units although it has 17, so the fit is tested on the
  // stored count. It is 64 bits wide so that a huge text cannot wrap the sum below.
  const uint64_t stored = isPrivate ? kPrivateNameUnits : text.size();
  // A position of 255 is refused even for an empty text. The test comes before the first SetUnit,
  // so a refusal changes nothing.
  if (position >= kMaxNameUnits || position != Length() || position + stored > kMaxNameUnits) HFSPLUS_NOT_SUPPORTED();
  uint32_t at = position;
  if (isPrivate)
    for (uint32_t i = 0; i < kPrivatePrefixUnits; ++i) SetUnit(at++, 0);
  for (char16_t unit : text) SetUnit(at++, isPrivate ? unit : SwapSeparators(unit));
  SetLength(at);
}

void HFSPlusString::SetPrivateDirectoryName() {
  // Clearing also supplies the four NUL units of the prefix; the loop writes only the text after
  // them.
  Clear();
  for (uint32_t i = 0; i < kPrivateTextUnits; ++i) SetUnit(kPrivatePrefixUnits + i, kPrivateText[i]);
  SetLength(kPrivateNameUnits);
}

bool HFSPlusString::IsPrivateDirectoryName() const {
  if (Length() != kPrivateNameUnits) return false;
  for (uint32_t i = 0; i < kPrivatePrefixUnits; ++i)
    if (Unit(i) != 0) return false;
  for (uint32_t i = 0; i < kPrivateTextUnits; ++i)
    if (Unit(kPrivatePrefixUnits + i) != kPrivateText[i]) return false;
  return true;
}

// The number is written without padding: 305 gives iNode305, 5 + 3 = 8 units. The largest 32-bit
// number gives 15, so the limit in AppendDecimal is not reached from here.
void HFSPlusString::MakeInodeName(uint32_t number) {
  Clear();
  const char16_t prefix[] = u"iNode";
  for (uint32_t i = 0; i < 5; ++i) SetUnit(i, prefix[i]);
  SetLength(5 + AppendDecimal(number, 5));
}

// Writes from the highest digit down, finding the top power of ten first. For 305 the divisor
// stops at 100 and the digits come out as 3, 0, 5; for 0 it stays 1 and one digit is written.
// Dividing the number, instead of multiplying the divisor before the comparison, keeps the divisor
// from overflowing at ten digits. The length field is left alone, so MakeInodeName sets it from
// the returned count.
uint32_t HFSPlusString::AppendDecimal(uint32_t number, uint32_t position) {
  constexpr uint32_t kLastUnit = kMaxNameUnits - 1;
  if (position > kLastUnit) HFSPLUS_CORRUPTED();
  uint32_t divisor = 1;
  while (number / divisor >= 10) divisor *= 10;
  uint32_t digits = 0;
  // The divisor reaches 0 after the units digit, since 1 / 10 is 0, and that ends the loop.
  for (; divisor != 0; divisor /= 10) {
    if (digits != 0 && position + digits > kLastUnit) HFSPLUS_CORRUPTED();
    SetUnit(position + digits, static_cast<uint16_t>(u'0' + number / divisor));
    number %= divisor;
    ++digits;
  }
  return digits;
}

// Compares the stored bytes, so case matters and bytes past the length do not.
bool HFSPlusString::operator==(const HFSPlusString& other) const {
  const uint32_t length = Length();
  if (length != other.Length()) return false;
  // A hostile length past the units compares what the value holds.
  return std::memcmp(raw_ + 2, other.raw_ + 2, 2 * std::min(length, kMaxNameUnits)) == 0;
}

bool IsDotOrDotDot(const std::u16string& text) { return text == u"." || text == u".."; }

bool IsPrivateDirectoryText(const std::u16string& text) { return text == kPrivateText; }

// These names count only directly in the root folder; the same name in another folder is an
// ordinary file. The private folder's text, by contrast, is hidden under any parent.
bool IsJournalFileName(const std::u16string& text, uint32_t parentId) {
  return parentId == kRootFolderId && (text == u".journal" || text == u".journal_info_block");
}

bool IsHiddenName(const std::u16string& text, uint32_t parentId) {
  return IsPrivateDirectoryText(text) || IsJournalFileName(text, parentId);
}

}  // namespace hfsplus
