#pragma once
// The local archive of one entry's backup: the pieces a file-system driver
// hands out, kept as its streams, one per run of pieces of one kind. The
// file starts with an 8-byte mark; each stream is a 4-byte kind and an
// 8-byte length (little-endian) followed by that many bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "filecopy/backup_stream.h"

namespace Host {

// Writes the streams into an open file descriptor it does not own.
class ArchiveWriter : public file_backup_writer {
 public:
  explicit ArchiveWriter(int fd) noexcept : fd_(fd) {}
  file_backup_stream* CreateStream(uint8_t kind) override;
  // Ends the last stream and makes the file durable; false with the reason.
  bool Finish(std::string& why);
  // The local reason of a failed write, empty when none failed here.
  const std::string& Reason() const noexcept { return why_; }

 private:
  class Sink;
  bool Append(const void* bytes, size_t size);
  bool EndStream();

  int fd_;
  uint64_t at_ = 0;
  uint64_t streamAt_ = 0;  // where the open stream's length lies
  uint64_t streamLength_ = 0;
  bool open_ = false;
  std::string why_;
};

// Hands the streams of an archive out again. Open checks the whole layout
// before any stream is given: the mark, every header whole, every stream
// inside the file and nothing after the last.
class ArchiveReader : public file_backup_reader {
 public:
  ArchiveReader() = default;
  ~ArchiveReader() override;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  bool Open(const std::string& path, std::string& why);
  ri_file* NextStream(uint8_t& kind) override;
  size_t StreamCount() const noexcept { return streams_.size(); }

 private:
  struct Stream {
    uint8_t kind;
    uint64_t at, length;
  };
  int fd_ = -1;
  std::vector<Stream> streams_;
  size_t next_ = 0;
};

}  // namespace Host
