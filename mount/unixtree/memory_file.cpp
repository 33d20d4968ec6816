#include "mount/unixtree/memory_file.h"

#include <cstring>
#include <new>
#include <string>

#include "common/line_tag.h"

namespace {

class MemoryFileImpl : public Common::MemoryFile {
 public:
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || size == 0 || position_ >= contents_.size()) return;
    const uint64_t left = contents_.size() - position_;
    const uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
    memcpy(buffer, contents_.data() + position_, n);
    position_ += n;
    count = n;
  }

  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || size == 0 || position_ >= Mount::kMemoryFileLimit) return;
    const uint64_t room = Mount::kMemoryFileLimit - position_;
    const uint32_t n = room < size ? static_cast<uint32_t>(room) : size;
    const size_t end = static_cast<size_t>(position_ + n);
    try {
      if (contents_.size() < end) contents_.resize(end, '\0');
    } catch (const std::bad_alloc&) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
      return;
    }
    memcpy(&contents_[static_cast<size_t>(position_)], buffer, n);
    position_ += n;
    count = n;
  }

  void SetSize(uint64_t size) override {
    if (HasError() || size == contents_.size()) return;
    if (size > Mount::kMemoryFileLimit) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
      return;
    }
    try {
      contents_.resize(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    }
  }

  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = contents_.size() + offset; }
  uint64_t GetSize() override { return contents_.size(); }
  void Rewind() override { position_ = 0; }
  const uint8_t* Data() override {
    return contents_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(contents_.data());
  }

 private:
  std::string contents_;
  uint64_t position_ = 0;
};

}  // namespace

Common::MemoryFile* CreateMemoryFile() { return new MemoryFileImpl(); }
