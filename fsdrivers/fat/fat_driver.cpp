/*
 * Mounts a FAT12, FAT16 or FAT32 volume from its boot sector and does the work its directories and
 * files share: allocating and freeing clusters, keeping the free count, copying table changes to
 * the mirrors and ordering writes to the disk. Mount fixes the geometry and picks a handler,
 * through which table entries are then read and set. Changes pass CheckFirstWrite before they are
 * marked in the cache. Freed clusters wait in pendingFrees_ and turn free in the table during
 * SyncCache, after a first pass has written the directories, so an allocation that finds nothing
 * may sync and search again.
 */
#include "fsdrivers/fat/fat_driver.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "fsdrivers/fat/fat_directory.h"
#include "fsdrivers/fat/fat_errors.h"
#include "fsdrivers/fat/fat_table.h"
#include "fsdrivers/fat/fat_width.h"

namespace {

using FileDiskFull = FatErrors::DiskFull;

[[noreturn]] void Corrupted(uint64_t lineTag) { throw Common::FileError(lineTag, Common::kErrFileCorrupted); }

namespace boot {
// Byte offsets into the boot sector. From 36 up the fields differ between FAT32 and the older
// layouts, so they are read after kFatSize16 has settled which one applies.
constexpr uint32_t kJump = 0;
constexpr uint32_t kSectorsPerCluster = 13;
constexpr uint32_t kReserved = 14;
constexpr uint32_t kFats = 16;
constexpr uint32_t kRootEntries = 17;
constexpr uint32_t kTotal16 = 19;
constexpr uint32_t kFatSize16 = 22;
constexpr uint32_t kTotal32 = 32;
constexpr uint32_t kFatSize32 = 36;
constexpr uint32_t kExtendedFlags = 40;
constexpr uint32_t kVersion = 42;
constexpr uint32_t kRootCluster = 44;
constexpr uint32_t kFsInfo = 48;
constexpr uint32_t kLabel16 = 43;
constexpr uint32_t kLabel32 = 71;
constexpr uint32_t kSignature = 510;
}  // namespace boot

// What a FAT boot sector of `size` bytes shows before anything else is
// read; a sector without it is not mounted.
bool HasFatSignature(const uint8_t* bs, uint32_t size) noexcept {
  // The size test comes first because the signature read reaches byte 511.
  return size >= 512 && Common::GetLE16(bs + boot::kSignature) == 0xAA55 &&
         (bs[boot::kJump] == 0xE9 || bs[boot::kJump] == 0xEB);
}

namespace fsinfo {
constexpr uint32_t kLead = 0x41615252;
constexpr uint32_t kStruct = 0x61417272;
constexpr uint32_t kStructAt = 484;
constexpr uint32_t kFreeAt = 488;
}  // namespace fsinfo

constexpr uint32_t kEntryBytes = 32;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kAttrLabel = 0x08;
// Long-name pieces carry the label bit too, so a search for the volume label has to exclude this
// exact value.
constexpr uint8_t kAttrLongName = 0x0F;

// Three marks spread over the sector must match before its free count is believed or overwritten.
bool FsInfoValid(const uint8_t* sector) {
  return Common::GetLE32(sector) == fsinfo::kLead && Common::GetLE32(sector + fsinfo::kStructAt) == fsinfo::kStruct &&
         Common::GetLE16(sector + boot::kSignature) == 0xAA55;
}

}  // namespace

FATDriver::FATDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
                     const uint8_t* boot, const uint8_t* filter, uint32_t filterBits)
    : FileSystemDriverWindows(device, firstSector, sectorCount, cacheKey) {
  if (filter && filterBits) {
    // The filter is copied, rounded up to whole bytes: 9 bits take 2 bytes.
    filter_.assign(filter, filter + (filterBits + 7) / 8);
    filterBits_ = filterBits;
  }
  Mount(boot);
}

FileSystemMountHandler* FATDriver::Create(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                          const uint8_t* clusterFilter, uint32_t filterBits) {
  // A given sector that is no FAT boot sector is declined before a driver
  // and its caches are built for it.
  if (firstSectorBuffer && !HasFatSignature(firstSectorBuffer, device->GetSectorSize())) return nullptr;
  return MakeDriverOrNull<FATDriver>(device, firstSector, sectorCount, cacheKey, firstSectorBuffer, clusterFilter,
                                     filterBits);
}

