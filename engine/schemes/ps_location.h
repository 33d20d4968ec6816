#pragma once
// Where and how a scheme portion lies in its scheme. Every portion owns one
// location; the location is the only scheme-specific part of a portion, and
// callers reach scheme detail by visiting it rather than by type checks.
// Each location keeps alive the sector device it hands out through GetDisk
// (the raw location excepted: it hands out its disk's own device).
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/apple/apple_type_names.h"
#include "engine/schemes/ps_portion.h"
#include "engine/schemes/md/md_live_device.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class SimpleDisk;
class ContiguousDisk;
class CompoundDisk;
class DiskImpl;

namespace DM {
class Message;
class DeviceMapper;
}  // namespace DM

namespace PS {

using Location = Portion::Location;

class PlainLocation;
class MbrLocation;
class GptLocation;
class ApplePTLocation;
class LdmLocation;
class RawLocation;
class MDLocation;
class MDLiveLocation;
class MissingLocation;
class LocationDecorated;
class RunTimeTypeLocationVisitor;

// One visit per kind. The table kinds fall back to the plain visit, so a
// visitor that treats all table entries alike overrides that one only. The
// first set takes locations that the visitor may change; the second set
// serves read-only walkers over const portions and falls back the same way.
class LocationVisitor {
 public:
  virtual ~LocationVisitor() = default;

  virtual void Visit(PlainLocation&) {}
  virtual void Visit(MbrLocation& location);
  virtual void Visit(GptLocation& location);
  virtual void Visit(LdmLocation&) {}
  virtual void Visit(RawLocation&) {}
  virtual void Visit(ApplePTLocation& location);
  virtual void Visit(MDLocation&) {}
  virtual void Visit(MDLiveLocation&) {}
  virtual void Visit(MissingLocation&) {}

  virtual void Visit(const PlainLocation&) {}
  virtual void Visit(const MbrLocation& location);
  virtual void Visit(const GptLocation& location);
  virtual void Visit(const LdmLocation&) {}
  virtual void Visit(const RawLocation&) {}
  virtual void Visit(const ApplePTLocation& location);
  virtual void Visit(const MDLocation&) {}
  virtual void Visit(const MDLiveLocation&) {}
  virtual void Visit(const MissingLocation&) {}
};

class Portion::Location {
 public:
  virtual ~Location() = default;

  // Calls the visit of the location's own kind; a decorated location passes
  // the visitor on, so the visitor sees the innermost location.
  virtual void Accept(LocationVisitor& visitor) = 0;
  virtual void Accept(LocationVisitor& visitor) const = 0;
  // A deep copy owned by the caller, except where a kind shares a member.
  virtual std::unique_ptr<Location> Clone() const = 0;
  // The location's own sector device, covering exactly the portion.
  virtual WeakObject<SimpleDisk> GetDisk() const = 0;
  // Mask of the scheme kinds that may lie inside the portion.
  virtual uint32_t GetInnerTypes() const { return kAllInnerTypes; }
  // The fs_type the scheme entry announces; 0 for none.
  virtual uint32_t GetFileSystemHint() const { return 0; }
  // Typed: false for a location of another kind; a decorated location is
  // seen through. The other location is not changed.
  virtual bool operator==(const Location& other) const = 0;
  // True only where `other` is a location of exactly this kind that matches
  // it in every field the model and its readers read, its window's place
  // and geometry included. Which device the window looks onto is not
  // compared: a stage copy's rebuilt entries look onto the copy's own
  // device while its older ones still look onto the source's, so a reader
  // that keeps what it built from one takes the other's record. A kind
  // that cannot tell answers false, so that the portion holding it is
  // built again.
  virtual bool IsSameRecord(const Location& other) const;
  // The start value as the scheme records it.
  virtual uint64_t GetRelativeStart() const = 0;
  // Only a decorated location answers (with itself).
  virtual void AcceptRunTimeType(RunTimeTypeLocationVisitor&) {}
  // True where I/O through the location's device changes the location's own
  // state (a decorated location's staged sectors): portions never share such
  // a location between copies.
  virtual bool HasDeviceState() const { return false; }
  // The sectors the portion occupies, per disk.
  virtual std::set<Platform::DiskRange> GetExtents() const = 0;
  virtual Type GetType() const = 0;
  // Sectors.
  virtual uint64_t GetSize() const = 0;
  virtual bool IsMarked() const = 0;
  virtual bool IsNonData() const = 0;
  virtual bool IsReserved() const = 0;

