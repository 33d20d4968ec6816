/*
 * Carries out one scheme's requests on another scheme's partition table, working only through the
 * other driver's own requests. Each entry point reads a range from the request bag, finds the
 * driver for that disk, clears or shrinks what stands in the range, and then creates the new
 * partition in the free portion that results. That free portion must be looked up after the
 * deletes, because they change it. Some failures come back as returned errors and others are
 * thrown, so callers must be ready for both. Edits already made are not undone when a later step
 * fails.
 */
#include "engine/schemes/cross_scheme.h"

#include "engine/schemes/seen_location.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/detection.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/mbr/mbr_errors.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

using Platform::DiskRange;
using NamedVars::VarContainer;

using DefaultKeys::kStart;
using DefaultKeys::kSize;
using DefaultKeys::kFsType;
using DefaultKeys::kPartitionId;

constexpr uint32_t kProtectiveType = 0xEE;
constexpr uint32_t kLdmMbrType = 0x42;
constexpr uint32_t kFreeSpaceNotFound = 0x103037;
constexpr uint32_t kMsgFreeSpaceNotFound = 2388;

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Fdisk::Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

Common::Error InvalidParameter(uint64_t tag) {
  return Common::Error(tag, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
}

// An MBR entry holds its first sector and its count in 32 bits each.
constexpr uint64_t kMbrFieldMax = 0xFFFFFFFF;

bool FitsMbrEntry(const DiskRange& range) {
  // Begin and size are checked one by one and the end is not: a range at 0xFFFFFFF0 with 0x100
  // sectors passes, although it ends above 32 bits.
  return range.GetBegin() <= kMbrFieldMax && range.GetSize() <= kMbrFieldMax;
}

// A range whose ends are equal still holds its first sector.
uint64_t EffectiveEnd(const DiskRange& range) {
  return std::max(range.GetEnd(), range.GetBegin() + 1);
}

bool Intersects(const DiskRange& a, const DiskRange& b) {
  // Ranges that only touch do not intersect: [0, 10) and [10, 20) fail because 10 < 10 is false.
  // An empty range at sector 5 still meets [0, 10), as it is treated as [5, 6).
  return a.GetDisk() == b.GetDisk() && a.GetBegin() < EffectiveEnd(b) && b.GetBegin() < EffectiveEnd(a);
}

bool Inside(const DiskRange& inner, const DiskRange& outer) {
  return inner.GetDisk() == outer.GetDisk() && inner.GetBegin() >= outer.GetBegin() &&
         inner.GetEnd() <= outer.GetEnd();
}

bool LiesOn(const Portion& portion, uint32_t diskId) {
  for (const DiskRange& extent : portion.GetLocation().GetExtents())
    if (extent.GetDisk() == diskId) return true;
  return false;
}

// The single extent of a portion the cross-scheme requests place by.
DiskRange SingleExtent(const Portion& portion) {
  const std::set<DiskRange> extents = portion.GetLocation().GetExtents();
  // Placing by range has no meaning for a portion in several pieces, so that case is raised as an
  // internal error instead of picking one piece.
  if (extents.size() != 1) ThrowInternal(COMMON_LINE_TAG);
  return *extents.begin();
}

template <class Kind>
const Kind* Seen(const Portion& portion) {
  // Callers test the result for null, which is how they tell the portions of one scheme from
  // others.
  return Detail::SeenLocation<Kind>(portion);
}

// GUIDs kept in a set by their stored bytes.
using GuidKey = std::array<uint8_t, 16>;
GuidKey KeyOf(const Common::Guid& guid) {
  GuidKey key{};
  guid.ToBytes(key.data());
  return key;
}

VarContainer AdditionalOf(const VarContainer& vars) { return MakeAdditionalOperationParameters(vars); }

// A driver may wrap the error that matters inside another one, so the whole chain of reasons is
// searched and not just the outermost code.
bool ChainHolds(Common::Error error, uint32_t code) {
  for (; !error.Empty(); error = error.Reason())
    if (error.Code() == code) return true;
  return false;
}

// The MBR driver's type for the twin's file-system kind, over the twin's
// own place on its disk.
uint32_t MbrTypeForRange(const Driver& mbr, const DiskRange& range, const VarContainer& vars) {
  const uint32_t fs = vars.GetRequired(kFsType);
  DriverDetector<const PlainDriver> table;
  // The type lookup needs the disk device, which the MBR driver does not hand out directly. The
  // visitor reaches its plain-driver side, and the first raw lower portion on the same disk
  // supplies the device.
  mbr.Accept(table);
  if (table.found == nullptr) ThrowInternal(COMMON_LINE_TAG);
  for (const auto& entry : table.found->LowerPortions()) {
    const RawLocation* raw = FindRawLocation(entry.second.GetLocation());
    if (raw == nullptr || raw->GetDiskId().GetNumber() != range.GetDisk()) continue;
    // The lock is held in a local so that the device stays alive while its raw pointer is in use
    // below.
    const WiseObject<SimpleDisk> device = entry.second.GetDisk().Lock();
    if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    return MbrDriver::TypeForFileSystem(vars, fs, range.GetBegin(), range.GetSize(), true, device.get());
  }
  ThrowInternal(COMMON_LINE_TAG);
}

}  // namespace

