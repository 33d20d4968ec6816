/*
 * Checks a volume's journal and either gathers its pending blocks into a map for reads or copies
 * them to their home sectors. The constructor finds the journal through its info block, then lays
 * out a fresh header, notes that nothing is pending, or collects the map. A later Replay(true)
 * walks the same ring twice, first as a trial and then writing, and marks the journal empty
 * between two barriers. Both uses share ReplayTransactions, which reads through CircularBuffer and
 * leaves its current block list in list_ for CheckEntries.
 */
#include "fsdrivers/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"

namespace hfsplus {

// The running sum is inverted at the end, so empty input gives 0xFFFFFFFF. Bytes 01 02 take c to
// 1, then to 0x100 ^ 3 = 0x103, and the result is 0xFFFFFEFC.
uint32_t JournalChecksum(const uint8_t* data, size_t length) {
  uint32_t c = 0;
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ (c + data[i]);
  return ~c;
}

namespace {

// An entry with this sector number has no home to be written to, but its bytes still lie in the
// ring and must be stepped over.
constexpr uint64_t kKilledEntry = ~0ull;

// Header and list offsets (little-endian, unlike the rest of the volume).
namespace jh {
constexpr uint32_t kMagic = 0, kEndian = 4, kStart = 8, kEnd = 16, kSize = 24, kBlhdrSize = 32, kChecksum = 36,
                   kHeaderSize = 40;
}
namespace bl {
constexpr uint32_t kCount = 2, kBytesUsed = 4, kChecksum = 8, kFlags = 12, kEntries = 16, kEntryBytes = 16;
constexpr uint32_t kFlagCheckBlocks = 1;
}  // namespace bl

// The sum is taken with its own field as zero; working on a copy leaves the stored value in place
// for the caller to compare.
uint32_t HeaderChecksum(const uint8_t* header) {
  uint8_t copy[kJournalHeaderBytes];
  std::memcpy(copy, header, sizeof copy);
  Common::PutLE32(copy + jh::kChecksum, 0);
  return JournalChecksum(copy, sizeof copy);
}

}  // namespace

// The journal's data area is a ring [lower, upper) of volume bytes; reads
// are queued as chunks of at most one allocation block, whole sectors.
class HFSPlusJournal::CircularBuffer {
 public:
  CircularBuffer(uint64_t lower, uint64_t upper, uint64_t position, uint32_t chunkSize, uint32_t sectorSize)
      : lower_(lower), upper_(upper), position_(position), chunkSize_(chunkSize), sectorSize_(sectorSize) {
    if (position < lower || position >= upper) HFSPLUS_CORRUPTED();
  }

  uint64_t Position() const { return position_; }
  // Chunks still queued belong to the old position, so they go with it.
  void SetPosition(uint64_t position) {
    queue_.clear();
    position_ = position;
  }

  // Replaces what is left of the last queue and moves the position past all n bytes at once,
  // before a chunk is read. With 4096-byte chunks and 6144 bytes left before upper, n = 8192 gives
  // chunks of 4096 and 2048, then 2048 from lower. A full ring's length is refused, as the
  // position would come back to where it began.
  void Queue(uint64_t n) {
    queue_.clear();
    if (n >= upper_ - lower_) HFSPLUS_NO_MEMORY();
    while (n != 0) {
      const uint64_t run = std::min(n, upper_ - position_);
      for (uint64_t done = 0; done < run;) {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunkSize_, run - done));
        queue_.push_back(Chunk{position_ + done, length});
        done += length;
      }
      position_ += run;
      if (position_ == upper_) position_ = lower_;
      n -= run;
    }
  }

  void Skip(uint64_t n) {
    Queue(n);
    queue_.clear();
  }

  bool NextChunk(Chunk& chunk) {
    if (queue_.empty()) return false;
    chunk = queue_.front();
    queue_.pop_front();
    // The header's start is checked only for range, so a position off a sector boundary is caught
    // here, before it is divided into a sector number.
    if (chunk.position % sectorSize_ != 0 || chunk.length % sectorSize_ != 0 || chunk.length > chunkSize_)
      HFSPLUS_CORRUPTED();
    return true;
  }

  bool HasChunks() const { return !queue_.empty(); }

 private:
  uint64_t lower_, upper_, position_;
  uint32_t chunkSize_, sectorSize_;
  std::deque<Chunk> queue_;
};