// SyncCache works through handler_, so the flush has to run before the handler is dropped. An
// exception must not leave a destructor, hence the catch.
FATDriver::~FATDriver() {
  try {
    FlushAll();
  } catch (...) {
    // A driver going away has nobody left to tell.
  }
  handler_.reset();
}

// Reads the geometry and throws on values that contradict each other. A nonzero 16-bit FAT size
// selects the FAT12/16 branch, which returns early; zero means FAT32. The handler is created last,
// because it is given this driver and the geometry should be in place by then. A `given` buffer
// must hold a full sector.
void FATDriver::Mount(const uint8_t* given) {
  const uint32_t s = SectorSize();
  if (s < 512) Corrupted(COMMON_LINE_TAG);
  if (given) {
    bootSector_.assign(given, given + s);
  } else {
    BlockRef b = GetBlock(0, 1, false);
    bootSector_.assign(b.Data(), b.Data() + s);
  }
  const uint8_t* bs = bootSector_.data();
  if (!HasFatSignature(bs, s)) Corrupted(COMMON_LINE_TAG);
  spc_ = bs[boot::kSectorsPerCluster];
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (spc_ == 0 || (spc_ & (spc_ - 1)) != 0) Corrupted(COMMON_LINE_TAG);
  reserved_ = Common::GetLE16(bs + boot::kReserved);
  if (reserved_ == 0) Corrupted(COMMON_LINE_TAG);
  // Read as signed, so a count byte of 0x80 or more turns negative and is refused along with zero.
  const int8_t fats = static_cast<int8_t>(bs[boot::kFats]);
  if (fats < 1) Corrupted(COMMON_LINE_TAG);
  fats_ = static_cast<uint32_t>(fats);
  uint64_t total = Common::GetLE32(bs + boot::kTotal32);
  if (total == 0) total = Common::GetLE16(bs + boot::kTotal16);
  // The whole data area must lie on the partition the volume was given.
  auto checkFits = [&](uint64_t clusters, uint64_t data) {
    // Larger partitions need no test: the total comes from a field of at most 32 bits, and the
    // clusters plus `data` do not exceed it.
    if (SectorCount() < (1ull << 32) && clusters * spc_ + data > SectorCount()) Corrupted(COMMON_LINE_TAG);
  };

  spf_ = Common::GetLE16(bs + boot::kFatSize16);
  if (spf_ != 0) {
    const uint32_t rootEntries = Common::GetLE16(bs + boot::kRootEntries);
    const uint32_t perSector = s / kEntryBytes;
    // The root directory must fill whole sectors, since the data area starts on a sector. With
    // 512-byte sectors, 16 entries fit in one, so 512 entries take 32 sectors.
    if (rootEntries == 0 || rootEntries % perSector != 0) Corrupted(COMMON_LINE_TAG);
    rootSectors_ = rootEntries / perSector;
    const uint64_t data = static_cast<uint64_t>(reserved_) + rootSectors_ + static_cast<uint64_t>(fats_) * spf_;
    if (total <= data) Corrupted(COMMON_LINE_TAG);
    uint64_t n = (total - data) / spc_;
    if (n < 1 || n > 65525) Corrupted(COMMON_LINE_TAG);
    const uint64_t fatBytes = static_cast<uint64_t>(spf_) * s;
    const bool twelve = FatLayout::UsesTwelveBitEntries(n, fatBytes);
    const uint64_t nibbles = twelve ? 3 : 4;
    // Table space is counted in half bytes, 3 or 4 per entry, with two entries more than there are
    // clusters. A one-sector, 12-bit table on 512-byte sectors has 1024 half bytes: 339 clusters
    // give 1022 / 1024 = 0 and fit, while 340 give 1025 / 1024 = 1 and do not. In that case 1024 /
    // 3 = 341 entries leave 339 clusters.
    if (spf_ <= ((n + 2) * nibbles - 1) / (2ull * s)) {
      // A FAT too small for the area: as many clusters as it describes.
      const uint64_t fitted = 2ull * s * spf_ / nibbles;
      if (fitted < 3) Corrupted(COMMON_LINE_TAG);
      n = fitted - 2;
      // The fitted count was worked out for one entry width. If the smaller count would select the
      // other width, the two contradict each other and the volume is refused.
      if (FatLayout::UsesTwelveBitEntries(n, fatBytes) != twelve) Corrupted(COMMON_LINE_TAG);
    }
    checkFits(n, data);
    kind_ = twelve ? Kind::Fat12 : Kind::Fat16;
    clusters_ = static_cast<uint32_t>(n);
    dataStart_ = static_cast<uint32_t>(data);
    fatStart_ = reserved_;
    rootCluster_ = 0;
    fsInfo_ = 0;
    mirroring_ = fats_ > 1;
    if (twelve)
      handler_.reset(new FAT12Handler(*this));
    else
      handler_.reset(new FAT16Handler(*this));
    return;
  }

  if (Common::GetLE16(bs + boot::kVersion) != 0) Corrupted(COMMON_LINE_TAG);
  spf_ = Common::GetLE32(bs + boot::kFatSize32);
  if (spf_ == 0) Corrupted(COMMON_LINE_TAG);
  const uint64_t data = static_cast<uint64_t>(reserved_) + static_cast<uint64_t>(fats_) * spf_;
  if (data >= (1ull << 32) || data >= total) Corrupted(COMMON_LINE_TAG);
  uint64_t n = (total - data) / spc_;
  if (n < 1 || n > 0x0FFFFFEE) Corrupted(COMMON_LINE_TAG);
  // The same fit for 4-byte entries. One 512-byte sector holds 128 of them: 126 clusters give 127
  // / 128 = 0 and fit, 127 give 1 and are cut back to 126.
  if (spf_ <= (n + 1) / (s / 4)) {
    n = static_cast<uint64_t>(spf_) * (s / 4);
    if (n < 3) Corrupted(COMMON_LINE_TAG);
    n -= 2;
  }
  checkFits(n, data);
  rootCluster_ = Common::GetLE32(bs + boot::kRootCluster);
  // Unsigned subtraction makes one test do for both ends: cluster 0 or 1 wraps to a huge number
  // and fails as well.
  if (rootCluster_ - 2 >= n) Corrupted(COMMON_LINE_TAG);
  const uint16_t flags = Common::GetLE16(bs + boot::kExtendedFlags);
  const uint32_t active = flags & 0x0F;
  if (active >= fats_) Corrupted(COMMON_LINE_TAG);
  kind_ = Kind::Fat32;
  clusters_ = static_cast<uint32_t>(n);
  dataStart_ = static_cast<uint32_t>(data);
  rootSectors_ = 0;
  // Table reads and writes go to the active copy. With 32 reserved sectors, 1000 sectors per FAT
  // and copy 1 active, it starts at sector 1032.
  fatStart_ = reserved_ + active * spf_;
  const uint32_t info = Common::GetLE16(bs + boot::kFsInfo);
  // An FSInfo sector must lie in the reserved area; 0 stands for none, and free clusters are then
  // counted from the table.
  fsInfo_ = info < reserved_ ? info : 0;
  mirroring_ = fats_ > 1 && (flags & 0x80) == 0;
  handler_.reset(new FAT32Handler(*this));
}

