#pragma once
// Catalog names as the volume stores them (a big-endian length and up to
// 255 big-endian UTF-16 units, 512 bytes in all), the fixed names the
// driver treats apart, and the tests on the system's text that go with
// them. Keys and equality work unit for unit; only the text conversions
// swap '/' and ':' the way the POSIX side of the format does.
#include <cstdint>
#include <string>

#include "fsdrivers/hfsplus/btree/btree_keys.h"

namespace hfsplus {

constexpr uint32_t kMaxNameUnits = 255;
constexpr uint32_t kRawNameBytes = 512;
constexpr uint32_t kRootFolderId = 2;

class HFSPlusString {
 public:
  HFSPlusString() { Clear(); }
  explicit HFSPlusString(const std::u16string& text) { FromUnicode(text); }
  virtual ~HFSPlusString() = default;
  HFSPlusString(const HFSPlusString&) = default;
  HFSPlusString& operator=(const HFSPlusString&) = default;

  // The 512 bytes of a catalog key's or thread record's name, as they stand.
  static HFSPlusString FromRaw(const uint8_t* raw);
  void AssignRaw(const uint8_t* raw);
  // An attributes-file key: its name length (at most 127, else 0x4000D,
  // also when the key's own length cannot hold it) and its units.
  static HFSPlusString FromAttributeKey(const uint8_t* key, uint32_t keyBytes);

  // From a count and its units as stored; more than 255 units or units
  // past `available` bytes are corrupted (0x4000D).
  static HFSPlusString FromStored(const uint8_t* stored, uint32_t available);
  static HFSPlusString FromCatalogKey(const uint8_t* key, uint32_t keySize);
  static HFSPlusString FromThreadRecord(const uint8_t* data, uint32_t dataSize);
  // Host-order units taken unit for unit, as keys want them; more than 255
  // is 0x4000E.
  static HFSPlusString FromUnits(const std::u16string& units);
  static HFSPlusString PrivateDataFolder();
  static HFSPlusString INodeName(uint32_t number);

  void Clear();
  uint16_t Length() const;
  // The count and units as stored, 2 + 2 * length bytes.
  uint32_t StoredSize() const { return 2u + 2u * Length(); }
  void Store(uint8_t* out) const;
  // Unit for unit (no '/' ':' swap); the private folder without its NULs.
  std::u16string ToHost() const;
  uint16_t Unit(uint32_t index) const;  // host order
  const uint8_t* Raw() const { return raw_; }

  // The name as the system's text: the private folder without its four
  // NULs, a stored '/' as ':'. An empty name leaves the text as it was.
  void ToUnicode(std::u16string& text) const;
  std::u16string ToUnicode() const;
  void FromUnicode(const std::u16string& text);
  // 0x4000E, value unchanged, unless position is the current length and
  // the text fits in 255 units from there.
  void AppendUnicode(const std::u16string& text, uint32_t position);

  void SetPrivateDirectoryName();
  bool IsPrivateDirectoryName() const;
  void MakeInodeName(uint32_t number);
  // The digits from unit position on; the count of digits. 0x4000D when a
  // digit would pass unit 254.
  uint32_t AppendDecimal(uint32_t number, uint32_t position);

  bool operator==(const HFSPlusString& other) const;
  bool operator!=(const HFSPlusString& other) const { return !(*this == other); }

 private:
  void SetLength(uint32_t length);
  void SetUnit(uint32_t index, uint16_t unit);

  uint8_t raw_[kRawNameBytes];
};

bool IsDotOrDotDot(const std::u16string& text);
bool IsPrivateDirectoryText(const std::u16string& text);
bool IsJournalFileName(const std::u16string& text, uint32_t parentId);
bool IsHiddenName(const std::u16string& text, uint32_t parentId);

}  // namespace hfsplus
