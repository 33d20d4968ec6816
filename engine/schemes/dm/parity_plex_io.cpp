/*
 * Turns plex sectors into a column, a sector on that column and a parity column, and keeps the
 * parity in step with the data. Reads go straight to the data column and fall back to an XOR of
 * the other columns. Writes are copied into a cache of one stripe; Flush then loads the sectors
 * missing from the touched rows, rebuilds a lost column, computes the parity and writes the dirty
 * sectors out. The private methods that use the cache expect their caller to hold cacheLock_.
 * Failures raise the status to degraded while one column is lost and to failed when the data can
 * no longer be produced.
 */
#include "engine/schemes/dm/parity_plex_io.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"

namespace Fdisk {
namespace DM {
namespace {

// 32 bits at a time; a tail shorter than a word is left alone.
void XorInto(uint8_t* target, const uint8_t* source, uint64_t bytes) noexcept {
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
    // The words go through memcpy so that neither pointer has to be aligned to four bytes.
    uint32_t a, b;
    std::memcpy(&a, target + i, 4);
    std::memcpy(&b, source + i, 4);
    a ^= b;
    std::memcpy(target + i, &a, 4);
  }
}

Common::Error PlexNotFound(uint64_t lineTag) { return MakeError(lineTag, Codes::kPlexNotFound, Texts::kPlexNotFound); }

// Calls `run` (first, count) for each maximal run of sectors below `size`
// where `pick` holds; stops at the first failure.
template <class Pick, class Run>
Common::Error ForEachRun(uint32_t size, Pick pick, Run run) {
  // With size 8 and `pick` true for 2, 3 and 6, the calls are run(2, 2) and run(6, 1). `pick` is
  // asked as the scan advances, so `run` may change the state of the sectors it was given.
  uint32_t i = 0;
  while (i < size) {
    if (!pick(i)) {
      ++i;
      continue;
    }
    uint32_t end = i + 1;
    while (end < size && pick(end)) ++end;
    Common::Error result = run(i, end - i);
    if (result.Failed()) return result;
    i = end;
  }
  return Common::NoError;
}

}  // namespace

// The parity stays in the last column. With 3 data columns, chunk 7 lies in stripe 2 on column 1,
// and its parity is on column 3.
ChunkResult ChunkIndex4::Peek(LayoutType, uint64_t chunk, uint32_t dataColumns, uint32_t) const {
  ChunkResult result;
  result.stripe = chunk / dataColumns;
  result.parity = dataColumns;
  result.data = static_cast<uint32_t>(chunk % dataColumns);
  return result;
}

ChunkResult ChunkIndex5::Peek(LayoutType layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const {
  ChunkResult result;
  result.stripe = chunk / dataColumns;
  const uint32_t j = static_cast<uint32_t>(chunk % dataColumns);
  // The rotation is at most columns - 1, which equals dataColumns for the arguments Map passes, so
  // dataColumns - rotation cannot wrap below zero.
  const uint32_t rotation = static_cast<uint32_t>(result.stripe % columns);
  // Asymmetric layouts number the data columns from 0 and step over the parity; symmetric ones
  // start right after the parity and wrap around. For chunk 7 on 4 columns, stripe and rotation
  // are 2 and j is 1: left asymmetric gives parity 1 and data 2, left symmetric 1 and 3, right
  // asymmetric 2 and 1, right symmetric 2 and 0. Another layout leaves both at 0, which is why
  // Usable must be asked before mapping.
  switch (layout) {
    case LayoutType::kLeftAsymmetric:
      result.parity = dataColumns - rotation;
      result.data = j >= result.parity ? j + 1 : j;
      break;
    case LayoutType::kLeftSymmetric:
      result.parity = dataColumns - rotation;
      result.data = (result.parity + 1 + j) % columns;
      break;
    case LayoutType::kRightAsymmetric:
      result.parity = rotation;
      result.data = j >= result.parity ? j + 1 : j;
      break;
    case LayoutType::kRightSymmetric:
      result.parity = rotation;
      result.data = (result.parity + 1 + j) % columns;
      break;
  }
  return result;
}

// The column map is borrowed and looked up again on each request, so it has to outlive this
// object. A missing chunk size means 128 sectors, a missing sector size 512 bytes.
RaidParityBase::RaidParityBase(const NamedVars::VarContainer& parameters, const ColumnMap* columns,
                               uint32_t plexId, std::unique_ptr<ChunkIndex> index, bool layoutKnown)
    : status_(parameters.GetOr(Keys::kPlexStatus, PlexStatus::kHealthy)), plexId_(plexId), columns_(columns),
      chunk_(parameters.GetOr(Keys::kChunkSize, 128u)),
      layout_(parameters.GetOr(Keys::kLayoutName, LayoutType::kLeftAsymmetric)),
      sectorSize_(static_cast<uint32_t>(parameters.GetOr(Keys::kSectorSize, uint64_t(512)))),
      index_(std::move(index)), layoutKnown_(layoutKnown) {}

RaidParityBase::~RaidParityBase() {
  cache_.reset();
  index_.reset();
}

Raid4PlexIO::Raid4PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId)
    : RaidParityBase(parameters, columns, plexId, std::unique_ptr<ChunkIndex>(new ChunkIndex4()), true) {}

// The layout is read here with the same default as in the base constructor; the two must agree, or
// layoutKnown_ would describe a different layout from layout_.
Raid5PlexIO::Raid5PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId)
    : RaidParityBase(parameters, columns, plexId, std::unique_ptr<ChunkIndex>(new ChunkIndex5()),
                     ChunkIndex5::IsKnown(parameters.GetOr(Keys::kLayoutName, LayoutType::kLeftAsymmetric))) {}

