#pragma once
// The local tree's own answers to the entry copy requests "BKUP" and
// "RSTR", and the file object over one extended attribute's value that
// carries the attributes (of a link itself, never of its target).
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/file.h"

class posix_dir;

// The outcome of a "BKUP" or "RSTR" request to `dir`. "The operation is not
// supported." sends the caller the generic way.
Common::Error PosixEntryRequest(posix_dir& dir, void* request);

// The value of the attribute `name` of the entry at `path`; read in one
// call of at most the buffer's size, written whole by each Write.
class XAttrStream : public rio_file {
 public:
  XAttrStream(std::string path, std::string name);

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  void Flush() override {}
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  void SetSize(uint64_t size) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;

  // The value's length; -1 when it cannot be read.
  int64_t ValueSize() const noexcept { return size_; }

 private:
  void Unsupported(uint64_t lineTag);

  std::string path_;
  std::string name_;
  uint64_t position_ = 0;
  int64_t size_;
};
