/*
 * Reads, checks and updates the LDM metadata kept on one disk, and holds the result in memory as
 * an LdmDisk. All disk access goes through ReadSectors and WriteSectors, which lock the weak
 * device link on each call and check the range first; ReadBytes and WriteBytes add byte offsets on
 * top of them. ValidateDatabase picks the newest TOCBLOCK, takes the config and log locations from
 * it and then checks the VMDB. UpdateTocBlocks relies on the TOC positions and UpdateKlog on the
 * log position that validation found, so those fields must be filled before an update.
 */
#include "engine/schemes/ldm/ldm_disk.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"
#include "engine/schemes/ldm/ldm_record.h"

namespace Fdisk {

namespace {

const NamedVars::VarKey<bool> kDiskOffline("DiskOffline");
constexpr uint32_t kSectorBufferSize = 2048;

// The tag is passed in so that the error carries the position of the caller that noticed the loss,
// not of this helper.
Common::Error DiskGone(uint64_t tag) { return Ldm::MakeError(tag, Ldm::Codes::kDiskGone); }

}  // namespace

LdmDisk::LdmDisk(const WeakObject<SimpleDisk>& deviceLink, const WeakObject<LdmDriverSide>& driver) {
  // Reset clears the links as well, so it has to run before they are assigned.
  Reset();
  device = deviceLink;
  driverLink = driver;
}

// Builds an entry for a disk known only from its group's records. No device link is set, so
// GetSectorSize returns 0 and ReadSectors throws.
LdmDisk::LdmDisk(const WiseObject<LdmDgAccess>& group, const WiseObject<LdmRecord>& diskRecord) {
  Reset();
  kind = kMissing;
  Ldm::CopyText(diskId, kIdTextSize, diskRecord->Data().disk.guidText);
  Ldm::CopyText(hostId, kIdTextSize, group->hostId);
  Ldm::CopyText(groupId, kIdTextSize, group->groupId);
  Ldm::CopyText(groupName, kNameTextSize, group->groupName);
  diskRecordId = diskRecord->GetRid();
  groupLink = group;
  driverLink = group->GetDriver();
}

// Copies the metadata but not the connections: device, driver, group and list links stay empty,
// and rawPortionId and the sector buffer keep their Reset values. A copy therefore can't do I/O
// until it is given a device.
LdmDisk::LdmDisk(const LdmDisk& other)
    : PropertyObjectImpl(other), IdObject(), EnableWiseFromThis<LdmDisk>(other) {
  Reset();
  diskRecordId = other.diskRecordId;
  name = other.name;
  kind = other.kind;
  std::memcpy(diskId, other.diskId, sizeof diskId);
  std::memcpy(hostId, other.hostId, sizeof hostId);
  std::memcpy(groupId, other.groupId, sizeof groupId);
  std::memcpy(groupName, other.groupName, sizeof groupName);
  // The blocks are cloned, not shared, so a later SetDiskGroupId on one object leaves the other's
  // bytes alone.
  if (other.vmdb) vmdb = MakeWise<LdmVmdb>(*other.vmdb);
  if (other.privhead) privhead = MakeWise<LdmPrivhead>(*other.privhead);
  gpt = other.gpt;
  databaseStart = other.databaseStart;
  databaseSize = other.databaseSize;
  logicalStart = other.logicalStart;
  logicalSize = other.logicalSize;
  databaseState = other.databaseState;
  vmdbSector = other.vmdbSector;
  configSize = other.configSize;
  privheadCopies[0] = other.privheadCopies[0];
  privheadCopies[1] = other.privheadCopies[1];
  firstPrivheadSector = other.firstPrivheadSector;
  logSector = other.logSector;
  logSize = other.logSize;
  tocFirst = other.tocFirst;
  tocSecond = other.tocSecond;
}

LdmDisk::~LdmDisk() = default;

void LdmDisk::Reset() {
  groupLink.reset();
  device.reset();
  driverLink.reset();
  nextListDisk.reset();
  nextGroupDisk.reset();
  vmdb.reset();
  privhead.reset();
  diskRecordId = 0;
  name.clear();
  kind = kUndetermined;
  std::memset(diskId, 0, sizeof diskId);
  std::memset(hostId, 0, sizeof hostId);
  std::memset(groupId, 0, sizeof groupId);
  std::memset(groupName, 0, sizeof groupName);
  gpt = 0;
  databaseStart = databaseSize = logicalStart = logicalSize = 0;
  databaseState = kDbNotValidated;
  vmdbSector = configSize = 0;
  privheadCopies[0] = privheadCopies[1] = 0;
  firstPrivheadSector = logSector = logSize = tocFirst = tocSecond = 0;
  rawPortionId = 0;
  sectorBuffer.assign(kSectorBufferSize, 0);
}

// Zero means the device is gone. ReadBytes and WriteBytes test for it before they divide by the
// size.
uint64_t LdmDisk::GetSectorSize() const {
  WiseObject<SimpleDisk> disk = device.Lock();
  return disk ? disk->GetSectorSize() : 0;
}

// Written with subtractions so that a huge first or count can't wrap around. With last = 99 and
// first = 98, count 2 passes (1 <= 1) and count 3 fails (2 > 1). A count of 0 passes for any
// first.
bool LdmDisk::OnDevice(const SimpleDisk& disk, uint64_t first, uint64_t count) const {
  uint64_t last = disk.GetMaxAbsSector();
  return count == 0 || (first <= last && count - 1 <= last - first);
}

// A lost device is thrown here, while a bad range or a failed read is returned. Code that only
// tests Failed() handles the latter two; the throw passes straight through it.
Common::Error LdmDisk::ReadSectors(uint64_t first, void* buffer, uint64_t count) {
  WiseObject<SimpleDisk> disk = device.Lock();
  if (!disk) Fdisk::Error::Throw(DiskGone(COMMON_LINE_TAG));
  if (!OnDevice(*disk, first, count)) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kIoFailed);
  Common::Error error = disk->IoOp(DiskOp::Read, first, buffer, count);
  if (error.Failed()) return Ldm::IoError(COMMON_LINE_TAG, error);
  return Common::Error();
}