uint64_t RaidParityBase::GetStripeSectors() const noexcept {
  // Four columns of 128-sector chunks give 384. The zero test keeps Columns() - 1 from wrapping
  // around.
  return Columns() == 0 ? 0 : uint64_t(Columns() - 1) * chunk_;
}

// An absent key and a null entry both come back as null, which the callers treat as a failed
// column. Columns() counts map entries, so a lost member has to keep a null entry: dropping its
// key would change the geometry and with it the place of the chunks.
SubIO* RaidParityBase::Column(uint32_t column) const {
  const ColumnMap::const_iterator found = columns_->find(column);
  return found == columns_->end() ? nullptr : found->second.get();
}

ChunkResult RaidParityBase::Map(uint64_t chunk) const {
  // Uses Peek rather than Compute because reads map chunks without holding cacheLock_.
  return index_->Peek(layout_, chunk, Columns() - 1, Columns());
}

Common::Error RaidParityBase::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A barrier writes out what the stripe cache holds, then reaches every
  // column's disks.
  if (op == DiskOp::Flush) {
    {
      std::lock_guard<std::mutex> held(cacheLock_);
      const Common::Error result = Flush();
      if (result.Failed()) return result;
    }
    for (const auto& column : *columns_) {
      if (column.second == nullptr) continue;
      const Common::Error result = column.second->IoOp(DiskOp::Flush, 0, nullptr, 0);
      if (result.Failed()) return result;
    }
    return Common::NoError;
  }
  // Any other operation is accepted without effect.
  if (op != DiskOp::Read && op != DiskOp::Write) return Common::NoError;
  if (count == 0) return Common::NoError;
  // Fewer than two columns or an unknown rotation: no sector has a place.
  if (!Usable()) {
    status_.Raise(PlexStatus::kFailed);
    return PlexNotFound(COMMON_LINE_TAG);
  }
  if (op == DiskOp::Read) return Read(first, static_cast<uint8_t*>(buffer), count);
  // Held from the first copy to the end of the flush: the cache has room for one stripe, and
  // another writer in between could move it to a different one.
  std::lock_guard<std::mutex> held(cacheLock_);
  Common::Error result = WriteToCache(first, static_cast<const uint8_t*>(buffer), count);
  if (result.Failed()) return result;
  return Flush();
}

