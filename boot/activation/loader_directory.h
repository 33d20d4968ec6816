#pragma once
// The root directory of an installed loader area as a directory of the
// file abstraction: flat and fixed in shape. Files open for reading and for
// rewriting within their blocks (with one copy a whole new content moves to
// free blocks); nothing is created, deleted or renamed.
// The entries are read afresh for every lookup.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/activation/loader_area_map.h"
#include "boot/activation/loader_boot_records.h"
#include "boot/activation/loader_files.h"
#include "common/file.h"

namespace LoaderActivator {

// The 11-byte field a caller's name matches, upper-cased; false when the
// name can match nothing (empty, blanks, controls, units above 127, a dot
// first or last).
bool NameField(const char16_t* name, std::array<uint8_t, 11>& field);
// The name an entry's field shows.
std::u16string DisplayName(const uint8_t* field);

class LoaderDir : public rio_dir {
 public:
  virtual i_dir::iterator* GetMbrEntry() = 0;
  virtual i_dir::iterator* GetConfigEntry() = 0;
};

class LoaderFileIdentifier : public file_identifier {
 public:
  explicit LoaderFileIdentifier(uint32_t firstBlock) : firstBlock_(firstBlock) {}
  file_identifier* Clone() const override { return new LoaderFileIdentifier(firstBlock_); }
  const char16_t* GetName() const override { return u""; }
  uint32_t FirstBlock() const { return firstBlock_; }

 private:
  uint32_t firstBlock_;
};

class LoaderDirIterator : public i_dir::iterator {
 public:
  // `blockBytes`: the area's block, which a file's blocks come in.
  LoaderDirIterator(std::vector<LoaderDirEntry> entries, uint32_t index, uint32_t blockBytes);
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override;
  // The bytes the file's blocks hold, the most it can grow to in place.
  uint64_t GetAllocatedSize() override;
  // The first block.
  uint64_t GetFileId() override;
  uint32_t GetFileType() override { return EntryKinds::kRegular; }
  uint32_t Index() const { return index_; }

 private:
  void Load();
  std::vector<LoaderDirEntry> entries_;
  uint32_t index_;
  uint32_t blockBytes_;
  std::u16string name_;
};

class LoaderDirImpl : public LoaderDir {
 public:
  LoaderDirImpl(Common::Error construction, LoaderBootSector bootSector, LoaderAreaMap first, LoaderAreaMap second);

  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  iterator* CreateIterator() override;
  iterator* GetEntryIterator(const char16_t* name) override;
  iterator* GetEntryIteratorById(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return nullptr; }
  uint32_t CompareLocation(i_dir*) override { return 0; }
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;

  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override;
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override;
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override;
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;

  i_dir::iterator* GetMbrEntry() override;
  i_dir::iterator* GetConfigEntry() override;

  const LoaderBootSector& BootSector() const { return bootSector_; }
  // 2 when writes go to both copies, else 1.
  uint32_t Copies() const { return second_.IsLoaded() ? 2 : 1; }

 private:
  // An entry named by exactly one of the three.
  struct Target {
    const char16_t* name;
    const iterator* entry;
    const file_identifier* id;
  };
  // False, with the construction error recorded, when the area did not open.
  bool Opened();
  // False when the area or its directory could not be read; index -1 when
  // the entry is not there.
  bool Locate(const Target& target, std::vector<LoaderDirEntry>& entries, int32_t& index);
  ri_file* OpenForReading(const Target& target);
  rio_file* OpenForWriting(const Target& target);
  bool ReadEntries(std::vector<LoaderDirEntry>& entries);
  int32_t FindEntry(const char16_t* name, std::vector<LoaderDirEntry>& entries, bool& readFailed);
  int32_t FindEntryById(const file_identifier* id, std::vector<LoaderDirEntry>& entries, bool& readFailed);
  LoaderFileState StateFor(const LoaderDirEntry& entry, bool writable) const;
  ri_file* NewRiFile(const std::vector<LoaderDirEntry>& entries, int32_t index);
  LoaderRioFile* NewRioFile(const std::vector<LoaderDirEntry>& entries, int32_t index);
  iterator* NewIterator(std::vector<LoaderDirEntry> entries, int32_t index);
  void RecordMissing(uint64_t lineTag);

  Common::Error construction_;
  LoaderBootSector bootSector_;
  LoaderAreaMap first_;
  LoaderAreaMap second_;
};

// The loader directory of the area whose boot sector lies `bootIndex`
// sectors into the partition at `partitionStart` on `device`: always an
// object; one whose area did not open answers every call with that error.
LoaderDirImpl* OpenLoaderDirAt(const boost::shared_ptr<Fdisk::SimpleDisk>& device, uint32_t partitionStart,
                               uint32_t bootIndex);

}  // namespace LoaderActivator
