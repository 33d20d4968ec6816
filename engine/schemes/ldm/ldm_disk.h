#pragma once
// One disk of a dynamic disk group as the database code sees it: present
// (with a sector device) or missing (named by the group's database only).
// It keeps what its private header and the validation of its database copy
// found, and gives the database code whole-sector and byte-range I/O.
#include <array>
#include <cstdint>
#include <map>
#include <deque>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_free_space.h"

namespace Fdisk {

class LdmDgAccess;
class LdmDriverSide;
class LdmRecord;
class AlignerFactory;

using VblkBlock = std::array<uint8_t, Ldm::kVblkSize>;

class LdmDisk : public PropertyObjectImpl, public IdObject, public EnableWiseFromThis<LdmDisk> {
 public:
  enum Kind : uint32_t {
    kUndetermined = 0,
    kNotInitialised = 1,
    kBasic = 2,
    kDynamic = 3,
    kMissing = 5,
    kStalled = 6,
    kIncompatible = 7,
    kCorrupted = 8,
  };
  enum DatabaseState : uint32_t {
    kDbValid = 0,
    kDbStarted = 1,
    kDbInconsistent = 2,
    kDbNotValidated = 3,
    kDbAwaitingStore = 4,
  };
  static constexpr uint32_t kIdTextSize = 65;
  static constexpr uint32_t kNameTextSize = 32;

  // A present disk; its kind stays undetermined until the detection runs.
  LdmDisk(const WeakObject<SimpleDisk>& device, const WeakObject<LdmDriverSide>& driver);
  // A disk that the group's database names but that is not here (kind 5).
  LdmDisk(const WiseObject<LdmDgAccess>& group, const WiseObject<LdmRecord>& diskRecord);
  // Values and buffers, not links, device or list places; a new id.
  LdmDisk(const LdmDisk& other);
  LdmDisk& operator=(const LdmDisk&) = delete;
  ~LdmDisk() override;

  void Reset();

  // 0 without a live device.
  uint64_t GetSectorSize() const;
  // Sector numbers are absolute, in the device's sectors. No device: reads
  // throw 0x100C02, writes return it. A run past the device's end is refused
  // as an I/O failure without reaching the device.
  Common::Error ReadSectors(uint64_t first, void* buffer, uint64_t count);
  Common::Error WriteSectors(uint64_t first, const void* buffer, uint64_t count);
  // `length` bytes that start `offset` bytes into `sector`.
  Common::Error ReadBytes(uint64_t sector, uint64_t offset, void* buffer, uint64_t length);
  // Without zero-fill the covered sectors are read first.
  Common::Error WriteBytes(uint64_t sector, uint64_t offset, const void* buffer, uint64_t length, bool zeroFill);
  // The source range [first, end) onto the destination range in chunks of
  // 2048 sectors, reporting each chunk's offset; 0x10047F when the lengths
  // differ. What was copied before a failure stays.
  static Common::Error CopySectors(LdmDisk& source, uint64_t sourceFirst, uint64_t sourceEnd, LdmDisk& target,
                                   uint64_t targetFirst, uint64_t targetEnd, ProgressObserver* observer);
  // Sector 6 unless on GPT, then every sector of the database region.
  void GetMetadataSectors(std::deque<uint64_t>& out) const;

  // Private header.
  Common::Error ReadPrivHead();
  uint64_t GetPrivHeadSector(uint8_t index) const;

  // Tables of contents, VMDB and log.
  Common::Error ValidateDatabase();
  Common::Error UpdateTocBlocks(uint64_t sequence);
  Common::Error UpdateKlog(uint64_t sequence);
  static void FillKlogBlock(uint8_t* block512, uint64_t sequence, uint32_t index);

  // VBLK area. The counts throw 0x109001 without a VMDB; a block count below
  // the header's own slots gives an empty area.
  uint32_t GetVblkCount() const;
  uint32_t GetVblkSectorCount() const;
  Common::Error ReadVblkArea(std::vector<VblkBlock>& blocks);
  Common::Error ValidateVBLKArea();
  void PadVblkArea(std::vector<VblkBlock>& blocks) const;
  Common::Error WriteVblkArea(const std::vector<VblkBlock>& blocks, bool zeroFill);
  // True when the VMDB block count and sector put the whole area inside the
  // database region.
  bool VblkAreaInsideDatabase() const;

  // Kind from the partitions below and the private header.
  Common::Error DetectKind();