// Unlike ReadSectors, this returns the lost-device error to the caller instead of throwing it.
Common::Error LdmDisk::WriteSectors(uint64_t first, const void* buffer, uint64_t count) {
  WiseObject<SimpleDisk> disk = device.Lock();
  if (!disk) return DiskGone(COMMON_LINE_TAG);
  if (!OnDevice(*disk, first, count)) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kIoFailed);
  Common::Error error = disk->IoOp(DiskOp::Write, first, const_cast<void*>(buffer), count);
  if (error.Failed()) return Ldm::IoError(COMMON_LINE_TAG, error);
  return Common::Error();
}

Common::Error LdmDisk::ReadBytes(uint64_t sector, uint64_t offset, void* buffer, uint64_t length) {
  uint64_t size = GetSectorSize();
  if (size == 0) Fdisk::Error::Throw(DiskGone(COMMON_LINE_TAG));
  // Rounds up to whole sectors. With 512-byte sectors, offset 100 and length 512 give (612 + 511)
  // / 512 = 2 sectors.
  uint64_t count = (offset + length + size - 1) / size;
  // An aligned whole-sector request goes straight into the caller's buffer; anything else needs
  // the bounce buffer, since reading whole sectors would overrun a shorter one.
  if (offset == 0 && length == count * size) return ReadSectors(sector, buffer, count);
  std::vector<uint8_t> bounce(count * size, 0);
  Common::Error error = ReadSectors(sector, bounce.data(), count);
  if (error.Failed()) return error;
  std::memcpy(buffer, bounce.data() + offset, length);
  return Common::Error();
}

