/*
 * Splits the move of a fork into pairs of equally long source and destination runs, ordered so
 * that no pair overwrites data which a later pair still has to read. AreaPartsIterator first
 * records where the two extent arrays share blocks and lists the parts of both that are still to
 * be handed out. When its queue of pairs runs out, it takes a pair from the fronts of the lists
 * and puts the moves that must come earlier before it. Lists, maps and queue live in the pool
 * passed in, so a pool can serve one iterator at a time. A move that cannot be ordered throws.
 */
#include "resizer/hfsplus/relocation/fork_relocation.h"

#include <algorithm>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/relocation/volume_manipulator.h"

namespace resizer {

using hfsplus::AreaLimitsPair;
using hfsplus::AreaWithOffset;
using hfsplus::BlockArea;
using hfsplus::ExtentNumbering;

namespace {

// Must equal the value GetForkPositionOfBlock returns for a block that no extent holds.
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

[[noreturn]] void CannotMove(uint64_t tag) { ThrowInternal(tag, "Internal error: Cannot move file on a new location"); }

// The blocks of `area` after `part`, which lies in it.
BlockArea After(const BlockArea& area, const BlockArea& part) {
  // Returning the empty area here also keeps part.end + 1 from wrapping at the highest block
  // number. Blocks below part are dropped: {10, 19} after {12, 14} is {15, 19}.
  if (part.end >= area.end) return {};
  return BlockArea{part.end + 1, area.end};
}

// The lowest blocks of q still held by a part, with their fork position;
// q keeps the blocks after them.
AreaWithOffset FindPieceInParts(const std::vector<AreaWithOffset>& parts, BlockArea& q) {
  // The parts are in fork order, not block order, so they are all compared. A part {100, 109} at
  // offset 20 and q {105, 120} give {105, 109} at offset 25, and q becomes {110, 120}. If nothing
  // matches, q stays as it is.
  AreaWithOffset best;
  for (const AreaWithOffset& part : parts) {
    const BlockArea i = Intersect(part.area, q);
    if (i.IsEmpty() || (!best.area.IsEmpty() && i.begin >= best.area.begin)) continue;
    best = AreaWithOffset{i, part.offset + (i.begin - part.area.begin)};
  }
  if (!best.area.IsEmpty()) q = After(q, best.area);
  return best;
}

// The first piece that meets q, looking from the first key not below q up
// to the first key above it, so that a piece holding all of q is found by
// its last block; q keeps the blocks after it.
AreaWithOffset FindSharedPiece(const hfsplus::AreaWithOffsetArray& map, BlockArea& q) {
  if (map.Empty() || q.IsEmpty()) return {};
  const auto& pieces = map.Pieces();
  // For a piece {100, 199} and q {120, 130} the first key found is 199. It lies above q, but its
  // piece is tested before the loop breaks.
  for (auto it = pieces.lower_bound(q.begin); it != pieces.end(); ++it) {
    const BlockArea i = Intersect(it->second.area, q);
    if (!i.IsEmpty()) {
      q = After(q, i);
      return AreaWithOffset{i, it->second.offset + (i.begin - it->second.area.begin)};
    }
    if (it->first > q.end) break;
  }
  return {};
}

}  // namespace

namespace hfsplus {

void AreaWithOffsetArray::AddPiece(const AreaWithOffset& piece) {
  // Pieces never overlap: no other piece may have a bound inside this one
  // nor reach into it from below. A piece of one block is entered once and
  // found by its bounds like any other.
  auto it = pieces_.lower_bound(piece.area.begin);
  for (; it != pieces_.end() && it->first <= piece.area.end; ++it)
    if (it->second.area != piece.area || it->second.offset != piece.offset)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  it = pieces_.lower_bound(piece.area.begin);
  // The nearest key below belongs to the only piece that could still reach in, as the entered
  // pieces do not overlap.
  if (it != pieces_.begin() && std::prev(it)->second.area.end >= piece.area.begin)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  // Entered under both bounds, so that a lookup which starts inside the piece still comes upon its
  // last block.
  pieces_[piece.area.begin] = piece;
  pieces_[piece.area.end] = piece;
}

// Looks at pieces with a bound inside q, so one that begins before q and ends after it is not
// reported; FindSharedPiece covers that case. On a hit q keeps the blocks after the piece.
AreaWithOffset FindFirstPiece(const AreaWithOffsetArray& map, BlockArea& q) {
  if (map.Empty() || q.IsEmpty()) return {};
  const auto& pieces = map.Pieces();
  for (auto it = pieces.lower_bound(q.begin); it != pieces.end() && it->first <= q.end; ++it) {
    const BlockArea i = Intersect(it->second.area, q);
    if (i.IsEmpty()) continue;
    q = After(q, i);
    return AreaWithOffset{i, it->second.offset + (i.begin - it->second.area.begin)};
  }
  return {};
}

// Works directly in the storage passed in, which ResolveOverlaps reads to see what is still
// waiting. Parts are entered in fork order with rising offsets, an order SeekPosition depends on
// and Take preserves.
AreaPartsWithOffsetArray::AreaPartsWithOffsetArray(const ExtentsDescriptorArray& extents,
                                                   std::vector<AreaWithOffset>& storage)
    : parts_(storage) {
  parts_.clear();
  uint32_t position = 0;
  for (uint32_t i = 0; i < extents.ExtentCount(); ++i) {
    const uint8_t* descriptor = extents.GetExtent(i);
    const uint32_t start = Common::GetBE32(descriptor);
    const uint32_t count = Common::GetBE32(descriptor + 4);
    if (start == 0 || count == 0) continue;
    parts_.push_back(AreaWithOffset{BlockArea{start, start + count - 1}, position});
    position += count;
  }
}

// Removes nothing; it remembers the part so that a Take that follows need not search for it.
AreaWithOffset AreaPartsWithOffsetArray::First() {
  if (parts_.empty()) {
    current_ = {};
    currentIndex_ = 0;
    return {};
  }
  current_ = parts_[0].area;
  currentIndex_ = 0;
  return parts_[0];
}

// Gives the blocks from a fork position to the end of its part: for a part {100, 109} at offset
// 20, position 23 gives {103, 109}.
BlockArea AreaPartsWithOffsetArray::SeekPosition(uint32_t position) {
  for (uint32_t i = 0; i < parts_.size(); ++i) {
    const AreaWithOffset& part = parts_[i];
    // Offsets rise, so a part beginning past the position means that its blocks have already been
    // taken. The test also keeps the subtraction below from wrapping.
    if (part.offset > position) CannotMove(COMMON_LINE_TAG);
    if (position - part.offset < part.area.Size()) {
      current_ = part.area;
      currentIndex_ = i;
      return BlockArea{part.area.begin + (position - part.offset), part.area.end};
    }
  }
  CannotMove(COMMON_LINE_TAG);
}

// Cuts blocks out of a single part and puts back what is left on either side. Taking {103, 105}
// from {100, 109} at offset 20 leaves {100, 102} at 20 and {106, 109} at 20 + 3 + 3 = 26. An area
// that spans two parts is taken in part only, so callers compare the result with what they asked
// for.
BlockArea AreaPartsWithOffsetArray::Take(const BlockArea& area) {
  uint32_t index = static_cast<uint32_t>(parts_.size());
  if (!Intersect(current_, area).IsEmpty() && currentIndex_ < parts_.size() &&
      !Intersect(parts_[currentIndex_].area, area).IsEmpty()) {
    index = currentIndex_;
  } else {
    for (uint32_t i = 0; i < parts_.size(); ++i)
      if (!Intersect(parts_[i].area, area).IsEmpty()) {
        index = i;
        break;
      }
  }
  if (index == parts_.size()) return {};
  const AreaWithOffset part = parts_[index];
  const BlockArea taken = Intersect(part.area, area);
  parts_.erase(parts_.begin() + index);
  if (part.area.begin < taken.begin) {
    parts_.insert(parts_.begin() + index, AreaWithOffset{BlockArea{part.area.begin, taken.begin - 1}, part.offset});
    // The upper remainder must go after the lower one to keep the offsets rising.
    ++index;
  }
  if (taken.end < part.area.end)
    parts_.insert(parts_.begin() + index,
                  AreaWithOffset{BlockArea{taken.end + 1, part.area.end},
                                 part.offset + (taken.begin - part.area.begin) + taken.Size()});
  // The indexes may have shifted, so the remembered part is dropped.
  current_ = {};
  currentIndex_ = 0;
  return taken;
}

HFSPlusForkDefragmenter::HFSPlusForkDefragmenter(uint8_t* fork) : forkData(fork) {
  currentExtents.SetNumbering(ExtentNumbering::SourceVolume);
  alternateExtents.SetNumbering(ExtentNumbering::SourceVolume);
  destinationExtents.SetNumbering(ExtentNumbering::DestinationVolume);
  // In an HFS+ fork structure the extent descriptors begin at byte 16. Extents kept outside the
  // fork structure are not loaded here.
  currentExtents.LoadExtents(forkData + 16, kExtentsPerFork);
}

}  // namespace hfsplus

AreaIntersectionArray::BeginSearch::BeginSearch(const HFSPlusRawVolumeManipulator& manipulator,
                                                const hfsplus::ExtentsDescriptorArray& firstArray,
                                                const hfsplus::ExtentsDescriptorArray& secondArray)
    : manipulator_(manipulator), firstArray_(firstArray), secondArray_(secondArray) {
  if (secondArray_.ExtentCount() != 0) rest_ = secondArray_.GetAreaAtForkPosition(0);
}

BlockArea AreaIntersectionArray::BeginSearch::Convert(const BlockArea& area, ExtentNumbering from,
                                                      ExtentNumbering to) const {
  if (from == to) return area;
  return to == ExtentNumbering::SourceVolume ? manipulator_.SourceAreaOf(area) : manipulator_.DestinationAreaOf(area);
}

// Finds the next run that both forks hold. With one numbering, a second extent {50, 69} and first
// extents (60, 5), (52, 4), the steps give {52, 55} at first position 5, then {60, 64} at position
// 0, then an empty pair. An empty pair means this extent is used up and NextExtent must follow.
// The returned reference is overwritten by the next call.
const AreaIntersectionArray::PairOf& AreaIntersectionArray::BeginSearch::Step() {
  pair_ = PairOf{};
  if (Done()) return pair_;
  converted_ = Convert(rest_, secondArray_.Numbering(), firstArray_.Numbering());
  // The lowest blocks of the extent that the first fork holds, whichever of
  // its extents they lie in: taking the first extent in fork order would
  // skip the blocks below it, and data there would be overwritten unread.
  uint32_t position = 0;
  for (uint32_t i = 0; i < firstArray_.ExtentCount(); ++i) {
    const uint8_t* descriptor = firstArray_.GetExtent(i);
    const uint32_t start = Common::GetBE32(descriptor);
    const uint32_t count = Common::GetBE32(descriptor + 4);
    if (start != 0 && count != 0) {
      const BlockArea shared = Intersect(BlockArea{start, start + count - 1}, converted_);
      if (!shared.IsEmpty() && (pair_.first.area.IsEmpty() || shared.begin < pair_.first.area.begin))
        pair_.first = AreaWithOffset{shared, position + (shared.begin - start)};
    }
    position += count;
  }
  if (pair_.first.area.IsEmpty()) return pair_;
  // Turned back into the second array's numbering, because rest_ and the second offset are counted
  // in it.
  pair_.second.area = Convert(pair_.first.area, firstArray_.Numbering(), secondArray_.Numbering());
  if (pair_.second.area.IsEmpty()) {
    pair_ = PairOf{};
    return pair_;
  }
  rest_ = After(rest_, pair_.second.area);
  pair_.second.offset = secondArray_.GetForkPositionOfBlock(pair_.second.area.begin);
  return pair_;
}

void AreaIntersectionArray::BeginSearch::NextExtent() {
  ++extentIndex_;
  // BlocksBefore throws for an index past the last extent, so rest_ is reloaded only while one is
  // left.
  if (extentIndex_ < secondArray_.ExtentCount())
    rest_ = secondArray_.GetAreaAtForkPosition(secondArray_.BlocksBefore(extentIndex_));
}

AreaPartsIterator::AreaPartsIterator(HFSPlusRawVolumeManipulator& manipulator,
                                     const hfsplus::ExtentsDescriptorArray& source,
                                     const hfsplus::ExtentsDescriptorArray& destination,
                                     hfsplus::BuffersPoolForMoveOperation& pool)
    : manipulator_(manipulator),
      sourceArray_(source),
      destinationArray_(destination),
      pool_(pool),
      sourceList_(source, pool.sourceParts),
      destinationList_(destination, pool.destinationParts) {
  FillSharedPieces();
  pool_.pairs.clear();
  // Source and destination blocks are matched by fork position, so both forks need the same total.
  if (manipulator_.SectorsPerBuffer() == 0 || source.TotalBlocks() != destination.TotalBlocks())
    CannotMove(COMMON_LINE_TAG);
  // With two numberings the destination must carry the new one, since overlaps are found by
  // converting it back to source numbers.
  if (source.Numbering() != destination.Numbering() && destination.Numbering() == ExtentNumbering::SourceVolume)
    CannotMove(COMMON_LINE_TAG);
  // As many blocks as fit the buffer, but at least one, or no pair could advance: 256 sectors at 8
  // per block give 32 blocks, while 4 sectors at 8 per block would give 0.
  blocksPerPair_ = std::max<uint32_t>(1, manipulator_.SectorsPerBuffer() / manipulator_.SourceSectorsPerBlock());
  if (!sourceList_.Empty() || !destinationList_.Empty())
    MakeNextPair();
  else
    pool_.pairs.push_back(AreaLimitsPair{});
}

AreaPartsIterator::~AreaPartsIterator() { pool_.pairs.clear(); }

void AreaPartsIterator::FillSharedPieces() {
  pool_.sourcePieces.Clear();
  pool_.destinationPieces.Clear();
  // The maps stay empty then, and ResolveOverlaps returns at once.
  if (manipulator_.NoOverlap()) return;
  AreaIntersectionArray::BeginSearch search(manipulator_, sourceArray_, destinationArray_);
  while (!search.Done()) {
    const AreaIntersectionArray::PairOf& pair = search.Step();
    if (pair.first.area.IsEmpty()) {
      search.NextExtent();
      continue;
    }
    pool_.sourcePieces.AddPiece(pair.first);
    pool_.destinationPieces.AddPiece(pair.second);
  }
}

// An empty pair in the queue marks the end, which is why the constructor and Next leave one there
// when nothing remains.
bool AreaPartsIterator::Done() const {
  return sourceList_.Empty() && destinationList_.Empty() && (Current().first.IsEmpty() || Current().second.IsEmpty());
}

void AreaPartsIterator::InsertFront(const AreaLimitsPair& pair) { pool_.pairs.push_front(pair); }

void AreaPartsIterator::MakeNextPair() {
  pool_.pairs.clear();
  const AreaWithOffset s = sourceList_.First();
  const AreaWithOffset d = destinationList_.First();
  if (s.area.IsEmpty() || d.area.IsEmpty()) CannotMove(COMMON_LINE_TAG);
  const uint32_t n = std::min({s.area.Size(), d.area.Size(), blocksPerPair_});
  const AreaLimitsPair pair(BlockArea{s.area.begin, s.area.begin + n - 1}, BlockArea{d.area.begin, d.area.begin + n - 1});
  pool_.pairs.push_back(pair);
  // Taken off both lists before overlaps are examined, so that the pair's own source no longer
  // counts as waiting.
  if (sourceList_.Take(pair.first) != pair.first || destinationList_.Take(pair.second) != pair.second)
    CannotMove(COMMON_LINE_TAG);
  // Depth first: what a pair's destination holds moves before the pair.
  uint64_t unexamined = 1;
  // The first unexamined entries of the queue have not been checked yet, and the last of them is
  // next. Pairs it needs first go to the front: one pair that brings in two leaves 1 - 1 + 2 = 2
  // to examine. The loop ends because each inserted pair takes blocks from the finite source list.
  while (unexamined > 0) {
    const AreaLimitsPair q = pool_.pairs[unexamined - 1];
    const uint32_t position =
        q.second.begin == 0 ? kNoPosition : destinationArray_.GetForkPositionOfBlock(q.second.begin);
    if (position == kNoPosition) CannotMove(COMMON_LINE_TAG);
    const uint32_t inserted = ResolveOverlaps(AreaWithOffset{q.second, position});
    unexamined = unexamined - 1 + inserted;
  }
  CheckCopyOrder();
}

void AreaPartsIterator::CheckCopyOrder() const {
  // No pair may write over the source of a pair copied after it: pairs
  // that need each other cannot be ordered, and copying them would lose
  // data. The sources are distinct, so later sources never overlap.
  std::map<uint32_t, uint32_t> later;
  const bool convert = sourceArray_.Numbering() != destinationArray_.Numbering();
  // Runs from the last pair to the first, so the map holds just the sources read after the current
  // pair. Its own source is added after the test, so a pair may write over itself. Two runs that
  // swap places, {10, 19} to {20, 29} and back, are refused here.
  for (size_t i = pool_.pairs.size(); i-- > 0;) {
    const AreaLimitsPair& pair = pool_.pairs[i];
    const BlockArea written = convert ? manipulator_.SourceAreaOf(pair.second) : pair.second;
    if (!written.IsEmpty()) {
      // As the sources are disjoint, only the one with the highest start not above written.end
      // needs a look. A later source {100, 109} and a write to {105, 120} collide, since 109 >=
      // 105.
      auto it = later.upper_bound(written.end);
      if (it != later.begin() && std::prev(it)->second >= written.begin) CannotMove(COMMON_LINE_TAG);
    }
    if (!pair.first.IsEmpty()) later[pair.first.begin] = pair.first.end;
  }
}

// Takes blocks about to be written, queues the moves of unread source data in them and returns how
// many pairs it put at the front, the number MakeNextPair adds to its count.
uint32_t AreaPartsIterator::ResolveOverlaps(AreaWithOffset x) {
  if (x.area.IsEmpty() || pool_.sourcePieces.Empty() || pool_.destinationPieces.Empty()) return 0;
  if (sourceArray_.Numbering() != destinationArray_.Numbering()) {
    if (destinationArray_.Numbering() == ExtentNumbering::SourceVolume) CannotMove(COMMON_LINE_TAG);
    x.area = manipulator_.SourceAreaOf(x.area);
    // Blocks without a source counterpart hold no source data that could be lost.
    if (x.area.IsEmpty()) return 0;
  }
  uint32_t count = 0;
  BlockArea range = x.area;
  for (;;) {
    const AreaWithOffset shared = FindSharedPiece(pool_.sourcePieces, range);
    if (shared.area.IsEmpty()) break;
    // Only data still waiting in the source list has not been read; what a
    // pair already holds (this one included) must not be moved twice.
    BlockArea rest = shared.area;
    while (!rest.IsEmpty()) {
      const AreaWithOffset waiting = FindPieceInParts(pool_.sourceParts, rest);
      if (waiting.area.IsEmpty()) break;
      count += MoveOverlappedFirst(waiting.area, waiting.offset);
    }
    if (range.IsEmpty()) break;
  }
  return count;
}

// r is unread source data and position its place in the fork, which also finds where it must go.
// The run is cut at the end of a destination part and at the buffer size: 70 blocks at 32 per
// pair, into one destination part, become 32, 32 and 6. Each pair goes to the front, so the last
// one cut is copied first.
uint32_t AreaPartsIterator::MoveOverlappedFirst(BlockArea r, uint32_t position) {
  uint32_t count = 0;
  while (!r.IsEmpty()) {
    const BlockArea t = destinationList_.SeekPosition(position);
    if (t.IsEmpty()) CannotMove(COMMON_LINE_TAG);
    const uint32_t m = std::min({t.Size(), r.Size(), blocksPerPair_});
    const AreaLimitsPair pair(BlockArea{r.begin, r.begin + m - 1}, BlockArea{t.begin, t.begin + m - 1});
    InsertFront(pair);
    if (sourceList_.Take(pair.first) != pair.first || destinationList_.Take(pair.second) != pair.second)
      CannotMove(COMMON_LINE_TAG);
    ++count;
    position += m;
    r = After(r, pair.first);
  }
  return count;
}

void AreaPartsIterator::Next() {
  if (Done()) return;
  // Equal totals mean both lists run out together, and an empty pair may appear only once they
  // have.
  if (pool_.pairs.empty() || sourceList_.Empty() != destinationList_.Empty() ||
      (!sourceList_.Empty() && pool_.pairs.front().IsEmpty()))
    CannotMove(COMMON_LINE_TAG);
  pool_.pairs.pop_front();
  if (sourceList_.Empty()) {
    // Keeps a front pair for Done to read after the last real one is gone.
    if (pool_.pairs.empty()) pool_.pairs.push_back(AreaLimitsPair{});
    return;
  }
  // Only an empty queue is refilled, because MakeNextPair clears it and would lose pairs still to
  // be copied.
  if (pool_.pairs.empty()) MakeNextPair();
}

}  // namespace resizer
