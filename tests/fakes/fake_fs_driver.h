#pragma once
// Test drivers over an image file (the real FAT, NTFS and ReFS drivers
// replace them): a driver of the framework's base that knows no format, so
// that the block cache, flushing and control requests can be driven
// directly, with the image's request log counting every device call.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/file_system_driver.h"
#include "tests/support/file_simple_disk.h"

namespace TestFakes {

class TestDriver : public FileSystemDriver {
 public:
  TestDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
             const char* name = "TESTFS")
      : FileSystemDriver(device, firstSector, sectorCount, cacheKey), name_(name) {}

  const char* GetFileSystemName() override { return name_; }
  // The tree adaptors open directories; this driver has none.
  rio_dir* OpenRoot() override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  rio_dir* OpenDirectory(const char16_t*) override {
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  }

  void GetSpaceInfo(uint64_t*, uint64_t*, uint64_t*) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  void GetVolumeLabel(char16_t*, uint32_t) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  int32_t CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  DirectoryObject* OpenDirectoryObject(uint64_t) override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }

  // Files the driver would flush first; counted.
  int openFileFlushes = 0;

 protected:
  void FlushOpenFiles() override { ++openFileFlushes; }

 private:
  const char* name_;
};

// Drivers are counted handlers: they go at their last release.
struct DriverReleaser {
  void operator()(FileSystemDriver* d) const noexcept {
    d->AddRef();
    d->Release();
  }
};
using DriverPtr = std::unique_ptr<TestDriver, DriverReleaser>;

// Counts the requests of one kind in a device's log.
inline size_t CountRequests(const TestSupport::FileSimpleDisk& disk, Fdisk::DiskOp op) {
  size_t n = 0;
  for (const auto& r : disk.Requests()) n += r.op == op ? 1 : 0;
  return n;
}

}  // namespace TestFakes

// ---- scripted backup and restore objects, sinks and sources

#include <pthread.h>

#include <thread>

#include "fsdrivers/framework/backup_objects.h"
#include "filecopy/backup_stream.h"

namespace TestFakes {

// Whether another thread could take `m` right now.
inline bool FreeForOthers(Common::Mutex& m) {
  bool free = false;
  std::thread probe([&] {
    if (pthread_mutex_trylock(m.Native()) == 0) {
      free = true;
      pthread_mutex_unlock(m.Native());
    }
  });
  probe.join();
  return free;
}

struct Piece {
  uint32_t kind;
  std::string bytes;
  // The object first announces a size too small by this much.
  uint32_t shortBy = 0;
};

// Hands out its pieces in order; checks that the caller holds the mutex.
class ScriptedBackupObject : public FileSystemDriver::BackupObject {
 public:
  ScriptedBackupObject(std::vector<Piece> pieces, Common::Mutex* mutex, int* live = nullptr)
      : pieces_(std::move(pieces)), mutex_(mutex), live_(live) {
    if (live_) ++*live_;
    Announce();
  }
  ~ScriptedBackupObject() override {
    if (live_) --*live_;
  }
  uint32_t Read(void* buffer) override {
    if (mutex_ && FreeForOthers(*mutex_)) unlockedReads++;
    const Piece& p = pieces_[next_];
    if (size < p.bytes.size()) {
      size = static_cast<uint32_t>(p.bytes.size());
      return 0;
    }
    if (reinterpret_cast<uintptr_t>(buffer) % alignment != 0) misaligned++;
    std::memcpy(buffer, p.bytes.data(), p.bytes.size());
    ++next_;
    Announce();
    return static_cast<uint32_t>(p.bytes.size());
  }
  // Answers 0 for ever without changing anything.
  bool stuck = false;
  int unlockedReads = 0;
  int misaligned = 0;