// Bit 0 of the filter belongs to cluster 2. Cluster 11 is bit 9, found in byte 1 as bit 1.
// Clusters past the filter's end count as not filtered.
bool FATDriver::Filtered(uint32_t cluster) const noexcept {
  const uint32_t bit = cluster - 2;
  if (cluster < 2 || bit >= filterBits_) return false;
  return (filter_[bit / 8] >> (bit % 8)) & 1;
}

void FATDriver::GetSpaceInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  // The total includes the sectors ahead of the data area, so it is larger than the space files
  // can use even on an empty volume.
  total = (static_cast<uint64_t>(spc_) * clusters_ + dataStart_) * SectorSize();
  free = available = static_cast<uint64_t>(FreeClusterCount(false)) * ClusterBytes();
}

void FATDriver::NormalizeName(std::u16string& name) { Common::ToUpper(name); }

void FATDriver::GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) {
  uint64_t t = 0, f = 0, a = 0;
  GetSpaceInfo(t, f, a);
  if (total) *total = t;
  if (free) *free = f;
  if (available) *available = a;
}

// Orders by the 11 stored short-name bytes, not by the display name. An identifier of another
// type, or null, sorts before a FAT one, and two such compare equal.
int32_t FATDriver::CompareNames(const file_identifier* first, const file_identifier* second) {
  const FatIdentifier* a = dynamic_cast<const FatIdentifier*>(first);
  const FatIdentifier* b = dynamic_cast<const FatIdentifier*>(second);
  if (!a || !b) return !a && !b ? 0 : (!a ? -1 : 1);
  const int order = std::memcmp(a->Bytes(), b->Bytes(), FatEntry::kNameBytes);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

FATDriver::DirectoryObject* FATDriver::OpenDirectoryObject(uint64_t id) {
  // Id 0 is the root; other ids are a directory's first cluster. The range test precedes the cast,
  // which would otherwise cut a large id down to some valid cluster.
  if (id != 0 && (id > 0xFFFFFFFFull || !IsDataCluster(static_cast<uint32_t>(id))))
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  return new FATDirectory(this, id);
}

void FATDriver::Control(uint32_t* request) {
  if (request && request[0] == ControlCode('M', 'K', 'F', 'F')) {
    const auto* asked = reinterpret_cast<const PutFirstRequest*>(request);
    DirectoryObject* root = GetDirectoryObjectById(0);
    DirectoryUse hold(root);
    static_cast<FATDirectory*>(root)->PutFirst(asked->first, asked->second);
    return;
  }
  // "SYNC", the tree copy's batch barrier: word 1 is 0 to ask, 1 for the
  // whole volume, 2 for one folder of it. Every sync here lands the whole
  // volume, so a folder's is the volume's.
  if (request && request[0] == ControlCode('S', 'Y', 'N', 'C')) {
    if (request[1] > 2) throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
    if (request[1] != 0) FlushAll();
    return;
  }
  FileSystemDriver::Control(request);
}

void FATDriver::CheckWritable() {
  // Tested ahead of checked_, because a volume that passed its first-write check may still be
  // found to have a bad chain later.
  if (chainEndsFree_) FatErrors::NeedsCheck(COMMON_LINE_TAG);
  if (checked_) return;
  BlockRef b = GetBlock(0, 1, false);
  CheckFirstWrite(b);
}

// Gives the root's place as pairs of first sector and sector count. On FAT12/16 it is one stretch
// ending where the data area begins; on FAT32 it follows the cluster chain.
std::vector<std::pair<uint64_t, uint32_t>> FATDriver::RootExtents() {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  if (kind_ != Kind::Fat32) {
    out.emplace_back(dataStart_ - rootSectors_, rootSectors_);
    return out;
  }
  for (const ClusterRun& r : ChainRuns(rootCluster_))
    out.emplace_back(ClusterSector(r.first), (r.end - r.first) * spc_);
  return out;
}

// Prefers a label entry in the root and falls back on the boot sector's field. The result is cut
// to capacity - 1 characters and ends with a NUL; a capacity of 0 leaves the buffer untouched.
void FATDriver::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  if (capacity == 0) return;
  const uint8_t* label = bootSector_.data() + (kind_ == Kind::Fat32 ? boot::kLabel32 : boot::kLabel16);
  std::vector<uint8_t> found;
  const uint32_t s = SectorSize();
  std::vector<uint8_t> sector;
  bool done = false;
  for (const auto& extent : RootExtents()) {
    for (uint32_t i = 0; i < extent.second && !done; ++i) {
      BlockRef b = GetBlock(extent.first + i, 1, false);
      for (uint32_t at = 0; at < s; at += kEntryBytes) {
        const uint8_t* e = b.Data() + at;
        // A zero first byte marks the end of the directory; what follows it is not an entry.
        if (e[0] == 0) {
          done = true;
          break;
        }
        if (e[0] != kDeleted && (e[11] & kAttrLabel) && e[11] != kAttrLongName) {
          // Copied out because the block reference ends with this pass of the loop.
          found.assign(e, e + 11);
          done = true;
          break;
        }
      }
    }
    if (done) break;
  }
  if (!found.empty()) label = found.data();
  // The bytes may hold NULs: convert all eleven, then show them as spaces.
  std::u16string text;
  std::u16string piece;
  bool ok = true;
  // Converts the stretches between NULs separately. For `AB`, NUL, `C`, the first pass converts
  // two bytes and leaves i at 1, so the loop's increment lands on the NUL, which becomes a space.
  for (uint32_t i = 0; i < 11 && ok; ++i) {
    if (label[i] == 0) {
      text.push_back(u' ');
      continue;
    }
    uint32_t j = i;
    while (j < 11 && label[j] != 0) ++j;
    ok = Common::OemToUnicode(piece, reinterpret_cast<const char*>(label + i), j - i);
    text += piece;
    i = j - 1;
  }
  // A failed conversion gives an empty label, not a partial one.
  if (!ok) text.clear();
  while (!text.empty() && text.back() == u' ') text.pop_back();
  const uint32_t n = std::min<uint32_t>(capacity - 1, static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.begin() + n, buffer);
  buffer[n] = 0;
}