HFSPlusJournal::HFSPlusJournal(JournalVolume& volume, const uint8_t* rawHeader, HFSPlusReplayItemsMap& replayItems,
                               bool readOnly)
    : volume_(volume), replayItems_(replayItems), readOnly_(readOnly), sectorSize_(volume.SectorSize()) {
  if (sectorSize_ == 0) HFSPLUS_NOT_SUPPORTED();
  attributes_ = Common::GetBE32(rawHeader + vh::kAttributes);
  infoBlock_ = Common::GetBE32(rawHeader + vh::kJournalInfoBlock);
  blockSize_ = Common::GetBE32(rawHeader + vh::kBlockSize);
  totalBlocks_ = Common::GetBE32(rawHeader + vh::kTotalBlocks);
  if ((attributes_ & kAttrJournaled) == 0 || infoBlock_ == 0) HFSPLUS_NOT_SUPPORTED();
  // Block numbers become sector numbers by multiplying with blockSize_ / sectorSize_, which is
  // exact only for whole sectors: with 4096 and 512, block 2 is sector 16.
  if (blockSize_ < sectorSize_ || blockSize_ % sectorSize_ != 0) HFSPLUS_CORRUPTED();
  const uint64_t volumeBytes = static_cast<uint64_t>(blockSize_) * totalBlocks_;
  if (static_cast<uint64_t>(infoBlock_) * blockSize_ >= volumeBytes) HFSPLUS_CORRUPTED();

  std::vector<uint8_t> sector(sectorSize_);
  volume_.ReadSectors(static_cast<uint64_t>(blockSize_ / sectorSize_) * infoBlock_, 1, sector.data());
  std::memcpy(info_, sector.data(), sizeof info_);
  const uint32_t flags = Common::GetBE32(info_);
  if (flags & kJournalOnOtherDevice) HFSPLUS_NOT_SUPPORTED();
  if ((flags & kJournalInFileSystem) == 0) HFSPLUS_CORRUPTED();
  offset_ = Common::GetBE64(info_ + 36);
  size_ = Common::GetBE64(info_ + 44);
  if (offset_ >= volumeBytes || offset_ < blockSize_) HFSPLUS_CORRUPTED();
  if (size_ < kMinJournalBytes || size_ > kMaxJournalBytes || size_ >= volumeBytes || offset_ + size_ >= volumeBytes)
    HFSPLUS_CORRUPTED();
  if (flags & kJournalNeedsInit) {
    // Nothing is read or collected here, as the journal header holds no valid content until it is
    // laid out.
    if (readOnly_) return;
    Initialize();
    return;
  }
  ReadHeader();
  // Equal offsets mean an empty ring, not a full one.
  if (Common::GetLE64(header_ + jh::kStart) == Common::GetLE64(header_ + jh::kEnd)) {
    clean_ = true;
    return;
  }
  // Only the map is filled, on a writable mount too; the home sectors stay as they are until
  // Replay(true).
  Replay(false);
}

void HFSPlusJournal::ReadHeader() {
  if (offset_ % sectorSize_ != 0) HFSPLUS_NOT_SUPPORTED();
  std::vector<uint8_t> sector(sectorSize_);
  volume_.ReadSectors(offset_ / sectorSize_, 1, sector.data());
  std::memcpy(header_, sector.data(), sizeof header_);
  if (Common::GetLE32(header_ + jh::kMagic) != kJournalMagic ||
      Common::GetLE32(header_ + jh::kEndian) != kJournalEndian)
    HFSPLUS_CORRUPTED();
  if (Common::GetLE64(header_ + jh::kSize) != size_) HFSPLUS_CORRUPTED();
  blhdrSize_ = Common::GetLE32(header_ + jh::kBlhdrSize);
  // The upper limit is also the size of list_, so a block list read whole fits the buffer.
  if (blhdrSize_ < 4096 || blhdrSize_ > kBlockListBufferBytes) HFSPLUS_CORRUPTED();
  headerSize_ = Common::GetLE32(header_ + jh::kHeaderSize);
  // With the header exactly one sector long, the ring begins on a sector boundary right after it.
  if (headerSize_ != sectorSize_) HFSPLUS_CORRUPTED();
  const uint64_t start = Common::GetLE64(header_ + jh::kStart), end = Common::GetLE64(header_ + jh::kEnd);
  // Both are byte offsets from the journal's start, so values below headerSize_ would point into
  // the header itself.
  if (start < headerSize_ || start >= size_ || end < headerSize_ || end >= size_) HFSPLUS_CORRUPTED();
  if (HeaderChecksum(header_) != Common::GetLE32(header_ + jh::kChecksum)) HFSPLUS_CORRUPTED();
}

