#pragma once
// File abstraction bases. Every file-like object keeps a sticky last error:
// operations never throw, do nothing while an error is recorded, and the
// caller looks at the error after a sequence of calls.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

// File-facility codes used by the runtime.
namespace Common {
constexpr uint32_t kErrFileRead = 0x40001;
constexpr uint32_t kErrFileEnd = 0x40002;
constexpr uint32_t kErrFileWrite = 0x40003;
constexpr uint32_t kErrDiskFull = 0x40004;
constexpr uint32_t kErrFileSeek = 0x40005;
constexpr uint32_t kErrNoMemory = 0x40006;
constexpr uint32_t kErrFileOpen = 0x40007;
constexpr uint32_t kErrFileDelete = 0x40008;
constexpr uint32_t kErrFileCreate = 0x4000A;
constexpr uint32_t kErrReadOnly = 0x4000C;
constexpr uint32_t kErrFileCorrupted = 0x4000D;
constexpr uint32_t kErrNotSupported = 0x4000E;
constexpr uint32_t kErrCanceled = 0x4000F;
constexpr uint32_t kErrFileNotFound = 0x40011;
constexpr uint32_t kErrFileExists = 0x40013;

// Builds the error of a file-facility code with its message-table text.
Error FileError(uint64_t lineTag, uint32_t code) noexcept;
}  // namespace Common

class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object() = default;

  // A request whose first four bytes are a four-character code in reading
  // order; the default does not support any.
  virtual void Control(void* request);

  const Common::Error& LastError() const noexcept { return lastError_; }
  bool HasError() const noexcept { return lastError_.Failed(); }
  // Moves the last error out and leaves no error behind.
  Common::Error TakeError() noexcept;
  // Records `e` unless an error is already recorded.
  void SetError(const Common::Error& e) noexcept;
  // Replaces whatever is recorded (wrappers passing another object's error on).
  void ReplaceError(const Common::Error& e) noexcept { lastError_ = e; }

 protected:
  void SetNotSupported(uint64_t lineTag) noexcept;

 private:
  Common::Error lastError_;
};

class i_file : public virtual file_object {
 public:
  virtual void Read(void* buffer, uint32_t size, uint32_t& count) = 0;
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual uint64_t GetSize() = 0;
};

class si_file : public i_file, public virtual sized_file {};

class raccess_file : public virtual sized_file {
 public:
  void Rewind() override { Seek(0); }
  // Keeps the position where it was.
  uint64_t GetSize() override;
  virtual void Seek(uint64_t position) = 0;
  // Moves by `offset` from the current position; 0 only reports it.
  virtual uint64_t Tell(int64_t offset) = 0;
  virtual uint64_t SeekEnd(uint64_t offset) = 0;
  virtual void Unlock(uint64_t offset, uint64_t length);
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
};

class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, uint32_t size, uint32_t& count) = 0;
  virtual void Flush() {}
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void SetSize(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// A directory of a file tree; its files and directories may be changed.
class rio_dir : public virtual file_object {
 public:
  // The directory at `path` below this one, or null with the error
  // recorded when there is none. The path goes to the tree as it is.
  virtual std::unique_ptr<rio_dir> OpenDirectory(const std::u16string& path) = 0;
};
