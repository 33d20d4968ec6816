/*
 * Lends out blocks of device sectors from a write-back cache and writes changed blocks out in
 * class order. GetBlock finds or loads a block and returns a counted BlockRef; releasing the last
 * use parks the block at the newest end of the shared list or, over the budget, drops it. Changes
 * enter through MarkBlockDirty and WriteBlocks and leave through SyncCache, started by a flush, an
 * eviction or a last release. The shared cache's mutex guards the list and byte total, the
 * driver's own mutex its block map; code holding both takes the shared one first. Failures without
 * a caller to tell wait in keptError_ for FlushAll.
 */
#include "fsdrivers/framework/file_system_driver.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/driver_references.h"

namespace {

// Packs four characters with the first in the lowest byte: 'G','S','Y','P' is 0x47, 0x53, 0x59,
// 0x50 and gives 0x50595347. The step through uint8_t keeps a negative char from spreading its
// sign into the higher bytes.
constexpr uint32_t Code4(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The caller sees the framework's `code`, while the device's own error travels along as its
// reason.
Common::Error WithReason(uint64_t lineTag, uint32_t code, const Common::Error& inner) {
  Common::Error e = Common::FileError(lineTag, code);
  if (inner.Failed()) e.SetReason(inner);
  return e;
}

// Maps a cache key to its live cache. The constructor and destructor touch it only with
// FrameworkGlobalMutex held, which also keeps lookup and reference counting one step.
std::map<uint32_t, FileSystemDriver::FileSystemCache*>& CacheRegistry() {
  static std::map<uint32_t, FileSystemDriver::FileSystemCache*> registry;
  return registry;
}

// Leaves the block pointing at itself, so unlinking it a second time changes nothing.
void Unlink(FileSystemDriver::BlockHeader* b) noexcept {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->next = b->prev = b;
}

// The newest block sits at head.prev. The block's old links are overwritten without a look, so a
// block still in the list must go through Unlink first.
void LinkNewest(FileSystemDriver::BlockHeader& head, FileSystemDriver::BlockHeader* b) noexcept {
  b->prev = head.prev;
  b->next = &head;
  head.prev->next = b;
  head.prev = b;
}

}  // namespace

// ---- BlockRef

FileSystemDriver::BlockRef::BlockRef(const BlockRef& other) noexcept : data_(other.data_) {
  // Relaxed order is enough because `other` already holds a use, so the count cannot reach zero
  // meanwhile.
  if (data_) HeaderOf(data_)->uses.fetch_add(1, std::memory_order_relaxed);
}

FileSystemDriver::BlockRef& FileSystemDriver::BlockRef::operator=(const BlockRef& other) noexcept {
  // Without this test a self-copy would add a use, drop one in Reset and then read back the null
  // Reset left: the reference would be empty and one use would stay counted for good.
  if (this == &other) return *this;
  if (other.data_) HeaderOf(other.data_)->uses.fetch_add(1, std::memory_order_relaxed);
  Reset();
  data_ = other.data_;
  return *this;
}

FileSystemDriver::BlockRef& FileSystemDriver::BlockRef::operator=(BlockRef&& other) noexcept {
  // A self-move without this test would release the block and end up empty. Otherwise the use
  // changes hands and no count is touched.
  if (this == &other) return *this;
  Reset();
  data_ = other.data_;
  other.data_ = nullptr;
  return *this;
}

uint64_t FileSystemDriver::BlockRef::First() const noexcept { return data_ ? HeaderOf(data_)->first : 0; }
uint32_t FileSystemDriver::BlockRef::Count() const noexcept { return data_ ? HeaderOf(data_)->count : 0; }

// The extra bytes start right behind the last data sector, so their place depends on the owner's
// sector size. A driver has as many of them as its GetBlockCacheExtraBytes returned when the block
// was made.
uint8_t* FileSystemDriver::BlockRef::Extra() const noexcept {
  if (!data_) return nullptr;
  const BlockHeader* h = HeaderOf(data_);
  return data_ + static_cast<size_t>(h->count) * h->owner->sectorSize_;
}

void FileSystemDriver::BlockRef::Reset() noexcept {
  // ReleaseBlock leaves data_ as it was; clearing it afterwards keeps the destructor from giving
  // the same use back twice.
  ReleaseBlock(this);
  data_ = nullptr;
}

// ---- cache

FileSystemDriver::FileSystemCache::FileSystemCache(uint32_t key) noexcept : key_(key), bytes_(0) {
  // An empty list is the head pointing at itself, which lets Unlink and LinkNewest work without
  // null tests. The head is never a block: walks stop when they come back to its address.
  head_.next = head_.prev = &head_;
  head_.uses.store(1);
  head_.dirty = 0;
  head_.writeClass = 0;
  head_.owner = nullptr;
  head_.first = 0;
  head_.count = 0;
  head_.raw = nullptr;
}

FileSystemDriver::FileSystemDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                   uint32_t cacheKey)
    : sectorCount_(sectorCount),
      sectorSize_(device->GetSectorSize()),
      io_(device),
      device_(device),
      firstSector_(firstSector),
      writtenOnce_(false),
      unflushed_(false),
      syncing_(false),
      cache_(nullptr) {
  // The alignment arithmetic divides by the sector size. Throwing before the cache is referenced
  // matters, as no destructor runs for a driver whose constructor threw.
  if (sectorSize_ == 0) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  Common::MutexGuard global(FrameworkGlobalMutex());
  auto& registry = CacheRegistry();
  auto it = registry.find(cacheKey);
  if (it == registry.end()) it = registry.emplace(cacheKey, new FileSystemCache(cacheKey)).first;
  it->second->AddRef();
  cache_ = it->second;
}

