// Where free space lies in an MBR layout and how new primary and logical
// partitions (with their extended boot records) are placed into it.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace Mbr {

namespace {

const SectorRange kNoRange(0, 0);

}  // namespace

Partitions::GapIndex::GapIndex(const Partitions& set) {
  const EntryList& entries = set.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i == 0 || e.IsLink()) tables.emplace(e.GetStart(), &e);
    if (i == 0) continue;
    if (e.IsUsed()) used.emplace(e.GetStart(), &e);
    if (e.IsData()) {
      dataAt.emplace(e.GetStart(), &e);
      dataEnding.emplace(e.GetEnd(), &e);
    }
  }
}

SectorRange Partitions::GapIndex::ContainerBounds(const Partitions& set, const Entry& entry) const {
  const uint64_t disk = set.GetLastSector() + 1;
  if (entry.GetTableSector() == 0) return SectorRange(0, disk);
  const auto container = tables.find(entry.GetTableSector());
  if (container == tables.end() || container->second == &set.Entries().front()) return SectorRange(0, disk);
  return SectorRange(container->second->GetStart(), container->second->GetEnd());
}

std::vector<SectorRange> Partitions::FreeGaps() const {
  std::vector<SectorRange> gaps;
  if (entries_.empty()) return gaps;
  // What the layout holds: every data entry's sectors and every table
  // sector; an extended partition's own count holds nothing. Entries of a
  // hostile table may overlap or run past the disk, so the walk goes by
  // start over the ranges, not over neighbours in the list.
  // The room between an EBR and its own logical partition is held too: a
  // partition made there would stand between the two, and other tools
  // (parted) refuse such a chain.
  std::map<uint64_t, uint64_t> logicalOf;
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.IsData() || e.GetTableSector() == 0 || e.GetStart() <= e.GetTableSector()) continue;
    const auto known = logicalOf.find(e.GetTableSector());
    if (known == logicalOf.end() || e.GetStart() < known->second) logicalOf[e.GetTableSector()] = e.GetStart();
  }
  std::vector<SectorRange> held;
  held.reserve(entries_.size());
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.IsLink()) {
      const auto logical = logicalOf.find(e.GetStart());
      held.emplace_back(e.GetStart(), logical != logicalOf.end() ? logical->second : e.GetStart() + 1);
    } else if (e.IsData() && e.GetCount() != 0) {
      held.push_back(e.GetRange());
    }
  }
  std::sort(held.begin(), held.end(), [](const SectorRange& a, const SectorRange& b) { return a.begin < b.begin; });
  const uint64_t disk = GetLastSector() + 1;
  uint64_t next = 1;  // sector 0 is the MBR
  for (const SectorRange& range : held) {
    if (next >= disk) break;
    if (range.begin > next) gaps.emplace_back(next, std::min<uint64_t>(range.begin, disk));
    next = std::max<uint64_t>(next, range.end);
  }
  if (next < disk) gaps.emplace_back(next, disk);
  // A gap that reaches across an edge of an extended partition is cut there,
  // so a free space tells by itself whether what it holds is logical.
  const std::vector<SectorRange> extended = ExtendedRanges();
  if (extended.empty()) return gaps;
  std::vector<uint64_t> edges;
  for (const SectorRange& range : extended) {
    edges.push_back(range.begin);
    edges.push_back(range.end);
  }
  std::sort(edges.begin(), edges.end());
  std::vector<SectorRange> cut;
  cut.reserve(gaps.size() + edges.size());
  for (const SectorRange& gap : gaps) {
    uint64_t begin = gap.begin;
    for (auto edge = std::upper_bound(edges.begin(), edges.end(), begin); edge != edges.end() && *edge < gap.end;
         ++edge) {
      cut.emplace_back(begin, *edge);
      begin = *edge;
    }
    cut.emplace_back(begin, gap.end);
  }
  return cut;
}

