#pragma once
// NTFS directories: names looked up and listed through the $I30 index,
// entries opened as directories or files, and the entry queries the
// iterator hands on (link count, short name, link target, first sector).
#include <cstdint>
#include <memory>
#include <string>

#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "fsdrivers/ntfs/ntfs_index.h"

namespace ntfs {

class NTFSDriver;
class NTFSFile;

struct EntryInfo {
  uint64_t size = 0, allocated = 0;
  // Creation, modification, record change, access (FILETIME).
  uint64_t times[4] = {};
};

class NTFSDirectory : public FileSystemDriver::DirectoryObject, public NTFSFileObject {
 public:
  // `id` 0 is the root; any other is the directory's file reference.
  NTFSDirectory(NTFSDriver* driver, uint64_t id);
  ~NTFSDirectory() override;

  FileSystemDriver::IteratorObject* CreateIterator() override;
  FileSystemDriver::IteratorObject* GetEntryIterator(const std::u16string& leaf) override;
  FileSystemDriver::IteratorObject* GetEntryIteratorById(const file_identifier* id) override;
  uint64_t LookupDirectory(const std::u16string& leaf) override;
  FileSystemDriver::FileObject* OpenFile(const std::u16string& leaf) override;
  FileSystemDriver::FileObject* OpenFileAt(FileSystemDriver::IteratorObject* entry) override;
  FileSystemDriver::FileObject* OpenFileById(const file_identifier* id) override;
  FileSystemDriver::FileObject* CreateFile(const std::u16string& leaf) override;
  void DeleteFile(const std::u16string& leaf) override;
  void RemoveDirectory(const std::u16string& leaf) override;
  void CreateDirectory(const std::u16string& leaf) override;
  void Rename(const std::u16string& oldLeaf, FileSystemDriver::DirectoryObject* target, const std::u16string& newLeaf) override;
  void CreateHardLink(const std::u16string& newLeaf, FileSystemDriver::DirectoryObject* existingDirectory,
                      const std::u16string& existingLeaf) override;
  // A name whose long and short forms are two entries cannot switch in
  // one step (0x4000E).
  void ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) override;
  void CreateSymlink(const std::u16string& leaf, const std::u16string& target) override;
  void SetShortName(const std::u16string& leaf, const std::u16string& shortName) override;
  // An empty directory that is no reparse point yet (else 0x4000A); a
  // volume without "$R" cannot hold one (0x4000E).
  void CreateJunction(const std::u16string& leaf, const std::u16string& target) override;
  // Data longer than `size` is 0x4000D: no reparse point holds more than
  // 16384 bytes.
  uint32_t ReadReparseData(const std::u16string& leaf, uint8_t* buffer, uint32_t size) override;
  // A self-relative descriptor (else 0x4000D) for a file or directory other
  // than the system files (0x40014); `leaf` empty: this directory.
  void SetSecurity(const std::u16string& leaf, const void* record, uint32_t size) override;
  // This directory's own descriptor, a new uint8_t[] block; 0 when it
  // cannot be had.
  uint32_t GetSecurity(void** record) override;
  void SetFileAttributes(const std::u16string& leaf, uint32_t attributes) override;
  void SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation, uint64_t access) override;
  // `entry` null: this directory itself.
  FileSystemDriver::BackupObject* CreateBackupObject(FileSystemDriver::IteratorObject* entry, uint32_t flags) override;
  FileSystemDriver::RestoreObject* CreateRestoreObject(uint32_t flags) override;
  // In a batch: the index grows ahead for that many names at its next growth.
  void ExpectEntries(uint64_t count) override;

  NTFSDriver* Ntfs() const noexcept { return ntfs_; }
  FileNameIndex& Index() { return *SharedIndex(); }
  // The index as read now; a listing keeps the one it walks alive.
  std::shared_ptr<FileNameIndex> SharedIndex();
  // Null once dropped: a listing on another one has to find its place again.
  const FileNameIndex* CurrentIndex() const noexcept { return index_.get(); }
  // A cursor on the entry of that name; 0x40011 when there is none.
  std::unique_ptr<IndexCursor> Lookup(const std::u16string& name);
  // The file an entry names (one object per file reference).
  NTFSFile* OpenFileEntry(const uint8_t* entry);
  // The same by the file's reference and its parent's in that entry.
  NTFSFile* OpenFileReference(uint64_t reference, uint64_t parent, bool directory);
  uint32_t CountLinks(const uint8_t* entry);
  bool GetShortName(const uint8_t* entry, std::u16string& name);
  // Junctions and symbolic links; other entries leave `target` alone.
  void GetLinkTarget(const uint8_t* entry, std::u16string& target);
  uint64_t GetDataStart(const uint8_t* entry);
  // The entry's descriptor; empty when it cannot be had.
  std::vector<uint8_t> GetEntrySecurity(const uint8_t* entry);
  // Rewrites this directory's index copy of `fileName` (a $FILE_NAME value
  // of `reference` with a parent here) from its current content.
  void UpdateEntry(uint64_t reference, const std::vector<uint8_t>& fileName);
  // Whether the iterator of a listing skips the entry.
  bool IsHiddenEntry(const uint8_t* entry) const;
  // Sizes and times of an entry from the file's own record: the copies in
  // the index are updated lazily and may be stale (or never set).
  EntryInfo ReadEntryInfo(const uint8_t* entry);
  // Forgets the index read so far, after a change to it.
  void DropIndex() noexcept;

 private:
  [[noreturn]] void RefuseChange() const;
  // The new file's reference; a file's entry is held (NTFSDriver::HoldName).
  uint64_t CreateEntry(const std::u16string& leaf, bool directory);
  void RenameCase(const std::u16string& oldLeaf, const std::u16string& newLeaf);
  std::shared_ptr<FileNameIndex> index_;
};