// With zeroFill the old contents aren't read, and all bytes of the touched sectors outside the
// given range are written as zeros. Without it they are read first and kept. The flag has no
// effect when the request covers whole sectors exactly.
Common::Error LdmDisk::WriteBytes(uint64_t sector, uint64_t offset, const void* buffer, uint64_t length,
                                  bool zeroFill) {
  uint64_t size = GetSectorSize();
  if (size == 0) return DiskGone(COMMON_LINE_TAG);
  uint64_t count = (offset + length + size - 1) / size;
  if (offset == 0 && length == count * size) return WriteSectors(sector, buffer, count);
  std::vector<uint8_t> bounce(count * size, 0);
  if (!zeroFill) {
    Common::Error error = ReadSectors(sector, bounce.data(), count);
    if (error.Failed()) return error;
  }
  std::memcpy(bounce.data() + offset, buffer, length);
  return WriteSectors(sector, bounce.data(), count);
}

// Both end values are exclusive, and the two ranges must have equal length or an internal error is
// thrown. The copy stops at the first failure, leaving the chunks already written on the target.
Common::Error LdmDisk::CopySectors(LdmDisk& source, uint64_t sourceFirst, uint64_t sourceEnd, LdmDisk& target,
                                   uint64_t targetFirst, uint64_t targetEnd, ProgressObserver* observer) {
  if (sourceEnd - sourceFirst != targetEnd - targetFirst) Ldm::ThrowInternal(COMMON_LINE_TAG);
  const uint64_t total = sourceEnd - sourceFirst;
  if (total == 0) return Common::Error();
  constexpr uint64_t kChunk = 2048;
  std::vector<uint8_t> buffer(kChunk * source.GetSectorSize());
  for (uint64_t done = 0; done < total; done += kChunk) {
    // The last chunk may be short: a total of 5000 sectors is copied as 2048, 2048 and 904.
    const uint64_t count = total - done < kChunk ? total - done : kChunk;
    Common::Error error = source.ReadSectors(sourceFirst + done, buffer.data(), count);
    if (error.Failed()) return error;
    error = target.WriteSectors(targetFirst + done, buffer.data(), count);
    if (error.Failed()) return error;
    if (observer != nullptr) observer->OnProgress(done, total);
  }
  return Common::Error();
}

// Appends to the list without clearing it. On a non-GPT disk the PRIVHEAD at sector 6 is added
// separately from the database region.
void LdmDisk::GetMetadataSectors(std::deque<uint64_t>& out) const {
  if (!gpt) out.push_back(6);
  for (uint64_t i = 0; i < databaseSize; ++i) out.push_back(databaseStart + i);
}

Common::Error LdmDisk::ReadPrivHead() {
  // On a GPT disk the first block is looked up in the last sector of the database, so
  // databaseStart and databaseSize must already be set.
  firstPrivheadSector = gpt ? databaseStart + databaseSize - 1 : 6;
  LdmPrivhead first;
  if (ReadBytes(firstPrivheadSector, 0, first.bytes, LdmPrivhead::kSize).Failed()) {
    Ldm::Trace("ReadPrivHead: Load PRIVHEAD at sector 6 error");
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kIoFailed);
  }
  if (!Ldm::HasMagic(first.bytes, "PRIVHEAD")) {
    Ldm::Trace("ReadPrivHead: Sector 6 PRIVHEAD signature failed");
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  }
  uint64_t start = Common::GetBE64(first.bytes + Ldm::Privhead::kDatabaseStart);
  uint64_t size = Common::GetBE64(first.bytes + Ldm::Privhead::kDatabaseSize);
  WiseObject<LdmPrivhead> end = MakeWise<LdmPrivhead>();
  // The block just read says where the database ends: start 1000 and size 2048 lead to sector
  // 3047.
  if (ReadBytes(start + size - 1, 0, end->bytes, LdmPrivhead::kSize).Failed()) {
    Ldm::Trace("ReadPrivHead: Load PRIVHEAD at end of DB error");
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kIoFailed);
  }
  if (!Ldm::HasMagic(end->bytes, "PRIVHEAD")) {
    Ldm::Trace("ReadPrivHead: End DB PRIVHEAD signature failed");
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  }
  // The stored copy positions are relative to the database start; they are kept here as absolute
  // sectors for GetPrivHeadSector.
  privheadCopies[0] = start + Common::GetBE64(first.bytes + Ldm::Privhead::kLastCopy);
  privheadCopies[1] = start + Common::GetBE64(first.bytes + Ldm::Privhead::kMiddleCopy);
  // Replaced only once both blocks have passed their signature checks, so a failed call keeps the
  // earlier block.
  privhead = end;
  Ldm::Trace("ReadPrivHead: success");
  return Common::Error();
}

