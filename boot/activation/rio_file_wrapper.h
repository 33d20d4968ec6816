#pragma once
// A read-write file the activation uses as its container without owning it:
// every call goes to the wrapped file, whose error then moves onto the
// wrapper, so the container's checks see the wrapped file's failures. The
// wrapped file stays the caller's and outlives the wrapper.
#include <cstdint>

#include "common/file.h"

namespace qir {

class RioFileWrapper : public rio_file {
 public:
  explicit RioFileWrapper(rio_file* wrapped) : wrapped_(wrapped) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void Control(void* request) override;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  void Flush() override;
  void SetSize(uint64_t size) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;
  // Position and size always reach the wrapped file, even past an error.
  void Rewind() override;
  uint64_t GetSize() override;
  void Seek(uint64_t position) override;
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;

 private:
  // False while the wrapper holds an error: the call is not made.
  bool Ready() const { return !HasError(); }
  void TakeOver() { ReplaceError(wrapped_->TakeError()); }

  rio_file* wrapped_;
};

}  // namespace qir
