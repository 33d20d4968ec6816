// The write-back of a volume with a journal: data in place with the
// transaction's body behind one barrier, then its commit block behind a
// second; its blocks then go in place with the next transaction's barrier.
// The log keeps the transactions until it is full, the batch ends or a
// block it holds is to take file data; then it is emptied behind barriers.
// A cut before a commit leaves the state of the transaction before; after
// it, the replay (the kernel's, e2fsck's or this engine's view) brings the
// new.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/extfs/extfs_journal.h"

using Common::GetLE32;

namespace extfs {

namespace {

constexpr uint32_t kHasJournal = 0x0004;
constexpr uint32_t kRecover = 0x0004;

// A buffer whose bytes start on a sector boundary, as the device wants.
class AlignedBytes {
 public:
  AlignedBytes(size_t bytes, uint32_t alignment) : raw_(bytes + alignment) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw_.data());
    data_ = raw_.data() + (alignment - base % alignment) % alignment;
  }
  uint8_t* Data() noexcept { return data_; }

 private:
  std::vector<uint8_t> raw_;
  uint8_t* data_;
};

// One write straight to the device: its first sector and bytes.
struct Piece {
  uint64_t sector;
  const uint8_t* bytes;
  uint64_t sectors;
};

}  // namespace

void ExtfsDriver::OpenJournal() {
  // ext3's changes go through its journal, ext4's only those of a batch
  // (a batch's many changes then land in a few transactions): after a cut
  // the engine reads ext3 through its own replay view, ext4 only once the
  // kernel or e2fsck replayed it.
  if (readOnly_ || kind_ == kExt2 || !(GetLE32(superblock_ + 0x5C) & kHasJournal)) return;
  const uint32_t number = GetLE32(superblock_ + 0xE0);
  // A journal on another device, or one not found where the superblock
  // says, cannot take this volume's changes: nothing is written.
  if (GetLE32(superblock_ + 0xE4) != 0 || number == 0 || number > inodesCount_) {
    readOnly_ = true;
    return;
  }
  try {
    ExtfsInode inode(this, number);
    const uint64_t size = inode.Size();
    if (size == 0 || size % blockSize_ != 0 || size / blockSize_ > blocksCount_) {
      readOnly_ = true;
      return;
    }
    const uint64_t count = size / blockSize_;
    std::vector<uint64_t> blocks;
    blocks.reserve(static_cast<size_t>(count));
    for (uint64_t logical = 0; logical < count;) {
      uint64_t run = 0;
      const uint64_t block = inode.LookupRun(logical, &run);
      const uint64_t take = std::min(run, count - logical);
      if (block == 0 || block >= blocksCount_ || take > blocksCount_ - block) {
        readOnly_ = true;
        return;
      }
      for (uint64_t i = 0; i < take; ++i) blocks.push_back(block + i);
      logical += take;
    }
    AlignedBytes first(blockSize_, SectorSize());
    ReadSectorsNow(first.Data(), blocks[0] * sectorsPerBlock_, sectorsPerBlock_);
    auto log = std::make_unique<JournalLog>(first.Data(), blockSize_, std::move(blocks));
    // A log still to replay is the system's that wrote it: the volume is
    // read through the replay view, never written over it.
    if (!log->Writable() || log->HoldsLog()) {
      readOnly_ = true;
      return;
    }
    if (kind_ == kExt4)
      batchJournal_ = std::move(log);
    else
      journal_ = std::move(log);
  } catch (const Common::Error&) {
    readOnly_ = true;
  }
}

void ExtfsDriver::MarkRecoveryOnDisk(bool needed) {
  const uint32_t sector = SectorSize();
  const uint64_t first = 1024 / sector, count = 2047 / sector - first + 1;
  AlignedBytes bytes(static_cast<size_t>(count * sector), sector);
  ReadSectorsNow(bytes.Data(), first, count);
  uint8_t* word = bytes.Data() + 1024 % sector + 0x60;
  const uint32_t incompat = GetLE32(word);
  Common::PutLE32(word, needed ? incompat | kRecover : incompat & ~kRecover);
  WriteSectorsNow(bytes.Data(), first, count);
}

