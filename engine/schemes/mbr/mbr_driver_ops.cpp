// The MBR driver's partition operations: create, delete, change, the
// scratch placement of a move, and the relation of two portion maps.
#include <algorithm>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/mbr/mbr_driver_errors.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/plain_none_aligner_factory.h"
#include "engine/schemes/ps_location.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace PS {

namespace {

using FactoryRef = WiseObject<PSAlignerFactory>;

using DefaultKeys::kStart;
using DefaultKeys::kSize;
// Counts as true when a request leaves it out, and matters only when the partition's own start is
// not aligned.
const NamedVars::VarKey<bool> kAlignExtendedTables("AlignExtendedTables");
using DefaultKeys::kFsType;
using DefaultKeys::kFsSize;
using DefaultKeys::kFsOptions;
const NamedVars::VarKey<bool>& kHideVolume = OperationKeys::HideVolume;
const NamedVars::VarKey<bool>& kPreservePortionSize = OperationKeys::PreservePortionSize;

// The request's value wins; a key it lacks is read from the MBR default parameters, so callers
// need no fallback of their own.
template <class T>
T Param(const NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key) {
  if (bag.Has(key)) return bag.Get(key);
  return MbrDefaultParameters().GetRequired(key);
}

}  // namespace

// An aligned start uses the forced factory of the request if there is one, else `os`. An unaligned
// start gets a NoneAlignerFactory, which is handed `os` while extended tables are still to be
// aligned and an empty factory when they are not.
FactoryRef MbrDriver::SelectAlignerFactory(const NamedVars::VarContainer& bag, const FactoryRef& os) const {
  const bool begin = Param(bag, DefaultKeys::kBeginAligned);
  const bool ext = bag.GetOr(kAlignExtendedTables, true);
  if (begin) {
    if (bag.Has(AlignmentKeys::kForcedAlignmentFactory)) return bag.Get(AlignmentKeys::kForcedAlignmentFactory);
    return os;
  }
  return FactoryRef(new NoneAlignerFactory(ext ? os : FactoryRef()));
}

// The factory the table set gives for the entry at `start` comes first. The recommended one must
// be in the request only when the set has none.
FactoryRef MbrDriver::AlignerFactoryForEntry(const NamedVars::VarContainer& bag, const Mbr::Partitions& set,
                                             uint64_t start) const {
  FactoryRef os = set.GetEntryAlignerFactory(start);
  if (!os) os = bag.GetRequired(AlignmentKeys::kOSRecommendedAlignmentFactory);
  return SelectAlignerFactory(bag, os);
}

// The size in the request replaces `length` both in the cylinder test and in the choice of type. A
// logical partition never gets an LBA type here, and so may pass a null `device`.
uint32_t MbrDriver::TypeForFileSystem(const NamedVars::VarContainer& bag, uint32_t fs, uint64_t start,
                                      uint64_t length, bool primary, const SimpleDisk* device) {
  const uint32_t options = bag.GetOr(kFsOptions, ULong32(0)).value;
  const uint64_t size = bag.GetOr(kFsSize, length);
  bool lba = false;
  if (primary) {
    if (device == nullptr) MbrDriverErrors::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
    const Locus max = *device->GetMaxLocus();
    // Heads count from 0 and sectors from 1, so a highest head of 254 and sector of 63 give 255 *
    // 63 = 16065 sectors per cylinder. A start + size of 16450560 then yields 1024 and selects
    // LBA. The lower bound of 1 keeps a geometry with no sectors from dividing by zero.
    const uint64_t perCylinder = (static_cast<uint64_t>(max.head) + 1) * std::max<uint64_t>(max.sector, 1);
    lba = (start + size) / perCylinder > 1023;
  }
  return MbrPartitionTypeForFs(fs, lba, size, static_cast<uint8_t>(options & 0xFF));
}

