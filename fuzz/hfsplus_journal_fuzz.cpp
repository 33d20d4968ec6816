// libFuzzer target of the HFS+ driver's journal: a volume header and a
// journal built here, the input patching the journal area and the info
// block. Collecting never writes, and every replay item lies in the volume
// and outside the journal; applying writes only what collecting accepted,
// inside the volume, the journal header last. Time is bounded by the
// transactions the header's start and end span.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/hfsplus_journal.h"
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"

namespace {

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

constexpr uint32_t kSector = 512, kBlock = 4096;
constexpr uint64_t kJournalAt = 8192, kJournalBytes = 8u << 20, kVolumeBytes = 12u << 20;

// Sparse: only the sectors the input touches are stored.
class Volume : public hfsplus::JournalVolume {
 public:
  explicit Volume(bool writable) : writable_(writable) {}
  uint32_t SectorSize() const override { return kSector; }
  void ReadSectors(uint64_t first, uint32_t count, uint8_t* out) override {
    Check(first * kSector + static_cast<uint64_t>(count) * kSector <= kVolumeBytes);
    reads += count;
    Check(reads < (64u << 20) / kSector);
    for (uint32_t i = 0; i < count; ++i) {
      auto it = sectors.find(first + i);
      if (it == sectors.end())
        std::memset(out + i * kSector, 0, kSector);
      else
        std::memcpy(out + i * kSector, it->second.data(), kSector);
    }
  }
  void WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) override {
    Check(writable_);
    Check(first * kSector + static_cast<uint64_t>(count) * kSector <= kVolumeBytes);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t s = first + i;
      // Only the journal header sector inside the journal.
      Check(s == journalAt / kSector || s < journalAt / kSector || s >= (journalAt + journalBytes) / kSector);
      sectors[s].assign(data + i * kSector, data + (i + 1) * kSector);
      ++writes;
    }
  }
  void Barrier() override {}
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  uint64_t reads = 0, writes = 0;
  // Where the info block (as the input left it) puts the journal.
  uint64_t journalAt = 0, journalBytes = 0;

 private:
  bool writable_;
};

void Fill(Volume& v, uint8_t* header, const uint8_t* data, size_t size) {
  Common::PutBE16(header + hfsplus::vh::kSignature, 0x482B);
  Common::PutBE16(header + hfsplus::vh::kVersion, 4);
  Common::PutBE32(header + hfsplus::vh::kAttributes, hfsplus::kAttrJournaled);
  Common::PutBE32(header + hfsplus::vh::kJournalInfoBlock, 1);
  Common::PutBE32(header + hfsplus::vh::kBlockSize, kBlock);
  Common::PutBE32(header + hfsplus::vh::kTotalBlocks, kVolumeBytes / kBlock);
  std::vector<uint8_t> info(kSector, 0);
  Common::PutBE32(info.data(), hfsplus::kJournalInFileSystem);
  Common::PutBE64(info.data() + 36, kJournalAt);
  Common::PutBE64(info.data() + 44, kJournalBytes);
  v.sectors[kBlock / kSector] = info;
  // Pieces: u16 sector index from the info block on, then up to 512 bytes.
  for (size_t at = 0; at + 2 <= size;) {
    const uint64_t index = kBlock / kSector + (static_cast<uint64_t>(data[at]) | static_cast<uint64_t>(data[at + 1]) << 8);
    at += 2;
    const size_t length = std::min<size_t>(kSector, size - at);
    std::vector<uint8_t>& sector = v.sectors[index];
    sector.resize(kSector, 0);
    std::memcpy(sector.data(), data + at, length);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t header[512] = {};
  Volume look(false);
  Fill(look, header, data, size);
  hfsplus::HFSPlusReplayItemsMap map;
  bool collected = false;
  uint64_t journalAt = 0, journalBytes = 0;
  try {
    hfsplus::HFSPlusJournal journal(look, header, map, true);
    collected = true;
    journalAt = journal.Offset();
    journalBytes = journal.Size();
  } catch (const Common::Error& e) {
    Check(e.Code() == Common::kErrFileCorrupted || e.Code() == Common::kErrNotSupported ||
          e.Code() == Common::kErrNoMemory);
  }
  Check(look.writes == 0);
  for (const auto& item : map.Items()) {
    const hfsplus::SectorArea& v = item.second.Volume();
    Check(v.end < kVolumeBytes / kSector);
    Check(v.end < journalAt / kSector || v.start >= (journalAt + journalBytes) / kSector);
    const hfsplus::SectorArea& j = item.second.Journal();
    Check(j.start >= journalAt / kSector && j.end < (journalAt + journalBytes) / kSector);
  }
  if (!collected) return 0;
  Volume apply(true);
  Fill(apply, header, data, size);
  apply.journalAt = journalAt;
  apply.journalBytes = journalBytes;
  hfsplus::HFSPlusReplayItemsMap none;
  try {
    hfsplus::HFSPlusJournal journal(apply, header, none, false);
    journal.Replay(true);
    Check(journal.IsClean());
  } catch (const Common::Error& e) {
    // A journal waiting for its set-up is only looked at by a read-only
    // mount; setting it up may then refuse an unaligned header, unwritten.
    std::fprintf(stderr, "apply failed 0x%X\n", e.Code());
    Check(e.Code() == Common::kErrNotSupported && apply.writes == 0);
  }
  return 0;
}
