// The position sets of a resize and the maps built on them: every answer
// is a function of the two volumes as they were before anything moved, so
// the maps agree with each other whatever has been written meanwhile.
#include "resizer/ext2/ext2_resize_maps.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {
// A chunk is two 64-bit mask words. Its member count is at most 128, so it fits the uint8_t
// entries of pending_, and the shifts in BitsIn and NthBit rely on there being exactly two words.
constexpr uint32_t kChunk = 128;
// Stands for "no position" or "no index" throughout, and for a chunk-relative offset that NthBit
// could not find, so callers must test for it before doing arithmetic on a result.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Chunk masks kept per set: 6 KiB.
constexpr size_t kKeptMasks = 256;

// Set bits of a chunk's mask in [from, to), both at most 128.
uint32_t BitsIn(const uint64_t* bits, uint32_t from, uint32_t to) {
  // Each word contributes its overlap with [from, to). For [60, 70), word 0 gives the four bits
  // from 60 and word 1 the six bits from 64. A full 64-bit overlap skips the masking, since
  // shifting by 64 is undefined.
  uint32_t n = 0;
  for (uint32_t w = 0; w < 2; ++w) {
    const uint32_t lo = std::max(from, w * 64), hi = std::min(to, w * 64 + 64);
    if (lo >= hi) continue;
    uint64_t word = bits[w] >> (lo - w * 64);
    if (hi - lo < 64) word &= (uint64_t{1} << (hi - lo)) - 1;
    n += static_cast<uint32_t>(__builtin_popcountll(word));
  }
  return n;
}

// The offset of the set bit of rank `skip` among the first `length` bits
// of `bits` (inverted when `clear`), or kNone.
uint32_t NthBit(const uint64_t* bits, uint32_t length, uint32_t skip, bool clear) {
  // `skip` counts from zero. Whole words are passed over by popcount until the wanted bit lies in
  // the current one.
  for (uint32_t w = 0; w < 2 && w * 64 < length; ++w) {
    uint64_t word = clear ? ~bits[w] : bits[w];
    // Bits past `length` have to be cut after the inversion: in a short last chunk they are zero
    // in the mask and would otherwise count as clear positions.
    if (length - w * 64 < 64) word &= (uint64_t{1} << (length - w * 64)) - 1;
    const uint32_t here = static_cast<uint32_t>(__builtin_popcountll(word));
    if (skip >= here) {
      skip -= here;
      continue;
    }
    // Each step removes the lowest set bit, so after `skip` steps the wanted bit is the lowest one
    // left.
    for (; skip != 0; --skip) word &= word - 1;
    return w * 64 + static_cast<uint32_t>(__builtin_ctzll(word));
  }
  return kNone;
}
}  // namespace

// Chunk counts

namespace {
// Equal counts that open a run of their own, and the longest literal run.
constexpr uint32_t kMinUniform = 16;
// Offsets inside a literal run reach at most 64 * 128 = 8192, which is what lets them be stored as
// uint16_t.
constexpr size_t kMaxLiteral = 64;
}  // namespace

// Swapping with empty vectors gives the memory back, where clear() would keep the capacity.
void ChunkCounts::Clear() {
  std::vector<Run>().swap(runs_);
  std::vector<uint16_t>().swap(offsets_);
  std::vector<uint8_t>().swap(pending_);
  streak_ = uniformCount_ = uniformLength_ = chunks_ = total_ = 0;
}

// Run-length encoder for the counts of `chunks` successive chunks that all hold `count` members.
// Either a uniform stretch is open (uniformLength_ is not zero and pending_ is empty) or the
// latest counts wait in pending_ until it is known whether they begin a stretch. Append(0, 1000)
// on an empty object pushes 16 zeros, then opens a stretch of 16 + 984 chunks without looping
// further.
void ChunkCounts::Append(uint32_t count, uint32_t chunks) {
  while (chunks != 0) {
    if (uniformLength_ != 0) {
      if (count == uniformCount_) {
        uniformLength_ += chunks;
        return;
      }
      // A different count closes the stretch. EmitUniform zeroes uniformLength_, so the code below
      // treats the new count as a pending literal.
      EmitUniform(uniformLength_);
    }
    // streak_ is the number of equal counts at the tail of pending_.
    streak_ = !pending_.empty() && pending_.back() == count ? streak_ + 1 : 1;
    pending_.push_back(static_cast<uint8_t>(count));
    --chunks;
    if (streak_ >= kMinUniform) {
      // What came before the stretch goes as literals; the rest of this
      // call has the stretch's count too.
      Emit(pending_.size() - streak_);
      // The stretch stays open, so later calls with the same count merely lengthen it. pending_
      // must be emptied here because its remaining entries are now included in uniformLength_.
      uniformCount_ = count;
      uniformLength_ = streak_ + chunks;
      pending_.clear();
      streak_ = 0;
      return;
    }
    // At 80 pending counts the oldest 64 go out and 16 stay. The streak is at most 15 at this
    // point, so it remains whole in pending_ and can still grow into a uniform run.
    if (pending_.size() >= kMaxLiteral + kMinUniform) Emit(kMaxLiteral);
  }
}

// Moves the oldest `chunks` pending counts into literal runs of at most 64. A run stores its first
// chunk, the members before it and where its offsets begin. Each offset is the sum of the counts
// before that chunk within the run: counts 3, 0, 5 become offsets 0, 3, 3 and raise total_ by 8.
void ChunkCounts::Emit(size_t chunks) {
  for (size_t done = 0; done < chunks;) {
    const size_t length = std::min(kMaxLiteral, chunks - done);
    runs_.push_back({chunks_, total_, static_cast<uint32_t>(offsets_.size()), 0});
    uint32_t offset = 0;
    for (size_t j = 0; j < length; ++j) {
      offsets_.push_back(static_cast<uint16_t>(offset));
      offset += pending_[done + j];
    }
    chunks_ += static_cast<uint32_t>(length);
    total_ += offset;
    done += length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(chunks));
}

// A uniform run needs no entries in offsets_, because the sum before its chunk j is base + j *
// count. A long full or empty stretch thus costs a single Run.
void ChunkCounts::EmitUniform(uint32_t chunks) {
  runs_.push_back({chunks_, total_, kUniform, uniformCount_});
  chunks_ += chunks;
  total_ += chunks * uniformCount_;
  uniformLength_ = 0;
}

// Has to run before At or LastAtMost is asked, since the open stretch or the pending counts are
// not yet in runs_. The two are never both present, so the order of the two flushes does not
// disturb the chunk order.
void ChunkCounts::Finish() {
  if (uniformLength_ != 0) EmitUniform(uniformLength_);
  if (!pending_.empty()) Emit(pending_.size());
  std::vector<uint8_t>().swap(pending_);
  streak_ = 0;
  runs_.shrink_to_fit();
  offsets_.shrink_to_fit();
}

