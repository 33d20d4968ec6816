// The order of the moved blocks of a growing cluster: the boot file first,
// then the blocks whose source data lie where the destination will be
// written, then the rest, each group in source order. A decoded unit's
// blocks stay together.
#include <algorithm>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::OrderBlocks(uint32_t rankLow, uint32_t rankHigh) {
  const uint32_t n = movedBlocks_;
  const uint32_t g = clusterGrowth_;
  const bool continuation = HasContinuationCode();
  const bool codes = compressedDataSeen_ != 0;
  auto rankOf = [&](uint32_t slot) { return blockMap_.Get(slot) - kFirstRankSlot; };  // 0 and 1 wrap high
  auto code = [&](uint32_t b) { return codes ? decompressMap_.Get(b) : 0u; };
  auto urgent = [&](uint32_t r) {
    if (r < bootFileClusters_) return true;
    if (r < rankLow || r >= rankHigh) return false;
    if (exactBlockCount_ == 0) return true;
    const uint32_t d = RankToDestinationCluster(r, 0);
    return !(d >= exactBase_ && d - exactBase_ < exactBitmap_.BitCount() && exactBitmap_.Test(d - exactBase_));
  };

  std::vector<uint32_t> table(n);
  uint32_t front = 0;
  uint32_t back = n;
  for (uint32_t gStart = 0; gStart < n;) {
    uint32_t h = gStart + 1;
    if (continuation && code(gStart) == 1)
      while (h < n && code(h) == 2) ++h;
    uint32_t choice = gStart * g;
    uint32_t chosenRank = 0xFFFFFFFFu;
    bool isUrgent = false;
    for (uint32_t s = gStart * g; s < h * g; ++s) {
      const uint32_t r = rankOf(s);
      if (urgent(r)) {
        if (!isUrgent || r < chosenRank) {
          choice = s;
          chosenRank = r;
        }
        isUrgent = true;
      } else if (!isUrgent && r < chosenRank) {
        choice = s;
        chosenRank = r;
      }
    }
    if (isUrgent) {
      table[front++] = choice;
    } else {
      table[--back] = choice;
    }
    gStart = h;
  }
  // The front part ends where the back part begins.
  const uint32_t gap = back - front;
  std::move_backward(table.begin(), table.begin() + front, table.begin() + back);
  auto byRank = [&](uint32_t x, uint32_t y) { return blockMap_.Get(x) < blockMap_.Get(y); };
  std::sort(table.begin() + gap, table.begin() + back, byRank);
  std::sort(table.begin() + back, table.end(), byRank);

  uint32_t written = 0;
  for (uint32_t i = gap; i < n; ++i) {
    uint32_t b = table[i] / g;
    if (continuation)
      while (b > 0 && code(b) == 2) --b;
    uint32_t e = b + 1;
    if (continuation)
      while (e < n && code(e) == 2) ++e;
    if (written + (e - b) > i + 1) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to init index table");
    for (uint32_t x = b; x < e; ++x) table[written++] = x;
  }
  if (written != n) ThrowInternal(COMMON_LINE_TAG, "Internal error: failed to init index table");

  std::vector<uint32_t> saved(g);
  for (uint32_t i = 0; i < n; ++i) {
    if (table[i] == i) continue;
    for (uint32_t k = 0; k < g; ++k) saved[k] = blockMap_.Get(i * g + k);
    const uint32_t savedCode = code(i);
    uint32_t j = i;
    for (;;) {
      const uint32_t k = table[j];
      table[j] = j;
      if (k == i) break;
      for (uint32_t x = 0; x < g; ++x) blockMap_.Set(j * g + x, blockMap_.Get(k * g + x));
      if (codes) decompressMap_.Set(j, decompressMap_.Get(k));
      j = k;
    }
    for (uint32_t k = 0; k < g; ++k) blockMap_.Set(j * g + k, saved[k]);
    if (codes) decompressMap_.Set(j, savedCode);
  }
}

}  // namespace resizer