Common::Error RaidParityBase::Read(uint64_t first, uint8_t* buffer, uint64_t count) {
  while (count > 0) {
    // Requests are cut at chunk borders. With 128-sector chunks, 200 sectors from 300 become 84 at
    // offset 44 of chunk 2 and 116 at offset 0 of chunk 3; on 3 data columns these are sector 44
    // of stripe 0 and sector 128, the start of stripe 1.
    const uint64_t offset = first % chunk_;
    const uint64_t length = std::min(count, chunk_ - offset);
    const ChunkResult where = Map(first / chunk_);
    const uint64_t sector = where.stripe * chunk_ + offset;
    SubIO* column = Column(where.data);
    bool done = false;
    if (column != nullptr) done = !column->IoOp(DiskOp::Read, sector, buffer, length).Failed();
    if (!done) {
      status_.Raise(PlexStatus::kFailedRedundancy);
      // Writers hold this lock through their flush, so the columns read for the rebuild cannot be
      // a mix of contents from before and after a parity update.
      std::lock_guard<std::mutex> held(cacheLock_);
      if (ReconstructRead(sector, buffer, length, where).Failed()) {
        status_.Raise(PlexStatus::kFailed);
        return PlexNotFound(COMMON_LINE_TAG);
      }
    }
    first += length;
    count -= length;
    buffer += uint64_t(sectorSize_) * length;
  }
  return Common::NoError;
}

Common::Error RaidParityBase::ReconstructRead(uint64_t sector, uint8_t* buffer, uint64_t count,
                                              const ChunkResult& where) {
  const uint64_t bytes = count * sectorSize_;
  // The parity is the XOR of the data columns, so XORing all the others into a zeroed buffer
  // leaves the missing one: data 0x0F and 0x33 have parity 0x3C, and 0x0F ^ 0x3C gives 0x33 back.
  // If a second column fails, the buffer holds a partial sum and must not be used.
  std::memset(buffer, 0, bytes);
  AlignedBuffer other(static_cast<uint32_t>(bytes), sectorSize_);
  // Every column but the missing one, the parity included, must be there.
  for (uint32_t column = 0; column < Columns(); ++column) {
    if (column == where.data) continue;
    SubIO* io = Column(column);
    if (io == nullptr || io->IoOp(DiskOp::Read, sector, other.GetData(), count).Failed()) {
      status_.Raise(PlexStatus::kFailed);
      return PlexNotFound(COMMON_LINE_TAG);
    }
    XorInto(buffer, other.GetData(), bytes);
  }
  return Common::NoError;
}

void RaidParityBase::EnsureCache() {
  // Built on the first write or parity recalculation; a plex that is only read, even with a lost
  // column, needs no stripe buffers.
  if (!cache_) cache_.reset(new StripeCache(Columns(), 0, chunk_, sectorSize_));
}

Common::Error RaidParityBase::WriteToCache(uint64_t first, const uint8_t* buffer, uint64_t count) {
  if (status_.Get() == PlexStatus::kFailed) return PlexNotFound(COMMON_LINE_TAG);
  EnsureCache();
  while (count > 0) {
    const uint32_t offset = static_cast<uint32_t>(first % chunk_);
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(count, chunk_ - offset));
    const ChunkResult where = Map(first / chunk_);
    // Crossing into another stripe flushes the one before it, so on return just the last stripe of
    // the request still waits for the Flush in IoOp.
    Common::Error selected = SelectStripe(where.stripe);
    if (selected.Failed()) return selected;
    std::memcpy(cache_->BufferAt(where.data, offset), buffer, uint64_t(length) * sectorSize_);
    cache_->MarkDirty(where.data, offset, length);
    first += length;
    count -= length;
    buffer += uint64_t(length) * sectorSize_;
  }
  return Common::NoError;
}

Common::Error RaidParityBase::SelectStripe(uint64_t stripe) {
  if (cache_->GetStripe() == stripe) return Common::NoError;
  // The old stripe has to be flushed before its buffers are given to the new one. A failure here
  // belongs to the old stripe, yet it also ends the request that wanted the new one.
  Common::Error result = Flush();
  // The cache moves on even when the old stripe could not be written.
  cache_->Reset(stripe);
  return result;
}