// Runs lie end to end, so a run's length follows from the next run's first chunk, or from chunks_
// for the last run.
uint32_t ChunkCounts::RunLength(size_t r) const {
  return (r + 1 < runs_.size() ? runs_[r + 1].first : chunks_) - runs_[r].first;
}

// Members in the chunks before chunk i. An i at or past the end yields the total, so callers may
// ask for At(chunk + 1) on the last chunk, and an empty set answers 0.
uint32_t ChunkCounts::At(uint32_t i) const {
  if (i >= chunks_) return total_;
  // Finds the first run that begins after i; the one before it holds i. That run exists because
  // the first run starts at chunk 0.
  const auto at = std::upper_bound(runs_.begin(), runs_.end(), i, [](uint32_t v, const Run& r) { return v < r.first; });
  const Run& run = *(at - 1);
  const uint32_t j = i - run.first;
  return run.base + (run.literal == kUniform ? j * run.count : offsets_[run.literal + j]);
}

// The chunk that holds the member of rank k, counted from zero, or chunks_ when there is no such
// member. Among chunks with equal sums the last is the right one, as the others are empty: for
// counts 3, 0, 5 and k = 3 the sums are 0, 3, 3 and the answer is chunk 2, not chunk 1.
uint32_t ChunkCounts::LastAtMost(uint32_t k) const {
  if (k >= total_) return chunks_;
  const auto at = std::upper_bound(runs_.begin(), runs_.end(), k, [](uint32_t v, const Run& r) { return v < r.base; });
  const size_t r = static_cast<size_t>(at - runs_.begin()) - 1;
  const Run& run = runs_[r];
  const uint32_t length = RunLength(r);
  const uint32_t left = k - run.base;
  if (run.literal == kUniform)
    return run.first + (run.count == 0 ? length - 1 : std::min(left / run.count, length - 1));
  const uint16_t* offsets = offsets_.data() + run.literal;
  const uint16_t* last = std::upper_bound(offsets, offsets + length, left, [](uint32_t v, uint16_t o) { return v < o; });
  return run.first + static_cast<uint32_t>(last - offsets) - 1;
}

// Position counter

void PositionCounter::Build(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member) {
  // Counts by asking `member` about each position in the range, in ascending order. Start, AddRun
  // or AddBits, and Sum reach the same state without calling the test.
  first_ = first;
  // A range whose end lies before its start becomes empty, which keeps end_ - first_ from wrapping
  // in the other methods.
  end_ = std::max(first, end);
  member_ = std::move(member);
  // Kept masks are looked up by chunk number alone, so those of an earlier set would be taken for
  // this one's.
  masks_.clear();
  counts_.Clear();
  const uint32_t chunks = Chunks();
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t from = first_ + c * kChunk;
    const uint32_t until = from + ChunkLength(c);
    uint32_t n = 0;
    for (uint32_t p = from; p < until; ++p) n += member_(p) ? 1 : 0;
    counts_.Append(n);
  }
  counts_.Finish();
}

// Opens incremental counting: members are then added in ascending order, each once, and Sum must
// follow before Count or Select is used. `member` is not called while adding. It serves later to
// rebuild chunk masks, so it has to agree with what was added.
void PositionCounter::Start(uint32_t first, uint32_t end, std::function<bool(uint32_t)> member) {
  first_ = first;
  end_ = std::max(first, end);
  member_ = std::move(member);
  masks_.clear();
  counts_.Clear();
  addChunk_ = 0;
  addCount_ = 0;
}

// Closes the chunk being counted and records the skipped chunks as empty. Going from chunk 2 to 6
// appends the count of 2 and then three zeros for 3, 4 and 5. Closed counts cannot be reopened,
// hence the error on going backwards.
void PositionCounter::NextChunk(uint32_t chunk) {
  if (chunk < addChunk_) ThrowInternal(COMMON_LINE_TAG, "Internal error: positions counted out of order");
  counts_.Append(addCount_);
  if (chunk > addChunk_ + 1) counts_.Append(0, chunk - addChunk_ - 1);
  addChunk_ = chunk;
  addCount_ = 0;
}

// Adds the n positions from p, clipped to the set's range and split at chunk borders. With first_
// = 100, the run of 100 from 200 gives 28 to chunk 0 and 72 to chunk 1. The ends are 64-bit
// because p + n can pass 2^32.
void PositionCounter::AddRun(uint32_t p, uint32_t n) {
  uint64_t a = std::max(p, first_);
  const uint64_t b = std::min<uint64_t>(uint64_t{p} + n, end_);
  while (a < b) {
    const uint32_t chunk = static_cast<uint32_t>((a - first_) / kChunk);
    if (chunk != addChunk_) NextChunk(chunk);
    const uint64_t until = std::min<uint64_t>(b, uint64_t{first_} + (uint64_t{chunk} + 1) * kChunk);
    addCount_ += static_cast<uint32_t>(until - a);
    a = until;
  }
}

// Bit i of `bits` stands for position p + i. Bits outside the set's range are dropped, so one word
// can be offered to several sets with different ranges.
void PositionCounter::AddBits(uint64_t p, uint64_t bits) {
  bits &= PositionBits(p, first_, end_);
  while (bits != 0) {
    // Chunks are measured from first_, so a word may straddle a chunk border. Each turn takes the
    // lowest remaining member, adds the members that share its chunk and clears them.
    const uint64_t q = p + static_cast<uint32_t>(__builtin_ctzll(bits));
    const uint32_t chunk = static_cast<uint32_t>((q - first_) / kChunk);
    if (chunk != addChunk_) NextChunk(chunk);
    const uint64_t inChunk = bits & PositionBits(p, q, uint64_t{first_} + (uint64_t{chunk} + 1) * kChunk);
    addCount_ += static_cast<uint32_t>(__builtin_popcountll(inChunk));
    bits &= ~inChunk;
  }
}

// Closes the last open chunk and pads with empty ones, so that counts_ has an entry for each chunk
// of the range: of 10 chunks with chunk 3 still open, six zeros follow. An empty range appends
// nothing.
void PositionCounter::Sum() {
  const uint32_t chunks = Chunks();
  if (chunks != 0) {
    counts_.Append(addCount_);
    if (chunks > addChunk_ + 1) counts_.Append(0, chunks - addChunk_ - 1);
  }
  counts_.Finish();
  addChunk_ = addCount_ = 0;
}

// Gives back the counts and masks and drops the test with whatever it captured. The set needs a
// new Build or Start before it can answer again.
void PositionCounter::Release() {
  counts_.Clear();
  std::vector<Mask>().swap(masks_);
  member_ = nullptr;
}