  bool operator!=(const Location& other) const { return !(*this == other); }
  // The names the model's walkers use for GetRelativeStart and IsNonData.
  uint64_t GetEntryStart() const { return GetRelativeStart(); }
  bool IsSpecial() const { return IsNonData(); }

 protected:
  Location() = default;
  Location(const Location&) = default;
  Location& operator=(const Location&) = default;
};

// One contiguous entry of a partition table. The bare form, built with the
// public constructor, is an entry of no particular table: it has no device,
// kind 0, and its extent lies on disk 0.
class PlainLocation : public Portion::Location {
 public:
  PlainLocation(uint64_t start, uint64_t length, uint32_t lowerLayerId) noexcept
      : start_(start), length_(length), lowerLayerId_(lowerLayerId) {}

  // First sector of the entry on its disk.
  virtual uint64_t GetStart() const { return start_; }
  virtual uint64_t GetLength() const { return length_; }
  // The portion of the next scheme down that holds the table.
  virtual uint32_t GetLowerLayerId() const { return lowerLayerId_; }
  // The single range of GetExtents; Fdisk::Error 0x10047F when there is not
  // exactly one.
  virtual Platform::DiskRange GetExtent() const;

  uint32_t GetContainerId() const { return GetLowerLayerId(); }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  bool operator==(const Location& other) const override;
  bool IsSameRecord(const Location& other) const override;
  uint64_t GetRelativeStart() const override { return start_; }
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kNone; }
  uint64_t GetSize() const override { return GetLength(); }
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 protected:
  PlainLocation() noexcept : start_(0), length_(0), lowerLayerId_(0) {}
  void SetStoredStart(uint64_t start) noexcept { start_ = start; }
  void SetStoredLength(uint64_t length) noexcept { length_ = length; }
  // The stored start, length and lower id are those of `other`.
  bool SameStoredFields(const PlainLocation& other) const noexcept;

 private:
  uint64_t start_;
  uint64_t length_;
  uint32_t lowerLayerId_;
};

// An entry of an MBR or of an extended-partition table.
class MbrLocation : public PlainLocation {
 public:
  // Fdisk::Error 0x100C02 when `device` has gone. The window covers the
  // extent.
  MbrLocation(const Platform::DiskRange& extent, uint32_t lowerLayerId, uint64_t recordedLength,
              uint64_t recordedStart, uint32_t partitionType, uint8_t primary,
              const WeakObject<SimpleDisk>& device, uint32_t slotIndex, uint32_t hiddenMode,
              uint8_t active, uint32_t tableWord0 = 0, uint32_t tableWord1 = 0,
              uint32_t tableWord2 = 0);

  uint32_t GetPartitionType() const noexcept { return partitionType_; }
  void SetPartitionType(uint32_t type) noexcept { partitionType_ = type; }
  // 0 derives the inner kinds from the type id; anything else is reported
  // as it is (and the entry then announces no file system).
  void SetInnerTypes(uint32_t mask) noexcept { innerTypes_ = mask; }
  bool IsPrimary() const noexcept { return primary_ != 0; }
  uint32_t GetSlotIndex() const noexcept { return slotIndex_; }
  uint32_t GetHiddenMode() const noexcept { return hiddenMode_; }
  bool IsActive() const noexcept { return active_ != 0; }
  uint64_t GetRecordedLength() const noexcept { return recordedLength_; }
  uint64_t GetRecordedStart() const noexcept { return recordedStart_; }
  // Word 0, 1 or 2; Fdisk::Error 0x100404 for another index.
  uint32_t GetTableWord(uint32_t index) const;
  // Move the extent; neither rebuilds the window (a caller that needs I/O
  // over the moved entry builds a new location), nor changes the recorded
  // start.
  void SetStart(uint64_t first);
  void SetLength(uint64_t count);

