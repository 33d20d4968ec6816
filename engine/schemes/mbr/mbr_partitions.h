#pragma once
// One disk's MBR scheme in memory: the copy of sector 0 and the tree of
// tables (the MBR and its chain of extended boot records) flattened into one
// list of entries sorted by start. The list's first entry is the root, the
// MBR itself seen as a container over the whole disk. Edits are made on a
// copy of the set and swapped in when they succeed; Flush writes exactly the
// tables that changed.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/mbr/mbr_errors.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"
#include "engine/schemes/mbr/mbr_sector.h"
#include "engine/schemes/ps_aligner.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fdisk {
namespace Mbr {

class Partitions;

// The three partition numbers of an entry: by slot and chain order (primaries
// 1-4, logical partitions from 5), and two counts of the partitions not
// hidden in mode Nt.
using PartitionNumbers = std::array<uint32_t, 3>;

class Entry {
 public:
  Entry() = default;
  // Everything zero, no slot, CHS filled.
  Entry(Partitions* owner, uint64_t start, uint64_t count);
  // An entry of the table at `tableSector`: relative start = start -
  // tableSector, then SetType.
  Entry(Partitions* owner, uint64_t tableSector, uint64_t start, uint64_t count, uint32_t type,
        uint64_t extendedBase);
  Entry(const Entry& other);
  Entry& operator=(const Entry& other);
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) noexcept = default;

  Partitions* GetOwner() const noexcept { return owner_; }
  void SetOwner(Partitions* owner) noexcept { owner_ = owner; }

  uint32_t GetType() const noexcept { return type_; }
  HiddenMode GetHiddenMode() const noexcept { return hidden_; }
  bool IsActive() const noexcept { return (raw_[kEntryBootIndicator] & kActiveBit) != 0; }
  const PartitionNumbers& GetNumbers() const noexcept { return numbers_; }
  void SetNumbers(const PartitionNumbers& numbers) noexcept { numbers_ = numbers; }

  uint64_t GetStart() const noexcept { return start_; }
  uint32_t GetCount() const noexcept { return GetEntryCount(raw_); }
  // start + count.
  uint64_t GetEnd() const noexcept { return start_ + GetCount(); }
  // [start, start + count).
  SectorRange GetRange() const noexcept { return SectorRange(start_, GetEnd()); }
  // A container's start, any other entry's last sector (start for count 0).
  uint64_t GetKey() const noexcept;

  // Type not 0.
  bool IsUsed() const noexcept { return type_ != 0; }
  // Used and not a container type.
  bool IsData() const noexcept { return type_ != 0 && !IsContainerType(type_); }
  // A container type with a start other than 0: it points at an EBR.
  bool IsLink() const noexcept { return IsContainerType(type_) && start_ != 0; }
  // The root or a link: an entry that has a table of its own.
  bool HasTable() const noexcept { return IsContainerType(type_); }

  const EntryBytes& GetRaw() const noexcept { return raw_; }
  EntryBytes& GetRaw() noexcept { return raw_; }
  uint32_t GetRelativeStart() const noexcept { return GetEntryStart(raw_); }
  void SetRelativeStart(uint32_t start) noexcept { SetEntryStart(raw_, start); }

  uint64_t GetTableSector() const noexcept { return tableSector_; }
  void SetTableSector(uint64_t sector) noexcept { tableSector_ = sector; }
  bool IsInMbr() const noexcept { return inMbr_ != 0; }
  uint64_t GetExtendedBase() const noexcept { return extendedBase_; }
  int32_t GetSlot() const noexcept { return slot_; }
  void SetSlot(int32_t slot) noexcept { slot_ = slot; }
  bool IsModified() const noexcept { return modified_ != 0; }
  void SetModified(bool modified) noexcept { modified_ = modified ? 1 : 0; }
  bool IsBlockValid() const noexcept { return blockValid_ != 0; }
  void SetBlockValid(bool valid) noexcept { blockValid_ = valid ? 1 : 0; }

  // The entry's own table (root and containers); null when it has none yet.
  const TableImage* GetTable() const noexcept { return table_.get(); }
  TableImage* GetTable() noexcept { return table_.get(); }
  // Creates a new table image when there is none.
  TableImage& EnsureTable();
  void SetTable(const TableImage& table);
  void DropTable() noexcept { table_.reset(); }

  // A type above 255 throws 0x10840B. Drops a hidden mode the entry may no
  // longer have, re-encodes the type byte and chooses the LBA/CHS form.
  void SetType(uint32_t type);
  // 0x10840C when CanSetHiddenMode refuses.
  void SetHiddenMode(HiddenMode mode);
  bool CanSetHiddenMode(HiddenMode mode) const;
  // Entries of the MBR only; EBR entries stay as they are.
  void SetActiveFlag(bool active) noexcept;
  void SetInMbr(bool inMbr);
  // For a container also the in-MBR flag, the relative start and the
  // starts of the links in its own table.
  void SetExtendedBase(uint64_t base);
  // Refill the CHS fields (expired disk: 0x100C01) and choose the form.
  void SetStart(uint64_t sector);
  void SetCount(uint32_t count);
  // Re-derives the type byte from type and hidden mode, then the form.
  void ChooseTypeForm();
  // The decoded view of raw bytes read from a table.
  void SetDecoded(uint32_t type, HiddenMode mode) noexcept {
    type_ = type;
    hidden_ = mode;
  }
  void SetStartField(uint64_t start) noexcept { start_ = start; }
  void SetInMbrField(bool inMbr) noexcept { inMbr_ = inMbr ? 1 : 0; }
  void SetExtendedBaseField(uint64_t base) noexcept { extendedBase_ = base; }
  void FillChs();