uint64_t LdmDisk::GetPrivHeadSector(uint8_t index) const {
  if (gpt) {
    uint64_t end = databaseStart + databaseSize;
    // Both distances are 96 KiB from the end of the database: 192 * 512 and 24 * 4096 bytes.
    if (index == 0) return end - (GetSectorSize() == 512 ? 192 : 24);
    return end - 1;
  }
  // Indexes 0 and 1 are the copies found by ReadPrivHead; any other index means the fixed block at
  // sector 6.
  if (index < 2) return privheadCopies[index];
  return 6;
}

// Takes a start relative to the database. Comparing against the remaining space avoids overflow in
// relStart + count: for a size of 2048 and a start of 2000, 48 sectors fit and 49 don't.
bool LdmDisk::InsideDatabase(uint64_t relStart, uint64_t count) const {
  return relStart <= databaseSize && count <= databaseSize - relStart;
}

// Marks the disk corrupted and builds the error in one step, so failing checks can return it
// directly. With stateStarted false, databaseState is left as it was.
Common::Error LdmDisk::Corrupted(uint64_t lineTag, bool stateStarted) {
  kind = kCorrupted;
  if (stateStarted) databaseState = kDbStarted;
  return Ldm::MakeError(lineTag, Ldm::Codes::kCorrupted);
}