void ExtfsDriver::SyncCache() {
  if (!journal_ && wholeSync_) {
    FileSystemDriver::SyncCache();
    return;
  }
  // After a failed step the log's state on the disk is not known: nothing
  // more goes after it (the replay at the next mount brings the last
  // transaction whose commit landed).
  if (journalFailed_) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  std::vector<BlockHeader*> metadata, data;
  for (BlockHeader* h : DirtyBlocks()) (h->writeClass > kWriteData ? metadata : data).push_back(h);
  if (journal_) {
    // Data bound for a block an earlier transaction logs would be undone by
    // a replay of that transaction: the log lands and empties first.
    for (const BlockHeader* h : data)
      if (LogHoldsAny(h->first, h->count)) {
        EmptyLog(false);
        break;
      }
  }
  if (!journal_ || !wholeSync_ || metadata.empty()) {
    // The data alone, in place and behind its barrier (ordered mode): no
    // committed inode names a block whose bytes are still to come.
    for (BlockHeader* h : metadata) h->dirty = 0;
    try {
      FileSystemDriver::SyncCache();
    } catch (...) {
      for (BlockHeader* h : metadata) h->dirty = 1;
      throw;
    }
    for (BlockHeader* h : metadata) h->dirty = 1;
    if (journal_ && wholeSync_ && !batching_) EmptyLog(true);
    return;
  }
  // A change too big for the journal goes as several transactions in the
  // order of the write classes, each whole: a cut between two leaves what
  // the in-place order leaves at that class.
  std::stable_sort(metadata.begin(), metadata.end(),
                   [](const BlockHeader* a, const BlockHeader* b) { return a->writeClass < b->writeClass; });
  std::vector<BlockHeader*> chunk;
  std::set<uint64_t> homes;
  for (BlockHeader* h : metadata) {
    std::set<uint64_t> mine;
    for (uint64_t home = h->first / sectorsPerBlock_; home <= (h->first + h->count - 1) / sectorsPerBlock_; ++home)
      if (homes.count(home) == 0) mine.insert(home);
    if (!chunk.empty() && homes.size() + mine.size() > journal_->MostLogged()) {
      WriteTransaction(chunk, data);
      data.clear();
      chunk.clear();
      homes.clear();
      mine.clear();
      for (uint64_t home = h->first / sectorsPerBlock_; home <= (h->first + h->count - 1) / sectorsPerBlock_; ++home)
        mine.insert(home);
    }
    chunk.push_back(h);
    homes.insert(mine.begin(), mine.end());
  }
  WriteTransaction(chunk, data);
  // Outside a batch every flush leaves the log empty: what reads the
  // volume next (a check, the resizer) finds it all in place.
  if (!batching_) EmptyLog(true);
}

bool ExtfsDriver::LogHoldsAny(uint64_t firstSector, uint64_t sectors) const {
  if (logged_.empty() || sectors == 0) return false;
  const uint64_t first = firstSector / sectorsPerBlock_, last = (firstSector + sectors - 1) / sectorsPerBlock_;
  const auto found = logged_.lower_bound(first);
  return found != logged_.end() && *found <= last;
}

void ExtfsDriver::WriteInPlace(const std::vector<BlockHeader*>& headers, bool recovering) {
  const uint32_t sector = SectorSize();
  const uint64_t superFirst = 1024 / sector, superCount = 2047 / sector - superFirst + 1;
  std::vector<BlockHeader*> inPlace = headers;
  std::sort(inPlace.begin(), inPlace.end(), [](const BlockHeader* a, const BlockHeader* b) { return a->first < b->first; });
  for (size_t i = 0; i < inPlace.size();) {
    size_t j = i + 1;
    uint64_t sectors = inPlace[i]->count;
    while (j < inPlace.size() && inPlace[j]->first == inPlace[j - 1]->first + inPlace[j - 1]->count &&
           sectors + inPlace[j]->count <= 2048)
      sectors += inPlace[j++]->count;
    AlignedBytes run(static_cast<size_t>(sectors * sector), sector);
    uint8_t* to = run.Data();
    for (size_t k = i; k < j; ++k) {
      const BlockHeader* h = inPlace[k];
      std::memcpy(to, BlockData(inPlace[k]), static_cast<size_t>(h->count * sector));
      // The superblock keeps saying the journal needs recovery until the
      // log is empty.
      if (recovering && h->first == superFirst && h->count == superCount) {
        uint8_t* word = to + 1024 % sector + 0x60;
        Common::PutLE32(word, GetLE32(word) | kRecover);
      }
      to += h->count * sector;
    }
    WriteSectorsNow(run.Data(), inPlace[i]->first, sectors);
    i = j;
  }
}