FileSystemDriver::~FileSystemDriver() {
  {
    Common::MutexGuard shared(cache_->mutex_);
    Common::MutexGuard own(cacheMutex_);
    // A BlockRef released after the loop below would reach into a freed header, so the open
    // objects go while the blocks still exist.
    DestroyOpenObjects();
    // Unwritten changes go with the driver: owners flush before the last release.
    for (auto& kv : blocks_) {
      BlockHeader* b = kv.second;
      cache_->bytes_ -= AccountedSize(b);
      Unlink(b);
      FreeBlock(b);
    }
    blocks_.clear();
  }
  Common::MutexGuard global(FrameworkGlobalMutex());
  // A count of one means that this driver holds the last reference. The entry leaves the registry
  // before Release, under the same global mutex, so a new driver with this key cannot pick up a
  // dying cache. Both inner mutexes are already let go, since one of them lives in the cache.
  if (cache_->Count() == 1) CacheRegistry().erase(cache_->Key());
  cache_->Release();
  cache_ = nullptr;
}

FileSystemDriver::BlockHeader* FileSystemDriver::HeaderOf(uint8_t* data) noexcept {
  return reinterpret_cast<BlockHeader*>(data - sizeof(BlockHeader));
}

// Charges one sector more than the data, the room spent on alignment: 8 sectors of 512 bytes count
// as 9 * 512 + 35 = 4643. The same sum must come out when a block is added and when it is removed,
// or bytes_ drifts; it depends only on count and sector size, which stay fixed for a block.
uint32_t FileSystemDriver::AccountedSize(const BlockHeader* header) const noexcept {
  return static_cast<uint32_t>((static_cast<uint64_t>(header->count) + 1) * sectorSize_ + 35);
}

// The header lies somewhere inside its allocation, so the memory must be freed through `raw`, and
// that pointer has to be read before the header holding it is destroyed.
void FileSystemDriver::FreeBlock(BlockHeader* header) noexcept {
  uint8_t* raw = header->raw;
  header->~BlockHeader();
  delete[] raw;
}

