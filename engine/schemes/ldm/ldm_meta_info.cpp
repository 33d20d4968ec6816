/*
 * Fills in memory the three block images of a new dynamic-disk database, and the sector numbers
 * they belong at. Create picks the class by sector size, Init supplies that class's fixed
 * geometry, and the shared Build does the rest. The images are zeroed first and then written field
 * by field with big-endian numbers, so whatever is not set stays zero. Nothing is written to a
 * disk here.
 */
#include "engine/schemes/ldm/ldm_meta_info.h"

#include <cstring>

#include "common/endian.h"
#include "engine/schemes/file_time.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

namespace {

const uint8_t kRegionFlags[8] = {0, 6, 0, 1, 0, 0, 0, 0};
// Equals four blocks for each of the 1481 config sectors of the 512-byte layout; the 4096-byte
// layout writes the same count.
constexpr uint32_t kNewBlockCount = 5924;

// Needs an entry that is already zeroed: the name is copied without a terminator and without a
// length check, so it must be short enough to end before the start field.
void PutEntry(uint8_t* entry, const char* name, uint64_t start, uint64_t size) {
  std::memcpy(entry, name, std::strlen(name));
  Common::PutBE64(entry + Ldm::Toc::kEntryStart, start);
  Common::PutBE64(entry + Ldm::Toc::kEntrySize, size);
  std::memcpy(entry + Ldm::Toc::kEntryFlags, kRegionFlags, sizeof kRegionFlags);
}

}  // namespace

WiseObject<LdmMetaInfo> LdmMetaInfo::Create(uint64_t sectorSize) {
  if (sectorSize == 512) return WiseObject<LdmMetaInfo>(new LdmMetaInfo512);
  if (sectorSize == 4096) return WiseObject<LdmMetaInfo>(new LdmMetaInfo4k);
  return {};
}

