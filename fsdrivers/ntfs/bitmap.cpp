#include "fsdrivers/ntfs/bitmap.h"

#include <algorithm>

#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

void Bitmap::Scan(uint64_t total, uint32_t& wanted, std::vector<Extent>& extents, bool write) {
  std::vector<uint8_t> window(kWindowBytes);
  const uint64_t totalBytes = (total + 7) / 8;
  while (wanted > 0 && cursor_ < total) {
    const uint64_t base = cursor_ / 8 / kWindowBytes * kWindowBytes;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes, totalBytes - base));
    storage_.ReadAt(base, window.data(), n);
    uint32_t taken = 0;
    for (uint32_t i = static_cast<uint32_t>(cursor_ / 8 - base); i < n && wanted > 0; ++i) {
      if (window[i] == 0xFF) {
        cursor_ = (base + i + 1) * 8;
        continue;
      }
      for (uint32_t b = static_cast<uint32_t>(cursor_ % 8); b < 8 && wanted > 0; ++b) {
        const uint64_t p = (base + i) * 8 + b;
        if (p >= total) break;
        cursor_ = p + 1;
        if ((window[i] >> b) & 1 || IsReserved(p)) continue;
        if (!extents.empty() && extents.back().first + extents.back().count == p && extents.back().count < 0xFFFFFFFFu)
          ++extents.back().count;
        else
          extents.push_back({p, 1});
        window[i] = static_cast<uint8_t>(window[i] | (1u << b));
        ++taken;
        --wanted;
      }
      if (wanted > 0) cursor_ = std::max(cursor_, (base + i + 1) * 8);
    }
    if (taken > 0 && write) {
      storage_.WriteAt(base, window.data(), n);
      if (freeCount_ != 0) freeCount_ -= std::min<uint64_t>(freeCount_, taken);
    }
    if (wanted > 0) cursor_ = std::max(cursor_, (base + n) * 8);
  }
}

std::vector<Extent> Bitmap::Allocate(uint32_t count, uint32_t* allocated, bool grow, bool write) {
  uint64_t total = Bits();
  if (cursor_ >= total) cursor_ = 0;
  const uint64_t from = cursor_;
  std::vector<Extent> extents;
  uint32_t wanted = count;
  Scan(total, wanted, extents, write);
  if (wanted > 0 && !grow) {
    // Then around from the start: whole-unit allocations leave short
    // stretches free behind the cursor, and the last of the free space may
    // lie there.
    if (from > 0) {
      cursor_ = 0;
      Scan(from, wanted, extents, write);
    }
    *allocated = count - wanted;
    return extents;
  }
  while (wanted > 0) {
    const uint64_t end = storage_.Size();
    const uint8_t zeros[8] = {};
    storage_.WriteAt(end, zeros, sizeof zeros);
    if (storage_.Size() <= end) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
    total = storage_.Size() * 8;
    if (freeCount_ != 0) freeCount_ += (storage_.Size() - end) * 8;
    cursor_ = end * 8;
    Scan(total, wanted, extents, write);
  }
  *allocated = count;
  return extents;
}

std::vector<Extent> Bitmap::AllocateUnits(uint32_t count, uint32_t unit, uint32_t* allocated) {
  *allocated = 0;
  if (unit == 0 || count % unit != 0) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint64_t total = Bits(), totalBytes = (total + 7) / 8;
  const uint64_t from = cursor_ >= total ? 0 : cursor_;
  std::vector<Extent> picked;
  uint64_t need = count, start = 0;
  bool open = false;
  // A stretch gives the units it holds whole; its tail stays free.
  const auto close = [&](uint64_t end) {
    if (!open) return;
    open = false;
    const uint64_t take = std::min<uint64_t>((end - start) / unit * unit, need);
    if (take == 0) return;
    picked.push_back({start, static_cast<uint32_t>(take)});
    need -= take;
  };
  std::vector<uint8_t> window(kWindowBytes);
  // Stretches in [lo, hi); with `onward`, a stretch still open at hi runs on
  // to where it really ends.
  const auto scan = [&](uint64_t lo, uint64_t hi, bool onward) {
    for (uint64_t base = lo / 8; base < totalBytes && need > 0; base += kWindowBytes) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes, totalBytes - base));
      storage_.ReadAt(base, window.data(), n);
      for (uint64_t p = std::max(lo, base * 8); p < std::min(total, (base + n) * 8) && need > 0; ++p) {
        if (p >= hi && !(onward && open)) {
          close(p);
          return;
        }
        if ((window[p / 8 - base] >> (p % 8) & 1) || IsReserved(p)) {
          close(p);
          continue;
        }
        if (!open) {
          open = true;
          start = p;
        }
        if (p + 1 - start >= need) close(p + 1);
      }
    }
    close(total);
  };
  scan(from, total, false);
  // Then around from the start, so stretches before the cursor serve before
  // the caller falls back to scattered bits. The bitmap's end and start are
  // not one stretch; one across the cursor is, unless its part past the
  // cursor was just taken.
  if (need > 0 && from > 0) scan(0, from, picked.empty() || picked.front().first != from);
  if (need > 0) return {};
  for (const Extent& e : picked) {
    for (uint64_t at = e.first; at < e.first + e.count;) {
      const uint64_t end = std::min<uint64_t>(e.first + e.count, (at / 8 + kWindowBytes) * 8);
      const uint64_t low = at / 8;
      const uint32_t bytes = static_cast<uint32_t>((end - 1) / 8 + 1 - low);
      storage_.ReadAt(low, window.data(), bytes);
      for (uint64_t p = at; p < end; ++p) window[p / 8 - low] = static_cast<uint8_t>(window[p / 8 - low] | 1u << (p % 8));
      storage_.WriteAt(low, window.data(), bytes);
      at = end;
    }
  }
  if (freeCount_ != 0) freeCount_ -= std::min<uint64_t>(freeCount_, count);
  cursor_ = picked.back().first + picked.back().count;
  *allocated = count;
  return picked;
}