// Returns the block starting exactly at `first`, counted once for the caller. With `noRead` a
// newly made block's data is left unset and the caller must fill all of it; a block already cached
// keeps its contents either way.
FileSystemDriver::BlockRef FileSystemDriver::GetBlock(uint64_t first, uint64_t count, bool noRead) {
  {
    Common::MutexGuard own(cacheMutex_);
    auto it = blocks_.find(first);
    if (it != blocks_.end()) {
      // Another length under a cached first sector would let the caller run past the block.
      if (it->second->count != count) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
      // Counted while the driver's mutex is held: eviction tests the count again under that mutex
      // before it drops a block.
      it->second->uses.fetch_add(1, std::memory_order_relaxed);
      return BlockRef(reinterpret_cast<uint8_t*>(it->second) + sizeof(BlockHeader));
    }
  }
  const uint64_t extra = GetBlockCacheExtraBytes();
  // Keeps the whole allocation, header, alignment sector and extra bytes included, within 32 bits,
  // so that count and accounted size fit their fields.
  if (count == 0 || count > (std::numeric_limits<uint32_t>::max() - extra - sizeof(BlockHeader)) / sectorSize_ - 1)
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint64_t size = (count + 1) * sectorSize_ + sizeof(BlockHeader) + extra;
  uint8_t* raw = new uint8_t[static_cast<size_t>(size)];
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader);
  // Rounds the data up to a sector boundary with the header right below it. If raw is 0x1010, the
  // header 64 bytes and a sector 512, base is 0x1050, the data starts at 0x1200 and the header at
  // 0x11C0. The spare sector in `size` pays for the shift.
  uint8_t* data = raw + ((base + sectorSize_ - 1) / sectorSize_ * sectorSize_ - reinterpret_cast<uintptr_t>(raw));
  std::memset(data + count * sectorSize_, 0, static_cast<size_t>(extra));
  BlockHeader* h = new (data - sizeof(BlockHeader)) BlockHeader;
  h->next = h->prev = h;
  // The caller's use is counted before the block is linked, so the eviction that linking may set
  // off passes over it.
  h->uses.store(1);
  h->dirty = 0;
  h->writeClass = 0;
  h->owner = this;
  h->first = first;
  h->count = static_cast<uint32_t>(count);
  h->raw = raw;
  {
    // The device is used by one thread at a time: another driver's eviction
    // may be writing this driver's blocks through it.
    Common::MutexGuard own(cacheMutex_);
    if (!noRead) {
      const Common::Error e = io_->IoOp(Fdisk::DiskOp::Read, firstSector_ + first, data, count);
      if (e.Failed()) {
        // The block is in neither the map nor the list yet, so freeing it is all the undoing
        // needed.
        FreeBlock(h);
        throw WithReason(COMMON_LINE_TAG, Common::kErrFileRead, e);
      }
    }
    blocks_.emplace(first, h);
  }
  Common::MutexGuard shared(cache_->mutex_);
  const uint64_t before = cache_->bytes_;
  cache_->bytes_ += AccountedSize(h);
  LinkNewest(cache_->head_, h);
  // Only the step across the budget starts a walk. While the total stays above it,
  // ReturnBlockToCache drops blocks as their last use ends, which spares a walk of the list for
  // every new block.
  if (before <= kCacheBudget && cache_->bytes_ > kCacheBudget) EvictFromOldest();
  return BlockRef(data);
}

