/*
 * Mounts a ReFS volume and searches its on-disk tables. The constructor goes from boot sector to
 * superblock to checkpoint to object table, each step supplying the place or size the next one
 * needs, then loads the label and the upcase table. TableCursor walks a tree of pages through a
 * stack of levels: PushChild checks a page against the row that refers to it, and CheckNode sets
 * the bounds RowAt relies on. Rows are pointers into those pages, not copies. Object lookups share
 * one cursor, which a Find moves.
 */
#include "fsdrivers/refs/refs_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/driver_objects.h"
#include "resizer/framework/codecs.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

namespace {

constexpr uint32_t kPage = ReFSDriver::kPageBytes;
constexpr uint32_t kNodeAt = 0x30;
constexpr uint32_t kPageNodeLength = kPage - kNodeAt;
// A page reference is 24 bytes: page number at 0, this value at 8, the number 8 at 12 and the
// page's CRC-64 at 16.
constexpr uint32_t kReferenceKind = 0x08020000;
constexpr uint64_t kObjectTableId = 2, kVolumeInformationId = 0x500;

// One flag for the whole process, read at each page check, so a change also affects drivers
// already mounted.
std::atomic<bool> g_checksumsIgnored{false};

[[noreturn]] void Corrupted(uint64_t tag) { throw Common::FileError(tag, Common::kErrFileCorrupted); }
#define REFS_CORRUPTED() Corrupted(COMMON_LINE_TAG)

class QWordComparison : public ReFSDriver::Comparison {
 public:
  explicit QWordComparison(uint64_t v) : v_(v) {}
  // Positive means the sought value lies after the key, which sends Find to the right half; a
  // reversed sign would break the search.
  int Compare(const uint8_t* key, uint32_t length) const override {
    if (length != 8) REFS_CORRUPTED();
    const uint64_t k = GetLE64(key);
    return v_ == k ? 0 : (k < v_ ? 1 : -1);
  }

 private:
  uint64_t v_;
};

class TreeIDComparison : public ReFSDriver::Comparison {
 public:
  TreeIDComparison(uint64_t a, uint64_t b) : a_(a), b_(b) {}
  int Compare(const uint8_t* key, uint32_t length) const override {
    if (length != 16) REFS_CORRUPTED();
    const uint64_t ka = GetLE64(key), kb = GetLE64(key + 8);
    if (a_ != ka) return a_ > ka ? 1 : -1;
    if (b_ != kb) return b_ > kb ? 1 : -1;
    return 0;
  }

 private:
  uint64_t a_, b_;
};

bool UsableReference(const uint8_t* r, uint64_t pages) {
  const uint64_t number = GetLE64(r);
  // pages > 3 comes first to keep pages - 3 from wrapping. With 1000 pages the numbers 1 to 996
  // pass, leaving out the last three, among which ReadSuperblock looks for its copies.
  return number != 0 && pages > 3 && number < pages - 3 && GetLE32(r + 8) == kReferenceKind && GetLE32(r + 12) == 8;
}

// Superblock and checkpoint pages name themselves in a descriptor whose
// checksum covers the page with the descriptor zeroed.
bool SelfDescribed(const uint8_t* page, uint64_t number, uint32_t descriptorAt, uint32_t descriptorLength,
                   uint32_t lowest) {
  if (GetLE64(page) != number) return false;
  if (descriptorAt < lowest || descriptorAt > kPage - 24 || descriptorLength != 24) return false;
  const uint8_t* d = page + descriptorAt;
  if (GetLE64(d) != number || GetLE32(d + 8) != kReferenceKind || GetLE32(d + 12) != 8) return false;
  if (g_checksumsIgnored.load(std::memory_order_relaxed)) return true;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[kPage]);
  std::memcpy(copy.get(), page, kPage);
  std::memset(copy.get() + descriptorAt, 0, 24);
  return resizer::CalculateCrc64(copy.get(), kPage) == GetLE64(d + 16);
}

// What a ReFS boot sector of a sector size a volume can have shows before
// anything else is read.
bool HasRefsSignature(const uint8_t* b, uint32_t s) noexcept {
  if (s < 512 || s > kPage || kPage % s != 0) return false;
  return std::memcmp(b + 3, "ReFS", 4) == 0 && GetLE32(b + 7) == 0 && std::memcmp(b + 0x10, "FSRS", 4) == 0;
}