// Without a file-system kind the answer is the plain type parameter or its default. Otherwise the
// type follows from where the portion lies now, and a primary flag in the request outranks what
// the portion currently is.
uint32_t MbrDriver::ChooseTypeId(const NamedVars::VarContainer& bag) {
  const uint32_t fs = bag.GetOr(kFsType, fs_type(0));
  if (fs == 0) return Param(bag, DefaultKeys::kType).value;
  const MbrLocation& location = MbrLocationOf(bag.GetRequired(OperationVars::PortionID).GetNumber());
  const bool primary = bag.GetOr(DefaultKeys::kPrimaryFlag, location.IsPrimary());
  WiseObject<SimpleDisk> device;
  if (primary) {
    const auto lower = LowerPortions().find(location.GetLowerLayerId());
    if (lower == LowerPortions().end()) MbrDriverErrors::Throw(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
    // The locked reference is held until the return, so the disk outlives the raw pointer passed
    // below. For a logical partition it stays empty.
    device = lower->second.GetDisk().Lock();
    if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  }
  return TypeForFileSystem(bag, fs, location.GetStart(), location.GetLength(), primary, device.get());
}

// The rebuild finds a partition's id by its start, so an edit that makes or moves one must record
// the new start before RebuildDisk runs.
void MbrDriver::RecordStart(uint32_t diskKey, uint64_t start, uint32_t portion) { starts_[diskKey][start] = portion; }

Portion MbrDriver::CreateEntry(uint32_t diskKey, uint64_t start, uint64_t size, uint32_t type, bool primary,
                               const FactoryRef& factory, int32_t slot) {
  Mbr::Partitions& set = TableSetOf(diskKey);
  // The edit is made on a copy and swapped in only once it succeeded; a throw for lack of space
  // leaves the live table set as it was.
  Mbr::Partitions copy(set);
  Mbr::Entry entry = copy.CreateEntry(start, size, primary, type, factory);
  set.Swap(copy);
  // A slot of -1 means no preference. Missing the wanted slot does not fail the creation: the
  // refusal is traced as a warning and the partition stays in the slot it was given.
  if (slot != -1 && slot != entry.GetSlot()) {
    const Common::Error moved = set.MoveToSlot(entry.GetStart(), slot);
    if (moved.Failed()) {
      Common::Error warning = MbrDriverErrors::Make(COMMON_LINE_TAG, MbrDriverErrors::kUnknownError);
      warning.SetReason(moved);
      Common::TraceError(3, warning);
    } else {
      // The entry in hand still describes the old slot, so it is read again from the set before
      // the portion is made from it.
      entry = *set.FindByStart(entry.GetStart());
    }
  }
  uint32_t mask = 0;
  Portion portion = MakePortion(diskKey, set, entry, entry.GetCount(), mask, InternalID());
  const uint32_t id = portion.GetId().GetNumber();
  // The portion must be in the current map before this returns, because Create applies the active
  // and hidden flags by looking the portion up under its id.
  MutableCurrentPortions().insert_or_assign(id, portion);
  RecordStart(diskKey, entry.GetStart(), id);
  return portion;
}

// A request without the flag falls back to the default, which is how Create uses it; Change calls
// this only when the flag was given. An unchanged flag leaves the table untouched.
void MbrDriver::ApplyActiveFlag(uint32_t portion, const NamedVars::VarContainer& bag) {
  const MbrLocation& location = MbrLocationOf(portion);
  const bool flag = Param(bag, DefaultKeys::kActiveFlag);
  if (flag == location.IsActive()) return;
  TableSetOf(location.GetLowerLayerId()).SetActive(location.GetStart(), flag);
}

// There is no default for the hidden mode, so callers check that the key is present first.
void MbrDriver::ApplyHiddenMode(uint32_t portion, const NamedVars::VarContainer& bag) {
  const MbrLocation& location = MbrLocationOf(portion);
  const Mbr::HiddenMode mode = bag.Get(DefaultKeys::kHiddenFlag);
  if (static_cast<uint32_t>(mode) == location.GetHiddenMode()) return;
  TableSetOf(location.GetLowerLayerId()).SetHiddenMode(location.GetStart(), mode);
}

PortionResult MbrDriver::Create(NamedVars::VarContainer& parameters) {
  SetChanged(true);
  PortionResult result{Common::Error(), Portion(1u)};
  try {
    const bool primary = Param(parameters, DefaultKeys::kPrimaryFlag);
    // An explicit partition type outranks the file-system kind, which is consulted only when no
    // type is given.
    const uint32_t type =
        parameters.Has(DefaultKeys::kType) ? parameters.Get(DefaultKeys::kType).value : ChooseTypeId(parameters);
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID).GetNumber();
    const FactoryRef factory =
        SelectAlignerFactory(parameters, parameters.GetRequired(AlignmentKeys::kOSRecommendedAlignmentFactory));
    const int32_t slot = Param(parameters, DefaultKeys::kSlotIndex);
    if (CurrentPortions().count(id) == 0) {
      result.error = MbrDriverErrors::Make(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
      return result;
    }
    const MbrLocation& location = MbrLocationOf(id);
    // A partition made there would lie inside the volume and its entry in
    // the volume's boot code; refused before anything, also on a plan.
    if (IsBareFileSystem(TableSetOf(location.GetLowerLayerId()).GetImage().data())) {
      result.error = MbrDriverErrors::FileSystemBootSectorError(COMMON_LINE_TAG);
      return result;
    }
    // Start and size default to the whole free space. They and the disk key are copied out now, as
    // the rebuild below makes the disk's portions anew.
    const uint64_t start = parameters.GetOr(kStart, location.GetStart());
    const uint64_t size = parameters.GetOr(kSize, location.GetLength());
    const uint32_t key = location.GetLowerLayerId();
    result.portion = CreateEntry(key, start, size, type, primary, factory, slot);
    const uint32_t created = result.portion.GetId().GetNumber();
    ApplyActiveFlag(created, parameters);
    if (parameters.Has(DefaultKeys::kHiddenFlag)) ApplyHiddenMode(created, parameters);
    // Derives the free spaces left around the new partition. The partition keeps its id through
    // this because CreateEntry recorded its start.
    RebuildDisk(key);
    // The portion from CreateEntry predates the flags and the rebuild, so the result is fetched
    // again under the same id.
    const auto it = CurrentPortions().find(created);
    if (it == CurrentPortions().end())
      MbrDriverErrors::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
    result.portion = it->second;
  } catch (const Common::Error& error) {
    result.error = error;
  }
  return result;
}

DeleteResult MbrDriver::Delete(NamedVars::VarContainer& parameters) {
  SetChanged(true);
  try {
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID).GetNumber();
    const MbrLocation& location = MbrLocationOf(id);
    // Copied by value because the portion that owns this location is erased further down, while
    // the range is still needed for the final search.
    const uint64_t start = location.GetStart();
    const uint64_t length = location.GetLength();
    const uint32_t key = location.GetLowerLayerId();
    TableSetOf(key).DeleteEntry(start);
    auto& starts = starts_[key];
    const auto record = starts.find(start);
    if (record == starts.end()) MbrDriverErrors::ThrowMbr(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
    // Portion and start record both go before the rebuild, which takes ids from both; the free
    // space that appears at this start must not inherit the deleted partition's id.
    MutableCurrentPortions().erase(id);
    starts.erase(record);
    RebuildDisk(key);
    return DeleteResult{Common::Error(), FindFreePortionInRange(key, start, length)};
  } catch (const Common::Error& error) {
    return DeleteResult{error, 0};
  }
}

// The type goes into the table set and into the portion's location, so the two agree until Change
// rebuilds the disk.
void MbrDriver::ChangeType(uint32_t portion, const NamedVars::VarContainer& bag) {
  MbrLocation& location = MbrLocationOf(portion);
  const uint32_t type = bag.GetRequired(DefaultKeys::kType).value;
  TableSetOf(location.GetLowerLayerId()).SetType(location.GetStart(), type);
  location.SetPartitionType(type);
}

// Switching between primary and logical can shift the entry, so the location takes over the
// resulting start and length. The later steps of Change find the entry by that start.
void MbrDriver::ChangePrimaryFlag(uint32_t portion, const NamedVars::VarContainer& bag) {
  MbrLocation& location = MbrLocationOf(portion);
  const uint64_t start = location.GetStart();
  const uint32_t key = location.GetLowerLayerId();
  const bool primary = bag.Get(DefaultKeys::kPrimaryFlag);
  const bool keep = bag.GetOr(kPreservePortionSize, false);
  Mbr::Partitions& set = TableSetOf(key);
  const FactoryRef factory = AlignerFactoryForEntry(bag, set, start);
  Mbr::Partitions copy(set);
  const std::pair<bool, Mbr::Entry> changed = copy.SetPrimary(start, primary, keep ? 1 : 0, factory);
  set.Swap(copy);
  location.SetLength(changed.second.GetCount());
  location.SetStart(changed.second.GetStart());
  // Erase comes before record: if the start did not change, the opposite order would delete the
  // record just made.
  starts_[key].erase(start);
  RecordStart(key, changed.second.GetStart(), portion);
}

// Change calls this on every request, so a request that names neither start nor size ends at the
// comparison. A start alone keeps the length: a partition at 2048 with 1000 sectors and a new
// start of 4096 asks for 4096 up to, not including, 5096.
void MbrDriver::ChangeStartAndSize(uint32_t portion, const NamedVars::VarContainer& bag) {
  MbrLocation& location = MbrLocationOf(portion);
  const uint64_t s0 = location.GetStart();
  const uint64_t e0 = s0 + location.GetLength();
  const uint32_t key = location.GetLowerLayerId();
  const uint64_t s1 = bag.GetOr(kStart, s0);
  const uint64_t e1 = s1 + bag.GetOr(kSize, e0 - s0);
  if (s1 == s0 && e1 == e0) return;
  Mbr::Partitions& set = TableSetOf(key);
  Mbr::Partitions copy(set);
  const FactoryRef factory = AlignerFactoryForEntry(bag, copy, s0);
  SectorRange range(s1, e1);
  // MoveEntry adjusts `range` to what was really placed. The location and the start record must
  // take their values from it, not from the request.
  copy.MoveEntry(s0, range, factory);
  set.Swap(copy);
  location.SetLength(range.end - range.begin);
  location.SetStart(range.begin);
  if (range.begin != s0) starts_[key].erase(s0);
  RecordStart(key, range.begin, portion);
}

Common::Error MbrDriver::Change(DirectorImpl&, NamedVars::VarContainer& parameters) {
  SetChanged(true);
  try {
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID).GetNumber();
    if (CurrentPortions().count(id) == 0) MbrDriverErrors::ThrowMbr(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
    const uint32_t key = MbrLocationOf(id).GetLowerLayerId();
    // Derived values go into a local bag, which the steps below read in place of the caller's. An
    // explicit type suppresses the one derived from the file-system kind, whereas the hide-volume
    // switch replaces a hidden flag already there.
    NamedVars::VarContainer local(parameters);
    if (parameters.Has(kFsType) && !parameters.Has(DefaultKeys::kType))
      (void)local.Set(DefaultKeys::kType, ULong32(ChooseTypeId(parameters)));
    if (parameters.Has(kHideVolume)) {
      const bool hide = parameters.Get(kHideVolume);
      // A read-only "HiddenFlag" stays as it is.
      (void)local.Set(DefaultKeys::kHiddenFlag, hide ? Mbr::HiddenMode::kNormal : Mbr::HiddenMode::kNone);
    }
    // Each step reads the location as the one before left it. Start and size come last, so their
    // defaults are the extent that a primary change produced, and a single rebuild follows them
    // all.
    if (local.Has(DefaultKeys::kType)) ChangeType(id, local);
    if (local.Has(DefaultKeys::kHiddenFlag)) ApplyHiddenMode(id, local);
    if (local.Has(DefaultKeys::kPrimaryFlag)) ChangePrimaryFlag(id, local);
    if (local.Has(DefaultKeys::kActiveFlag)) ApplyActiveFlag(id, local);
    ChangeStartAndSize(id, local);
    RebuildDisk(key);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Rehearses on a scratch copy what Change would do to the extent, primary flag first and move
// second. The live set stays untouched, and `start` and `length` are written only on success.
Common::Error MbrDriver::FitPortionExtent(uint32_t portion, uint64_t& start, uint64_t& length,
                                          NamedVars::VarContainer& parameters) {
  try {
    const MbrLocation& location = MbrLocationOf(portion);
    uint64_t s = location.GetStart();
    SectorRange range(start, start + length);
    Mbr::Partitions copy(TableSetOf(location.GetLowerLayerId()));
    const FactoryRef factory = AlignerFactoryForEntry(parameters, copy, s);
    if (parameters.Has(DefaultKeys::kPrimaryFlag)) {
      const bool keep = parameters.GetOr(kPreservePortionSize, false);
      // The entry may now begin elsewhere, and MoveEntry looks it up by its start.
      s = copy.SetPrimary(s, parameters.Get(DefaultKeys::kPrimaryFlag), keep ? 1 : 0, factory).second.GetStart();
    }
    copy.MoveEntry(s, range, factory);
    start = range.begin;
    length = range.end - range.begin;
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Only portions with an MBR location on the same lower-layer disk are compared. A portion of
// `first` that meets none is absent from the result.
Driver::PortionIdMap MbrDriver::MapPortions(const PortionMap& first, const PortionMap& second) const {
  std::map<uint32_t, std::map<uint64_t, uint32_t>> candidates;
  for (const auto& b : second) {
    Detector::DeepPsLocation<MbrLocation> bd;
    b.second.AcceptLocation(bd);
    const MbrLocation* bl = bd.GetSeen();
    if (bl == nullptr) continue;
    for (const auto& a : first) {
      Detector::DeepPsLocation<MbrLocation> ad;
      a.second.AcceptLocation(ad);
      const MbrLocation* al = ad.GetSeen();
      if (al == nullptr || al->GetLowerLayerId() != bl->GetLowerLayerId()) continue;
      // Both comparisons include equality, so neighbours count: a portion at 2048 with 1000
      // sectors matches one that begins at 3048. The inner map is ordered by start, which makes
      // its first element the lowest match.
      if (al->GetStart() <= bl->GetStart() + bl->GetLength() && bl->GetStart() <= al->GetStart() + al->GetLength())
        candidates[a.first][bl->GetStart()] = b.first;
    }
  }
  PortionIdMap result;
  for (const auto& entry : candidates) result[entry.first] = entry.second.begin()->second;
  const_cast<MbrDriver*>(this)->SnapshotPortions();
  return result;
}

}  // namespace PS
}  // namespace Fdisk
