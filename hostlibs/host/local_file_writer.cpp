#include "hostlibs/host/local_file_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Host {
namespace {

constexpr size_t kPiece = 2u << 20;
// Reads through the driver go straight into memory aligned to the sectors
// (the pieces are mapped pages).
constexpr size_t kAlign = 4096;

// 0 or the errno.
int WriteAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// One piece in flight on its own thread, written while the next is read.
class PieceWriter {
 public:
  PieceWriter(int fd, bool startWriteback) : fd_(fd), startWriteback_(startWriteback), thread_([this] { Run(); }) {}
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  ~PieceWriter() { Finish(); }

  // Waits for the piece before, then hands this one; the first error so far.
  int Hand(const char* data, size_t size, uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    if (error_ != 0) return error_;
    data_ = data;
    size_ = size;
    offset_ = offset;
    busy_ = true;
    work_.notify_one();
    return 0;
  }

  // Waits for the last piece and ends the thread; the first error.
  int Finish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return !busy_; });
      stop_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;
      lock.unlock();
      int e = WriteAt(fd_, data_, size_, offset_);
      // Started for the disk now rather than at the barrier; while the
      // disk's queue is full this thread waits here, not the reads. A file
      // system that refuses leaves the piece to the barrier.
      if (e == 0 && startWriteback_ &&
          sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(size_), SYNC_FILE_RANGE_WRITE) != 0 &&
          errno == EIO)
        e = EIO;
      lock.lock();
      if (error_ == 0) error_ = e;
      busy_ = false;
      idle_.notify_one();
    }
  }

  const int fd_;
  const bool startWriteback_;
  std::mutex mutex_;
  std::condition_variable work_, idle_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  uint64_t offset_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;
};

// Mapped for the one file and given back whole after it: no heap stays
// grown by pieces this large.
struct Unmap {
  void operator()(char* p) const { munmap(p, kPiece); }
};
using Piece = std::unique_ptr<char, Unmap>;

Piece NewPiece() {
  void* p = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return Piece(p == MAP_FAILED ? nullptr : static_cast<char*>(p));
}

LocalWrite AsRead(int fd, const SourceRead& read) {
  LocalWrite result;
  alignas(kAlign) char buffer[65536];
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (!read(buffer, sizeof buffer, got)) {
      result.readFailed = true;
      return result;
    }
    if (got == 0) return result;
    result.error = WriteAt(fd, buffer, got, offset);
    if (result.error != 0) return result;
    offset += got;
  }
}

}  // namespace

LocalWrite WriteLocalFile(int fd, uint64_t sizeHint, bool startWriteback, const SourceRead& read) {
  // Left to the page cache, a copy has no disk to wait for, and a second
  // thread only costs: each byte written from a piece another core just
  // filled, out of pages faulted in for the one file, took nearly twice the
  // processor time of reading and writing a buffer that stays in the core's
  // cache.
  if (sizeHint < kPipelinedWriteFrom || !startWriteback) return AsRead(fd, read);
  Piece pieces[2] = {NewPiece(), NewPiece()};
  if (!pieces[0] || !pieces[1]) return AsRead(fd, read);
  std::unique_ptr<PieceWriter> writer;
  try {
    writer = std::make_unique<PieceWriter>(fd, startWriteback);
  } catch (const std::system_error&) {
    return AsRead(fd, read);
  }
  LocalWrite result;
  uint64_t offset = 0;
  for (int current = 0;; current ^= 1) {
    size_t got = 0;
    if (!read(pieces[current].get(), kPiece, got)) {
      result.readFailed = true;
      break;
    }
    if (got == 0) break;
    result.error = writer->Hand(pieces[current].get(), got, offset);
    if (result.error != 0) break;
    offset += got;
  }
  const int last = writer->Finish();
  if (result.error == 0) result.error = last;
  return result;
}

}  // namespace Host