  // Every field but the owner and the numbers (which Refresh rewrites)
  // equal, the entry's own table included.
  bool SameLayout(const Entry& other) const noexcept;

 private:
  Partitions* owner_ = nullptr;
  EntryBytes raw_{};
  uint64_t start_ = 0;
  uint64_t tableSector_ = 0;
  uint8_t inMbr_ = 0;
  uint64_t extendedBase_ = 0;
  int32_t slot_ = -1;
  uint8_t modified_ = 0;
  HiddenMode hidden_ = HiddenMode::kNone;
  uint32_t type_ = 0;
  uint8_t blockValid_ = 0;
  std::unique_ptr<TableImage> table_;
  PartitionNumbers numbers_{};
};

class Partitions {
 public:
  using EntryList = std::vector<Entry>;
  using iterator = EntryList::iterator;
  using const_iterator = EntryList::const_iterator;
  using Image = std::array<uint8_t, kTableSectorSize>;

  // No more than this many extended boot records are read from one disk; a
  // longer chain is cut there like a loop.
  static constexpr uint32_t kMaxTablesRead = 1024;

  explicit Partitions(const WeakObject<SimpleDisk>& disk);
  Partitions(const Partitions& other);
  Partitions& operator=(const Partitions& other);
  void Swap(Partitions& other) noexcept;

  // Disk queries; an expired disk throws 0x100C02.
  uint32_t GetSectorSize() const;
  // Limited to 0xFFFFFFFE.
  uint64_t GetLastSector() const;
  Locus GetGeometry() const;
  uint64_t GetMaxChsSector() const;
  // A run outside the device is refused without reaching it.
  Common::Error ReadSectors(uint64_t first, void* buffer, uint64_t count) const;
  // A run from sector 0 writes the image merged with bytes 426-511 of the
  // buffer as sector 0.
  Common::Error WriteSectors(uint64_t first, const void* buffer, uint64_t count);
  WiseObject<SimpleDisk> LockDisk() const;
  const WeakObject<SimpleDisk>& GetDisk() const noexcept { return disk_; }
  void SetDisk(const WeakObject<SimpleDisk>& disk) { disk_ = disk; }

  // Never throws; 0x108407, 0x108402, 0x108403, 0x108401 or 0x100C02.
  Common::Error Load();
  // Writes the marked tables, each one before any table that links to it
  // and sector 0 last, with a write barrier after each. Throws 0x10840E or
  // 0x10840D; the table that failed and those after it keep their marks.
  Common::Error Flush();
  bool IsModified() const noexcept;
  uint32_t GetDiskSignature() const noexcept;
  void SetDiskSignature(uint32_t signature);
  void ClearBootSector();
  void Initialize();
  void Refresh();
  void SortEntries();
  // Refresh, DetectAlignment, then ListEntries. Copies of a set share what
  // their last few layouts gave, so a layout met again (the same entries on
  // a disk of the same size and geometry) is not derived again.
  std::vector<Entry> RefreshListing();

  const Image& GetImage() const noexcept { return image_; }
  bool IsImageModified() const noexcept { return imageModified_ != 0; }
  EntryList& Entries() noexcept { return entries_; }
  const EntryList& Entries() const noexcept { return entries_; }
  Entry& GetRoot() { return entries_.front(); }
  const Entry& GetRoot() const { return entries_.front(); }

  // Lookups; "not found" is end().
  iterator FindContainer(const Entry& entry);
  const_iterator FindContainer(const Entry& entry) const;
  iterator FindByStart(uint64_t sector);
  const_iterator FindByStart(uint64_t sector) const;
  iterator FindInTable(uint64_t tableSector, int32_t slot);
  const_iterator FindInTable(uint64_t tableSector, int32_t slot) const;
  iterator FindLowerBound(uint64_t sector);
  const_iterator FindLowerBound(uint64_t sector) const;
  SectorRange GetContainerBounds(const Entry& entry) const;
  uint64_t ChainEnd(const Entry& container) const;
  bool IsEmptyContainer(const Entry& container) const;

  // Table primitives.
  void PlaceEntry(Entry& container, Entry& entry, int32_t slot);
  void ClearSlot(Entry& container, int32_t slot);
  void PlaceInParent(Entry& entry);
  void Rebase(iterator entry, uint64_t newBase);
  // The entry at its sorted position (before the first entry with a greater
  // start after the root).
  iterator InsertSorted(const Entry& entry);

