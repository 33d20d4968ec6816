#include "filecopy/rendezvous_pipe.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Fdisk {
namespace Files {

RendezvousPipe::RendezvousPipe(uint32_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), ring_(new uint8_t[capacity_]) {}

uint32_t RendezvousPipe::Available() const noexcept {
  return static_cast<uint32_t>((ends_.empty() ? written_ : ends_.front()) - read_);
}

// A sleeping side is woken once this much is there for it: what it still
// wants, but no more than half the buffer, so the two take turns in large
// steps.
uint32_t RendezvousPipe::Threshold(uint32_t wanted) const noexcept {
  return std::max<uint32_t>(1, std::min(wanted, capacity_ / 2));
}

int RendezvousPipe::Transfer(int direction, void* buffer, uint32_t length, uint32_t& count) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t left = length;
  std::unique_lock<std::mutex> hold(lock_);
  if (direction == kWrite) {
    for (;;) {
      if (abandoned_ || readerClosed_) {
        // The reader's close is seen once: the writer's next piece is new.
        readerClosed_ = false;
        count = length - left;
        return 0;
      }
      if (left == 0) break;
      const uint32_t space = capacity_ - static_cast<uint32_t>(written_ - read_);
      if (space < left && growing_) {
        Grow(left);
        continue;
      }
      if (space == 0) {
        writerWants_ = Threshold(left);
        writable_.wait(hold);
        writerWants_ = 0;
        continue;
      }
      const uint32_t n = std::min(space, left);
      const uint32_t from = static_cast<uint32_t>(written_ % capacity_);
      const uint32_t first = std::min(n, capacity_ - from);
      std::memcpy(ring_.get() + from, at, first);
      std::memcpy(ring_.get(), at + first, n - first);
      written_ += n;
      at += n;
      left -= n;
      if (readerWants_ != 0 && Available() >= readerWants_) readable_.notify_one();
    }
    count = length;
    return 1;
  }
  for (;;) {
    if (abandoned_) {
      count = length - left;
      return 0;
    }
    const uint32_t available = Available();
    if (available != 0 && left != 0) {
      const uint32_t n = std::min(available, left);
      const uint32_t from = static_cast<uint32_t>(read_ % capacity_);
      const uint32_t first = std::min(n, capacity_ - from);
      std::memcpy(at, ring_.get() + from, first);
      std::memcpy(at + first, ring_.get(), n - first);
      read_ += n;
      at += n;
      left -= n;
      if (writerWants_ != 0 && capacity_ - (written_ - read_) >= writerWants_) writable_.notify_one();
      continue;
    }
    if (left == 0) {
      count = length;
      return 1;
    }
    if (!ends_.empty() && ends_.front() == read_) {
      ends_.pop_front();
      count = length - left;
      return 0;
    }
    readerWants_ = Threshold(left);
    readable_.wait(hold);
    readerWants_ = 0;
  }
}

void RendezvousPipe::Close(int direction) {
  std::lock_guard<std::mutex> hold(lock_);
  if (direction == kWrite) {
    if (abandoned_) return;
    if (readerClosed_) {
      // The reader ended this piece already: nothing of it is left to end.
      readerClosed_ = false;
      return;
    }
    ends_.push_back(written_);
    if (readerWants_ != 0) readable_.notify_one();
    return;
  }
  if (!ends_.empty()) {
    // The writer is past this piece: it goes up to and with its end.
    read_ = ends_.front();
    ends_.pop_front();
  } else {
    read_ = written_;
    readerClosed_ = true;
  }
  if (writerWants_ != 0) writable_.notify_one();
}

void RendezvousPipe::GrowWithoutWaiting() {
  std::lock_guard<std::mutex> hold(lock_);
  growing_ = true;
}

void RendezvousPipe::Grow(uint32_t more) {
  const uint64_t held = written_ - read_;
  const uint64_t size = std::max<uint64_t>(2ull * capacity_, held + more);
  if (size > UINT32_MAX) throw std::bad_alloc();
  std::unique_ptr<uint8_t[]> ring(new uint8_t[size]);
  // Each byte keeps its place as its count modulo the new size.
  for (uint64_t at = read_; at < written_;) {
    const uint64_t from = at % capacity_, to = at % size;
    const uint64_t n = std::min({written_ - at, capacity_ - from, size - to});
    std::memcpy(ring.get() + to, ring_.get() + from, n);
    at += n;
  }
  ring_ = std::move(ring);
  capacity_ = static_cast<uint32_t>(size);
}

void RendezvousPipe::Abandon() {
  std::lock_guard<std::mutex> hold(lock_);
  abandoned_ = true;
  readerClosed_ = false;
  ends_.clear();
  read_ = written_;
  writable_.notify_one();
}

}  // namespace Files
}  // namespace Fdisk
