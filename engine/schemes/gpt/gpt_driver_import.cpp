// The GPT driver's scheme requests, which reach through to the MBR driver
// below it: importing empty disks (with a Microsoft reserved partition),
// releasing disks back to plain MBR, and the MBR twin of a GPT partition.
// Everything happens in memory; Store writes it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/base/error.h"
#include "engine/schemes/cross_scheme.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/seen_location.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

using NamedVars::VarContainer;

using DefaultKeys::kStart;
using DefaultKeys::kSize;
using DefaultKeys::kFsType;

constexpr uint32_t kProtectiveType = 0xEE;
constexpr uint64_t kWholeMbrDisk = 0xFFFFFFFF;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;
// The smallest last free portion that takes the reserved partition at its end.
constexpr uint64_t kLastFreeMinimum = 0x100000;
constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kMsgInvalidPointer = 2419;
constexpr uint32_t kNoReservedSpace = 0x108804;
constexpr char16_t kNoReservedSpaceText[] =
    u"Failed to locate free space on the disk for Microsoft Reserved Partition creation.";

Common::Error Record(uint64_t tag, uint32_t code) {
  switch (code) {
    case Codes::kNotEmptyDevice: return Common::Error(tag, code, kNotEmptyDeviceText);
    case Fdisk::Codes::kPartitionNotFound: return Common::Error(tag, code, Common::Msg(Messages::kPartitionNotFound));
    case kInvalidPointer: return Common::Error(tag, code, Common::Msg(kMsgInvalidPointer));
    case kNoReservedSpace: return Common::Error(tag, code, kNoReservedSpaceText);
    default: return Common::Error(tag, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
  }
}

const MbrLocation* SeenMbr(const Portion& portion) { return Detail::SeenLocation<MbrLocation>(portion); }
const GptLocation* SeenGpt(const Portion& portion) { return Detail::SeenLocation<GptLocation>(portion); }

bool MbrOn(const Portion& portion, uint32_t lowerKey) {
  const MbrLocation* mbr = SeenMbr(portion);
  return mbr != nullptr && mbr->GetLowerLayerId() == lowerKey;
}

// The Microsoft reserved size for a disk of `sectors` sectors of `sectorSize`
// bytes: 32 MiB below 16 GiB, else 128 MiB.
uint64_t ReservedSize(uint64_t sectors, uint64_t sectorSize) {
  return sectors < 16 * (kGiB / sectorSize) ? 32 * (kMiB / sectorSize) : 128 * (kMiB / sectorSize);
}

std::atomic<uint64_t> lookupSteps{0};

void Step() { lookupSteps.fetch_add(1, std::memory_order_relaxed); }

// The first MBR portion in id order on each disk: its id and driver.
struct FirstMbr {
  uint32_t id;
  uint32_t driver;
};
std::map<uint32_t, FirstMbr> FirstMbrPortions(const PortionMap& portions) {
  std::map<uint32_t, FirstMbr> first;
  for (const auto& entry : portions) {
    Step();
    if (const MbrLocation* mbr = SeenMbr(entry.second))
      first.emplace(mbr->GetLowerLayerId(), FirstMbr{entry.first, entry.second.GetDriverId()});
  }
  return first;
}

}  // namespace

// ---- Lookups ----

uint32_t GptDriver::FindMbrDriverId(const PortionMap& portions, const PortionMap& disks) {
  // The driver of the first MBR portion (by id) on the last disk; every
  // disk must have one.
  const std::map<uint32_t, FirstMbr> first = FirstMbrPortions(portions);
  uint32_t found = 0;
  for (const auto& disk : disks) {
    Step();
    const auto on = first.find(disk.first);
    if (on == first.end()) ThrowDriverNotFound(COMMON_LINE_TAG);
    found = on->second.driver;
  }
  return found;
}