// Success doesn't by itself mean a usable database: an inconsistent VMDB also returns without
// error, and only databaseState tells kDbInconsistent from kDbValid. The failures returned before
// the VBLK check leave the state at kDbStarted.
Common::Error LdmDisk::ValidateDatabase() {
  Ldm::Trace("Validate Database for disk '%s'", diskId);
  databaseState = kDbStarted;
  const uint64_t tocSectors[4] = {tocFirst, tocFirst + 1, tocSecond, tocSecond + 1};
  LdmTocBlock copies[4];
  for (int i = 0; i < 4; ++i) {
    if (ReadBytes(databaseStart + tocSectors[i], 0, copies[i].bytes, LdmTocBlock::kSize).Failed()) {
      Ldm::Trace("Read TOCBLOCK %d failed", i);
      // Wiping the signature makes the selection loop below skip this copy.
      std::memset(copies[i].bytes, 0, 8);
    } else if (!Ldm::HasMagic(copies[i].bytes, "TOCBLOCK")) {
      Ldm::Trace("TOCBLOCK signature %d failed", i);
    } else {
      Ldm::Trace("TOC %d preloaded", i);
    }
  }
  Ldm::Trace("Scanning database area");
  int primary = -1;
  uint64_t best = 0;
  for (int i = 0; i < 4; ++i) {
    if (!Ldm::HasMagic(copies[i].bytes, "TOCBLOCK")) continue;
    uint64_t sequence = Common::GetBE64(copies[i].bytes + Ldm::Toc::kSequence);
    // The highest sequence wins and a tie keeps the earlier copy: 5, 7, 7, 6 selects index 1. As
    // best starts at 0, a block with sequence 0 is never chosen.
    if (sequence > best) {
      best = sequence;
      primary = i;
    }
  }
  if (primary < 0) {
    Ldm::Trace("No primary TOC selected");
    return Corrupted(COMMON_LINE_TAG, false);
  }
  Ldm::Trace("TOC %d selected as primary", primary);
  const uint8_t* toc = copies[primary].bytes;
  bool logFound = false;
  for (uint32_t entryOffset : {Ldm::Toc::kEntry0, Ldm::Toc::kEntry1}) {
    const uint8_t* entry = toc + entryOffset;
    uint64_t regionStart = Common::GetBE64(entry + Ldm::Toc::kEntryStart);
    uint64_t regionSize = Common::GetBE64(entry + Ldm::Toc::kEntrySize);
    bool config = std::memcmp(entry, "config", 6) == 0;
    bool log = !config && std::memcmp(entry, "log", 3) == 0;
    // A region the table names is read and later written: it has to lie in
    // the database region before anything is sized from it.
    if ((config || log) && !InsideDatabase(regionStart, regionSize)) return Corrupted(COMMON_LINE_TAG, false);
    if (config) {
      vmdbSector = databaseStart + regionStart;
      configSize = regionSize;
    } else if (log) {
      logSector = databaseStart + regionStart;
      logSize = regionSize;
      logFound = true;
      break;
    }
  }
  if (!logFound) {
    Ldm::Trace("Error in primary TOC Block");
    return Corrupted(COMMON_LINE_TAG, false);
  }
  if (!vmdb) vmdb = MakeWise<LdmVmdb>();
  // Only the first kSectorBytes are read back, so clearing the whole block keeps bytes of an
  // earlier validation from surviving behind them.
  std::memset(vmdb->bytes, 0, LdmVmdb::kSize);
  if (ReadBytes(vmdbSector, 0, vmdb->bytes, LdmVmdb::kSectorBytes).Failed()) {
    Ldm::Trace("Error read VMDB");
    return Corrupted(COMMON_LINE_TAG, false);
  }
  if (!Ldm::HasMagic(vmdb->bytes, "VMDB")) {
    Ldm::Trace("VMDB Signature failed");
    return Corrupted(COMMON_LINE_TAG, false);
  }
  if (Common::GetBE16(vmdb->bytes + Ldm::Vmdb::kVersionMajor) != 4 ||
      Common::GetBE16(vmdb->bytes + Ldm::Vmdb::kVersionMinor) != 10) {
    Ldm::Trace("VMDB database version mismatch");
    kind = kIncompatible;
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kVersionMismatch);
  }
  // Stops before the VBLK area is checked, as that check is run only for a database marked
  // consistent.
  if (Common::GetBE16(vmdb->bytes + Ldm::Vmdb::kConsistent) != 1) {
    Ldm::Trace("VMDB is inconsistent");
    databaseState = kDbInconsistent;
    return Common::Error();
  }
  if (!VblkAreaInsideDatabase()) return Corrupted(COMMON_LINE_TAG, true);
  Common::Error error = ValidateVBLKArea();
  if (error.Failed()) {
    Ldm::Trace("Database is invalid");
    return error;
  }
  Ldm::Trace("Database is valid");
  databaseState = kDbValid;
  return Common::Error();
}

// Each copy is updated on its own: one that can't be read, lacks the signature or can't be written
// is traced and skipped, and the result is still success.
Common::Error LdmDisk::UpdateTocBlocks(uint64_t sequence) {
  const uint64_t tocSectors[4] = {tocFirst, tocFirst + 1, tocSecond, tocSecond + 1};
  LdmTocBlock block;
  for (int i = 0; i < 4; ++i) {
    uint64_t sector = databaseStart + tocSectors[i];
    if (ReadBytes(sector, 0, block.bytes, LdmTocBlock::kSize).Failed()) {
      Ldm::Trace("Error read TOC %d", i);
      continue;
    }
    if (!Ldm::HasMagic(block.bytes, "TOCBLOCK")) {
      Ldm::Trace("TOCBLOCK signature %d failed", i);
      continue;
    }
    Common::PutBE64(block.bytes + Ldm::Toc::kSequence, sequence);
    // The checksum is set after the sequence so that it covers the new value.
    Ldm::SetBlockChecksum(block.bytes);
    if (WriteBytes(sector, 0, block.bytes, LdmTocBlock::kSize, true).Failed()) Ldm::Trace("Error write TOC %d", i);
  }
  return Common::Error();
}

