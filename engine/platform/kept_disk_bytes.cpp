/*
 * Answers sector reads from runs of bytes already known and asks the device only for the gaps
 * between them. A run is either kept, with age 0 and out of the limit's reach, or remembered, with
 * a rising age that puts it in byAge_ and its size in remembered_. Code that adds, cuts or removes
 * a remembered run must change pieces_, byAge_ and remembered_ together, since eviction trusts
 * byAge_ to lead to a live piece. Read and Note share gaps_ as scratch space and nothing here
 * locks, so calls on one object must come one at a time.
 */
#include "engine/platform/kept_disk_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace Fdisk {
namespace HeldBack {

void KeptDiskBytes::RememberReads(uint64_t bytes) {
  limit_ = bytes;
  while (remembered_ > limit_) Erase(pieces_.find(byAge_.begin()->second));
}

// The range must already be free: emplace leaves an existing piece at `first` alone, while the age
// and size would still be counted.
void KeptDiskBytes::Put(uint64_t first, std::vector<uint8_t> bytes, uint64_t age) {
  if (age != 0) {
    byAge_.emplace(age, first);
    remembered_ += bytes.size();
  }
  pieces_.emplace(first, Piece{std::move(bytes), age});
}

void KeptDiskBytes::Erase(std::map<uint64_t, Piece>::iterator it) {
  if (it->second.age != 0) {
    byAge_.erase(std::make_pair(it->second.age, it->first));
    remembered_ -= it->second.bytes.size();
  }
  pieces_.erase(it);
}

void KeptDiskBytes::Keep(uint64_t first, std::vector<uint8_t> bytes) {
  const uint64_t count = bytes.size() / sectorSize_;
  // With 512-byte sectors, 1300 bytes are refused whole rather than cut to two sectors. The last
  // test keeps first + count from wrapping.
  if (count == 0 || bytes.size() % sectorSize_ != 0 || count > UINT64_MAX - first) return;
  // A sector read twice holds the same bytes both times: the later stays.
  Drop(first, count);
  Put(first, std::move(bytes), 0);
}

void KeptDiskBytes::Remember(uint64_t first, const uint8_t* bytes, uint64_t count) {
  const uint64_t size = count * sectorSize_;
  // A run larger than the whole limit is not stored, which also keeps limit_ - size below from
  // wrapping. With a limit of 1000 and 300 new bytes, the oldest go until at most 700 remain.
  if (size == 0 || size > limit_) return;
  while (remembered_ > limit_ - size) Erase(pieces_.find(byAge_.begin()->second));
  Put(first, std::vector<uint8_t>(bytes, bytes + size), nextAge_++);
}

void KeptDiskBytes::FindGaps(uint64_t first, uint64_t end) {
  gaps_.clear();
  auto it = pieces_.upper_bound(first);
  // The piece before may begin ahead of `first` and still reach into the range. With sectors 10-13
  // and 20-23 known, [12, 22) starts at piece 10, moves `at` to 14, and yields the single gap (14,
  // 6).
  if (it != pieces_.begin()) --it;
  for (uint64_t at = first; at < end;) {
    while (it != pieces_.end() && it->first + SectorsOf(it->second) <= at) ++it;
    const uint64_t gapEnd = it == pieces_.end() ? end : std::min(end, std::max(at, it->first));
    if (gapEnd > at) {
      gaps_.emplace_back(at, gapEnd - at);
      at = gapEnd;
    } else {
      at = std::min<uint64_t>(end, it->first + SectorsOf(it->second));
    }
  }
}

Common::Error KeptDiskBytes::Read(SimpleDisk& device, uint64_t first, uint8_t* buffer, uint64_t count,
                                  bool remember) {
  if (limit_ == 0) remember = false;
  if (pieces_.empty() && !remember) return device.IoOp(DiskOp::Read, first, buffer, count);
  const uint64_t end = first + count;
  // What is known first, then the gaps from the disk, remembered once the
  // whole read holds (forgetting old pieces on the way would move the
  // walk's ground).
  auto it = pieces_.upper_bound(first);
  if (it != pieces_.begin()) --it;
  for (; it != pieces_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(first, it->first);
    const uint64_t to = std::min<uint64_t>(end, it->first + SectorsOf(it->second));
    // The piece stepped back to may end before `first`; without this, to - from would wrap.
    if (from >= to) continue;
    std::memcpy(buffer + (from - first) * sectorSize_, it->second.bytes.data() + (from - it->first) * sectorSize_,
                static_cast<size_t>((to - from) * sectorSize_));
  }
  FindGaps(first, end);
  for (const auto& gap : gaps_) {
    const Common::Error read =
        device.IoOp(DiskOp::Read, gap.first, buffer + (gap.first - first) * sectorSize_, gap.second);
    if (read.Failed()) return read;
  }
  // The bytes come from the caller's buffer, so evicting pieces here cannot harm them, and a
  // failed read above has remembered nothing.
  if (remember)
    for (const auto& gap : gaps_) Remember(gap.first, buffer + (gap.first - first) * sectorSize_, gap.second);
  return Common::NoError;
}

void KeptDiskBytes::Note(uint64_t first, const uint8_t* bytes, uint64_t count) {
  if (limit_ == 0 || count == 0 || count > UINT64_MAX - first) return;
  FindGaps(first, first + count);
  for (const auto& gap : gaps_) Remember(gap.first, bytes + (gap.first - first) * sectorSize_, gap.second);
}

void KeptDiskBytes::Drop(uint64_t first, uint64_t count) {
  if (pieces_.empty() || count == 0) return;
  // A range running past the top is cut off at UINT64_MAX instead of wrapping to a low sector.
  const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  auto it = pieces_.upper_bound(first);
  if (it != pieces_.begin()) --it;
  while (it != pieces_.end() && it->first < end) {
    const uint64_t pieceFirst = it->first;
    const uint64_t pieceEnd = pieceFirst + SectorsOf(it->second);
    if (pieceEnd <= first) {
      ++it;
      continue;
    }
    // What lies before and after the dropped sectors stays, as old as it was.
    const uint64_t age = it->second.age;
    // The bytes leave the piece before it is erased, so Erase cannot serve here: it would subtract
    // the size of an emptied vector. Dropping [12, 15) from sectors 10-19 puts back 10-11 and
    // 15-19.
    const std::vector<uint8_t> bytes = std::move(it->second.bytes);
    const auto at = [&](uint64_t sector) {
      return bytes.begin() + static_cast<std::ptrdiff_t>((sector - pieceFirst) * sectorSize_);
    };
    if (age != 0) {
      byAge_.erase(std::make_pair(age, pieceFirst));
      remembered_ -= bytes.size();
    }
    it = pieces_.erase(it);
    if (pieceFirst < first) Put(pieceFirst, std::vector<uint8_t>(bytes.begin(), at(first)), age);
    if (pieceEnd > end) {
      Put(end, std::vector<uint8_t>(at(end), bytes.end()), age);
      break;
    }
  }
}

// The limit and the next age stay, so remembering goes on under the same bound.
void KeptDiskBytes::Clear() noexcept {
  pieces_.clear();
  byAge_.clear();
  remembered_ = 0;
}

}  // namespace HeldBack
}  // namespace Fdisk