uint32_t GptDriver::FindMbrPortionId(const PortionMap& portions, uint32_t lowerKey) {
  for (const auto& entry : portions)
    if (MbrOn(entry.second, lowerKey)) return entry.first;
  return 0;
}

uint64_t GptDriver::LookupSteps() noexcept { return lookupSteps.load(std::memory_order_relaxed); }

void GptDriver::NoteLookupSteps(uint64_t count) noexcept { lookupSteps.fetch_add(count, std::memory_order_relaxed); }

// ---- Importing empty disks ----

Common::Error GptDriver::CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                                      const PortionMap& selected, VarContainer& given) {
  // A caller that names no system (a disk copy onto an image, say) gets
  // the standard GPT steps for the reserved entry; the protective entry
  // lies unaligned at sector 1 whatever the policy.
  VarContainer parameters(given);
  if (!parameters.Has(AlignmentKeys::kOSRecommendedAlignmentFactory))
    (void)parameters.Set(AlignmentKeys::kOSRecommendedAlignmentFactory,
                         AlignmentKeys::FactoryRef(new NormalAlignerFactory()));
  SetChanged(true);
  NoteDirector(director);
  Driver* mbr = director.GetDriver(FindMbrDriverId(lower, selected));
  const PortionMap before = mbr->GetPortions();
  for (const auto& entry : before) {
    Step();
    const MbrLocation* location = SeenMbr(entry.second);
    if (location != nullptr && !entry.second.IsFree() && selected.count(location->GetLowerLayerId()) != 0)
      return Record(COMMON_LINE_TAG, Codes::kNotEmptyDevice);
  }

  for (const auto& entry : before) {
    const MbrLocation* location = SeenMbr(entry.second);
    if (location == nullptr || selected.count(location->GetLowerLayerId()) == 0) continue;
    VarContainer request = MakeAdditionalOperationParameters(parameters);
    (void)request.Set(OperationVars::PortionID, InternalID(entry.first));
    (void)request.Set(kStart, uint64_t(1));
    (void)request.Set(kSize, kWholeMbrDisk);
    (void)request.Set(DefaultKeys::kPrimaryFlag, true);
    (void)request.Set(DefaultKeys::kType, ULong32(kProtectiveType));
    (void)request.Set(DefaultKeys::kBeginAligned, false);
    const PortionResult created = mbr->Create(request);
    if (created.error.Failed()) return created.error;
  }

  MergeLowerLayer(mbr->GetPortions(), false);
  MergeDiskPortions(raw);
  BindTablesToDevices();
  for (const auto& disk : selected) {
    // The driver's own disk portion, which outlives the caller's copy.
    const auto own = diskPortions_.find(disk.first);
    const Portion& whole = own != diskPortions_.end() ? own->second : disk.second;
    std::shared_ptr<Gpt::GptPartitions> table(new Gpt::GptPartitions(whole.GetDisk()));
    const Common::Error initialized = table->Initialize();
    if (initialized.Failed()) return initialized;
    tables_.emplace(disk.first, table);
  }
  AddLowerSnapshot(std::shared_ptr<Driver>(mbr->Clone().release()));
  PortionMap& layer = MutableCurrentPortions();
  for (const auto& entry : mbr->GetPortions())
    if (layer.count(entry.first) == 0) layer.emplace(entry.first, entry.second);
  const Common::Error rebuilt = Rebuild();
  if (rebuilt.Failed()) return rebuilt;

  const bool reserved = parameters.GetOr(DefaultKeys::kCreateMsReserved,
                                         GptDefaultParameters().GetRequired(DefaultKeys::kCreateMsReserved));
  if (reserved) {
    const Common::Error made = CreateMsReservedPartitions(parameters, selected);
    if (made.Failed()) return made;
  }
  return Common::Error();
}

