/*
 * Serves reads and writes from one byte vector whose length is the file's size. Writes never grow
 * it, so space past the end needs a successful Extend first. Accepted writes are counted and, if
 * asked for, logged; barriers record their position in that log, which shows the order of the two.
 */
#pragma once
// A special file over bytes in memory, every write logged; the HFS+
// driver's journaled special file replaces it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "fsdrivers/hfsplus/special_file.h"

namespace fakes {

class FakeHfsPlusSpecialFile : public hfsplus::SpecialFile {
 public:
  struct LoggedWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  explicit FakeHfsPlusSpecialFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  uint64_t GetSize() const override { return bytes_.size(); }
  void Read(void* buffer, uint64_t offset, uint32_t length) override {
    // Subtracting avoids overflow in offset + length: with 100 bytes, offset 90 admits length 10
    // but not 11.
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    std::memcpy(buffer, bytes_.data() + offset, length);
  }
  void Write(const void* buffer, uint64_t offset, uint32_t length) override {
    // Both checks precede the copy, so a refused write leaves bytes, log and count unchanged.
    if (readOnly) throw Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
    std::memcpy(bytes_.data() + offset, buffer, length);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (logWrites) log.push_back(LoggedWrite{offset, std::vector<uint8_t>(p, p + length)});
    ++writes;
  }
  bool Extend(uint64_t size) override {
    if (size > limit) return false;
    // A smaller size succeeds without shrinking; new bytes are zero.
    if (size > bytes_.size()) bytes_.resize(size, 0);
    return true;
  }
  void Barrier() override {
    ++barriers;
    // A value of 2 means log[0] and log[1] preceded this barrier; while logWrites is off the
    // position stays put.
    barrierAt.push_back(log.size());
  }
  bool IsReadOnly() const override { return readOnly; }

  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  bool readOnly = false;
  bool logWrites = false;
  uint64_t limit = UINT64_MAX;
  uint32_t writes = 0, barriers = 0;
  std::vector<LoggedWrite> log;
  std::vector<size_t> barrierAt;  // the log size at each barrier

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace fakes