void Bitmap::Free(uint64_t first, uint32_t count) {
  try {
    const uint64_t total = storage_.Size() * 8;
    if (count == 0 || first >= total) return;
    const uint64_t n = std::min<uint64_t>(count, total - first);
    if (first < cursor_) cursor_ = first;
    const uint64_t firstByte = first / 8;
    const uint32_t bytes = static_cast<uint32_t>((first % 8 + n + 7) / 8);
    std::vector<uint8_t> buffer(bytes);
    storage_.ReadAt(firstByte, buffer.data(), bytes);
    uint64_t cleared = 0;
    for (uint64_t p = first; p < first + n; ++p) {
      uint8_t& byte = buffer[p / 8 - firstByte];
      const uint8_t mask = static_cast<uint8_t>(1u << (p % 8));
      if (byte & mask) ++cleared;
      byte = static_cast<uint8_t>(byte & ~mask);
    }
    storage_.WriteAt(firstByte, buffer.data(), bytes);
    if (freeCount_ != 0) freeCount_ += cleared;
  } catch (...) {
    // Freeing never fails its caller; what could not be written stays in use.
  }
}

void Bitmap::FreeExtents(const std::vector<Extent>& extents) {
  std::vector<Extent> sorted(extents);
  std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
  constexpr uint64_t kWindowBits = uint64_t{kWindowBytes} * 8;
  // Extents inside one window share one read and one write of it.
  for (size_t i = 0; i < sorted.size();) {
    const uint64_t window = sorted[i].first / kWindowBits;
    size_t j = i;
    while (j < sorted.size() && sorted[j].count > 0 &&
           (sorted[j].first + sorted[j].count - 1) / kWindowBits == window && sorted[j].first / kWindowBits == window)
      ++j;
    if (j == i) {
      Free(sorted[i].first, sorted[i].count);
      ++i;
      continue;
    }
    try {
      const uint64_t total = storage_.Size() * 8;
      const uint64_t low = sorted[i].first / 8;
      uint64_t high = low;
      for (size_t k = i; k < j; ++k)
        high = std::max(high, (std::min(sorted[k].first + sorted[k].count, total) + 7) / 8);
      if (sorted[i].first < total && high > low) {
        std::vector<uint8_t> buffer(static_cast<size_t>(high - low));
        storage_.ReadAt(low, buffer.data(), static_cast<uint32_t>(buffer.size()));
        uint64_t cleared = 0;
        for (size_t k = i; k < j; ++k) {
          for (uint64_t p = sorted[k].first; p < std::min(sorted[k].first + sorted[k].count, total); ++p) {
            uint8_t& byte = buffer[p / 8 - low];
            const uint8_t mask = static_cast<uint8_t>(1u << (p % 8));
            if (byte & mask) ++cleared;
            byte = static_cast<uint8_t>(byte & ~mask);
          }
        }
        storage_.WriteAt(low, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (sorted[i].first < cursor_) cursor_ = sorted[i].first;
        if (freeCount_ != 0) freeCount_ += cleared;
      }
    } catch (...) {
      // Freeing never fails its caller; what could not be written stays in use.
    }
    i = j;
  }
}

void Bitmap::SetBit(uint64_t bit) {
  uint8_t byte;
  storage_.ReadAt(bit / 8, &byte, 1);
  byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
  storage_.WriteAt(bit / 8, &byte, 1);
}

uint64_t Bitmap::CountFree() {
  const uint64_t total = Bits();
  if (cursor_ >= total) cursor_ = 0;
  std::vector<uint8_t> window(kWindowBytes);
  const uint64_t totalBytes = (total + 7) / 8;
  // Every clear bit counts, those behind the cursor too: the count may be
  // taken first after allocations moved the cursor on.
  const bool findFirst = cursor_ == 0;
  bool found = !findFirst;
  uint64_t last = 0, count = 0;
  for (uint64_t base = 0; base < totalBytes; base += kWindowBytes) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes, totalBytes - base));
    storage_.ReadAt(base, window.data(), n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t byte = window[i];
      const uint64_t p0 = (base + i) * 8;
      // Whole bytes of one kind skip the bit loop.
      if (found && p0 >= last && p0 + 8 <= total && (byte == 0 || byte == 0xFF)) {
        if (byte == 0xFF) {
          if (p0 > last) {
            count += p0 - last;
            OnFreeRange(last, p0 - last);
          }
          last = p0 + 8;
        }
        continue;
      }
      for (uint32_t b = 0; b < 8 && p0 + b < total; ++b) {
        const uint64_t p = p0 + b;
        if (p < last) continue;
        const bool set = (byte >> b) & 1;
        if (!found) {
          // From bit 0 the search starts at the first clear bit.
          if (set) {
            last = p + 1;
            continue;
          }
          found = true;
          cursor_ = last = p;
        }
        if (!set) continue;
        if (p > last) {
          count += p - last;
          OnFreeRange(last, p - last);
        }
        last = p + 1;
      }
    }
  }
  // Without a known end the clear bits after the last set one may be the
  // storage's padding; below a known end they are free.
  if (limit_ != 0 && found && last < total) {
    count += total - last;
    OnFreeRange(last, total - last);
  }
  return count;
}

