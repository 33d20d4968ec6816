#pragma once
// One FAT directory held whole in cached blocks, with lookups by name and
// short name, entry insertion and removal, growth, and the iterator over
// its visible entries. Changes stay in the blocks until the driver syncs.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/fat/fat_names.h"
#include "fsdrivers/framework/driver_objects.h"

// An entry's identity: its 11 short-name bytes as stored, and its name for
// a directory.
class FatIdentifier : public file_identifier {
 public:
  FatIdentifier(const uint8_t* bytes, std::u16string name);
  file_identifier* Clone() const override;
  const char16_t* GetName() const override { return name_.c_str(); }
  const uint8_t* Bytes() const noexcept { return bytes_; }

 private:
  uint8_t bytes_[FatEntry::kNameBytes];
  std::u16string name_;
};

class FATDriver::FATDirectory : public FileSystemDriver::DirectoryObject, public FatEntry::Table {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

  FATDirectory(FATDriver* driver, uint64_t id);
  ~FATDirectory() override;

  // FatEntry::Table
  uint32_t Count() const override { return slots_; }
  const uint8_t* At(uint32_t index) const override;
  bool Visible(uint32_t index) const override;
  // A lookup in the short-name index once it is built.
  bool ShortNameTaken(const uint8_t* name11, uint32_t skip) const override;

  IteratorObject* CreateIterator() override;
  IteratorObject* GetEntryIterator(const std::u16string& leaf) override;
  IteratorObject* GetEntryIteratorById(const file_identifier* id) override;
  uint64_t LookupDirectory(const std::u16string& leaf) override;
  FileObject* OpenFile(const std::u16string& leaf) override;
  FileObject* OpenFileAt(IteratorObject* entry) override;
  FileObject* OpenFileById(const file_identifier* id) override;
  FileObject* CreateFile(const std::u16string& leaf) override;
  void DeleteFile(const std::u16string& leaf) override;
  void RemoveDirectory(const std::u16string& leaf) override;
  void CreateDirectory(const std::u16string& leaf) override;
  void Rename(const std::u16string& oldLeaf, DirectoryObject* target, const std::u16string& newLeaf) override;
  void CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existingDirectory,
                      const std::u16string& existingLeaf) override;
  void ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) override;
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override;
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override;
  void SetShortName(const std::u16string& leaf, const std::u16string& shortName) override;

  // Throw NotFound (0x40011) when nothing matches.
  uint32_t FindByName(const std::u16string& name);
  uint32_t FindShortName(const uint8_t* name11);
  bool TryFindByName(const std::u16string& name, uint32_t& index);
  // The index of the short entry made.
  uint32_t CreateEntry(const std::u16string& name, uint32_t skip);
  void DeleteEntry(uint32_t index);
  // DeleteEntry landed on the disk; when the sync fails the entry is back
  // in the cache as it was.
  void DeleteEntryLanded(uint32_t index);
  // The first bytes of the entry's slots, its long name's pieces first,
  // and their return once a deletion failed to land.
  std::vector<uint8_t> FirstBytes(uint32_t index);
  void Undelete(uint32_t index, const std::vector<uint8_t>& firsts);
  // A new entry `name` with the attributes, times, first cluster and size
  // of the short entry `saved`.
  uint32_t CreateEntryLike(const std::u16string& name, const uint8_t* saved);
  // Grows the directory until entries of `counts` slots each fit past its
  // end marker one after another, whatever else is freed meanwhile; false
  // for a root that cannot grow.
  bool MakeRoomForAll(const std::vector<uint32_t>& counts);
  // "MKFF" on the root: the short names of up to two files, the second may be null.
  void PutFirst(const char16_t* first, const char16_t* second);

  uint8_t* Entry(uint32_t index);
  // The first-write check, then the entry's block marked changed.
  void MarkEntryChanged(uint32_t index);
  uint64_t EntrySector(uint32_t index) const;
  uint32_t FirstClusterOf(uint32_t index) const;
  uint32_t ClusterCount() const noexcept { return static_cast<uint32_t>(clusters_.size()); }
  FATDriver& Fat() const noexcept { return *fat_; }
  // Refuses a change here when a chain one of the entries starts ends on a
  // cluster the table calls free: the change could be handed that cluster.
  void CheckChains();

  // Open files by entry index; each holds a use of this directory.
  std::map<uint32_t, FATFile*> openFiles;

 private:
  uint32_t InsertEntries(const std::vector<uint8_t>& entries);
  // The last slot of the first stretch of `count` free slots; free slots
  // past the end count, so it may lie beyond the slot count. From `pad` up
  // to `start`, slots after the end marker to mark deleted.
  uint64_t FindStretch(uint32_t count, uint32_t& start, bool& atEnd, uint32_t& pad) const;
  // Grows the directory until `count` entries fit.
  void MakeRoom(uint32_t count);
  // Deletes the entry and frees its chain; refused while a file is open on it.
  void RemoveEntry(uint32_t index);
  void Grow();
  void MarkBlockChanged(uint32_t block);
  FileObject* OpenIndex(uint32_t index);
  // Names by which lookups find entries, filled on the first lookup and kept
  // up to date by every change of an entry.
  void BuildIndex();
  void IndexAdd(uint32_t index);
  void IndexRemove(uint32_t index);

  FATDriver* fat_;
  bool fixedRoot_ = false;
  std::vector<FileSystemDriver::BlockRef> blocks_;
  std::vector<uint32_t> clusters_;
  uint32_t slots_ = 0;
  uint32_t perBlock_ = 0;
  uint64_t blockSectors_ = 0;
  // By stretch length: no block below this one holds such a stretch of free
  // slots or the end marker, so searches for one that fits a block start
  // there. Lowered by every deletion.
  static constexpr uint32_t kMaxStretch = 1 + (FatEntry::kMaxNameChars + FatEntry::kPieceChars - 1) / FatEntry::kPieceChars;
  mutable std::array<uint32_t, kMaxStretch + 1> stretchBlock_{};
  bool indexed_ = false;
  // The first entry holding each short name, and how many hold it (more
  // than one only in a directory written wrongly elsewhere).
  struct ShortSlot {
    uint32_t index = 0;
    uint32_t count = 0;
  };
  std::unordered_map<std::string, ShortSlot> shortIndex_;
  std::unordered_map<std::u16string, uint32_t> longIndex_;
  // Entries without a long name, by their display name.
  std::unordered_map<std::u16string, uint32_t> shownIndex_;
};

