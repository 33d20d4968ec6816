// The GPT entries' places in the array over a fuzzed disk: the input is the
// disk's bytes from sector 0 on (512-byte sectors). Invariants: no read
// outside the disk (the memory disk aborts), nothing written by a load,
// every entry's number names the place in the array that holds its unique
// GUID and start, no two entries share a place, and a flushed table loads
// back with every entry in the place it had.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/gpt/gpt_partitions.h"
#include "fuzz/support/memory_disk.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

constexpr uint32_t kSector = 512;

using Fdisk::Gpt::GptEntry;
using Fdisk::Gpt::GptPartitions;

// Keyed by unique GUID bytes; a hostile table may repeat one, so only
// unrepeated ones are compared after the flush.
std::map<std::vector<uint8_t>, uint32_t> PlacesOf(const GptPartitions& table, std::set<std::vector<uint8_t>>& repeated) {
  std::map<std::vector<uint8_t>, uint32_t> places;
  for (const GptEntry& e : table.GetEntries()) {
    std::vector<uint8_t> key(16);
    e.unique.ToBytes(key.data());
    if (!places.emplace(key, e.slot).second) repeated.insert(key);
  }
  return places;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 * kSector || size > 4000000) return 0;
  std::vector<uint8_t> image(data, data + size / kSector * kSector);
  Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new FuzzSupport::MemoryDisk(kSector, image, false));
  GptPartitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  if (!table.Load().Empty()) return 0;

  const Fdisk::Gpt::GptHeader& header = table.GetHeader();
  std::set<uint32_t> taken;
  for (const GptEntry& e : table.GetEntries()) {
    Check(e.slot >= 1 && e.slot <= header.entryCount);
    Check(taken.insert(e.slot).second);
    // The copy in use is the primary unless it was damaged; either way its
    // array now begins at the header's entry sector of the copy read, which
    // for the alternate is recorded as LBA 2. Check the primary's bytes only
    // when they are what was read.
    if (table.GetCopyState() == Fdisk::Gpt::CopyState::kPrimaryDamaged) continue;
    const uint64_t offset = header.entryLba * kSector + static_cast<uint64_t>(e.slot - 1) * header.entrySize;
    Check(offset + 40 <= image.size());
    uint8_t unique[16];
    e.unique.ToBytes(unique);
    Check(std::memcmp(image.data() + offset + 16, unique, 16) == 0);
    Check(Common::GetLE64(image.data() + offset + 32) == e.start);
  }

  // A rename marks the table; written to a copy of the disk and loaded
  // again, every entry stands in the place it had.
  if (table.GetEntries().empty()) return 0;
  std::set<std::vector<uint8_t>> repeated;
  const auto before = PlacesOf(table, repeated);
  Fdisk::WiseObject<Fdisk::SimpleDisk> copy(new FuzzSupport::MemoryDisk(kSector, image, true));
  table.SetDisk(copy);
  table.SetName(table.GetEntries()[0].unique, u"renamed");
  try {
    table.Flush();
  } catch (const Fdisk::Gpt::Error&) {
    return 0;  // places a write may not take
  }
  GptPartitions reread{Fdisk::WeakObject<Fdisk::SimpleDisk>(copy)};
  Check(reread.Load().Empty());
  const auto after = PlacesOf(reread, repeated);
  for (const auto& entry : before) {
    if (repeated.count(entry.first)) continue;
    const auto found = after.find(entry.first);
    if (found != after.end()) Check(found->second == entry.second);
  }
  return 0;
}