// A chain running into a table value of 0 ends on a cluster marked free, which an allocation could
// hand out again.
bool FATDriver::EndsFree(uint32_t cluster) {
  ClusterRun run{0, 0, cluster};
  return handler_->GetRun(run) && run.next == 0;
}

// Gate before the first change of a mounted volume. The block's bytes go to the device as they
// stand, so it must be called before the caller edits them. checked_ is set last: after a failure
// the next change is tested again.
void FATDriver::CheckFirstWrite(BlockRef& block) {
  if (chainEndsFree_) FatErrors::NeedsCheck(COMMON_LINE_TAG);
  if (checked_) return;
  // A free count past the clusters (all ones says "unknown") lies.
  if (fsInfo_ != 0) {
    BlockRef info = GetBlock(fsInfo_, 1, false);
    const uint32_t stored = Common::GetLE32(info.Data() + fsinfo::kFreeAt);
    if (FsInfoValid(info.Data()) && stored != 0xFFFFFFFFu && stored > clusters_) FatErrors::NeedsCheck(COMMON_LINE_TAG);
  }
  // Writing a sector back unchanged shows a write-protected device before
  // anything is changed in the cache.
  std::vector<uint8_t> copy(block.Data(), block.Data() + SectorSize());
  WriteBlocks(copy.data(), block.First(), 1, kClassData);
  checked_ = true;
}

