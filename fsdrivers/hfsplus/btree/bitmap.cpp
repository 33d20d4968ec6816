/*
 * Keeps a set of bits, bit 0 being the top bit of byte 0, with a count of the set ones. Bitset
 * finds clear bits through a hint of the first one; Bitmap leaves the hint aside and indexes the
 * clear runs by length and by boundary. Rebuild derives that index from the bits, and afterwards
 * Allocate and Free must change bits, count and index together, so their checks come before the
 * first write. FindFreeArea moves four cursors over the index side by side to pick a run.
 */
#include "fsdrivers/hfsplus/btree/bitmap.h"

#include <cstring>

#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

// Each round clears the lowest set bit, so the loop runs once per set bit: 0xB0 goes to 0xA0, 0x80
// and 0, which counts 3.
uint32_t PopCount(uint8_t v) {
  uint32_t n = 0;
  for (; v; v &= static_cast<uint8_t>(v - 1)) ++n;
  return n;
}

}  // namespace

ByteArray::ByteArray(uint32_t size) : size_(size) {
  if (size == 0) HFSPLUS_NOT_SUPPORTED();
  // The empty parentheses zero the bytes, so a new set starts with its bits clear.
  data_.reset(new uint8_t[size]());
}

uint8_t* ByteArray::At(uint32_t index) {
  if (!data_ || index >= size_) HFSPLUS_CORRUPTED();
  return data_.get() + index;
}

const uint8_t* ByteArray::At(uint32_t index) const {
  if (!data_ || index >= size_) HFSPLUS_CORRUPTED();
  return data_.get() + index;
}

// Rounds up without adding 7 first, which could wrap for a count near 2^32. 20 bits take 3 bytes.
Bitset::Bitset(uint32_t bitCount) : bytes_(bitCount / 8 + (bitCount % 8 ? 1 : 0)), bitCount_(bitCount) {}

// Selects the bits of a byte that belong to the set; the rest of the last byte is padding. With 20
// bits, byte 2 has 4 valid ones, and 0xFF00 >> 4 cut to 8 bits is 0xF0.
uint8_t Bitset::ValidMask(uint32_t byteIndex) const {
  const uint32_t first = byteIndex * 8;
  if (first + 8 <= bitCount_) return 0xFF;
  const uint32_t valid = bitCount_ > first ? bitCount_ - first : 0;
  return static_cast<uint8_t>(0xFF00u >> valid);
}

// The byte must overlap the range, or the subtractions wrap. For bits 5 to 18 the masks are 0x07
// for byte 0, 0xFF for byte 1 and 0xE0 for byte 2.
uint8_t Bitset::RangeMask(uint32_t byteIndex, uint32_t first, uint32_t last) {
  const uint32_t low = byteIndex * 8;
  const uint32_t from = first > low ? first - low : 0;
  const uint32_t to = last < low + 7 ? last - low : 7;
  return static_cast<uint8_t>((0xFFu >> from) & (0xFFu << (7 - to)));
}

// Counts the bits a range would add and throws if one of them is set already. It writes nothing,
// so callers run it before they change a byte.
uint32_t Bitset::CheckedClearCount(const BlockArea& area) const {
  uint32_t adding = 0;
  for (uint32_t b = area.start >> 3; b <= area.end >> 3; ++b) {
    const uint8_t mask = RangeMask(b, area.start, area.end);
    if (*bytes_.At(b) & mask) HFSPLUS_CORRUPTED();
    adding += PopCount(mask);
  }
  if (setCount_ + static_cast<uint64_t>(adding) > bitCount_) HFSPLUS_CORRUPTED();
  return adding;
}

bool Bitset::GetBit(uint32_t index) const {
  if (index >= bitCount_) HFSPLUS_CORRUPTED();
  return (*bytes_.At(index >> 3) & (0x80u >> (index & 7))) != 0;
}

// Moves the hint to the first clear bit, searching from the byte that holds from; 0xFFFFFFFF means
// none is left. With bits 0 to 9 set, byte 1 is 0xC0 and the hint becomes 10.
void Bitset::Rescan(uint32_t from) {
  for (uint32_t b = from >> 3; b < bytes_.Size(); ++b) {
    if (setCount_ >= bitCount_) {
      firstClearHint_ = 0xFFFFFFFF;
      return;
    }
    const uint8_t mask = ValidMask(b);
    // Padding is made to look set, so the hint cannot land behind the last valid bit.
    const uint8_t v = static_cast<uint8_t>(*bytes_.At(b) | static_cast<uint8_t>(~mask));
    if (v == 0) {
      firstClearHint_ = 8 * b;
      return;
    }
    if (v != 0xFF) {
      uint32_t bit = 0;
      while (v & (0x80u >> bit)) ++bit;
      firstClearHint_ = 8 * b + bit;
      return;
    }
  }
  if (setCount_ >= bitCount_) firstClearHint_ = 0xFFFFFFFF;
}

