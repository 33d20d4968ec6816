#include "resizer/hfsplus/journal/replay_map.h"

#include <iterator>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace hfsplus {

HFSPlusReplayItem::HFSPlusReplayItem(const SectorRun& target, const SectorRun& source)
    : target_(target), source_(source) {
  if (target.count != source.count) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object");
}

HFSPlusReplayItem::HFSPlusReplayItem(const HFSPlusReplayItem& other) : target_(other.target_), source_(other.source_) {
  if (target_.count != source_.count) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot construct object");
}

HFSPlusReplayItem& HFSPlusReplayItem::Assign(const HFSPlusReplayItem& other) {
  if (other.target_.count != other.source_.count) ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot copy object");
  target_ = other.target_;
  source_ = other.source_;
  return *this;
}

namespace {

// The part of an entry from volume sector `from` on, to its end.
HFSPlusReplayItem TailOf(const HFSPlusReplayItem& entry, uint64_t from) {
  const uint64_t skip = from - entry.Target().first;
  return HFSPlusReplayItem({from, entry.Target().count - skip}, {entry.Source().first + skip, entry.Source().count - skip});
}

}  // namespace

void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  const SectorRun& target = item.Target();
  if (target.IsEmpty()) return;
  const uint64_t t0 = target.first;
  const uint64_t t1 = target.Last();
  auto it = entries_.lower_bound(t0);
  // An older entry starting before the item keeps its front; its part past
  // the item, if any, follows under a key of its own.
  if (it != entries_.begin()) {
    auto before = std::prev(it);
    const HFSPlusReplayItem old = before->second;
    const uint64_t e1 = old.Target().Last();
    if (e1 >= t0) {
      const uint64_t kept = t0 - old.Target().first;
      before->second = HFSPlusReplayItem({old.Target().first, kept}, {old.Source().first, kept});
      if (e1 > t1) entries_.emplace(t1 + 1, TailOf(old, t1 + 1));
    }
  }
  // Entries starting inside the item give it their sectors.
  while (it != entries_.end() && it->first <= t1) {
    const HFSPlusReplayItem old = it->second;
    it = entries_.erase(it);
    if (old.Target().Last() > t1) {
      entries_.emplace(t1 + 1, TailOf(old, t1 + 1));
      break;
    }
  }
  entries_[t0] = item;
}

HFSPlusReplaySequence::HFSPlusReplaySequence(const SectorRun& range, const HFSPlusReplayItemsMap& map) {
  const auto& entries = map.EntriesOf();
  current_ = last_ = entries.end();
  if (range.IsEmpty() || entries.empty()) return;
  const uint64_t r1 = range.Last();
  auto first = entries.lower_bound(range.first);
  if (first != entries.begin()) {
    auto before = std::prev(first);
    if (before->second.Target().Last() >= range.first) first = before;
  }
  current_ = first;
  last_ = entries.upper_bound(r1);
}

}  // namespace hfsplus
}  // namespace resizer