// A listing of one directory in index order. It holds a copy of the entry
// it stands on, and after the index changed under it walks on from that
// entry's key in the index read again: names there all along come once.
class NTFSIterator : public FileSystemDriver::IteratorObject {
 public:
  NTFSIterator(NTFSDirectory* directory, bool hide);
  // Stands on `name`; 0x40011 when absent or hidden.
  NTFSIterator(NTFSDirectory* directory, const std::u16string& name, bool hide);
  ~NTFSIterator() override;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override { return Info().size; }
  uint64_t GetAllocatedSize() override { return Info().allocated; }
  uint32_t GetKind() override;
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetCreationTime() override;
  uint64_t GetAccessTime() override;
  bool IsHidden() override { return (KeyAttributes(Key()) & 0x2) != 0; }
  uint64_t GetFileId() override;
  uint64_t GetVolumeOffset() override;
  const char16_t* GetShortName() override;
  uint32_t GetAttributes() override;
  uint32_t GetLinkCount() override;
  // A new uint8_t[] block of the entry's descriptor; 0 and null when it
  // has none or it cannot be read.
  uint32_t GetSecurity(void** record) override;
  const char16_t* GetLinkTarget() override;

  const uint8_t* Entry() const;
  NTFSDirectory* Directory() const noexcept { return directory_; }

 private:
  const uint8_t* Key() const { return EntryKey(Entry()); }
  const EntryInfo& Info();
  // Takes the cursor's entry as the current one.
  void Keep();
  // Places the cursor in the index as it is now on the first entry not
  // yet given; false when there is none.
  bool Resume();

  NTFSDirectory* directory_;
  std::shared_ptr<FileNameIndex> index_;
  std::unique_ptr<IndexCursor> cursor_;
  bool hide_;
  std::vector<uint8_t> entry_;
  // The names given so far that the key order holds equal to the current
  // one (names differing in case only), which a resumed walk passes over.
  std::vector<std::u16string> equalRun_;
  std::u16string name_, shortName_, target_;
  bool infoLoaded_ = false;
  EntryInfo info_;
};

// A new uint8_t[] block of `descriptor` in `record`; its size (0 and null
// when empty).
uint32_t HandOutDescriptor(const std::vector<uint8_t>& descriptor, void** record);

// The entry type code of a listing from a key's attributes and tag.
uint32_t EntryKind(uint32_t attributes, uint32_t tag);

}  // namespace ntfs
