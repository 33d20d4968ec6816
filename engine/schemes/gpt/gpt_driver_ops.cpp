// The GPT driver's partition requests: create, delete, change (move, resize,
// retype, rename, re-identify, attributes) and the scratch fit of a move.
// Every request edits the disk's table in memory and ends with a rebuild
// (a delete mostly with a local follow); nothing reaches a disk before
// Store.
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "common/crypto_library.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/mbr/mbr_driver_errors.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace PS {

namespace {

using Gpt::Guid;

using DefaultKeys::kStart;
using DefaultKeys::kSize;
using DefaultKeys::kFsType;
using DefaultKeys::kPartitionId;
const NamedVars::VarKey<Gpt::Attributes>& kAttributes = GptKeys::Attributes;

constexpr uint64_t kLastSector = std::numeric_limits<uint64_t>::max();

// The engine's records of the codes both table drivers answer with.
[[noreturn]] void ThrowEngine(uint64_t tag, uint32_t code) { Fdisk::Error::Throw(MbrDriverErrors::Make(tag, code)); }
[[noreturn]] void ThrowGpt(uint64_t tag, uint32_t code) { throw Gpt::Error(MbrDriverErrors::Make(tag, code)); }

// One past `last`, kept in range for a hostile table that ends at the top.
uint64_t After(uint64_t last) { return last == kLastSector ? last : last + 1; }
uint64_t EndOf(uint64_t start, uint64_t length) { return length > kLastSector - start ? kLastSector : start + length; }

const GptLocation* SeenGpt(const Portion& portion) {
  Detector::DeepPsLocation<GptLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

// 0x100C06 for a portion that is not a GPT entry.
const GptLocation& GptLocationOf(const Portion& portion) {
  const GptLocation* location = SeenGpt(portion);
  if (location == nullptr) ThrowEngine(COMMON_LINE_TAG, MbrDriverErrors::kInvalidPointer);
  return *location;
}

// The table of `lowerKey`; Gpt::Error `missing` when the driver holds none.
Gpt::GptPartitions& TableOn(GptDriver::Tables& tables, uint32_t lowerKey, uint32_t missing) {
  const auto found = tables.find(lowerKey);
  if (found == tables.end()) ThrowGpt(COMMON_LINE_TAG, missing);
  return *found->second;
}

bool NamesType(const NamedVars::VarContainer& bag) {
  return bag.Has(DefaultKeys::kPartitionType) || bag.Has(kFsType);
}

// The type of a new or retyped partition. The all-zero type marks an unused
// entry to every other tool, which would then reuse the partition's sectors.
Guid TypeFor(const NamedVars::VarContainer& bag) {
  Guid type;
  if (bag.Has(DefaultKeys::kPartitionType))
    type = bag.Get(DefaultKeys::kPartitionType);
  else if (bag.Has(kFsType))
    type = bag.Get(kFsType) == FsTypes::kHfsPlus ? Gpt::TypeAppleHfsPlus() : Gpt::TypeBasicData();
  else
    type = GptDefaultParameters().GetRequired(DefaultKeys::kPartitionType);
  if (type == Gpt::TypeUnused()) ThrowEngine(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter);
  return type;
}

// The entry together with the free space directly before and after it.
SectorRange MovableRegion(const Gpt::GptPartitions& table, const Guid& unique) {
  Gpt::GptPartitions scratch(table);
  const Gpt::GptEntry* entry = scratch.Find(unique);
  if (entry == nullptr) ThrowEngine(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound);
  const uint64_t first = entry->start;
  const uint64_t last = entry->end;
  scratch.DeleteEntry(unique);
  for (const Gpt::GptEntry& record : scratch.GetLayout())
    if (Gpt::IsFreeSpaceEntry(record) && record.start <= first && last <= record.end)
      return SectorRange(record.start, After(record.end));
  return SectorRange(first, After(last));
}

// A GUID drawn from the disk's GUID, the entry's place and type and the
// attempt, with the marks of a GUID of its own making; the all-zero GUID
// when the digest cannot be had.
Guid PlaceGuid(const Guid& disk, uint64_t start, uint64_t length, const Guid& type, uint32_t attempt) {
  std::array<uint8_t, 16 + 8 + 8 + 16 + 4> input{};
  disk.ToBytes(input.data());
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(start >> (8 * i));
  for (int i = 0; i < 8; ++i) input[24 + i] = static_cast<uint8_t>(length >> (8 * i));
  type.ToBytes(input.data() + 32);
  for (int i = 0; i < 4; ++i) input[48 + i] = static_cast<uint8_t>(attempt >> (8 * i));
  std::array<uint8_t, 32> digest{};
  EVP_MD_CTX* context = nullptr;
  bool done = false;
  try {
    context = Common::Crypto::MdCtxNew();
    unsigned int size = 0;
    done = context != nullptr && Common::Crypto::DigestInitEx(context, Common::Crypto::Sha256(), nullptr) == 1 &&
           Common::Crypto::DigestUpdate(context, input.data(), input.size()) == 1 &&
           Common::Crypto::DigestFinalEx(context, digest.data(), &size) == 1 && size == digest.size();
  } catch (const Common::Error&) {
    done = false;
  }
  Common::Crypto::MdCtxFree(context);
  if (!done) return Gpt::NullGuid();
  Guid made = Guid::FromBytes(digest.data());
  made.data3 = static_cast<uint16_t>((made.data3 & 0x0FFF) | 0x8000);  // version 8: made here
  made.data4[0] = static_cast<uint8_t>((made.data4[0] & 0x3F) | 0x80);  // variant 10
  return made;
}

}  // namespace

const Portion& GptDriver::FindPortion(const NamedVars::VarContainer& parameters) const {
  const uint32_t id = parameters.GetRequired(OperationVars::PortionID).GetNumber();
  const auto found = CurrentPortions().find(id);
  if (found == CurrentPortions().end()) Gpt::Error::Throw(COMMON_LINE_TAG, Gpt::Codes::kPartitionNotFound);
  return found->second;
}

Guid GptDriver::ClaimUniqueGuid(Guid wanted) {
  // The all-zero GUID marks free space: no partition may carry it.
  while (wanted == Gpt::NullGuid() || !usedGuids_.insert(BytesOf(wanted))) Guid::Generate(wanted);
  return wanted;
}

Guid GptDriver::ClaimPlaceGuid(const Gpt::GptPartitions& table, uint64_t start, uint64_t length, const Guid& type) {
  // A GUID some other entry holds (a copy of this disk's table elsewhere)
  // moves on to the next attempt, as every replay does alike.
  constexpr uint32_t kAttempts = 64;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    const Guid made = PlaceGuid(table.GetDiskGuid(), start, length, type, attempt);
    if (made == Gpt::NullGuid()) break;
    if (usedGuids_.insert(BytesOf(made))) return made;
  }
  Guid drawn;
  Guid::Generate(drawn);
  return ClaimUniqueGuid(drawn);
}

