#pragma once
// A name as HFS+ stores it: a count and up to 255 UTF-16 units, big-endian.
#include <cstdint>
#include <string>

namespace hfsplus {

class HFSPlusString {
 public:
  static constexpr uint16_t kMaxUnits = 255;

  HFSPlusString() = default;
  // From a count and its units as stored (big-endian); more than 255 units
  // or units past `available` bytes are corrupted (0x4000D).
  static HFSPlusString FromStored(const uint8_t* stored, uint32_t available);
  // The name of a catalog key (key length, parent ID, name).
  static HFSPlusString FromCatalogKey(const uint8_t* key, uint32_t keySize);
  // The name of a thread record's data (type, reserved, parent ID, name).
  static HFSPlusString FromThreadRecord(const uint8_t* data, uint32_t dataSize);
  // Host-order units; more than 255 is 0x4000E.
  static HFSPlusString FromUnits(const std::u16string& units);
  // The hidden folder of hard-link targets: four NUL units, then the text.
  static HFSPlusString PrivateDataFolder();
  // "iNode" and the decimal digits of number: a hard link's target.
  static HFSPlusString INodeName(uint32_t number);

  void Clear() { length_ = 0; }
  uint16_t Length() const { return length_; }
  uint16_t Unit(uint16_t i) const { return units_[i]; }
  // The count and units as stored, 2 + 2 * length bytes.
  uint32_t StoredSize() const { return 2u + 2u * length_; }
  void Store(uint8_t* out) const;
  // Host order; the private-data folder loses its four leading NULs.
  std::u16string ToHost() const;

  bool operator==(const HFSPlusString& o) const;
  bool operator!=(const HFSPlusString& o) const { return !(*this == o); }

 private:
  uint16_t length_ = 0;
  char16_t units_[kMaxUnits] = {};
};

}  // namespace hfsplus
