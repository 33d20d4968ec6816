#pragma once
// One byte stream between exactly two threads, cut into pieces by the
// writer's closes, through a bounded buffer of its own: the writer runs
// ahead of the reader by up to the buffer's size, so a piece of a few
// bytes costs no hand-over between the threads, and each side sleeps only
// when the buffer is full or empty (and is woken when a good part of it
// has changed, not at every byte).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Fdisk {
namespace Files {

class RendezvousPipe {
 public:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;
  static constexpr uint32_t kDefaultCapacity = 1u << 20;

  explicit RendezvousPipe(uint32_t capacity = kDefaultCapacity);
  RendezvousPipe(const RendezvousPipe&) = delete;
  RendezvousPipe& operator=(const RendezvousPipe&) = delete;

  // kWrite moves `length` bytes from `buffer` into the current piece, kRead
  // from the current piece into `buffer`. 1 when all of them moved; 0 when
  // the piece ended first (kRead: the writer closed it; kWrite: the reader
  // closed it, or gave up); `count` is what moved.
  int Transfer(int direction, void* buffer, uint32_t length, uint32_t& count);
  // Ends the current piece on this side. The writer's close ends it where
  // it stands; the reader's drops what is left of it, and the writer's
  // next transfer (or close) of that piece sees it.
  void Close(int direction);
  // The reader is done with every piece: what is buffered goes, and every
  // transfer of the writer from now on answers 0.
  void Abandon();
  // From now on the writer never waits: the buffer grows to hold what it
  // is given (std::bad_alloc when it cannot). For a writer that runs to its
  // end before the reader starts, on the same thread.
  void GrowWithoutWaiting();

 private:
  uint32_t Available() const noexcept;
  uint32_t Threshold(uint32_t wanted) const noexcept;
  // Room for `more` bytes beyond those held; the lock is held.
  void Grow(uint32_t more);

  std::mutex lock_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  uint32_t capacity_;
  std::unique_ptr<uint8_t[]> ring_;
  uint64_t written_ = 0;  // bytes ever put in
  uint64_t read_ = 0;     // bytes ever taken out
  // Where the writer closed a piece, as counts of bytes written, in order.
  std::deque<uint64_t> ends_;
  // The reader closed the piece the writer is still in.
  bool readerClosed_ = false;
  bool abandoned_ = false;
  bool growing_ = false;
  // What a sleeping side waits for (0: not waiting).
  uint32_t readerWants_ = 0;
  uint32_t writerWants_ = 0;
};

}  // namespace Files
}  // namespace Fdisk