class FATDriver::FATIterator : public FileSystemDriver::IteratorObject {
 public:
  FATIterator(FATDirectory* directory, int64_t index);
  ~FATIterator() override;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetKind() override;
  uint64_t GetModificationTime() override;
  uint64_t GetCreationTime() override;
  uint64_t GetAccessTime() override;
  bool IsHidden() override;
  uint64_t GetFileId() override;
  uint64_t GetVolumeOffset() override;
  const char16_t* GetShortName() override;
  uint32_t GetAttributes() override;

  FATDirectory* Directory() const noexcept { return directory_; }
  int64_t Index() const noexcept { return index_; }
  bool PastEnd() const noexcept { return index_ < 0; }

 private:
  const uint8_t* Current() const;

  FATDirectory* directory_;
  int64_t index_;
  std::u16string name_;
  std::u16string shortName_;
  bool haveShort_ = false;
  int longState_ = 0;  // 0 not looked up, 1 none, 2 present
};

// FAT dates and times in local time, as milliseconds since 1970.
namespace FatTime {
uint64_t ToMs(uint16_t date, uint16_t time, uint32_t tenMs);
// False, and nothing stored, for a year before 1980 or after 2107.
bool FromMs(uint64_t ms, uint16_t& date, uint16_t& time, uint8_t& tenMs);
uint64_t NowMs();
}  // namespace FatTime
