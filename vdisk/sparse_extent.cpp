/*
 * Serves disk sectors from a file that stores grains as they are written, found through a
 * directory of tables and, where the header names one, a redundant copy of that map. ReadRun and
 * WriteRun call Open to check the header and directories, turn a sector into table entry positions
 * with Locate, and handle at most one grain per call. New grains are appended to the file, while
 * map changes gather in one-block caches. FinishWrites puts these out behind the grains and must
 * end a series of writes. CreateFile lays out the whole map in advance.
 */
#include "vdisk/sparse_extent.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

constexpr uint32_t kMagic = 0x564D444B;  // "KDMV"
constexpr uint64_t kCreatedGrain = 128;
constexpr uint32_t kCreatedEntries = 512;
constexpr uint64_t kDescriptorSectors = 20;

}  // namespace

bool IsSparseMagic(const uint8_t* sector) noexcept { return Common::GetLE32(sector) == kMagic; }

// Copies the fields without judging them, which is left to Open. The 64-bit fields start at
// offsets such as 12 and 20, so each is read by its offset and not through a struct laid over the
// sector. When the magic is wrong, `h` stays as it was.
bool DecodeSparseHeader(const uint8_t* s, SparseHeader& h) noexcept {
  if (!IsSparseMagic(s)) return false;
  h.version = Common::GetLE32(s + 4);
  h.flags = Common::GetLE32(s + 8);
  h.capacity = Common::GetLE64(s + 12);
  h.grainSize = Common::GetLE64(s + 20);
  h.descriptorOffset = Common::GetLE64(s + 28);
  h.descriptorSize = Common::GetLE64(s + 36);
  h.tableEntries = Common::GetLE32(s + 44);
  h.redundantDirectory = Common::GetLE64(s + 48);
  h.directory = Common::GetLE64(s + 56);
  h.overhead = Common::GetLE64(s + 64);
  return true;
}

void EncodeSparseHeader(const SparseHeader& h, uint8_t* s) noexcept {
  std::memset(s, 0, kSectorBytes);
  Common::PutLE32(s, kMagic);
  Common::PutLE32(s + 4, h.version);
  Common::PutLE32(s + 8, h.flags);
  Common::PutLE64(s + 12, h.capacity);
  Common::PutLE64(s + 20, h.grainSize);
  Common::PutLE64(s + 28, h.descriptorOffset);
  Common::PutLE64(s + 36, h.descriptorSize);
  Common::PutLE32(s + 44, h.tableEntries);
  Common::PutLE64(s + 48, h.redundantDirectory);
  Common::PutLE64(s + 56, h.directory);
  Common::PutLE64(s + 64, h.overhead);
  // The VMDK format's line-end test bytes, which a transfer in text mode would alter.
  // DecodeSparseHeader does not look at them.
  s[73] = 0x0A;
  s[74] = 0x20;
  s[75] = 0x0D;
  s[76] = 0x0A;
}

// Makes `block` the one held block, writing a changed predecessor back first. If that fails, the
// old block stays held and dirty, so its entries are not lost.
Common::Error MapBlockCache::Load(ExtentFile& file, uint64_t block) {
  if (valid_ && block_ == block) return Common::Error();
  // A block put back early still lands after the grains its entries name.
  Common::Error error = dirty_ ? file.Flush() : Common::Error();
  if (!error.Failed()) error = Flush(file);
  if (error.Failed()) return error;
  // A failed read may leave bytes_ partly overwritten, so the cache counts as empty until the read
  // has succeeded.
  valid_ = false;
  error = file.ReadAt(block * kSectorBytes, bytes_, kSectorBytes);
  if (error.Failed()) return error;
  block_ = block;
  valid_ = true;
  return Common::Error();
}

Common::Error MapBlockCache::ReadEntry(ExtentFile& file, uint64_t byte, uint32_t& value) {
  // Byte 5000 is in block 9 at position 392. The callers place entries at multiples of 4 from a
  // sector start, so one never straddles two blocks.
  Common::Error error = Load(file, byte / kSectorBytes);
  if (error.Failed()) return error;
  value = Common::GetLE32(bytes_ + byte % kSectorBytes);
  return Common::Error();
}

Common::Error MapBlockCache::WriteEntry(ExtentFile& file, uint64_t byte, uint32_t value) {
  Common::Error error = Load(file, byte / kSectorBytes);
  if (error.Failed()) return error;
  uint8_t* at = bytes_ + byte % kSectorBytes;
  // An unchanged value leaves the block clean and spares a write; a changed one stays in memory
  // until Flush, or until Load needs the room.
  if (Common::GetLE32(at) == value) return Common::Error();
  Common::PutLE32(at, value);
  dirty_ = true;
  return Common::Error();
}

