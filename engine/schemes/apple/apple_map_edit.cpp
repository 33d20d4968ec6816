// The edits of the Apple map's entry list. Each keeps the list a gap-free
// cover of the disk: free space is split, merged and given back as
// "Apple_Free" entries. A throwing edit may leave the list half changed;
// callers edit a clone.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/line_tag.h"
#include "engine/schemes/apple/apple_map.h"

namespace Fdisk {
namespace ApplePT {

namespace {

// Marks a failed lookup. Test for it before doing arithmetic on a result, because kNone + 1 wraps
// to 0.
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr uint64_t kFreeEntryLimit = 0x8000000;
constexpr uint64_t kSmallDiskBytes = 0x3FFFFFFF;

using Entries = ApplePartitionsBase::Entries;

bool Fits32(uint64_t begin, uint64_t end) { return begin <= UINT32_MAX && end <= UINT32_MAX; }

// List order is not disk order, since the edits append new pieces at the end. Neighbours on the
// disk are therefore found by matching sectors, not by stepping one index up or down.
size_t FindStart(const Entries& entries, uint64_t start) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].start == start) return i;
  return kNone;
}

size_t FindEnd(const Entries& entries, uint64_t end) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].End() == end) return i;
  return kNone;
}

// The first free entry at or after `from` that holds [begin, end).
size_t FindFreeContainer(const Entries& entries, uint64_t begin, uint64_t end, size_t from = 0) {
  // Entries hold 32-bit fields, so a wider range is reported as having no container here, before a
  // caller's SetExtent could cut it short.
  if (!Fits32(begin, end)) return kNone;
  for (size_t i = from; i < entries.size(); ++i) {
    const ApplePartitionEntry& e = entries[i];
    if (e.IsFree() && e.start <= begin && e.End() >= end) return i;
  }
  return kNone;
}

bool Overlaps(const ApplePartitionEntry& e, uint64_t begin, uint64_t end) {
  const bool equal = e.start == begin && e.End() == end;
  return !equal && e.start < end && begin < e.End();
}

bool IsFreeAt(const Entries& entries, size_t i) { return i != kNone && entries[i].IsFree(); }

// The data region follows the extent: readers refuse an entry whose data
// region does not cover the whole partition.
void SetExtent(ApplePartitionEntry& entry, uint64_t begin, uint64_t end) {
  // The casts drop high bits silently: begin and end - begin must both fit 32 bits, and begin must
  // not lie past end, or the count wraps.
  entry.start = static_cast<uint32_t>(begin);
  entry.count = static_cast<uint32_t>(end - begin);
  entry.dataCount = entry.count;
}

ApplePartitionEntry FreePiece(const ApplePartitionEntry& from, uint64_t begin, uint64_t end) {
  // Starting from a copy carries over the fields that are not set here; the type and extent are
  // replaced before Normalise sees the piece.
  ApplePartitionEntry piece = from;
  CopyTypeName(piece.type, kFreeType);
  SetExtent(piece, begin, end);
  ApplePartitionsBase::Normalise(piece);
  return piece;
}

// Erases the marked indexes, highest first, so the others stay valid.
void EraseAll(Entries& entries, std::vector<size_t> gone) {
  std::sort(gone.begin(), gone.end());
  // An index listed twice would otherwise erase a second entry, the one that slid into the freed
  // place.
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  for (auto it = gone.rbegin(); it != gone.rend(); ++it)
    if (*it != kNone) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*it));
}

}  // namespace

Entries ApplePartitionsSafe::GetStoredEntries() const {
  const WiseObject<SimpleDisk> disk = LockDisk();
  if (DiskBytes() <= kSmallDiskBytes) return GetEntries();
  // The limit is in bytes and the counts are in sectors: with 512-byte sectors, 0x8000000 / 512
  // leaves out free entries of up to 262144 sectors. The stored list can then have gaps, while the
  // list in memory keeps these entries.
  const uint64_t smallFree = kFreeEntryLimit / disk->GetSectorSize();
  Entries stored;
  for (const ApplePartitionEntry& e : GetEntries())
    if (!(e.IsFree() && e.count <= smallFree)) stored.push_back(e);
  return stored;
}