  uint64_t GetStart() const override { return extent_.GetBegin(); }
  uint64_t GetLength() const override { return extent_.GetSize(); }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  uint32_t GetInnerTypes() const override;
  uint32_t GetFileSystemHint() const override;
  bool operator==(const Location& other) const override;
  bool IsSameRecord(const Location& other) const override;
  uint64_t GetRelativeStart() const override { return recordedStart_; }
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kMbr; }

 private:
  uint32_t WindowSectorSize() const;

  Platform::DiskRange extent_;
  uint64_t recordedLength_;
  uint64_t recordedStart_;
  uint32_t partitionType_;
  uint32_t innerTypes_;
  uint8_t primary_;
  WiseObject<ContiguousDisk> window_;
  uint32_t slotIndex_;
  uint32_t hiddenMode_;
  uint8_t active_;
  uint32_t tableWords_[3];
};

// An entry of a GUID partition table.
class GptLocation : public PlainLocation {
 public:
  // Fdisk::Error 0x100C02 when `device` has gone. A companion is cloned.
  GptLocation(uint32_t diskId, uint32_t lowerLayerId, uint64_t start, uint64_t length,
              const Common::Guid& guid, const Common::Guid& typeGuid, const Common::Guid& thirdGuid,
              const WeakObject<SimpleDisk>& device, uint64_t attributes, const std::u16string& name,
              const Location* companion = nullptr);
  GptLocation(const GptLocation& other);
  GptLocation& operator=(const GptLocation&) = delete;

  uint32_t GetDiskId() const noexcept { return diskId_; }
  Common::Guid GetGuid() const { return guid_; }
  Common::Guid GetTypeGuid() const { return typeGuid_; }
  Common::Guid GetThirdGuid() const { return thirdGuid_; }
  uint64_t GetAttributes() const noexcept { return attributes_; }
  std::u16string GetName() const { return name_; }
  // The entry's place in the table's array, from 1; 0 when not known.
  uint32_t GetEntryNumber() const noexcept { return entryNumber_; }
  void SetEntryNumber(uint32_t number) noexcept { entryNumber_ = number; }
  bool HasCompanion() const noexcept { return companion_ != nullptr; }
  // Still owned by this location; null when there is none.
  const Location* GetCompanion() const noexcept { return companion_.get(); }
  Location* GetCompanion() noexcept { return companion_.get(); }
  // Takes the new companion over and drops the previous one.
  void SetCompanion(std::unique_ptr<Location> companion) noexcept { companion_ = std::move(companion); }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  uint32_t GetInnerTypes() const override;
  uint32_t GetFileSystemHint() const override;
  bool operator==(const Location& other) const override;
  bool IsSameRecord(const Location& other) const override;
  uint64_t GetRelativeStart() const override { return 63; }
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kGpt; }
  bool IsNonData() const override;
  bool IsReserved() const override;

 private:
  uint32_t diskId_;
  Common::Guid guid_;
  Common::Guid typeGuid_;
  Common::Guid thirdGuid_;
  WiseObject<ContiguousDisk> window_;
  uint64_t attributes_;
  std::u16string name_;
  uint32_t entryNumber_ = 0;
  std::unique_ptr<Location> companion_;
};

// An entry of an Apple partition map.
class ApplePTLocation : public PlainLocation {
 public:
  static constexpr uint32_t kTypeNameSize = ApplePT::kTypeNameSize;

