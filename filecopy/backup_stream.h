#pragma once
// An entry of a file tree with everything about it (data, attributes, times,
// owner, mode, extended attributes) as a series of chunks: a one-byte kind,
// then that kind's bytes. A tree that knows its own format produces them for
// "BKUP" and consumes them for "RSTR"; the chunks are never stored, only
// carried from the producing thread to the consuming one of one copy.
//
// Every integer inside a chunk is little-endian and unaligned. A chunk has
// no length field: it ends where its writer ends it.
#include <cstdint>
#include <new>

#include "common/file.h"

namespace BackupChunkKind {
constexpr uint8_t kNone = 0;
constexpr uint8_t kAttributes = 1;     // u32, Windows attribute bits; 0x10 marks a directory
constexpr uint8_t kWindowsStream = 2;  // Windows backup-stream records, only from a driver's own backup
constexpr uint8_t kDriverPrivate = 3;  // only the producing tree's own restore applies it
constexpr uint8_t kData = 4;           // the entry's bytes
constexpr uint8_t kTimes = 5;          // u64 modification, u64 creation, as the source's iterators give them
constexpr uint8_t kPosixInfo = 6;
constexpr uint8_t kExtendedAttributes = 7;
constexpr uint8_t kInodeFlags = 8;  // u32, the FS_IOC_GETFLAGS bits
}  // namespace BackupChunkKind

// The POSIX record of a kPosixInfo chunk: u32 size (of the whole record),
// u32 entry type, u32 uid, u32 gid, u32 mode (all ones: not known), then for
// character and block devices u32 major and u32 minor, for a symbolic link
// u16 length n, n UTF-16 units of the target and one 16-bit NUL.
namespace PosixRecord {
constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kDeviceBytes = 28;
constexpr uint32_t LinkBytes(uint32_t units) noexcept { return 24 + 2 * units; }
// Entry types beside those of EntryKinds: a file that reads as a regular one.
constexpr uint32_t kRegularLike = 6;
}  // namespace PosixRecord

// An extended-attribute chunk repeats: u16 name length (with the NUL), u64
// value length, the 8-bit name and its NUL, the value.
// A Windows backup-stream chunk repeats: u32 stream id (1 data, 9 sparse
// block), u32 attributes, u64 size, u32 name bytes, the UTF-16 name, the
// content; a sparse block's content starts with its u64 file offset.
namespace WindowsStreamRecord {
constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kData = 1;
constexpr uint32_t kSparseBlock = 9;
}  // namespace WindowsStreamRecord

// Flags of the two requests. Producer: no data chunk for regular files;
// only the data chunk. Consumer: leave the times as the target sets them.
namespace BackupFlags {
constexpr uint32_t kNoData = 4;
constexpr uint32_t kDataOnly = 8;
constexpr uint32_t kKeepTargetTimes = 2;
// The caller makes the data durable (one barrier for a batch of files)
// before any of them takes its own name: the restore flushes nothing.
constexpr uint32_t kSyncLater = 0x100;
}  // namespace BackupFlags

// Producers hand data on in pieces of at most this many bytes.
constexpr uint32_t kBackupPieceBytes = 16384;

// One block of bytes handed to a stream: the valid ones are
// buffer[offset, offset + length).
class raw_data {
 public:
  // Owns a new buffer of `size` bytes (null when there is no memory).
  explicit raw_data(uint32_t size) : buffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size]), owned_(true) {
    if (buffer != nullptr) length = capacity = size;
  }
  raw_data(const raw_data&) = delete;
  raw_data& operator=(const raw_data&) = delete;
  virtual ~raw_data() {
    if (owned_) delete[] buffer;
  }

  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t offset = 0;
  uint32_t capacity = 0;

 protected:
  // For blocks whose bytes live elsewhere: the buffer is the subclass's.
  raw_data() = default;

 private:
  bool owned_ = false;
};

class file_backup_raw_data_factory {
 public:
  virtual ~file_backup_raw_data_factory() = default;
  // A block of `size` bytes, all of them valid, owned by the caller; null
  // when there is no memory.
  virtual raw_data* CreateRawData(uint32_t size) {
    raw_data* data = new (std::nothrow) raw_data(size);
    if (data != nullptr && data->buffer == nullptr) {
      delete data;
      return nullptr;
    }
    return data;
  }
};

// One chunk being written; deleting it ends the chunk.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
 public:
  // Hands over the valid bytes. A stream that keeps the block sets `data`
  // to null; otherwise it stays the caller's.
  virtual void Write(raw_data*& data) = 0;
};

