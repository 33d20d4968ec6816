/*
 * Keeps a fork's extents in an editable list and answers questions that join the two ways to name
 * a block: its number on the volume and its position in the fork. A position is the sum of the
 * counts of the extents before it, so the order of the items carries meaning and the lookups walk
 * the list from its start. Methods that add, remove or resize an extent must keep extentCount_ and
 * totalBlocks_ in step with items_, since the index checks and the size comparisons rely on them.
 * Access by index goes through Item, which throws on an index out of range.
 */
#include "resizer/hfsplus/relocation/extents_descriptor_array.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/containers/pools.h"

namespace resizer {
namespace hfsplus {

namespace {

constexpr uint32_t kItemsPerBuffer = 64;

uint32_t StartOf(const uint8_t* descriptor) { return Common::GetBE32(descriptor); }
uint32_t CountOf(const uint8_t* descriptor) { return Common::GetBE32(descriptor + 4); }

// Start and count must both be zero or both be nonzero; a half-empty descriptor is refused.
void CheckDescriptor(uint32_t start, uint32_t count) {
  if ((start == 0) != (count == 0)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
}

ExtentDescriptorAndTypePair MakePair(uint32_t start, uint32_t count, uint32_t type) {
  ExtentDescriptorAndTypePair pair;
  pair.Set(start, count);
  pair.type = type;
  return pair;
}

}  // namespace

uint32_t ExtentDescriptorAndTypePair::Start() const { return StartOf(descriptor); }
uint32_t ExtentDescriptorAndTypePair::Count() const { return CountOf(descriptor); }
void ExtentDescriptorAndTypePair::Set(uint32_t start, uint32_t count) {
  Common::PutBE32(descriptor, start);
  Common::PutBE32(descriptor + 4, count);
}

ExtentsDescriptorArray::ExtentsDescriptorArray() : items_(kItemsPerBuffer) { std::memset(record_, 0, sizeof record_); }

// Copies the types and the numbering too. Without the self test, Clear would empty the very array
// that is about to be read. record_ is left out, as GetExtentRecord fills it anew on each call.
ExtentsDescriptorArray& ExtentsDescriptorArray::operator=(const ExtentsDescriptorArray& other) {
  if (this == &other) return *this;
  Clear();
  for (uint32_t i = 0; i < other.extentCount_; ++i) items_.Add(other.Item(i));
  extentCount_ = other.extentCount_;
  totalBlocks_ = other.totalBlocks_;
  numbering_ = other.numbering_;
  return *this;
}

ExtentDescriptorAndTypePair& ExtentsDescriptorArray::Item(uint32_t index) const {
  CheckIndex(index);
  ExtentDescriptorAndTypePair* item = items_.Get(index);
  if (item == nullptr) ThrowNullPointer();
  return *item;
}

void ExtentsDescriptorArray::CheckIndex(uint32_t index) const {
  if (index >= extentCount_) ThrowIndexOutOfOrder();
}

// The numbering stays, so a cleared array can be refilled without setting it again.
void ExtentsDescriptorArray::Clear() {
  items_.Clear();
  extentCount_ = 0;
  totalBlocks_ = 0;
}

// Adds to what is already there, so records can be loaded one after another. A result below
// maximum means an empty descriptor ended the list: eight slots with the third one empty return 2.
// Descriptors taken before a corrupt one stay in the array when the call throws.
uint32_t ExtentsDescriptorArray::LoadExtents(const uint8_t* descriptors, uint32_t maximum) {
  for (uint32_t i = 0; i < maximum; ++i) {
    const uint8_t* descriptor = descriptors + i * kExtentDescriptorBytes;
    const uint32_t start = StartOf(descriptor);
    const uint32_t count = CountOf(descriptor);
    CheckDescriptor(start, count);
    if (start == 0 && count == 0) return i;
    items_.Add(MakePair(start, count, kUnclassifiedExtent));
    ++extentCount_;
    totalBlocks_ += count;
  }
  return maximum;
}

// The copies are tagged as unclassified whatever type they had, and this array keeps its own
// numbering.
void ExtentsDescriptorArray::AppendArray(const ExtentsDescriptorArray& other) {
  // The count before the first append, so an array can append itself.
  const uint32_t count = other.extentCount_;
  for (uint32_t i = 0; i < count; ++i) {
    const ExtentDescriptorAndTypePair& item = other.Item(i);
    CheckDescriptor(item.Start(), item.Count());
    items_.Add(MakePair(item.Start(), item.Count(), kUnclassifiedExtent));
    ++extentCount_;
    totalBlocks_ += item.Count();
  }
}

// The index must name an existing extent, which moves up by one; to add at the end, use
// LoadExtents or AppendArray.
void ExtentsDescriptorArray::InsertExtent(uint32_t index, const uint8_t* descriptor) {
  CheckIndex(index);
  const uint32_t start = StartOf(descriptor);
  const uint32_t count = CountOf(descriptor);
  CheckDescriptor(start, count);
  items_.Insert(index, MakePair(start, count, kUnclassifiedExtent));
  ++extentCount_;
  totalBlocks_ += count;
}

void ExtentsDescriptorArray::RemoveExtent(uint32_t index) {
  // Read before the removal, as the total needs the count of an item that is then gone.
  const uint32_t count = Item(index).Count();
  items_.Remove(index);
  --extentCount_;
  totalBlocks_ -= count;
}

void ExtentsDescriptorArray::SetExtent(uint32_t index, uint32_t start, uint32_t count) {
  ExtentDescriptorAndTypePair& item = Item(index);
  // Checked before the total changes, so a refused descriptor leaves the array as it was. The type
  // of the item is kept.
  CheckDescriptor(start, count);
  totalBlocks_ = totalBlocks_ - item.Count() + count;
  item.Set(start, count);
}

const uint8_t* ExtentsDescriptorArray::GetExtent(uint32_t index) const { return Item(index).descriptor; }

uint32_t ExtentsDescriptorArray::GetType(uint32_t index) const { return Item(index).type; }

void ExtentsDescriptorArray::SetType(uint32_t index, uint32_t type) { Item(index).type = type; }

void ExtentsDescriptorArray::SetTypeForAll(uint32_t type) {
  for (uint32_t i = 0; i < extentCount_; ++i) Item(i).type = type;
}

// An index equal to the extent count throws; the sum over the whole list is TotalBlocks.
uint32_t ExtentsDescriptorArray::BlocksBefore(uint32_t index) const {
  CheckIndex(index);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < index; ++i) sum += Item(i).Count();
  return sum;
}

uint32_t ExtentsDescriptorArray::GetRecordStartBlock(uint32_t recordNumber) const {
  if (recordNumber >= RecordCount()) ThrowIndexOutOfOrder();
  return BlocksBefore(recordNumber * kExtentsPerRecord);
}

// The result points to record_, which the next call overwrites. Slots past the last extent are
// zero, the mark at which LoadExtents stops: with 10 extents, record 1 holds extents 8 and 9 and
// then six empty slots.
const uint8_t* ExtentsDescriptorArray::GetExtentRecord(uint32_t recordNumber) {
  if (recordNumber >= RecordCount()) ThrowIndexOutOfOrder();
  std::memset(record_, 0, sizeof record_);
  for (uint32_t slot = 0; slot < kExtentsPerRecord; ++slot) {
    const uint32_t index = recordNumber * kExtentsPerRecord + slot;
    if (index >= extentCount_) break;
    std::memcpy(record_ + slot * kExtentDescriptorBytes, Item(index).descriptor, kExtentDescriptorBytes);
  }
  return record_;
}

// With extents (start 100, count 10) and (50, 5), block 52 is at position 10 + 2 = 12. The result
// 0xFFFFFFFF means that no extent holds the block, and callers must test for it.
uint32_t ExtentsDescriptorArray::GetForkPositionOfBlock(uint32_t block) const {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < extentCount_; ++i) {
    const ExtentDescriptorAndTypePair& item = Item(i);
    // In 64 bits, so that an extent reaching the top of the 32-bit range does not wrap.
    const uint64_t end = static_cast<uint64_t>(item.Start()) + item.Count();
    if (item.Start() <= block && end >= static_cast<uint64_t>(block) + 1) return sum + (block - item.Start());
    sum += item.Count();
  }
  return 0xFFFFFFFFu;
}

// The inverse lookup, which also gives the rest of the extent: with (100, 10) and (50, 5),
// position 12 gives {52, 54}. A position at or past the total throws.
BlockArea ExtentsDescriptorArray::GetAreaAtForkPosition(uint32_t position) const {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < extentCount_; ++i) {
    const ExtentDescriptorAndTypePair& item = Item(i);
    if (sum + item.Count() > position)
      return BlockArea(item.Start() + static_cast<uint32_t>(position - sum), item.Start() + item.Count() - 1);
    sum += item.Count();
  }
  ThrowIndexOutOfOrder();
}