// Walks from the oldest block and drops unused ones until the total is within the budget. It keeps
// the mutex of one owner at a time, switching when the next candidate belongs to another driver,
// and may end above the budget if the rest is in use or cannot be written.
void FileSystemDriver::EvictFromOldest() noexcept {
  // The caller holds the cache's mutex.
  FileSystemCache& c = *cache_;
  FileSystemDriver* held = nullptr;
  bool heldWasSyncing = false;
  // Drivers already synced in this walk. A block still dirty after its driver's sync is skipped;
  // without this list a failing device would restart the walk forever.
  std::vector<FileSystemDriver*> synced;
  auto giveBack = [&]() {
    if (!held) return;
    held->syncing_ = heldWasSyncing;
    held->cacheMutex_.Unlock();
    held = nullptr;
  };
  BlockHeader* b = c.head_.next;
  while (b != &c.head_ && c.bytes_ > kCacheBudget) {
    // Taken before DropBlock can free `b`.
    BlockHeader* next = b->next;
    if (b->uses.load(std::memory_order_acquire) != 0) {
      b = next;
      continue;
    }
    if (b->owner != held) {
      giveBack();
      held = b->owner;
      held->cacheMutex_.Lock();
      // The flag can be seen set here only if this very thread is inside that driver's sync. Its
      // blocks are then left alone, because SyncCache holds plain pointers to them. Setting the
      // flag makes a nested RunSync return at once.
      heldWasSyncing = held->syncing_;
      held->syncing_ = true;
    }
    // The first test ran without the owner's mutex, and GetBlock may have handed the block out
    // since.
    if (b->uses.load(std::memory_order_acquire) != 0 || heldWasSyncing) {
      b = next;
      continue;
    }
    if (b->dirty) {
      bool already = false;
      for (FileSystemDriver* d : synced) already = already || d == held;
      if (already) {
        b = next;
        continue;
      }
      try {
        synced.push_back(held);
        held->SyncCache();
      } catch (const Common::Error& e) {
        // KeepError locks the owner's mutex, which this thread already holds, so that mutex has to
        // allow being taken again by its holder.
        held->KeepError(e);
      } catch (...) {
        held->KeepError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
      }
      // The sync may have moved blocks: walk again from the oldest.
      b = c.head_.next;
      continue;
    }
    DropBlock(held, b);
    b = next;
  }
  giveBack();
}

void FileSystemDriver::ReleaseBlock(BlockRef* block) noexcept {
  if (!block || !block->data_) return;
  BlockHeader* h = HeaderOf(block->data_);
  if (h->uses.load(std::memory_order_acquire) == 1)
    ReturnBlockToCache(h->owner, h);
  else
    h->uses.fetch_sub(1, std::memory_order_acq_rel);
}

// Ends the last use of a block. Within the budget the block becomes the newest unused one; above
// it, a clean block is dropped at once and a dirty one after a sync. The count stays at one until
// the outcome is settled, so eviction cannot free the header during the sync.
void FileSystemDriver::ReturnBlockToCache(FileSystemDriver* driver, BlockHeader* header) noexcept {
  FileSystemCache& c = *driver->cache_;
  auto keep = [&]() {
    Unlink(header);
    LinkNewest(c.head_, header);
    header->uses.store(0, std::memory_order_release);
    c.mutex_.Unlock();
  };
  c.mutex_.Lock();
  if (c.bytes_ <= kCacheBudget) return keep();
  if (header->dirty) {
    c.mutex_.Unlock();
    driver->RunSyncKeepingError();
    c.mutex_.Lock();
    // Still dirty after one sync: kept unused until a sync gets it out.
    if (header->dirty || c.bytes_ <= kCacheBudget) return keep();
  }
  driver->cacheMutex_.Lock();
  DropBlock(driver, header);
  driver->cacheMutex_.Unlock();
  c.mutex_.Unlock();
}

// Needs both the cache's mutex and the driver's. Unwritten changes are lost, so callers decide
// about dirty blocks first. It erases from blocks_, which makes it unfit for use inside a loop
// over that map.
void FileSystemDriver::DropBlock(FileSystemDriver* driver, BlockHeader* header) noexcept {
  driver->blocks_.erase(header->first);
  driver->cache_->bytes_ -= driver->AccountedSize(header);
  Unlink(header);
  driver->FreeBlock(header);
}