// With wholeSector false the bytes behind the header are read back and kept; otherwise they become
// zero. No barrier is issued here, so ordering is left to the caller.
void HFSPlusJournal::WriteHeader(bool wholeSector) {
  std::vector<uint8_t> sector(sectorSize_, 0);
  if (!wholeSector) volume_.ReadSectors(offset_ / sectorSize_, 1, sector.data());
  Common::PutLE32(header_ + jh::kChecksum, HeaderChecksum(header_));
  std::memcpy(sector.data(), header_, sizeof header_);
  volume_.WriteSectors(offset_ / sectorSize_, 1, sector.data());
}

void HFSPlusJournal::Initialize() {
  if (readOnly_) HFSPLUS_NOT_SUPPORTED();
  if (offset_ % sectorSize_ != 0) HFSPLUS_NOT_SUPPORTED();
  std::memset(header_, 0, sizeof header_);
  Common::PutLE32(header_ + jh::kMagic, kJournalMagic);
  Common::PutLE32(header_ + jh::kEndian, kJournalEndian);
  Common::PutLE64(header_ + jh::kStart, sectorSize_);
  Common::PutLE64(header_ + jh::kEnd, sectorSize_);
  Common::PutLE64(header_ + jh::kSize, size_);
  Common::PutLE32(header_ + jh::kBlhdrSize, kBlockListBufferBytes);
  Common::PutLE32(header_ + jh::kHeaderSize, sectorSize_);
  headerSize_ = sectorSize_;
  blhdrSize_ = kBlockListBufferBytes;
  WriteHeader(true);
  // The empty header is down before the info block stops asking for it.
  volume_.Barrier();
  Common::PutBE32(info_, Common::GetBE32(info_) & ~kJournalNeedsInit);
  std::vector<uint8_t> sector(sectorSize_);
  const uint64_t infoSector = static_cast<uint64_t>(blockSize_ / sectorSize_) * infoBlock_;
  // The sector is read again so that only the info block's own bytes change and the rest goes back
  // as it was.
  volume_.ReadSectors(infoSector, 1, sector.data());
  std::memcpy(sector.data(), info_, sizeof info_);
  volume_.WriteSectors(infoSector, 1, sector.data());
  volume_.Barrier();
  clean_ = true;
}

// Start moves up to end and end stays, so the ring is empty at its present place. Its home copies
// must be on the disk before this is called.
void HFSPlusJournal::MarkEmpty() {
  Common::PutLE64(header_ + jh::kStart, Common::GetLE64(header_ + jh::kEnd));
  WriteHeader(false);
}

// True means blocks were collected or applied; false means there was nothing to do, including a
// map that is already filled.
bool HFSPlusJournal::Replay(bool apply) {
  if ((attributes_ & kAttrJournaled) == 0 || infoBlock_ == 0 || clean_) return false;
  if (headerSize_ == 0) return false;  // waits for an initialisation a read-only mount cannot make
  if (Common::GetLE64(header_ + jh::kStart) == Common::GetLE64(header_ + jh::kEnd)) return false;
  if (!apply) {
    if (!replayItems_.Empty()) return false;
    ReplayTransactions(false, replayItems_);
    return true;
  }
  if (readOnly_) HFSPLUS_READ_ONLY();
  // Every block is checked before the first one is written.
  HFSPlusReplayItemsMap checked;
  // The trial fills a map of its own, so a failure leaves replayItems_ still serving reads.
  ReplayTransactions(false, checked);
  ReplayTransactions(true, checked);
  // The home copies must be down before the header drops the journal's, or a power loss between
  // them would lose both.
  volume_.Barrier();
  MarkEmpty();
  // The empty mark must be down before the caller changes anything, or the next mount would put
  // old blocks over newer ones.
  volume_.Barrier();
  clean_ = true;
  // The home sectors now hold these blocks, so reads must stop being sent to the ring.
  replayItems_ = HFSPlusReplayItemsMap();
  return true;
}

