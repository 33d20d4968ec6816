/*
 * Looks a requested block up by linear search and, on a miss, loads it into the entry at the
 * ring's cursor, first writing back a change pending there. An entry records both the block it was
 * read from and the key, the block its content is to be written to. Advance skips locked entries
 * and flushes when the cursor passes the end. A returned pointer holds its block only until the
 * entry is reused.
 */
#include "resizer/reiserfs/reiser4_block_cache.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"

namespace resizer {

BlockCache::BlockCache(FSProcessor& owner, uint32_t capacity) : owner_(owner), capacity_(capacity) {
  const uint32_t bytes = owner.SectorSize() * owner.SectorsPerBlock();
  entries_.reserve(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    // Entries live on the heap, so the sort in Flush moves only pointers and handed-out buffer
    // addresses stay valid.
    std::unique_ptr<Entry> entry(new Entry);
    AllocateAlignedBuffer(entry->buffer, bytes, std::max<uint32_t>(owner.SectorSize(), 4));
    entries_.push_back(std::move(entry));
  }
}

// Writes nothing back: the user must call Flush first to keep pending changes.
BlockCache::~BlockCache() = default;

uint8_t* BlockCache::Get(uint32_t block, uint32_t key) {
  for (const std::unique_ptr<Entry>& entry : entries_) {
    if (entry->block != block) continue;
    // A change handed out earlier belongs where the old key said.
    if (entry->unwritten != 0 && entry->key != key && entry->key != kClean) Write(*entry);
    entry->key = key;
    if (key != kClean) entry->unwritten = 1;
    return entry->buffer.data;
  }
  return Load(block, key);
}

uint8_t* BlockCache::Load(uint32_t block, uint32_t key) {
  Entry& entry = *entries_[cursor_];
  if (entry.unwritten != 0 && entry.key != kClean) Write(entry);
  const uint32_t perBlock = owner_.SectorsPerBlock();
  // Emptied before the read, so that a read that throws leaves no entry still claiming its old
  // block.
  entry.block = 0;
  entry.key = kClean;
  entry.unwritten = 0;
  owner_.ReadSectors(uint64_t{block} * perBlock, perBlock, entry.buffer.data);
  entry.block = block;
  entry.key = key;
  entry.unwritten = key != kClean ? 1 : 0;
  uint8_t* data = entry.buffer.data;
  Advance();
  return data;
}

void BlockCache::Advance() {
  ++cursor_;
  while (cursor_ < capacity_ && entries_[cursor_]->locked != 0) ++cursor_;
  if (cursor_ < capacity_) return;
  Flush();
  cursor_ = 0;
  while (cursor_ < capacity_ && entries_[cursor_]->locked != 0) ++cursor_;
}

void BlockCache::Lock(uint32_t block, bool locked) {
  // With a capacity of 8 the fifth lock still passes and the sixth throws. A lock is a flag, not a
  // count, and a block not in the cache is ignored.
  if (locked && lockedCount_ > capacity_ / 2) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cache block lock failure");
  for (const std::unique_ptr<Entry>& entry : entries_) {
    if (entry->block != block) continue;
    const uint8_t flag = locked ? 1 : 0;
    if (entry->locked != flag) {
      entry->locked = flag;
      lockedCount_ += locked ? 1 : -1;
    }
    return;
  }
}

void BlockCache::Write(Entry& entry) {
  const uint32_t perBlock = owner_.SectorsPerBlock();
  owner_.WriteSectors(uint64_t{entry.key} * perBlock, perBlock, entry.buffer.data);
  entry.unwritten = 0;
}

void BlockCache::Flush() {
  // The cursor's entry keeps its place in the ring only by index, so the
  // sort changes which entries the next loads replace: the written first.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const std::unique_ptr<Entry>& a, const std::unique_ptr<Entry>& b) { return a->key < b->key; });
  for (const std::unique_ptr<Entry>& entry : entries_)
    if (entry->key != kClean) Write(*entry);
}

}  // namespace resizer
