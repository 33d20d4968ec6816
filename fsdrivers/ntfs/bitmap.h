#pragma once
// An allocation bitmap (clusters, MFT records, index buffers): free bits
// handed out first-fit from a moving cursor, ranges freed, a cached count
// of free bits. It works in windows of at most 2048 bytes over its storage
// and never loads the bitmap whole. A set bit means in use.
#include <cstdint>
#include <map>
#include <vector>

#include "fsdrivers/ntfs/data_runs.h"

namespace ntfs {

// The bytes a bitmap lives in (an attribute's value); throws Common::Error.
class BitmapStorage {
 public:
  virtual ~BitmapStorage() = default;
  virtual uint64_t Size() = 0;
  virtual void ReadAt(uint64_t offset, uint8_t* out, uint32_t count) = 0;
  // Writing past the end grows the storage.
  virtual void WriteAt(uint64_t offset, const uint8_t* in, uint32_t count) = 0;
};

class Bitmap {
 public:
  static constexpr uint32_t kWindowBytes = 2048;

  explicit Bitmap(BitmapStorage& storage) : storage_(storage) {}
  virtual ~Bitmap() = default;

  // Up to count free bits, from the cursor on and then around from the
  // start; with grow, past the end instead, the bitmap growing 64 bits at a
  // time until all are found (0x40004 when a growth step adds nothing);
  // with write false nothing is written (a dry run) but the cursor moves.
  std::vector<Extent> Allocate(uint32_t count, uint32_t* allocated, bool grow, bool write);
  // count bits (a multiple of unit) in whole units, each unit inside one
  // stretch of free bits, first-fit from the cursor and then around from
  // the start, without growing; none at all (nothing marked, the cursor
  // kept) when they are not there.
  std::vector<Extent> AllocateUnits(uint32_t count, uint32_t unit, uint32_t* allocated);
  // Clears [first, first + count) clipped to the bitmap; never throws. The
  // free count grows only once the bytes are written back.
  virtual void Free(uint64_t first, uint32_t count);
  // The same for each extent, those inside one window written together.
  virtual void FreeExtents(const std::vector<Extent>& extents);
  void SetBit(uint64_t bit);
  // The cached count; counted again while it is 0.
  uint64_t GetFreeCount();
  virtual bool IsReserved(uint64_t bit) {
    (void)bit;
    return false;
  }
  virtual void OnFreeRange(uint64_t first, uint64_t count) { (void)first, (void)count; }

  uint64_t Cursor() const { return cursor_; }
  // The bits that stand for something (a volume's clusters); the bits past
  // them are never handed out, and the clear ones before them all count as
  // free. 0: all the storage holds, the clear bits after the last set one
  // not counted.
  void SetLimit(uint64_t bits) { limit_ = bits; }
  // The bits the storage holds.
  uint64_t Covered() { return storage_.Size() * 8; }

 private:
  void Scan(uint64_t total, uint32_t& wanted, std::vector<Extent>& extents, bool write);
  uint64_t CountFree();

  uint64_t Bits() {
    const uint64_t held = storage_.Size() * 8;
    return limit_ != 0 && limit_ < held ? limit_ : held;
  }

  BitmapStorage& storage_;
  uint64_t limit_ = 0;
  uint64_t cursor_ = 0;
  uint64_t freeCount_ = 0;
};

// The volume's cluster bitmap with the clusters the files a change touches
// hold ([first, end) runs): a bit clear under one of them lies, and handing
// it out is refused (0x4000D, naming the checker). Runs given back leave the
// set.
class ClusterAllocator : public Bitmap {
 public:
  using Bitmap::Bitmap;
  void Hold(uint64_t first, uint64_t end);
  bool IsReserved(uint64_t bit) override;
  void Free(uint64_t first, uint32_t count) override;
  void FreeExtents(const std::vector<Extent>& extents) override;

 private:
  void Forget(uint64_t first, uint64_t count);
  // Disjoint runs by first cluster.
  std::map<uint64_t, uint64_t> held_;
};

// The MFT's record bitmap: records 0-23 and the spare record kept for the
// table's own growth are never handed out, and records 0-15 never freed.
class FileRecordAllocator : public Bitmap {
 public:
  static constexpr uint64_t kReservedRecords = 24;
  static constexpr uint64_t kSystemRecords = 16;

  using Bitmap::Bitmap;
  void Free(uint64_t first, uint32_t count) override;
  // One by one, so records 0-15 stay in use.
  void FreeExtents(const std::vector<Extent>& extents) override {
    for (const Extent& e : extents) Free(e.first, e.count);
  }
  bool IsReserved(uint64_t bit) override { return bit < kReservedRecords || (hasSpare_ && bit == spare_); }
  // Picks the spare by a dry run (nothing marked); 0x40004 when none is free.
  uint64_t EnsureSpare();
  bool HasSpare() const { return hasSpare_; }
  // The spare's bit is set and it stops being the spare.
  uint64_t TakeSpare();

 private:
  uint64_t spare_ = 0;
  bool hasSpare_ = false;
};

}  // namespace ntfs