void FATDriver::MarkFatBlockDirty(BlockRef& block) {
  CheckFirstWrite(block);
  MarkBlockDirty(&block, block.First(), fatClass_);
  // Remembered so that MirrorDirtyFats can copy the block to the other FATs.
  dirtyFats_[block.First()] = block.Count();
}

// Call this before changing the block's bytes, since the first-write check may write them out.
void FATDriver::MarkChanged(BlockRef& block, uint32_t writeClass) {
  CheckFirstWrite(block);
  MarkBlockDirty(&block, block.First(), writeClass);
}

// Takes the next cluster of the current free run and marks it as the end of a chain. freeCount_
// already includes pending frees, so the search can come up empty while the count is above zero; a
// sync then releases them for one more try.
uint32_t FATDriver::AllocateCluster(FATDirectory* guard) {
  if (freeRun_.first == freeRun_.end && !handler_->FindFreeRun(freeRun_)) {
    // Freed clusters become usable once their entries have landed.
    if (pendingFrees_.empty()) throw FileDiskFull(COMMON_LINE_TAG);
    RunStepSync();
    if (!handler_->FindFreeRun(freeRun_)) throw FileDiskFull(COMMON_LINE_TAG);
  }
  // Checked before the cluster is taken, so a refusal leaves the table and the count as they were.
  if (guard != nullptr) guard->CheckChains();
  const uint32_t c = freeRun_.first++;
  handler_->SetEntry(c, 0xFFFFFFFFu);
  --freeCount_;
  return c;
}

// Follows a chain from `first` and returns its stretches of adjoining clusters, `end` excluded. A
// chain longer than the volume has clusters must loop, and the walk throws instead of running on.
std::vector<FATDriver::ClusterRun> FATDriver::ChainRuns(uint32_t first) {
  std::vector<ClusterRun> runs;
  ClusterRun run{0, 0, first};
  uint64_t walked = 0;
  while (handler_->GetRun(run)) {
    walked += run.end - run.first;
    if (walked > clusters_) Corrupted(COMMON_LINE_TAG);
    runs.push_back(run);
  }
  return runs;
}

uint32_t FATDriver::ChainLength(uint32_t first) {
  uint64_t walked = 0;
  ClusterRun run{0, 0, first};
  while (handler_->GetRun(run)) {
    walked += run.end - run.first;
    if (walked > clusters_) Corrupted(COMMON_LINE_TAG);
  }
  return static_cast<uint32_t>(walked);
}