  // Free space, recomputed from the group's database on every call.
  void UpdateFreeSpaces();
  static LdmFreeSpaceList ComputeFreeSpaces(const LdmDgAccess& group, uint64_t diskRid, uint64_t logicalFirst,
                                            uint64_t logicalLength);
  LdmFreeSpaceList GetFreeSpaces();
  // The lists of every present disk of the group (by disk record id), the
  // same as ComputeFreeSpaces gives each, in one pass over the records.
  static std::map<uint64_t, LdmFreeSpaceList> ComputeGroupFreeSpaces(const LdmDgAccess& group);
  uint64_t GetTotalFreeSpace(uint64_t granularity, const WiseObject<AlignerFactory>& factory);
  LdmExtent FindFreeExtentAt(uint64_t sector, const WiseObject<AlignerFactory>& factory);
  // Ranges as they lie, unaligned.
  LdmExtent FindFreeExtentAt(uint64_t sector);
  LdmExtent FindFreeExtentAtOfSize(uint64_t sector, uint64_t size, const WiseObject<AlignerFactory>& factory);
  std::vector<LdmExtent> AllocateFreeSpace(uint64_t size, uint64_t granularity,
                                           const WiseObject<AlignerFactory>& factory, const LdmExtent& window);
  // 0x10047F without a factory or a live device.
  WiseObject<PSAligner> CreateAligner(const WiseObject<AlignerFactory>& factory) const;

  void SetDiskGroupId(const Common::Guid& guid);
  bool HasNoSubdisks() const;
  bool IsGpt() const noexcept { return gpt != 0; }
  Common::Guid GetDiskGuid() const;
  WiseObject<LdmDriverSide> GetDriver() const { return driverLink.Lock(); }
  WiseObject<LdmDisk> GetNextDisk() const { return nextGroupDisk.Lock(); }
  void SetNextDisk(const WiseObject<LdmDisk>& next) { nextGroupDisk = next; }
  WiseObject<LdmDisk> GetNextListDisk() const { return nextListDisk; }
  void SetNextListDisk(const WiseObject<LdmDisk>& next) { nextListDisk = next; }
  const WiseObject<LdmVmdb>& GetVmdbBuffer() const noexcept { return vmdb; }
  void SetVmdbBuffer(const WiseObject<LdmVmdb>& buffer) { vmdb = buffer; }
  const WiseObject<LdmPrivhead>& GetPrivHead() const noexcept { return privhead; }
  std::vector<uint8_t>& GetSectorBuffer() noexcept { return sectorBuffer; }

  // The disk's values, in the order the database code fills them.
  WeakObject<LdmDgAccess> groupLink;
  WeakObject<SimpleDisk> device;
  uint64_t diskRecordId = 0;
  std::string name;
  uint32_t kind = kUndetermined;
  char diskId[kIdTextSize] = {};
  char hostId[kIdTextSize] = {};
  char groupId[kIdTextSize] = {};
  char groupName[kNameTextSize] = {};
  WiseObject<LdmVmdb> vmdb;
  WiseObject<LdmPrivhead> privhead;
  std::vector<uint8_t> sectorBuffer;
  WeakObject<LdmDriverSide> driverLink;
  uint8_t gpt = 0;
  uint64_t databaseStart = 0;
  uint64_t databaseSize = 0;
  uint64_t logicalStart = 0;
  uint64_t logicalSize = 0;
  uint32_t databaseState = kDbNotValidated;
  uint64_t vmdbSector = 0;
  uint64_t configSize = 0;
  uint64_t privheadCopies[2] = {};
  uint64_t firstPrivheadSector = 0;
  uint64_t logSector = 0;
  uint64_t logSize = 0;
  uint64_t tocFirst = 0;
  uint64_t tocSecond = 0;
  uint32_t rawPortionId = 0;
  WiseObject<LdmDisk> nextListDisk;
  WeakObject<LdmDisk> nextGroupDisk;
  LdmFreeSpaceList freeSpaces;

 private:
  // [first, first + count) lies on the device.
  bool OnDevice(const SimpleDisk& disk, uint64_t first, uint64_t count) const;
  // Region [relStart, relStart + count) of the database lies inside it.
  bool InsideDatabase(uint64_t relStart, uint64_t count) const;
  Common::Error Corrupted(uint64_t lineTag, bool stateStarted);
};

// The boolean "DiskOffline" of the object's properties; false when absent.
bool IsDiskOffline(const PropertyObject& object);

}  // namespace Fdisk
