// Edits of the EBR chain: removal, moves and attribute changes.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/mbr/mbr_partitions.h"

namespace Fdisk {
namespace Mbr {

// The first entry stands for the MBR itself, so it is refused like an unknown start; callers can
// edit the result without checking for the root.
Partitions::iterator Partitions::FindDataOrThrow(uint64_t start) {
  const auto it = FindByStart(start);
  if (it == entries_.end() || it == entries_.begin()) Error::Throw(COMMON_LINE_TAG, Codes::kVolumeNotFound);
  return it;
}

// The slot is cleared before the erase, while both iterators are still valid. This can leave an
// EBR with nothing in it, so the callers here run NormalizeChain straight afterwards.
void Partitions::RemoveEntry(uint64_t start) {
  const auto it = FindDataOrThrow(start);
  const auto container = FindContainer(*it);
  if (container != entries_.end()) ClearSlot(*container, it->GetSlot());
  entries_.erase(it);
}

void Partitions::DeleteEntry(uint64_t start) {
  RemoveEntry(start);
  NormalizeChain();
}

void Partitions::NormalizeChain() {
  // Index walk: a removal shifts the next link into the current position.
  // Every pass either removes one entry or moves on, so the walk ends.
  size_t i = 1;
  while (i < entries_.size()) {
    if (entries_[i].IsLink() && IsEmptyContainer(entries_[i])) {
      // The iterator is made from the index on each pass because the erase inside invalidates
      // older ones.
      RemoveEmptyContainer(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

// Takes one empty EBR out and joins the chain around it. An EBR inside the chain hands its child
// link to its parent; the first EBR, listed in the MBR, hands the extended partition itself to the
// child.
void Partitions::RemoveEmptyContainer(iterator container) {
  // The erase destroys the entry, but its start, slot and extended base are still needed below.
  const Entry removed(*container);
  entries_.erase(container);
  // Erasing shifts the entries behind it, so owners are put right before any lookup or write.
  RepointOwners();
  auto child = FindInTable(removed.GetStart(), -1);
  // Only a link can be left in an empty EBR.
  if (child != entries_.end() && !child->IsLink()) child = entries_.end();

  if (!removed.IsInMbr()) {
    auto parent = FindContainer(removed);
    if (parent == entries_.end()) return;
    // In a chain A, B, C with B emptied, C's link goes into the slot of A that pointed to B. The
    // chain still ends where it did, so the extended partition keeps its size.
    if (child != entries_.end()) {
      child->SetTableSector(parent->GetStart());
      PlaceEntry(*parent, *child, removed.GetSlot());
      return;
    }
    ClearSlot(*parent, removed.GetSlot());
    // The last EBR is gone, so the extended partition in the MBR shrinks to the new chain end.
    // With a start of 2048 and an end of 206848 its count becomes 204800, capped at what the
    // 32-bit field holds.
    const auto top = std::find_if(entries_.begin() + 1, entries_.end(), [&](const Entry& e) {
      return e.IsLink() && e.IsInMbr() && e.GetStart() == removed.GetExtendedBase();
    });
    if (top != entries_.end()) {
      const uint64_t end = ChainEnd(*top);
      top->SetCount(static_cast<uint32_t>(std::min<uint64_t>(end - top->GetStart(), 0xFFFFFFFFull)));
      PlaceEntry(GetRoot(), *top, top->GetSlot());
    }
    return;
  }

  if (child != entries_.end()) {
    // The end is measured while the child still belongs to the old chain. Only the start moves up:
    // a child at 206848 with the end at 411648 gets a count of 204800.
    const uint64_t end = ChainEnd(removed);
    child->SetTableSector(0);
    child->SetCount(static_cast<uint32_t>(std::min<uint64_t>(end - child->GetStart(), 0xFFFFFFFFull)));
    // The chain's base moves to the child first, so the MBR gets the child's
    // final bytes (relative start = absolute start, MBR type form).
    Rebase(child, child->GetStart());
    PlaceEntry(GetRoot(), *child, removed.GetSlot());
  } else {
    // No link is left, so the extended partition disappears and its MBR slot becomes free.
    ClearSlot(GetRoot(), removed.GetSlot());
  }
  GetRoot().SetModified(true);
  imageModified_ = 1;
}

// The old entry is removed first so that its own sectors are free for the new place, which may
// overlap them. Alignment can shift the start, so the attributes are reapplied at the start
// CreateEntry returned, and `range` reports the final position.
Entry Partitions::MoveEntry(uint64_t oldStart, SectorRange& range, const WiseObject<PSAlignerFactory>& factory) {
  const Entry old(*FindDataOrThrow(oldStart));
  RemoveEntry(oldStart);
  NormalizeChain();
  Entry placed = CreateEntry(range.begin, range.end - range.begin, old.IsInMbr(), old.GetType(), factory);
  if (old.GetHiddenMode() != HiddenMode::kNone) placed = SetHiddenMode(placed.GetStart(), old.GetHiddenMode()).second;
  if (old.IsActive()) placed = SetActive(placed.GetStart(), true).second;
  range = placed.GetRange();
  return placed;
}

// Converts by removing the entry and creating it again on the other side; an entry already of the
// wanted kind comes back with false. A `keep` of 0 lets the boundaries move, any other value
// passes the old range on as it is.
std::pair<bool, Entry> Partitions::SetPrimary(uint64_t start, bool primary, uint8_t keep,
                                              const WiseObject<PSAlignerFactory>& factory) {
  const auto it = FindDataOrThrow(start);
  if (it->IsInMbr() == primary) return {false, *it};
  const Entry old(*it);
  Entry created;
  if (primary) {
    // Looked up before the removal, since NormalizeChain may drop this EBR. Without a container
    // `ebr` equals the partition's start and nothing is added.
    const auto container = FindContainer(old);
    const uint64_t ebr = container != entries_.end() ? container->GetStart() : old.GetStart();
    RemoveEntry(start);
    NormalizeChain();
    uint64_t first = old.GetStart();
    uint64_t count = old.GetCount();
    if (keep == 0) {
      // The EBR sector and the gap before the partition join it.
      count += first - ebr;
      first = ebr;
    }
    created = CreatePrimary(first, count, old.GetType(), factory);
    if (old.GetHiddenMode() != HiddenMode::kNone) {
      try {
        created = SetHiddenMode(created.GetStart(), old.GetHiddenMode()).second;
      } catch (const Mbr::Error& error) {
        // A primary that cannot be hidden stays visible and the conversion stands; other errors go
        // on to the caller.
        if (error.Code() != Codes::kCannotHide) throw;
      }
    }
  } else {
    SectorRange range = old.GetRange();
    RemoveEntry(start);
    NormalizeChain();
    // The range is aligned as a whole first, then fitted again inside that result behind its first
    // sector, which leaves room for the EBR. If either step fails, the old range is used
    // unchanged.
    if (keep == 0 && !range.IsEmpty()) {
      SectorRange first = range;
      if (AlignWithFactory(factory, first)) {
        SectorRange second = range;
        if (AlignAfter(factory, second, false, first, WiseObject<PSAlignerFactory>())) range = second;
      }
    }
    created = CreateLogical(range.begin, range.end - range.begin, old.GetType(), factory);
    if (old.GetHiddenMode() != HiddenMode::kNone)
      created = SetHiddenMode(created.GetStart(), old.GetHiddenMode()).second;
  }
  return {true, created};
}

bool Partitions::SetType(uint64_t start, uint32_t type) {
  const auto it = FindDataOrThrow(start);
  // A type byte that is itself a hidden FAT or NTFS type is taken as the
  // table reader takes it, the visible type hidden: the same entry then
  // reads the same before the table is written and after.
  DecodedType decoded{type, HiddenMode::kNone};
  // Larger values do not fit the one-byte type field, so they are not decoded.
  if (type <= 0xFF) {
    EntryBytes probe{};
    probe[kEntryType] = static_cast<uint8_t>(type);
    decoded = DecodeType(probe, 0);
  }
  if (decoded.mode != HiddenMode::kNone) {
    it->SetType(decoded.type);
    it->SetHiddenMode(decoded.mode);
    // A hidden type rewrites the slot even if nothing changed. A visible type writes only on a
    // change and leaves the entry's present hidden mode alone.
    PlaceInParent(*it);
  } else if (it->GetType() != type) {
    it->SetType(type);
    PlaceInParent(*it);
  }
  return true;
}

// Applies to entries in the MBR only; a logical partition, or a flag already as asked, returns
// false with nothing written.
std::pair<bool, Entry> Partitions::SetActive(uint64_t start, bool active) {
  const auto it = FindDataOrThrow(start);
  if (!it->IsInMbr() || it->IsActive() == active) return {false, *it};
  it->SetActiveFlag(active);
  PlaceInParent(*it);
  if (active) {
    // Setting the flag clears it on the other MBR entries, so at most one stays active. Clearing
    // it touches no other entry.
    for (auto other = entries_.begin() + 1; other != entries_.end(); ++other) {
      if (other == it || !other->IsInMbr() || !other->IsActive()) continue;
      other->SetActiveFlag(false);
      PlaceInParent(*other);
    }
  }
  return {true, *it};
}

std::pair<bool, Entry> Partitions::SetHiddenMode(uint64_t start, HiddenMode mode) {
  const auto it = FindDataOrThrow(start);
  if (it->GetHiddenMode() == mode) return {false, *it};
  it->SetHiddenMode(mode);
  PlaceInParent(*it);
  return {true, *it};
}

// Moves an entry within its own table only, and reports errors by return value where its
// neighbours throw. The checks come before the first write, so a refusal leaves the table as it
// was.
Common::Error Partitions::MoveToSlot(uint64_t start, int32_t slot) {
  const auto it = FindByStart(start);
  if (it == entries_.end() || it == entries_.begin()) return MakeError(COMMON_LINE_TAG, Codes::kVolumeNotFound);
  const auto container = FindContainer(*it);
  if (container == entries_.end() || slot < 0 || slot >= static_cast<int32_t>(kSlotCount))
    return MakeError(COMMON_LINE_TAG, Codes::kSlotsInUse);
  const TableImage& table = container->EnsureTable();
  const EntryBytes taken = GetEntry(table, static_cast<uint32_t>(slot));
  // A nonzero type or start marks the slot as taken, which includes the slot the entry already
  // holds.
  if (taken[kEntryType] != 0 || GetEntryStart(taken) != 0) return MakeError(COMMON_LINE_TAG, Codes::kSlotsInUse);
  // Cleared first, while GetSlot still names the old slot.
  ClearSlot(*container, it->GetSlot());
  PlaceEntry(*container, *it, slot);
  return Common::Error();
}

}  // namespace Mbr
}  // namespace Fdisk