 private:
  void Announce() {
    if (next_ >= pieces_.size()) {
      kind = 0;
      return;
    }
    const Piece& p = pieces_[next_];
    kind = p.kind;
    size = static_cast<uint32_t>(p.bytes.size()) - p.shortBy;
    alignment = 8;
  }
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  Common::Mutex* mutex_;
  int* live_;
};

class StuckBackupObject : public FileSystemDriver::BackupObject {
 public:
  StuckBackupObject() { kind = 2; }
  uint32_t Read(void*) override { return 0; }
};

class VectorBuffer : public raw_data {
 public:
  explicit VectorBuffer(uint32_t size) : storage(size + 1) { buffer = storage.data() + 1; }  // start deliberately odd
  std::vector<uint8_t> storage;
};

// Logs "kind:bytes" per piece; checks that the mutex is free while it works.
class RecordingSinks : public file_backup_writer {
 public:
  class Sink : public file_backup_stream {
   public:
    Sink(RecordingSinks& owner, uint8_t kind) : owner_(owner), kind_(kind) { ++owner_.liveSinks; }
    ~Sink() override { --owner_.liveSinks; }
    raw_data* CreateRawData(uint32_t size) override { return new VectorBuffer(size); }
    void Write(raw_data*& holder) override {
      if (owner_.mutex && !FreeForOthers(*owner_.mutex)) owner_.lockedCalls++;
      raw_data* b = holder;
      owner_.log.push_back(std::to_string(kind_) + ":" +
                           std::string(reinterpret_cast<const char*>(b->buffer + b->offset), b->length));
      if (owner_.failAfter >= 0 && static_cast<int>(owner_.log.size()) > owner_.failAfter)
        SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    }

   private:
    RecordingSinks& owner_;
    uint8_t kind_;
  };
  file_backup_stream* CreateStream(uint8_t kind) override {
    sinkKinds.push_back(kind);
    if (refuse) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
      return nullptr;
    }
    return new Sink(*this, kind);
  }
  std::vector<std::string> log;
  std::vector<uint8_t> sinkKinds;
  int liveSinks = 0;
  int lockedCalls = 0;
  int failAfter = -1;
  bool refuse = false;
  Common::Mutex* mutex = nullptr;
};

class CountingProgress : public backup_callback {
 public:
  void OnProgress(uint64_t total) override { totals.push_back(total); }
  bool IsCanceled() override { return cancelAfter >= 0 && static_cast<int>(totals.size()) >= cancelAfter; }
  int32_t OnError(const Common::Error&, const char16_t*) override { return 0; }
  std::vector<uint64_t> totals;
  int cancelAfter = -1;
};

// One recorded stream, read in chunks of at most `chunk` bytes.
class MemoryStream : public backup_chunk_file {
 public:
  MemoryStream(std::string data, uint32_t chunk, bool failing) : data_(std::move(data)), chunk_(chunk), failing_(failing) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (failing_) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
      return;
    }
    count = static_cast<uint32_t>(std::min<size_t>({size, chunk_, data_.size() - at_}));
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
  }

 private:
  std::string data_;
  uint32_t chunk_;
  bool failing_;
  size_t at_ = 0;
};

struct Recorded {
  uint8_t kind;
  std::string data;
  bool failing = false;
};

class ScriptedSource : public file_backup_reader {
 public:
  explicit ScriptedSource(std::vector<Recorded> streams, uint32_t chunk = 4) : streams_(std::move(streams)), chunk_(chunk) {}
  ri_file* NextStream(uint8_t& kind) override {
    if (next_ >= streams_.size()) {
      if (failAtEnd) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
      return nullptr;
    }
    const Recorded& r = streams_[next_++];
    kind = r.kind;
    return new MemoryStream(r.data, chunk_, r.failing);
  }
  bool failAtEnd = false;

 private:
  std::vector<Recorded> streams_;
  size_t next_ = 0;
  uint32_t chunk_;
};

// Logs "kind:bytes" per Write.
class RecordingRestoreObject : public FileSystemDriver::RestoreObject {
 public:
  RecordingRestoreObject(std::vector<std::string>& log, int& live) : log_(log), live_(live) { ++live_; }
  ~RecordingRestoreObject() override { --live_; }
  uint32_t Write(uint32_t kind, const void* data, uint32_t size) override {
    log_.push_back(std::to_string(kind) + ":" + std::string(static_cast<const char*>(data), size));
    return size;
  }

 private:
  std::vector<std::string>& log_;
  int& live_;
};

}  // namespace TestFakes