  // Copies at most 32 characters of `typeName`. Fdisk::Error 0x100C02 when
  // `device` has gone.
  ApplePTLocation(uint32_t diskId, uint32_t lowerLayerId, uint64_t start, uint64_t length,
                  const char* typeName, const std::string& friendlyName,
                  const WeakObject<SimpleDisk>& device);

  uint32_t GetDiskId() const noexcept { return diskId_; }
  // Copies the 32 characters, which need not end in a NUL.
  void GetPartitionType(char out[kTypeNameSize]) const;
  std::string GetFriendlyName() const { return friendlyName_; }
  bool IsPartitionMap() const { return IsReserved(); }
  void SetStart(uint64_t start) noexcept { SetStoredStart(start); }
  void SetLength(uint64_t length) noexcept { SetStoredLength(length); }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  uint32_t GetInnerTypes() const override { return 0; }
  // HFS+ for every type name.
  uint32_t GetFileSystemHint() const override { return 7; }
  bool operator==(const Location& other) const override;
  bool IsSameRecord(const Location& other) const override;
  // Fdisk::Error 0x100401.
  uint64_t GetRelativeStart() const override;
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kApple; }
  bool IsReserved() const override;

 private:
  uint32_t diskId_;
  char typeName_[kTypeNameSize];
  std::string friendlyName_;
  WiseObject<ContiguousDisk> window_;
};

// The sixteen Apple partition type names, NUL-padded to 32 characters.
using ApplePT::kApplePartitionTypeNames;

// A dynamic-disk (LDM) volume: extents on one or more disks.
class LdmLocation : public Portion::Location {
 public:
  // The disk group a volume or a missing disk belongs to.
  struct GroupInfo {
    // The same for every location of one group.
    uint32_t groupNumber = 0;
    std::string name;
    Common::Guid guid;
    bool hasSecondGuid = false;
    Common::Guid secondGuid;
    std::map<uint32_t, Common::Guid> guids;
    uint8_t finalFlag = 0;
  };

  // One run of the volume on one disk.
  struct Extent {
    // The disk that holds the run (the disk of its range).
    uint32_t device = 0;
    // The scheme portion (partition or raw portion) that holds the run.
    uint32_t diskId = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t wide = 0;
    uint32_t wordA = 0;
    uint32_t wordB = 0;
    uint32_t wordC = 0;
    // Non-zero: the run is placed on a platform disk.
    uint32_t wordD = 0;
    // 2 for every extent a location takes in.
    uint32_t kind = 0;
    // The last two fields of the run's range.
    uint32_t rangeX = 0;
    uint32_t rangeY = 0;

    // The model's name for the holding portion.
    uint32_t GetDiskId() const noexcept { return diskId; }
    uint32_t GetLowerLayerId() const noexcept { return diskId; }
    uint32_t GetPlatformDiskId() const noexcept { return device; }
    uint64_t GetStart() const noexcept { return start; }
    uint64_t GetLength() const noexcept { return length; }
    uint64_t GetExtra64() const noexcept { return wide; }
    uint32_t GetExtraA() const noexcept { return wordA; }
    uint32_t GetExtraB() const noexcept { return wordB; }
    uint32_t GetExtraC() const noexcept { return wordC; }
    uint32_t GetExtraD() const noexcept { return wordD; }
    Platform::DiskRange GetRange() const { return Platform::DiskRange(device, start, length, rangeX, rangeY); }
  };
  using ExtentMap = std::map<uint32_t, Extent>;
  using LocationList = std::list<WiseObject<Portion::Location>>;

  // Every extent goes in under its key with kind 2.
  LdmLocation(const ExtentMap& extents, const WiseObject<SimpleDisk>& device, uint8_t nonData,
              uint8_t mark);

