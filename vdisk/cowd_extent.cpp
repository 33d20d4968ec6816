/*
 * Reads and writes the sectors of a COWD extent through a two-level map, where a directory entry
 * names a table and a table entry names a grain. ReadRun and WriteRun both call Open, which loads
 * the header once, and each serves at most the rest of one grain, so the caller loops on `served`.
 * New tables and grains are taken at nextFree_, which is mirrored in header_. Map changes may stay
 * in the two block caches until FinishWrites, so a series of writes must end with that call.
 */
#include "vdisk/cowd_extent.h"

#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

constexpr uint32_t kCowdMagic = 0x44574F43;  // "COWD"
// 4096 entries of 4 bytes fill 16384 bytes, which is 32 sectors of 512 bytes.
constexpr uint32_t kTableSectors = kCowdTableEntries * 4 / kSectorBytes;

// Text runs to its first NUL or, without one, to the end of the sector, so a field lacking its
// terminator cannot lead the read past the buffer.
std::string TextAt(const uint8_t* sector, uint32_t offset) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(sector + offset, 0, kSectorBytes - offset));
  return std::string(reinterpret_cast<const char*>(sector + offset),
                     end ? static_cast<size_t>(end - sector - offset) : kSectorBytes - offset);
}

}  // namespace

bool IsCowdMagic(const uint8_t* sector) noexcept { return Common::GetLE32(sector) == kCowdMagic; }