// Changing `newFirst` moves a block without copying it: one read at 100 and marked with 200 is
// written to 200 by the next sync, and a later GetBlock(100) reads the device again. Passing the
// block's own first sector just marks it. A new write class replaces the earlier one.
void FileSystemDriver::MarkBlockDirty(BlockRef* block, uint64_t newFirst, uint32_t writeClass) {
  if (!block || !block->data_) return;
  BlockHeader* h = HeaderOf(block->data_);
  Common::MutexGuard shared(cache_->mutex_);
  Common::MutexGuard own(cacheMutex_);
  if (newFirst != h->first) {
    auto other = blocks_.find(newFirst);
    if (other != blocks_.end()) {
      // Two blocks under one first sector would hide each other's data.
      if (other->second->uses.load(std::memory_order_acquire) != 0)
        throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
      // The unused block under the target sector is superseded, so it goes even if it is dirty.
      DropBlock(this, other->second);
    }
    blocks_.erase(h->first);
    h->first = newFirst;
    blocks_.emplace(newFirst, h);
  }
  h->dirty = 1;
  h->writeClass = writeClass;
}

// Forgets the block without writing it, dirty or not. A block in use stays, as does one that
// merely contains `first` without starting there.
void FileSystemDriver::DiscardCachedBlock(uint64_t first) {
  Common::MutexGuard shared(cache_->mutex_);
  Common::MutexGuard own(cacheMutex_);
  auto it = blocks_.find(first);
  if (it == blocks_.end() || it->second->uses.load(std::memory_order_acquire) != 0) return;
  DropBlock(this, it->second);
}

bool FileSystemDriver::IsCached(uint64_t first, bool* dirty, uint32_t* uses, uint32_t* writeClass) {
  Common::MutexGuard own(cacheMutex_);
  auto it = blocks_.find(first);
  if (it == blocks_.end()) return false;
  if (dirty) *dirty = it->second->dirty != 0;
  if (uses) *uses = it->second->uses.load();
  if (writeClass) *writeClass = it->second->writeClass;
  return true;
}

// With one cached block of 8 sectors at 8 and left = 20: pos 10 gives that block and run 6, pos 4
// gives null and run 4, pos 16 gives null and run 20. Looking only at the nearest block starting
// at or before `pos` relies on cached blocks not overlapping. For left above zero, run is at least
// 1, so callers' loops advance.
FileSystemDriver::BlockHeader* FileSystemDriver::CoveringBlock(uint64_t pos, uint64_t left, uint64_t& run) {
  auto it = blocks_.upper_bound(pos);
  if (it != blocks_.begin()) {
    BlockHeader* b = std::prev(it)->second;
    if (b->first + b->count > pos) {
      run = std::min<uint64_t>(left, b->first + b->count - pos);
      return b;
    }
  }
  run = it != blocks_.end() && it->first - pos < left ? it->first - pos : left;
  return nullptr;
}

// Cached stretches are copied from memory, so the caller sees changes not yet written; the gaps
// between them come from the device.
void FileSystemDriver::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t pos = first;
  uint64_t left = count;
  while (left > 0) {
    uint64_t run = 0;
    {
      Common::MutexGuard own(cacheMutex_);
      if (const BlockHeader* b = CoveringBlock(pos, left, run)) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(b) + sizeof(BlockHeader);
        std::memcpy(out, data + (pos - b->first) * sectorSize_, static_cast<size_t>(run * sectorSize_));
        pos += run;
        left -= run;
        out += run * sectorSize_;
        continue;
      }
    }
    Common::MutexGuard own(cacheMutex_);
    const Common::Error e = io_->IoOp(Fdisk::DiskOp::Read, firstSector_ + pos, out, run);
    if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileRead, e);
    pos += run;
    left -= run;
    out += run * sectorSize_;
  }
}