// Extents that follow each other without a gap count as contiguous even when they are not merged.
// As the totals agree, checking the starts also settles where the last one ends. An empty array
// matches an empty area.
bool ExtentsDescriptorArray::IsContiguousFrom(const BlockArea& area) const {
  if (totalBlocks_ != area.Size()) return false;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < extentCount_; ++i) {
    const ExtentDescriptorAndTypePair& item = Item(i);
    if (item.Start() != area.begin + sum) return false;
    sum += item.Count();
  }
  return true;
}

uint32_t ExtentsDescriptorArray::GetShortestExtentLength() const {
  if (extentCount_ == 0) return 0;
  uint32_t shortest = Item(0).Count();
  for (uint32_t i = 1; i < extentCount_; ++i)
    if (Item(i).Count() < shortest) shortest = Item(i).Count();
  return shortest;
}

bool ExtentsDescriptorArray::IsSingleExtentBelow(const ExtentsDescriptorArray& other) const {
  if (this == &other || numbering_ != other.numbering_ || extentCount_ == other.extentCount_) return false;
  if (extentCount_ != 1 || other.extentCount_ < 2) return false;
  const ExtentDescriptorAndTypePair& mine = Item(0);
  // There must be a gap of at least one block: an extent (10, 5) is below a start of 16 but not
  // below 15. The comparison is with the other array's first extent in fork order.
  return static_cast<uint64_t>(mine.Start()) + mine.Count() < other.Item(0).Start();
}

