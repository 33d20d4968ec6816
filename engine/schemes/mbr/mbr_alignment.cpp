// The alignment policy of an MBR layout and the aligner calls that placement
// goes through.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/mbr/mbr_partitions.h"

namespace Fdisk {
namespace Mbr {

// The empty preset keeps detection independent of preset_, the value DetectAlignment is itself
// working out.
WiseObject<PSAligner> Partitions::GetAligner(const WiseObject<PSAlignerFactory>& factory) const {
  const WiseObject<SimpleDisk> disk(disk_);
  return factory->CreateAligner(PS::Type::kMbr, *disk, WiseObject<PSAligner>());
}

// A given `other` supplies the preset and hides preset_; an empty one falls back to preset_, which
// is itself empty when DetectAlignment settled on no policy.
WiseObject<PSAligner> Partitions::GetAligner(const WiseObject<PSAlignerFactory>& factory,
                                             const WiseObject<PSAlignerFactory>& other) const {
  const WiseObject<PSAligner> preset = other ? GetAligner(other) : preset_;
  const WiseObject<SimpleDisk> disk(disk_);
  return factory->CreateAligner(PS::Type::kMbr, *disk, preset);
}

namespace {

// Built afresh wherever the 1 MiB policy is needed.
WiseObject<PSAlignerFactory> MakeMiBFactory() {
  return WiseObject<PSAlignerFactory>(new VistaAlignerFactory(kStandardVistaAlignmentTable));
}

WiseObject<PSAlignerFactory> MakeClassicFactory() {
  return WiseObject<PSAlignerFactory>(new NormalAlignerFactory());
}

}  // namespace

// This is the strict test: a policy matches only if aligning the range gives back exactly the same
// begin and end. Ranges are half-open, hence the + 1 on the last sector, and sector 0 stays out
// because it holds the MBR. The 1 MiB policy is tried first and wins when both match; an empty
// factory means neither did.
WiseObject<PSAlignerFactory> Partitions::DetectFactory(SectorRange range) const {
  const SectorRange disk(1, GetLastSector() + 1);
  for (const WiseObject<PSAlignerFactory>& factory : {MakeMiBFactory(), MakeClassicFactory()}) {
    const SectorRange aligned = GetAligner(factory)->Align(disk, range);
    if (!aligned.IsEmpty() && aligned.begin == range.begin && aligned.end == range.end) return factory;
  }
  return WiseObject<PSAlignerFactory>();
}

namespace {

// The end must match exactly, while the aligned start may lie less than 64 KiB above the real one.
// With 512-byte sectors the tolerance is 128: for a range starting at 2048 a fitted start of 2175
// passes and 2176 fails. A fitted start below the real one passes at any distance.
bool IsAlignedWithinTolerance(const PSAligner& aligner, SectorRange bounds, SectorRange range, uint32_t sectorSize) {
  // Without this check, empty bounds would give an area whose begin lies past its end.
  if (bounds.begin + 1 > bounds.end) return false;
  // The first sector of the bounds is held back for the container's own table.
  const SectorRange area(bounds.begin + 1, bounds.end);
  SectorRange fitted = range;
  aligner.AlignInPlace(area, fitted);
  // The max keeps a sector size of 0 from dividing by zero.
  const uint64_t tolerance = 0x10000 / std::max<uint32_t>(sectorSize, 1);
  return fitted.end == range.end && fitted.begin + 1 <= range.begin + tolerance;
}

}  // namespace

WiseObject<PSAlignerFactory> Partitions::DetectFactoryTolerant(SectorRange bounds, SectorRange range) const {
  const uint32_t sectorSize = GetSectorSize();
  for (const WiseObject<PSAlignerFactory>& factory : {MakeMiBFactory(), MakeClassicFactory()}) {
    if (IsAlignedWithinTolerance(*GetAligner(factory), bounds, range, sectorSize)) return factory;
  }
  return WiseObject<PSAlignerFactory>();
}

WiseObject<PSAlignerFactory> Partitions::GetEntryAlignerFactory(uint64_t start) const {
  const auto it = FindByStart(start);
  if (it == entries_.end()) return WiseObject<PSAlignerFactory>();
  return DetectFactoryTolerant(GetContainerBounds(*it), it->GetRange());
}

// The first data entry that fits a policy sets preset_, and each later one must fit it too. One
// misfit clears preset_ and ends the walk, so a mixed layout has no preset. Entries that fit
// neither policy before a preset is found are passed over and do not veto one.
void Partitions::DetectAlignment() {
  preset_ = WiseObject<PSAligner>();
  if (entries_.empty()) return;
  const uint32_t sectorSize = GetSectorSize();
  // Looked up once: a chain of many EBRs is read in one pass.
  const GapIndex index(*this);
  // Index 0 is the table's own root entry, not a partition.
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (!entry.IsData()) continue;
    if (preset_) {
      if (!IsAlignedWithinTolerance(*preset_, index.ContainerBounds(*this, entry), entry.GetRange(), sectorSize)) {
        preset_ = WiseObject<PSAligner>();
        return;
      }
      continue;
    }
    const auto first = index.dataAt.find(entry.GetStart());
    const Entry& found =
        entry.GetStart() == 0 ? entries_.front() : first != index.dataAt.end() ? *first->second : entry;
    const WiseObject<PSAlignerFactory> factory =
        DetectFactoryTolerant(index.ContainerBounds(*this, found), found.GetRange());
    if (factory) preset_ = GetAligner(factory);
  }
}

bool Partitions::IsGapUnusable(SectorRange gap) const { return IsGapUnusable(gap, GapIndex(*this)); }

// A gap is unusable when the policy its neighbours follow leaves nothing of it. An empty gap, an
// empty entry list or a neighbour with no recognisable policy gives false.
bool Partitions::IsGapUnusable(SectorRange gap, const GapIndex& index) const {
  if (entries_.empty() || gap.IsEmpty()) return false;
  WiseObject<PSAlignerFactory> factory;
  // A gap that follows a table starts one sector after it: a gap beginning at 64 looks for a table
  // at 63.
  const auto table = index.tables.find(gap.begin - 1);
  if (table != index.tables.end()) {
    const Entry& header = *table->second;
    // The end is exclusive, so gap.end is the first sector of whatever follows. That entry's
    // placement is the best evidence of the policy; the table's own range comes next, and 1 MiB is
    // the last resort.
    const auto next = index.used.find(gap.end);
    if (next != index.used.end()) factory = DetectFactoryTolerant(header.GetRange(), next->second->GetRange());
    if (!factory) factory = DetectFactory(header.GetRange());
    if (!factory) factory = MakeMiBFactory();
  } else {
    // With no table in front, the partition that ends where the gap begins decides, and here there
    // is no default policy.
    const auto prev = index.dataEnding.find(gap.begin);
    if (prev == index.dataEnding.end()) return false;
    factory = DetectFactoryTolerant(index.ContainerBounds(*this, *prev->second), prev->second->GetRange());
    if (!factory) return false;
  }
  SectorRange trimmed = gap;
  GetAligner(factory)->AlignWithin(trimmed);
  return trimmed.IsEmpty();
}

// The bounds come from the place where the requested range begins. `range` is written only on
// success, so after false the caller still holds its original request, which SetPrimary relies on.
bool Partitions::AlignWithFactory(const WiseObject<PSAlignerFactory>& factory, SectorRange& range) const {
  const SectorRange bounds = GetCreationBounds(range.begin);
  if (bounds.IsEmpty()) return false;
  const SectorRange aligned = GetAligner(factory, WiseObject<PSAlignerFactory>())->Align(bounds, range);
  if (aligned.IsEmpty()) return false;
  range = aligned;
  return true;
}

// Differs from AlignWithFactory in calling AlignWithHeader and in leaving the request alone:
// `result` is set only when true is returned.
bool Partitions::AlignForEbr(const WiseObject<PSAlignerFactory>& factory, SectorRange request,
                             SectorRange& result) const {
  const SectorRange bounds = GetCreationBounds(request.begin);
  if (bounds.IsEmpty()) return false;
  const SectorRange aligned = GetAligner(factory, WiseObject<PSAlignerFactory>())->AlignWithHeader(bounds, request);
  if (aligned.IsEmpty()) return false;
  result = aligned;
  return true;
}

// `following` chooses the direction of the fit, and `request` changes only on success. SetPrimary
// passes the range it has just aligned as `previous` and fits backward inside it.
bool Partitions::AlignAfter(const WiseObject<PSAlignerFactory>& factory, SectorRange& request, bool following,
                            SectorRange previous, const WiseObject<PSAlignerFactory>& presetFactory) const {
  SectorRange bounds = GetCreationBounds(request.begin);
  // A given `previous` replaces the creation bounds, less its first sector: 2048 to 10240 becomes
  // 2049 to 10240. A one-sector `previous` leaves nothing and fails below.
  if (!previous.IsEmpty()) bounds = SectorRange(previous.begin + 1, previous.end);
  if (bounds.IsEmpty()) return false;
  const WiseObject<PSAligner> aligner = GetAligner(factory, presetFactory);
  // A logical partition starts right after its EBR's track: under the
  // cylinder policy it moves back into the cylinder that holds the EBR.
  SectorRange fitted = request;
  if (following)
    aligner->AlignInPlace(bounds, fitted);
  else
    aligner->AlignInPlaceBackward(bounds, fitted);
  if (fitted.IsEmpty()) return false;
  request = fitted;
  return true;
}

}  // namespace Mbr
}  // namespace Fdisk