  // The extents in key order.
  virtual std::vector<Extent> GetLdmExtents() const;
  const ExtentMap& GetExtentMap() const noexcept { return extents_; }
  virtual GroupInfo GetGroupInfo() const { return groupInfo_; }
  void SetGroupInfo(const GroupInfo& info) { groupInfo_ = info; }
  Common::Guid GetGroupGuid() const { return groupInfo_.guid; }
  void SetGroupGuid(const Common::Guid& guid) { groupInfo_.guid = guid; }
  void SetGroupName(const std::string& name) { groupInfo_.name = name; }
  Common::Guid GetVolumeGuid() const { return volumeGuid_; }
  void SetVolumeGuid(const Common::Guid& guid) { volumeGuid_ = guid; }
  void SetSize(uint64_t size) noexcept { size_ = size; }
  // 1, 2 and 3 are kept as 3.
  void SetLayout(uint32_t layout) noexcept { layout_ = (layout >= 1 && layout <= 3) ? 3 : layout; }
  uint32_t GetLayout() const noexcept { return layout_; }
  void SetVolumeState(uint32_t state) noexcept { volumeState_ = state; }
  uint32_t GetVolumeState() const noexcept { return volumeState_; }
  void SetVolumeValue(uint64_t value) noexcept { volumeValue_ = value; }
  uint64_t GetVolumeValue() const noexcept { return volumeValue_; }
  void SetPartitionType(uint32_t type) noexcept { partitionType_ = type; }
  uint32_t GetPartitionType() const noexcept { return partitionType_; }
  void SetLowerLayerLocations(const LocationList& locations) { lowerLayer_ = locations; }
  LocationList GetLowerLayerLocations() const { return lowerLayer_; }
  bool HasLowerLayerLocations() const noexcept { return !lowerLayer_.empty(); }
  // Whether the volume holds the running system or its boot files, as the
  // LDM driver finds them; the model copies both.
  void SetSystemVolume(bool system) noexcept { systemVolume_ = system; }
  bool IsSystemVolume() const noexcept { return systemVolume_; }
  void SetBootVolume(bool boot) noexcept { bootVolume_ = boot; }
  bool IsBootVolume() const noexcept { return bootVolume_; }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override { return device_; }
  uint32_t GetInnerTypes() const override { return 0; }
  uint32_t GetFileSystemHint() const override;
  bool operator==(const Location& other) const override;
  uint64_t GetRelativeStart() const override;
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kLdm; }
  uint64_t GetSize() const override { return size_; }
  bool IsMarked() const override { return mark_ != 0; }
  bool IsNonData() const override { return nonData_ != 0; }
  bool IsReserved() const override { return false; }

 protected:
  // A volume without extents or device.
  LdmLocation() : LdmLocation(ExtentMap(), WiseObject<SimpleDisk>(), 0, 0) {}
  LdmLocation(const LdmLocation& other);

 private:
  ExtentMap extents_;
  Common::Guid volumeGuid_;
  GroupInfo groupInfo_;
  uint64_t size_ = 0;
  uint32_t layout_ = 0;
  uint32_t volumeState_ = 0;
  uint64_t volumeValue_ = 0;
  WiseObject<SimpleDisk> device_;
  uint32_t partitionType_ = 0;
  LocationList lowerLayer_;
  uint8_t mark_;
  uint8_t nonData_;
  bool systemVolume_ = false;
  bool bootVolume_ = false;
};

// The whole disk: the bottom layer of every disk. Built over the engine
// disk, it probes sector 0 for an MBR signature, an Apple map or a file
// system that covers the whole disk.
class RawLocation : public Portion::Location {
 public:
  // Flags.
  static constexpr uint32_t kMbrSignature = 1;
  static constexpr uint32_t kAppleMap = 2;
  static constexpr uint32_t kFileSystem = 0x10;

