// The GPT side of a conversion to dynamic: the Microsoft reserved
// partition, the LDM metadata partition carved from its end, the data
// partitions turned into volumes (system ones keep their entry as LDM
// data), and the free space covered by LDM data partitions.
#include <cstring>
#include <set>

#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_convert_common.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/plain_default_parameters.h"

namespace Fdisk {

namespace {

using LdmConvert::Put;
namespace Cc = LdmConvert::Codes;
namespace Filter = GptPortionFilter;

// Counted in sectors: it is compared with GetLength() and subtracted from it. With 512-byte
// sectors 2048 of them make 1 MiB.
constexpr uint64_t kMetadataPartitionSize = 2048;
constexpr uint32_t kVolumeFlags = 0x11;
constexpr uint32_t kSystemVolumeFlags = 0x800000 | 0x400000;
constexpr uint32_t kNtfsType = 0x07;

// Null for a portion that is not GPT, so callers test the result before they read a location from
// it.
const PS::GptLocation* GptOf(const LdmLowerLayerVisitor& visitor) { return visitor.isGpt ? visitor.gptLocation : nullptr; }

// A copy, so a loop over it, or a pointer into it, survives later changes to the driver's own
// portions.
LdmLayer Portions(const PS::Driver& driver) {
  const PS::PortionMap& map = driver.GetPortions();
  return LdmLayer(map.begin(), map.end());
}

// The lowest (or highest) GPT portion of the disk, free or not.
const PS::Portion* Extreme(const LdmDisk& disk, const LdmLayer& head, const LdmLayer& raw, bool lowest,
                           uint64_t diskSectors) {
  // FindGptPortion returns the first match in layer order, not the nearest, so the bound is
  // tightened until nothing lies beyond it. With starts 34, 4096 and 2048 in that order, the
  // upward search takes 34, then 4096, then finds nothing and returns 4096. The result points into
  // head and lives only as long as that layer does.
  const PS::Portion* found = nullptr;
  uint64_t bound = lowest ? diskSectors : 0;
  for (;;) {
    const PS::Portion* next = FindGptPortion(disk, head, raw, Common::Guid(), bound, 0,
                                             lowest ? Filter::kStartBelow : Filter::kStartAbove);
    if (next == nullptr) return found;
    LdmLowerLayerVisitor visitor(*next);
    const uint64_t start = visitor.gptLocation->GetStart();
    // A portion at 0 is the last a downward search can find; an upward one
    // stops where the bound would switch itself off again.
    if (found != nullptr && start == bound) return found;
    found = next;
    bound = start;
    if (lowest && start == 0) return found;
  }
}

// A partition that becomes a volume: allocated, neither reserved, LDM nor
// a special one.
bool BecomesVolume(const PS::Portion& portion, const PS::GptLocation* gpt) {
  // The free and null tests come first because gpt is dereferenced after them.
  return !portion.IsFree() && gpt != nullptr && !Gpt::IsReservedOrLdmType(gpt->GetTypeGuid()) && !gpt->IsNonData();
}

// The id a portion of the layer is kept under.
uint32_t KeyOf(const LdmLayer& layer, const PS::Portion* portion) {
  // The match is by address, not by value, so the portion must be an element of this very layer. A
  // pointer into a copy of the layer ends in the internal error below.
  for (const auto& entry : layer)
    if (&entry.second == portion) return entry.first;
  Ldm::ThrowInternal(COMMON_LINE_TAG);
}

}  // namespace

// True when each partition that would become a volume lies wholly in the half-open range from
// start to end. Other portions, such as free space or reserved partitions, do not count, and a
// disk with no data partition gives true.
bool GptDataPartitionsInside(const LdmDisk& disk, uint64_t start, uint64_t end) {
  WiseObject<LdmDriverSide> side = disk.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const LdmLayer raw = side->GetConvertRawLayer();
  for (const auto& entry : side->GetConvertHeadLayer()) {
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::GptLocation* gpt = GptOf(visitor);
    if (!BecomesVolume(entry.second, gpt) || !LdmConvert::LiesOnDisk(*gpt, disk, raw)) continue;
    // The start is tested against end first, so the subtraction cannot wrap below zero. With end
    // 1000, a partition at 900 passes with length 100, because 1000 - 900 is 100, and fails with
    // length 101.
    if (gpt->GetStart() < start || gpt->GetStart() > end || gpt->GetLength() > end - gpt->GetStart()) return false;
  }
  return true;
}

LdmPortionIdList ReadPortionIdList(const NamedVars::VarContainer& bag, const char* key) {
  return bag.Get(NamedVars::VarKey<std::list<InternalID>>(key));
}

// Returns the first portion of head that passes each requested test, or null. The filter bits
// combine with "and"; type counts only with kTypeEquals. The pointer refers to the caller's layer,
// so that layer must outlive it.
const PS::Portion* FindGptPortion(const LdmDisk& disk, const LdmLayer& head, const LdmLayer& raw,
                                  const Common::Guid& type, uint64_t position, uint64_t length, uint16_t filter) {
  for (const auto& entry : head) {
    const PS::Portion& portion = entry.second;
    if ((filter & Filter::kFreeOnly) && !portion.IsFree()) continue;
    if ((filter & Filter::kAllocatedOnly) && portion.IsFree()) continue;
    LdmLowerLayerVisitor visitor(portion);
    const PS::GptLocation* gpt = GptOf(visitor);
    if (gpt == nullptr) continue;
    if ((filter & Filter::kTypeEquals) && gpt->GetTypeGuid() != type) continue;
    if (!LdmConvert::LiesOnDisk(*gpt, disk, raw)) continue;
    const uint64_t start = gpt->GetStart();
    const uint64_t size = gpt->GetLength();
    // A position of 0 switches the start tests off even if their bits are set, and a length of 0
    // does the same for the length tests below. Both start comparisons are strict, which lets
    // Extreme pass the last start found and move past it.
    if (position != 0) {
      if ((filter & Filter::kStartBelow) && !(start < position)) continue;
      if ((filter & Filter::kStartAbove) && !(start > position)) continue;
    }
    if (length != 0) {
      if ((filter & Filter::kLengthEqual) && size != length) continue;
      if ((filter & Filter::kLengthBelow) && !(size < length)) continue;
      if ((filter & Filter::kLengthAbove) && !(size > length)) continue;
    }
    return &portion;
  }
  return nullptr;
}

// Looks for the free region that contains start and asks the driver to create a partition there.
// The length goes to the driver as given and is not compared with the region here. When both flags
// are set, reserved wins over metadata; with neither, the partition becomes LDM data.
Common::Error CreateGptPartitionInFreeSpace(LdmDgAccess& group, uint32_t driverId, const LdmDisk& disk,
                                            PS::DirectorImpl& director, uint64_t start, uint64_t length,
                                            bool metadata, bool reserved, const NamedVars::VarContainer& request) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  PS::Driver* driver = director.GetDriver(driverId);
  // Read from the driver at each call, because callers have often just shrunk or deleted a
  // partition and want the new one in the space this released.
  const LdmLayer portions = Portions(*driver);
  const LdmLayer raw = side->GetInitialRawLayer();
  for (const auto& entry : portions) {
    if (!entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::GptLocation* gpt = GptOf(visitor);
    if (gpt == nullptr || !LdmConvert::LiesOnDisk(*gpt, disk, raw)) continue;
    // The region is half-open: one at 1000 with length 500 accepts 1499 and rejects 1500.
    // Comparing the difference with the length avoids an overflow in start plus length.
    if (start < gpt->GetStart() || start - gpt->GetStart() >= gpt->GetLength()) continue;
    NamedVars::VarContainer bag = LdmConvert::StartBag(request);
    Put(bag, OperationVars::PortionID, InternalID(entry.first));
    Put(bag, OperationVars::DiskID, InternalID(disk.rawPortionId));
    Put(bag, PS::DefaultKeys::kStart, start);
    Put(bag, PS::DefaultKeys::kSize, length);
    // Callers compute exact sectors, such as the tail cut from the reserved partition, so the
    // start must not be moved to a rounded position.
    Put(bag, PS::DefaultKeys::kBeginAligned, false);
    if (reserved) {
      Put(bag, PS::DefaultKeys::kPartitionType, Common::Guid(Gpt::TypeMsReserved()));
    } else if (metadata) {
      Put(bag, PS::DefaultKeys::kPartitionType, Common::Guid(Gpt::TypeLdmMetadata()));
      Put(bag, PS::DefaultKeys::kFriendlyName, std::u16string(u"LDM metadata partition"));
    } else {
      Put(bag, PS::DefaultKeys::kPartitionType, Common::Guid(Gpt::TypeLdmData()));
      Put(bag, PS::DefaultKeys::kFriendlyName, std::u16string(u"LDM data partition"));
    }
    Put(bag, LdmConvert::kGptProtocolVersion1, true);
    const PS::PortionResult made = driver->Create(bag);
    return made.error.Failed() ? made.error : Common::Error();
  }
  return Common::Error();
}

// Chooses a range for the reserved partition, creates the partition if it is larger than the
// database, and hands back the range and the driver. reservedEnd is exclusive. firstStart is
// written only if a GPT portion is found, and driver only on success, whereas the range is already
// set when the creation fails.
Common::Error ReserveMsReservedPartition(LdmDgAccess& group, const LdmDisk& disk, PS::DirectorImpl& director,
                                         uint64_t& firstStart, uint64_t& reservedStart, uint64_t& reservedEnd,
                                         uint64_t databaseSize, PS::Driver*& driver,
                                         const NamedVars::VarContainer& request) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const LdmLayer head = side->GetConvertHeadLayer();
  const LdmLayer raw = side->GetConvertRawLayer();
  const NamedVars::VarContainer properties = disk.GetProperties();
  const uint64_t diskSectors = properties.Get(DiskKeys::kAdvancedLocus).lastSector;
  const uint32_t sectorSize = properties.Get(DiskKeys::kSectorSize);
  const uint32_t mib = (1u << 20) / sectorSize;
  // Dividing before multiplying keeps the value within 32 bits: with 512-byte sectors it is
  // 2097152 * 16 = 33554432 sectors, or 16 GiB.
  const uint32_t gib16 = (1u << 30) / sectorSize * 16u;
  // 32 MiB on a disk below 16 GiB, otherwise 128 MiB. With 512-byte sectors that is 65536 or
  // 262144 sectors.
  uint64_t size = diskSectors < gib16 ? uint64_t{mib} * 32 : uint64_t{mib} * 128;