Common::Error GptDriver::CreateMsReservedPartitions(const VarContainer& parameters, const PortionMap& disks) {
  // Every disk's portions are found in one walk of the layer before the
  // first create. A create on one disk changes only that disk's portions,
  // so what was found stays good for the others; each disk is followed
  // from its own portions, and the store ids of all the disks made are
  // put back once at the end (also on an error or exception).
  std::set<uint32_t> keys;
  for (const auto& disk : disks) keys.insert(disk.first);
  DiskPortions held = PortionsOnDisks(keys);
  std::set<uint32_t> made;
  auto stored = [&](Common::Error error) {
    if (!made.empty()) CreateStoreLocation(made);
    return error;
  };
  try {
    for (const auto& disk : disks) {
      Step();
      // The disk's first and last GPT portion by start (the lowest id among
      // equal starts).
      const Portion* first = nullptr;
      const Portion* last = nullptr;
      uint64_t firstStart = 0;
      uint64_t lastStart = 0;
      for (const PortionMap::iterator it : held[disk.first]) {
        Step();
        const uint64_t at = SeenGpt(it->second)->GetStart();
        if (first == nullptr || at < firstStart) {
          first = &it->second;
          firstStart = at;
        }
        if (last == nullptr || at > lastStart) {
          last = &it->second;
          lastStart = at;
        }
      }
      if (first == nullptr) return stored(Record(COMMON_LINE_TAG, Fdisk::Codes::kInternalError));

      const RawLocation* raw = FindRawLocation(disk.second.GetLocation());
      if (raw == nullptr) return stored(Record(COMMON_LINE_TAG, kInvalidPointer));
      const uint64_t sectors = raw->GetDiskSectorCount();
      const WiseObject<SimpleDisk> device = disk.second.GetDisk().Lock();
      if (!device) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      uint64_t size = ReservedSize(sectors, device->GetSectorSize());

      const GptLocation& head = *SeenGpt(*first);
      const GptLocation& tail = *SeenGpt(*last);
      uint64_t start = 0;
      const Portion* target = nullptr;
      if (first->IsFree() && head.GetLength() >= size) {
        start = head.GetStart();
        target = first;
      } else if (last->IsFree() && tail.GetLength() >= kLastFreeMinimum) {
        size = std::min(size, tail.GetLength());
        start = tail.GetStart() + tail.GetLength() - size;
        target = last;
      }
      if (target == nullptr || size == 0) return stored(Record(COMMON_LINE_TAG, kNoReservedSpace));

      VarContainer request(parameters);
      (void)request.Set(kStart, start);
      (void)request.Set(kSize, size);
      (void)request.Set(OperationVars::PortionID, target->GetId());
      (void)request.Set(DefaultKeys::kPartitionType, Gpt::TypeMsReserved());
      (void)request.Set(DefaultKeys::kBeginAligned, false);
      const PortionResult created = CreateEntry(request, &held);
      if (created.error.Failed()) return stored(created.error);
      made.insert(disk.first);
    }
  } catch (...) {
    (void)stored(Common::Error());
    throw;
  }
  return stored(Common::Error());
}

// ---- Releasing disks ----