  // Probes the disk. Fdisk::BadWeakPtr 0x100C01 when the disk or its device
  // has gone. A failing read of sector 0 is no error here: it is traced and
  // kept (GetReadError), and the flags stay 0.
  explicit RawLocation(const WeakObject<DiskImpl>& disk);
  // A location that knows its disk only by id: no device, no probe, the
  // given sector count.
  explicit RawLocation(InternalID disk, uint64_t sectorCount = 0) noexcept;

  // Runs the probe of sector 0 again.
  void Probe();

  InternalID GetDiskId() const noexcept { return diskId_; }
  // The device's last sector + 1; Fdisk::BadWeakPtr 0x100C01 when it has
  // gone.
  uint64_t GetDiskSectorCount() const;
  bool HasFileSystem() const noexcept { return (flags_ & kFileSystem) != 0; }
  uint32_t GetFlags() const noexcept { return flags_; }
  // 1-5 for the first MBR entry of type 0x42, 0x44, 0x54, 0x55 or 0xEE.
  uint32_t GetSpecialCode() const noexcept { return specialCode_; }
  // GUID text of the whole-disk file system; empty when none.
  const std::string& GetIdentifier() const noexcept { return identifier_; }
  // Of the last probe's read of sector 0; empty when it succeeded. Creating
  // a scheme over an unreadable disk is refused with it, so such a disk
  // never looks blank.
  const Common::Error& GetReadError() const noexcept { return readError_; }
  Type GetSchemeType() const noexcept;
  // MBR and APM set their flag alone, anything else clears the flags; the
  // file-system hint goes.
  void SetSchemeType(Type type) noexcept;

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  // The engine disk's own device; Fdisk::BadWeakPtr 0x100C01 when the disk
  // has gone, empty for a location without disk.
  WeakObject<SimpleDisk> GetDisk() const override;
  uint32_t GetInnerTypes() const override;
  uint32_t GetFileSystemHint() const override { return fileSystemHint_; }
  bool operator==(const Location& other) const override;
  uint64_t GetRelativeStart() const override { return 0; }
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kRaw; }
  uint64_t GetSize() const override { return GetDiskSectorCount(); }
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 private:
  bool ProbeFileSystem(SimpleDisk& device, uint32_t mask);

  InternalID diskId_;
  WeakObject<DiskImpl> disk_;
  bool detached_;
  uint64_t detachedSectorCount_;
  uint32_t specialCode_;
  uint32_t flags_;
  uint32_t fileSystemHint_;
  std::string identifier_;
  Common::Error readError_;
};

// A Linux md array. Built over its member devices, it assembles the array's
// volume I/O (a DM volume inside a compound device) as its GetDisk.
class MDLocation : public Portion::Location {
 public:
  struct Member {
    // The member's role number in the array.
    int32_t index = 0;
    // Key of the member's device in the member-device map: the scheme
    // portion the member lies in.
    uint32_t number = 0;
    uint64_t start = 0;
    // Sectors.
    uint64_t size = 0;
    // The disk of the member's range.
    uint32_t diskId = 0;
    // Where the member's data starts on its device: a 1.x superblock's data
    // offset, 0 for 0.90. The extents still cover the whole member.
    uint64_t offset = 0;
  };
  using MemberDevices = std::map<uint32_t, WeakObject<SimpleDisk>>;

  // The md driver's receiver of the DM volume's messages.
  class MessageReceiver {
   public:
    virtual void OnMessage(DM::Message* message) = 0;
    virtual MessageReceiver* Clone() const = 0;
    virtual ~MessageReceiver() = default;
  };

  // Builds the array's DM volume and compound device. Fdisk::Error 0x101C04
  // for a member whose device is not in the map, 0x100404 for an array of
  // size 0; nothing is left behind on failure. The receiver is taken over.
  MDLocation(uint32_t columns, uint64_t size, const Common::Guid& uuid, uint32_t plexType,
             const MemberDevices& memberDevices, const std::vector<Member>& members,
             uint32_t chunkSize, uint32_t sectorSize, uint32_t layoutCode,
             std::unique_ptr<MessageReceiver> receiver);
  // A description only, as the model's walkers need it: no volume, no
  // device; the members as given.
  MDLocation(const Common::Guid& uuid, uint32_t level, const std::vector<Member>& members);
  ~MDLocation() override;