void LdmMetaInfo::Build(const Geometry& g, uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart,
                        uint64_t logicalSize, const WiseObject<LdmDisk>& primary, const char* hostId,
                        uint32_t hostIdLength, const char* groupId, uint32_t groupIdLength, const char* groupName,
                        uint32_t groupNameLength) {
  databaseStart_ = databaseStart;
  databaseSize_ = databaseSize;
  logicalStart_ = logicalStart;
  logicalSize_ = logicalSize;
  primary_ = primary;
  hostId_ = hostId;
  hostIdLength_ = hostIdLength;
  groupId_ = groupId;
  groupIdLength_ = groupIdLength;
  groupName_ = groupName;
  groupNameLength_ = groupNameLength;
  // Each Build draws a new GUID, so a second Init on the same object gives the disk another
  // identity. It must come before the header is filled, which holds its text form.
  Ldm::NewGuid(diskGuid_);
  // Absolute sectors: with databaseStart 1000 the 512-byte layout gives 3047 and 2856. The third
  // copy is at sector 6 of the disk wherever the database lies. The header image itself stores the
  // first two relative to the database.
  privheadSectors_[0] = databaseStart + g.lastCopy;
  privheadSectors_[1] = databaseStart + g.middleCopy;
  privheadSectors_[2] = 6;
  // These positions, unlike the private header's, are copied without databaseStart added.
  std::memcpy(tocSectors_, g.toc, sizeof tocSectors_);
  std::memcpy(klogSectors_, g.klog, sizeof klogSectors_);
  vmdbSector_ = g.vmdb;
  // Taken once, so that the private header and the VMDB carry the same timestamp.
  uint64_t now = GetFileTimeNow();

  uint8_t* h = privhead_.bytes;
  std::memset(h, 0, LdmPrivhead::kSize);
  std::memcpy(h, "PRIVHEAD", 8);
  Common::PutBE16(h + Ldm::Privhead::kVersionMajor, 2);
  Common::PutBE16(h + Ldm::Privhead::kVersionMinor, 11);
  Common::PutBE64(h + Ldm::Privhead::kTimestamp, now);
  Common::PutBE64(h + Ldm::Privhead::kSequence, 1);
  Common::PutBE64(h + Ldm::Privhead::kLastCopy, g.lastCopy);
  Common::PutBE64(h + Ldm::Privhead::kMiddleCopy, g.middleCopy);
  // One byte more than is copied below: the header field takes the text without a terminator.
  char text[Ldm::kGuidTextSize + 1];
  Ldm::FormatGuid(diskGuid_, text);
  std::memcpy(h + Ldm::Privhead::kDiskId, text, Ldm::kGuidTextSize);
  // The caller's lengths, bounded by the fields they go to.
  auto put = [h](uint32_t offset, uint32_t capacity, const char* from, uint32_t length) {
    // A null text leaves the field zero, a short one is padded by the zeros already there, and one
    // that fills the field has no terminator.
    if (from != nullptr) std::memcpy(h + offset, from, length < capacity ? length : capacity);
  };
  put(Ldm::Privhead::kHostId, Ldm::Privhead::kIdTextSize, hostId, hostIdLength);
  put(Ldm::Privhead::kGroupId, Ldm::Privhead::kIdTextSize, groupId, groupIdLength);
  put(Ldm::Privhead::kGroupName, Ldm::Privhead::kNameSize, groupName, groupNameLength);
  Common::PutBE32(h + Ldm::Privhead::kBytesPerSector, g.bytesPerSector);
  Common::PutBE64(h + Ldm::Privhead::kLogicalStart, logicalStart);
  Common::PutBE64(h + Ldm::Privhead::kLogicalSize, logicalSize);
  Common::PutBE64(h + Ldm::Privhead::kDatabaseStart, databaseStart);
  Common::PutBE64(h + Ldm::Privhead::kDatabaseSize, databaseSize);
  Common::PutBE64(h + Ldm::Privhead::kFirstTocPair, g.firstPair);
  Common::PutBE64(h + Ldm::Privhead::kSecondTocPair, g.secondPair);
  Common::PutBE32(h + Ldm::Privhead::kOne1, 1);
  Common::PutBE32(h + Ldm::Privhead::kOne2, 1);
  Common::PutBE64(h + Ldm::Privhead::kConfigSize, g.configSize);
  Common::PutBE64(h + Ldm::Privhead::kLogSize, g.logSize);

  uint8_t* t = toc_.bytes;
  std::memset(t, 0, LdmTocBlock::kSize);
  std::memcpy(t, "TOCBLOCK", 8);
  Common::PutBE64(t + Ldm::Toc::kSequence, 1);
  PutEntry(t + Ldm::Toc::kEntry0, "config", g.configStart, g.configSize);
  PutEntry(t + Ldm::Toc::kEntry1, "log", g.logStart, g.logSize);

  uint8_t* v = vmdb_.bytes;
  std::memset(v, 0, LdmVmdb::kSize);
  std::memcpy(v, "VMDB", 4);
  Common::PutBE32(v + Ldm::Vmdb::kBlockCount, kNewBlockCount);
  Common::PutBE32(v + Ldm::Vmdb::kBlockSize, Ldm::kVblkSize);
  Common::PutBE32(v + Ldm::Vmdb::kFirstBlockOffset, 512);
  Common::PutBE16(v + Ldm::Vmdb::kConsistent, 1);
  Common::PutBE16(v + Ldm::Vmdb::kVersionMajor, 4);
  Common::PutBE16(v + Ldm::Vmdb::kVersionMinor, 10);
  // The VMDB has its own limits: a name of 40 bytes is cut to 31 here, whatever the private
  // header's field could take.
  if (groupName != nullptr)
    std::memcpy(v + Ldm::Vmdb::kGroupName, groupName, groupNameLength < 31 ? groupNameLength : 31);
  if (groupId != nullptr)
    std::memcpy(v + Ldm::Vmdb::kGroupId, groupId, groupIdLength < 64 ? groupIdLength : 64);
  Common::PutBE64(v + Ldm::Vmdb::kTimestamp, now);
}

void LdmMetaInfo512::Init(uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart, uint64_t logicalSize,
                          const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength,
                          const char* groupId, uint32_t groupIdLength, const char* groupName,
                          uint32_t groupNameLength) {
  // Config runs from 17 for 1481 sectors up to 1498, where the log starts; the log ends at 1722,
  // below the middle header copy at 1856. The positions don't follow databaseSize, so the region
  // must have at least 2048 sectors.
  const Geometry g{2047, 1856, {1, 2, 2045, 2046}, {1498, 1499}, 17, 17, 1481, 1498, 224, 512, 2, 2045};
  Build(g, databaseStart, databaseSize, logicalStart, logicalSize, primary, hostId, hostIdLength, groupId,
        groupIdLength, groupName, groupNameLength);
}

void LdmMetaInfo4k::Init(uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart, uint64_t logicalSize,
                         const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength,
                         const char* groupId, uint32_t groupIdLength, const char* groupName,
                         uint32_t groupNameLength) {
  // The same 1 MiB in 256 larger sectors: config 2 to 188, log 188 to 216, middle header copy at
  // 232. Both klog entries name sector 188.
  const Geometry g{255, 232, {0, 1, 254, 255}, {188, 188}, 2, 2, 186, 188, 28, 4096, 0, 254};
  Build(g, databaseStart, databaseSize, logicalStart, logicalSize, primary, hostId, hostIdLength, groupId,
        groupIdLength, groupName, groupNameLength);
}

}  // namespace Fdisk
