/*
 * Stores a set bit without a map entry as 1, and any count other than 0 or 1, negative ones
 * included, as a set bit plus an entry. Add keeps that form by dropping entries that return to 0
 * or 1.
 */
#include "resizer/ext2/counting_table.h"

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

void CountingTable::Reset(uint32_t keys) {
  values_.clear();
  bits_.Reset(keys);
}

void CountingTable::Clear() {
  values_.clear();
  bits_.Reset(0);
}

int32_t CountingTable::Value(uint32_t key) const {
  if (!bits_.Test(key)) return 0;
  const auto at = values_.find(key);
  return at == values_.end() ? 1 : at->second;
}

void CountingTable::Insert(uint32_t key, int32_t value) {
  if (!values_.emplace(key, value).second) ThrowInternal(COMMON_LINE_TAG, "Internal error: item already in tree");
}

void CountingTable::Add(uint32_t key, int32_t delta) {
  if (delta == 0) return;
  if (bits_.Test(key)) {
    const auto at = values_.find(key);
    if (at != values_.end()) {
      // Unsigned arithmetic makes an overflow wrap instead of being undefined.
      const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(at->second) + static_cast<uint32_t>(delta));
      if (value == 0) {
        values_.erase(at);
        bits_.Set(key, false);
      } else if (value == 1) {
        values_.erase(at);
      } else {
        at->second = value;
      }
      return;
    }
    if (delta == -1) {
      bits_.Set(key, false);
      return;
    }
    Insert(key, static_cast<int32_t>(1u + static_cast<uint32_t>(delta)));
    return;
  }
  bits_.Set(key, true);
  if (delta != 1) Insert(key, delta);
}

}  // namespace resizer