Common::Error RaidParityBase::Flush() {
  if (!cache_ || !cache_->AnyDirty()) return Common::NoError;
  const uint64_t stripe = cache_->GetStripe();
  // Map expects a chunk number, so the stripe's first chunk is passed: on 4 columns, stripe 5
  // starts at chunk 15, and 15 / 3 is 5 again.
  const uint32_t parity = Map(stripe * (Columns() - 1)).parity;
  // A row needs new parity as soon as one column changed in it, and then the other columns'
  // sectors of that row are needed too. Taking the union first limits the reads to those rows.
  const BitVector rows = cache_->DirtyUnion();
  ReadMissingData(stripe, parity, rows);
  Common::Error recovered = RecoverFailedColumn(stripe, parity, rows);
  // Leaves before anything is written, because a parity computed over an incomplete row would
  // destroy what can still be recovered.
  if (recovered.Failed()) return recovered;
  ComputeParity(parity);
  return WriteStripe(stripe);
}

void RaidParityBase::ReadMissingData(uint64_t stripe, uint32_t parity, const BitVector& rows) {
  for (uint32_t column = 0; column < Columns(); ++column) {
    if (column == parity) continue;
    // One unreadable column is only recorded, since RecoverFailedColumn can rebuild it. A column
    // whose wanted sectors are all dirty is not read at all, so its failure shows first when it is
    // written.
    if (ReadColumnSectors(stripe, column, rows).Failed()) {
      status_.Raise(PlexStatus::kFailedRedundancy);
      cache_->MarkFailed(column);
    }
  }
}

Common::Error RaidParityBase::RecoverFailedColumn(uint64_t stripe, uint32_t parity, const BitVector& rows) {
  const uint32_t failedCount = cache_->CountFailed();
  if (failedCount == 0) return Common::NoError;
  if (failedCount > 1) return PlexNotFound(COMMON_LINE_TAG);
  const uint32_t failed = cache_->FirstFailed();
  // A lost parity column has nothing to rebuild: ComputeParity makes it anew from the data.
  if (failed == parity) return Common::NoError;

  // Where the failed column has new data, the cache holds it and the parity
  // is computed from it. Elsewhere its contents are what the disks' parity
  // and the other columns' on-disk contents give, the columns with new data
  // there included, so the new parity keeps the failed column recoverable.
  const uint32_t s = sectorSize_;
  const uint64_t base = stripe * chunk_;
  // If rows 0 to 7 are wanted and the failed column has new data in 0 to 3, only the run (4, 4) is
  // rebuilt.
  return ForEachRun(
      chunk_, [&](uint32_t i) { return rows.Get(i) && !cache_->IsDirty(failed, i); },
      [&](uint32_t first, uint32_t count) -> Common::Error {
        const uint64_t bytes = uint64_t(count) * s;
        uint8_t* target = cache_->BufferAt(failed, first);
        std::memset(target, 0, bytes);
        AlignedBuffer other(static_cast<uint32_t>(bytes), s);
        for (uint32_t column = 0; column < Columns(); ++column) {
          if (column == failed) continue;
          SubIO* io = Column(column);
          Common::Error read = io == nullptr ? PlexNotFound(COMMON_LINE_TAG)
                                             : io->IoOp(DiskOp::Read, base + first, other.GetData(), count);
          if (read.Failed()) {
            cache_->MarkFailed(column);
            return column == parity ? read : PlexNotFound(COMMON_LINE_TAG);
          }
          XorInto(target, other.GetData(), bytes);
        }
        cache_->MarkLoaded(failed, first, count);
        return Common::NoError;
      });
}

void RaidParityBase::ComputeParity(uint32_t parity) {
  // The whole chunk is XORed, but the parity is marked dirty only in rows where some column is.
  // Buffers outside those rows may not have been loaded; their parity is meaningless and stays
  // unwritten because WriteColumnDirty goes by the dirty marks.
  const uint64_t bytes = uint64_t(chunk_) * sectorSize_;
  uint8_t* target = cache_->BufferAt(parity, 0);
  std::memset(target, 0, bytes);
  for (uint32_t column = 0; column < Columns(); ++column)
    if (column != parity) XorInto(target, cache_->BufferAt(column, 0), bytes);
  cache_->SetDirtyRow(parity, cache_->DirtyUnion());
}