// The producer's side: at most one stream is open at a time.
class file_backup_writer : public virtual file_object {
 public:
  // A new chunk of `kind`, owned by the caller; null with the error set.
  virtual file_backup_stream* CreateStream(uint8_t kind) = 0;
};

class FileWriter : public file_backup_writer {
 public:
  // Ends the whole chunk stream.
  virtual void Close() = 0;
};

// A chunk as the consumer reads it: no size and no position, only reads.
class backup_chunk_file : public ri_file {
 public:
  void Seek(uint64_t) override {}
  uint64_t Tell(int64_t) override { return 0; }
  uint64_t SeekEnd(uint64_t) override { return 0; }
  uint64_t GetSize() override { return 0; }
  void Rewind() override {}
};

// The consumer's side.
class file_backup_reader : public virtual file_object {
 public:
  // The next chunk, owned by the caller, with its kind; null at the end of
  // the stream (no error) or on failure (error set). Deleting the chunk
  // before its end skips what is left of it.
  virtual ri_file* NextStream(uint8_t& kind) = 0;
};

class FileReader : public file_backup_reader {
 public:
  // Stops reading; a producer still writing learns it at its next chunk.
  virtual void Close() = 0;
};

// The caller's hooks into a copy. IsCanceled and OnError may be called from
// both threads of a copy.
class backup_callback {
 public:
  virtual ~backup_callback() = default;
  // Bytes of the current entry done so far.
  virtual void OnProgress(uint64_t position) = 0;
  virtual bool IsCanceled() { return false; }
  // kBackupGoOn: carry on as if nothing had failed.
  virtual int32_t OnError(const Common::Error& error, const char16_t* text) = 0;
};
constexpr int32_t kBackupGoOn = 2;

// The words of "BKUP" and "RSTR" after the code and its reserved word.
struct BackupEntryRequest {
  file_backup_writer* writer;
  backup_callback* callback;  // or null
  uint32_t flags;             // BackupFlags, producer side
};
struct RestoreEntryRequest {
  file_backup_reader* reader;
  backup_callback* callback;  // or null
  uint32_t flags;             // BackupFlags, consumer side
};

// "BKUP" to the directory holding the entry (null: the directory itself):
// the entry's chunks go into the writer.
struct BackupControlRequest {
  uint32_t code;
  uint32_t reserved;
  BackupEntryRequest backup;
  const file_identifier* entry;
};

// "RSTR" to a directory: every chunk of the reader becomes the entry `name`.
struct RestoreControlRequest {
  uint32_t code;
  uint32_t reserved;
  RestoreEntryRequest restore;
  const char16_t* name;
};

// "PDRN" to a directory: `name` is to take the place of `newName` once the
// directory can carry the rename out (at the next start of the system, say).
struct PendingRenameRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* newName;
};

// "SYNC" to a directory: kAsk only answers whether the directory can;
// kFileSystem puts every written byte of its file system on stable storage;
// kFolder does so for the folder `name` below it (null: the directory).
struct SyncRequest {
  enum What : uint32_t { kAsk = 0, kFileSystem = 1, kFolder = 2 };
  uint32_t code;
  uint32_t what;
  const char16_t* name;
};

// "RNBT" to a directory: each of `count` files takes the name `to[i]` from
// its spare name `from[i]`, both paths below the directory in one folder,
// as one batch: every file lands whole, then every spare name goes, then
// the names come, on the disk once the caller flushes. A cut leaves each
// file under its spare name, under its name or lost unnamed, never under
// two. `placed[i]` tells which took their names; the rest (a name already
// taken, a folder, two folders) stay as they were for the caller to
// rename one by one. A tree without the batch answers 0x4000E.
struct RenameBatchRequest {
  uint32_t code;
  uint32_t count;
  const char16_t* const* from;
  const char16_t* const* to;
  uint8_t* placed;
};

// "SXAT" to a directory: the extended attribute `attribute` (its full 8-bit
// name, "user.x") of the entry `name` takes the `size` bytes at `value`. A
// tree that keeps no extended attributes answers 0x4000E.
struct SetExtendedAttributeRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char* attribute;
  const void* value;
  uint64_t size;
};

// "SFTM" to an open file: its three times, as "STME" gives them to a
// directory. The times follow the code word at once, in 32-bit steps.
#pragma pack(push, 4)
struct SetFileTimesRequest {
  uint32_t code;
  uint64_t modification;
  uint64_t creation;
  uint64_t access;
};
#pragma pack(pop)
static_assert(sizeof(SetFileTimesRequest) == 28, "the times sit at 32-bit steps after the code");