// Works on the list in list_, which must already hold count entries. Counting starts at 1 because
// entry 0 describes no block.
void HFSPlusJournal::CheckEntries(uint32_t count) const {
  const uint64_t volumeSectors = static_cast<uint64_t>(blockSize_) * totalBlocks_ / sectorSize_;
  const uint64_t journalFirst = offset_ / sectorSize_, journalEnd = (offset_ + size_ + sectorSize_ - 1) / sectorSize_;
  uint64_t dataBytes = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const uint8_t* entry = list_.data() + bl::kEntries + bl::kEntryBytes * i;
    const uint64_t sector = Common::GetLE64(entry);
    const uint32_t bytes = Common::GetLE32(entry + 8);
    // Killed entries count too, since their bytes take up room in the ring.
    dataBytes += bytes;
    if (sector == kKilledEntry) continue;
    if (bytes % sectorSize_ != 0) HFSPLUS_CORRUPTED();
    const uint64_t sectors = bytes / sectorSize_;
    // Subtracting instead of adding keeps a huge sector number from wrapping round. On a volume of
    // 1000 sectors, 8192 bytes at sector 990 need 16 sectors where 10 remain, and are refused.
    if (sector > volumeSectors || sectors > volumeSectors - sector) HFSPLUS_CORRUPTED();
    // A home inside the journal would overwrite the header or blocks still to be replayed.
    if (sectors != 0 && sector < journalEnd && sector + sectors > journalFirst) HFSPLUS_CORRUPTED();
  }
  if (dataBytes + blhdrSize_ >= size_ - headerSize_) HFSPLUS_CORRUPTED();
}

