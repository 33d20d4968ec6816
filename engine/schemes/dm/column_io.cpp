/*
 * Turns sector requests on a plex without parity into transfers on member disks. The plex picks a
 * column, the column finds the sub-disk records covering the range, and each piece goes to its
 * disk at the record's start plus the offset. A failed transfer marks its record, informs the
 * observers and ends the request; the plex then raises its status and answers kPlexNotFound.
 * Records, columns, disks and observers are borrowed through pointers and must outlive their
 * users.
 */
#include "engine/schemes/dm/column_io.h"

#include <algorithm>
#include <set>

#include "common/line_tag.h"

namespace Fdisk {
namespace DM {

// Records are sorted by column, so two binary searches bound the column's run and the walk
// subtracts lengths. With lengths 100 and 50, sector 120 gives the second record at offset 20, and
// 150 throws. The index counts from the start of the whole vector, so IoOp can use it directly.
std::pair<uint32_t, uint64_t> SubDiskUnion::Locate(uint64_t sector) const {
  const std::vector<SubDiskRecord>& records = *records_;
  const auto low = std::lower_bound(records.begin(), records.end(), column_,
                                    [](const SubDiskRecord& r, uint32_t c) { return r.column < c; });
  const auto high = std::upper_bound(low, records.end(), column_,
                                     [](uint32_t c, const SubDiskRecord& r) { return c < r.column; });
  for (auto it = low; it != high; ++it) {
    if (sector < it->length) return {static_cast<uint32_t>(it - records.begin()), sector};
    sector -= it->length;
  }
  Error::Throw(COMMON_LINE_TAG, Codes::kRangeOverflow, Texts::kRangeOverflow);
}

uint32_t SubDiskUnion::GetSectorSize() const {
  if (disks_->empty()) return 0;
  const WiseObject<SimpleDisk> disk = disks_->begin()->second.Lock();
  return disk ? disk->GetSectorSize() : 0;
}

void SubDiskUnion::Tell(const SubDiskRecord& record, const Common::Error& error) const {
  SubDiskErrorMessage message(record, error);
  // Locking keeps an observer alive during Notify, and expired ones are skipped. The message lives
  // on this stack frame, so keeping it longer takes a Clone.
  for (const WeakObject<MessageObserver>& weak : *subject_)
    if (const WiseObject<MessageObserver> observer = weak.Lock()) observer->Notify(&message);
}

Common::Error SubDiskUnion::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A barrier reaches every disk that holds a sub-disk of the column.
  if (op == DiskOp::Flush) {
    std::set<uint32_t> flushed;
    for (const SubDiskRecord& record : *records_) {
      // The failed test comes first, so a failed record does not use up its disk's entry and a
      // healthy record on that disk still brings the flush.
      if (record.IsFailed() || !flushed.insert(record.diskId).second) continue;
      const DiskMap::const_iterator found = disks_->find(record.diskId);
      if (found == disks_->end()) continue;
      const WiseObject<SimpleDisk> disk = found->second.Lock();
      if (!disk) return MakeError(COMMON_LINE_TAG, Codes::kDiskGone, Texts::kDiskGone);
      const Common::Error result = FlushWrites(*disk);
      if (result.Failed()) return result;
    }
    return Common::NoError;
  }
  // A request that runs past the column fails before any transfer.
  const std::pair<uint32_t, uint64_t> begin = Locate(first);
  // Looking up the last sector, not the one after it, accepts a range ending exactly at the
  // column's end. Locate throws, so an overrun leaves as an exception, not as a returned error.
  const std::pair<uint32_t, uint64_t> end = count == 0 ? begin : Locate(first + count - 1);
  const uint32_t sectorSize = GetSectorSize();
  if (sectorSize == 0) return MakeError(COMMON_LINE_TAG, Codes::kDiskGone, Texts::kDiskGone);
  if (count == 0) return Common::NoError;