std::vector<SectorRange> Partitions::ExtendedRanges() const {
  std::vector<SectorRange> ranges;
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.IsLink() && e.IsInMbr() && e.GetCount() != 0) ranges.push_back(e.GetRange());
  }
  return ranges;
}

bool Partitions::InExtended(uint64_t sector) const {
  for (const SectorRange& range : ExtendedRanges())
    if (range.begin <= sector && sector < range.end) return true;
  return false;
}

SectorRange Partitions::FreeGapAt(uint64_t sector) const {
  for (const SectorRange& gap : FreeGaps())
    if (gap.begin <= sector && sector < gap.end) return gap;
  return kNoRange;
}

SectorRange Partitions::ClipForCreation(SectorRange gap) const {
  if (gap.IsEmpty()) return kNoRange;
  const uint64_t reserve = 0x100000 / std::max<uint32_t>(GetSectorSize(), 1);
  const uint64_t disk = GetLastSector() + 1;
  // The last 1 MiB of the disk is never given to a new partition.
  const uint64_t limit = disk > reserve ? disk - reserve : 0;
  const uint64_t begin = std::max<uint64_t>(gap.begin, 1);
  const uint64_t end = std::min<uint64_t>(gap.end, limit);
  if (begin >= end) return kNoRange;
  return SectorRange(begin, end);
}

SectorRange Partitions::GetCreationBounds(uint64_t sector) const { return ClipForCreation(FreeGapAt(sector)); }

bool Partitions::MakeFreeSpaceEntry(uint64_t sector, Entry& record) const {
  const SectorRange bounds = GetCreationBounds(sector);
  if (bounds.IsEmpty() || IsGapUnusable(bounds)) return false;
  const uint64_t count = std::min<uint64_t>(bounds.end - bounds.begin, 0xFFFFFFFFull);
  record = Entry(const_cast<Partitions*>(this), bounds.begin, count);
  record.SetInMbrField(!InExtended(bounds.begin));
  return true;
}

std::vector<Entry> Partitions::ListEntries() const {
  std::vector<Entry> list;
  if (entries_.empty()) return list;
  const GapIndex index(*this);
  const std::vector<SectorRange> gaps = FreeGaps();
  const std::vector<SectorRange> extended = ExtendedRanges();
  size_t gap = 0;
  // Each gap goes in front of the first entry at or after its end, as the
  // layout reads on disk.
  const auto addGap = [&](const SectorRange& raw) {
    const SectorRange bounds = ClipForCreation(raw);
    if (bounds.IsEmpty() || IsGapUnusable(bounds, index)) return;
    const uint64_t count = std::min<uint64_t>(bounds.end - bounds.begin, 0xFFFFFFFFull);
    Entry record(const_cast<Partitions*>(this), bounds.begin, count);
    // A free space outside every extended partition takes a primary entry;
    // one inside takes only logical ones.
    const bool inside = std::any_of(extended.begin(), extended.end(), [&](const SectorRange& range) {
      return range.begin <= bounds.begin && bounds.begin < range.end;
    });
    record.SetInMbrField(!inside);
    list.push_back(std::move(record));
  };
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    while (gap < gaps.size() && gaps[gap].end <= entry.GetStart()) addGap(gaps[gap++]);
    if (!entry.HasTable()) list.push_back(entry);
  }
  while (gap < gaps.size()) addGap(gaps[gap++]);
  return list;
}

Entry Partitions::CreateEntry(uint64_t start, uint64_t size, bool primary, uint32_t type,
                              const WiseObject<PSAlignerFactory>& factory) {
  return primary ? CreatePrimary(start, size, type, factory) : CreateLogical(start, size, type, factory);
}

void Partitions::CheckOnDisk(uint64_t start, uint64_t size) const {
  // An entry read past the disk's end stays as it is; no edit moves or
  // makes one there. A request that merely runs long is fitted instead.
  if (!PS::LiesOnDisk(start, size, GetLastSector())) throw Error(PS::MakeOutsideDisk(COMMON_LINE_TAG));
}

