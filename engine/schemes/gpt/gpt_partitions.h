#pragma once
// One disk's GUID partition table in memory: the header, the entries sorted
// by start, and the edits the GPT driver makes. It reads both copies (the
// primary at LBA 1, the alternate at the last sector, each guarded by its
// CRC32s), says how they stood to each other, and writes both back; the
// protective MBR is not its business.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/gpt/gpt_codec.h"
#include "engine/schemes/gpt/gpt_errors.h"

namespace Fdisk {
namespace Gpt {

// The GPT layer's debug text: at most 1023 characters, level 1, component 32.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How the two copies stood to each other when the table was read.
enum class CopyState : uint8_t {
  kAgree,             // both sound and alike (or written whole since)
  kDiffer,            // both sound but not alike: the primary is in use
  kPrimaryDamaged,    // the primary fails its checks: the alternate is in use
  kAlternateDamaged,  // the alternate fails its checks: the primary is in use
};

class GptPartitions {
 public:
  explicit GptPartitions(const WeakObject<SimpleDisk>& disk);
  GptPartitions(const GptPartitions& other) = default;
  GptPartitions& operator=(const GptPartitions& other) = default;
  virtual ~GptPartitions() = default;

  // Writes both copies whole from the table in memory when modified,
  // primary first, with a write barrier after each copy; the copies agree
  // then. Device failures are thrown as Gpt::Error holding the device's
  // record. The mark stays set.
  virtual void Flush();
  virtual std::unique_ptr<GptPartitions> Clone() const;
  // Exchanges everything but the disk reference.
  void Swap(GptPartitions& other) noexcept;

  // The null record, or 0x108801 when neither copy is sound. A sound
  // primary is used even when a sound alternate differs from it (see
  // Flush); the alternate only when the primary is damaged.
  Common::Error Load();
  CopyState GetCopyState() const noexcept { return copyState_; }
  // A new empty table over the whole disk; always the null record.
  Common::Error Initialize();

  // Entries and free-space records in disk order.
  std::vector<GptEntry> GetLayout() const;

  Guid AddEntry(uint64_t start, uint64_t size, const Guid& type, const std::u16string& name);
  // Keeps the entry's place in the array when it is free, else gives it
  // the lowest free one.
  void InsertEntry(const GptEntry& entry);
  void DeleteEntry(const Guid& unique);
  void MoveEntry(const Guid& unique, uint64_t start, uint64_t size);
  void SetAttributes(const Guid& unique, uint64_t attributes);
  void SetUniqueGuid(const Guid& unique, const Guid& newGuid);
  void SetName(const Guid& unique, const std::u16string& name);
  void SetType(const Guid& unique, const Guid& type);

  const Guid& GetDiskGuid() const noexcept { return header_.diskGuid; }
  uint64_t GetHeaderLba() const noexcept { return header_.myLba; }
  uint64_t GetAlternateLba() const noexcept { return header_.alternateLba; }
  // Sectors of one array copy, the last one partly used when the array is
  // not a whole number of sectors.
  uint64_t GetArraySectorCount() const;
  bool IsModified() const noexcept { return modified_ != 0; }
  uint64_t GetFirstUsableLba() const noexcept { return firstUsable_; }
  uint64_t GetLastUsableLba() const noexcept { return lastUsable_; }
  // Where free space and new entries may lie: the usable range as read,
  // clipped to the disk and off the table's own header and array sectors at
  // its ends. False when nothing is left.
  bool GetFreeBounds(uint64_t& first, uint64_t& last) const;
  // The last sector of the disk the table reads and writes through; 0 when
  // the disk is gone.
  uint64_t GetDiskLastSector() const;
  const GptHeader& GetHeader() const noexcept { return header_; }
  const std::vector<GptEntry>& GetEntries() const noexcept { return entries_; }
  // The entry with that unique GUID, or null.
  const GptEntry* Find(const Guid& unique) const;

  // Empty when the disk object is gone.
  WiseObject<SimpleDisk> GetDisk() const;
  void SetDisk(const WiseObject<SimpleDisk>& disk);

 private:
  WiseObject<SimpleDisk> LockDisk() const;
  bool ReadHeader(uint64_t lba, GptHeader& header) const;
  bool CheckHeader(const uint8_t* sector, uint32_t sectorSize, GptHeader& header) const;
  // True when the array `header` describes passes its CRC; its entries go
  // to `entries` unless that is null.
  bool LoadEntryArray(const GptHeader& header, std::vector<GptEntry>* entries) const;
  // Where the alternate copy stands against the sound primary `primary`;
  // `last` is the sound header found at the last sector, or null.
  CopyState CompareAlternate(const GptHeader& primary, uint64_t lastSector, const GptHeader* last) const;
  uint32_t ComputeEntryArrayCrc() const;
  // The array copy as written: the entries at the start, zeros after.
  std::vector<uint8_t> BuildEntryArray() const;
  void WriteHeader(const GptHeader& header);
  void WriteEntryArray(uint64_t lba, const std::vector<uint8_t>& array);
  // The device's flush; a failure is thrown like a failed write.
  void Barrier();
  std::vector<GptEntry>::iterator FindEntry(const Guid& unique);
  // `wanted` when it is a free place of the array, else the lowest free
  // one; kArrayOverrun when none is left.
  uint32_t FreeSlot(uint32_t wanted) const;
  Common::Error ReadSectors(uint64_t first, void* buffer, uint64_t count) const;
  Common::Error WriteSectors(uint64_t first, const void* buffer, uint64_t count);
  // Refuses to write a copy whose places would leave the disk or run into
  // sector 0, the usable range or the other copy.
  void CheckPlacement(const GptHeader& primary, const GptHeader& alternate, uint64_t arraySectors,
                      uint64_t lastSector) const;

  WeakObject<SimpleDisk> disk_;
  uint64_t firstLba_ = 1;
  uint64_t sectorCount_ = 0;
  GptHeader header_;
  uint64_t firstUsable_ = 0;
  uint64_t lastUsable_ = 0;
  uint64_t alternateSearchLba_ = 0;
  std::vector<GptEntry> entries_;
  uint8_t modified_ = 0;
  CopyState copyState_ = CopyState::kAgree;
};

}  // namespace Gpt
}  // namespace Fdisk