void FileSystemDriver::ReadBlocks(void* buffer, uint64_t first, uint64_t count, uint64_t blockSectors,
                                  uint64_t blockBase) {
  if (count == 0) return;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (reinterpret_cast<uintptr_t>(out) % sectorSize_ == 0) return ReadSectors(buffer, first, count);
  // Blocks are runs of a power of two sectors from the base on.
  if (blockSectors == 0 || (blockSectors & (blockSectors - 1)) != 0 || first < blockBase)
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  // First sector of the block holding the last wanted sector. With 8-sector blocks from base 0,
  // first 3 and count 10 give last = 12 & ~7 = 8: sectors 3 to 7 are read in place and 8 to 12
  // through the bounce buffer. First 3 and count 4 give last = 0, so offset becomes 3 and all four
  // take the bounce buffer.
  const uint64_t last = ((first - blockBase + count - 1) & ~(blockSectors - 1)) + blockBase;
  uint64_t offset = 0;
  uint64_t left = count;
  if (first < last) {
    const uint64_t before = last - first;
    uint8_t* aligned = out + (sectorSize_ - reinterpret_cast<uintptr_t>(out) % sectorSize_);
    // Read shifted up to a sector boundary, then moved down: the shift stays
    // inside the buffer because the last block's sectors still follow.
    ReadSectors(aligned, first, before);
    std::memmove(out, aligned, static_cast<size_t>(before * sectorSize_));
    out += before * sectorSize_;
    left -= before;
  } else {
    offset = first - last;
  }
  // The last sectors through an aligned buffer of their own, not a cached
  // block: a long read would fill the cache shared with volumes whose
  // changes wait in it, and push them out with a sync each time.
  std::vector<uint8_t> bounce(static_cast<size_t>((left + 1) * sectorSize_));
  const uintptr_t base = reinterpret_cast<uintptr_t>(bounce.data());
  uint8_t* aligned = bounce.data() + ((base + sectorSize_ - 1) / sectorSize_ * sectorSize_ - base);
  ReadSectors(aligned, last + offset, left);
  std::memcpy(out, aligned, static_cast<size_t>(left * sectorSize_));
}

// Stretches under cached blocks are changed in memory and wait for a sync; the others go to the
// device at once. Writing those past the cache would let a later sync put stale data over them.
void FileSystemDriver::WriteBlocks(const void* buffer, uint64_t first, uint64_t count, uint32_t writeClass) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t pos = first;
  uint64_t left = count;
  while (left > 0) {
    uint64_t run = 0;
    {
      Common::MutexGuard own(cacheMutex_);
      if (BlockHeader* b = CoveringBlock(pos, left, run)) {
        uint8_t* data = reinterpret_cast<uint8_t*>(b) + sizeof(BlockHeader);
        // Tried until one write has succeeded. It runs before the copy below, so a refusal leaves
        // the cached block as it was.
        if (!writtenOnce_) {
          // A write-protected device must refuse before anything is cached as changed.
          const Common::Error e = io_->IoOp(Fdisk::DiskOp::Write, firstSector_ + b->first, data, 1);
          if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrReadOnly, e);
          writtenOnce_ = true;
          unflushed_ = true;
        }
        std::memcpy(data + (pos - b->first) * sectorSize_, in, static_cast<size_t>(run * sectorSize_));
        b->dirty = 1;
        b->writeClass = writeClass;
        pos += run;
        left -= run;
        in += run * sectorSize_;
        continue;
      }
    }
    Common::MutexGuard own(cacheMutex_);
    const Common::Error e =
        io_->IoOp(Fdisk::DiskOp::Write, firstSector_ + pos, const_cast<uint8_t*>(in), run);
    if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileWrite, e);
    writtenOnce_ = true;
    unflushed_ = true;
    // Keeps the lowest class among direct writes since the last flush: class 3 followed by class 1
    // leaves 1, and SyncCache then flushes before it writes class 2. A value from before the last
    // flush no longer counts.
    if (!directUnflushed_ || writeClass < directClass_) directClass_ = writeClass;
    directUnflushed_ = true;
    pos += run;
    left -= run;
    in += run * sectorSize_;
  }
}

