#pragma once
// The two records that lead a BIOS to the maker's loader area: the 14-byte
// loader record in sector 0 of the first BIOS disk, which names the
// loader's boot sector, and that boot sector's patch fields, which name the
// header sectors of the area's two copies. Every transfer of the area is of
// 512-byte sectors; sector numbers in the records are absolute on the disk,
// the partition's device counts from the partition's first sector.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace LoaderActivator {

constexpr uint32_t kAreaSectorBytes = 512;

namespace MbrRecord {
constexpr size_t kBootSector = 0x1AA;
constexpr size_t kDrive = 0x1B2;
constexpr size_t kFlags = 0x1B3;
constexpr size_t kLength = 0x1B6;
constexpr uint16_t kLengthValue = 14;
constexpr size_t kSignature = 0x1FE;
}  // namespace MbrRecord

// The first 512 bytes of sector 0 of the BIOS boot disk.
class LoaderMbrImage {
 public:
  LoaderMbrImage() { image_.fill(0); }
  void Init() { device_ = nullptr; }
  void Release() { device_ = nullptr; }
  // The device stays the caller's.
  void SetDevice(Fdisk::SimpleDisk* device) {
    device_ = device;
    image_.fill(0);
  }
  void Read();
  // Throws "MBR is not Pelmora" unless the sector holds a usable record.
  void CheckLoaderRecord(bool flagOnly) const;
  uint8_t RecordChecksum() const;
  uint32_t GetBootSectorLba() const;
  uint8_t GetBootDiskBiosNumber() const { return image_[MbrRecord::kDrive]; }
  const std::array<uint8_t, kAreaSectorBytes>& Bytes() const { return image_; }
  std::array<uint8_t, kAreaSectorBytes>& Bytes() { return image_; }

 private:
  Fdisk::SimpleDisk* device_ = nullptr;
  std::array<uint8_t, kAreaSectorBytes> image_;
};

// The 21 words of the patch fields, as stored.
namespace Patch {
constexpr size_t kWords = 21;
constexpr size_t kBytes = kWords * 4;
// Bytes from the start of the fields to the patch point.
constexpr size_t kBeforePoint = 72;
constexpr uint32_t kSlots = 16;
constexpr uint32_t kSecondCopySlot = 8;
}  // namespace Patch

// Where the patch fields start in a boot sector whose byte 1 is `anchor`,
// or -1 when they would not lie inside it.
int32_t PatchFieldsOffset(uint8_t anchor);
// Byte 1 - 15; throws "Invalid bootsector code" below 16.
uint32_t GetPatchPoint(uint8_t anchor);
// Copies the built-in loader boot sector and returns its patch point.
uint32_t CopyLoaderBootSector(uint8_t* buffer);
const std::array<uint8_t, kAreaSectorBytes>& BuiltInLoaderBootSector() noexcept;

// The patch fields over a copy of their 84 bytes.
struct PatchFields {
  std::array<uint32_t, Patch::kWords> w{};

  static PatchFields Decode(const uint8_t* bytes);
  void Encode(uint8_t* bytes) const;
  uint32_t Slot(uint32_t k) const { return k == 0 ? w[18] : w[k - 1]; }
  void SetSlot(uint32_t k, uint32_t value) { (k == 0 ? w[18] : w[k - 1]) = value; }
  bool IsComplete() const;
  void Swap();
};

class LoaderAreaMap;

class LoaderBootSector {
 public:
  LoaderBootSector() = default;
  // The boot sector `bootIndex` sectors into the partition that starts at
  // absolute sector `partitionStart`; throws the activation's errors.
  void Open(const boost::shared_ptr<Fdisk::SimpleDisk>& device, uint32_t partitionStart, uint32_t bootIndex);
  void ReadSector();
  Common::Error WriteSector(bool throwOnError);
  // Throws "Invalid bootsector code" when the sector carries no fields.
  PatchFields GetPatchFields() const;
  void SetPatchFields(const PatchFields& fields);
  // Reads the sector slot (i, j) names into `buffer`; its partition-relative number.
  uint32_t ReadListedSector(uint8_t* buffer, uint32_t i, uint32_t j) const;
  bool FindListedSlot(const LoaderAreaMap& map, uint32_t& i, uint32_t& j) const;
  void SwapCopies();
  bool HasSecondCopy() const;

  const boost::shared_ptr<Fdisk::SimpleDisk>& Device() const { return device_; }
  uint32_t PartitionStart() const { return partitionStart_; }
  uint32_t BootIndex() const { return bootIndex_; }
  bool Swapped() const { return swapped_; }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }

 private:
  boost::shared_ptr<Fdisk::SimpleDisk> device_;
  uint32_t partitionStart_ = 0;
  uint32_t bootIndex_ = 0;
  std::vector<uint8_t> buffer_;
  bool swapped_ = false;
};

}  // namespace LoaderActivator