void Bitset::SetBit(uint32_t index, bool value) {
  if (index >= bitCount_) HFSPLUS_CORRUPTED();
  uint8_t* byte = bytes_.At(index >> 3);
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (index & 7));
  if (value) {
    if ((*byte & mask) || setCount_ + 1 > bitCount_) HFSPLUS_CORRUPTED();
    *byte |= mask;
    // The count must rise before Rescan, which tells a full set by it.
    ++setCount_;
    if (index <= firstClearHint_) Rescan(index);
  } else {
    if (*byte & mask) --setCount_;
    *byte &= static_cast<uint8_t>(~mask);
    // This also replaces the full set's 0xFFFFFFFF, which is above any valid index.
    if (index < firstClearHint_) firstClearHint_ = index;
  }
}

// Setting demands that the whole range is clear; clearing accepts bits that are clear already and
// takes only the set ones off the count.
void Bitset::SetRange(const BlockArea& area, bool value) {
  if (area.IsEmpty()) return;
  if (area.start >= bitCount_ || area.end >= bitCount_ || area.start > area.end) HFSPLUS_CORRUPTED();
  const uint32_t firstByte = area.start >> 3, lastByte = area.end >> 3;
  if (value) {
    const uint32_t adding = CheckedClearCount(area);
    for (uint32_t b = firstByte; b <= lastByte; ++b) *bytes_.At(b) |= RangeMask(b, area.start, area.end);
    setCount_ += adding;
    // A hint below the range still names a clear bit and can stay.
    if (firstClearHint_ >= area.start) Rescan(area.start);
  } else {
    for (uint32_t b = firstByte; b <= lastByte; ++b) {
      uint8_t* byte = bytes_.At(b);
      const uint8_t mask = RangeMask(b, area.start, area.end);
      setCount_ -= PopCount(static_cast<uint8_t>(*byte & mask));
      *byte &= static_cast<uint8_t>(~mask);
    }
    if (area.start < firstClearHint_) firstClearHint_ = area.start;
  }
}

uint32_t Bitset::FindFirstClear() {
  if (setCount_ >= bitCount_) return 0xFFFFFFFF;
  if (setCount_ == 0) return 0;
  if (firstClearHint_ == 0xFFFFFFFF) HFSPLUS_CORRUPTED();
  return firstClearHint_;
}

BlockArea Bitset::FindFirstClearArea() {
  if (setCount_ >= bitCount_) return BlockArea();
  if (setCount_ == 0) return BlockArea(0, bitCount_ - 1);
  if (firstClearHint_ == 0xFFFFFFFF || firstClearHint_ >= bitCount_ || GetBit(firstClearHint_)) HFSPLUS_CORRUPTED();
  // The bits before the hint are all set. When their number equals the whole count, no set bit
  // lies behind the hint, so the rest is one run: 10 set bits of 32 and a hint of 10 give 10 to
  // 31.
  if (firstClearHint_ == setCount_) return BlockArea(firstClearHint_, bitCount_ - 1);
  uint32_t e = firstClearHint_;
  while (e + 1 < bitCount_ && !GetBit(e + 1)) ++e;
  return BlockArea(firstClearHint_, e);
}

// Bitmap

Bitmap::Bitmap(const uint8_t* bytes, uint32_t byteCount, uint32_t bitCount) : Bitset(bitCount) {
  if (bitCount == 0) HFSPLUS_NOT_SUPPORTED();
  if (!bytes) {
    InsertIn(BlockArea(0, bitCount - 1));
    return;
  }
  // Once this holds, the rounded-up size of bytes_ is at most byteCount, so the copy stays inside
  // the source.
  if (bitCount > 8ull * byteCount) HFSPLUS_NOT_SUPPORTED();
  std::memcpy(bytes_.At(0), bytes, bytes_.Size());
  Rebuild();
}

// Files a run under (length, start) and lets both boundary blocks point to that entry: 10 to 14
// gets key (5, 10) and boundaries 10 and 14. A one-block run has a single boundary. Block 0 alone
// reads as the empty range and gets no entry.
void Bitmap::InsertIn(const BlockArea& area) {
  if (area.IsEmpty() || area.start > area.end) return;
  const Key key{area.end - area.start + 1, area.start};
  auto placed = lengths_.emplace(key, area);
  if (!placed.second) HFSPLUS_CORRUPTED();
  boundaries_[area.start] = placed.first;
  boundaries_[area.end] = placed.first;
}

