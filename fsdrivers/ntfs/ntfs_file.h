#pragma once
// One NTFS file's main data stream: read plain, sparse, LZNT1-compressed or
// WOF-compressed; written in place over the clusters it already has.
#include <cstdint>
#include <memory>

#include "common/file.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"

namespace ntfs {

class NTFSFile : public FileSystemDriver::FileObject, public NTFSFileObject {
 public:
  NTFSFile(NTFSDriver* driver, std::shared_ptr<FileRecord> record, uint64_t reference);
  ~NTFSFile() override;

  uint64_t GetSize() override;
  void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) override;
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void SetSize(uint64_t size) override;
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  void Flush() override;
  // "IBSI" reads every metadata attribute through (all but the unnamed
  // data stream), so their clusters come into the cache; the rest as the
  // base answers.
  void Control(uint32_t* request) override;
  FileSystemDriver::BackupObject* CreateBackupObject(uint32_t flags) override;
  FileSystemDriver::RestoreObject* CreateRestoreObject(uint32_t flags) override;

  bool IsWof() { return OpenStreams(), wof_ != nullptr; }
  // Reopens the data attribute after its record changed.
  void ReloadData();

 private:
  // Opens the data (and WOF) streams on first use; answers the size.
  uint64_t OpenStreams();
  void RefuseWof();
  void CheckNotEncrypted();
  // Sizes and times into the metadata, after the data is on disk.
  void WriteMetadata(bool modified);
  // Runs a change of the data attribute; when a resident value finds no
  // room in its record for its non-resident form, the record makes room
  // and the change runs again.
  template <class Change>
  auto WithRoom(const Change& change) -> decltype(change());
  static constexpr uint32_t kRoomStep = 80, kRoomMost = 640;

  uint64_t reference_;
  std::unique_ptr<AttributeValue> data_;
  std::shared_ptr<const AttributeValue> wof_;
  std::unique_ptr<ri_file> decompressor_;
  bool encryptedChecked_ = false;
  bool written_ = false;
  bool metadataPending_ = false;
};

}  // namespace ntfs
