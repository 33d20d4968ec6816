#pragma once
// File-level restore of one NTFS entry: the attribute word and the two
// times go into $STANDARD_INFORMATION and every $FILE_NAME, a Windows
// backup stream is split into its streams (data, named data, sparse
// blocks, security, reparse point), and plain content goes to the main
// data stream. The raw encrypted form cannot be restored.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"

namespace ntfs {

// Refused before anything is allocated: larger than $Secure stores, than
// a reparse point may be, than a stream name in the backup stream can be.
constexpr uint32_t kMaxRestoredDescriptor = 0x40000 - 40;
constexpr uint32_t kMaxStreamNameBytes = 1040;

class RestoreSubObject {
 public:
  virtual ~RestoreSubObject() = default;
  virtual uint32_t Write(uint32_t kind, const void* data, uint32_t size) = 0;
};

// Offers the bytes to its children in turn, starting with the one that
// took the last bytes.
class RestoreObject : public FileSystemDriver::RestoreObject, public RestoreSubObject {
 public:
  void Add(std::unique_ptr<RestoreSubObject> child) { children_.push_back(std::move(child)); }
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;

 private:
  std::vector<std::unique_ptr<RestoreSubObject>> children_;
  size_t current_ = 0;
};

class FileObjectHolder {
 public:
  explicit FileObjectHolder(const NTFSFileObject& file) : file_(file) {}
  virtual ~FileObjectHolder() = default;

 protected:
  NTFSFileObject file_;
};

// A fixed-size value collected across calls.
struct Collected {
  uint32_t capacity = 0, filled = 0;
  std::vector<uint8_t> bytes;
  // Takes what is still missing; answers the count taken.
  uint32_t Take(const uint8_t* data, uint32_t size);
  bool Full() const noexcept { return filled == capacity; }
  void Reset(uint32_t newCapacity);
};

class RestoreAttributes : public RestoreSubObject, public FileObjectHolder {
 public:
  explicit RestoreAttributes(const NTFSFileObject& file);
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;

 private:
  Collected value_;
};

class RestoreFileTimes : public RestoreSubObject, public FileObjectHolder {
 public:
  RestoreFileTimes(const NTFSFileObject& file, uint32_t flags);
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;

 private:
  bool ignore_;
  Collected value_;
};

class RestoreWinStreams;

// The handler of one stream id.
class RestoreWinStream {
 public:
  explicit RestoreWinStream(RestoreWinStreams& owner) : owner_(owner) {}
  virtual ~RestoreWinStream() = default;
  // Bytes of the current stream at `offset` of its data; answers the count taken.
  virtual uint32_t Write(const std::u16string& name, uint64_t offset, const uint8_t* data, uint32_t size) = 0;
  virtual void Finish() {}

 protected:
  NTFSFileObject& File();
  // The stream size the current header gives.
  uint64_t StreamSize() const;

 private:
  RestoreWinStreams& owner_;
};

class RestoreWinStreams : public RestoreSubObject, public FileObjectHolder {
 public:
  RestoreWinStreams(const NTFSFileObject& file, uint32_t flags);
  ~RestoreWinStreams() override;
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;

  NTFSFileObject& File() noexcept { return file_; }
  const uint8_t* Header() const noexcept { return header_.bytes.data(); }

 private:
  void EndStream();

  Collected header_;
  bool hasName_ = false;
  Collected name_;
  std::map<uint32_t, std::unique_ptr<RestoreWinStream>> handlers_;
  uint64_t taken_ = 0;
};

class RestoreEFSStreams : public RestoreSubObject {
 public:
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;
};

class RestorePlainStreams : public RestoreSubObject, public FileObjectHolder {
 public:
  explicit RestorePlainStreams(const NTFSFileObject& file);
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override;

 private:
  uint64_t position_ = 0;
};

// The text between the colons of ":name:$DATA"; empty for empty. 0x4000D
// for anything else.
std::u16string ParseStreamName(const std::u16string& name);

// The restore object of an entry; a regular file also takes plain content.
FileSystemDriver::RestoreObject* CreateEntryRestoreObject(NTFSFileObject& file, bool regularFile, uint32_t flags);

}  // namespace ntfs