  // The first region if it is free and long enough, else the end of
  // the last one.
  uint64_t candidate = 0;
  const PS::Portion* used = nullptr;
  const PS::Portion* lowest = Extreme(disk, head, raw, true, diskSectors);
  if (lowest != nullptr) {
    LdmLowerLayerVisitor visitor(*lowest);
    firstStart = visitor.gptLocation->GetStart();
    // A start of 0 is refused because a candidate of 0 means "none found" in the tests below.
    if (lowest->IsFree() && visitor.gptLocation->GetLength() >= size && firstStart != 0) {
      candidate = firstStart;
      used = lowest;
    }
  }
  if (candidate == 0) {
    const PS::Portion* highest = Extreme(disk, head, raw, false, diskSectors);
    if (highest != nullptr && highest->IsFree()) {
      LdmLowerLayerVisitor visitor(*highest);
      const uint64_t length = visitor.gptLocation->GetLength();
      if (length >= databaseSize) {
        // A last region shorter than the wanted size is still used, whole, as long as the database
        // fits. At start 1000000 with length 300000 and size 262144, the candidate is 1037856, the
        // tail of the region; with length 100000 the size drops to 100000 and the candidate is
        // 1000000.
        if (length < size) size = length;
        candidate = visitor.gptLocation->GetStart() + length - size;
        used = highest;
      }
    }
  }
  // Past this test used is not null, since it is set together with a non-zero candidate.
  if (size == 0 || candidate == 0) return LdmConvert::MakeError(COMMON_LINE_TAG, Cc::kNoReservedSpace);
  reservedStart = candidate;
  reservedEnd = candidate + size;
  // Without room beyond the database no reserved partition is made, but the range and the driver
  // are still reported.
  if (size > databaseSize) {
    Common::Error error = CreateGptPartitionInFreeSpace(group, used->GetDriverId(), disk, director, candidate, size,
                                                        false, true, request);
    if (error.Failed()) return error;
  }
  driver = director.GetDriver(used->GetDriverId());
  return Common::Error();
}

