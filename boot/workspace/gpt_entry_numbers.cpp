#include "boot/workspace/gpt_entry_numbers.h"

#include <zlib.h>

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/endian.h"

namespace qir {
namespace {

constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kMinEntrySize = 128;
// Far above any real table; it bounds what a lying header makes us read.
constexpr uint64_t kMaxArrayBytes = 32u << 20;
constexpr uint32_t kMaxSectorSize = 65536;
constexpr uint8_t kUnused[16] = {};
constexpr size_t kHeaderFields = 92;
constexpr size_t kKeptTables = 16;
// Real tables hold 128 entries; what is kept stays small.
constexpr uint32_t kKeptEntries = 4096;

// A table's entries by unique GUID and first sector: its 1-based places.
using EntryPlaces = std::unordered_map<std::string, uint32_t>;

std::string PlaceKey(const uint8_t* guid, uint64_t start) {
  std::string key(reinterpret_cast<const char*>(guid), 16);
  uint8_t bytes[8];
  Common::PutLE64(bytes, start);
  key.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return key;
}

// Every partition of a disk asks once: the entry array is read and indexed
// once per table, not once per partition. A table is known by its header
// (which holds the array's CRC) and the disk's geometry; only an array that
// matches its CRC is kept.
class KeptTables {
 public:
  std::shared_ptr<const EntryPlaces> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tables_.begin(); it != tables_.end(); ++it)
      if (it->first == key) {
        tables_.splice(tables_.begin(), tables_, it);
        return tables_.front().second;
      }
    return nullptr;
  }
  void Keep(const std::string& key, std::shared_ptr<const EntryPlaces> places) {
    std::lock_guard<std::mutex> lock(mutex_);
    tables_.emplace_front(key, std::move(places));
    if (tables_.size() > kKeptTables) tables_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const EntryPlaces>>> tables_;
};

KeptTables& Kept() {
  static KeptTables* kept = new KeptTables();  // outlives every static user
  return *kept;
}

}  // namespace

uint32_t FindGptEntryNumber(const SectorReader& read, uint32_t sectorSize, uint64_t diskSectors,
                            const Guid& partition, uint64_t start) {
  if (sectorSize < 512 || sectorSize > kMaxSectorSize || diskSectors < 2) return 0;
  std::vector<uint8_t> sector(sectorSize);
  if (!read(1, 1, sector.data()) || std::memcmp(sector.data(), kSignature, sizeof kSignature) != 0) return 0;
  const uint64_t entryLba = Common::GetLE64(sector.data() + 72);
  const uint32_t entryCount = Common::GetLE32(sector.data() + 80);
  const uint32_t entrySize = Common::GetLE32(sector.data() + 84);
  // Entries never straddle sectors in a table this reads.
  if (entrySize < kMinEntrySize || entrySize > sectorSize || sectorSize % entrySize != 0) return 0;
  if (static_cast<uint64_t>(entryCount) * entrySize > kMaxArrayBytes) return 0;
  const uint32_t perSector = sectorSize / entrySize;
  const uint64_t arraySectors = (static_cast<uint64_t>(entryCount) + perSector - 1) / perSector;
  if (entryLba < 2 || entryLba >= diskSectors || arraySectors > diskSectors - entryLba) return 0;
  uint8_t wanted[16];
  partition.ToBytes(wanted);
  std::string tableKey(reinterpret_cast<const char*>(sector.data()), kHeaderFields);
  uint8_t geometry[12];
  Common::PutLE32(geometry, sectorSize);
  Common::PutLE64(geometry + 4, diskSectors);
  tableKey.append(reinterpret_cast<const char*>(geometry), sizeof geometry);
  std::shared_ptr<const EntryPlaces> places = Kept().Find(tableKey);
  if (!places) {
    std::vector<uint8_t> array(static_cast<size_t>(arraySectors) * sectorSize);
    if (!read(entryLba, arraySectors, array.data())) return 0;
    auto made = std::make_shared<EntryPlaces>();
    for (uint32_t index = 0; index < entryCount; ++index) {
      const uint8_t* entry = array.data() + static_cast<size_t>(index) * entrySize;
      // An unused entry (zero type) names no partition, whatever it holds.
      if (std::memcmp(entry, kUnused, sizeof kUnused) == 0) continue;
      made->emplace(PlaceKey(entry + 16, Common::GetLE64(entry + 32)), index + 1);
    }
    const uint64_t arrayBytes = static_cast<uint64_t>(entryCount) * entrySize;
    const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), array.data(), static_cast<z_size_t>(arrayBytes));
    places = made;
    if (static_cast<uint32_t>(crc) == Common::GetLE32(sector.data() + 88) && entryCount <= kKeptEntries)
      Kept().Keep(tableKey, places);
  }
  const auto found = places->find(PlaceKey(wanted, start));
  return found == places->end() ? 0 : found->second;
}

uint32_t FindGptEntryNumber(const disk_info& disk, const Guid& partition, uint64_t start) {
  const uint32_t sectorSize = disk.get_sector_size();
  if (sectorSize == 0) return 0;
  const SectorReader read = [&disk](uint64_t first, uint64_t count, uint8_t* buffer) {
    return !disk.transfer_sectors(SectorOps::kRead, first, buffer, count).Failed();
  };
  return FindGptEntryNumber(read, sectorSize, disk.get_size(), partition, start);
}

}  // namespace qir