Common::Error GptDriver::RemoveScheme(DirectorImpl& director, const PortionMap&, const PortionMap&,
                                      const PortionMap& selected, VarContainer& parameters) {
  SetChanged(true);
  NoteDirector(director);
  Driver* mbr = director.GetDriver(FindMbrDriverId(LowerPortions(), selected));
  // What each disk's checks read, gathered in one walk of each layer: the
  // disks holding a partition other than a reserved or LDM one, and each
  // disk's first MBR portion (its protective entry). The deletes below
  // change only the MBR layer, which is merged in once for all disks.
  std::set<uint32_t> holdingData;
  for (const auto& entry : CurrentPortions()) {
    Step();
    const GptLocation* location = SeenGpt(entry.second);
    if (location == nullptr || entry.second.IsFree() || selected.count(location->GetLowerLayerId()) == 0) continue;
    if (!Gpt::IsReservedOrLdmType(location->GetTypeGuid())) holdingData.insert(location->GetLowerLayerId());
  }
  const std::map<uint32_t, FirstMbr> firstMbr = FirstMbrPortions(LowerPortions());
  bool deletedAny = false;
  auto merged = [&](Common::Error error) {
    if (deletedAny) MergeLowerLayer(mbr->GetPortions(), false);
    return error;
  };
  try {
    for (const auto& disk : selected) {
      Step();
      const uint32_t key = disk.first;
      if (holdingData.count(key) != 0) return merged(Record(COMMON_LINE_TAG, Codes::kNotEmptyDevice));
      const auto whole = diskPortions_.find(key);
      if (whole == diskPortions_.end())
        Fdisk::Error::Throw(Record(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound));
      const auto held = tables_.find(key);
      if (held == tables_.end()) return merged(Record(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound));
      // The GUID bookkeeping and the protective partition are checked before
      // the headers are cleared: a refusal must leave the disk's GPT intact.
      std::set<GuidBytes> guids;
      for (const Gpt::GptEntry& entry : held->second->GetEntries()) {
        const GuidBytes bytes = BytesOf(entry.unique);
        if (usedGuids_.count(bytes) == 0 || !guids.insert(bytes).second)
          return merged(Record(COMMON_LINE_TAG, Fdisk::Codes::kInternalError));
      }
      const auto protectiveAt = firstMbr.find(key);
      const uint32_t protective = protectiveAt == firstMbr.end() ? 0 : protectiveAt->second.id;
      if (protective == 0) return merged(Record(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound));

      DecoratePortion(whole->second);
      ClearCachedSector(whole->second, held->second->GetHeaderLba());
      ClearCachedSector(whole->second, held->second->GetAlternateLba());
      tables_.erase(held);
      for (const GuidBytes& bytes : guids) usedGuids_.erase(bytes);

      VarContainer request = MakeAdditionalOperationParameters(parameters);
      (void)request.Set(OperationVars::PortionID, InternalID(protective));
      const DeleteResult deleted = mbr->Delete(request);
      if (deleted.error.Failed()) return merged(deleted.error);
      deletedAny = true;
    }
  } catch (...) {
    (void)merged(Common::Error());
    throw;
  }
  (void)merged(Common::Error());
  (void)Rebuild();
  return Common::Error();
}

// ---- The MBR twin of a partition ----

Common::Error GptDriver::ConvertPortion(DirectorImpl& director, VarContainer& parameters) {
  SetChanged(true);
  NoteDirector(director);
  const std::set<Platform::DiskRange> extents = FindPortion(parameters).GetLocation().GetExtents();
  if (extents.empty()) return Record(COMMON_LINE_TAG, Fdisk::Codes::kInternalError);
  const Platform::DiskRange range = *extents.begin();
  const uint32_t fs = parameters.GetRequired(kFsType, COMMON_LINE_TAG);

  VarContainer request = MakeAdditionalOperationParameters(parameters);
  (void)request.Set(kStart, range.GetBegin());
  (void)request.Set(kSize, range.GetSize());
  (void)request.Set(OperationVars::DiskID, InternalID(range.GetDisk()));
  (void)request.Set(kFsType, fs_type(fs));
  if (parameters.Has(DefaultKeys::kActiveFlag))
    (void)request.Set(DefaultKeys::kActiveFlag, parameters.Get(DefaultKeys::kActiveFlag));
  if (parameters.Has(DefaultKeys::kSlotIndex))
    (void)request.Set(DefaultKeys::kSlotIndex, parameters.Get(DefaultKeys::kSlotIndex));

  const Common::Error twin = MakeHybridMbrEntry(request, director);
  if (twin.Failed()) return twin;
  MergeLowerLayer(FindDriverOfDisk(request, director, Type::kMbr).GetPortions(), true);
  return Rebuild();
}

}  // namespace PS
}  // namespace Fdisk