// Finds the cluster at position `index` of a chain. With runs 10 to 14 and 20 to 30, ends
// excluded, index 6 passes the first run's 4 clusters and lands on 22. A chain too short gives 0,
// which is no data cluster.
uint32_t FATDriver::SeekCluster(uint32_t first, uint32_t index) {
  uint64_t walked = 0;
  ClusterRun run{0, 0, first};
  while (handler_->GetRun(run)) {
    const uint32_t length = run.end - run.first;
    if (index < length) return run.first + index;
    index -= length;
    walked += length;
    if (walked > clusters_) Corrupted(COMMON_LINE_TAG);
  }
  return 0;
}

void FATDriver::FreeChain(uint32_t first) {
  // The whole chain is walked first, so a looping one throws before the count or the cache is
  // touched. The table entries stay set until ApplyPendingFrees.
  const std::vector<ClusterRun> runs = ChainRuns(first);
  for (const ClusterRun& r : runs) {
    for (uint32_t c = r.first; c < r.end; ++c) {
      DiscardCachedBlock(ClusterSector(c));
      ++freeCount_;
    }
    pendingFrees_.push_back(r);
  }
}

// The same bookkeeping as FreeChain for runs already known, without discarding cached blocks.
void FATDriver::ReleaseRuns(const std::vector<ClusterRun>& runs) {
  for (const ClusterRun& r : runs) {
    freeCount_ += r.end - r.first;
    pendingFrees_.push_back(r);
  }
}

// Finds `count` adjoining clusters, marks each as the end of a chain of its own and returns the
// first; linking them is left to the caller. If the search fails while frees are pending, one sync
// releases them and it runs once more.
uint32_t FATDriver::TakeContiguous(uint32_t count) {
  if (count == 0 || count > clusters_) throw FileDiskFull(COMMON_LINE_TAG);
  for (int attempt = 0;; ++attempt) {
    // The search works on a copy, so a failed one leaves freeRun_ as it was.
    ClusterRun run = freeRun_;
    uint64_t travelled = 0;
    bool found = run.end - run.first >= count;
    const uint64_t top = static_cast<uint64_t>(clusters_) + 2;
    while (!found) {
      ClusterRun r{0, 0, run.next};
      const uint32_t from = run.next >= top ? 2 : run.next;
      if (!handler_->FindFreeRun(r)) break;
      // Adds the distance the search moved, wrap included, to stop after one round of the volume.
      // With top 102, going from 90 to 10 counts 12 + 8 = 20.
      travelled += r.next >= from ? r.next - from : (top - from) + (r.next - 2);
      // Free runs stop at FAT sector ends; the clusters on do not.
      if (run.end > run.first && r.first == run.end) {
        // Joined: 50 to 60 followed by 60 to 70 becomes 50 to 70.
        run.end = r.end;
      } else {
        run.first = r.first;
        run.end = r.end;
      }
      run.next = r.next;
      found = run.end - run.first >= count;
      if (!found && travelled >= clusters_) break;
    }
    if (found) {
      freeRun_ = run;
      const uint32_t first = freeRun_.first;
      // The rest of the run serves later allocations: taking 8 from 50 to 70 leaves 58 to 70.
      freeRun_.first += count;
      for (uint32_t c = first; c < first + count; ++c) handler_->SetEntry(c, 0xFFFFFFFFu);
      freeCount_ -= count;
      return first;
    }
    // Freed clusters become usable once their entries have landed.
    if (attempt > 0 || pendingFrees_.empty()) throw FileDiskFull(COMMON_LINE_TAG);
    RunStepSync();
  }
}

// Returns the free count, pending frees included, from FSInfo if its number is plausible and
// otherwise by counting the table. An invalid FSInfo sector is dropped for good, and `strict`
// makes that an error.
uint32_t FATDriver::FreeClusterCount(bool strict) {
  uint32_t pending = 0;
  for (const ClusterRun& r : pendingFrees_) pending += r.end - r.first;
  if (fsInfo_ != 0 && !freeCountKnown_) {
    BlockRef b = GetBlock(fsInfo_, 1, false);
    if (FsInfoValid(b.Data())) {
      const uint32_t stored = Common::GetLE32(b.Data() + fsinfo::kFreeAt);
      // Replaces the base but keeps the changes made since. If freeCount_ stood 3 below
      // fsInfoCount_ and 1000 is stored, the result is 997; unsigned wraparound makes this work
      // from a base of 0.
      freeCount_ += stored - fsInfoCount_;
      fsInfoCount_ = stored;
      freeCountKnown_ = stored < clusters_;
    } else {
      fsInfo_ = 0;
      if (strict) Corrupted(COMMON_LINE_TAG);
    }
  }
  // A FAT32 root occupies at least one cluster, so a count this high is impossible, as is one that
  // wrapped below zero. The table is counted instead.
  if (fsInfo_ != 0 && freeCount_ >= clusters_) freeCountKnown_ = false;
  if (!freeCountKnown_) {
    // Pending clusters still look used in the table, so they are added.
    freeCount_ = handler_->CountFree() + pending;
    freeCountKnown_ = true;
  }
  return freeCount_;
}