  Common::Guid GetUuid() const { return uuid_; }
  Common::Guid GetArrayUuid() const { return uuid_; }
  uint32_t GetPlexType() const noexcept { return plexType_; }
  uint32_t GetLevel() const noexcept { return level_; }
  uint32_t GetColumns() const noexcept { return columns_; }
  uint32_t GetLayoutCode() const noexcept { return layoutCode_; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  const Locus& GetLocus() const noexcept { return locus_; }
  // Sorted by index.
  const std::vector<Member>& GetMembers() const noexcept { return members_; }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  uint32_t GetInnerTypes() const override { return 0; }
  uint32_t GetFileSystemHint() const override { return 0; }
  bool operator==(const Location& other) const override;
  // Fdisk::Error 0x100401.
  uint64_t GetRelativeStart() const override;
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kMD; }
  uint64_t GetSize() const override { return size_; }
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 private:
  class Observer;

  MDLocation(const MDLocation& other);

  std::vector<Member> members_;
  uint32_t columns_;
  uint64_t size_;
  uint32_t sectorSize_;
  Common::Guid uuid_;
  uint32_t plexType_;
  uint32_t layoutCode_;
  uint32_t level_;
  NamedVars::VarContainer parameters_;
  WiseObject<CompoundDisk> device_;
  WiseObject<MessageReceiver> receiver_;
  // Shared with the clones, as the device and the receiver are: the DM
  // volume holds it only weakly.
  WiseObject<Observer> observer_;
  MemberDevices memberDevices_;
  Locus locus_;
};

using MDMember = MDLocation::Member;

// An md array the running system already assembled: no member extents and
// no device of its own, only the kernel device's numbers and size.
class MDLiveLocation : public Portion::Location {
 public:
  MDLiveLocation() = default;
  explicit MDLiveLocation(const MD::LiveMdDevice& device);

  uint32_t GetMajor() const noexcept { return device_.major; }
  uint32_t GetMinor() const noexcept { return device_.minor; }
  const MD::LiveMdDevice& GetDevice() const noexcept { return device_; }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new MDLiveLocation(*this)); }
  WeakObject<SimpleDisk> GetDisk() const override { return WeakObject<SimpleDisk>(); }
  // Another live location of the same kernel device.
  bool operator==(const Location& other) const override;
  // Fdisk::Error 0x100401.
  uint64_t GetRelativeStart() const override;
  std::set<Platform::DiskRange> GetExtents() const override { return {}; }
  Type GetType() const override { return kMD; }
  uint64_t GetSize() const override { return device_.size; }
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 private:
  MDLiveLocation(const MDLiveLocation&) = default;

  MD::LiveMdDevice device_;
};

// A disk of a dynamic group that is absent. Its device is offline.
class MissingLocation : public Portion::Location {
 public:
  MissingLocation(uint32_t diskId, uint32_t rawPortionId, const Common::Guid& diskGuid = Common::Guid(),
                  const LdmLocation::GroupInfo& groupInfo = LdmLocation::GroupInfo());

  uint32_t GetDiskId() const noexcept { return diskId_; }
  uint32_t GetRawPortionId() const noexcept { return rawPortionId_; }
  Common::Guid GetDiskGuid() const { return diskGuid_; }
  // The group info's last flag.
  uint8_t GetGroupFlag() const noexcept { return groupInfo_.finalFlag; }
  virtual LdmLocation::GroupInfo GetGroupInfo() const { return groupInfo_; }
  // The model's names: the missing disk object's id, the raw portion the
  // search reports, the member's GUID, and the group flag as a boolean.
  uint32_t GetDeviceId() const noexcept { return diskId_; }
  uint32_t GetRawNumber() const noexcept { return rawPortionId_; }
  Common::Guid GetMemberGuid() const { return diskGuid_; }
  bool IsOffline() const noexcept { return groupInfo_.finalFlag != 0; }