uint64_t Bitmap::GetFreeCount() {
  if (freeCount_ == 0) freeCount_ = CountFree();
  return freeCount_;
}

void FileRecordAllocator::Free(uint64_t first, uint32_t count) {
  if (first < kSystemRecords) {
    const uint64_t skip = kSystemRecords - first;
    if (skip >= count) return;
    count -= static_cast<uint32_t>(skip);
    first = kSystemRecords;
  }
  Bitmap::Free(first, count);
}

uint64_t FileRecordAllocator::EnsureSpare() {
  if (hasSpare_) return spare_;
  uint32_t got = 0;
  const std::vector<Extent> found = Allocate(1, &got, true, false);
  if (got == 0 || found.empty()) Throw(COMMON_LINE_TAG, Common::kErrDiskFull);
  spare_ = found.front().first;
  hasSpare_ = true;
  return spare_;
}

uint64_t FileRecordAllocator::TakeSpare() {
  const uint64_t record = EnsureSpare();
  hasSpare_ = false;
  SetBit(record);
  return record;
}

void ClusterAllocator::Hold(uint64_t first, uint64_t end) {
  if (first >= end) return;
  auto at = held_.upper_bound(first);
  if (at != held_.begin() && std::prev(at)->second >= first) {
    --at;
    first = at->first;
    end = std::max(end, at->second);
    at = held_.erase(at);
  }
  while (at != held_.end() && at->first <= end) {
    end = std::max(end, at->second);
    at = held_.erase(at);
  }
  held_.emplace(first, end);
}

bool ClusterAllocator::IsReserved(uint64_t bit) {
  auto after = held_.upper_bound(bit);
  if (after != held_.begin() && bit < std::prev(after)->second) NTFS_NEEDS_CHECK();
  return false;
}

void ClusterAllocator::Forget(uint64_t first, uint64_t count) {
  const uint64_t end = first + count;
  auto at = held_.upper_bound(first);
  if (at != held_.begin()) --at;
  while (at != held_.end() && at->first < end) {
    const uint64_t runFirst = at->first, runEnd = at->second;
    if (runEnd <= first) {
      ++at;
      continue;
    }
    at = held_.erase(at);
    if (runFirst < first) held_.emplace(runFirst, first);
    if (runEnd > end) held_.emplace(end, runEnd);
  }
}

void ClusterAllocator::Free(uint64_t first, uint32_t count) {
  Forget(first, count);
  Bitmap::Free(first, count);
}

void ClusterAllocator::FreeExtents(const std::vector<Extent>& extents) {
  for (const Extent& e : extents) Forget(e.first, e.count);
  Bitmap::FreeExtents(extents);
}

}  // namespace ntfs