// The last chunk may be short: a range of 300 positions has chunks of 128, 128 and 44. `chunk`
// must lie inside the range, or the unsigned subtraction wraps.
uint32_t PositionCounter::ChunkLength(uint32_t chunk) const {
  return std::min<uint32_t>(kChunk, end_ - first_ - chunk * kChunk);
}

// Masks are made on demand by running the test over the chunk and kept in a table indexed by chunk
// % 256. Chunks 5 and 261 share a slot and evict each other, so a returned reference holds only
// until the next call on this counter.
const PositionCounter::Mask& PositionCounter::MaskOf(uint32_t chunk) const {
  if (masks_.empty()) masks_.resize(kKeptMasks);
  Mask& mask = masks_[chunk % kKeptMasks];
  if (mask.chunk == chunk) return mask;
  mask.bits[0] = mask.bits[1] = 0;
  const uint32_t from = first_ + chunk * kChunk, length = ChunkLength(chunk);
  for (uint32_t i = 0; i < length; ++i)
    if (member_(from + i)) mask.bits[i / 64] |= uint64_t{1} << (i % 64);
  mask.chunk = chunk;
  return mask;
}

// Counts members by mask, chunk by chunk. [a, b) must already lie inside the set's range.
uint32_t PositionCounter::Scan(uint32_t a, uint32_t b) const {
  uint32_t n = 0;
  while (a < b) {
    const uint32_t chunk = (a - first_) / kChunk, from = first_ + chunk * kChunk;
    const uint32_t until = std::min(b, from + ChunkLength(chunk));
    n += BitsIn(MaskOf(chunk).bits, a - from, until - from);
    a = until;
  }
  return n;
}

// Members in [a, b), a piece of one chunk. An empty or a full chunk is answered from the counts
// alone, which avoids calling the membership test.
uint32_t PositionCounter::Partial(uint32_t chunk, uint32_t a, uint32_t b) const {
  if (a >= b) return 0;
  const uint32_t d = counts_.At(chunk + 1) - counts_.At(chunk);
  if (d == 0) return 0;
  const uint32_t length = ChunkLength(chunk);
  if (d == length) return b - a;
  // The chunk's count less what lies outside [a, b), when that is the
  // shorter scan: a rank asks for a whole first chunk every time.
  const uint32_t from = first_ + chunk * kChunk, until = from + length;
  if (b - a > length / 2) return d - Scan(from, a) - Scan(b, until);
  return Scan(a, b);
}

// Members in [a, b), after clipping to the range: a partial first chunk, the stored sums for the
// whole chunks between, then a partial last one. With first_ = 0, Count(100, 400) is [100, 128) of
// chunk 0, plus At(3) - At(1), plus [384, 400) of chunk 3.
uint32_t PositionCounter::Count(uint32_t a, uint32_t b) const {
  a = std::max(a, first_);
  b = std::min(b, end_);
  if (a >= b) return 0;
  const uint32_t ca = (a - first_) / kChunk, cb = (b - first_) / kChunk;
  if (ca == cb) return Partial(ca, a, b);
  const uint32_t endA = first_ + (ca + 1) * kChunk;
  uint32_t n = Partial(ca, a, endA) + (counts_.At(cb) - counts_.At(ca + 1));
  // When b is the end of a range that is an exact multiple of 128, cb is one past the last chunk
  // and there is nothing left to add.
  if (cb < counts_.Chunks()) n += Partial(cb, first_ + cb * kChunk, b);
  return n;
}

// Position of the member of rank k, from zero, or kNone when the set has no more than k members.
// With chunk counts 3, 0, 5 and k = 4, chunk 2 has three members before it, so its second member
// is the answer.
uint32_t PositionCounter::Select(uint32_t k) const {
  if (k >= Total()) return kNone;
  const uint32_t chunk = counts_.LastAtMost(k);
  const uint32_t before = counts_.At(chunk);
  uint32_t skip = k - before;
  const uint32_t from = first_ + chunk * kChunk;
  const uint32_t length = ChunkLength(chunk);
  // In a full chunk the rank is the offset, so no mask is needed.
  if (counts_.At(chunk + 1) - before == length) return from + skip;
  const uint32_t at = NthBit(MaskOf(chunk).bits, length, skip, false);
  return at == kNone ? kNone : from + at;
}

// Non-members in the chunks before `chunk`. The clamp matters when `chunk` is the number of chunks
// and the last one is short; the result is then the non-members of the whole range.
uint32_t PositionCounter::FreeBefore(uint32_t chunk) const {
  return std::min<uint32_t>(chunk * kChunk, end_ - first_) - counts_.At(chunk);
}

// The non-member of rank k at or after `from`. Positions past the range count as non-members, so
// the search goes on beyond the end. For the range [0, 10) with members 0 to 3 and 6, the free
// ones are 4, 5, 7, 8, 9: SelectFree(0, 3) is 8 and SelectFree(0, 6) is 11.
uint32_t PositionCounter::SelectFree(uint32_t from, uint32_t k) const {
  from = std::max(from, first_);
  if (from >= end_) return from + k;
  // Non-members before `from`, then the wanted one by rank over all.
  const uint32_t before = (from - first_) - Count(first_, from);
  const uint64_t target = uint64_t{before} + k;
  const uint32_t chunks = counts_.Chunks();
  const uint32_t freeTotal = FreeBefore(chunks);
  if (target >= freeTotal) return static_cast<uint32_t>(end_ + (target - freeTotal));
  // FreeBefore(lo) <= target < FreeBefore(hi) holds throughout. It is true at the start because
  // FreeBefore(0) is 0 and a target of freeTotal or more has already returned.
  uint32_t lo = 0, hi = chunks;  // the last chunk whose free-before is <= target
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (FreeBefore(mid) <= target)
      lo = mid;
    else
      hi = mid;
  }
  uint64_t skip = target - FreeBefore(lo);
  const uint32_t start = first_ + lo * kChunk;
  const uint32_t length = ChunkLength(lo);
  // A chunk without members is free throughout, so the rank is the offset.
  if (counts_.At(lo + 1) == counts_.At(lo)) return static_cast<uint32_t>(start + skip);
  const uint32_t at = skip < length ? NthBit(MaskOf(lo).bits, length, static_cast<uint32_t>(skip), true) : kNone;
  if (at != kNone) return start + at;
  ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid bitmap index");
}

// Group layouts kept across a pass

