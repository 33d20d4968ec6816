#pragma once
// One byte stream between exactly two threads with no buffer of its own:
// whichever side comes second copies straight between the two callers'
// buffers, and each side returns only when its whole request is served or
// the other side has closed.
#include <cstdint>

#include "common/mutex.h"
#include "common/thread.h"

namespace Fdisk {
namespace Files {

class RendezvousPipe {
 public:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  RendezvousPipe() = default;
  RendezvousPipe(const RendezvousPipe&) = delete;
  RendezvousPipe& operator=(const RendezvousPipe&) = delete;

  // kWrite moves `length` bytes from `buffer` to the reader, kRead from the
  // writer into `buffer`. 1 when all of them moved, 0 when the other side
  // closed first; `count` is what moved.
  int Transfer(int direction, void* buffer, uint32_t length, uint32_t& count);
  // Ends this side; returns once the other side has seen it.
  void Close(int direction);

 private:
  struct Request {
    uint8_t* position;
    uint32_t remaining;
    bool open;
  };
  Common::Semaphore& Own(int direction) noexcept { return direction == kWrite ? wakeWriter_ : wakeReader_; }
  Common::Semaphore& Peer(int direction) noexcept { return direction == kWrite ? wakeReader_ : wakeWriter_; }

  Common::Mutex lock_;
  Common::Semaphore wakeWriter_{0};
  Common::Semaphore wakeReader_{0};
  Request* pending_ = nullptr;
};

}  // namespace Files
}  // namespace Fdisk
