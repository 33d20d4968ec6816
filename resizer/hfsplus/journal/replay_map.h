#pragma once
// Where the newest journaled copy of each volume sector lies. Sector ranges
// here carry their length, so sector 0 alone is a range like any other and
// only a length of 0 is empty.
#include <cstddef>
#include <cstdint>
#include <map>

namespace resizer {
namespace hfsplus {

struct SectorRun {
  uint64_t first = 0;
  uint64_t count = 0;

  bool IsEmpty() const { return count == 0; }
  uint64_t Last() const { return first + count - 1; }
  bool operator==(const SectorRun& other) const { return first == other.first && count == other.count; }
};

class HFSPlusReplayItem {
 public:
  HFSPlusReplayItem() = default;
  // Both runs must be of one length.
  HFSPlusReplayItem(const SectorRun& target, const SectorRun& source);
  HFSPlusReplayItem(const HFSPlusReplayItem& other);
  HFSPlusReplayItem& operator=(const HFSPlusReplayItem& other) { return Assign(other); }
  virtual ~HFSPlusReplayItem() = default;
  HFSPlusReplayItem& Assign(const HFSPlusReplayItem& other);

  const SectorRun& Target() const { return target_; }
  const SectorRun& Source() const { return source_; }

 private:
  SectorRun target_;
  SectorRun source_;
};

// Volume sector ranges, keyed by their first sector, disjoint; each sector
// maps to the copy of the last item added over it.
class HFSPlusReplayItemsMap {
 public:
  using Entries = std::map<uint64_t, HFSPlusReplayItem>;

  // Items in journal order, oldest first.
  void Add(const HFSPlusReplayItem& item);
  size_t Size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }
  const Entries& EntriesOf() const { return entries_; }

 private:
  Entries entries_;
};

// The entries whose targets meet a sector range, in ascending order; the
// reader clips each to the range.
class HFSPlusReplaySequence {
 public:
  HFSPlusReplaySequence(const SectorRun& range, const HFSPlusReplayItemsMap& map);
  virtual ~HFSPlusReplaySequence() = default;

  // The empty item once the sequence is exhausted.
  const HFSPlusReplayItem& Current() const { return current_ == last_ ? empty_ : current_->second; }
  bool Done() const { return current_ == last_; }
  void Next() {
    if (current_ != last_) ++current_;
  }

 private:
  HFSPlusReplayItemsMap::Entries::const_iterator current_;
  HFSPlusReplayItemsMap::Entries::const_iterator last_;
  HFSPlusReplayItem empty_;
};

}  // namespace hfsplus
}  // namespace resizer