std::vector<FileSystemDriver::BlockHeader*> FileSystemDriver::DirtyBlocks() const {
  std::vector<BlockHeader*> dirty;
  for (const auto& kv : blocks_)
    if (kv.second->dirty) dirty.push_back(kv.second);
  return dirty;
}

// Goes past the cache, so dirty blocks are not reflected, and takes no lock: it relies on the one
// its caller holds during a sync.
void FileSystemDriver::ReadSectorsNow(void* buffer, uint64_t first, uint64_t count) {
  const Common::Error e = io_->IoOp(Fdisk::DiskOp::Read, firstSector_ + first, buffer, count);
  if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileRead, e);
}

// Marks the device as unflushed but records no class, so SyncCache will not flush ahead of a later
// class on its account. A driver that needs this data down first calls FlushDevice itself.
void FileSystemDriver::WriteSectorsNow(const void* buffer, uint64_t first, uint64_t count) {
  const Common::Error e =
      io_->IoOp(Fdisk::DiskOp::Write, firstSector_ + first, const_cast<void*>(buffer), count);
  if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileWrite, e);
  writtenOnce_ = true;
  unflushed_ = true;
}

void FileSystemDriver::FlushDevice() {
  const Common::Error e = Fdisk::FlushWrites(*io_);
  if (e.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileWrite, e);
  // Reached only on success: after a failed flush both flags stand and the next sync tries again.
  unflushed_ = false;
  directUnflushed_ = false;
}

void FileSystemDriver::SyncCache() {
  // The map's key order gives the ascending classes, and blocks_ gives sector order inside each.
  // The lists hold plain pointers, so no dirty block may be dropped until the sync is over.
  std::map<uint32_t, std::vector<BlockHeader*>> classes;
  for (auto& kv : blocks_)
    if (kv.second->dirty) classes[kv.second->writeClass].push_back(kv.second);
  Common::Error failure;
  std::vector<uint8_t> joined;
  for (auto& cls : classes) {
    // Data sent straight to the device may be what this class maps: it must
    // land first, unless it came in this class or a later one, or the
    // driver says the class names no such data.
    if (directUnflushed_ && cls.first > directClass_ && cls.first >= besideDirect_) FlushDevice();
    const std::vector<BlockHeader*>& list = cls.second;
    for (size_t i = 0; i < list.size();) {
      // A run of blocks each starting where the one before ends (the list
      // is in sector order), up to 1 MiB.
      size_t j = i + 1;
      uint64_t sectors = list[i]->count;
      // Blocks of 8 sectors at 0, 8, 16 and 32 become one write of 24 sectors and one of 8. The
      // limit is tested only when a block is added, so a single larger block still goes out whole.
      while (joinedWrites_ && j < list.size() && list[j]->first == list[j - 1]->first + list[j - 1]->count &&
             (sectors + list[j]->count) * sectorSize_ <= (1u << 20))
        sectors += list[j++]->count;
      uint8_t* data = reinterpret_cast<uint8_t*>(list[i]) + sizeof(BlockHeader);
      if (j > i + 1) {
        joined.resize(static_cast<size_t>((sectors + 1) * sectorSize_));
        const uintptr_t base = reinterpret_cast<uintptr_t>(joined.data());
        data = joined.data() + ((base + sectorSize_ - 1) / sectorSize_ * sectorSize_ - base);
        uint8_t* to = data;
        for (size_t k = i; k < j; ++k) {
          const size_t bytes = static_cast<size_t>(list[k]->count) * sectorSize_;
          std::memcpy(to, reinterpret_cast<uint8_t*>(list[k]) + sizeof(BlockHeader), bytes);
          to += bytes;
        }
      }
      const Common::Error e = io_->IoOp(Fdisk::DiskOp::Write, firstSector_ + list[i]->first, data, sectors);
      if (e.Failed()) {
        // The first failure is the one reported. The run stays dirty, and the other runs of this
        // class are still tried.
        if (!failure.Failed()) failure = e;
        i = j;
        continue;
      }
      for (size_t k = i; k < j; ++k) list[k]->dirty = 0;
      writtenOnce_ = true;
      unflushed_ = true;
      i = j;
    }
    const Common::Error flushed = Fdisk::FlushWrites(*io_);
    if (flushed.Failed()) {
      // Nothing of this class is known to be on the disk: write it again next time.
      for (BlockHeader* b : cls.second) b->dirty = 1;
      if (!failure.Failed()) failure = flushed;
    } else {
      unflushed_ = false;
      directUnflushed_ = false;
    }
    // A later class must not land before this one has.
    if (failure.Failed()) throw WithReason(COMMON_LINE_TAG, Common::kErrFileWrite, failure);
  }
  // Covers direct writes when no class was dirty, since every class written above ended with a
  // flush of its own.
  if (unflushed_) FlushDevice();
}