bool Ext2fsProcessor::GroupLayoutOf(uint32_t block, Ext2GroupLayout& layout) const {
  // Fills `layout` for the group of `block`, or leaves it as it was when a matching group is
  // already held. On false nothing is written. The held last group may extend past blockCount_, so
  // callers bound the block themselves before trusting a hit.
  if (layout.Holds(block)) return true;
  if (block < firstDataBlock_ || block >= blockCount_ || descriptors_.data == nullptr) return false;
  const uint32_t group = (block - firstDataBlock_) / blocksPerGroup_;
  if (group >= groupCount_) return false;
  layout.group = group;
  layout.start = GroupStart(group);
  layout.end = layout.start + blocksPerGroup_;
  layout.headEnd = layout.start + GetGroupHeadBlocks(group);
  layout.table = GetInodeTableBlock(group);
  layout.blockBitmap = GetBlockBitmapBlock(group);
  layout.inodeBitmap = GetInodeBitmapBlock(group);
  return true;
}

bool Ext2fsProcessor::IsMetadataBlockIn(uint32_t block, Ext2GroupLayout& layout) const {
  // Blocks that belong to no known group are left to the uncached test, so both tests give one
  // answer there.
  if (block >= blockCount_ || (!layout.Holds(block) && !GroupLayoutOf(block, layout))) return IsMetadataBlock(block);
  if (block < layout.headEnd) return true;
  const uint32_t table = layout.table;
  // The sum is taken in 64 bits so that a table near the top of the block range cannot wrap.
  if (block >= table && static_cast<uint64_t>(block) < static_cast<uint64_t>(table) + inodeTableBlocks_) return true;
  return block == layout.blockBitmap || block == layout.inodeBitmap;
}

// Index of a table block counted through the tables of all groups in group order, or kNone outside
// a table. With 200 table blocks per group, the sixth block of group 3's table has index 3 * 200 +
// 5 = 605.
uint32_t Ext2fsProcessor::InodeTableBlockIndexIn(uint32_t b, Ext2GroupLayout& layout) const {
  if (inodeTableBlocks_ == 0 || b >= blockCount_ || (!layout.Holds(b) && !GroupLayoutOf(b, layout)))
    return InodeTableBlockIndexOf(b);
  const uint32_t t = layout.table;
  if (b < t || b - t >= inodeTableBlocks_) return kNone;
  return layout.group * inodeTableBlocks_ + (b - t);
}

// Membership tests

SourceFileBlocks Ext2fsProcessor::SourceFileBlockTest() const {
  return SourceFileBlocks{currentBitmaps_[0], currentBitmaps_[1], resizePlan_->sourceOffset};
}

bool Ext2fsProcessor::IsSourceFileBlock(uint32_t p) const { return SourceFileBlockTest()(p); }

// p is a position on the scale both volumes share: a source block b lies at b + sourceOffset, a
// destination block d at d + destinationOffset. BuildResizeMaps leaves the bits of the first
// plan.R table blocks clear, so those are never reported in use here.
bool Ext2fsProcessor::IsSourceInodeBlockInUse(uint32_t p) {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.sourceOffset || p - plan.sourceOffset >= blockCount_) return false;
  const uint32_t index = GetInodeTableBlockIndex(p - plan.sourceOffset);
  return index != kNone && index < plan.usedTableBlocks.BitCount() && plan.usedTableBlocks.Test(index);
}

// True for a destination block outside its metadata, whether or not anything is stored there.
bool Ext2fsProcessor::IsDestDataBlock(uint32_t p) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.destinationOffset || p - plan.destinationOffset >= peer_->blockCount_) return false;
  return !peer_->IsMetadataBlock(p - plan.destinationOffset);
}

bool Ext2fsProcessor::IsDestInodeTableBlock(uint32_t p) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.destinationOffset || p - plan.destinationOffset >= peer_->blockCount_) return false;
  const uint32_t index = peer_->GetInodeTableBlockIndex(p - plan.destinationOffset);
  // The reserved table blocks at the front are excluded. They are metadata too, so they pass
  // neither this test nor IsDestDataBlock, and no map hands them out.
  return index != kNone && index >= peer_->reservedInodeTableBlocks_;
}

// `layout` remembers a group of the source here and one of the destination in the two overloads
// below. One object must not serve both volumes, as a hit is decided by block number alone.
bool Ext2fsProcessor::IsSourceInodeBlockInUse(uint32_t p, Ext2GroupLayout& layout) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.sourceOffset || p - plan.sourceOffset >= blockCount_) return false;
  const uint32_t index = InodeTableBlockIndexIn(p - plan.sourceOffset, layout);
  return index != kNone && index < plan.usedTableBlocks.BitCount() && plan.usedTableBlocks.Test(index);
}

bool Ext2fsProcessor::IsDestDataBlock(uint32_t p, Ext2GroupLayout& layout) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.destinationOffset || p - plan.destinationOffset >= peer_->blockCount_) return false;
  return !peer_->IsMetadataBlockIn(p - plan.destinationOffset, layout);
}

bool Ext2fsProcessor::IsDestInodeTableBlock(uint32_t p, Ext2GroupLayout& layout) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (p < plan.destinationOffset || p - plan.destinationOffset >= peer_->blockCount_) return false;
  const uint32_t index = peer_->InodeTableBlockIndexIn(p - plan.destinationOffset, layout);
  return index != kNone && index >= peer_->reservedInodeTableBlocks_;
}

uint32_t Ext2fsProcessor::GetInodeTableBlockIndex(uint32_t b) { return InodeTableBlockIndexOf(b); }

// The same a word at a time

template <typename Visit>
void Ext2fsProcessor::ForGroupsAt(uint64_t p, uint32_t offset, Visit visit) const {
  // Calls visit(group, start, end) for the groups that meet the 64 positions from p, where
  // `offset` is the position of the volume's block 0. start and end are block numbers, with end
  // clipped to the volume. A word can meet more than one group, so visitors have to OR their
  // results together.
  if (blocksPerGroup_ == 0 || groupCount_ == 0 || descriptors_.data == nullptr) return;
  const uint64_t lo = std::max<uint64_t>(p, uint64_t{offset} + firstDataBlock_);
  const uint64_t hi = std::min<uint64_t>(p + 64, uint64_t{offset} + blockCount_);
  if (lo >= hi) return;
  const uint64_t firstGroup = (lo - offset - firstDataBlock_) / blocksPerGroup_;
  const uint64_t lastGroup = std::min<uint64_t>((hi - 1 - offset - firstDataBlock_) / blocksPerGroup_,
                                                uint64_t{groupCount_} - 1);
  for (uint64_t g = firstGroup; g <= lastGroup; ++g) {
    const uint64_t start = GroupStart(static_cast<uint32_t>(g));
    visit(static_cast<uint32_t>(g), start, std::min<uint64_t>(start + blocksPerGroup_, blockCount_));
  }
}