void Bitmap::Erase(LengthIndex::iterator entry) {
  // A copy, because the area is part of the entry that is about to go.
  const BlockArea area = entry->second;
  boundaries_.erase(area.start);
  boundaries_.erase(area.end);
  lengths_.erase(entry);
}

// Recounts the set bits and files the clear runs in one pass. With 20 bits in bytes F0 00 3F, a
// run opens at 4, goes on through byte 1 and closes before 18: the run is 4 to 17 and the count 6.
// The low half of the last byte is padding and ignored.
void Bitmap::Rebuild() {
  lengths_.clear();
  boundaries_.clear();
  setCount_ = 0;
  bool open = false;
  uint32_t runStart = 0;
  for (uint32_t b = 0; b < bytes_.Size(); ++b) {
    const uint8_t mask = ValidMask(b);
    const uint8_t v = static_cast<uint8_t>(*bytes_.At(b) & mask);
    setCount_ += PopCount(v);
    // A byte that is all clear or all set can only open, continue or close a run at its edge, so
    // its bits need no loop. A partly valid last byte takes the slow path.
    if (mask == 0xFF && (v == 0 || v == 0xFF)) {
      if (v == 0 && !open) {
        open = true;
        runStart = 8 * b;
      } else if (v == 0xFF && open) {
        InsertIn(BlockArea(runStart, 8 * b - 1));
        open = false;
      }
      continue;
    }
    for (uint32_t bit = 0; bit < 8 && 8 * b + bit < bitCount_; ++bit) {
      const uint32_t at = 8 * b + bit;
      if (v & (0x80u >> bit)) {
        if (open) InsertIn(BlockArea(runStart, at - 1));
        open = false;
      } else if (!open) {
        open = true;
        runStart = at;
      }
    }
  }
  // A run that reaches the end has no set bit behind it to close it.
  if (open) InsertIn(BlockArea(runStart, bitCount_ - 1));
}

void Bitmap::SetBit(uint32_t index, bool value) { SetRange(BlockArea(index, index), value); }

// Stricter than the base class: Free also throws when part of the range is clear already, except
// on a map with no set bit, where it does nothing.
void Bitmap::SetRange(const BlockArea& area, bool value) {
  if (area.IsEmpty()) return;
  if (area.end >= bitCount_ || area.start > area.end) HFSPLUS_CORRUPTED();
  if (value)
    Allocate(area);
  else
    Free(area);
}

void Bitmap::Allocate(const BlockArea& area) {
  const uint32_t firstByte = area.start >> 3, lastByte = area.end >> 3;
  const uint32_t adding = CheckedClearCount(area);
  // Runs are disjoint, so the first boundary at or after the start is the
  // holder's. Checked before any bit changes.
  auto at = boundaries_.lower_bound(area.start);
  // The whole range must lie in one run. For 15 to 20 inside the run 10 to 30, the lookup lands on
  // boundary 30.
  if (at == boundaries_.end() || at->second->second.start > area.start || at->second->second.end < area.end)
    HFSPLUS_CORRUPTED();
  const LengthIndex::iterator holder = at->second;
  for (uint32_t b = firstByte; b <= lastByte; ++b) *bytes_.At(b) |= RangeMask(b, area.start, area.end);
  setCount_ += adding;
  // Copied before Erase ends the entry; the pieces on either side are filed from it. Taking 15 to
  // 20 out of 10 to 30 leaves 10 to 14 and 21 to 30.
  const BlockArea run = holder->second;
  Erase(holder);
  if (run.start < area.start) InsertIn(BlockArea(run.start, area.start - 1));
  if (run.end > area.end) InsertIn(BlockArea(area.end + 1, run.end));
}

