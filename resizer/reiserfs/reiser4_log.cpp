#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/adler32.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiser4_processor.h"

namespace resizer {

namespace {

constexpr uint32_t kBlockSize = Reiser4Processor::kBlockSize;
constexpr uint32_t kEntries = (kBlockSize - 32) / 16;
constexpr uint32_t kClean = BlockCache::kClean;

[[noreturn]] void ThrowInvalidLog(uint64_t tag) { ThrowInternal(tag, "Internal error: Log replay: invalid log format"); }

bool IsHead(const uint8_t* b) { return std::memcmp(b, "TxMagic4", 8) == 0; }
bool IsRecord(const uint8_t* b) { return std::memcmp(b, "LogMagc4", 8) == 0; }

// What a transaction head says, copied out of the cache's buffer.
struct Head {
  uint32_t records = 0;
  uint64_t previous = 0;
  uint32_t firstRecord = 0;
  uint64_t freeBlocks = 0;
  uint64_t files = 0;
  uint64_t nextObjectId = 0;
};

Head ReadHead(const uint8_t* b) {
  Head h;
  h.records = Common::GetLE32(b + 16);
  h.previous = Common::GetLE64(b + 24);
  h.firstRecord = static_cast<uint32_t>(Common::GetLE64(b + 32));
  h.freeBlocks = Common::GetLE64(b + 40);
  h.files = Common::GetLE64(b + 48);
  h.nextObjectId = Common::GetLE64(b + 56);
  return h;
}

uint32_t NextRecord(const uint8_t* record) { return static_cast<uint32_t>(Common::GetLE64(record + 24)); }
uint32_t HomeOf(const uint8_t* record, uint32_t i) { return static_cast<uint32_t>(Common::GetLE64(record + 32 + 16 * i)); }
uint32_t WanderedOf(const uint8_t* record, uint32_t i) {
  return static_cast<uint32_t>(Common::GetLE64(record + 40 + 16 * i));
}

// Keeps a log record in the cache while its entries are worked through.
class RecordLock {
 public:
  RecordLock(BlockCache& cache, uint32_t block) : cache_(cache), block_(block) { cache_.Lock(block_, true); }
  ~RecordLock() { cache_.Lock(block_, false); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  BlockCache& cache_;
  uint32_t block_;
};

// Calls visit(record block, its buffer) for each log record of the
// transaction at `head`, at most its record count and until the chain
// comes back to the head; the record stays in the cache meanwhile.
template <class Visit>
void ForEachRecord(BlockCache& cache, uint32_t head, Visit visit) {
  const Head h = ReadHead(cache.Get(head, kClean));
  uint32_t r = h.firstRecord;
  for (uint32_t k = 0; k < h.records && r != head; ++k) {
    const uint8_t* b = cache.Get(r, kClean);
    const RecordLock lock(cache, r);
    visit(r, b);
    r = NextRecord(b);
  }
}

// Calls visit(home, wandered) for each entry of a log record up to the
// first without a wandered block.
template <class Visit>
void ForEachEntry(const uint8_t* record, Visit visit) {
  for (uint32_t e = 0; e < kEntries; ++e) {
    const uint32_t w = WanderedOf(record, e);
    if (w == 0) return;
    visit(HomeOf(record, e), w);
  }
}

}  // namespace

Reiser4Processor::LogReplay::LogReplay(Reiser4Processor& processor)
    : processor_(processor),
      sectorSize_(processor.SectorSize()),
      sectorsPerBlock_(processor.SectorsPerBlock()),
      cache_(processor, kCacheEntries) {
  accepted_.Reset(processor.BlockCount());
}

Reiser4Processor::LogReplay::~LogReplay() {
  accepted_.Reset(0);
}

bool Reiser4Processor::LogReplay::InData(uint64_t block) const {
  return block >= processor_.MetadataEnd() && block < processor_.BlockCount();
}

void Reiser4Processor::LogReplay::CollectTransactions() {
  transactions_.clear();
  uint64_t t = processor_.LastCommitted();
  if (!InData(t)) ThrowInvalidLog(COMMON_LINE_TAG);
  // A chain of previous links longer than the volume has blocks is a cycle.
  for (uint64_t steps = 0;; ++steps) {
    if (steps >= processor_.BlockCount()) ThrowInvalidLog(COMMON_LINE_TAG);
    const uint8_t* b = cache_.Get(static_cast<uint32_t>(t), kClean);
    if (!IsHead(b)) ThrowInvalidLog(COMMON_LINE_TAG);
    transactions_.push_back(static_cast<uint32_t>(t));
    const uint64_t p = ReadHead(b).previous;
    if (p == processor_.LastFlushed()) break;
    t = p & 0xFFFFFFFFu;
    if (!InData(t)) ThrowInvalidLog(COMMON_LINE_TAG);
  }
  std::reverse(transactions_.begin(), transactions_.end());

  // Only the oldest unbroken run of valid transactions is applied, since a
  // newer one builds on every older: checking stops at the first that
  // fails, which also keeps the checking linear in the log. One bitmap
  // holds the blocks of the accepted transactions and of the one checked,
  // which is all the checks ask of them.
  size_t keep = 0;
  for (; keep < transactions_.size(); ++keep) {
    const uint32_t head = transactions_[keep];
    try {
      if (!CheckLogChain(head)) throw UnfinishedTransactions(COMMON_LINE_TAG);
      ValidateRecords(head);
    } catch (const UnfinishedTransactions&) {
      break;
    }
  }
  transactions_.resize(keep);
  rolesBuilt_ = false;
}

bool Reiser4Processor::LogReplay::CheckLogChain(uint32_t head) {
  const Head h = ReadHead(cache_.Get(head, kClean));
  uint32_t r = h.firstRecord;
  for (uint32_t k = 0; k < h.records && r != head; ++k) {
    if (!InData(r) || accepted_.Test(r)) return false;
    const uint8_t* b = cache_.Get(r, kClean);
    if (!IsRecord(b)) return false;
    accepted_.Set(r, true);
    r = NextRecord(b);
  }
  return true;
}

void Reiser4Processor::LogReplay::ValidateRecords(uint32_t head) {
  ForEachRecord(cache_, head, [this](uint32_t r, const uint8_t* b) {
    ForEachEntry(b, [this](uint32_t o, uint32_t w) {
      if (!InData(w)) throw UnfinishedTransactions(COMMON_LINE_TAG);
      // A block met before must play the same part everywhere: a wandered
      // block always for this home, a home only ever as a home. Several
      // transactions may log one home through different wandered blocks.
      if (accepted_.Test(w) && !OnlyWanderedFor(w, o)) throw UnfinishedTransactions(COMMON_LINE_TAG);
      if (o < processor_.MasterBlock() || o >= processor_.BlockCount()) throw UnfinishedTransactions(COMMON_LINE_TAG);
      if (accepted_.Test(o) && !OnlyHome(o)) throw UnfinishedTransactions(COMMON_LINE_TAG);
      accepted_.Set(w, true);
      accepted_.Set(o, true);
    });
    accepted_.Set(r, true);
  });
}

bool Reiser4Processor::LogReplay::OnlyWanderedFor(uint32_t wandered, uint32_t home) {
  uint32_t partner = 0;
  FindBlockRole(wandered, partner);
  const auto found = roleMasks_.find(wandered);
  return found != roleMasks_.end() && found->second == kWanderedRole && wanderedHomes_[wandered] == home;
}

bool Reiser4Processor::LogReplay::OnlyHome(uint32_t home) {
  uint32_t partner = 0;
  FindBlockRole(home, partner);
  const auto found = roleMasks_.find(home);
  return found != roleMasks_.end() && found->second == kHomeRole;
}

void Reiser4Processor::LogReplay::NoteRole(uint32_t block, uint32_t role, uint32_t partner) {
  roles_.emplace(block, std::make_pair(role, partner));
  roleMasks_[block] |= 1u << role;
  if (role == 3) {
    const auto known = wanderedHomes_.emplace(block, partner);
    // One wandered block for two homes: no single part to play.
    if (!known.second && known.first->second != partner) roleMasks_[block] |= 1u;
  }
}

uint32_t Reiser4Processor::LogReplay::FindBlockRole(uint32_t block, uint32_t& partner) {
  // Every block of the listed transactions with the role it first has in
  // list order, gathered once: a lookup then costs no reads.
  if (!rolesBuilt_) {
    roles_.clear();
    roleMasks_.clear();
    wanderedHomes_.clear();
    for (const uint32_t head : transactions_) {
      NoteRole(head, 1, 0);
      const Head h = ReadHead(cache_.Get(head, kClean));
      uint32_t r = h.firstRecord;
      for (uint32_t k = 0; k < h.records && r != head; ++k) {
        // Records outside the data area, without their magic or met before
        // end the walk: validation refuses such a transaction anyway, and
        // each record is read once however the chains loop.
        if (!InData(r)) break;
        const auto seen = roleMasks_.find(r);
        if (seen != roleMasks_.end() && (seen->second & (1u << 2)) != 0) break;
        const uint8_t* b = cache_.Get(r, kClean);
        if (!IsRecord(b)) break;
        const RecordLock lock(cache_, r);
        NoteRole(r, 2, 0);
        ForEachEntry(b, [this](uint32_t o, uint32_t w) {
          NoteRole(w, 3, o);
          NoteRole(o, 4, w);
        });
        r = NextRecord(b);
      }
    }
    rolesBuilt_ = true;
  }
  const auto found = roles_.find(block);
  if (found == roles_.end()) return 0;
  partner = found->second.second;
  return found->second.first;
}

void Reiser4Processor::LogReplay::UpdateBitmapBlock(uint32_t block, bool used) {
  constexpr uint32_t kData = Reiser4Processor::kDataBits;
  const uint32_t at = block < kData ? processor_.MasterBlock() + 2 : block / kData * kData;
  uint8_t* b = cache_.Get(at, at);
  const uint32_t bit = block % kData + 32;
  if (used)
    b[bit >> 3] = static_cast<uint8_t>(b[bit >> 3] | (1u << (bit & 7)));
  else
    b[bit >> 3] = static_cast<uint8_t>(b[bit >> 3] & ~(1u << (bit & 7)));
  Common::PutLE32(b, Common::Adler32(b + 4, kBlockSize - 4));
}

void Reiser4Processor::LogReplay::Replay(uint32_t mode) {
  CollectTransactions();
  if (transactions_.empty()) return;
  if (mode == kMarking) {
    for (size_t i = transactions_.size(); i > 0; --i) {
      const uint32_t head = transactions_[i - 1];
      processor_.SetBlockUsed(head, true);
      ForEachRecord(cache_, head, [this](uint32_t r, const uint8_t* b) {
        processor_.SetBlockUsed(r, true);
        ForEachEntry(b, [this](uint32_t o, uint32_t w) {
          processor_.SetBlockUsed(w, true);
          processor_.SetBlockUsed(o, false);
        });
      });
    }
    return;
  }
  WriteHome();
  UpdateFooterAndSuperblock();
}

void Reiser4Processor::LogReplay::WriteHome() {
  // First every home block gets its newest logged content, then the bitmap
  // changes go on top, so a logged bitmap block cannot undo them.
  Bitmap written;
  written.Reset(processor_.BlockCount());
  Buffer content;
  AllocateAlignedBuffer(content, kBlockSize, sectorSize_);
  std::vector<std::pair<uint32_t, bool>> bitmapChanges;
  for (size_t i = transactions_.size(); i > 0; --i) {
    const uint32_t head = transactions_[i - 1];
    ForEachRecord(cache_, head, [&](uint32_t r, const uint8_t* b) {
      ForEachEntry(b, [&](uint32_t o, uint32_t w) {
        if (!written.Test(o)) {
          written.Set(o, true);
          std::memcpy(content.data, cache_.Get(w, kClean), kBlockSize);
          std::memcpy(cache_.Get(o, o), content.data, kBlockSize);
        }
        bitmapChanges.emplace_back(o, true);
        bitmapChanges.emplace_back(w, false);
      });
      bitmapChanges.emplace_back(r, false);
    });
    bitmapChanges.emplace_back(head, false);
  }
  for (const auto& change : bitmapChanges) UpdateBitmapBlock(change.first, change.second);
  cache_.Flush();
  processor_.FlushWrites();
}

void Reiser4Processor::LogReplay::UpdateFooterAndSuperblock() {
  const uint32_t newest = transactions_.back();
  const Head last = ReadHead(cache_.Get(newest, kClean));
  const uint32_t master = processor_.MasterBlock();
  const uint32_t blocks = processor_.BlockCount();
  // The superblock's counts before the footer that says the log is done: a
  // cut between them leaves a log that is replayed again.
  uint8_t* super = cache_.Get(master + 1, master + 1);
  const uint32_t free = static_cast<uint32_t>(last.freeBlocks);
  processor_.freeBlocks_ = free;
  const int64_t room = int64_t{blocks} - (int64_t{blocks} + kBlockSize * 8 - 1) / (kBlockSize * 8) - free;
  if (int64_t{master} + 8 <= room) {
    Common::PutLE64(super + 8, last.freeBlocks);
    Common::PutLE64(super + 32, last.files);
    Common::PutLE64(super + 24, last.nextObjectId);
  }
  cache_.Flush();
  processor_.FlushWrites();
  uint8_t* footer = cache_.Get(master + 4, master + 4);
  Common::PutLE64(footer, newest);
  Common::PutLE64(footer + 8, last.freeBlocks);
  Common::PutLE64(footer + 16, last.files);
  Common::PutLE64(footer + 24, last.nextObjectId);
  cache_.Flush();
}

}  // namespace resizer
