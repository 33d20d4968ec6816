#include "filecopy/rendezvous_pipe.h"

#include <algorithm>
#include <cstring>

namespace Fdisk {
namespace Files {

int RendezvousPipe::Transfer(int direction, void* buffer, uint32_t length, uint32_t& count) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t left = length;
  lock_.Lock();
  while (pending_ != nullptr) {
    Request* peer = pending_;
    if (!peer->open) {
      // The peer closed and waits for that to be seen.
      pending_ = nullptr;
      Peer(direction).Post();
      lock_.Unlock();
      count = length - left;
      return 0;
    }
    const uint32_t n = std::min(peer->remaining, left);
    if (n != 0) {
      if (direction == kWrite)
        std::memcpy(peer->position, at, n);
      else
        std::memcpy(at, peer->position, n);
    }
    peer->position += n;
    peer->remaining -= n;
    at += n;
    left -= n;
    if (left == 0) {
      if (peer->remaining == 0) {
        pending_ = nullptr;
        Peer(direction).Post();
      }
      lock_.Unlock();
      count = length;
      return 1;
    }
    // The peer's request is done and this one is not.
    pending_ = nullptr;
    Peer(direction).Post();
  }
  Request own{at, left, true};
  pending_ = &own;
  lock_.Unlock();
  Own(direction).Wait();
  // The peer took the descriptor out of pending before it posted.
  count = length - own.remaining;
  return own.open ? 1 : 0;
}

void RendezvousPipe::Close(int direction) {
  lock_.Lock();
  if (pending_ == nullptr) {
    Request closed{nullptr, 0, false};
    pending_ = &closed;
    lock_.Unlock();
    Own(direction).Wait();
    return;
  }
  pending_->open = false;
  pending_ = nullptr;
  Peer(direction).Post();
  lock_.Unlock();
}

}  // namespace Files
}  // namespace Fdisk
