#pragma once
// RAID-4 and RAID-5 plexes: chunks spread over n columns with one parity
// chunk per stripe. Writes go through a one-stripe cache and are flushed
// with fresh parity before the request returns.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/schemes/dm/column_io.h"
#include "engine/schemes/dm/stripe_cache.h"

namespace Fdisk {
namespace DM {

struct ChunkResult {
  uint32_t parity = 0;
  uint32_t data = 0;
  uint64_t stripe = 0;
};

class ChunkIndex : public ChunkResult {
 public:
  virtual ~ChunkIndex() = default;
  // Stores the result in this object too.
  ChunkResult Compute(LayoutType layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) {
    const ChunkResult result = Peek(layout, chunk, dataColumns, columns);
    static_cast<ChunkResult&>(*this) = result;
    return result;
  }
  // The same without storing: safe from several threads.
  virtual ChunkResult Peek(LayoutType layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const = 0;
};

class ChunkIndex4 : public ChunkIndex {
 public:
  ChunkResult Peek(LayoutType layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const override;
};

// Layouts outside the four rotations have no parity column.
class ChunkIndex5 : public ChunkIndex {
 public:
  ChunkResult Peek(LayoutType layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const override;
  static bool IsKnown(LayoutType layout) noexcept { return static_cast<uint32_t>(layout) <= 3; }
};

class RaidParityBase : public PlexIO {
 public:
  ~RaidParityBase() override;
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // Rewrites the parity of the stripe that holds the plex sector; a parity
  // that cannot be written is the answer.
  Common::Error RecalculateStripe(uint64_t sector);
  // Data sectors of one stripe.
  uint64_t GetStripeSectors() const noexcept;
  PlexStatus GetStatus() const noexcept { return status_.Get(); }

 protected:
  RaidParityBase(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId,
                 std::unique_ptr<ChunkIndex> index, bool layoutKnown);

 private:
  uint32_t Columns() const noexcept { return static_cast<uint32_t>(columns_->size()); }
  SubIO* Column(uint32_t column) const;
  ChunkResult Map(uint64_t chunk) const;
  bool Usable() const noexcept { return layoutKnown_ && Columns() >= 2 && chunk_ != 0; }

  Common::Error Read(uint64_t first, uint8_t* buffer, uint64_t count);
  Common::Error ReconstructRead(uint64_t sector, uint8_t* buffer, uint64_t count, const ChunkResult& where);
  Common::Error WriteToCache(uint64_t first, const uint8_t* buffer, uint64_t count);
  Common::Error SelectStripe(uint64_t stripe);
  Common::Error Flush();
  void ReadMissingData(uint64_t stripe, uint32_t parity, const BitVector& rows);
  Common::Error RecoverFailedColumn(uint64_t stripe, uint32_t parity, const BitVector& rows);
  void ComputeParity(uint32_t parity);
  Common::Error WriteStripe(uint64_t stripe);
  Common::Error ReadColumnSectors(uint64_t stripe, uint32_t column, const BitVector& rows);
  Common::Error WriteColumnDirty(uint64_t stripe, uint32_t column);
  void EnsureCache();

  RisingStatus<PlexStatus> status_;
  uint32_t plexId_;
  const ColumnMap* columns_;
  uint32_t chunk_;
  LayoutType layout_;
  uint32_t sectorSize_;
  std::unique_ptr<ChunkIndex> index_;
  std::unique_ptr<StripeCache> cache_;
  bool layoutKnown_;
  // Requests on disjoint ranges run together, but they share the cache.
  std::mutex cacheLock_;
};

class Raid4PlexIO : public RaidParityBase {
 public:
  Raid4PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId);
  void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

class Raid5PlexIO : public RaidParityBase {
 public:
  Raid5PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId);
  void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

}  // namespace DM
}  // namespace Fdisk