void FATDriver::MirrorDirtyFats(uint32_t writeClass) {
  if (mirroring_) {
    for (const auto& kv : dirtyFats_) {
      BlockRef source = GetBlock(kv.first, kv.second, false);
      for (uint32_t i = 0; i < fats_; ++i) {
        // Keeps the block's offset within its FAT and moves it to copy i. With 32 reserved
        // sectors, 1000 per FAT and copy 0 active, block 40 goes to 1040.
        const uint64_t target = kv.first - fatStart_ + reserved_ + static_cast<uint64_t>(i) * spf_;
        if (target == kv.first) continue;
        BlockRef copy = GetBlock(target, kv.second, true);
        std::memcpy(copy.Data(), source.Data(), static_cast<size_t>(kv.second) * SectorSize());
        MarkBlockDirty(&copy, target, writeClass);
      }
    }
  }
  dirtyFats_.clear();
}

void FATDriver::ApplyPendingFrees() {
  std::vector<ClusterRun> runs;
  runs.swap(pendingFrees_);
  for (const ClusterRun& r : runs)
    for (uint32_t c = r.first; c < r.end; ++c) handler_->SetEntry(c, 0);
}

// Syncs in the middle of an operation to release pending frees. The flag makes StoreFsInfoCount
// hold back, and its destructor clears it even when the sync throws.
void FATDriver::RunStepSync() {
  struct Step {
    bool& on;
    explicit Step(bool& flag) : on(flag) { on = true; }
    ~Step() { on = false; }
  } step(stepSync_);
  RunSync();
}

void FATDriver::StoreFsInfoCount() {
  // A volume only looked at keeps its FSInfo sector as it found it.
  if (stepSync_ || !checked_ || fsInfo_ == 0 || freeCount_ == fsInfoCount_) return;
  const uint32_t count = FreeClusterCount(false);
  // Tested again because FreeClusterCount may have dropped the FSInfo sector or read a new base
  // from it.
  if (fsInfo_ == 0 || count == fsInfoCount_) return;
  BlockRef b = GetBlock(fsInfo_, 1, false);
  if (!FsInfoValid(b.Data())) return;
  MarkChanged(b, kClassFsInfo);
  Common::PutLE32(b.Data() + fsinfo::kFreeAt, count);
  fsInfoCount_ = count;
}

// Writes in two passes. Were clusters freed in the same pass as the directories, an interruption
// could leave an entry naming clusters the table calls free. In this order it can at worst leave
// clusters marked used that no entry names.
void FATDriver::SyncCache() {
  ++syncGeneration_;
  fresh_.clear();
  // Data, new chains, then the directories that name them.
  MirrorDirtyFats(kClassNewFat);
  FileSystemDriver::SyncCache();
  // Only now may the chains no entry names any more read as free.
  fatClass_ = kClassFinalFat;
  try {
    ApplyPendingFrees();
    StoreFsInfoCount();
    MirrorDirtyFats(kClassFinalFat);
  } catch (...) {
    // Restored on failure too, or table blocks changed by later allocations would keep the class
    // meant for frees.
    fatClass_ = kClassNewFat;
    throw;
  }
  fatClass_ = kClassNewFat;
  // The second pass lands the freed entries, their mirrors and the FSInfo count.
  FileSystemDriver::SyncCache();
}

namespace {
FileSystemMountHandler* CreateFATHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                         uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                         const uint8_t* clusterFilter, uint32_t filterBits) {
  return FATDriver::Create(device, firstSector, sectorCount, cacheKey, firstSectorBuffer, clusterFilter, filterBits);
}
}  // namespace

void InstallFATDriver() noexcept { SetProbeFactory(ProbeRow::kFat, &CreateFATHandler); }

namespace {
// Registers the driver during static initialization; the comma expression supplies a value for the
// constant.
const bool g_installed = (InstallFATDriver(), true);
}  // namespace
