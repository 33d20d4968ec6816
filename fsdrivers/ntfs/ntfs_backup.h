#pragma once
// File-level backup of one NTFS entry: a tree of piece producers that
// gives its attribute word, its two times, and a Windows backup stream of
// its security descriptor, object id, reparse point and data streams
// (sparse ones block by block, WOF-compressed content decompressed), or,
// for an encrypted entry, the raw encrypted form.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"

class ri_file;

namespace ntfs {

class FileRecord;
class NTFSDriver;

namespace backup_flags {
constexpr uint32_t kNoSecurity = 0x1;
// Backup: encrypted entries as plain ones. Restore: the entry keeps its
// current times.
constexpr uint32_t kPlainForm = 0x2;
constexpr uint32_t kNamedStreamsOnly = 0x4;
}  // namespace backup_flags

// Stream ids of the Windows backup stream.
namespace stream_id {
constexpr uint32_t kData = 1, kSecurity = 3, kAlternateData = 4, kObjectId = 7, kReparse = 8, kSparseBlock = 9;
}  // namespace stream_id

constexpr uint32_t kStreamHeaderBytes = 20;
constexpr uint32_t kStreamContainsSecurity = 2;
constexpr uint32_t kStreamSparse = 8;

class BackupSubObject : public virtual FileSystemDriver::BackupObject {};

// An ordered list of owned children read one after the other; the
// object's kind, size and alignment are those of its current child.
class BackupObject : public virtual FileSystemDriver::BackupObject {
 public:
  void Add(std::unique_ptr<FileSystemDriver::BackupObject> child);
  // The first child at or after `position` with something to give.
  void SelectFrom(size_t position);
  void Clear() noexcept;
  uint32_t Read(void* buffer) override;
  size_t Children() const noexcept { return children_.size(); }

 private:
  std::vector<std::unique_ptr<FileSystemDriver::BackupObject>> children_;
  size_t current_ = 0;
};

// A piece fixed when the object is built, given whole.
class BackupFixedPiece : public BackupSubObject {
 public:
  uint32_t Read(void* buffer) override;

 protected:
  void Set(uint32_t pieceKind, std::vector<uint8_t> bytes);

 private:
  std::vector<uint8_t> bytes_;
};

class BackupAttributes : public BackupFixedPiece {
 public:
  BackupAttributes(NTFSFileObject& file, uint32_t flags);
};

class BackupFileTimes : public BackupFixedPiece {
 public:
  explicit BackupFileTimes(NTFSFileObject& file);
};

class BackupSecurity : public BackupSubObject {
 public:
  BackupSecurity(const NTFSFileObject& file, uint32_t flags);
  uint32_t Read(void* buffer) override;

 private:
  NTFSFileObject file_;
};

class BackupObjectIds : public BackupSubObject {
 public:
  explicit BackupObjectIds(const NTFSFileObject& file);
  uint32_t Read(void* buffer) override;

 private:
  NTFSFileObject file_;
};

class BackupReparse : public BackupSubObject {
 public:
  explicit BackupReparse(const NTFSFileObject& file);
  uint32_t Read(void* buffer) override;

 private:
  NTFSFileObject file_;
  std::unique_ptr<AttributeValue> reparse_;
};

// The start of the raw encrypted form, carrying the $EFS stream.
class BackupEFSStream : public BackupSubObject {
 public:
  BackupEFSStream(const NTFSFileObject& file, uint32_t flags);
  uint32_t Read(void* buffer) override;

 private:
  NTFSFileObject file_;
  std::unique_ptr<AttributeValue> efs_;
};

// The data streams of a file or the named ones of a directory.
class BackupFileData : public BackupSubObject, public BackupObject {
 public:
  BackupFileData(const NTFSFileObject& file, uint32_t flags, bool directory,
                 const std::vector<std::u16string>& excluded = {});
};

using BackupDirectoryData = BackupFileData;

// The decompressed main stream of a WOF-compressed file, then its named
// streams; neither the reparse point nor the compressed stream.
class BackupWofCompressedFileData : public BackupSubObject, public BackupObject {
 public:
  BackupWofCompressedFileData(const NTFSFileObject& file, uint32_t flags);
};

// Every data stream of an encrypted file, in the raw form.
class BackupEFSData : public BackupSubObject, public BackupObject {
 public:
  BackupEFSData(const NTFSFileObject& file, uint32_t flags);
};

// ":name:$DATA", or empty for the unnamed stream unless `always`.
std::u16string MakeStreamName(const std::u16string& attributeName, bool always);
// Whether a record carries a WOF-compressed file.
bool IsWofCompressed(FileRecord& record, ClusterSource& volume);

// The tree of an entry: a file's or a directory's by its record.
FileSystemDriver::BackupObject* CreateEntryBackupObject(NTFSDriver* driver, std::shared_ptr<FileRecord> record,
                                                        uint32_t flags);

}  // namespace ntfs
