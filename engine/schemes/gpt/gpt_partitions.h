#pragma once
// One disk's GUID partition table in memory: the header, the entries sorted
// by start, and the edits the GPT driver makes. It reads both copies (the
// primary at LBA 1, the alternate at the last sector, each guarded by its
// CRC32s) and writes both back; the protective MBR is not its business.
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

class GptPartitions {
 public:
  explicit GptPartitions(const WeakObject<SimpleDisk>& disk);
  GptPartitions(const GptPartitions& other) = default;
  GptPartitions& operator=(const GptPartitions& other) = default;
  virtual ~GptPartitions() = default;

  // Writes both copies when modified, primary first, with a write barrier
  // after each copy; device failures are thrown as Gpt::Error holding the
  // device's record. The mark stays set.
  virtual void Flush();
  virtual std::unique_ptr<GptPartitions> Clone() const;
  // Exchanges everything but the disk reference.
  void Swap(GptPartitions& other) noexcept;

  // The null record, or 0x108801 when neither copy is sound.
  Common::Error Load();
  // A new empty table over the whole disk; always the null record.
  Common::Error Initialize();

  // Entries and free-space records in disk order.
  std::vector<GptEntry> GetLayout() const;

  Guid AddEntry(uint64_t start, uint64_t size, const Guid& type, const std::u16string& name);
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
  bool ReadHeader(uint64_t lba);
  bool CheckHeader(const uint8_t* sector, uint32_t sectorSize);
  bool LoadEntryArray(uint64_t lba);
  uint32_t ComputeEntryArrayCrc() const;
  // The array copy as written: the entries at the start, zeros after.
  std::vector<uint8_t> BuildEntryArray() const;
  void WriteHeader(const GptHeader& header);
  void WriteEntryArray(uint64_t lba, const std::vector<uint8_t>& array);
  // The device's flush; a failure is thrown like a failed write.
  void Barrier();
  std::vector<GptEntry>::iterator FindEntry(const Guid& unique);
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
};

}  // namespace Gpt
}  // namespace Fdisk