Entry Partitions::CreatePrimary(uint64_t start, uint64_t size, uint32_t type,
                                const WiseObject<PSAlignerFactory>& factory) {
  CheckOnDisk(start, 1);
  // A primary entry over sectors of the extended partition would make two
  // partitions of the same bytes.
  if (InExtended(start)) Error::Throw(COMMON_LINE_TAG, Codes::kPrimaryInExtended);
  SectorRange request(start, start + size);
  if (type == kTypeGptProtective) {
    // A protective entry covers its free space to the disk's last sector,
    // unaligned and without the tail kept back from new partitions: a GPT
    // reader takes any other size for a damaged or foreign table.
    const SectorRange gap = FreeGapAt(start);
    if (gap.IsEmpty()) Error::Throw(COMMON_LINE_TAG, Codes::kNoSpace);
    request.end = std::min<uint64_t>({request.end, gap.end, request.begin + 0xFFFFFFFFull});
  } else if (!AlignAfter(factory, request, true, SectorRange(), WiseObject<PSAlignerFactory>())) {
    Error::Throw(COMMON_LINE_TAG, Codes::kNoSpace);
  }
  CheckOnDisk(request.begin, request.end - request.begin);
  for (const SectorRange& range : ExtendedRanges())
    if (request.begin < range.end && range.begin < request.end)
      Error::Throw(COMMON_LINE_TAG, Codes::kPrimaryInExtended);
  Entry entry(this, request.begin, request.end - request.begin);
  entry.SetInMbr(true);
  entry.SetRelativeStart(static_cast<uint32_t>(request.begin));
  entry.SetType(type);
  PlaceEntry(GetRoot(), entry, -1);
  return *InsertSorted(entry);
}

