#pragma once
// A sector device in front of another that loses power after a number of
// writes: the first `budget` writes reach the device, every later one is
// dropped while the writer is told it succeeded, as a machine that dies
// mid-store never hears otherwise. It records every write it was asked for
// (landed or dropped) and the flushes between them, so a harness can replay
// any prefix, or any subset of the writes since the last flush, and it
// keeps the bytes each landed write replaced, so the image can be put back.
// It can also fail every flush while the power stays on, as a device whose
// cache cannot be written out.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

class PowerCutDisk : public Fdisk::SimpleDisk {
 public:
  static constexpr uint64_t kNoCut = UINT64_MAX;
  static constexpr uint32_t kFlushFailure = 0x100BB0;

  struct Write {
    uint64_t first = 0;
    uint64_t count = 0;
    std::vector<uint8_t> bytes;
  };

  PowerCutDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& inner, uint64_t budget = kNoCut)
      : inner_(inner), budget_(budget) {
    SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), *inner->GetMaxLocus());
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // A file copy reads the source on a thread of its own while the target
    // is written: the record and the overlay are kept by one at a time.
    const std::lock_guard<std::mutex> one(mutex_);
    if (op == Fdisk::DiskOp::Write) {
      Write write;
      write.first = first;
      write.count = count;
      const uint8_t* p = static_cast<const uint8_t*>(buffer);
      write.bytes.assign(p, p + count * GetSectorSize());
      writes_.push_back(write);
      if (writes_.size() > budget_) return Common::NoError;
      Common::Error kept = KeepOriginal(first, count);
      if (kept.Failed()) return kept;
      return inner_->IoOp(op, first, buffer, count);
    }
    if (op == Fdisk::DiskOp::Flush) {
      if (failFlushes_)
        return Common::Error(COMMON_LINE_TAG, kFlushFailure, "the write cache could not be flushed");
      // A barrier falls after the writes issued so far; once the power is
      // gone nothing more is flushed either.
      barriers_.push_back(writes_.size());
      if (writes_.size() > budget_) return Common::NoError;
      ++flushesPassed_;
    }
    Common::Error error = inner_->IoOp(op, first, buffer, count);
    if (op == Fdisk::DiskOp::Read && !error.Failed()) OverlayDropped(first, static_cast<uint8_t*>(buffer), count);
    return error;
  }

  // Puts `write` on the device as if it had landed (for replays).
  Common::Error Land(const Write& write) {
    Common::Error kept = KeepOriginal(write.first, write.count);
    if (kept.Failed()) return kept;
    std::vector<uint8_t> bytes = write.bytes;
    return inner_->IoOp(Fdisk::DiskOp::Write, write.first, bytes.data(), write.count);
  }
  // Writes back what every landed write replaced; the device is as it was
  // before the first one.
  // Neighbouring sectors go back in one write: a sector a write made the
  // tests that cut at every state spend their time in the kernel.
  Common::Error Restore() {
    const uint32_t size = GetSectorSize();
    std::vector<uint8_t> run;
    for (auto it = originals_.begin(); it != originals_.end();) {
      const uint64_t first = it->first;
      uint64_t next = first;
      run.clear();
      for (; it != originals_.end() && it->first == next; ++it, ++next)
        run.insert(run.end(), it->second.begin(), it->second.end());
      Common::Error put = inner_->IoOp(Fdisk::DiskOp::Write, first, run.data(), run.size() / size);
      if (put.Failed()) return put;
    }
    originals_.clear();
    return Common::NoError;
  }

  // Every later flush fails.
  void FailFlushes() noexcept { failFlushes_ = true; }

  const std::vector<Write>& Writes() const noexcept { return writes_; }
  // For each flush, the number of writes asked for before it.
  const std::vector<size_t>& Barriers() const noexcept { return barriers_; }
  uint64_t FlushesPassed() const noexcept { return flushesPassed_; }

 private:
  // Each stretch of sectors not kept yet is read in one request.
  Common::Error KeepOriginal(uint64_t first, uint64_t count) {
    const uint32_t size = GetSectorSize();
    const uint64_t end = first + count;
    std::vector<uint8_t> run;
    for (uint64_t s = first; s < end;) {
      auto kept = originals_.lower_bound(s);
      if (kept != originals_.end() && kept->first == s) {
        ++s;
        continue;
      }
      const uint64_t stop = kept != originals_.end() && kept->first < end ? kept->first : end;
      run.resize((stop - s) * size);
      Common::Error read = inner_->IoOp(Fdisk::DiskOp::Read, s, run.data(), stop - s);
      if (read.Failed()) return read;
      for (uint64_t at = s; at < stop; ++at) {
        const uint8_t* bytes = run.data() + (at - s) * size;
        kept = originals_.emplace_hint(kept, at, std::vector<uint8_t>(bytes, bytes + size));
        ++kept;
      }
      s = stop;
    }
    return Common::NoError;
  }

  // A writer never hears of the cut: what it reads back holds its dropped
  // writes, as a device's cache would serve them, so it goes on as the
  // uncut run did.
  void OverlayDropped(uint64_t first, uint8_t* buffer, uint64_t count) const {
    const uint32_t size = GetSectorSize();
    for (size_t i = budget_ < writes_.size() ? static_cast<size_t>(budget_) : writes_.size(); i < writes_.size(); ++i) {
      const Write& w = writes_[i];
      const uint64_t from = w.first > first ? w.first : first;
      const uint64_t to = w.first + w.count < first + count ? w.first + w.count : first + count;
      if (from >= to) continue;
      std::memcpy(buffer + (from - first) * size, w.bytes.data() + (from - w.first) * size, (to - from) * size);
    }
  }

  Fdisk::WiseObject<Fdisk::SimpleDisk> inner_;
  uint64_t budget_;
  std::vector<Write> writes_;
  std::vector<size_t> barriers_;
  uint64_t flushesPassed_ = 0;
  bool failFlushes_ = false;
  std::map<uint64_t, std::vector<uint8_t>> originals_;
  std::mutex mutex_;
};

}  // namespace TestSupport