void FileSystemDriver::RunSync() {
  // The cache's mutex first, as eviction takes them, so that a sync that
  // uses the cache itself cannot deadlock against another driver's eviction.
  Common::MutexGuard shared(cache_->mutex_);
  Common::MutexGuard own(cacheMutex_);
  // With the mutex held, a set flag means this thread is already inside a sync of this driver;
  // starting another would disturb the lists that one is working through.
  if (syncing_) return;
  syncing_ = true;
  try {
    SyncCache();
  } catch (...) {
    syncing_ = false;
    throw;
  }
  syncing_ = false;
}

// Called while a block reference is being released, often from a destructor, where nothing may be
// thrown.
void FileSystemDriver::RunSyncKeepingError() noexcept {
  try {
    RunSync();
  } catch (const Common::Error& e) {
    KeepError(e);
  } catch (...) {
    KeepError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
  }
}

void FileSystemDriver::KeepError(const Common::Error& e) noexcept {
  Common::MutexGuard own(cacheMutex_);
  // The earliest failure is kept; later ones are dropped until FlushAll has collected it.
  if (!keptError_.Failed()) keptError_ = e;
}

void FileSystemDriver::FlushAll() {
  Common::Error kept;
  {
    // Reported once: by this flush's own failure or after it.
    Common::MutexGuard own(cacheMutex_);
    // Taken out before the work starts, so a failure that eviction records during this flush is
    // left for the next one.
    kept = keptError_;
    keptError_ = Common::Error();
  }
  // Files come before the sync, so that whatever they leave dirty in the cache goes out with it.
  FlushOpenFiles();
  RunSync();
  // A write that failed where nobody could be told (eviction, a last release).
  if (kept.Failed()) throw kept.Code() == Common::kErrFileWrite ? kept : WithReason(COMMON_LINE_TAG, Common::kErrFileWrite, kept);
}

void FileSystemDriver::Control(uint32_t* request) {
  if (!request) throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  const uint32_t code = request[0];
  if (code == Code4('G', 'S', 'Y', 'P')) {
    // The answer overwrites the word after the code, so the caller must supply at least two words.
    request[1] = OwnerCookie();
  } else if (code == Code4('G', 'P', 'H', 'L')) {
    auto* asked = reinterpret_cast<FirstSectorRequest*>(request);
    if (!asked->entry) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    asked->sector = DriverReferences::ObjectOf(this, asked->entry)->GetVolumeOffset();
  } else if (code == Code4('D', 'M', 'N', 'T')) {
    FlushAll();
  } else if (code == Code4('G', 'F', 'S', 'T')) {
    const char* name = GetFileSystemName();
    // The name goes out from the second word on as 16-bit characters with its terminator. No size
    // is passed in, so the caller must provide the room: a four-character name takes 4 + 5 * 2 =
    // 14 bytes with the code.
    char16_t* out = reinterpret_cast<char16_t*>(request + 1);
    size_t i = 0;
    do {
      out[i] = static_cast<char16_t>(static_cast<uint8_t>(name[i]));
    } while (name[i++] != '\0');
  } else {
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  }
}