void GptDriver::Place(const Gpt::GptPartitions& table, SectorRange region, uint64_t& start, uint64_t& length,
                      const NamedVars::VarContainer& parameters) const {
  WiseObject<PSAligner> aligner;
  if (parameters.Has(DefaultKeys::kBeginAligned) && !parameters.Get(DefaultKeys::kBeginAligned)) {
    aligner = WiseObject<PSAligner>(new NoneAligner(WiseObject<PSAligner>()));
  } else {
    const AlignmentKeys::FactoryRef factory =
        parameters.Has(AlignmentKeys::kForcedAlignmentFactory)
            ? parameters.Get(AlignmentKeys::kForcedAlignmentFactory)
            : parameters.GetRequired(AlignmentKeys::kOSRecommendedAlignmentFactory);
    if (!factory) ThrowEngine(COMMON_LINE_TAG, MbrDriverErrors::kInvalidPointer);
    const WiseObject<SimpleDisk> disk = table.GetDisk();
    if (!disk) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    aligner = factory->CreateAligner(Type::kGpt, *disk, WiseObject<PSAligner>());
    if (!aligner) ThrowEngine(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
  }
  SectorRange range(start, EndOf(start, length));
  aligner->AlignInPlace(region, range);
  if (range.IsEmpty()) Fdisk::Error::Throw(Gpt::MakeError(COMMON_LINE_TAG, Gpt::Codes::kNoRegion));
  start = range.begin;
  length = range.end - range.begin;
}

PortionResult GptDriver::Create(NamedVars::VarContainer& parameters) { return CreateEntry(parameters, nullptr); }

PortionResult GptDriver::CreateEntry(NamedVars::VarContainer& parameters, DiskPortions* held) {
  SetChanged(true);
  try {
    // The layer this request changes: the driver's own from here on, so
    // that nothing below reads a map a copy still holds.
    PortionMap& layer = MutableCurrentPortions();
    const uint32_t id = parameters.GetRequired(OperationVars::PortionID).GetNumber();
    const auto free = layer.find(id);
    if (free == layer.end())
      return PortionResult{MbrDriverErrors::Make(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound), Portion(1u)};
    const GptLocation& location = GptLocationOf(free->second);
    const uint32_t key = location.GetLowerLayerId();
    Gpt::GptPartitions& table = TableOn(tables_, key, Gpt::Codes::kPartitionNotFound);

    uint64_t start = parameters.GetOr(kStart, location.GetStart());
    uint64_t length = parameters.GetOr(kSize, location.GetLength());
    // A request that runs long is fitted; one that begins past the disk's
    // end has nothing to fit.
    if (start > table.GetDiskLastSector()) return PortionResult{MakeOutsideDisk(COMMON_LINE_TAG), Portion(1u)};
    Place(table, SectorRange(location.GetStart(), EndOf(location.GetStart(), location.GetLength())), start, length,
          parameters);
    const Guid type = TypeFor(parameters);
    const std::u16string name = parameters.Has(DefaultKeys::kFriendlyName)
                                    ? parameters.Get(DefaultKeys::kFriendlyName)
                                    : GptDefaultParameters().GetRequired(DefaultKeys::kFriendlyName);
    const Guid drawn = table.AddEntry(start, length, type, name);
    // A wanted GUID another entry holds (a restore beside its original)
    // gives way to the place's, which a replay draws alike.
    const Guid wanted = parameters.GetOr(kPartitionId, Gpt::NullGuid());
    const Guid unique = wanted != Gpt::NullGuid() && usedGuids_.insert(BytesOf(wanted))
                            ? wanted
                            : ClaimPlaceGuid(table, start, length, type);
    if (unique != drawn) table.SetUniqueGuid(drawn, unique);
    // A new entry takes the attributes the request names (a copy of an
    // entry keeps them).
    if (parameters.Has(kAttributes)) table.SetAttributes(unique, parameters.Get(kAttributes).value);

    const Portion portion = MakeGptPortion(key, table, *table.Find(unique), nullptr);
    const uint32_t created = portion.GetId().GetNumber();
    touched_.insert(key);
    const auto placed = layer.insert_or_assign(created, portion).first;
    const auto onDisk = held == nullptr ? DiskPortions::iterator() : held->find(key);
    if (held == nullptr || onDisk == held->end()) {
      (void)RebuildDisk(key);
    } else {
      // The disk's held portions go stale as it is followed: a second
      // create on it walks the layer.
      std::vector<PortionMap::iterator> mine = std::move(onDisk->second);
      held->erase(onDisk);
      mine.push_back(placed);
      touched_.insert(key);
      FollowDisk(key, table, mine);
    }
    const auto now = layer.find(created);
    return PortionResult{Common::Error(), now != layer.end() ? now->second : portion};
  } catch (const Common::Error& error) {
    return PortionResult{error, Portion(1u)};
  }
}

DeleteResult GptDriver::Delete(NamedVars::VarContainer& parameters) {
  SetChanged(true);
  try {
    // Kept in step with the layer while the portion leaves it.
    DiskIndex index = TakeDiskIndex();
    PortionMap& layer = MutableCurrentPortions();
    const Portion& portion = FindPortion(parameters);
    const GptLocation* location = SeenGpt(portion);
    if (location == nullptr) ThrowGpt(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
    const uint32_t id = portion.GetId().GetNumber();
    std::vector<uint32_t>& indexed = index[IndexedDiskOf(portion)];
    const uint32_t key = location->GetLowerLayerId();
    const uint64_t start = location->GetStart();
    const uint64_t length = location->GetLength();
    const Guid unique = location->GetGuid();
    TableOn(tables_, key, Fdisk::Codes::kDiskNotFound).DeleteEntry(unique);
    // The disk's layer changes from here on, whatever follows.
    touched_.insert(key);
    layer.erase(id);
    const auto at = std::lower_bound(indexed.begin(), indexed.end(), id);
    if (at != indexed.end() && *at == id) indexed.erase(at);
    if (!usedGuids_.erase(BytesOf(unique))) ThrowGpt(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
    // Mostly the freed range merely joins the free spaces beside it.
    if (!FollowDelete(key, start, length, id, index)) {
      const Common::Error rebuilt = RebuildDisk(key);
      if (rebuilt.Failed()) return DeleteResult{rebuilt, 0};
    }
    return DeleteResult{Common::Error(), FindFreePortionInRange(key, start, length)};
  } catch (const Common::Error& error) {
    return DeleteResult{error, 0};
  }
}

Common::Error GptDriver::Change(DirectorImpl& director, NamedVars::VarContainer& parameters) {
  SetChanged(true);
  NoteDirector(director);
  try {
    // The layer follows a move before the entry's other fields change: the
    // rebuild finds the moved entry by the unique GUID the portion carries,
    // and a failing later step must not leave the layer showing the old
    // place (nor the portion losing its id at the next pass).
    const uint32_t key = GptLocationOf(FindPortion(parameters)).GetLowerLayerId();
    if (ChangeExtent(parameters)) (void)RebuildDisk(key);
    ChangeEntry(parameters);
    const Common::Error rebuilt = RebuildDisk(key);
    if (rebuilt.Failed()) return rebuilt;
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

bool GptDriver::ChangeExtent(const NamedVars::VarContainer& parameters) {
  const GptLocation& location = GptLocationOf(FindPortion(parameters));
  Gpt::GptPartitions& table = TableOn(tables_, location.GetLowerLayerId(), Fdisk::Codes::kDiskNotFound);
  uint64_t start = parameters.GetOr(kStart, location.GetStart());
  uint64_t length = parameters.GetOr(kSize, location.GetLength());
  if (start == location.GetStart() && length == location.GetLength()) return false;
  if (start > table.GetDiskLastSector()) throw Gpt::Error(MakeOutsideDisk(COMMON_LINE_TAG));
  const Guid unique = location.GetGuid();
  Place(table, MovableRegion(table, unique), start, length, parameters);
  table.MoveEntry(unique, start, length);
  return true;
}

void GptDriver::ChangeEntry(const NamedVars::VarContainer& parameters) {
  const GptLocation& location = GptLocationOf(FindPortion(parameters));
  Gpt::GptPartitions& table = TableOn(tables_, location.GetLowerLayerId(), Fdisk::Codes::kDiskNotFound);
  const Guid unique = location.GetGuid();
  if (NamesType(parameters)) table.SetType(unique, TypeFor(parameters));
  if (parameters.Has(kAttributes)) table.SetAttributes(unique, parameters.Get(kAttributes).value);
  if (parameters.Has(DefaultKeys::kFriendlyName)) table.SetName(unique, parameters.Get(DefaultKeys::kFriendlyName));
  if (parameters.Has(kPartitionId) && parameters.Get(kPartitionId) != unique) {
    // Looked up first, so a missing entry claims no GUID. A GUID another
    // entry holds gives way to the place's, which a replay draws alike.
    const Gpt::GptEntry* entry = table.Find(unique);
    if (entry == nullptr) Gpt::Error::Throw(COMMON_LINE_TAG, Gpt::Codes::kPartitionNotFound);
    const Guid wanted = parameters.Get(kPartitionId);
    const Guid next = wanted != Gpt::NullGuid() && usedGuids_.insert(BytesOf(wanted))
                          ? wanted
                          : ClaimPlaceGuid(table, entry->start, Gpt::EntryLength(*entry), entry->type);
    table.SetUniqueGuid(unique, next);
    usedGuids_.erase(BytesOf(unique));
  }
}

Common::Error GptDriver::FitPortionExtent(uint32_t portion, uint64_t& start, uint64_t& length,
                                          NamedVars::VarContainer& parameters) {
  const auto found = CurrentPortions().find(portion);
  if (found == CurrentPortions().end()) ThrowEngine(COMMON_LINE_TAG, MbrDriverErrors::kInvalidPointer);
  const GptLocation& location = GptLocationOf(found->second);
  if (start == location.GetStart() && length == location.GetLength()) return Common::Error();
  try {
    Gpt::GptPartitions scratch(TableOn(tables_, location.GetLowerLayerId(), Fdisk::Codes::kDiskNotFound));
    if (start > scratch.GetDiskLastSector()) return MakeOutsideDisk(COMMON_LINE_TAG);
    const Guid unique = location.GetGuid();
    uint64_t fittedStart = start;
    uint64_t fittedLength = length;
    Place(scratch, MovableRegion(scratch, unique), fittedStart, fittedLength, parameters);
    scratch.MoveEntry(unique, fittedStart, fittedLength);
    start = fittedStart;
    length = fittedLength;
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

}  // namespace PS
}  // namespace Fdisk
