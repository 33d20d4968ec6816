/*
 * Holds the prepared images and their target sectors between the building of a new database and
 * the writing of it. A caller gets an object from Create, calls Init once the disk's ranges are
 * known, and then reads images and positions through the getters. The two derived classes differ
 * only in the geometry they pass to Build. Until Init has run, the sector numbers and the GUID are
 * zero.
 */
#pragma once
// The fixed layout of a new database region, for 512-byte and for 4096-byte
// sectors, with the private header, table-of-contents and VMDB images a
// conversion writes onto a disk that has no database yet.
#include <cstdint>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_blocks.h"

namespace Fdisk {

class LdmDisk;

class LdmMetaInfo {
 public:
  // Empty for any sector size but 512 and 4096.
  static WiseObject<LdmMetaInfo> Create(uint64_t sectorSize);
  virtual ~LdmMetaInfo() = default;

  // The texts are the caller's; they need only outlive the call.
  virtual void Init(uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart, uint64_t logicalSize,
                    const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength,
                    const char* groupId, uint32_t groupIdLength, const char* groupName, uint32_t groupNameLength) = 0;

  // The getters return pointers into this object: they last only as long as it does, and another
  // Init overwrites what they point to.
  const uint8_t* GetPrivHead() const noexcept { return privhead_.bytes; }
  const uint8_t* GetTocBlock() const noexcept { return toc_.bytes; }
  const uint8_t* GetVmdb() const noexcept { return vmdb_.bytes; }
  // Three absolute sectors: last copy, middle copy, then the one outside the database region.
  const uint64_t* GetPrivHeadSectors() const noexcept { return privheadSectors_; }
  // Four entries, counted from the start of the database; the klog and VMDB sectors are counted
  // the same way.
  const uint64_t* GetTocSectors() const noexcept { return tocSectors_; }
  const uint64_t* GetKlogSectors() const noexcept { return klogSectors_; }
  uint64_t GetVmdbSector() const noexcept { return vmdbSector_; }
  const uint8_t* GetDiskGuid() const noexcept { return diskGuid_; }

 protected:
  // Filled by position in the Init methods, so the member order is part of the contract: two
  // swapped members of the same type would still compile. Positions are in sectors from the start
  // of the database.
  struct Geometry {
    uint64_t lastCopy, middleCopy;
    uint64_t toc[4];
    uint64_t klog[2];
    uint64_t vmdb;
    uint64_t configStart, configSize, logStart, logSize;
    uint32_t bytesPerSector;
    uint64_t firstPair, secondPair;
  };
  void Build(const Geometry& geometry, uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart,
             uint64_t logicalSize, const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength,
             const char* groupId, uint32_t groupIdLength, const char* groupName, uint32_t groupNameLength);

  uint64_t databaseStart_ = 0, databaseSize_ = 0, logicalStart_ = 0, logicalSize_ = 0;
  WiseObject<LdmDisk> primary_;
  // Borrowed pointers, as are the group's below. The texts need only outlive Init, so don't read
  // through these afterwards; the copies in the images are the ones to use.
  const char* hostId_ = nullptr;
  uint32_t hostIdLength_ = 0;
  const char* groupId_ = nullptr;
  uint32_t groupIdLength_ = 0;
  const char* groupName_ = nullptr;
  uint32_t groupNameLength_ = 0;
  uint64_t privheadSectors_[3] = {};
  uint64_t tocSectors_[4] = {};
  uint64_t klogSectors_[2] = {};
  uint64_t vmdbSector_ = 0;
  LdmPrivhead privhead_;
  LdmTocBlock toc_;
  LdmVmdb vmdb_;
  uint8_t diskGuid_[16] = {};
};

class LdmMetaInfo512 : public LdmMetaInfo {
 public:
  void Init(uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart, uint64_t logicalSize,
            const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength, const char* groupId,
            uint32_t groupIdLength, const char* groupName, uint32_t groupNameLength) override;
};

class LdmMetaInfo4k : public LdmMetaInfo {
 public:
  void Init(uint64_t databaseStart, uint64_t databaseSize, uint64_t logicalStart, uint64_t logicalSize,
            const WiseObject<LdmDisk>& primary, const char* hostId, uint32_t hostIdLength, const char* groupId,
            uint32_t groupIdLength, const char* groupName, uint32_t groupNameLength) override;
};

}  // namespace Fdisk