Common::Error ReadCowdFacts(ExtentFile& file, CowdFacts& facts) {
  uint8_t sector[kSectorBytes];
  Common::Error error = file.ReadAt(0, sector, kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (!IsCowdMagic(sector)) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  facts.capacity = Common::GetLE32(sector + 12);
  facts.parentName = TextAt(sector, 32);
  const uint32_t directory = Common::GetLE32(sector + 20);
  // The zero test must come before `directory - 1`, which would wrap. A directory at sector 4
  // makes the next read take sector 3, at byte 1536. That read reuses `sector`, so the header
  // fields are copied out before it.
  if (directory == 0) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  error = file.ReadAt(uint64_t{directory - 1} * kSectorBytes, sector, kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  const std::string adapter = TextAt(sector, 104);
  facts.adapterType = SameWord(adapter, "scsi") ? kAdapterScsi : SameWord(adapter, "ide") ? kAdapterIde : kAdapterNone;
  return Common::Error();
}

Common::Error CowdExtent::Open() {
  if (open_) return Common::Error();
  Common::Error error = file_->ReadAt(0, header_, kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (!IsCowdMagic(header_)) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  grainSize_ = Common::GetLE32(header_ + 16);
  directory_ = Common::GetLE32(header_ + 20);
  nextFree_ = Common::GetLE32(header_ + 28);
  const uint64_t fileSectors = file_->GetSize() / kSectorBytes;
  // The cap of 65536 sectors keeps a whole grain at 32 MiB, so its byte count fits the 32-bit size
  // that ReadAt and WriteAt take.
  if (grainSize_ == 0 || grainSize_ > (1u << 16) || directory_ == 0) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  const uint64_t perTable = uint64_t{grainSize_} * kCowdTableEntries;
  // Both divisions round up. With a grain of 1 sector a table maps 4096 sectors; an extent of
  // 5000000 sectors then needs 1221 tables, whose 4884 bytes of entries take 10 directory sectors.
  const uint64_t tables = (sectorCount_ + perTable - 1) / perTable;
  const uint64_t directorySectors = (tables * 4 + kSectorBytes - 1) / kSectorBytes;
  // The directory inside the file, and the counter past it and the header.
  if (directory_ > fileSectors || fileSectors - directory_ < directorySectors ||
      nextFree_ < directory_ + directorySectors)
    return VmdkError(COMMON_LINE_TAG, kCorrupted);
  open_ = true;
  return Common::Error();
}

Common::Error CowdExtent::ReadRun(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t& served,
                                  RunKind& kind) {
  served = 0;
  Common::Error error = Open();
  if (error.Failed()) return error;
  // With a grain of 16 sectors a table covers 65536. For r = 70005 the directory entry is 1, the
  // table entry is 4469 / 16 = 279, and o is 5, so at most 11 sectors are served.
  const uint64_t r = sector - firstSector_;
  const uint64_t perTable = uint64_t{grainSize_} * kCowdTableEntries;
  const uint32_t o = static_cast<uint32_t>(r % grainSize_);
  uint64_t n = grainSize_ - o;
  if (n > count) n = count;
  served = static_cast<uint32_t>(n);
  // A zero entry at either level ends the call as a hole: `served` tells its length and `buffer`
  // is left untouched, so the caller must supply the contents.
  kind = RunKind::kHole;
  uint32_t table = 0, grain = 0;
  error = directoryCache_.ReadEntry(*file_, uint64_t{directory_} * kSectorBytes + r / perTable * 4, table);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (table == 0) return Common::Error();
  error = tableCache_.ReadEntry(*file_, uint64_t{table} * kSectorBytes + (r % perTable) / grainSize_ * 4, grain);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (grain == 0) return Common::Error();
  kind = RunKind::kData;
  error = file_->ReadAt((uint64_t{grain} + o) * kSectorBytes, buffer, static_cast<uint32_t>(n * kSectorBytes));
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  return Common::Error();
}

Common::Error CowdExtent::WriteRun(uint64_t sector, const uint8_t* buffer, uint64_t count, uint32_t& served,
                                   SparseExtent::GrainFill fill, void* fillContext) {
  served = 0;
  Common::Error error = Open();
  if (error.Failed()) return error;
  if (!file_->IsWritable()) return VmdkError(COMMON_LINE_TAG, kReadOnly);
  const uint64_t r = sector - firstSector_;
  const uint64_t perTable = uint64_t{grainSize_} * kCowdTableEntries;
  const uint32_t o = static_cast<uint32_t>(r % grainSize_);
  uint64_t n = grainSize_ - o;
  if (n > count) n = count;
  const uint64_t directoryByte = uint64_t{directory_} * kSectorBytes + r / perTable * 4;
  uint32_t table = 0, grain = 0;
  error = directoryCache_.ReadEntry(*file_, directoryByte, table);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (table != 0) {
    error = tableCache_.ReadEntry(*file_, uint64_t{table} * kSectorBytes + (r % perTable) / grainSize_ * 4, grain);
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  }
  if (grain == 0) {
    // Both allocations checked before either is made.
    const uint64_t need = (table == 0 ? kTableSectors : 0) + uint64_t{grainSize_};
    // Sector numbers in the header and the map are 32 bits wide. With a grain of 128 and no table,
    // need is 160: nextFree_ = 1000 puts the table at 1000, the grain at 1032 and the counter at
    // 1160.
    if (uint64_t{nextFree_} + need > UINT32_MAX) return VmdkError(COMMON_LINE_TAG, kWriteFailed);
    uint32_t at = nextFree_;
    if (table == 0) {
      // The table is zeroed in the file first, so its unused entries read as holes once the
      // directory names it.
      error = file_->WriteZerosAt(uint64_t{at} * kSectorBytes, uint64_t{kTableSectors} * kSectorBytes);
      if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
      table = at;
      at += kTableSectors;
      error = directoryCache_.WriteEntry(*file_, directoryByte, table);
      if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    }
    std::vector<uint8_t> whole(uint64_t{grainSize_} * kSectorBytes, 0);
    if (fill != nullptr) {
      const uint64_t grainSector = sector - o;
      // The last grain may reach past the extent. With 100 sectors from 0 and a grain of 64, the
      // grain at 64 has 36 available; `fill` is asked for those and the rest stays zero.
      const uint64_t available = firstSector_ + sectorCount_ - grainSector;
      error = fill(fillContext, grainSector, whole.data(),
                   static_cast<uint32_t>(available < grainSize_ ? available : grainSize_));
      if (error.Failed()) return error;
    }
    std::memcpy(whole.data() + uint64_t{o} * kSectorBytes, buffer, n * kSectorBytes);
    error = file_->WriteAt(uint64_t{at} * kSectorBytes, whole.data(), static_cast<uint32_t>(whole.size()));
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    grain = at;
    nextFree_ = at + grainSize_;
    // The counter goes out with the grain, ahead of any barrier that lets an
    // evicted map block follow.
    Common::PutLE32(header_ + 28, nextFree_);
    // Stays set after the write below, which has no barrier of its own; FinishWrites writes the
    // header again, flushes it and clears the mark once both have succeeded.
    headerDirty_ = true;
    error = file_->WriteAt(0, header_, kSectorBytes);
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    error = tableCache_.WriteEntry(*file_, uint64_t{table} * kSectorBytes + (r % perTable) / grainSize_ * 4, grain);
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    served = static_cast<uint32_t>(n);
    return Common::Error();
  }
  error = file_->WriteAt((uint64_t{grain} + o) * kSectorBytes, buffer, static_cast<uint32_t>(n * kSectorBytes));
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  served = static_cast<uint32_t>(n);
  return Common::Error();
}

Common::Error CowdExtent::FinishWrites() {
  if (!open_ || !file_->IsWritable()) return Common::Error();
  // The counter reaches the file before any entry that names what it
  // passed, so a cut never leaves a named grain the next allocation reuses.
  Common::Error error = file_->Flush();
  if (!error.Failed() && headerDirty_) {
    error = file_->WriteAt(0, header_, kSectorBytes);
    if (!error.Failed()) error = file_->Flush();
    if (!error.Failed()) headerDirty_ = false;
  }
  if (!error.Failed()) error = directoryCache_.Flush(*file_);
  if (!error.Failed()) error = tableCache_.Flush(*file_);
  if (!error.Failed()) error = file_->Flush();
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  return Common::Error();
}

}  // namespace VirtualDisks
