#pragma once
// One of the two volume headers: the primary 1024 bytes into the volume,
// the alternate 1024 bytes before its end. The checks a mount makes on it,
// the mount and unmount marks, and the fields the alternate takes over.
#include <cstdint>

namespace hfsplus {

constexpr uint32_t kVolumeHeaderBytes = 512;
constexpr uint32_t kHeaderPosition = 1024;

constexpr uint32_t kAttrHardwareLock = 0x80;
constexpr uint32_t kAttrUnmounted = 0x100;
constexpr uint32_t kAttrInconsistent = 0x800;
constexpr uint32_t kAttrJournaled = 0x2000;
constexpr uint32_t kAttrSoftwareLock = 0x8000;

enum class ForkId : uint32_t { kExtents = 3, kCatalog = 4, kAllocation = 6, kStartup = 7, kAttributes = 8 };

namespace vh {
constexpr uint32_t kSignature = 0, kVersion = 2, kAttributes = 4, kLastMountedVersion = 8, kJournalInfoBlock = 12,
                   kCreateDate = 16, kModifyDate = 20, kBackupDate = 24, kCheckedDate = 28, kFileCount = 32,
                   kFolderCount = 36, kBlockSize = 40, kTotalBlocks = 44, kFreeBlocks = 48, kNextAllocation = 52,
                   kRsrcClumpSize = 56, kDataClumpSize = 60, kNextCatalogId = 64, kWriteCount = 68,
                   kEncodingsBitmap = 72, kFinderInfo = 80, kAllocationFork = 112, kExtentsFork = 192,
                   kCatalogFork = 272, kAttributesFork = 352, kStartupFork = 432;
constexpr uint32_t kForkBytes = 80;
}  // namespace vh

class HFSPlusVolumeHeader {
 public:
  // Checks the 512 bytes against the volume (0x4000D: signature and
  // version, block size, size, fork records) and decides whether the
  // volume may only be read. 0x4000E for a volume of no sectors or sector
  // size 0.
  HFSPlusVolumeHeader(const uint8_t* raw, bool alternate, uint64_t volumeSectors, uint32_t sectorSize);
  virtual ~HFSPlusVolumeHeader() = default;

  static uint64_t GetHeaderSector(bool alternate, uint64_t volumeSectors, uint32_t sectorSize);
  static uint32_t GetHeaderOffsetInSector(bool alternate, uint32_t sectorSize);
  // Each answers true when the header is bad.
  static bool CheckSignature(const uint8_t* raw);
  static bool CheckBlockSize(const uint8_t* raw, uint32_t sectorSize);
  static bool CheckJournalInfoBlock(const uint8_t* raw, uint64_t volumeSectors, uint32_t sectorSize);
  static bool CheckFork(const uint8_t* raw, ForkId id, uint32_t sectorSize);

  const uint8_t* Raw() const { return raw_; }
  uint8_t* MutableRaw() { return raw_; }
  bool IsAlternate() const { return alternate_; }
  bool IsHfsx() const;
  uint32_t Attributes() const;
  uint32_t BlockSize() const;
  uint32_t TotalBlocks() const;
  uint32_t Field32(uint32_t offset) const;
  void SetField32(uint32_t offset, uint32_t value);
  uint64_t BlocksToSectors(uint64_t blocks) const;
  // Locked, or marked in use without the clean mark.
  bool RequiresReadOnly() const;

  void CopyChangingFields(const HFSPlusVolumeHeader& other);
  void MarkUnmounted();
  // Sets the in-use mark; clears the clean mark only on a volume with no
  // blessed system folder or startup application. True when it was
  // cleared.
  bool MarkMounted();
  // What a writable mount puts in the primary's copy: the marks, "QUOR",
  // the modify date (local time), one more write.
  void PrepareWritableMount(uint32_t localNow);
  void IncrementWriteCount();

 private:
  uint8_t raw_[kVolumeHeaderBytes];
  bool alternate_;
  uint32_t sectorSize_;
};

}  // namespace hfsplus
