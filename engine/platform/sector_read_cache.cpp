/*
 * Holds copies of disk reads per thread, grouped by device name, so that a later request lying
 * inside one is answered from memory. The outermost scope creates the thread's cache; lookups,
 * stores and drops all work on it and do nothing outside a scope. It needs no mutex, since each
 * thread has its own, and a drop reaches only the calling thread's copies.
 */
#include "engine/platform/sector_read_cache.h"

#include <cstring>
#include <map>
#include <vector>

namespace Fdisk {
namespace {

// Table sectors and boot sectors are small; a scan is not worth keeping.
constexpr uint64_t kLargestKept = 256u << 10;
constexpr uint64_t kMostKept = 64u << 20;

struct DeviceReads {
  uint32_t sectorSize = 0;
  // By first sector; each read is kept whole.
  std::map<uint64_t, std::vector<uint8_t>> reads;
};

struct Cache {
  std::map<std::string, DeviceReads> devices;
  uint64_t bytes = 0;
};

struct ThreadState {
  uint32_t depth = 0;
  std::unique_ptr<Cache> cache;
};

thread_local ThreadState t_state;

}  // namespace

SectorReadCache::Scope::Scope() {
  if (t_state.depth++ == 0) t_state.cache.reset(new Cache());
}

SectorReadCache::Scope::~Scope() {
  // This body runs before the member `locks_` is destroyed, so the kept reads are gone before the
  // lock scope ends.
  if (--t_state.depth == 0) t_state.cache.reset();
}

bool SectorReadCache::Active() noexcept { return t_state.cache != nullptr; }

bool SectorReadCache::Find(const std::string& device, uint32_t sectorSize, uint64_t first, uint64_t count,
                           void* buffer) {
  Cache* cache = t_state.cache.get();
  if (cache == nullptr || count == 0 || buffer == nullptr) return false;
  const auto found = cache->devices.find(device);
  if (found == cache->devices.end() || found->second.sectorSize != sectorSize) return false;
  const auto& reads = found->second.reads;
  // Only the read with the greatest start not past `first` is tried. With sectors 0 to 7 kept, a
  // request for 2 sectors at 6 is a hit and one for 3 is a miss.
  auto it = reads.upper_bound(first);
  if (it == reads.begin()) return false;
  --it;
  const uint64_t keptCount = it->second.size() / sectorSize;
  if (first - it->first >= keptCount || count > keptCount - (first - it->first)) return false;
  std::memcpy(buffer, it->second.data() + (first - it->first) * sectorSize, count * sectorSize);
  return true;
}

void SectorReadCache::Keep(const std::string& device, uint32_t sectorSize, uint64_t first, uint64_t count,
                           const void* buffer) {
  Cache* cache = t_state.cache.get();
  if (cache == nullptr || count == 0 || buffer == nullptr || sectorSize == 0) return;
  // Dividing keeps `count * sectorSize` from overflowing below; with 512-byte sectors the limit is
  // 512 sectors.
  if (count > kLargestKept / sectorSize) return;
  const uint64_t bytes = count * sectorSize;
  if (cache->bytes + bytes > kMostKept) return;
  DeviceReads& reads = cache->devices[device];
  // Kept lengths are counted in sectors of one size, so a new size discards the device's earlier
  // reads.
  if (reads.sectorSize != sectorSize) {
    for (const auto& entry : reads.reads) cache->bytes -= entry.second.size();
    reads.reads.clear();
    reads.sectorSize = sectorSize;
  }
  std::vector<uint8_t>& kept = reads.reads[first];
  // A longer read from the same start stays; a shorter one is replaced, and only the difference is
  // added to the total.
  if (kept.size() >= bytes) return;
  cache->bytes += bytes - kept.size();
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  kept.assign(data, data + bytes);
}

void SectorReadCache::Forget(const std::string& device, uint64_t first, uint64_t count) {
  Cache* cache = t_state.cache.get();
  if (cache == nullptr) return;
  const auto found = cache->devices.find(device);
  if (found == cache->devices.end()) return;
  DeviceReads& reads = found->second;
  const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  // The walk starts at the first read because an early one may reach into the range. A read that
  // overlaps by a single sector is dropped whole.
  for (auto it = reads.reads.begin(); it != reads.reads.end() && it->first < end;) {
    const uint64_t keptEnd = it->first + it->second.size() / reads.sectorSize;
    if (keptEnd > first) {
      cache->bytes -= it->second.size();
      it = reads.reads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace Fdisk