void Bitmap::Free(const BlockArea& area) {
  if (setCount_ == 0) return;
  const uint32_t firstByte = area.start >> 3, lastByte = area.end >> 3;
  uint32_t removing = 0;
  for (uint32_t b = firstByte; b <= lastByte; ++b) {
    const uint8_t mask = RangeMask(b, area.start, area.end);
    const uint8_t set = static_cast<uint8_t>(*bytes_.At(b) & mask);
    // Freeing a clear block would count it twice and file a run that overlaps another.
    if (set != mask) HFSPLUS_CORRUPTED();
    removing += PopCount(set);
  }
  if (removing > setCount_) HFSPLUS_CORRUPTED();
  LengthIndex::iterator before = lengths_.end(), after = lengths_.end();
  if (area.start > 0) {
    auto b = boundaries_.find(area.start - 1);
    if (b != boundaries_.end()) {
      // A run with a boundary just before the range must end there; otherwise it would reach into
      // blocks whose bits are set.
      if (b->second->second.end != area.start - 1) HFSPLUS_CORRUPTED();
      before = b->second;
    }
  }
  if (area.end + 1 < bitCount_) {
    auto a = boundaries_.find(area.end + 1);
    if (a != boundaries_.end()) {
      if (a->second->second.start != area.end + 1) HFSPLUS_CORRUPTED();
      after = a->second;
    }
  }
  // The checks and neighbour lookups are done, so a corruption found above leaves bits and index
  // as they were.
  for (uint32_t b = firstByte; b <= lastByte; ++b) *bytes_.At(b) &= static_cast<uint8_t>(~RangeMask(b, area.start, area.end));
  setCount_ -= removing;
  // Adjacent runs are joined so that their full length can be found: freeing 15 to 20 between 10
  // to 14 and 21 to 30 files one run, 10 to 30. The neighbours must leave the index before the
  // joined run enters, as they share its boundaries.
  BlockArea merged = area;
  if (before != lengths_.end()) {
    merged.start = before->second.start;
    Erase(before);
  } else if (area.start == 1 && !GetBit(0)) {
    // A free block 0 has no entry of its own; it joins the run after it.
    merged.start = 0;
  }
  if (after != lengths_.end()) {
    merged.end = after->second.end;
    Erase(after);
  }
  InsertIn(merged);
}

// Returns the lowest run clipped to the area. A run that covers the area has no boundary inside
// it: for the run 0 to 99 and the area 20 to 40, the lookup finds boundary 99 and the cut gives 20
// to 40.
BlockArea Bitmap::FindFirstFreeInArea(const BlockArea& area) const {
  if (area.IsEmpty() || setCount_ >= bitCount_) return BlockArea();
  for (auto at = boundaries_.lower_bound(area.start); at != boundaries_.end(); ++at) {
    const BlockArea cut = at->second->second.Cut(area);
    if (!cut.IsEmpty()) return cut;
    // Tested after the cut, because the first boundary past the area may be the end of a run that
    // reaches into it.
    if (at->first > area.end) break;
  }
  return BlockArea();
}

BlockArea Bitmap::FindFirstClearArea() {
  if (setCount_ >= bitCount_) return BlockArea();
  return FindFirstFreeInArea(BlockArea(0, bitCount_ - 1));
}

uint32_t Bitmap::FindFirstClear() {
  const BlockArea a = FindFirstClearArea();
  if (a.IsEmpty()) return 0xFFFFFFFF;
  return a.start;
}

namespace {

// The four cursors of a free-space search, each offering candidate runs in
// its own order.
class Search {
 public:
  virtual ~Search() = default;
  bool IsEnd() const { return end_; }
  const BlockArea& Candidate() const { return candidate_; }
  virtual void Next() = 0;

 protected:
  BlockArea candidate_;
  bool end_ = false;
};

const BlockArea& AreaOf(Bitmap::BoundaryIndex::const_iterator at) { return at->second->second; }
const BlockArea& AreaOf(Bitmap::LengthIndex::const_iterator at) { return at->second; }

// Walks forward from position, ending once it has offered the limit's run.
// Both boundaries of a run name it; the second is passed over (runs of the
// length index are all different, so there it never happens).
template <typename Index>
class SearchForward : public Search {
 public:
  explicit SearchForward(const Index& index) : index_(index) {}
  void Next() override {
    if (end_) return;
    if (position_ == limit_) {
      end_ = true;
      return;
    }
    ++position_;
    if (position_ != index_.end() && AreaOf(position_) == candidate_) ++position_;
    if (position_ == index_.end()) {
      end_ = true;
      return;
    }
    candidate_ = AreaOf(position_);
  }