Entry Partitions::CreateLogical(uint64_t start, uint64_t size, uint32_t type,
                                const WiseObject<PSAlignerFactory>& factory) {
  CheckOnDisk(start, 1);
  const auto lastLink = std::find_if(entries_.rbegin(), entries_.rend(), [](const Entry& e) { return e.IsLink(); });
  WiseObject<PSAlignerFactory> detected;
  if (lastLink != entries_.rend()) detected = DetectFactory(lastLink->GetRange());
  // The EBR's room is one unit of its aligner in front of the request: under
  // the 1 MiB policy a chain on other size steps gives way for the EBR too,
  // or the logical partition would be fitted into a room one 1 MiB step
  // short. A chain on cylinders keeps them.
  if (detected && dynamic_cast<const WholeMiBAlignerFactory*>(factory.get()) &&
      !dynamic_cast<const NormalAlignerFactory*>(detected.get()))
    detected = WiseObject<PSAlignerFactory>();
  const WiseObject<PSAlignerFactory> ebrFactory = detected ? detected : factory;

  const SectorRange request(start, start + size);
  SectorRange ebr;
  if (!AlignForEbr(ebrFactory, request, ebr)) Error::Throw(COMMON_LINE_TAG, Codes::kNoSpace);
  SectorRange fitted = request;
  if (!AlignAfter(factory, fitted, false, ebr, detected)) Error::Throw(COMMON_LINE_TAG, Codes::kNoSpace);
  CheckOnDisk(ebr.begin, fitted.end - ebr.begin);
  const uint64_t sector = ebr.begin;
  const uint64_t ls = fitted.begin;
  const uint64_t le = fitted.end;
  const uint32_t linkSize = static_cast<uint32_t>(le - sector);
  // The extended partition as it will be once the entry is made holds no
  // primary entry: a logical partition beyond it that cannot be reached
  // without taking one in is refused.
  const auto refuseOverPrimary = [&](uint64_t begin, uint64_t end) {
    for (size_t i = 1; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.IsData() && e.IsInMbr() && e.GetCount() != 0 && e.GetStart() < end && begin < e.GetEnd())
        Error::Throw(COMMON_LINE_TAG, Codes::kExtendedOverPrimary);
    }
  };
  // A new top-level extended entry at the EBR's sector holding the new
  // logical partition in its first slot.
  auto newTopLevel = [&](uint64_t count, Entry& logical) {
    Entry ext(this, sector, count);
    ext.SetType(kTypeExtendedChs);
    ext.SetInMbr(true);
    ext.SetRelativeStart(static_cast<uint32_t>(sector));
    ext.SetExtendedBase(sector);
    ext.SetTable(NewTableImage());
    logical = Entry(this, sector, ls, le - ls, type, sector);
    PlaceEntry(ext, logical, 0);
    return ext;
  };

  auto next = FindLowerBound(sector);
  while (next != entries_.end() && !next->IsLink()) ++next;

  if (next == entries_.end() && lastLink == entries_.rend()) {
    // The disk's first logical partition: a new top-level extended one.
    refuseOverPrimary(sector, le);
    Entry logical;
    Entry ext = newTopLevel(le - sector, logical);
    PlaceEntry(GetRoot(), ext, -1);
    InsertSorted(ext);
    return *InsertSorted(logical);
  }

  if (next == entries_.end()) {
    // After the chain's last EBR.
    Entry& last = *lastLink;
    const uint64_t base = last.GetExtendedBase();
    refuseOverPrimary(base, le);
    Entry link(last);
    link.SetStart(sector);
    link.SetCount(linkSize);
    link.SetRelativeStart(static_cast<uint32_t>(sector - base));
    link.SetInMbr(false);
    PlaceEntry(last, link, -1);
    Entry empty;
    PlaceEntry(link, empty, 1);
    ClearSlot(link, 2);
    ClearSlot(link, 3);
    link.SetModified(true);
    Entry logical(this, sector, ls, le - ls, type, base);
    PlaceEntry(link, logical, 0);
    const auto top = std::find_if(entries_.begin() + 1, entries_.end(),
                                  [&](const Entry& e) { return e.IsLink() && e.IsInMbr() && e.GetStart() == base; });
    if (top != entries_.end()) {
      // It grows to take the new logical partition in and never shrinks: a
      // new EBR in the room between the last EBR and its own logical
      // partition must not leave that partition outside.
      top->SetCount(static_cast<uint32_t>(std::max<uint64_t>(le, top->GetEnd()) - top->GetStart()));
      top->SetModified(true);
      PlaceEntry(GetRoot(), *top, top->GetSlot());
    }
    InsertSorted(link);
    return *InsertSorted(logical);
  }

  if (next->IsInMbr()) {
    // In front of the chain: the new EBR becomes the top-level one.
    const uint64_t chainEnd = ChainEnd(*next);
    refuseOverPrimary(sector, chainEnd);
    Entry logical;
    Entry ext = newTopLevel(chainEnd - sector, logical);
    PlaceEntry(GetRoot(), ext, next->GetSlot());
    Rebase(next, sector);
    next->SetCount(static_cast<uint32_t>(ChainEnd(*next) - next->GetStart()));
    PlaceEntry(ext, *next, 1);
    InsertSorted(ext);
    return *InsertSorted(logical);
  }

  // Between two EBRs of the chain.
  const auto parent = FindContainer(*next);
  if (parent == entries_.end()) Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, u"An internal error.");
  const uint64_t base = parent->GetExtendedBase();
  Entry link(*parent);
  link.SetStart(sector);
  link.SetCount(linkSize);
  link.SetRelativeStart(static_cast<uint32_t>(sector - base));
  link.SetInMbr(false);
  link.SetNumbers(PartitionNumbers{});
  PlaceEntry(*parent, link, next->GetSlot());
  PlaceEntry(link, *next, 1);
  ClearSlot(link, 2);
  ClearSlot(link, 3);
  link.SetModified(true);
  Entry logical(this, sector, ls, le - ls, type, base);
  PlaceEntry(link, logical, 0);
  InsertSorted(link);
  return *InsertSorted(logical);
}

}  // namespace Mbr
}  // namespace Fdisk