uint16_t BootChecksum(const uint8_t* b, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = 3; i < length; ++i) {
    // Steps over both bytes of the stored checksum, 0x16 here and 0x17 through the loop's own
    // increment.
    if (i == 0x16) {
      ++i;
      continue;
    }
    // Rotates right by one bit, then adds: a sum of 3 becomes 0x8001 before the byte is added.
    sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + b[i]);
  }
  return sum;
}

}  // namespace

void ReFSDriver::SetChecksumsIgnoredForTesting(bool ignored) noexcept { g_checksumsIgnored.store(ignored); }

// ---- mounting ----

ReFSDriver::ReFSDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
                       const uint8_t* bootSector)
    : FileSystemDriverWindows(device, firstSector, sectorCount, cacheKey) {
  try {
    ReadBootSector(bootSector, sectorCount);
    BlockRef checkpoint = ReadCheckpoint(ReadSuperblock());
    const uint8_t* cp = checkpoint.Data();
    objectTable_ = TableCursor::Open(this, kObjectTableId, cp + GetLE32(cp + 0x5C));
    checkpoint.Reset();
    ReadVolumeInformation();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the raw pointer has to
    // be deleted here.
    delete objectTable_;
    objectTable_ = nullptr;
    upcase_.Reset();
    throw;
  }
}

ReFSDriver::~ReFSDriver() {
  upcase_.Reset();
  label_.clear();
  delete objectTable_;
}

void ReFSDriver::ReadBootSector(const uint8_t* given, uint64_t sectorCount) {
  const uint32_t s = SectorSize();
  BlockRef own;
  const uint8_t* b = given;
  if (!b) {
    own = GetBlock(0, 1, false);
    b = own.Data();
  }
  if (!HasRefsSignature(b, s)) REFS_CORRUPTED();
  const uint32_t checked = GetLE16(b + 0x14);
  if (checked < 0x58 || checked > s || BootChecksum(b, checked) != GetLE16(b + 0x16)) REFS_CORRUPTED();
  const uint64_t length = GetLE64(b + 0x18);
  // Counted in sectors: at least 512 MiB and a multiple of 64 MiB. For 512-byte sectors that is
  // 1048576 and a multiple of 131072.
  if (length < 0x20000000u / s || length % (0x4000000u / s) != 0 || length > sectorCount) REFS_CORRUPTED();
  if (GetLE32(b + 0x20) != s || GetLE32(b + 0x24) != 65536 / s || b[0x28] != 1) REFS_CORRUPTED();
  pages_ = length / SectorsPerPage();
}

FileSystemDriver::BlockRef ReFSDriver::ReadSuperblock() {
  const uint32_t p = SectorsPerPage();
  // Either copy will do: a page that cannot be read or fails its own check gives way to the next,
  // and the mount fails when both do.
  for (uint64_t number : {pages_ - 3, pages_ - 2}) {
    BlockRef page;
    try {
      page = GetBlock(number * p, p, false);
    } catch (const Common::Error&) {
      continue;
    }
    const uint8_t* d = page.Data();
    if (SelfDescribed(d, number, GetLE32(d + 0x58), GetLE32(d + 0x5C), 160)) return page;
  }
  REFS_CORRUPTED();
}

FileSystemDriver::BlockRef ReFSDriver::ReadCheckpoint(const BlockRef& superblock) {
  const uint8_t* sb = superblock.Data();
  const uint32_t listAt = GetLE32(sb + 0x50), count = GetLE32(sb + 0x54);
  // listAt is held to kPage before the subtraction, which could wrap otherwise. 80 bytes after
  // listAt leave room for 10 entries.
  if (listAt < 160 || listAt > kPage || count < 2 || count > (kPage - listAt) / 8) REFS_CORRUPTED();
  std::vector<uint64_t> list(count);
  for (uint32_t i = 0; i < count; ++i) {
    list[i] = GetLE64(sb + listAt + 8 * i);
    if (list[i] == 0 || list[i] >= pages_ - 3) REFS_CORRUPTED();
  }
  const uint32_t p = SectorsPerPage();
  BlockRef best;
  uint64_t bestSequence = 0;
  for (uint64_t number : list) {
    BlockRef page = GetBlock(number * p, p, false);
    const uint8_t* d = page.Data();
    if (!SelfDescribed(d, number, GetLE32(d + 0x38), GetLE32(d + 0x3C), 96)) continue;
    const uint64_t sequence = GetLE64(d + 0x40);
    // A later checkpoint with the same sequence number replaces an earlier one.
    if (!best || sequence >= bestSequence) {
      best = std::move(page);
      bestSequence = sequence;
    }
  }
  if (!best) REFS_CORRUPTED();
  const uint8_t* d = best.Data();
  const uint32_t rootAt = GetLE32(d + 0x5C);
  if (GetLE32(d + 0x58) != 6 || rootAt < 96 || rootAt > kPage - 24) REFS_CORRUPTED();
  return best;
}

