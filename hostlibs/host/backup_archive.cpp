#include "hostlibs/host/backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"

namespace Host {
namespace {

constexpr char kMark[8] = {'C', 'V', 'B', 'K', 'A', 'R', 'C', '1'};
constexpr uint32_t kStreamHead = 12;

bool ReadAt(int fd, void* buffer, size_t size, uint64_t at) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One stream of the archive, read where it lies.
class ArchiveStream : public backup_chunk_file {
 public:
  ArchiveStream(int fd, uint64_t at, uint64_t length) noexcept : fd_(fd), at_(at), left_(length) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
    if (n == 0) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return;
    }
    if (!ReadAt(fd_, buffer, n, at_)) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
      return;
    }
    at_ += n;
    left_ -= n;
    count = n;
  }

 private:
  int fd_;
  uint64_t at_, left_;
};

}  // namespace

class ArchiveWriter::Sink : public file_backup_stream {
 public:
  explicit Sink(ArchiveWriter& owner) noexcept : owner_(owner) {}
  void Write(raw_data*& holder) override {
    const raw_data* b = holder;
    if (!b || HasError()) return;
    if (!owner_.Append(b->buffer + b->offset, b->length)) {
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
      return;
    }
    owner_.streamLength_ += b->length;
  }

 private:
  ArchiveWriter& owner_;
};

bool ArchiveWriter::Append(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why_ = std::strerror(errno);
      return false;
    }
    p += n;
    at_ += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The open stream's length goes into its header.
bool ArchiveWriter::EndStream() {
  if (!open_) return true;
  uint8_t length[8];
  Common::PutLE64(length, streamLength_);
  if (pwrite(fd_, length, sizeof length, static_cast<off_t>(streamAt_)) != static_cast<ssize_t>(sizeof length)) {
    why_ = std::strerror(errno ? errno : EIO);
    return false;
  }
  open_ = false;
  return true;
}

file_backup_stream* ArchiveWriter::CreateStream(uint8_t kind) {
  if (at_ == 0 && !Append(kMark, sizeof kMark)) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return nullptr;
  }
  if (!EndStream()) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return nullptr;
  }
  uint8_t head[kStreamHead] = {};
  Common::PutLE32(head, kind);
  streamAt_ = at_ + 4;
  streamLength_ = 0;
  if (!Append(head, sizeof head)) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return nullptr;
  }
  open_ = true;
  auto* sink = new (std::nothrow) Sink(*this);
  if (!sink) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return sink;
}

bool ArchiveWriter::Finish(std::string& why) {
  if ((at_ == 0 && !Append(kMark, sizeof kMark)) || !EndStream() || fsync(fd_) != 0) {
    why = why_.empty() ? std::strerror(errno) : why_;
    return false;
  }
  return true;
}

ArchiveReader::~ArchiveReader() {
  if (fd_ >= 0) close(fd_);
}

bool ArchiveReader::Open(const std::string& path, std::string& why) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char mark[sizeof kMark];
  if (size < sizeof kMark || !ReadAt(fd_, mark, sizeof mark, 0) || std::memcmp(mark, kMark, sizeof kMark) != 0) {
    why = "not a backup archive";
    return false;
  }
  for (uint64_t at = sizeof kMark; at < size;) {
    uint8_t head[kStreamHead];
    if (size - at < kStreamHead || !ReadAt(fd_, head, sizeof head, at)) {
      why = "the archive ends inside a stream header at byte " + std::to_string(at);
      return false;
    }
    const uint32_t kind = Common::GetLE32(head);
    const uint64_t length = Common::GetLE64(head + 4);
    at += kStreamHead;
    if (kind == 0 || kind > 0xFF) {
      why = "a stream of unknown kind " + std::to_string(kind) + " at byte " + std::to_string(at - kStreamHead);
      return false;
    }
    if (length > size - at) {
      why = "a stream at byte " + std::to_string(at - kStreamHead) + " runs past the archive's end";
      return false;
    }
    streams_.push_back({static_cast<uint8_t>(kind), at, length});
    at += length;
  }
  if (streams_.empty()) {
    why = "the archive holds no stream";
    return false;
  }
  return true;
}

ri_file* ArchiveReader::NextStream(uint8_t& kind) {
  if (next_ >= streams_.size()) return nullptr;
  const Stream& s = streams_[next_++];
  kind = s.kind;
  auto* stream = new (std::nothrow) ArchiveStream(fd_, s.at, s.length);
  if (!stream) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return stream;
}

}  // namespace Host