  std::vector<SubDiskRecord>& records = const_cast<std::vector<SubDiskRecord>&>(*records_);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint64_t offset = begin.second;
  // Only the first record is entered midway: with lengths 100 and 50, 20 sectors from 90 become 10
  // at offset 90 and 10 at offset 0 of the next. Pieces already moved stay moved when a later one
  // fails.
  for (uint32_t index = begin.first;; ++index, offset = 0) {
    SubDiskRecord& record = records[index];
    if (record.IsFailed()) return MakeError(COMMON_LINE_TAG, Codes::kSubDiskSkipped, Texts::kSubDiskSkipped);
    const DiskMap::const_iterator found = disks_->find(record.diskId);
    if (found == disks_->end()) return MakeError(COMMON_LINE_TAG, Codes::kDiskNotFound, Texts::kDiskNotFound);
    const uint64_t n = std::min(count, record.length - offset);
    Common::Error result;
    {
      // The block ends this strong reference before the observers are told of a failure.
      const WiseObject<SimpleDisk> disk = found->second.Lock();
      if (!disk) return MakeError(COMMON_LINE_TAG, Codes::kDiskGone, Texts::kDiskGone);
      result = disk->IoOp(op, record.start + offset, bytes, n);
    }
    if (result.Failed()) {
      record.MarkFailed();
      Tell(record, result);
      return MakeError(COMMON_LINE_TAG, Codes::kSubDiskSkipped, Texts::kSubDiskSkipped);
    }
    if (bytes != nullptr) bytes += uint64_t(sectorSize) * n;
    count -= n;
    if (index == end.first || count == 0) return Common::NoError;
  }
}

Common::Error SimplePlexIO::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // A plex without a column has nothing to serve the request with.
  if (columns_->empty()) {
    status_.Raise(PlexStatus::kFailed);
    return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
  }
  // The lowest-numbered column serves the whole request. Its error is replaced below; the disk's
  // own answer to a failed transfer reaches only the observers.
  const Common::Error result = columns_->begin()->second->IoOp(op, first, buffer, count);
  if (!result.Failed()) return result;
  status_.Raise(PlexStatus::kFailed);
  return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
}

Raid0PlexIO::Raid0PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId)
    : ColumnsPlexIO(parameters, columns, plexId), chunkSize_(parameters.GetOr(Keys::kChunkSize, 128u)),
      sectorSize_(parameters.GetOr(Keys::kSectorSize, uint64_t(512))) {}

Common::Error Raid0PlexIO::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (op == DiskOp::Flush) {
    for (const auto& column : *columns_) {
      const Common::Error result = column.second->IoOp(DiskOp::Flush, 0, nullptr, 0);
      if (result.Failed()) {
        status_.Raise(PlexStatus::kFailed);
        return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
      }
    }
    return Common::NoError;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  const uint64_t n = columns_->size();
  // A chunk of no sectors places nothing.
  if (count > 0 && chunkSize_ == 0) {
    status_.Raise(PlexStatus::kFailed);
    return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
  }
  while (count > 0) {
    const uint64_t chunk = first / chunkSize_;
    // Columns must be numbered 0 to n - 1 without gaps, or this lookup misses. The test of n
    // avoids a division by zero.
    const ColumnMap::const_iterator column = n == 0 ? columns_->end() : columns_->find(
                                                                            static_cast<uint32_t>(chunk % n));
    if (column == columns_->end()) return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
    const uint64_t offset = first % chunkSize_;
    const uint64_t length = std::min(count, chunkSize_ - offset);
    // With 128-sector chunks and 3 columns, sector 500 is in chunk 3 at offset 116, so it maps to
    // column 0, sector 1 * 128 + 116 = 244, and at most 12 sectors move before the next column
    // takes over.
    const Common::Error result = column->second->IoOp(op, (chunk / n) * chunkSize_ + offset, bytes, length);
    if (result.Failed()) {
      status_.Raise(PlexStatus::kFailed);
      return MakeError(COMMON_LINE_TAG, Codes::kPlexNotFound, Texts::kPlexNotFound);
    }
    first += length;
    count -= length;
    // The column steps through the buffer by its disk's sector size, so the configured size must
    // equal it.
    if (bytes != nullptr) bytes += sectorSize_ * length;
  }
  return Common::NoError;
}

}  // namespace DM
}  // namespace Fdisk