// Word form of the metadata test: bit i answers for position p + i. Blocks before firstDataBlock_
// belong to no group and are set first.
uint64_t Ext2fsProcessor::MetadataBlockBits(uint64_t p, uint32_t offset) const {
  uint64_t bits = PositionBits(p, offset, uint64_t{offset} + std::min(firstDataBlock_, blockCount_));
  ForGroupsAt(p, offset, [&](uint32_t g, uint64_t start, uint64_t end) {
    const uint64_t at = offset;
    // Head, table and bitmap blocks are clipped to their own group, as the single-block test looks
    // only at the layout of the group holding the block. Without the clip the two forms could
    // disagree.
    bits |= PositionBits(p, at + start, at + std::min(end, start + GetGroupHeadBlocks(g)));
    const uint64_t table = GetInodeTableBlock(g);
    bits |= PositionBits(p, at + std::max(start, table), at + std::min(end, table + inodeTableBlocks_));
    for (const uint64_t single : {uint64_t{GetBlockBitmapBlock(g)}, uint64_t{GetInodeBitmapBlock(g)}})
      if (single >= start && single < end) bits |= PositionBits(p, at + single, at + single + 1);
  });
  return bits;
}

uint64_t Ext2fsProcessor::TableBlockBits(uint64_t p, uint32_t offset, uint32_t firstIndex) const {
  uint64_t bits = 0;
  if (inodeTableBlocks_ == 0) return 0;
  ForGroupsAt(p, offset, [&](uint32_t g, uint64_t start, uint64_t end) {
    const uint64_t table = GetInodeTableBlock(g), before = uint64_t{g} * inodeTableBlocks_;
    // Skips table blocks whose index is below firstIndex. With 200 per group and firstIndex = 250,
    // group 0 would start past its table's end and contributes nothing, while group 1 starts at
    // table + 50.
    const uint64_t from = table + (firstIndex > before ? firstIndex - before : 0);
    bits |= PositionBits(p, uint64_t{offset} + std::max(start, from),
                         uint64_t{offset} + std::min(end, table + inodeTableBlocks_));
  });
  return bits;
}

uint64_t Ext2fsProcessor::SourceFileBlockBits(uint64_t p) const {
  // Signed, because a word may begin before the source volume does.
  const int64_t b = static_cast<int64_t>(p) - resizePlan_->sourceOffset;
  return currentBitmaps_[0]->Word(b) | currentBitmaps_[1]->Word(b);
}

// Word form of IsSourceInodeBlockInUse. Within one group's table, blocks and table indexes advance
// together, so a stretch of usedTableBlocks can be copied into place as a whole.
uint64_t Ext2fsProcessor::SourceInodeBlockInUseBits(uint64_t p) const {
  const Ext2ResizePlan& plan = *resizePlan_;
  uint64_t bits = 0;
  if (inodeTableBlocks_ == 0) return 0;
  ForGroupsAt(p, plan.sourceOffset, [&](uint32_t g, uint64_t start, uint64_t end) {
    const uint64_t table = GetInodeTableBlock(g);
    // lo and hi bound the blocks that lie in the group, in its table and in this word. The inner
    // minimum makes the word's first block 0 when the word begins before the volume.
    const uint64_t lo = std::max({start, table, p - std::min<uint64_t>(p, plan.sourceOffset)});
    const uint64_t hi = std::min({end, table + inodeTableBlocks_, p + 64 - plan.sourceOffset});
    if (lo >= hi || p + 64 <= plan.sourceOffset) return;
    const uint64_t index = uint64_t{g} * inodeTableBlocks_ + (lo - table);
    if (index >= plan.usedTableBlocks.BitCount()) return;
    const uint64_t length = hi - lo;
    uint64_t used = plan.usedTableBlocks.Word(static_cast<int64_t>(index));
    // Bits past the stretch belong to the next group's table, which lies elsewhere on the volume.
    if (length < 64) used &= (uint64_t{1} << length) - 1;
    // Moves the bit of block lo to its position in the word: with sourceOffset 100, p = 192 and lo
    // = 110, the shift is 18, for position 210.
    bits |= used << (lo + plan.sourceOffset - p);
  });
  return bits;
}

// Agrees bit for bit with IsDestDataBlock: inside the destination and not metadata.
uint64_t Ext2fsProcessor::DestDataBlockBits(uint64_t p) const {
  const uint32_t dO = resizePlan_->destinationOffset;
  return PositionBits(p, dO, uint64_t{dO} + peer_->blockCount_) & ~peer_->MetadataBlockBits(p, dO);
}

uint64_t Ext2fsProcessor::DestInodeTableBlockBits(uint64_t p) const {
  const uint32_t dO = resizePlan_->destinationOffset;
  return PositionBits(p, dO, uint64_t{dO} + peer_->blockCount_) &
         peer_->TableBlockBits(p, dO, peer_->reservedInodeTableBlocks_);
}

// Building the maps

void Ext2fsProcessor::ReleaseResizeMaps() { resizePlan_.reset(); }