  void Accept(LocationVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  // Shares the offline device.
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override { return disk_; }
  uint32_t GetInnerTypes() const override { return 0; }
  // Never equal, not even to its own clone.
  bool operator==(const Location&) const override { return false; }
  // Fdisk::Error 0x100401.
  uint64_t GetRelativeStart() const override;
  std::set<Platform::DiskRange> GetExtents() const override;
  Type GetType() const override { return kNone; }
  uint64_t GetSize() const override { return 0; }
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 private:
  WiseObject<SimpleDisk> disk_;
  uint32_t diskId_;
  uint32_t rawPortionId_;
  Common::Guid diskGuid_;
  LdmLocation::GroupInfo groupInfo_;
};

class Portion::Impl {
 public:
  class DummyLocation;
};

// Free space: the ranges it stands for and an offline device.
class Portion::Impl::DummyLocation : public Portion::Location {
 public:
  explicit DummyLocation(const std::set<Platform::DiskRange>& extents = {});

  // Free space is not visited: Fdisk::Error 0x100401. Read-only walkers
  // pass over it.
  void Accept(LocationVisitor& visitor) override;
  void Accept(LocationVisitor&) const override {}
  // Shares the offline device.
  std::unique_ptr<Location> Clone() const override;
  WeakObject<SimpleDisk> GetDisk() const override;
  // Equal to every location.
  bool operator==(const Location&) const override { return true; }
  uint64_t GetRelativeStart() const override { return 0; }
  std::set<Platform::DiskRange> GetExtents() const override { return extents_; }
  Type GetType() const override { return kFree; }
  uint64_t GetSize() const override;
  bool IsMarked() const override { return false; }
  bool IsNonData() const override { return false; }
  bool IsReserved() const override { return false; }

 private:
  std::set<Platform::DiskRange> extents_;
  WiseObject<SimpleDiskRestricted> disk_;
};

using DummyLocation = Portion::Impl::DummyLocation;

// The raw location of `location`, seen through decorations; null when it
// has none.
const RawLocation* FindRawLocation(const Location& location);

inline void LocationVisitor::Visit(MbrLocation& location) { Visit(static_cast<PlainLocation&>(location)); }
inline void LocationVisitor::Visit(GptLocation& location) { Visit(static_cast<PlainLocation&>(location)); }
inline void LocationVisitor::Visit(ApplePTLocation& location) { Visit(static_cast<PlainLocation&>(location)); }
inline void LocationVisitor::Visit(const MbrLocation& location) {
  Visit(static_cast<const PlainLocation&>(location));
}
inline void LocationVisitor::Visit(const GptLocation& location) {
  Visit(static_cast<const PlainLocation&>(location));
}
inline void LocationVisitor::Visit(const ApplePTLocation& location) {
  Visit(static_cast<const PlainLocation&>(location));
}

}  // namespace PS

namespace Detector {

// Records the first location of kind `Kind` it visits (decorations are seen
// through); null when none was visited. Get answers for visits of
// changeable locations, GetSeen for read-only visits as well.
template <class Kind>
class DeepPsLocation : public PS::LocationVisitor {
 public:
  using PS::LocationVisitor::Visit;
  void Visit(Kind& location) override {
    if (found_ == nullptr) found_ = &location;
    if (seen_ == nullptr) seen_ = &location;
  }
  void Visit(const Kind& location) override {
    if (seen_ == nullptr) seen_ = &location;
  }
  Kind* Get() const noexcept { return found_; }
  const Kind* GetSeen() const noexcept { return seen_; }

 private:
  Kind* found_ = nullptr;
  const Kind* seen_ = nullptr;
};

}  // namespace Detector
}  // namespace Fdisk