  // Free space and creation. The gaps lie on the disk and hold no data
  // entry and no table sector, whatever the table says; they are not yet
  // clipped for creation.
  // A gap never reaches across an edge of an extended partition: each one
  // lies wholly inside or wholly outside it.
  std::vector<SectorRange> FreeGaps() const;
  SectorRange FreeGapAt(uint64_t sector) const;
  // The ranges of the extended partitions the MBR itself holds.
  std::vector<SectorRange> ExtendedRanges() const;
  bool InExtended(uint64_t sector) const;
  // A gap as creation may use it: off sector 0 and the disk's last MiB.
  SectorRange ClipForCreation(SectorRange gap) const;
  SectorRange GetCreationBounds(uint64_t sector) const;
  bool MakeFreeSpaceEntry(uint64_t sector, Entry& record) const;
  std::vector<Entry> ListEntries() const;
  Entry CreateEntry(uint64_t start, uint64_t size, bool primary, uint32_t type,
                    const WiseObject<PSAlignerFactory>& factory);
  // Any of [start, start + size) past the disk's last sector: 0x100404.
  void CheckOnDisk(uint64_t start, uint64_t size) const;
  Entry CreatePrimary(uint64_t start, uint64_t size, uint32_t type, const WiseObject<PSAlignerFactory>& factory);
  Entry CreateLogical(uint64_t start, uint64_t size, uint32_t type, const WiseObject<PSAlignerFactory>& factory);

  // The alignment policy the layout follows (mbr_alignment.cpp).
  const WiseObject<PSAligner>& GetPresetAligner() const noexcept { return preset_; }
  void SetPresetAligner(const WiseObject<PSAligner>& aligner) { preset_ = aligner; }
  WiseObject<PSAligner> GetAligner(const WiseObject<PSAlignerFactory>& factory) const;
  WiseObject<PSAligner> GetAligner(const WiseObject<PSAlignerFactory>& factory,
                                   const WiseObject<PSAlignerFactory>& other) const;
  WiseObject<PSAlignerFactory> DetectFactory(SectorRange range) const;
  void DetectAlignment();
  bool IsGapUnusable(SectorRange gap) const;
  // The entries a gap's neighbours are looked up among, found once for a
  // whole layout: tables, used and data entries by start, data entries by end
  // (the first of each in list order).
  struct GapIndex {
    explicit GapIndex(const Partitions& set);
    // GetContainerBounds over the index.
    SectorRange ContainerBounds(const Partitions& set, const Entry& entry) const;
    std::map<uint64_t, const Entry*> tables;
    std::map<uint64_t, const Entry*> used;
    std::map<uint64_t, const Entry*> dataAt;
    std::map<uint64_t, const Entry*> dataEnding;
  };
  bool IsGapUnusable(SectorRange gap, const GapIndex& index) const;
  bool AlignForEbr(const WiseObject<PSAlignerFactory>& factory, SectorRange request, SectorRange& result) const;
  bool AlignAfter(const WiseObject<PSAlignerFactory>& factory, SectorRange& request, bool following,
                  SectorRange previous, const WiseObject<PSAlignerFactory>& presetFactory) const;

  // The policy a range follows within 64 KiB of its start; none when neither.
  WiseObject<PSAlignerFactory> DetectFactoryTolerant(SectorRange bounds, SectorRange range) const;
  WiseObject<PSAlignerFactory> GetEntryAlignerFactory(uint64_t start) const;
  bool AlignWithFactory(const WiseObject<PSAlignerFactory>& factory, SectorRange& range) const;

  // Chain edits (mbr_chain.cpp): unlinks EBRs that hold no data partition.
  void NormalizeChain();
  // The partitions are named by their absolute start; none there: 0x108408.
  void DeleteEntry(uint64_t start);
  void RemoveEntry(uint64_t start);
  // `range` becomes the placed range.
  Entry MoveEntry(uint64_t oldStart, SectorRange& range, const WiseObject<PSAlignerFactory>& factory);
  std::pair<bool, Entry> SetPrimary(uint64_t start, bool primary, uint8_t keep,
                                    const WiseObject<PSAlignerFactory>& factory);
  bool SetType(uint64_t start, uint32_t type);
  std::pair<bool, Entry> SetActive(uint64_t start, bool active);
  std::pair<bool, Entry> SetHiddenMode(uint64_t start, HiddenMode mode);
  // Never throws for a missing entry or a taken slot: the error comes back.
  Common::Error MoveToSlot(uint64_t start, int32_t slot);

 private:
  struct ListingMemo;

  void RepointOwners() noexcept;
  // Indexes of the marked entries in the order Flush writes them.
  std::vector<size_t> WriteOrder() const;
  void ReadTable(Entry& container, bool root);
  void StoreSavedType(Entry& container, const Entry& entry, int32_t slot);
  void RemoveEmptyContainer(iterator container);
  iterator FindDataOrThrow(uint64_t start);

  Image image_{};
  EntryList entries_;
  WeakObject<SimpleDisk> disk_;
  uint8_t imageModified_ = 0;
  WiseObject<PSAligner> preset_;
  std::shared_ptr<ListingMemo> memo_;
};

}  // namespace Mbr
}  // namespace Fdisk
