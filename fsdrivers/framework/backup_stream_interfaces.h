#pragma once
// What the driver loops see of the file-level backup stream engine: the
// sinks that take backup pieces, their buffers, the progress object and the
// source of recorded streams. The engine implements them.
#include <cstdint>

#include "common/file.h"

class FileBackupBuffer {
 public:
  virtual ~FileBackupBuffer() = default;
  uint8_t* start = nullptr;
  uint32_t length = 0;  // bytes that count
  uint32_t offset = 0;  // the data begin at start + offset
};

class FileBackupSink : public virtual file_object {
 public:
  // A buffer of at least `size` bytes from the sink's provider.
  virtual FileBackupBuffer* AllocateBuffer(uint32_t size) = 0;
  // Takes one piece; a sink that keeps the buffer sets *holder to null.
  virtual void Write(FileBackupBuffer** holder) = 0;
};

class FileBackupSinkFactory : public virtual file_object {
 public:
  // A new sink for pieces of `kind`, or null with the error recorded.
  virtual FileBackupSink* Create(uint8_t kind) = 0;
};

class FileBackupProgress {
 public:
  virtual ~FileBackupProgress() = default;
  virtual void Report(uint64_t totalBytes) = 0;
  virtual bool IsCancelled() = 0;
};

class FileRestoreSource : public virtual file_object {
 public:
  // The next recorded stream with its kind, owned by the caller; null at the
  // end, or on failure with the error recorded.
  virtual i_file* NextStream(uint8_t& kind) = 0;
};
