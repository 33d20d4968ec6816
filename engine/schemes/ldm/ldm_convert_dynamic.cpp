// A basic disk joins a dynamic disk group: its database place, its new
// metadata blocks, its disk record, its partitions as volumes, then the
// group's database and last of all its partition table. Until the table
// lands the disk reads as basic, its partitions still in it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_convert_common.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ldm/ldm_meta_info.h"

namespace Fdisk {

namespace {

using LdmConvert::MakeError;
namespace Cc = LdmConvert::Codes;

constexpr uint32_t kNtSerialOffset = 0x163;

AdvancedLocus ReadLocus(const LdmDisk& disk) {
  const NamedVars::VarContainer bag = disk.GetProperties();
  return bag.Get(DiskKeys::kAdvancedLocus);
}

void FillKlog(uint8_t* block, uint32_t index) {
  std::memset(block, 0, LdmKlog::kSize);
  std::memcpy(block, "KLOG", 4);
  const uint8_t reserved[4] = {0, 0, 4, 4};
  std::memcpy(block + 8, reserved, 4);
  Common::PutBE32(block + Ldm::Klog::kTwo, 2);
  Common::PutBE32(block + Ldm::Klog::kIndex, index);
  block[Ldm::Klog::kTail] = 3;
}

// Barriers between the groups of new blocks keep what a cut may leave few;
// none of the blocks makes the disk read as dynamic before its table does.
Common::Error Flush(LdmDisk& disk) {
  WiseObject<SimpleDisk> device = disk.device.Lock();
  if (!device) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kDiskGone);
  Common::Error error = FlushWrites(*device);
  return error.Failed() ? Ldm::IoError(COMMON_LINE_TAG, error) : Common::Error();
}

// The new metadata blocks, each with its checksum where it has one.
Common::Error WriteMetadata(LdmDisk& disk, const LdmMetaInfo& geometry, uint8_t* privhead, const uint8_t* vmdb,
                            uint64_t sectorSize) {
  Common::Error error;
  LdmDgAccess::SetPrivheadChecksum(privhead);
  const uint64_t* heads = geometry.GetPrivHeadSectors();
  const int copies = disk.IsGpt() ? 2 : 3;
  for (int i = 0; i < copies; ++i)
    if ((error = disk.WriteBytes(heads[i], 0, privhead, LdmPrivhead::kSize, true)).Failed()) return error;
  if ((error = Flush(disk)).Failed()) return error;

  LdmTocBlock toc;
  std::memcpy(toc.bytes, geometry.GetTocBlock(), LdmTocBlock::kSize);
  LdmDgAccess::SetPrivheadChecksum(toc.bytes);
  const uint64_t* tocs = geometry.GetTocSectors();
  std::vector<uint64_t> places = {tocs[0], tocs[2]};
  // Readers look for the copies where the header names them: at 512-byte
  // sectors the first written place is not among those, and one copy alone
  // would leave the disk without a spare.
  for (size_t field : {Ldm::Privhead::kFirstTocPair, Ldm::Privhead::kSecondTocPair}) {
    const uint64_t named = Common::GetBE64(privhead + field);
    if (std::find(places.begin(), places.end(), named) == places.end()) places.push_back(named);
  }
  for (uint64_t place : places)
    if ((error = disk.WriteBytes(disk.databaseStart + place, 0, toc.bytes, LdmTocBlock::kSize, true)).Failed())
      return error;

  LdmKlog log;
  const uint64_t* logs = geometry.GetKlogSectors();
  FillKlog(log.bytes, 0);
  if ((error = disk.WriteBytes(disk.databaseStart + logs[0], 0, log.bytes, LdmKlog::kSize, true)).Failed())
    return error;
  FillKlog(log.bytes, 1);
  const uint64_t offset = sectorSize == 512 ? 0 : 512;
  if ((error = disk.WriteBytes(disk.databaseStart + logs[1], offset, log.bytes, LdmKlog::kSize, false)).Failed())
    return error;
  if ((error = Flush(disk)).Failed()) return error;

  return disk.WriteBytes(disk.databaseStart + geometry.GetVmdbSector(), 0, vmdb, LdmVmdb::kSectorBytes, true);
}

// The driver of the disk's own scheme: a GPT disk's protective MBR entry is
// not the table the conversion changed.
PS::Driver* TableDriver(const LdmDisk& disk, PS::DirectorImpl& director, const LdmLayer& head, const LdmLayer& raw) {
  for (const auto& entry : head) {
    LdmLowerLayerVisitor visitor(entry.second);
    const PS::PlainLocation* table = disk.IsGpt() ? static_cast<const PS::PlainLocation*>(visitor.gptLocation)
                                                  : static_cast<const PS::PlainLocation*>(visitor.mbr);
    if (table != nullptr && LdmConvert::LiesOnDisk(*table, disk, raw)) return director.GetDriver(entry.second.GetDriverId());
  }
  Ldm::ThrowInternal(COMMON_LINE_TAG);
}

// The database of the group, the joining disk's copy included, then the
// disk's table: a table that lost its data partitions never lands before
// the volumes that stand for them.
Common::Error StoreDatabaseThenTable(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, PS::DirectorImpl& director) {
  WiseObject<LdmDriverSide> side = group.GetDriver();
  if (!side) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  PS::Driver* table = TableDriver(*disk, director, side->GetConvertHeadLayer(), side->GetConvertRawLayer());
  Common::Error error = group.PackAndStoreDB();
  if (error.Failed()) return error;
  for (WiseObject<LdmDisk> d = group.GetDisks(); d; d = d->GetNextDisk()) {
    if (d == group.GetPrimaryDisk()) continue;
    Common::Error replica = group.ReplicateDB(d);
    if (d == disk && replica.Failed()) return replica;
  }
  return table->Store();
}

}  // namespace