void ReFSDriver::ReadVolumeInformation() {
  uint8_t reference[24];
  LookupObject(kVolumeInformationId, reference);
  std::unique_ptr<TableCursor> info(TableCursor::Open(this, kVolumeInformationId, reference));
  Row row;
  // The label is optional, and an odd last byte is dropped: a 5-byte value gives two characters.
  // It is copied out before the next Find, which resets the cursor whose page `row` points into.
  if (info->Find(QWordComparison(0x510), &row))
    for (uint32_t i = 0; i + 1 < row.valueLength; i += 2) label_.push_back(static_cast<char16_t>(GetLE16(row.value + i)));
  if (!info->Find(QWordComparison(0x530), &row)) REFS_CORRUPTED();
  std::unique_ptr<TableCursor> upcaseInfo(
      TableCursor::OpenEmbedded(this, kVolumeInformationId, info->TopPage(), row.value, row.valueLength));
  Row first;
  if (!upcaseInfo->NextRow(&first)) REFS_CORRUPTED();
  if (first.keyLength != 16 || GetLE64(first.key) != 0 || GetLE64(first.key + 8) != 8) REFS_CORRUPTED();
  const uint8_t* v = first.value;
  // 32 bytes and eight 8-byte checksums make the 96 needed.
  if (first.valueLength < 96 || GetLE64(v) != 0 || GetLE64(v + 8) != 8) REFS_CORRUPTED();
  const uint64_t b = GetLE64(v + 16);
  // b at most pages_ - 11 keeps b + 8 within pages_ - 3, so all eight pages end before the last
  // three.
  if (b == 0 || pages_ < 11 || b > pages_ - 11 || GetLE32(v + 24) != 0x08020001 || GetLE32(v + 28) != 64)
    REFS_CORRUPTED();
  const uint32_t p = SectorsPerPage();
  upcase_ = GetBlock(b * p, 8ull * p, false);
  if (!g_checksumsIgnored.load(std::memory_order_relaxed))
    for (uint32_t i = 0; i < 8; ++i)
      if (resizer::CalculateCrc64(upcase_.Data() + i * kPage, kPage) != GetLE64(v + 32 + 8 * i)) REFS_CORRUPTED();
}

void ReFSDriver::LookupObject(uint64_t id, uint8_t reference[24]) {
  Row row;
  if (!objectTable_->Find(TreeIDComparison(0, id), &row))
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  if (row.valueLength < 24) REFS_CORRUPTED();
  // Copied out because the next Find on the shared cursor may release the page the row points
  // into.
  std::memcpy(reference, row.value, 24);
}

FileSystemDriver::BlockRef ReFSDriver::LoadCheckedPage(uint64_t number, uint64_t crc) {
  const uint32_t p = SectorsPerPage();
  BlockRef page = GetBlock(number * p, p, false);
  if (g_checksumsIgnored.load(std::memory_order_relaxed)) return page;
  uint8_t* extra = page.Extra();
  // The block's extra bytes cache the computed CRC-64: a nonzero first field says bytes 4 to 11
  // are filled. The sum is kept, not a verdict, so that a later reference naming another checksum
  // still fails.
  if (GetLE32(extra) == 0) {
    const uint64_t computed = resizer::CalculateCrc64(page.Data(), kPage);
    for (int i = 0; i < 8; ++i) extra[4 + i] = static_cast<uint8_t>(computed >> (8 * i));
    extra[0] = 1;
  }
  if (GetLE64(extra + 4) != crc) REFS_CORRUPTED();
  return page;
}

// Usable only once ReadVolumeInformation has set upcase_. The highest c, 0xFFFF, reads bytes
// 131070 and 131071 of the table.
uint16_t ReFSDriver::Upcase(uint16_t c) const noexcept { return GetLE16(upcase_.Data() + 2 * c); }

// ---- driver slots ----

void ReFSDriver::GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) {
  *total = pages_ * kPage;
  *free = 0;
  *available = 0;
}

void ReFSDriver::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (size == 0) return;
  const size_t n = std::min<size_t>(size - 1, label_.size());
  std::copy(label_.begin(), label_.begin() + n, buffer);
  buffer[n] = 0;
}