// Meant to be called repeatedly, with area shrinking to the blocks above the piece found. For an
// extent (100, 10) at position 0 and area {105, 120}, the piece is {105, 109} with offset 5, and
// area becomes {110, 120}. An empty piece means nothing was found, and area is then unchanged.
AreaWithOffset ExtentsDescriptorArray::FindPieceInArea(BlockArea& area, ExtentNumbering numbering) const {
  AreaWithOffset piece;
  if (area.IsEmpty() || numbering != numbering_ || extentCount_ == 0) return piece;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < extentCount_; ++i) {
    const ExtentDescriptorAndTypePair& item = Item(i);
    if (item.Count() != 0) {
      const BlockArea shared = Intersect(BlockArea(item.Start(), item.Start() + item.Count() - 1), area);
      if (!shared.IsEmpty()) {
        area = shared.end == area.end ? BlockArea() : BlockArea(shared.end + 1, area.end);
        piece.area = shared;
        piece.offset = sum + (shared.begin - item.Start());
        return piece;
      }
    }
    sum += item.Count();
  }
  return piece;
}

void ExtentsDescriptorArray::ConvertToDestination(const BlockConversion& conversion) {
  // Every start is converted and checked before the first one changes.
  DataPool<uint32_t, uint32_t> starts(kItemsPerBuffer);
  for (uint32_t i = 0; i < extentCount_; ++i) {
    const ExtentDescriptorAndTypePair& item = Item(i);
    // An empty extent has no block to convert and keeps start 0. For any other extent a converted
    // start of 0 fails the check below, which is how a block without a place is refused.
    const uint32_t start = item.Count() == 0 ? 0 : conversion.DestinationBlockOf(item.Start(), numbering_);
    CheckDescriptor(start, item.Count());
    starts.Append(start);
  }
  for (uint32_t i = 0; i < extentCount_; ++i) {
    ExtentDescriptorAndTypePair& item = Item(i);
    item.Set(starts.At(i), item.Count());
  }
  // Set last, because the first loop passes the old numbering to the conversion.
  numbering_ = ExtentNumbering::DestinationVolume;
}

// An insertion sort that joins neighbours as it goes, so fork order is lost and positions taken
// earlier no longer hold. (10, 5), (15, 5), (3, 2) first becomes (10, 10), (3, 2) and then (3, 2),
// (10, 10). Joining moves blocks between items, so totalBlocks_ does not change.
void ExtentsDescriptorArray::SortAndMerge() {
  uint32_t i = 1;
  while (i < extentCount_) {
    ExtentDescriptorAndTypePair& current = Item(i);
    const uint32_t start = current.Start();
    ExtentDescriptorAndTypePair& before = Item(i - 1);
    if (start >= before.Start()) {
      if (static_cast<uint64_t>(before.Start()) + before.Count() == start) {
        // The joined extent keeps the type of the lower one. i stays, since the next item has
        // moved into its slot.
        before.Set(before.Start(), before.Count() + current.Count());
        items_.Remove(i);
        --extentCount_;
      } else {
        ++i;
      }
      continue;
    }
    // Items 0 .. i - 1 are sorted: the place is found by halving, and equal
    // starts keep their order.
    uint32_t low = 0;
    uint32_t high = i;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      if (Item(middle).Start() < start)
        low = middle + 1;
      else
        high = middle;
    }
    if (low > 0) {
      ExtentDescriptorAndTypePair& previous = Item(low - 1);
      if (static_cast<uint64_t>(previous.Start()) + previous.Count() == start) {
        previous.Set(previous.Start(), previous.Count() + current.Count());
        items_.Remove(i);
        --extentCount_;
        continue;
      }
    }
    // A copy, because current refers to a slot whose content shifts with the insertion. The old
    // item then sits at i + 1, and extentCount_ is unchanged once it is removed.
    const ExtentDescriptorAndTypePair moved = current;
    items_.Insert(low, moved);
    items_.Remove(i + 1);
    ++i;
  }
}

}  // namespace hfsplus
}  // namespace resizer