// Changes the block in place, so bytes that no store here covers keep what the caller read from
// disk.
void LdmDisk::FillKlogBlock(uint8_t* block, uint64_t sequence, uint32_t index) {
  Common::PutBE64(block + Ldm::Klog::kSequence, sequence);
  Common::PutBE32(block + Ldm::Klog::kReserved, 0);
  Common::PutBE32(block + Ldm::Klog::kTwo, 2);
  Common::PutBE32(block + Ldm::Klog::kIndex, index);
  std::memset(block + Ldm::Klog::kTail, 0, LdmKlog::kSize - Ldm::Klog::kTail);
}

Common::Error LdmDisk::UpdateKlog(uint64_t sequence) {
  uint64_t size = GetSectorSize();
  if (size == 512) {
    LdmKlog block;
    for (uint32_t i = 0; i < 2; ++i) {
      if (ReadSectors(logSector + i, block.bytes, 1).Failed()) {
        Ldm::Trace("Error read KLOG");
        continue;
      }
      FillKlogBlock(block.bytes, sequence, i);
      if (WriteSectors(logSector + i, block.bytes, 1).Failed()) Ldm::Trace("Error write KLOG");
    }
    return Common::Error();
  }
  if (size == 4096) {
    std::vector<uint8_t> sector(4096);
    if (ReadSectors(logSector, sector.data(), 1).Failed()) {
      Ldm::Trace("Error read KLOG");
      return Common::Error();
    }
    // With 4096-byte sectors both blocks share one sector, at offsets 0 and 512, so one read and
    // one write update the pair. The rest of the sector is written back as it was read.
    FillKlogBlock(sector.data(), sequence, 0);
    FillKlogBlock(sector.data() + 512, sequence, 1);
    if (WriteSectors(logSector, sector.data(), 1).Failed()) Ldm::Trace("Error write KLOG");
    return Common::Error();
  }
  return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kBadSectorSize);
}

// Changes only the blocks held in memory; nothing is written to disk here.
void LdmDisk::SetDiskGroupId(const Common::Guid& guid) {
  std::string text = Ldm::GuidToLowerText(guid);
  Ldm::CopyText(groupId, kIdTextSize, text.c_str());
  if (vmdb) {
    // The whole field is cleared first so that no tail of a longer old id remains after the new
    // text.
    std::memset(vmdb->bytes + Ldm::Vmdb::kGroupId, 0, Ldm::Privhead::kIdTextSize);
    std::memcpy(vmdb->bytes + Ldm::Vmdb::kGroupId, text.data(), text.size());
  }
  if (privhead) {
    std::memset(privhead->bytes + Ldm::Privhead::kGroupId, 0, Ldm::Privhead::kIdTextSize);
    std::memcpy(privhead->bytes + Ldm::Privhead::kGroupId, text.data(), text.size());
  }
}

// Walks the group's record list for a subdisk that refers to this disk's record id. A disk whose
// group is gone counts as having none.
bool LdmDisk::HasNoSubdisks() const {
  WiseObject<LdmDgAccess> group = groupLink.Lock();
  if (!group) return true;
  for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kSubDisk && r->Data().subDisk.diskRid == diskRecordId) return false;
  return true;
}

// An empty or unparsable id yields a default Guid, so callers get no separate failure signal.
Common::Guid LdmDisk::GetDiskGuid() const {
  Common::Guid guid;
  if (diskId[0] == 0 || !Common::Guid::FromString(guid, diskId)) return Common::Guid();
  return guid;
}

// A missing property counts as online.
bool IsDiskOffline(const PropertyObject& object) { return object.GetProperties().GetOr(kDiskOffline, false); }

}  // namespace Fdisk