 protected:
  // Offers the first candidate, or ends at once when there is none. Constructors call it after
  // setting position_, and set limit_ for Next.
  void Place() {
    if (position_ == index_.end())
      end_ = true;
    else
      candidate_ = AreaOf(position_);
  }
  const Index& index_;
  typename Index::const_iterator position_, limit_;
};

class SearchInArea : public SearchForward<Bitmap::BoundaryIndex> {
 public:
  SearchInArea(const Bitmap::BoundaryIndex& index, const BlockArea& area) : SearchForward(index) {
    position_ = index.lower_bound(area.start);
    // The first boundary behind the area is included, since its run may begin inside or before the
    // area.
    limit_ = index.upper_bound(area.end);
    Place();
  }
};

using SearchUpward = SearchForward<Bitmap::LengthIndex>;

class SearchEqualLength : public SearchUpward {
 public:
  SearchEqualLength(const Bitmap::LengthIndex& index, uint32_t length, const BlockArea& area) : SearchUpward(index) {
    const Bitmap::Key key{length, area.start};
    // Offers at most two runs: the one of this length starting exactly at the area, then its
    // successor in key order. Without an exact match it is only the next key, which can be a
    // longer run. For length 8 and area start 100, keys (8, 40) and (8, 120) give the run at 120.
    auto found = index.find(key);
    if (found != index.end()) {
      position_ = found;
      limit_ = std::next(found);
    } else {
      position_ = limit_ = index.upper_bound(key);
    }
    Place();
  }
};

class SearchGreaterLength : public SearchUpward {
 public:
  SearchGreaterLength(const Bitmap::LengthIndex& index, uint32_t length, const BlockArea& area) : SearchUpward(index) {
    // The guard keeps length + 1 from wrapping to 0, which would begin at the shortest runs.
    position_ = length == 0xFFFFFFFF ? index.end() : index.lower_bound(Bitmap::Key{length + 1, area.start});
    limit_ = index.end();
    Place();
  }
};

// Walks downward from the longest run shorter than asked towards the
// shortest one.
class SearchLesserLength : public Search {
 public:
  // length must not be 0, or length - 1 would wrap; FindFreeArea returns before that.
  SearchLesserLength(const Bitmap::LengthIndex& index, uint32_t length, const BlockArea& area) {
    if (length == 1) {
      end_ = true;
      return;
    }
    first_ = index.lower_bound(Bitmap::Key{1, area.start});
    if (first_ == index.end() || first_->second.Length() >= length) {
      end_ = true;
      return;
    }
    // This lands on or just past the wanted run, hence the steps back. With runs of 3, 5 and 8
    // blocks and length 8, it lands on the 8, steps to the 5, and Next offers the 3.
    at_ = index.upper_bound(Bitmap::Key{length - 1, area.start});
    if (at_ != first_) {
      if (at_ == index.end()) at_ = std::prev(index.end());
      while (at_ != first_ && at_->second.Length() >= length) --at_;
    }
    candidate_ = at_->second;
  }
  void Next() override {
    if (end_) return;
    if (at_ == first_) {
      end_ = true;
      return;
    }
    --at_;
    candidate_ = at_->second;
  }

 private:
  Bitmap::LengthIndex::const_iterator first_, at_;
};

}  // namespace

// The result is clipped to the area and may be longer or shorter than length, so the caller must
// check it. For length 8, runs 10 to 14 and 40 to 59 give 40 to 59; with 10 to 14 alone the answer
// is those 5 blocks.
BlockArea Bitmap::FindFreeArea(uint32_t length, const BlockArea& area) const {
  if (length == 0 || area.IsEmpty() || setCount_ >= bitCount_) return BlockArea();
  SearchInArea inArea(boundaries_, area);
  SearchEqualLength equal(lengths_, length, area);
  SearchGreaterLength greater(lengths_, length, area);
  SearchLesserLength lesser(lengths_, length, area);
  Search* const searches[] = {&inArea, &equal, &greater, &lesser};
  BlockArea best;
  // Runs after the cursors have moved, so the lesser candidate compared here is one the next round
  // would examine. It counts only once the equal and greater cursors are spent.
  auto done = [&] {
    if (best.Length() >= length || inArea.IsEnd()) return true;
    if (!equal.IsEnd() || !greater.IsEnd()) return false;
    return lesser.IsEnd() || best.Length() > lesser.Candidate().Cut(area).Length();
  };
  // One pass always runs: the length cursors may all be spent before the
  // first boundary candidate has been looked at.
  do {
    for (Search* s : searches) {
      if (s->IsEnd()) continue;
      const BlockArea cut = s->Candidate().Cut(area);
      // Only a strictly longer cut replaces the best one, so on a tie the earlier cursor wins. An
      // exact fit is kept even if a longer run turns up later in the same round.
      if (!cut.IsEmpty() && cut.Length() > best.Length() && best.Length() != length) best = cut;
    }
    for (Search* s : searches) s->Next();
  } while (!done());
  return best;
}

}  // namespace hfsplus
