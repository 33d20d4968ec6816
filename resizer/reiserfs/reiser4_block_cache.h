#pragma once
// A small fixed-size cache of whole blocks read and written through a
// processor's sector operations. Entries are replaced in ring order, a user
// may lock entries that must stay while others load, and modified entries
// go back in ascending order of their write-back target whenever the ring
// wraps and when the user flushes.
#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class FSProcessor;

class BlockCache {
 public:
  static constexpr uint32_t kClean = 0xFFFFFFFFu;

  BlockCache(FSProcessor& owner, uint32_t capacity);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // `key`: kClean to read only, the block itself when modified in place,
  // another block when this content belongs there.
  uint8_t* Get(uint32_t block, uint32_t key);
  uint8_t* Load(uint32_t block, uint32_t key);
  void Lock(uint32_t block, bool locked);
  void Flush();

  uint32_t Capacity() const { return capacity_; }
  uint32_t LockedCount() const { return lockedCount_; }

 private:
  struct Entry {
    Buffer buffer;
    uint32_t block = 0;
    uint32_t key = kClean;
    uint8_t locked = 0;
    // Handed out for writing since it was last written: replacing it
    // first writes it, so no change is lost between two flushes.
    uint8_t unwritten = 0;
  };
  void Write(Entry& entry);
  void Advance();

  FSProcessor& owner_;
  std::vector<std::unique_ptr<Entry>> entries_;
  uint32_t capacity_;
  uint32_t cursor_ = 0;
  uint32_t lockedCount_ = 0;
};

}  // namespace resizer