int32_t ReFSDriver::CompareNames(const file_identifier* first, const file_identifier* second) {
  if (first == second) return 0;
  const char16_t* a = first->GetName();
  const char16_t* b = second->GetName();
  for (size_t i = 0;; ++i) {
    // The end of a name is tested before folding, so a name that is a prefix of the other sorts
    // first.
    if (a[i] == 0) return b[i] == 0 ? 0 : -1;
    if (b[i] == 0) return 1;
    const int32_t ua = Upcase(static_cast<uint16_t>(a[i])), ub = Upcase(static_cast<uint16_t>(b[i]));
    if (ua != ub) return ua - ub;
  }
}

FileSystemDriver::DirectoryObject* ReFSDriver::OpenDirectoryObject(uint64_t id) { return new ReFSDirectory(this, id); }

// ---- table cursor ----

ReFSDriver::TableCursor::Level ReFSDriver::TableCursor::CheckNode(BlockRef page, uint64_t number, const uint8_t* node,
                                                                 uint32_t length) {
  if (length < 36) REFS_CORRUPTED();
  const uint32_t h = GetLE32(node);
  if (h < 8 || h > length - 28) REFS_CORRUPTED();
  const uint8_t* ih = node + h;
  const uint32_t dataStart = GetLE32(ih), dataEnd = GetLE32(ih + 4), arrayAt = GetLE32(ih + 16),
                 rows = GetLE32(ih + 20), arrayEnd = GetLE32(ih + 24);
  // Offsets count from the inner header, not the node. Their order keeps the rows, then the array
  // of 4-byte entries, inside the node; RowAt reads them again without these tests.
  if (dataStart < 28 || dataStart > dataEnd || dataEnd > arrayAt || arrayAt > arrayEnd || arrayEnd > length - h ||
      rows > (arrayEnd - arrayAt) / 4)
    REFS_CORRUPTED();
  return Level{std::move(page), number, node, length, rows, 0};
}

ReFSDriver::Row ReFSDriver::TableCursor::RowAt(const Level& level, uint32_t index) const {
  if (index >= level.rows) REFS_CORRUPTED();
  const uint8_t* ih = level.node + GetLE32(level.node);
  const uint32_t dataStart = GetLE32(ih), dataEnd = GetLE32(ih + 4), arrayAt = GetLE32(ih + 16);
  const uint32_t at = GetLE32(ih + arrayAt + 4 * index);
  // dataEnd below 16 is refused first, as dataEnd - 16 would wrap. Passing means that the row's
  // 16-byte header can be read.
  if (at < dataStart || dataEnd < 16 || at > dataEnd - 16) REFS_CORRUPTED();
  const uint8_t* r = ih + at;
  const uint32_t rowLength = GetLE32(r);
  const uint16_t keyAt = GetLE16(r + 4), keyLength = GetLE16(r + 6), flags = GetLE16(r + 8),
                 valueAt = GetLE16(r + 10);
  const uint32_t valueLength = GetLE32(r + 12);
  if (rowLength < 16 || rowLength > dataEnd - at) REFS_CORRUPTED();
  if (keyAt < 16 || keyAt > rowLength || keyLength > rowLength - keyAt) REFS_CORRUPTED();
  if (valueAt < 16 || valueAt > rowLength || valueLength > rowLength - valueAt) REFS_CORRUPTED();
  // The pointers are good only while the level's page is held, so a Row must be used before the
  // cursor moves.
  return Row{r + keyAt, keyLength, flags, r + valueAt, valueLength};
}

ReFSDriver::TableCursor* ReFSDriver::TableCursor::Open(ReFSDriver* driver, uint64_t objectId,
                                                       const uint8_t reference[24]) {
  std::unique_ptr<TableCursor> c(new TableCursor(driver, objectId));
  Row root;
  // The root reference is dressed as an index row so that it passes the same checks as a child.
  root.value = reference;
  root.valueLength = 24;
  c->PushChild(root);
  return c.release();
}

ReFSDriver::TableCursor* ReFSDriver::TableCursor::OpenEmbedded(ReFSDriver* driver, uint64_t objectId,
                                                               const BlockRef& page, const uint8_t* value,
                                                               uint32_t valueLength) {
  std::unique_ptr<TableCursor> c(new TableCursor(driver, objectId));
  // Level holds the page, so the bytes under `value` must lie inside it. Number 0 cannot equal a
  // child's, as UsableReference refuses 0.
  c->levels_.push_back(CheckNode(page, 0, value, valueLength));
  return c.release();
}