uint64_t GetMbrDatabaseStart(const LdmDgAccess&, const LdmDisk& disk) {
  return ReadLocus(disk).lastSector + 1 - disk.databaseSize;
}

Common::Error ConvertDiskToDynamic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, bool write,
                                   PS::DirectorImpl& director, const LdmLayer& initialHead,
                                   const LdmPortionIdList& bootPortions, const LdmPortionIdList& systemPortions,
                                   const NamedVars::VarContainer& request) {
  // Only the two sector sizes the database has a layout for.
  const uint64_t sectorSize = disk->GetSectorSize();
  if (sectorSize != 512 && sectorSize != 4096) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kBadSectorSize);
  const uint64_t databaseSize = sectorSize == 512 ? 2048 : 256;
  disk->databaseSize = databaseSize;
  disk->databaseStart = disk->logicalStart = disk->logicalSize = 0;

  const AdvancedLocus locus = ReadLocus(*disk);

  // Where the database and the logical disk lie.
  PS::Driver* gptDriver = nullptr;
  uint64_t databaseStart = 0, reservedStart = 0, reservedEnd = 0;
  if (disk->IsGpt()) {
    if (HasMsReservedPartition(*disk)) {
      const LdmRange metadata = FindLdmMetadataPartitionRange(*disk);
      if (!metadata.Empty()) {
        // The reader looks for the database's last sector at the metadata
        // partition's end, so the database ends there.
        if (metadata.end - metadata.start < databaseSize) return MakeError(COMMON_LINE_TAG, Cc::kNoDatabaseSpace);
        databaseStart = metadata.end - databaseSize;
      } else {
        const LdmRange reserved = FindMsReservedPartitionRange(*disk);
        if (reserved.end - reserved.start < databaseSize) return MakeError(COMMON_LINE_TAG, Cc::kNoDatabaseSpace);
        databaseStart = reserved.end - databaseSize;
      }
    } else {
      uint64_t first = 0;
      Common::Error error = ReserveMsReservedPartition(group, *disk, director, first, reservedStart, reservedEnd,
                                                       databaseSize, gptDriver, request);
      if (error.Failed()) return error;
      if (reservedEnd - reservedStart < databaseSize) return MakeError(COMMON_LINE_TAG, Cc::kNoDatabaseSpace);
      databaseStart = reservedEnd - databaseSize;
    }
    disk->databaseStart = databaseStart;
    LdmRange logical = GetGptLogicalDiskRange(*disk);
    // A reserved partition made just now is not in the layers the range is
    // read from: the logical disk stops short of it.
    // The side after it is kept only when it holds every data partition and
    // is the larger: one made at the front of an empty disk would otherwise
    // leave a logical disk of nothing.
    if (reservedEnd > reservedStart && reservedStart < logical.end && reservedEnd > logical.start) {
      const uint64_t before = reservedStart > logical.start ? reservedStart - logical.start : 0;
      const uint64_t after = logical.end > reservedEnd ? logical.end - reservedEnd : 0;
      if (after > before && GptDataPartitionsInside(*disk, reservedEnd, logical.end))
        logical.start = reservedEnd;
      else
        logical.end = reservedStart;
    }
    disk->logicalStart = logical.start;
    disk->logicalSize = logical.end - logical.start;
    // A data partition outside the logical disk could not become a volume
    // of it; refused before anything is written.
    if (!GptDataPartitionsInside(*disk, logical.start, logical.end))
      return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  } else {
    databaseStart = GetMbrDatabaseStart(group, *disk);
    disk->databaseStart = databaseStart;
    disk->logicalStart = locus.sectorsPerTrack;
    disk->logicalSize = databaseStart - disk->logicalStart;
    LimitLogicalDiskEnd(group, *disk, director, initialHead, request);
    if (MbrPartitionsOverlapDatabase(*disk)) return MakeError(COMMON_LINE_TAG, Cc::kNoDatabaseSpace);
  }
  if (databaseStart == 0) return MakeError(COMMON_LINE_TAG, Cc::kNoDatabaseSpace);
  if (disk->logicalStart == 0 || disk->logicalSize == 0) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);

  // The blocks of a new database region.
  WiseObject<LdmMetaInfo> geometry = LdmMetaInfo::Create(sectorSize);
  const WiseObject<LdmDisk> primary = group.GetPrimaryDisk();
  geometry->Init(databaseStart, databaseSize, disk->logicalStart, disk->logicalSize, primary, group.hostId,
                 Ldm::Privhead::kIdTextSize, group.groupId, Ldm::Privhead::kIdTextSize, group.groupName,
                 Ldm::Privhead::kNameSize);

  // The private header carries the group's serial and GUID once it has a primary disk.
  WiseObject<LdmPrivhead> privhead = MakeWise<LdmPrivhead>();
  std::memcpy(privhead->bytes, geometry->GetPrivHead(), LdmPrivhead::kSize);
  if (primary) {
    const NamedVars::VarContainer bag = primary->GetProperties();
    if (bag.Has(DiskKeys::kNTSerial))
      Common::PutLE32(privhead->bytes + kNtSerialOffset, bag.Get(DiskKeys::kNTSerial).value);
    group.CopyGroupGuidToPrivhead(privhead->bytes);
  }

  // The group's one VMDB: the primary's, or this disk's as the first.
  WiseObject<LdmVmdb> vmdb;
  if (primary) {
    vmdb = primary->GetVmdbBuffer();
    if (!vmdb) Ldm::ThrowInternal(COMMON_LINE_TAG);
  } else {
    vmdb = MakeWise<LdmVmdb>();
    std::memcpy(vmdb->bytes, geometry->GetVmdb(), LdmVmdb::kSize);
  }

  // The disk's fields; the blocks below are written through them.
  const uint8_t* h = privhead->bytes;
  disk->kind = LdmDisk::kDynamic;
  std::memset(disk->diskId, 0, sizeof disk->diskId);
  std::memcpy(disk->diskId, h + Ldm::Privhead::kDiskId, Ldm::Privhead::kIdTextSize);
  std::memcpy(disk->hostId, group.hostId, Ldm::Privhead::kIdTextSize);
  std::memcpy(disk->groupId, group.groupId, Ldm::Privhead::kIdTextSize);
  std::memset(disk->groupName, 0, sizeof disk->groupName);
  std::memcpy(disk->groupName, group.groupName, Ldm::Privhead::kNameSize);
  disk->databaseState = write ? LdmDisk::kDbValid : LdmDisk::kDbAwaitingStore;
  disk->vmdbSector = databaseStart + geometry->GetVmdbSector();
  disk->logSector = databaseStart + geometry->GetKlogSectors()[0];
  disk->configSize = Common::GetBE64(h + Ldm::Privhead::kConfigSize);
  disk->logSize = Common::GetBE64(h + Ldm::Privhead::kLogSize);
  disk->tocFirst = Common::GetBE64(h + Ldm::Privhead::kFirstTocPair);
  disk->tocSecond = Common::GetBE64(h + Ldm::Privhead::kSecondTocPair);
  disk->privhead = privhead;
  disk->privheadCopies[0] = geometry->GetPrivHeadSectors()[0];
  disk->privheadCopies[1] = geometry->GetPrivHeadSectors()[1];
  disk->firstPrivheadSector = disk->IsGpt() ? geometry->GetPrivHeadSectors()[0] : geometry->GetPrivHeadSectors()[2];
  disk->SetVmdbBuffer(vmdb);
  if (!primary) group.SetPrimaryDisk(disk);

  // The blocks on the disk. Nothing in them makes the disk read as dynamic
  // while its table still shows it basic.
  if (write) {
    Common::Error error = WriteMetadata(*disk, *geometry, privhead->bytes, vmdb->bytes, sectorSize);
    if (error.Failed()) return error;
  }

  // The disk's record, and the disk in the group.
  char text[Ldm::Privhead::kIdTextSize + 1] = {};
  std::memcpy(text, h + Ldm::Privhead::kDiskId, Ldm::Privhead::kIdTextSize);
  disk->diskRecordId = group.NewDiskRecord(text)->GetRid();
  group.AddDisk(disk);

  // An empty, numbered area on the disk itself: written through the
  // primary it would wipe a joined group's records while that copy's
  // header still calls it consistent. With 4096-byte sectors the area's
  // first blocks share the header's sector, which is read and patched so
  // that the header written above stays.
  if (write) {
    Common::Error error = disk->WriteVblkArea({}, false);
    if (error.Failed() || (error = Flush(*disk)).Failed()) return error;
  }

  // The partitions as volumes, the table changes kept in the driver for now.
  disk->UpdateFreeSpaces();
  Common::Error error =
      disk->IsGpt() ? ConvertGptDiskToDynamic(group, disk, director, false, gptDriver, request)
                    : ConvertMbrPartitionsToVolumes(group, disk, databaseStart, director, false, bootPortions,
                                                    systemPortions, request);
  if (error.Failed()) return error;
  disk->UpdateFreeSpaces();

  if (write) return StoreDatabaseThenTable(group, disk, director);
  return Common::Error();
}

}  // namespace Fdisk