Common::Error RaidParityBase::WriteStripe(uint64_t stripe) {
  // Single results are dropped on purpose of the redundancy: one lost column still leaves the
  // stripe recoverable. The status decides the answer, and WriteColumnDirty raises it to failed at
  // the second loss.
  for (uint32_t column = 0; column < Columns(); ++column) WriteColumnDirty(stripe, column);
  return status_.Get() == PlexStatus::kFailed ? PlexNotFound(COMMON_LINE_TAG) : Common::NoError;
}

Common::Error RaidParityBase::ReadColumnSectors(uint64_t stripe, uint32_t column, const BitVector& rows) {
  SubIO* io = Column(column);
  // Dirty sectors are left out because the read goes straight into the cache buffer and would
  // overwrite data not yet written.
  return ForEachRun(
      chunk_, [&](uint32_t i) { return rows.Get(i) && !cache_->IsDirty(column, i); },
      [&](uint32_t first, uint32_t count) -> Common::Error {
        Common::Error read = io == nullptr ? PlexNotFound(COMMON_LINE_TAG)
                                           : io->IoOp(DiskOp::Read, stripe * chunk_ + first,
                                                      cache_->BufferAt(column, first), count);
        if (read.Failed()) {
          cache_->MarkFailed(column);
          return read;
        }
        cache_->MarkLoaded(column, first, count);
        return Common::NoError;
      });
}

Common::Error RaidParityBase::WriteColumnDirty(uint64_t stripe, uint32_t column) {
  // A column already marked as failed is skipped with success, so a good result alone does not
  // prove that the sectors reached the disk.
  if (cache_->IsFailed(column)) return Common::NoError;
  SubIO* io = Column(column);
  return ForEachRun(
      chunk_, [&](uint32_t i) { return cache_->IsDirty(column, i); },
      [&](uint32_t first, uint32_t count) -> Common::Error {
        Common::Error written = io == nullptr ? PlexNotFound(COMMON_LINE_TAG)
                                              : io->IoOp(DiskOp::Write, stripe * chunk_ + first,
                                                         cache_->BufferAt(column, first), count);
        if (!written.Failed()) return Common::NoError;
        cache_->MarkFailed(column);
        // This column was marked just above, so a count of 1 means it is the only one lost.
        if (cache_->CountFailed() == 1) {
          status_.Raise(PlexStatus::kFailedRedundancy);
          return written;
        }
        status_.Raise(PlexStatus::kFailed);
        return PlexNotFound(COMMON_LINE_TAG);
      });
}

Common::Error RaidParityBase::RecalculateStripe(uint64_t sector) {
  if (!Usable()) return PlexNotFound(COMMON_LINE_TAG);
  std::lock_guard<std::mutex> held(cacheLock_);
  const ChunkResult where = Map(sector / chunk_);
  EnsureCache();
  Common::Error selected = SelectStripe(where.stripe);
  if (selected.Failed()) return selected;
  BitVector all(chunk_);
  for (uint32_t i = 0; i < chunk_; ++i) all.Set(i, true);
  for (uint32_t column = 0; column < Columns(); ++column) {
    if (column == where.parity) continue;
    Common::Error read = ReadColumnSectors(where.stripe, column, all);
    // Unlike Flush, this does not rebuild a lost data column: that would need the old parity,
    // which is the very thing being replaced.
    if (read.Failed()) return read;
  }
  ComputeParity(where.parity);
  // ComputeParity marks only rows that have dirty data, which may be none after plain reads.
  // Marking every row makes the whole parity chunk go out.
  cache_->SetDirtyRow(where.parity, all);
  // A parity that did not reach its column leaves the stripe without
  // redundancy: the caller hears of it, also when an earlier failure in
  // this stripe had the column skipped.
  Common::Error written = WriteColumnDirty(where.stripe, where.parity);
  if (written.Failed()) return written;
  if (cache_->IsFailed(where.parity)) return MakeError(COMMON_LINE_TAG, Codes::kSubDiskSkipped, Texts::kSubDiskSkipped);
  return Common::NoError;
}

}  // namespace DM
}  // namespace Fdisk