// ---- Lookups ----

DiskRange RangeFromVars(const VarContainer& vars) {
  const uint32_t disk = vars.Get(OperationVars::DiskID).GetNumber();
  const uint64_t start = vars.Get(kStart);
  const uint64_t size = vars.Get(kSize);
  return DiskRange(disk, start, size);
}

Driver& FindDriverOfDisk(const VarContainer& vars, const DirectorImpl& director, Type type) {
  const uint32_t disk = vars.GetRequired(OperationVars::DiskID, COMMON_LINE_TAG).GetNumber();
  const std::map<Type, uint32_t> drivers = CollectDiskSchemeDrivers(director, disk);
  const auto found = drivers.find(type);
  if (found == drivers.end()) ThrowInternal(COMMON_LINE_TAG);
  Driver* driver = director.GetDriver(found->second);
  if (driver == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return *driver;
}

// The result holds copies, so callers can delete or change portions in the driver while they walk
// it.
PortionMap PortionsOnDisk(const Driver& driver, uint32_t diskId) {
  PortionMap result;
  for (const auto& entry : driver.GetPortions())
    if (LiesOn(entry.second, diskId)) result.emplace(entry.first, entry.second);
  return result;
}

PortionMap PortionsInRange(const Driver& driver, const DiskRange& range) {
  PortionMap result;
  for (const auto& entry : PortionsOnDisk(driver, range.GetDisk())) {
    const std::set<DiskRange> extents = entry.second.GetLocation().GetExtents();
    bool meets = false;
    for (const DiskRange& extent : extents)
      if (Intersects(extent, range)) meets = true;
    if (!meets) continue;
    // This check comes after the skip above, so a portion in several pieces is an error only if
    // one of the pieces meets the range; elsewhere on the disk it is ignored.
    if (extents.size() != 1) ThrowInternal(COMMON_LINE_TAG);
    result.emplace(entry.first, entry.second);
  }
  return result;
}

DiskRange BoundingRange(const PortionMap& portions, uint32_t diskId) {
  // Sector 0 is a valid start, so a separate flag records whether anything was seen. Extents [100,
  // 200) and [400, 500) give [100, 500), with the gap included.
  bool any = false;
  uint64_t first = 0;
  uint64_t end = 0;
  for (const auto& entry : portions) {
    for (const DiskRange& extent : entry.second.GetLocation().GetExtents()) {
      if (extent.GetDisk() != diskId) continue;
      first = any ? std::min(first, extent.GetBegin()) : extent.GetBegin();
      end = any ? std::max(end, extent.GetEnd()) : extent.GetEnd();
      any = true;
    }
  }
  if (!any) return DiskRange(diskId, 0, 0);
  return DiskRange(diskId, first, end - first);
}

Portion FreePortionCovering(const Driver& driver, const DiskRange& range) {
  const PortionMap inside = PortionsInRange(driver, range);
  if (inside.empty())
    Fdisk::Error::Throw(COMMON_LINE_TAG, kFreeSpaceNotFound, Common::Msg(kMsgFreeSpaceNotFound));
  // A range that spans two portions, or meets a used one, means that the caller did not clear it
  // first.
  if (inside.size() != 1 || !inside.begin()->second.IsFree()) ThrowInternal(COMMON_LINE_TAG);
  return inside.begin()->second;
}

bool IsPortionInPlace(const VarContainer& vars, const DirectorImpl& director, Type type) {
  const Driver& driver = FindDriverOfDisk(vars, director, type);
  const DiskRange range = RangeFromVars(vars);
  for (const auto& entry : PortionsOnDisk(driver, range.GetDisk())) {
    // This raises an error for a portion in several pieces anywhere on the disk, even one far from
    // the range.
    if (SingleExtent(entry.second) != range) continue;
    // For a GPT portion the GUID settles the answer and the active flag is not looked at.
    if (const GptLocation* gpt = Seen<GptLocation>(entry.second)) return gpt->GetGuid() == vars.Get(kPartitionId);
    if (!vars.GetOr(DefaultKeys::kActiveFlag, false)) return true;
    const MbrLocation* mbr = Seen<MbrLocation>(entry.second);
    return mbr != nullptr && mbr->IsActive();
  }
  return false;
}

// ---- Requests sent to another driver ----

DeleteResult DeletePortionThrough(Driver& driver, uint32_t portionId, const VarContainer& vars) {
  VarContainer bag = AdditionalOf(vars);
  (void)bag.Set(OperationVars::PortionID, InternalID(portionId));
  return driver.Delete(bag);
}

Common::Error SetActiveThrough(DirectorImpl& director, Driver& driver, uint32_t portionId) {
  // This bag is built from nothing, so unlike the delete request it carries none of the caller's
  // additional parameters.
  VarContainer bag;
  (void)bag.Set(OperationVars::PortionID, InternalID(portionId));
  (void)bag.Set(DefaultKeys::kActiveFlag, true);
  return driver.Change(director, bag);
}

CreatedPortion CreateMbrPartitionForRange(Driver& mbr, const DiskRange& range, uint32_t type,
                                          const VarContainer& vars, int32_t slot) {
  // Past what an MBR entry can name the entry would point at other sectors.
  if (!FitsMbrEntry(range)) return CreatedPortion{Mbr::MakeError(COMMON_LINE_TAG, Mbr::Codes::kNoSpace), 0};
  // A slot of -1 means that the caller has no preference, and then nothing is deleted here.
  if (slot != -1) {
    for (const auto& entry : PortionsOnDisk(mbr, range.GetDisk())) {
      const MbrLocation* location = Seen<MbrLocation>(entry.second);
      if (location == nullptr || location->GetSlotIndex() != static_cast<uint32_t>(slot)) continue;
      // Only an entry the new one replaces may go: one elsewhere on the disk
      // (or the protective entry) holds data the caller never named.
      if (!entry.second.IsFree() && location->GetPartitionType() != kProtectiveType &&
          Inside(location->GetExtent(), range)) {
        // Deleting inside the loop is sound because it walks a copy and leaves the loop right
        // afterwards.
        const DeleteResult deleted = DeletePortionThrough(mbr, entry.first, vars);
        if (deleted.error.Failed()) return CreatedPortion{deleted.error, 0};
      }
      break;
    }
  }
  // Looked up only now, since the delete above may have changed which free portion meets the
  // range.
  const Portion free = FreePortionCovering(mbr, range);
  // Both alignment flags are turned off below so that the partition lands on the exact sectors
  // asked for, and the free portion's id tells the driver where to carve it.
  VarContainer bag = AdditionalOf(vars);
  (void)bag.Set(DefaultKeys::kType, ULong32(type));
  (void)bag.Set(kStart, range.GetBegin());
  (void)bag.Set(kSize, range.GetSize());
  (void)bag.Set(OperationVars::DiskID, InternalID(range.GetDisk()));
  (void)bag.Set(DefaultKeys::kPrimaryFlag, true);
  (void)bag.Set(DefaultKeys::kBeginAligned, false);
  (void)bag.Set(DefaultKeys::kAlign, false);
  (void)bag.Set(OperationVars::PortionID, free.GetId());
  if (slot != -1) (void)bag.Set(DefaultKeys::kSlotIndex, slot);
  const PortionResult created = mbr.Create(bag);
  if (created.error.Failed()) return CreatedPortion{created.error, 0};
  return CreatedPortion{created.error, created.portion.GetId().GetNumber()};
}

void CreateGptPartitionForRange(Driver& gpt, const DiskRange& range, const VarContainer& vars) {
  // Callers pass the space left on either side of a partition, which is often empty; returning
  // here spares them the test and avoids a lookup that an empty range could still match.
  if (range.GetSize() == 0) return;
  const Portion free = FreePortionCovering(gpt, range);
  VarContainer bag = AdditionalOf(vars);
  (void)bag.Set(DefaultKeys::kPartitionType, Gpt::TypeLdmData());
  (void)bag.Set(kStart, range.GetBegin());
  (void)bag.Set(DefaultKeys::kBeginAligned, false);
  (void)bag.Set(kSize, range.GetSize());
  (void)bag.Set(OperationVars::PortionID, free.GetId());
  // The entry keeps the caller's GUID: IsPortionInPlace looks for it.
  if (vars.Has(kPartitionId)) (void)bag.Set(kPartitionId, vars.Get(kPartitionId));
  const PortionResult created = gpt.Create(bag);
  // Thrown rather than returned, as the function has no result; MakeGptLdmEntry lets it pass on to
  // its own caller.
  if (created.error.Failed()) throw created.error;
}

// ---- Entry points ----

Common::Error MakeHybridMbrEntry(VarContainer vars, DirectorImpl& director) {
  // All checks on slot, range and type come before the first edit, so a request refused by them
  // leaves the table as it was.
  const DiskRange range = RangeFromVars(vars);
  Driver& mbr = FindDriverOfDisk(vars, director, Type::kMbr);
  const int32_t slot = vars.GetOr(DefaultKeys::kSlotIndex, -1);
  if (slot == 0) return InvalidParameter(COMMON_LINE_TAG);
  // The protective entry keeps sector 1 up to the sector before the twin;
  // a twin that started there would leave it no sector at all.
  if (range.GetBegin() < 2 || range.GetSize() == 0) return InvalidParameter(COMMON_LINE_TAG);
  // A twin beyond the reach of an MBR entry is refused before the
  // protective entry is shrunk for it.
  if (!FitsMbrEntry(range)) return InvalidParameter(COMMON_LINE_TAG);
  const uint32_t type = MbrTypeForRange(mbr, range, vars);
  // Type 0 marks an unused slot: the twin would vanish from the table.
  if (type == 0) return InvalidParameter(COMMON_LINE_TAG);

  // The protective entry is shortened and the others are deleted. For a twin at sector 2048 the
  // protective entry becomes start 1 with 2047 sectors, so it ends at sector 2047, just before the
  // twin.
  for (const auto& entry : PortionsInRange(mbr, range)) {
    if (entry.second.IsFree()) continue;
    const MbrLocation* location = Seen<MbrLocation>(entry.second);
    Common::Error error;
    if (location != nullptr && location->GetPartitionType() == kProtectiveType) {
      VarContainer bag = AdditionalOf(vars);
      (void)bag.Set(OperationVars::PortionID, InternalID(entry.first));
      (void)bag.Set(kStart, uint64_t(1));
      (void)bag.Set(kSize, range.GetBegin() - 1);
      (void)bag.Set(DefaultKeys::kBeginAligned, false);
      error = mbr.Change(director, bag);
    } else {
      error = DeletePortionThrough(mbr, entry.first, vars).error;
    }
    if (error.Failed()) return error;
  }

  const CreatedPortion created = CreateMbrPartitionForRange(mbr, range, type, vars, slot);
  if (created.error.Failed()) return created.error;
  // The flag is set in a second request because it needs the id that the creation returned.
  if (vars.GetOr(DefaultKeys::kActiveFlag, false)) return SetActiveThrough(director, mbr, created.id);
  return Common::Error();
}

Common::Error MakeMbrLdmEntry(VarContainer vars, DirectorImpl& director) {
  Driver& mbr = FindDriverOfDisk(vars, director, Type::kMbr);
  const DiskRange range = RangeFromVars(vars);
  const PortionMap inside = PortionsInRange(mbr, range);
  // Measured before the deletes, because afterwards the old borders are gone. The span also counts
  // free portions that meet the range. If nothing meets it, the span is empty at sector 0, but the
  // creation below then fails before the span is used.
  const DiskRange span = BoundingRange(inside, range.GetDisk());

  for (const auto& entry : inside) {
    if (entry.second.IsFree()) continue;
    const DeleteResult deleted = DeletePortionThrough(mbr, entry.first, vars);
    if (deleted.error.Failed()) return deleted.error;
  }
  const int32_t slot = vars.GetOr(DefaultKeys::kSlotIndex, -1);
  const CreatedPortion created = CreateMbrPartitionForRange(mbr, range, kLdmMbrType, vars, slot);
  if (created.error.Failed()) return created.error;
  if (vars.GetOr(DefaultKeys::kActiveFlag, false)) {
    const Common::Error active = SetActiveThrough(director, mbr, created.id);
    if (active.Failed()) return active;
  }

  const uint32_t disk = range.GetDisk();
  // With a partition over [1000, 5000) and a range of [2000, 3000), the pieces are [1000, 2000)
  // and [3000, 5000). The comparisons keep the unsigned subtractions from wrapping when the range
  // reaches past the span.
  const std::vector<DiskRange> pieces = {
      DiskRange(disk, span.GetBegin(), range.GetBegin() > span.GetBegin() ? range.GetBegin() - span.GetBegin() : 0),
      DiskRange(disk, range.GetEnd(), span.GetEnd() > range.GetEnd() ? span.GetEnd() - range.GetEnd() : 0)};
  for (const DiskRange& piece : pieces) {
    if (piece.GetSize() == 0) continue;
    Common::Error error;
    // A missing free portion is thrown while a full table is returned, so both are brought into
    // one variable before deciding whether the failure may be ignored.
    try {
      error = CreateMbrPartitionForRange(mbr, piece, kLdmMbrType, vars, -1).error;
    } catch (const Common::Error& thrown) {
      error = thrown;
    }
    if (!error.Failed()) continue;
    // What the disk has no slot or space for stays unallocated.
    if (ChainHolds(error, Mbr::Codes::kSlotsInUse) || ChainHolds(error, kFreeSpaceNotFound) ||
        ChainHolds(error, Mbr::Codes::kNoSpace))
      continue;
    // Any other failure ends the request, even though the main partition already exists by now.
    return error;
  }
  return Common::Error();
}

Common::Error MakeGptLdmEntry(VarContainer vars, DirectorImpl& director) {
  Driver& ldm = FindDriverOfDisk(vars, director, Type::kLdm);
  Driver& gpt = FindDriverOfDisk(vars, director, Type::kGpt);
  const DiskRange range = RangeFromVars(vars);
  const uint32_t disk = range.GetDisk();

  // Volume GUIDs are gathered from all the LDM driver's used portions, not just those on this
  // disk. The volume with an extent exactly equal to the range is remembered as own; if there is
  // none, own keeps its default value.
  std::set<GuidKey> known;
  Common::Guid own;
  for (const auto& entry : PortionMap(ldm.GetPortions())) {
    if (entry.second.IsFree()) continue;
    const LdmLocation* location = Seen<LdmLocation>(entry.second);
    if (location == nullptr) continue;
    known.insert(KeyOf(location->GetVolumeGuid()));
    const std::set<DiskRange> extents = location->GetExtents();
    if (extents.count(range) != 0) own = location->GetVolumeGuid();
  }

  std::vector<DiskRange> spaces;
  const auto addExtents = [&](const Portion& portion) {
    for (const DiskRange& extent : portion.GetLocation().GetExtents())
      if (extent.GetDisk() == disk) spaces.push_back(extent);
  };
  // The walk runs over a snapshot because the deletes below alter the driver's map. A free portion
  // seen early may therefore be absorbed by a later delete, which is why the collected spaces can
  // overlap.
  for (const auto& entry : PortionMap(gpt.GetPortions())) {
    const GptLocation* location = Seen<GptLocation>(entry.second);
    if (location == nullptr || !LiesOn(entry.second, disk)) continue;
    if (entry.second.IsFree()) {
      addExtents(entry.second);
      continue;
    }
    const Common::Guid unique = location->GetGuid();
    if (location->GetTypeGuid() != Gpt::TypeLdmData()) continue;
    // An LDM data partition stays only if its GUID belongs to a known volume other than own. The
    // one for the range itself goes, since it is created again below.
    if (unique != own && known.count(KeyOf(unique)) != 0) continue;
    const DeleteResult deleted = DeletePortionThrough(gpt, entry.first, vars);
    if (deleted.error.Failed()) return deleted.error;
    // The delete names the portion that now stands in the old one's place, and its extents may be
    // larger than the deleted partition if free neighbours were joined to it.
    const auto replacement = gpt.GetPortions().find(deleted.replacement);
    if (replacement != gpt.GetPortions().end()) addExtents(replacement->second);
  }

  // The merge compares each space only with the last merged one, so it depends on sorted input.
  // Free [100, 200) followed by a replacement [100, 400) becomes one [100, 400); without this, the
  // second creation would find its space already used.
  std::sort(spaces.begin(), spaces.end());
  std::vector<DiskRange> merged;
  for (const DiskRange& space : spaces) {
    if (!merged.empty() && Intersects(merged.back(), space)) {
      const DiskRange& last = merged.back();
      const uint64_t end = std::max(last.GetEnd(), space.GetEnd());
      merged.back() = DiskRange(disk, last.GetBegin(), end - last.GetBegin());
      continue;
    }
    merged.push_back(space);
  }

  const Portion free = FreePortionCovering(gpt, range);
  // The free portion's borders are saved before the creation splits it; the two side pieces are
  // worked out from them.
  const DiskRange around = SingleExtent(free);
  // Here the whole request bag is passed on, whereas the other creations start from the additional
  // parameters alone.
  VarContainer bag(vars);
  (void)bag.Set(DefaultKeys::kPartitionType, Gpt::TypeLdmData());
  (void)bag.Set(kStart, range.GetBegin());
  (void)bag.Set(kSize, range.GetSize());
  (void)bag.Set(OperationVars::PortionID, free.GetId());
  (void)bag.Set(DefaultKeys::kBeginAligned, false);
  const PortionResult created = gpt.Create(bag);
  if (created.error.Failed()) return created.error;

  const auto between = [&](uint64_t begin, uint64_t end) {
    // If the partition starts or ends flush with the free portion, that side gets a size of 0 and
    // no partition is made for it.
    return DiskRange(disk, begin, end > begin ? end - begin : 0);
  };
  CreateGptPartitionForRange(gpt, between(around.GetBegin(), range.GetBegin()), vars);
  CreateGptPartitionForRange(gpt, between(range.GetEnd(), around.GetEnd()), vars);
  // The space around the range was filled by the two calls above, so only spaces apart from it are
  // left.
  for (const DiskRange& space : merged)
    if (!Intersects(space, around)) CreateGptPartitionForRange(gpt, space, vars);
  return Common::Error();
}

}  // namespace PS
}  // namespace Fdisk
