/*
 * Maps a file's logical blocks to physical ones by keeping sorted, non-overlapping runs in one
 * vector. Inserts find their place by binary search, check the neighbours and throw on a clash.
 * The run inserted last and the run looked up last are remembered as vector indexes, so a change
 * that shifts or drops runs has to renew or reset them.
 */
#include "resizer/ext2/block_list.h"

#include <algorithm>

#include "common/error.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

void BlockList::ThrowOverlap() {
  // The inode's map names a logical block twice.
  throw MakeKindRecord(COMMON_LINE_TAG, CorruptInode::kCode - kFacility);
}

void BlockList::Clear() {
  runs_.clear();
  logicalSize_ = 0;
  mapped_ = 0;
  last_ = kNone;
  cursor_ = kNone;
}

bool BlockList::Covers(uint32_t run, uint32_t logical) const {
  const Run& r = runs_[run];
  return logical >= r.logical && logical - r.logical < r.length;
}

void BlockList::InsertBlock(uint32_t logical, uint32_t physical) {
  if (last_ != kNone) {
    Run& r = runs_[last_];
    // The sums are 64-bit so that a run ending at the top of the range cannot wrap to a match.
    // With a last run of logical 10, physical 500, length 3, block 13 at 503 makes the length 4.
    // If the next run already starts at 13, InsertRun gets the block and throws.
    if (r.unwritten == 0 && static_cast<uint64_t>(r.logical) + r.length == logical &&
        static_cast<uint64_t>(r.physical) + r.length == physical && logical != 0xFFFFFFFF &&
        (last_ + 1 == runs_.size() || runs_[last_ + 1].logical > logical)) {
      ++r.length;
      ++mapped_;
      logicalSize_ = std::max(logicalSize_, logical + 1);
      return;
    }
  }
  InsertRun(logical, physical, 1, 0);
}

void BlockList::InsertRun(uint32_t logical, uint32_t physical, uint32_t length, uint8_t unwritten) {
  // The end must fit in 32 bits, because logicalSize_ holds it.
  if (length == 0 || static_cast<uint64_t>(logical) + length > 0xFFFFFFFFull) ThrowOverlap();
  const auto at = std::upper_bound(runs_.begin(), runs_.end(), logical,
                                   [](uint32_t l, const Run& r) { return l < r.logical; });
  const uint32_t position = static_cast<uint32_t>(at - runs_.begin());
  if (position > 0) {
    const Run& before = runs_[position - 1];
    if (static_cast<uint64_t>(before.logical) + before.length > logical) ThrowOverlap();
  }
  if (position < runs_.size() && static_cast<uint64_t>(logical) + length > runs_[position].logical) ThrowOverlap();
  runs_.insert(at, Run{logical, physical, length, unwritten});
  last_ = position;
  // The insertion may have moved the run the cursor pointed at.
  cursor_ = kNone;
  mapped_ += length;
  logicalSize_ = std::max(logicalSize_, logical + length);
}

uint32_t BlockList::Lookup(uint32_t logical) {
  uint32_t found = kNone;
  if (cursor_ != kNone && Covers(cursor_, logical)) {
    found = cursor_;
  } else if (cursor_ != kNone && cursor_ + 1 < runs_.size() && Covers(cursor_ + 1, logical)) {
    found = cursor_ + 1;
  } else {
    const auto at = std::upper_bound(runs_.begin(), runs_.end(), logical,
                                     [](uint32_t l, const Run& r) { return l < r.logical; });
    // The run before the first one starting past `logical` is the only one that can hold it.
    if (at != runs_.begin() && Covers(static_cast<uint32_t>(at - runs_.begin()) - 1, logical))
      found = static_cast<uint32_t>(at - runs_.begin()) - 1;
  }
  cursor_ = found;
  // A miss also drops the cursor, so the next lookup searches afresh.
  if (found == kNone) return 0;
  return runs_[found].physical + (logical - runs_[found].logical);
}

void BlockList::Truncate(uint32_t length) {
  while (!runs_.empty()) {
    Run& r = runs_.back();
    if (r.logical >= length) {
      mapped_ -= r.length;
      runs_.pop_back();
      continue;
    }
    if (r.logical + r.length > length) {
      mapped_ -= r.logical + r.length - length;
      r.length = length - r.logical;
    }
    break;
  }
  // The size ends at the last run kept, not at `length`: with runs 0-4 and 10-14, Truncate(8)
  // leaves 5 and Truncate(12) leaves 12.
  logicalSize_ = runs_.empty() ? 0 : runs_.back().logical + runs_.back().length;
  last_ = kNone;
  cursor_ = kNone;
}

}  // namespace resizer