// With apply the blocks are written home and into is left alone; without it into receives each
// home range with its place in the journal. Transactions go in ring order, so a later write to the
// same sector wins.
void HFSPlusJournal::ReplayTransactions(bool apply, HFSPlusReplayItemsMap& into) {
  const uint64_t lower = offset_ + headerSize_, upper = offset_ + size_;
  const uint64_t start = Common::GetLE64(header_ + jh::kStart), end = Common::GetLE64(header_ + jh::kEnd);
  // For a journal of 8388608 bytes with a 512-byte header, start 8388096 and end 1024 give a span
  // of 8388096 - 8387072 = 1024: 512 bytes up to the ring's end and 512 from its beginning.
  const uint64_t endPosition = offset_ + end;
  // The transactions fill the ring from start to end exactly once.
  const uint64_t span = end >= start ? end - start : (upper - lower) - (start - end);
  CircularBuffer ring(lower, upper, offset_ + start, blockSize_, sectorSize_);
  list_.assign(kBlockListBufferBytes, 0);
  data_.assign(kBlockDataBufferBytes, 0);
  std::vector<uint8_t> chunkData(blockSize_);
  uint64_t consumed = 0;
  while (ring.Position() != endPosition) {
    // The block list: its first sectors carry the count and the checksum.
    std::fill(list_.begin(), list_.begin() + blhdrSize_, 0);
    // The ring moves past the whole list here, though the loop below reads only as many chunks as
    // the entries need.
    ring.Queue(blhdrSize_);
    uint32_t gathered = 0, needed = bl::kEntries;
    Chunk chunk{};
    while (gathered < needed && ring.NextChunk(chunk)) {
      volume_.ReadSectors(chunk.position / sectorSize_, chunk.length / sectorSize_, list_.data() + gathered);
      if (gathered == 0) {
        uint8_t first[32];
        // The list's checksum covers just these 32 bytes, the list header and entry 0; the entries
        // after them rest on CheckEntries.
        std::memcpy(first, list_.data(), sizeof first);
        Common::PutLE32(first + bl::kChecksum, 0);
        if (JournalChecksum(first, sizeof first) != Common::GetLE32(list_.data() + bl::kChecksum))
          HFSPLUS_CORRUPTED();
        const uint32_t count = Common::GetLE16(list_.data() + bl::kCount);
        if (count == 0 || bl::kEntries + static_cast<uint64_t>(bl::kEntryBytes) * count > blhdrSize_)
          HFSPLUS_CORRUPTED();
        // A count of 3 stands for two blocks and needs 16 + 48 = 64 bytes, which the first chunk
        // already holds.
        needed = bl::kEntries + bl::kEntryBytes * count;
      }
      gathered += chunk.length;
    }
    if (gathered < needed) HFSPLUS_CORRUPTED();
    const uint32_t count = Common::GetLE16(list_.data() + bl::kCount);
    const bool checkBlocks = (Common::GetLE32(list_.data() + bl::kFlags) & bl::kFlagCheckBlocks) != 0;
    const uint64_t dataStart = ring.Position();
    CheckEntries(count);
    uint64_t dataBytes = 0;
    for (uint32_t i = 1; i < count; ++i) dataBytes += Common::GetLE32(list_.data() + bl::kEntries + bl::kEntryBytes * i + 8);
    consumed += blhdrSize_ + dataBytes;
    // The loop ends only when the position meets the end exactly; a transaction that steps over it
    // would otherwise send the walk round the ring again.
    if (consumed > span) HFSPLUS_CORRUPTED();

    bool bad = false;
    // The whole transaction is verified before its first block is used, so it counts entirely or
    // not at all.
    if (checkBlocks) {
      for (uint32_t i = 1; i < count && !bad; ++i) {
        const uint8_t* entry = list_.data() + bl::kEntries + bl::kEntryBytes * i;
        const uint32_t bytes = Common::GetLE32(entry + 8);
        if (Common::GetLE64(entry) == kKilledEntry) {
          ring.Skip(bytes);
          continue;
        }
        // A checksum needs the block in one piece in data_. The pass below goes chunk by chunk and
        // has no such limit.
        if (bytes > kBlockDataBufferBytes) HFSPLUS_CORRUPTED();
        ring.Queue(bytes);
        uint32_t have = 0;
        while (ring.NextChunk(chunk)) {
          volume_.ReadSectors(chunk.position / sectorSize_, chunk.length / sectorSize_, data_.data() + have);
          have += chunk.length;
        }
        if (have != bytes) HFSPLUS_CORRUPTED();
        bad = JournalChecksum(data_.data(), bytes) != Common::GetLE32(entry + 12);
      }
      // Verifying has moved the ring through the data, so it goes back for the second pass.
      ring.SetPosition(dataStart);
    }
    // This is no error: earlier transactions stand, and the trial and the writing pass both end
    // here.
    if (bad) break;  // this transaction and the later ones are lost

    for (uint32_t i = 1; i < count; ++i) {
      const uint8_t* entry = list_.data() + bl::kEntries + bl::kEntryBytes * i;
      const uint64_t sector = Common::GetLE64(entry);
      const uint32_t bytes = Common::GetLE32(entry + 8);
      if (sector == kKilledEntry) {
        ring.Skip(bytes);
        continue;
      }
      ring.Queue(bytes);
      uint64_t done = 0;
      while (ring.NextChunk(chunk)) {
        const uint32_t sectors = chunk.length / sectorSize_;
        // Both ends are inclusive: 4096 bytes for sector 1000 with 512-byte sectors cover 1000 to
        // 1007, and the next chunk begins at 1008.
        const SectorArea home(sector + done, sector + done + sectors - 1);
        if (apply) {
          volume_.ReadSectors(chunk.position / sectorSize_, sectors, chunkData.data());
          volume_.WriteSectors(home.start, sectors, chunkData.data());
        } else {
          const uint64_t journalSector = chunk.position / sectorSize_;
          into.Insert(HFSPlusReplayItem(home, SectorArea(journalSector, journalSector + sectors - 1)));
        }
        done += sectors;
      }
      if (done * sectorSize_ != bytes) HFSPLUS_CORRUPTED();
    }
  }
}

}  // namespace hfsplus