Common::Error MapBlockCache::Flush(ExtentFile& file) {
  // Writes without a barrier, which is the caller's part. dirty_ survives a failure, so a later
  // call tries again.
  if (!valid_ || !dirty_) return Common::Error();
  Common::Error error = file.WriteAt(block_ * kSectorBytes, bytes_, kSectorBytes);
  if (error.Failed()) return error;
  dirty_ = false;
  return Common::Error();
}

Common::Error SparseExtent::Open() {
  if (open_) return Common::Error();
  // Damage found in the layout below is kept in error_ and answered again without reading. Read
  // failures and a wrong magic are not kept, so a later call tries afresh.
  if (error_.Failed()) return error_;
  uint8_t sector[kSectorBytes];
  Common::Error error = file_->ReadAt(0, sector, kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  if (!DecodeSparseHeader(sector, header_)) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  fileSectors_ = file_->GetSize() / kSectorBytes;
  // A map that cannot be followed, or a directory outside the file.
  const uint64_t perTable = header_.grainSize * header_.tableEntries;
  // 128 entries of 4 bytes fill a sector, so the remainder test makes a table a whole number of
  // sectors. The caps keep perTable at or below 2^40 and a grain at 32 MiB, within a 32-bit byte
  // count.
  if (header_.grainSize == 0 || header_.tableEntries == 0 || header_.grainSize > (1u << 16) ||
      header_.tableEntries > (1u << 24) || header_.tableEntries % 128 != 0)
    return error_ = VmdkError(COMMON_LINE_TAG, kCorrupted);
  const uint64_t tables = (sectorCount_ + perTable - 1) / perTable;
  const uint64_t directorySectors = (tables * 4 + kSectorBytes - 1) / kSectorBytes;
  const bool hasRedundant = header_.redundantDirectory != 0;
  for (uint64_t start : {header_.directory, header_.redundantDirectory}) {
    if (start == header_.redundantDirectory && !hasRedundant) continue;
    if (start == 0 || start > fileSectors_ || fileSectors_ - start < directorySectors)
      return error_ = VmdkError(COMMON_LINE_TAG, kCorrupted);
  }
  const uint64_t tableSectors = uint64_t{header_.tableEntries} * 4 / kSectorBytes;
  // The place of each table is checked here once, so Locate uses directory entries without testing
  // them again. The tables themselves are not read; ReadRun and WriteRun check grain numbers as
  // they meet them.
  for (uint64_t d = 0; d < tables; ++d) {
    for (uint64_t start : {header_.directory, header_.redundantDirectory}) {
      if (start == header_.redundantDirectory && !hasRedundant) continue;
      uint32_t entry = 0;
      MapBlockCache& cache = start == header_.directory ? directoryCache_ : redundantDirectoryCache_;
      error = cache.ReadEntry(*file_, start * kSectorBytes + d * 4, entry);
      if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
      // An entry 0 (no table) reads as zeros; a table over the header or
      // past the end is refused.
      if (entry != 0 && (entry > fileSectors_ || fileSectors_ - entry < tableSectors))
        return error_ = VmdkError(COMMON_LINE_TAG, kCorrupted);
    }
  }
  open_ = true;
  return Common::Error();
}

Common::Error SparseExtent::Locate(uint64_t sector, uint64_t& tableByte, uint64_t& redundantTableByte,
                                   uint32_t& offset) {
  // With 128-sector grains and 512 entries, r = 70000 gives d = 1, t = 34 and offset 112. If that
  // directory entry is 30, tableByte is 30 * 512 + 34 * 4 = 15496.
  const uint64_t r = sector - firstSector_;
  const uint64_t perTable = header_.grainSize * header_.tableEntries;
  const uint64_t d = r / perTable;
  const uint64_t t = (r % perTable) / header_.grainSize;
  offset = static_cast<uint32_t>(r % header_.grainSize);
  uint32_t entry = 0;
  Common::Error error = directoryCache_.ReadEntry(*file_, header_.directory * kSectorBytes + d * 4, entry);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  // 0 can stand for "no table" because an existing table starts at sector 1 or later, byte 512 at
  // the least.
  tableByte = entry == 0 ? 0 : uint64_t{entry} * kSectorBytes + t * 4;
  redundantTableByte = 0;
  if (header_.redundantDirectory != 0) {
    error = redundantDirectoryCache_.ReadEntry(*file_, header_.redundantDirectory * kSectorBytes + d * 4, entry);
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
    redundantTableByte = entry == 0 ? 0 : uint64_t{entry} * kSectorBytes + t * 4;
  }
  return Common::Error();
}

Common::Error SparseExtent::ReadRun(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t& served,
                                    RunKind& kind) {
  served = 0;
  Common::Error error = Open();
  if (error.Failed()) return error;
  uint64_t tableByte = 0, redundantByte = 0;
  uint32_t offset = 0;
  error = Locate(sector, tableByte, redundantByte, offset);
  if (error.Failed()) return error;
  uint64_t n = header_.grainSize - offset;
  if (n > count) n = count;
  served = static_cast<uint32_t>(n);
  uint32_t grain = 0;
  if (tableByte != 0) {
    error = tableCache_.ReadEntry(*file_, tableByte, grain);
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  }
  if (grain == 0) {
    // `buffer` is left untouched here, unlike for the zeroed grain below, so the caller must look
    // at `kind` before using it.
    kind = RunKind::kHole;
    return Common::Error();
  }
  // With the flag set, 1 marks a grain of known zeros and is no sector number. Without it, 1 is an
  // ordinary location.
  if (grain == 1 && (header_.flags & kSparseZeroedGrainFlag)) {
    kind = RunKind::kZero;
    std::memset(buffer, 0, n * kSectorBytes);
    return Common::Error();
  }
  // fileSectors_ must follow each append made by WriteRun, or this test would refuse the grains
  // just added.
  if (uint64_t{grain} + offset + n > fileSectors_ || grain < 1) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  kind = RunKind::kData;
  error = file_->ReadAt((uint64_t{grain} + offset) * kSectorBytes, buffer, static_cast<uint32_t>(n * kSectorBytes));
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  return Common::Error();
}

Common::Error SparseExtent::WriteRun(uint64_t sector, const uint8_t* buffer, uint64_t count, uint32_t& served,
                                     GrainFill fill, void* fillContext) {
  served = 0;
  Common::Error error = Open();
  if (error.Failed()) return error;
  if (!file_->IsWritable()) return VmdkError(COMMON_LINE_TAG, kReadOnly);
  uint64_t tableByte = 0, redundantByte = 0;
  uint32_t offset = 0;
  error = Locate(sector, tableByte, redundantByte, offset);
  if (error.Failed()) return error;
  // Writes never add tables: every table exists from creation on.
  if (tableByte == 0) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  uint64_t n = header_.grainSize - offset;
  if (n > count) n = count;
  uint32_t grain = 0;
  error = tableCache_.ReadEntry(*file_, tableByte, grain);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  const bool zeroedGrain = grain == 1 && (header_.flags & kSparseZeroedGrainFlag);
  if (grain == 0 || zeroedGrain) {
    // The whole grain lands first (other sectors from the parent, or zeros),
    // so no entry ever names a grain whose fill is missing.
    const uint64_t end = file_->GetSize();
    // Rounded up to a sector: a file of 1000000 bytes gets its new grain at sector 1954.
    const uint64_t newGrain = (end + kSectorBytes - 1) / kSectorBytes;
    if (newGrain > UINT32_MAX - header_.grainSize) return VmdkError(COMMON_LINE_TAG, kWriteFailed);
    const uint64_t grainSector = sector - offset;
    std::vector<uint8_t> whole(header_.grainSize * kSectorBytes, 0);
    // A zeroed grain hides whatever `fill` would supply, so it is not asked and the sectors around
    // the written ones stay zero.
    if (fill != nullptr && !zeroedGrain) {
      const uint64_t grainSectors = header_.grainSize;
      const uint64_t available = firstSector_ + sectorCount_ - grainSector;
      error = fill(fillContext, grainSector, whole.data(),
                   static_cast<uint32_t>(available < grainSectors ? available : grainSectors));
      if (error.Failed()) return error;
    }
    std::memcpy(whole.data() + uint64_t{offset} * kSectorBytes, buffer, n * kSectorBytes);
    error = file_->WriteAt(newGrain * kSectorBytes, whole.data(), static_cast<uint32_t>(whole.size()));
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    fileSectors_ = newGrain + header_.grainSize;
    // Both copies of the map get the same number, each through its own cache; the entries reach
    // the file in FinishWrites or when their block is evicted.
    error = tableCache_.WriteEntry(*file_, tableByte, static_cast<uint32_t>(newGrain));
    if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    if (redundantByte != 0) {
      error = redundantTableCache_.WriteEntry(*file_, redundantByte, static_cast<uint32_t>(newGrain));
      if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
    }
    served = static_cast<uint32_t>(n);
    return Common::Error();
  }
  if (uint64_t{grain} + offset + n > fileSectors_) return VmdkError(COMMON_LINE_TAG, kCorrupted);
  error = file_->WriteAt((uint64_t{grain} + offset) * kSectorBytes, buffer, static_cast<uint32_t>(n * kSectorBytes));
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  served = static_cast<uint32_t>(n);
  return Common::Error();
}

Common::Error SparseExtent::FinishWrites() {
  if (!open_ || !file_->IsWritable()) return error_;
  // Grains before the tables that name them, the tables before success.
  Common::Error error = file_->Flush();
  // Clean caches write nothing. The first failure stops the rest with their dirty marks intact, so
  // calling again takes up what is left.
  for (MapBlockCache* cache : {&redundantDirectoryCache_, &redundantTableCache_, &directoryCache_, &tableCache_}) {
    if (error.Failed()) break;
    error = cache->Flush(*file_);
  }
  if (!error.Failed()) error = file_->Flush();
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  return Common::Error();
}

Common::Error SparseExtent::CreateFile(ExtentDirectory& directory, const std::string& name, uint64_t capacity,
                                       bool embedDescriptor) {
  Common::Error error;
  std::unique_ptr<ExtentFile> file = directory.CreateFile(name, error);
  if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, name, error);
  SparseHeader header;
  header.capacity = capacity;
  header.grainSize = kCreatedGrain;
  header.tableEntries = kCreatedEntries;
  const uint64_t perTable = kCreatedGrain * kCreatedEntries;
  const uint64_t tables = (capacity + perTable - 1) / perTable;
  const uint64_t directorySectors = (tables * 4 + kSectorBytes - 1) / kSectorBytes;
  const uint64_t tableSectors = kCreatedEntries * 4 / kSectorBytes;
  // For 1000000 sectors with a descriptor there are 16 tables and 1 directory sector: the
  // redundant directory is at 21 with its tables from 22, the main one at 86 with its tables from
  // 87 to 150, and `end` goes from 151 up to 256.
  const uint64_t r = embedDescriptor ? 1 + kDescriptorSectors : 1;
  header.descriptorOffset = embedDescriptor ? 1 : 0;
  header.descriptorSize = embedDescriptor ? kDescriptorSectors : 0;
  header.redundantDirectory = r;
  header.directory = r + directorySectors + tableSectors * tables;
  uint64_t end = header.directory + directorySectors + tableSectors * tables;
  // WriteRun appends at the end of the file, so this rounding puts the first grain, and with it
  // the later ones, at a multiple of 128 sectors.
  end = (end + kCreatedGrain - 1) / kCreatedGrain * kCreatedGrain;
  header.overhead = end;
  // Map entries are 32 bits wide, so a layout that does not fit is given up before the zeros are
  // written.
  if (end > UINT32_MAX) {
    file.reset();
    directory.DeleteFile(name);
    return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, name);
  }
  // Zeros first, then the directories, the header last: a file cut short
  // is never taken for a sound one.
  error = file->WriteZerosAt(0, end * kSectorBytes);
  std::vector<uint8_t> directoryBytes(directorySectors * kSectorBytes, 0);
  for (uint64_t start : {header.redundantDirectory, header.directory}) {
    if (error.Failed()) break;
    // Each directory names its own set of tables, the ones right behind it, so the two copies of
    // the map share no sector. The second pass overwrites the first one's entries in the same
    // buffer.
    for (uint64_t i = 0; i < tables; ++i)
      Common::PutLE32(directoryBytes.data() + i * 4, static_cast<uint32_t>(start + directorySectors + tableSectors * i));
    error = file->WriteAt(start * kSectorBytes, directoryBytes.data(), static_cast<uint32_t>(directoryBytes.size()));
  }
  uint8_t sector[kSectorBytes];
  EncodeSparseHeader(header, sector);
  if (!error.Failed()) error = file->Flush();
  if (!error.Failed()) error = file->WriteAt(0, sector, kSectorBytes);
  return FinishNewFile(directory, name, file, error);
}

Common::Error SparseExtent::WriteDescriptor(const std::string& text) {
  // Open must run first, as it fills header_. An area of 20 sectors takes at most 10240 bytes of
  // text, and a header that names no area is refused.
  Common::Error error = Open();
  if (error.Failed()) return error;
  if (header_.descriptorOffset == 0 || text.size() > header_.descriptorSize * kSectorBytes)
    return VmdkError(COMMON_LINE_TAG, kWriteFailed);
  error = file_->WriteAt(header_.descriptorOffset * kSectorBytes, text.data(), static_cast<uint32_t>(text.size()));
  if (!error.Failed()) error = file_->Flush();
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  return Common::Error();
}

}  // namespace VirtualDisks