// The order of the steps matters: the metadata partition gets its room first, then the data
// partitions leave the table, and only then is the remaining free space covered, so that it
// includes what the deletions released. An error returns at once, and nothing here rolls back the
// earlier steps.
Common::Error ConvertGptDiskToDynamic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, PS::DirectorImpl& director,
                                      bool store, PS::Driver* given, const NamedVars::VarContainer& request) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const LdmLayer raw = side->GetConvertRawLayer();
  // A given driver supplies its current portions in place of the convert layer. The layer is a
  // snapshot either way, so the loops over it do not see the changes made below.
  LdmLayer head = given != nullptr ? Portions(*given) : side->GetConvertHeadLayer();
  // 0 stands for "no driver known"; if it is still 0 at the end, both the covering of free space
  // and the store are skipped.
  uint32_t driverId = 0;
  bool haveMetadata = false;
  for (const auto& entry : head) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::GptLocation* gpt = GptOf(visitor);
    if (gpt == nullptr) continue;
    driverId = entry.second.GetDriverId();
    if (gpt->GetTypeGuid() == Gpt::TypeLdmMetadata() && LdmConvert::LiesOnDisk(*gpt, *disk, raw)) {
      haveMetadata = true;
      break;
    }
  }

  // The metadata partition at the end of the reserved partition, or
  // of the last region when there is none.
  if (!haveMetadata) {
    const PS::Portion* host =
        FindGptPortion(*disk, head, raw, Gpt::TypeMsReserved(), 0, 0, Filter::kTypeEquals | Filter::kAllocatedOnly);
    if (host == nullptr) {
      const uint64_t sectors = disk->GetProperties().Get(DiskKeys::kAdvancedLocus).lastSector + 1;
      host = Extreme(*disk, head, raw, false, sectors);
    }
    if (host != nullptr) {
      LdmLowerLayerVisitor visitor(*host);
      const uint64_t start = visitor.gptLocation->GetStart();
      const uint64_t length = visitor.gptLocation->GetLength();
      const uint32_t hostDriver = host->GetDriverId();
      if (driverId == 0) driverId = hostDriver;
      // Only free space or the reserved partition gives room: a data
      // partition is never shortened for it.
      const bool reserved = visitor.gptLocation->GetTypeGuid() == Gpt::TypeMsReserved() && !host->IsFree();
      // The host must hold the whole metadata partition; one of exactly 2048 sectors is accepted.
      if (length < kMetadataPartitionSize || (!host->IsFree() && !reserved))
        return LdmConvert::MakeError(COMMON_LINE_TAG, Cc::kNoReservedSpace);
      Common::Error error;
      if (host->IsFree()) {
        // In a free host the metadata partition takes the first 2048 sectors, and the rest of the
        // region is left to the last loop, which covers it as LDM data.
        error = CreateGptPartitionInFreeSpace(group, hostDriver, *disk, director, start, kMetadataPartitionSize, true,
                                              false, request);
      } else {
        // A reserved partition at 34 with length 262144 keeps 260096 sectors, and the metadata
        // partition starts at 34 + 260096 = 260130.
        const uint64_t kept = length - kMetadataPartitionSize;
        NamedVars::VarContainer bag = LdmConvert::StartBag(request);
        Put(bag, OperationVars::PortionID, InternalID(KeyOf(head, host)));
        Put(bag, PS::DefaultKeys::kSize, kept);
        Put(bag, PS::DefaultKeys::kBeginAligned, false);
        Put(bag, LdmConvert::kGptProtocolVersion1, true);
        PS::Driver* driver = director.GetDriver(hostDriver);
        // A reserved partition of exactly the metadata size would keep no sectors, so its entry is
        // deleted instead of resized.
        if (kept == 0) {
          const PS::DeleteResult deleted = driver->Delete(bag);
          error = deleted.error;
        } else {
          error = driver->Change(director, bag);
        }
        if (error.Failed()) return error;
        // This has to follow the resize or deletion, because the helper looks only at free regions
        // and the tail was part of an allocated one until then.
        error = CreateGptPartitionInFreeSpace(group, hostDriver, *disk, director, start + kept,
                                              kMetadataPartitionSize, true, false, request);
      }
      if (error.Failed()) return error;
    }
  }
  std::set<uint32_t> systemPortions;
  for (const InternalID& id : ReadPortionIdList(request, "SystemPortionIDList")) systemPortions.insert(id.GetNumber());

  // The data partitions as volumes.
  for (const auto& entry : head) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::GptLocation* gpt = GptOf(visitor);
    if (!BecomesVolume(entry.second, gpt) || !LdmConvert::LiesOnDisk(*gpt, *disk, raw)) continue;
    const bool system = systemPortions.count(entry.first) != 0;
    uint8_t guid[16];
    gpt->GetGuid().ToBytes(guid);
    // The volume takes over the partition's start, length and GUID, and is created before the
    // table entry changes. A system partition gets the flags 0x11 | 0x800000 | 0x400000 =
    // 0xC00011, any other just 0x11.
    Common::Error error = group.CreateVolumeStrictlyByPartition(
        disk, gpt->GetStart(), gpt->GetLength(), kNtfsType, guid, nullptr, kVolumeFlags | (system ? kSystemVolumeFlags : 0));
    if (error.Failed()) return error;
    driverId = entry.second.GetDriverId();
    PS::Driver* driver = director.GetDriver(driverId);
    NamedVars::VarContainer bag = LdmConvert::StartBag(request);
    Put(bag, OperationVars::PortionID, InternalID(entry.first));
    Put(bag, LdmConvert::kGptProtocolVersion1, true);
    if (system) {
      // Only the type is put in the bag, with no start or size, so the request leaves the system
      // partition's extent alone.
      Put(bag, PS::DefaultKeys::kPartitionType, Common::Guid(Gpt::TypeLdmData()));
      error = driver->Change(director, bag);
      if (error.Failed()) {
        Ldm::Trace("Convert GPT->LDM: Change system data partition failed.");
        return error;
      }
    } else {
      // The volume already describes these sectors, so the entry can go; the space it frees is
      // covered by an LDM data partition in the last loop.
      error = driver->Delete(bag).error;
      if (error.Failed()) {
        Ldm::Trace("Convert GPT->LDM: Delete data partition failed.");
        return error;
      }
      Ldm::Trace("Convert GPT->LDM: Delete data partition succeeded.");
    }
  }

  // Every free region of the disk as LDM data, the driver's portions
  // read afresh after each.
  if (driverId != 0) {
    PS::Driver* driver = director.GetDriver(driverId);
    // Each creation ends the pass, since the snapshot no longer matches the table. Two free
    // regions take three passes: one for each, and a last one that finds nothing and ends the
    // loop.
    for (bool again = true; again;) {
      again = false;
      const LdmLayer now = Portions(*driver);
      for (const auto& entry : now) {
        if (!entry.second.IsFree()) continue;
        LdmLowerLayerVisitor visitor(entry.second);
        const PS::GptLocation* gpt = GptOf(visitor);
        if (gpt == nullptr || !LdmConvert::LiesOnDisk(*gpt, *disk, raw)) continue;
        // The casts keep the low 32 bits, so larger sector numbers appear cut in the trace; the
        // creation below uses the full values.
        Ldm::Trace("Convert GPT-LDM: Convert free space to LDM data (start=%x,size=%x)",
                   static_cast<uint32_t>(gpt->GetStart()), static_cast<uint32_t>(gpt->GetLength()));
        Common::Error error = CreateGptPartitionInFreeSpace(group, driverId, *disk, director, gpt->GetStart(),
                                                            gpt->GetLength(), false, false, request);
        if (error.Failed()) {
          Ldm::Trace("Convert GPT->LDM: Error convert free space to LDM Data partition");
          return error;
        }
        Ldm::Trace("Convert GPT->LDM: Success convert free space to LDM Data partition");
        again = true;
        break;
      }
    }
  }
  // With store false the changes stay in the driver, and storing them is left to the caller.
  if (store && driverId != 0) {
    Common::Error error = director.GetDriver(driverId)->Store();
    if (error.Failed()) {
      Ldm::Trace("Convert GPT->LDM: Flush failed");
      return error;
    }
    Ldm::Trace("Convert GPT->LDM: Flush success");
  }
  return Common::Error();
}

}  // namespace Fdisk