void ExtfsDriver::WriteJournalBlocks(const std::vector<const JournalWrite*>& writes) {
  const uint32_t sector = SectorSize();
  const uint64_t spb = sectorsPerBlock_;
  // Adjacent blocks go as one write.
  for (size_t i = 0; i < writes.size();) {
    size_t j = i + 1;
    while (j < writes.size() && writes[j]->block == writes[j - 1]->block + 1 && j - i < 256) ++j;
    AlignedBytes run(static_cast<size_t>((j - i) * blockSize_), sector);
    for (size_t k = i; k < j; ++k) std::memcpy(run.Data() + (k - i) * blockSize_, writes[k]->bytes.data(), blockSize_);
    WriteSectorsNow(run.Data(), writes[i]->block * spb, (j - i) * spb);
    i = j;
  }
}

void ExtfsDriver::EmptyLog(bool last) {
  JournalStep step(this);
  if (!journal_ || (!journal_->Live() && !(last && recoveryMarked_))) {
    step.Done();
    return;
  }
  // The committed blocks went in place after their commit's barrier; this
  // one has them on the disk before the log lets go of them.
  FlushDevice();
  if (journal_->Live()) {
    const JournalWrite emptied = journal_->Emptied();
    WriteJournalBlocks({&emptied});
    // Behind its own barrier: the next transaction's body overwrites the
    // log a replay would otherwise still read.
    FlushDevice();
  }
  logged_.clear();
  if (last) {
    MarkRecoveryOnDisk(false);
    FlushDevice();
    recoveryMarked_ = false;
  }
  step.Done();
}

void ExtfsDriver::WriteTransaction(const std::vector<BlockHeader*>& headers, const std::vector<BlockHeader*>& data) {
  const uint32_t sector = SectorSize();
  const uint64_t spb = sectorsPerBlock_;
  // Each home block as it will read: whole from its cached block, or from
  // the device with the cached sectors laid over it.
  std::map<uint64_t, std::vector<uint8_t>> copies;
  AlignedBytes scratch(blockSize_, sector);
  for (BlockHeader* h : headers) {
    for (uint64_t home = h->first / spb; home <= (h->first + h->count - 1) / spb; ++home) {
      const uint64_t from = std::max<uint64_t>(h->first, home * spb);
      const uint64_t to = std::min<uint64_t>(h->first + h->count, (home + 1) * spb);
      auto found = copies.find(home);
      if (found == copies.end()) {
        std::vector<uint8_t> bytes(blockSize_);
        if (from != home * spb || to != (home + 1) * spb) {
          ReadSectorsNow(scratch.Data(), home * spb, spb);
          std::memcpy(bytes.data(), scratch.Data(), blockSize_);
        }
        found = copies.emplace(home, std::move(bytes)).first;
      }
      std::memcpy(found->second.data() + (from - home * spb) * sector, BlockData(h) + (from - h->first) * sector,
                  static_cast<size_t>((to - from) * sector));
    }
  }
  if (!journal_->Fits(copies.size())) EmptyLog(false);
  JournalStep step(this);
  const bool opening = !journal_->Live();
  std::vector<LoggedBlock> logged;
  for (const auto& kv : copies) logged.push_back({kv.first, kv.second.data()});
  std::vector<JournalWrite> body = journal_->Body(logged);
  if (body.empty()) EXTFS_CORRUPTED();

  // The data and the body share the first barrier: both are on the disk
  // before a commit block names them.
  WriteInPlace(data, false);
  std::vector<const JournalWrite*> order;
  for (const JournalWrite& w : body) order.push_back(&w);
  std::sort(order.begin(), order.end(), [](const JournalWrite* a, const JournalWrite* b) { return a->block < b->block; });
  WriteJournalBlocks(order);
  // The volume's recovery flag goes with the log's first body, before the
  // log names a start: a log with a start on a volume without the flag is
  // one a check must ask about.
  if (!recoveryMarked_) {
    MarkRecoveryOnDisk(true);
    recoveryMarked_ = true;
  }
  FlushDevice();
  for (BlockHeader* h : data) h->dirty = 0;
  // The log's start (once a log) and the commit block together: either
  // alone leaves no committed transaction to replay.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const JournalWrite started = journal_->Started();
  const JournalWrite commit = journal_->Commit(
      static_cast<uint64_t>(seconds.count()),
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  if (opening) WriteJournalBlocks({&started});
  WriteJournalBlocks({&commit});
  FlushDevice();
  // In place now; the next barrier lands them, and until the log is
  // emptied a replay brings them again.
  WriteInPlace(headers, true);
  for (const auto& kv : copies) logged_.insert(kv.first);
  for (BlockHeader* h : headers) h->dirty = 0;
  ++transactions_;
  step.Done();
}

}  // namespace extfs