void ReFSDriver::TableCursor::PushChild(const Row& indexRow) {
  if (indexRow.valueLength != 24) REFS_CORRUPTED();
  const uint8_t* r = indexRow.value;
  if (!UsableReference(r, driver_->PageCount())) REFS_CORRUPTED();
  const uint64_t number = GetLE64(r);
  // Nothing else bounds a descent: a loop or an endless chain of index pages.
  if (levels_.size() >= kMaxDepth) REFS_CORRUPTED();
  // A page of a table hangs below one index row. Index rows naming one page
  // twice would have a walk list its rows again at each level, two to the
  // power of the depth from a few pages, so a walk enters each page once;
  // that also ends a loop back to a page above.
  if (!levels_.empty() && levels_.front().number == number) REFS_CORRUPTED();
  // Reset empties this set but keeps the root level, so the root has to be compared apart, as done
  // above.
  if (!entered_.insert(number).second) REFS_CORRUPTED();
  BlockRef page = driver_->LoadCheckedPage(number, GetLE64(r + 16));
  const uint8_t* d = page.Data();
  // A matching checksum is not enough: the page must also name its own number and the object this
  // cursor was opened for.
  if (GetLE64(d) != number || GetLE64(d + 0x10) != 0 || GetLE64(d + 0x18) != objectId_) REFS_CORRUPTED();
  const uint8_t* node = d + kNodeAt;
  levels_.push_back(CheckNode(std::move(page), number, node, kPageNodeLength));
}

void ReFSDriver::TableCursor::Reset() noexcept {
  while (levels_.size() > 1) levels_.pop_back();
  if (!levels_.empty()) levels_.back().next = 0;
  entered_.clear();
}

bool ReFSDriver::TableCursor::Find(const Comparison& comparison, Row* row) {
  Reset();
  for (;;) {
    Level& level = levels_.back();
    if (level.rows == 0) return false;
    uint32_t taken = 0;
    if (level.rows > 1) {
      // Narrows to the first key not below the sought one, or to the last row if there is none.
      // With keys 10, 20, 30 and 25 sought, mid 1 is too small, lo becomes 2 and 30 is taken. In
      // an index node the taken row leads to the one child that may hold the key.
      uint32_t lo = 0, hi = level.rows - 1;
      while (hi > lo) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const Row m = RowAt(level, mid);
        const int c = comparison.Compare(m.key, m.keyLength);
        if (c == 0) {
          lo = mid;
          break;
        }
        if (c > 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      taken = lo;
    }
    // Lets NextRow carry on with the row after the one found.
    level.next = taken + 1;
    const Row r = RowAt(level, taken);
    // Bit 0x0002 on a node's last row tells an index node, whose rows refer to child pages, from
    // one holding the table's own rows.
    const bool index = (RowAt(level, level.rows - 1).flags & 0x0002) != 0;
    if (index) {
      PushChild(r);
      continue;
    }
    if (comparison.Compare(r.key, r.keyLength) != 0) return false;
    *row = r;
    return true;
  }
}

bool ReFSDriver::TableCursor::NextRow(Row* row) {
  for (;;) {
    // Finished levels are dropped until one has rows left; the root stays, so after the end
    // further calls keep returning false.
    while (levels_.back().next >= levels_.back().rows) {
      if (levels_.size() == 1) return false;
      levels_.pop_back();
    }
    Level& level = levels_.back();
    // next moves on before the descent, so the walk resumes behind this index row when the child
    // is done.
    const Row r = RowAt(level, level.next++);
    if ((RowAt(level, level.rows - 1).flags & 0x0002) == 0) {
      *row = r;
      return true;
    }
    PushChild(r);
  }
}

bool ReFSDriver::TableCursor::FindByKeyBytes(const uint8_t* key, uint32_t length, Row* row) {
  Reset();
  Row r;
  while (NextRow(&r))
    if (r.keyLength == length && std::memcmp(r.key, key, length) == 0) {
      *row = r;
      return true;
    }
  return false;
}

// ---- probe row ----

FileSystemMountHandler* CreateReFSHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer, const uint8_t*,
                                          uint32_t filterBits) {
  if (filterBits != 0) return nullptr;
  // A given sector that is no ReFS boot sector is declined before a driver
  // and its caches are built for it.
  if (firstSectorBuffer && !HasRefsSignature(firstSectorBuffer, device->GetSectorSize())) return nullptr;
  return MakeDriverOrNull<ReFSDriver>(device, firstSector, sectorCount, cacheKey, firstSectorBuffer);
}

void InstallReFSDriver() noexcept { SetProbeFactory(ProbeRow::kRefs, &CreateReFSHandler); }

namespace {
// The comma expression gives the void call a value, so registration happens when this constant is
// initialized, with no explicit call.
const bool g_installed = (InstallReFSDriver(), true);
}  // namespace
