/*
 * Keeps a run of consecutive disk sectors in a buffer and answers byte requests from it. Map
 * compares the requested sectors with the held ones and then reloads, answers directly, or extends
 * the run at one end or both, moving held bytes when room is short. The held run occupies valid_
 * bytes from start_ and begins at firstSector_; these three must change together.
 */
#include "component/sectoria/read_window.h"

#include <algorithm>
#include <cstring>

namespace DiskManagementEx {

uint32_t DiskReadWindow::CapacityFor(uint32_t size, uint32_t ss) noexcept {
  // Room for the worst alignment, in whole sectors. With 512-byte sectors, 51200 bytes starting
  // mid-sector touch 101 sectors, 513 bytes touch at most 2, and 514 bytes can touch 3, hence the
  // extra sector once r exceeds 1.
  const uint32_t r = size % ss;
  return size + ss - r + (r > 1 ? ss : 0);
}

DiskReadWindow::DiskReadWindow(const boost::shared_ptr<Fdisk::SimpleDisk>& disk, uint32_t size)
    : disk_(disk), capacity_(CapacityFor(size, disk->GetSectorSize())) {
  buffer_.resize(capacity_);
}

Common::Error DiskReadWindow::ReadInto(uint64_t first, uint64_t count, uint32_t index) {
  Common::Error done = disk_->IoOp(Fdisk::DiskOp::Read, first, buffer_.data() + index, count);
  if (done.Failed()) {
    // Callers may already have moved start_ or the held bytes, so a failed read empties the window
    // and the next Map reloads.
    valid_ = 0;
    return done;
  }
  return Common::Error();
}

Common::Error DiskReadWindow::Map(uint64_t byteOffset, uint64_t byteCount, const uint8_t*& data, uint32_t& length) {
  const uint64_t ss = disk_->GetSectorSize();
  const uint64_t F = byteOffset / ss;
  const uint32_t io = static_cast<uint32_t>(byteOffset % ss);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(byteCount, capacity_ - io));
  const uint64_t L = (byteOffset + (n == 0 ? 0 : n - 1)) / ss;
  uint8_t* const buf = buffer_.data();
  const uint64_t W = firstSector_;
  const uint64_t E = W + valid_ / ss;
  const uint64_t WL = E - 1;
  Common::Error failed;
  // The empty test must come first: with nothing held, WL is below W or wraps around.
  if (valid_ == 0 || F > WL || L < W) {
    // Reload: the request shares no sector with what is held.
    valid_ = 0;
    if ((failed = ReadInto(F, L - F + 1, 0)).Failed()) return failed;
    start_ = 0;
    valid_ = static_cast<uint32_t>((L - F + 1) * ss);
    firstSector_ = F;
    data = buf + io;
  } else if (W <= F && L <= WL) {
    data = buf + start_ + (F - W) * ss + io;
  } else if (W <= F) {
    // Forward: sectors follow the held ones.
    const uint32_t extra = static_cast<uint32_t>((L - WL) * ss);
    const uint32_t tailRoom = capacity_ - start_ - valid_;
    if (extra > tailRoom) {
      if (valid_ + extra > capacity_) {
        // Drops the lowest sectors, which the request does not need. With room for 4 sectors, 10
        // to 12 held and 12 to 14 wanted, sector 10 goes, 11 and 12 move to the front, and 13 and
        // 14 are read behind them.
        const uint32_t d = valid_ + extra - capacity_;
        start_ += d;
        valid_ -= d;
        firstSector_ += d / ss;
      }
      const uint32_t to = capacity_ - extra - valid_;
      std::memmove(buf + to, buf + start_, valid_);
      start_ = to;
    }
    if ((failed = ReadInto(E, L - WL, start_ + valid_)).Failed()) return failed;
    valid_ += extra;
    data = buf + start_ + (F - firstSector_) * ss + io;
  } else if (L <= WL) {
    // Backward: sectors precede the held ones.
    const uint32_t pre = static_cast<uint32_t>((W - F) * ss);
    if (pre > start_) {
      // Here the highest sectors are dropped instead; those up to L still fit, since the request
      // is no larger than the buffer.
      if (pre + valid_ > capacity_) valid_ = capacity_ - pre;
      std::memmove(buf + pre, buf + start_, valid_);
      start_ = 0;
    } else {
      start_ -= pre;
    }
    if ((failed = ReadInto(F, W - F, start_)).Failed()) return failed;
    valid_ += pre;
    firstSector_ = F;
    data = buf + start_ + io;
  } else {
    // Both ends: the whole request fits, nothing is dropped.
    const uint32_t pre = static_cast<uint32_t>((W - F) * ss);
    const uint32_t extra = static_cast<uint32_t>((L - WL) * ss);
    if (pre > start_) {
      std::memmove(buf + pre, buf + start_, valid_);
      start_ = 0;
    } else if (capacity_ - start_ - valid_ < extra) {
      // Moves the held bytes down just far enough for the sectors behind them, then start_ also
      // steps back by pre for those in front.
      const uint32_t shift = extra - (capacity_ - start_ - valid_);
      std::memmove(buf + start_ - shift, buf + start_, valid_);
      start_ = start_ - shift - pre;
    } else {
      start_ -= pre;
    }
    if ((failed = ReadInto(F, W - F, start_)).Failed()) return failed;
    valid_ += pre;
    firstSector_ = F;
    if ((failed = ReadInto(E, L - WL, start_ + valid_)).Failed()) return failed;
    valid_ += extra;
    data = buf + start_ + io;
  }
  length = n;
  return Common::Error();
}

}  // namespace DiskManagementEx