ApplePartitionEntry& ApplePartitionsSafe::FindByStart(uint64_t start) {
  // The reference returned below points into the live list, so do not hold it across an edit that
  // adds or erases entries.
  const size_t i = FindStart(GetEntries(), start);
  if (i == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  return MutableEntries()[i];
}

std::unique_ptr<ApplePartitionsBase> ApplePartitionsSafe::Clone() const {
  return std::unique_ptr<ApplePartitionsBase>(new ApplePartitionsSafe(*this));
}

void ApplePartitionsSafe::AddEntry(const ApplePartitionEntry& entry) {
  // With a capacity of 10, a list of 8 passes the check below and may grow to 10, while a list of
  // 9 is refused.
  Entries& entries = MutableEntries();
  // Refused before anything changes: the entry and a trailing free piece
  // must both still fit the map area.
  if (entries.size() + 1 >= GetCapacity()) Error::Throw(COMMON_LINE_TAG, Codes::kEntryOverrun);
  const uint64_t begin = entry.start;
  const uint64_t end = entry.End();
  const size_t f = FindFreeContainer(entries, begin, end);
  if (f == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  // A second free entry holding the same sectors means the list overlaps itself, and carving only
  // one of them would leave the other claiming used space.
  if (FindFreeContainer(entries, begin, end, f + 1) != kNone) Error::Throw(COMMON_LINE_TAG, Codes::kEntriesCrossed);
  // A copy is needed because slot f is overwritten or shortened below, yet the trailing piece
  // still depends on the old end. Adding [120, 150) to free [100, 200) leaves [100, 120) in slot f
  // and appends [120, 150) and [150, 200).
  const ApplePartitionEntry old = entries[f];
  if (begin == old.start) {
    entries[f] = entry;
  } else {
    SetExtent(entries[f], old.start, begin);
    Normalise(entries[f]);
    entries.push_back(entry);
  }
  if (old.End() > end) entries.push_back(FreePiece(old, end, old.End()));
  MarkChanged();
}

void ApplePartitionsSafe::RemoveEntry(uint64_t start) {
  Entries& entries = MutableEntries();
  size_t e = FindStart(entries, start);
  if (e == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  uint64_t end = entries[e].End();
  const size_t next = FindStart(entries, end);
  // An entry with a count of 0 ends where it starts and can find itself as its own neighbour; the
  // next != e test stops it from being merged with itself.
  if (IsFreeAt(entries, next) && next != e) {
    end = entries[next].End();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(next));
    // Erasing a lower index shifts the removed entry down by one.
    if (next < e) --e;
  }
  // The free space behind was already taken into end, so one extension covers both merges: with
  // free [64, 100) before and free [150, 200) after, removing [100, 150) leaves a single free [64,
  // 200).
  const size_t previous = FindEnd(entries, entries[e].start);
  if (IsFreeAt(entries, previous) && previous != e) {
    SetExtent(entries[previous], entries[previous].start, end);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(e));
  } else {
    ApplePartitionEntry& freed = entries[e];
    CopyTypeName(freed.type, kFreeType);
    SetExtent(freed, freed.start, end);
    Normalise(freed);
  }
  MarkChanged();
}

void ApplePartitionsSafe::ChangeEntry(uint64_t oldStart, uint64_t start, uint64_t count) {
  Entries& entries = MutableEntries();
  const size_t e = FindStart(entries, oldStart);
  if (e == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  const uint64_t end = start + count;
  const ApplePartitionEntry old = entries[e];
  const size_t p = FindEnd(entries, old.start);
  const size_t n = FindStart(entries, old.End());
  const bool freeP = IsFreeAt(entries, p) && p != e;
  const bool freeN = IsFreeAt(entries, n) && n != e;
  // The window [low, high) is the entry plus its free neighbours. Inside it the entry can grow,
  // shrink or slide by moving borders alone; with no free neighbour it is just the old extent.
  const uint64_t low = freeP ? entries[p].start : old.start;
  const uint64_t high = freeN ? entries[n].End() : old.End();

  if (low <= start && end <= high && Fits32(start, end)) {
    // With free [100, 200) and [300, 400) around an entry [200, 300), a change to start 150 and
    // count 100 gives [100, 150), [150, 250) and [250, 400). A neighbour squeezed to a count of 0
    // is dropped, and where there is no free neighbour the sectors given up become a new free
    // piece.
    SetExtent(entries[e], start, end);
    std::vector<size_t> gone;
    std::vector<ApplePartitionEntry> added;
    if (freeP) {
      SetExtent(entries[p], entries[p].start, start);
      if (entries[p].count == 0) gone.push_back(p);
    } else if (start > old.start) {
      added.push_back(FreePiece(old, old.start, start));
    }
    if (freeN) {
      SetExtent(entries[n], end, entries[n].End());
      if (entries[n].count == 0) gone.push_back(n);
    } else if (end < old.End()) {
      added.push_back(FreePiece(old, end, old.End()));
    }
    // Indexes stay fixed until this point. Appending or erasing earlier would make p, n and e
    // unreliable.
    EraseAll(entries, gone);
    entries.insert(entries.end(), added.begin(), added.end());
    MarkChanged();
    return;
  }

  // Here the new extent leaves the window, so it needs a free entry elsewhere. That entry cannot
  // be p or n, as a range inside either would have been handled above.
  const size_t f = FindFreeContainer(entries, start, end);
  if (f == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kNoRegion);
  for (size_t i = 0; i < entries.size(); ++i)
    if (i != f && Overlaps(entries[i], start, end)) Error::Throw(COMMON_LINE_TAG, Codes::kEntriesCrossed);
  const ApplePartitionEntry target = entries[f];
  SetExtent(entries[e], start, end);
  // The target is consumed whole; what is left on either side of the new extent comes back as new
  // free pieces below.
  std::vector<size_t> gone{f};
  std::vector<ApplePartitionEntry> added;
  // The vacated extent joins its free neighbours. If both are free, the previous one grows up to
  // high and the next one is erased, so no two free entries are left side by side there.
  if (freeP) {
    SetExtent(entries[p], entries[p].start, high);
    Normalise(entries[p]);
    if (freeN) gone.push_back(n);
  } else if (freeN) {
    SetExtent(entries[n], old.start, high);
    Normalise(entries[n]);
  } else {
    added.push_back(FreePiece(old, old.start, old.End()));
  }
  if (start > target.start) added.push_back(FreePiece(target, target.start, start));
  if (target.End() > end) added.push_back(FreePiece(target, end, target.End()));
  EraseAll(entries, gone);
  entries.insert(entries.end(), added.begin(), added.end());
  MarkChanged();
}

void ApplePartitionsSafe::MoveEntry(uint64_t start, uint32_t position) {
  Entries& entries = MutableEntries();
  if (position == 0) Error::Throw(COMMON_LINE_TAG, Codes::kBadVolumeNumber);
  const size_t e = FindStart(entries, start);
  if (e == kNone) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  // A position past the end of the list after the removal is refused
  // rather than clamped.
  if (position > entries.size() - 1) Error::Throw(COMMON_LINE_TAG, Codes::kBadVolumeNumber);
  const ApplePartitionEntry moved = entries[e];
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(e));
  // The position counts in the list without the moved entry: in A, B, C, D, moving A to position 2
  // gives B, C, A, D, and position 3 puts it last.
  entries.insert(entries.begin() + position, moved);
  MarkChanged();
}

}  // namespace ApplePT
}  // namespace Fdisk