// The order of the steps matters. The inode tests read usedTableBlocks, the totals need summed
// counters, and the intermediate set calls InodeInt2Src, which needs R, B, C and the three inode
// block sets. resizePlan_ with its offsets, and peer_, must be in place beforehand.
void Ext2fsProcessor::BuildResizeMaps() {
  Ext2ResizePlan& plan = *resizePlan_;
  Ext2fsProcessor& dest = *peer_;
  plan.source = this;
  plan.destination = &dest;
  plan.R = reservedInodeTableBlocks_;
  plan.inodesPerBlock = inodesPerBlock_;
  const uint32_t ipb = inodesPerBlock_;

  const uint32_t tableBits = inodesCount_ / ipb;
  plan.usedTableBlocks.Reset(tableBits);
  const uint32_t inodeBits = usedInodes_.BitCount();
  // A table block is in use when at least one of its inodes is. The first R blocks are left out
  // because the inode maps keep their inodes at the same numbers.
  for (uint32_t k = plan.R; k < tableBits; ++k) {
    const uint64_t from = uint64_t{k} * ipb;
    if (from >= inodeBits) break;
    const uint32_t until = static_cast<uint32_t>(std::min<uint64_t>(from + ipb, inodeBits));
    if (CountBitsInRange(usedInodes_.Bytes(), static_cast<uint32_t>(from), until) != 0)
      plan.usedTableBlocks.Set(k, true);
  }

  const uint32_t so = plan.sourceOffset, dO = plan.destinationOffset;
  const uint32_t fileEnd = so + bitmapRange_[1];
  const uint32_t sourceEnd = so + blockCount_;
  const uint32_t destEnd = dO + dest.blockCount_;
  auto file = [this](uint32_t p) { return IsSourceFileBlock(p); };
  // Each test keeps the group it looked in last: the counters' scans and
  // selects ask for positions in a row, and the groups do not move while
  // the plan lives.
  auto inodes = [this, group = Ext2GroupLayout()](uint32_t p) mutable { return IsSourceInodeBlockInUse(p, group); };
  auto data = [this, group = Ext2GroupLayout()](uint32_t p) mutable { return IsDestDataBlock(p, group); };
  auto table = [this, group = Ext2GroupLayout()](uint32_t p) mutable { return IsDestInodeTableBlock(p, group); };

  // The tests are captured by copy, so each counter owns its group layouts and scans of one set do
  // not spoil the cached group of another. Source file blocks and used inode blocks are sorted by
  // what the destination has at their position: table, data or neither. File blocks already on
  // destination data get no set, since they stay where they are.
  plan.dataOnDestInodeTables.Start(std::max(so, dO), std::min(fileEnd, destEnd),
                                   [=](uint32_t p) mutable { return file(p) && table(p); });
  plan.inodeBlocksInPlace.Start(std::max(so, dO), std::min(sourceEnd, destEnd),
                                [=](uint32_t p) mutable { return inodes(p) && table(p); });
  plan.inodeBlocksOnDestData.Start(std::max(so, dO), std::min(sourceEnd, destEnd),
                                   [=](uint32_t p) mutable { return inodes(p) && data(p); });
  plan.dataOutsideDestData.Start(so, fileEnd, [=](uint32_t p) mutable { return file(p) && !data(p) && !table(p); });
  plan.inodeBlocksElsewhere.Start(so, sourceEnd, [=](uint32_t p) mutable { return inodes(p) && !data(p) && !table(p); });
  plan.freeDestDataBlocks.Start(dO, destEnd, [=](uint32_t p) mutable { return data(p) && !file(p) && !inodes(p); });
  plan.freeDestInodeTableBlocks.Start(dO, destEnd, [=](uint32_t p) mutable { return table(p) && !file(p) && !inodes(p); });
  // One pass over both ranges, in position order, a word of 64 positions
  // at a time: each test once per word. A set adds only the positions
  // inside its own range.
  const uint32_t from = std::min(so, dO);
  const uint32_t until = std::max({fileEnd, sourceEnd, destEnd});
  Ext2GroupLayout destGroup;
  // Past the source only the destination's free blocks remain to count.
  const uint32_t sourceTail = std::max({from, fileEnd, sourceEnd});
  const uint64_t headEnd = std::min(until, sourceTail);
  // p is 64-bit so that the step of 64 cannot wrap near the top of the position range.
  for (uint64_t p = from; p < headEnd; p += 64) {
    const uint64_t here = PositionBits(p, p, headEnd);
    const uint64_t f = here & PositionBits(p, 0, fileEnd) & SourceFileBlockBits(p);
    const uint64_t i = here & PositionBits(p, 0, sourceEnd) & SourceInodeBlockInUseBits(p);
    const uint64_t d = here & DestDataBlockBits(p);
    // d is removed from t, which keeps the two kinds of destination block disjoint in the sets
    // below.
    const uint64_t t = here & ~d & DestInodeTableBlockBits(p);
    plan.dataOnDestInodeTables.AddBits(p, f & t);
    plan.inodeBlocksInPlace.AddBits(p, i & t);
    plan.inodeBlocksOnDestData.AddBits(p, i & d);
    plan.dataOutsideDestData.AddBits(p, f & ~d & ~t);
    plan.inodeBlocksElsewhere.AddBits(p, i & ~d & ~t);
    plan.freeDestDataBlocks.AddBits(p, d & ~f & ~i);
    plan.freeDestInodeTableBlocks.AddBits(p, t & ~f & ~i);
  }
  // There a group's blocks fall into a few stretches between its
  // metadata's bounds (a grow's new groups: nearly all of it), each of one
  // kind: a stretch is tested at its first block and added whole.
  const uint32_t tailEnd = std::min(until, destEnd);
  // Starts where the word loop stopped, or at the destination if that begins later. No position is
  // counted twice, and each counter still sees ascending chunks.
  for (uint32_t p = std::max(sourceTail, dO); p < tailEnd;) {
    const uint32_t b = p - dO;
    // Without a group layout the stretch is this single block.
    uint64_t stretchEnd = uint64_t{p} + 1;
    if (dest.inodeTableBlocks_ != 0 && dest.GroupLayoutOf(b, destGroup)) {
      const uint64_t table = destGroup.table, tableEnd = table + dest.inodeTableBlocks_;
      // First table block of this group that is not reserved; in later groups it is the table's
      // start.
      const uint64_t firstCounted = uint64_t{dest.inodeTableBlocks_} * destGroup.group < dest.reservedInodeTableBlocks_
                                        ? table + dest.reservedInodeTableBlocks_ -
                                              uint64_t{dest.inodeTableBlocks_} * destGroup.group
                                        : table;
      // The nearest bound above b ends the stretch. With a head of 3 blocks, bitmaps at 3 and 4, a
      // table of 200 at 5 and a group of 8192 blocks, the cuts fall at 3, 4, 5, 205 and 8192. A
      // superfluous bound merely splits a stretch in two.
      uint64_t next = destGroup.end;
      for (const uint64_t bound : {destGroup.headEnd, table, tableEnd, firstCounted, uint64_t{destGroup.blockBitmap},
                                   uint64_t{destGroup.blockBitmap} + 1, uint64_t{destGroup.inodeBitmap},
                                   uint64_t{destGroup.inodeBitmap} + 1})
        if (bound > b && bound < next) next = bound;
      stretchEnd = std::min<uint64_t>(uint64_t{dO} + next, tailEnd);
    }
    const uint32_t length = static_cast<uint32_t>(stretchEnd - p);
    // Stretches that are neither, such as heads and bitmaps, are passed over. No test for source
    // contents is needed past the source's end.
    if (IsDestDataBlock(p, destGroup))
      plan.freeDestDataBlocks.AddRun(p, length);
    else if (IsDestInodeTableBlock(p, destGroup))
      plan.freeDestInodeTableBlocks.AddRun(p, length);
    p = static_cast<uint32_t>(stretchEnd);
  }
  for (PositionCounter* counter :
       {&plan.dataOnDestInodeTables, &plan.inodeBlocksInPlace, &plan.inodeBlocksOnDestData, &plan.dataOutsideDestData,
        &plan.inodeBlocksElsewhere, &plan.freeDestDataBlocks, &plan.freeDestInodeTableBlocks})
    counter->Sum();
  // A and E count the file blocks that must move, B, C and F the used inode blocks on destination
  // tables, on destination data and elsewhere, and G the free data blocks. S is how many of the A
  // file blocks fit into free blocks: with A = 5 and G = 3, S is 3 and the other two must trade
  // places with inode blocks.
  plan.A = plan.dataOnDestInodeTables.Total();
  plan.B = plan.inodeBlocksInPlace.Total();
  plan.C = plan.inodeBlocksOnDestData.Total();
  plan.E = plan.dataOutsideDestData.Total();
  plan.F = plan.inodeBlocksElsewhere.Total();
  plan.G = plan.freeDestDataBlocks.Total();
  plan.S = std::min(plan.A, plan.G);

  // Intermediate inode numbers pack the table blocks densely: the R reserved ones, then those of
  // B, C and F. N is the end of that numbering, computed in 64 bits so the overflow is seen.
  const uint64_t n = (uint64_t{plan.R} + plan.B + plan.C + plan.F) * ipb;
  if (n > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in InodeInt2Src #1");
  plan.N = static_cast<uint32_t>(n);
  plan.intermediateInodesInUse.Build(0, plan.N, [this, &plan, ipb](uint32_t i) {
    const uint32_t block = i / ipb;
    // The inodes of one table block stay consecutive in the source, so the costly map runs once
    // per block and the rest is an addition.
    if (block != plan.cachedBlock) {
      plan.cachedFirst = InodeInt2Src(block * ipb);
      plan.cachedBlock = block;
    }
    const uint32_t s = plan.cachedFirst + i % ipb;
    return s < usedInodes_.BitCount() && usedInodes_.Test(s);
  });
  // Used intermediate inodes numbered past the destination's last are moved into the lowest free
  // numbers by RemapInode. L is the first free number left after that. With 100 destination inodes
  // and 0 to 9, 12 and 105 in use, 105 takes 10 and L is 11.
  const uint32_t beyond = plan.intermediateInodesInUse.Count(dest.inodesCount_, plan.N);
  plan.L = plan.intermediateInodesInUse.SelectFree(0, beyond);
}

// The maps

uint32_t Ext2fsProcessor::RemapBlock(uint32_t b) {
  // Destination block for the contents of source block b. Block 0 and blocks past the volume are
  // refused.
  Ext2ResizePlan& plan = *resizePlan_;
  if (b == 0 || b >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block in Ext2fsProcessor::RemapBlock");
  const uint32_t p = b + plan.sourceOffset;
  uint32_t target = kNone;
  const bool file = (b < usedBlocks_.BitCount() && usedBlocks_.Test(b)) ||
                    (b < rewriteBlocks_.BitCount() && rewriteBlocks_.Test(b));
  if (file) {
    // A file block already on destination data keeps its position; just its number changes, by the
    // difference of the offsets.
    if (IsDestDataBlock(p, plan.remapGroup)) return p - plan.destinationOffset;
    // Displaced file blocks form one queue: the A on destination tables first, then those outside
    // destination data. The first G of the queue take free data blocks, and the rest take places
    // that inode blocks vacate. DestBlockIsUsed and AllocateDestBlocks assume this same order.
    const uint32_t k = IsDestInodeTableBlock(p, plan.remapGroup) ? plan.dataOnDestInodeTables.Rank(p)
                                                : plan.A + plan.dataOutsideDestData.Rank(p);
    target = k < plan.G ? plan.freeDestDataBlocks.Select(k) : plan.inodeBlocksOnDestData.Select(k - plan.G);
  } else {
    // Besides file blocks, the map accepts inode blocks that trade places with a file block, which
    // happens only when free data blocks ran out before the A were placed.
    if (plan.S >= plan.A || !IsSourceInodeBlockInUse(p) || !IsDestDataBlock(p))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: free block in Ext2fsProcessor::RemapBlock");
    // Reverse of the trade above. With A = 5 and G = S = 3, file block 4 goes to inode block 4 - 3
    // = 1, and inode block 1 goes to file block 3 + 1 = 4. An inode block without a partner leaves
    // target at kNone and ends in the error.
    const uint32_t k = plan.S + plan.inodeBlocksOnDestData.Rank(p);
    if (k < plan.A) target = plan.dataOnDestInodeTables.Select(k);
  }
  if (target == kNone || target < plan.destinationOffset)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid block after remap");
  return target - plan.destinationOffset;
}

// Source inode number, from zero, to intermediate number. The place inside the table block is kept
// and the block is renumbered by its rank in its set. With 16 inodes per block, R = 2 and B = 3,
// inode 5 of the block of rank 1 on destination data becomes (2 + 3 + 1) * 16 + 5 = 101. Free
// inodes are refused, as their table block need not be in any set.
uint32_t Ext2fsProcessor::InodeSrc2Int(uint32_t s) {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (s >= inodesCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in InodeSrc2Int");
  if (s >= usedInodes_.BitCount() || !usedInodes_.Test(s))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: free inode in InodeSrc2Int");
  const uint32_t k = s / inodesPerBlock_, o = s % inodesPerBlock_;
  if (k < plan.R) return s;
  const uint32_t p = plan.sourceOffset + GetInodeTableBlock(k / inodeTableBlocks_) + k % inodeTableBlocks_;
  uint32_t j = 0;
  if (IsDestInodeTableBlock(p))
    j = plan.inodeBlocksInPlace.Rank(p);
  else if (IsDestDataBlock(p))
    j = plan.B + plan.inodeBlocksOnDestData.Rank(p);
  else
    j = plan.B + plan.C + plan.inodeBlocksElsewhere.Rank(p);
  return (plan.R + j) * inodesPerBlock_ + o;
}

// Inverse of InodeSrc2Int, using Select where that uses Rank, with the sets in the same order. It
// also accepts free inodes of a used table block, which the build of intermediateInodesInUse
// depends on.
uint32_t Ext2fsProcessor::InodeInt2Src(uint32_t i) {
  const Ext2ResizePlan& plan = *resizePlan_;
  const uint32_t k = i / inodesPerBlock_, o = i % inodesPerBlock_;
  if (k < plan.R) return i;
  const uint32_t j = k - plan.R;
  uint32_t p = kNone;
  if (j < plan.B)
    p = plan.inodeBlocksInPlace.Select(j);
  else if (j - plan.B < plan.C)
    p = plan.inodeBlocksOnDestData.Select(j - plan.B);
  else
    p = plan.inodeBlocksElsewhere.Select(j - plan.B - plan.C);
  if (p == kNone || p < plan.sourceOffset) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in InodeInt2Src #1");
  const uint32_t x = GetInodeTableBlockIndex(p - plan.sourceOffset);
  if (x == kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in InodeInt2Src #2");
  return x * inodesPerBlock_ + o;
}

uint32_t Ext2fsProcessor::RemapInode(uint32_t s) {
  const Ext2ResizePlan& plan = *resizePlan_;
  uint32_t i = InodeSrc2Int(s);
  // A number the destination does not have is exchanged for a free one: the r-th such inode takes
  // the r-th free number, so no two get the same.
  if (i >= peer_->inodesCount_) {
    const uint32_t r = plan.intermediateInodesInUse.Count(peer_->inodesCount_, i);
    i = plan.intermediateInodesInUse.SelectFree(0, r);
  }
  const uint32_t k = i / inodesPerBlock_, o = i % inodesPerBlock_;
  if (k < plan.R) return i;
  const uint32_t t = k - plan.R;
  uint32_t p = kNone;
  if (t < plan.B) {
    p = plan.inodeBlocksInPlace.Select(t);
  } else if (t - plan.B < plan.A) {
    // Intermediate blocks after the first B go to the tables occupied by file data, rotated by S
    // so that the trading pairs match RemapBlock. With A = 5 and S = 3, blocks 0 to 4 take tables
    // 3, 4, 0, 1, 2. When S equals A the rotation has no effect.
    p = plan.dataOnDestInodeTables.Select((t - plan.B + plan.S) % plan.A);
  } else {
    p = plan.freeDestInodeTableBlocks.Select(t - plan.B - plan.A);
  }
  if (p == kNone || p < plan.destinationOffset)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid calculated inode in RemapInode #1");
  const uint32_t x = peer_->GetInodeTableBlockIndex(p - plan.destinationOffset);
  if (x == kNone) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid calculated inode in RemapInode #2");
  return x * inodesPerBlock_ + o;
}

// For a single question; the overload lets several questions share one DestTableRanks.
uint32_t Ext2fsProcessor::IntermediateOfDestTableBlock(uint32_t k) {
  DestTableRanks ranks(*resizePlan_);
  return IntermediateOfDestTableBlock(k, ranks);
}

// Inverse of the block step in RemapInode: which intermediate table block ends up in destination
// table block k. The source contents at that position tell which of the three sets to rank in.
uint32_t Ext2fsProcessor::IntermediateOfDestTableBlock(uint32_t k, DestTableRanks& ranks) {
  const Ext2ResizePlan& plan = *resizePlan_;
  const Ext2fsProcessor& dest = *peer_;
  if (k < plan.R) return k;
  const uint32_t p =
      plan.destinationOffset + dest.GetInodeTableBlock(k / dest.inodeTableBlocks_) + k % dest.inodeTableBlocks_;
  uint32_t j = 0;
  if (IsSourceInodeBlockInUse(p)) {
    j = ranks.inPlace.Rank(p);
  } else if (IsSourceFileBlock(p)) {
    const uint32_t rank = ranks.onTables.Rank(p);
    // Undoes the rotation by S. With A = 5 and S = 3, rank 3 gives 0 and rank 1 gives 3; the
    // unsigned difference wraps for rank 1, and adding A brings it back.
    j = plan.B + (rank - plan.S) + (rank < plan.S ? plan.A : 0);
  } else {
    j = plan.B + plan.A + ranks.free.Rank(p);
  }
  return plan.R + j;
}

// Whether intermediate number i is in use once the inodes past the destination's end have been
// moved down. Below L the gaps have been filled; from L on, the source bitmap still decides.
bool Ext2fsProcessor::IntermediateIsUsed(uint32_t i) {
  const Ext2ResizePlan& plan = *resizePlan_;
  if (i < plan.L) return true;
  if (i >= plan.N) return false;
  const uint32_t s = InodeInt2Src(i);
  return s < usedInodes_.BitCount() && usedInodes_.Test(s);
}

bool Ext2fsProcessor::DestInodeIsUsed(uint32_t d) {
  const Ext2fsProcessor& dest = *peer_;
  if (d >= dest.inodesCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid inode in DestInodeIsUsed");
  // Reserved inodes count as used whatever the source bitmap says.
  if (d < dest.lastReservedInode_) return true;
  const uint32_t k = d / inodesPerBlock_, o = d % inodesPerBlock_;
  return IntermediateIsUsed(IntermediateOfDestTableBlock(k) * inodesPerBlock_ + o);
}

// Answers by rank, without a bitmap: displaced file blocks and later allocations fill the free
// data blocks in order, then the places of inode blocks. With G = 10 and 12 blocks taken, all free
// blocks are used, and so are the inode places of rank 0 and 1 but not 2.
bool Ext2fsProcessor::DestBlockIsUsed(uint32_t d) {
  const Ext2ResizePlan& plan = *resizePlan_;
  const uint32_t p = d + plan.destinationOffset;
  if (!IsDestDataBlock(p)) ThrowInternal(COMMON_LINE_TAG, "Internal error: specified block is not dest data block");
  const uint64_t taken = uint64_t{plan.A} + plan.E + allocatedBlocks_;
  const bool inodes = IsSourceInodeBlockInUse(p);
  if (!inodes && !IsSourceFileBlock(p)) return taken > plan.freeDestDataBlocks.Rank(p);
  // A file block on destination data stays put, so its block is used.
  if (!inodes) return true;
  return taken > uint64_t{plan.G} + plan.inodeBlocksOnDestData.Rank(p);
}

void Ext2fsProcessor::AllocateDestBlocks(uint32_t* out, uint32_t n) {
  if (n == 0) return;
  const Ext2ResizePlan& plan = *resizePlan_;
  // kNone marks that nothing has been allocated yet. The first A + E places in the order belong to
  // displaced file blocks, so allocation begins after them.
  if (allocationCursor_ == kNone) allocationCursor_ = plan.A + plan.E;
  uint32_t taken = 0;
  if (cursorPastFreeData_ == 0) {
    while (taken < n && allocationCursor_ < plan.G) out[taken++] = plan.freeDestDataBlocks.Select(allocationCursor_++);
    // Once the free blocks are used up, the cursor becomes a rank among the inode places: A + E =
    // 12 with G = 10 continues at rank 2. cursorPastFreeData_ makes sure that G is subtracted
    // once, across calls too.
    if (allocationCursor_ >= plan.G) {
      allocationCursor_ -= plan.G;
      cursorPastFreeData_ = 1;
    }
  }
  while (taken < n) out[taken++] = plan.inodeBlocksOnDestData.Select(allocationCursor_++);
  for (uint32_t i = 0; i < n; ++i) out[i] -= plan.destinationOffset;
  // Blocks from the two sets interleave on the volume, so the list is sorted to hand them out in
  // ascending order.
  std::sort(out, out + n);
  // A select that found nothing ends past the volume.
  for (uint32_t i = 0; i < n; ++i)
    if (out[i] + plan.destinationOffset == kNone || out[i] >= peer_->blockCount_)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: allocation failed");
  // The totals change after the whole list has passed the check. allocatedBlocks_ also feeds
  // DestBlockIsUsed, which from then on reports these blocks as used.
  allocatedBlocks_ += n;
  peer_->usedDataBlocks_ += n;
  peer_->freeBlocks_ -= n;
}

}  // namespace resizer
