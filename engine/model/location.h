#pragma once
// Where a portion of the model lies: its location, a value detached from the
// scheme driver that found it. The location says which scheme kind it is
// (told apart by visiting or by the kind code, never by type identification)
// and lists the device extents the portion covers. Locations never change
// after construction, so readers need no lock.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include "common/guid.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/layout.h"
#include "engine/platform/disk_range.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

class PlainLocation;
class ComplexLocation;
class MbrLocation;
class GptLocation;
class LdmLocation;
class RawLocation;
class AppleLocation;
class MdLocation;
class ArchiveLocation;
class UnsupportedLocation;

class MbrLocationImpl;
class GptLocationImpl;
class LdmLocationImpl;
class RawLocationImpl;
class AppleLocationImpl;
class MdLocationImpl;
class ArchiveLocationImpl;
class UnsupportedLocationImpl;
class LayoutIndex;

// One extent of a location on one model device.
struct LocationCommonData {
  ObjectHandle device;
  uint64_t start = 0;
  uint64_t size = 0;
  // The scheme types layout detection found for the extent, from the
  // portion's own scheme down to the device.
  std::list<uint32_t> schemeTypes;
  // Dynamic-volume attributes, copied unchanged from the scheme's extent.
  uint32_t ldmWordA = 0;
  uint32_t ldmWordB = 0;
  uint64_t ldmWide = 0;

  // The extent as a platform range on the disk whose id the handle stands
  // for (disk 0 for an empty handle).
  Platform::DiskRange ToDiskRange() const;
};

// Kind codes of GetType: the scheme bits, 0 for an archive volume and the
// unsupported-scheme bit.
namespace LocationKinds {
constexpr uint32_t kRaw = 1;
constexpr uint32_t kMbr = 2;
constexpr uint32_t kApple = 4;
constexpr uint32_t kGpt = 8;
constexpr uint32_t kLdm = 0x10;
constexpr uint32_t kMd = 0x20;
constexpr uint32_t kArchive = 0;
constexpr uint32_t kUnsupported = 0x8000;
}  // namespace LocationKinds

// Dynamic-volume layouts (LdmLocation::GetVolumeType); 0 is any other one.
enum class LdmVolType : uint32_t {
  kOther = 0,
  kSimpleRestricted = 1,
  kSimple = 2,
  kSpanned = 3,
  kStripe = 4,
  kMirror = 5,
  kRaid5 = 6,
  kRaid5NT4 = 7,
  kRaid01 = 8,
};
// "SimpleRestricted" ... "Raid01"; empty for 0 and unknown values.
const char* LdmVolTypeText(uint32_t type);
// "NONE", "NORMAL", "NT"; empty for unknown values.
const char* HiddenModeText(uint32_t mode);

// One visit pair per category; every visit does nothing by default.
class Portion::LocationShallowVisitor {
 public:
  virtual ~LocationShallowVisitor() = default;
  virtual void Visit(PlainLocation&) {}
  virtual void Visit(const PlainLocation&) {}
  virtual void Visit(ComplexLocation&) {}
  virtual void Visit(const ComplexLocation&) {}
  virtual void Visit(ArchiveLocation&) {}
  virtual void Visit(const ArchiveLocation&) {}
  virtual void Visit(UnsupportedLocation&) {}
  virtual void Visit(const UnsupportedLocation&) {}
};

// One visit pair per concrete kind; every visit does nothing by default.
class Portion::LocationDeepVisitor {
 public:
  virtual ~LocationDeepVisitor() = default;
  virtual void Visit(MbrLocation&) {}
  virtual void Visit(const MbrLocation&) {}
  virtual void Visit(GptLocation&) {}
  virtual void Visit(const GptLocation&) {}
  virtual void Visit(LdmLocation&) {}
  virtual void Visit(const LdmLocation&) {}
  virtual void Visit(RawLocation&) {}
  virtual void Visit(const RawLocation&) {}
  virtual void Visit(AppleLocation&) {}
  virtual void Visit(const AppleLocation&) {}
  virtual void Visit(MdLocation&) {}
  virtual void Visit(const MdLocation&) {}
  virtual void Visit(ArchiveLocation&) {}
  virtual void Visit(const ArchiveLocation&) {}
  virtual void Visit(UnsupportedLocation&) {}
  virtual void Visit(const UnsupportedLocation&) {}
};

class Portion::Location {
 public:
  virtual ~Location() = default;
  // Calls the visit of the location's category, of the same constness.
  virtual void Accept(LocationShallowVisitor& visitor) = 0;
  virtual void Accept(LocationShallowVisitor& visitor) const = 0;
  // Calls the visit of the location's concrete kind, of the same constness.
  virtual void Accept(LocationDeepVisitor& visitor) = 0;
  virtual void Accept(LocationDeepVisitor& visitor) const = 0;
  // The extents: one for a plain kind, the stored list for the complex and
  // unsupported kinds, none for an archive volume.
  virtual std::list<LocationCommonData> GetCommonData() const = 0;
  // A callable borrowed for one ForEachCommonData call: no copy, no
  // allocation.
  class ExtentVisit {
   public:
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, ExtentVisit>::value>>
    ExtentVisit(F&& f)  // NOLINT: made from the caller's lambda
        : object_(&f), call_([](void* object, const LocationCommonData& extent) {
            (*static_cast<std::remove_reference_t<F>*>(object))(extent);
          }) {}
    void operator()(const LocationCommonData& extent) const { call_(object_, extent); }

   private:
    void* object_;
    void (*call_)(void*, const LocationCommonData&);
  };
  // GetCommonData's extents in its order, without copying them.
  virtual void ForEachCommonData(ExtentVisit visit) const {
    for (const LocationCommonData& extent : GetCommonData()) visit(extent);
  }
  virtual uint32_t GetType() const = 0;
  // Sectors: the extents' sizes added up, unless the kind knows better.
  virtual uint64_t GetSize() const {
    uint64_t size = 0;
    for (const LocationCommonData& extent : GetCommonData()) size += extent.size;
    return size;
  }
  virtual bool IsSystemVolume() const { return false; }
  virtual bool IsBootVolume() const { return false; }
  virtual bool IsServicePartition() const { return false; }
};

// One visit pair per implementation class; every visit does nothing by
// default.
class LocationImplVisitor {
 public:
  virtual ~LocationImplVisitor() = default;
  virtual void Visit(MbrLocationImpl&) {}
  virtual void Visit(const MbrLocationImpl&) {}
  virtual void Visit(GptLocationImpl&) {}
  virtual void Visit(const GptLocationImpl&) {}
  virtual void Visit(LdmLocationImpl&) {}
  virtual void Visit(const LdmLocationImpl&) {}
  virtual void Visit(RawLocationImpl&) {}
  virtual void Visit(const RawLocationImpl&) {}
  virtual void Visit(AppleLocationImpl&) {}
  virtual void Visit(const AppleLocationImpl&) {}
  virtual void Visit(MdLocationImpl&) {}
  virtual void Visit(const MdLocationImpl&) {}
  virtual void Visit(ArchiveLocationImpl&) {}
  virtual void Visit(const ArchiveLocationImpl&) {}
  virtual void Visit(UnsupportedLocationImpl&) {}
  virtual void Visit(const UnsupportedLocationImpl&) {}
};

// The location object a portion owns.
class LocationImpl : public virtual Portion::Location {
 public:
  using CommonData = LocationCommonData;

  ~LocationImpl() override = default;
  // The same location with equal contents, owned by the caller; deep, so the
  // copy shares nothing but device handles with the source.
  virtual std::unique_ptr<LocationImpl> Clone() const = 0;
  virtual void Accept(LocationImplVisitor& visitor) = 0;
  virtual void Accept(LocationImplVisitor& visitor) const = 0;
  using Portion::Location::Accept;
};

// The categories: one contiguous extent, or several on several devices. The
// category answers the shallow visit itself.
class PlainLocation : public virtual Portion::Location {
 public:
  using Portion::Location::Accept;
  void Accept(Portion::LocationShallowVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(Portion::LocationShallowVisitor& visitor) const override { visitor.Visit(*this); }
  // The first sector of the single extent.
  uint64_t GetStart() const {
    uint64_t start = 0;
    bool first = true;
    ForEachCommonData([&start, &first](const LocationCommonData& extent) {
      if (first) start = extent.start;
      first = false;
    });
    return start;
  }
};

class ComplexLocation : public virtual Portion::Location {
 public:
  using Portion::Location::Accept;
  void Accept(Portion::LocationShallowVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(Portion::LocationShallowVisitor& visitor) const override { visitor.Visit(*this); }
};

class MbrLocation : public virtual PlainLocation {
 public:
  // 0 a primary entry, 1 a logical one.
  virtual uint32_t GetKind() const = 0;
  virtual uint32_t GetTypeId() const = 0;
  // The entry's stored 32-bit fields, widened.
  virtual uint64_t GetEntrySectorCount() const = 0;
  virtual uint64_t GetEntryStart() const = 0;
  virtual uint32_t GetSlotIndex() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsActive() const = 0;
  // The entry's number in numbering 0, 1 or 2 (0: none); another index
  // throws 0x100404.
  virtual uint32_t GetPartitionNumber(uint32_t index) const = 0;
  // Mbr::HiddenMode as its number.
  virtual uint32_t GetHiddenMode() const = 0;
};

class GptLocation : public virtual PlainLocation {
 public:
  virtual std::u16string GetName() const = 0;
  virtual Common::Guid GetTypeGuid() const = 0;
  virtual Common::Guid GetPartitionGuid() const = 0;
  virtual Common::Guid GetDiskGuid() const = 0;
  virtual uint64_t GetAttributes() const = 0;
  // The entry's place in the table's array, from 1, as Linux numbers the
  // partition; 0 when not known.
  virtual uint32_t GetEntryNumber() const = 0;
  virtual bool HasMbrLocation() const = 0;
  // The MBR entry the table was found in; null when none. Kept by the GPT
  // location.
  virtual const MbrLocation* GetMbrLocation() const = 0;
};

class RawLocation : public virtual PlainLocation {
 public:
  // The raw probe recognised a file system directly on the device.
  virtual bool HasFileSystem() const = 0;
};

class AppleLocation : public virtual PlainLocation {
 public:
  virtual std::string GetName() const = 0;
  virtual std::string GetPartitionType() const = 0;
};

class LdmLocation : public virtual ComplexLocation {
 public:
  virtual uint32_t GetVolumeType() const = 0;
  virtual uint32_t GetVolumeState() const = 0;
  // The dynamic volume's GUID, the same for the volume in every group read.
  virtual Common::Guid GetVolumeGuid() const = 0;
  virtual Common::Guid GetGroupGuid() const = 0;
  virtual std::string GetGroupName() const = 0;
  virtual uint64_t GetVolumeSize() const = 0;
  virtual bool HasLowerLocations() const = 0;
  // The MBR or GPT entries below the dynamic disks that hold the volume's
  // data, in stored order, sharing the stored objects.
  virtual std::list<WiseObject<Portion::Location>> GetLowerLocations() const = 0;
};

class MdLocation : public virtual ComplexLocation {
 public:
  // RAID levels as the model numbers them.
  enum Level : uint32_t { kRaid0 = 0, kRaid1 = 1, kRaid4 = 2, kRaid5 = 3, kRaid6 = 4 };
  virtual Common::Guid GetArrayUuid() const = 0;
  virtual uint32_t GetLevel() const = 0;
};

class ArchiveLocation : public virtual Portion::Location {
 public:
  using Portion::Location::Accept;
  void Accept(Portion::LocationShallowVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(Portion::LocationShallowVisitor& visitor) const override { visitor.Visit(*this); }
  // The volume's index inside its archive.
  virtual uint32_t GetIndex() const = 0;
};

class UnsupportedLocation : public virtual Portion::Location {
 public:
  using Portion::Location::Accept;
  void Accept(Portion::LocationShallowVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(Portion::LocationShallowVisitor& visitor) const override { visitor.Visit(*this); }
};

// The implementations. Each dispatches the deep and implementation visits to
// its own class; the category base answers the shallow one.

class MbrLocationImpl : public virtual MbrLocation, public LocationImpl {
 public:
  using PartitionNumbers = std::array<uint32_t, 3>;

  MbrLocationImpl(const CommonData& extent, uint32_t kind, uint32_t typeId, uint64_t entrySectorCount,
                  uint64_t entryStart, uint32_t slotIndex, uint32_t hiddenMode, uint8_t active,
                  const PartitionNumbers& partitionNumbers);

  using MbrLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<MbrLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const MbrLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return {extent_}; }
  void ForEachCommonData(ExtentVisit visit) const override { visit(extent_); }
  uint32_t GetType() const override { return LocationKinds::kMbr; }
  uint64_t GetSize() const override { return extent_.size; }

  uint32_t GetKind() const override { return kind_; }
  uint32_t GetTypeId() const override { return typeId_; }
  uint64_t GetEntrySectorCount() const override { return entrySectorCount_; }
  uint64_t GetEntryStart() const override { return entryStart_; }
  uint32_t GetSlotIndex() const override { return slotIndex_; }
  bool IsHidden() const override { return hiddenMode_ != 0; }
  bool IsActive() const override { return active_ != 0; }
  uint32_t GetPartitionNumber(uint32_t index) const override;
  uint32_t GetHiddenMode() const override { return hiddenMode_; }

 private:
  CommonData extent_;
  uint32_t kind_;
  uint32_t typeId_;
  uint64_t entrySectorCount_;
  uint64_t entryStart_;
  uint32_t slotIndex_;
  uint32_t hiddenMode_;
  uint8_t active_;
  PartitionNumbers partitionNumbers_;
};

class GptLocationImpl : public virtual GptLocation, public LocationImpl {
 public:
  // `mbrLocation` is cloned, not taken; null for none.
  GptLocationImpl(const CommonData& extent, const std::u16string& name, const Common::Guid& typeGuid,
                  const Common::Guid& partitionGuid, const Common::Guid& diskGuid, uint64_t attributes,
                  const MbrLocationImpl* mbrLocation, uint32_t entryNumber = 0);
  GptLocationImpl(const GptLocationImpl& other);
  GptLocationImpl& operator=(const GptLocationImpl&) = delete;

  using GptLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<GptLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const GptLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return {extent_}; }
  void ForEachCommonData(ExtentVisit visit) const override { visit(extent_); }
  uint32_t GetType() const override { return LocationKinds::kGpt; }
  uint64_t GetSize() const override { return extent_.size; }
  bool IsServicePartition() const override;

  std::u16string GetName() const override { return name_; }
  Common::Guid GetTypeGuid() const override { return typeGuid_; }
  Common::Guid GetPartitionGuid() const override { return partitionGuid_; }
  Common::Guid GetDiskGuid() const override { return diskGuid_; }
  uint64_t GetAttributes() const override { return attributes_; }
  uint32_t GetEntryNumber() const override { return entryNumber_; }
  bool HasMbrLocation() const override { return mbrLocation_ != nullptr; }
  const MbrLocation* GetMbrLocation() const override { return mbrLocation_.get(); }

 private:
  CommonData extent_;
  std::u16string name_;
  Common::Guid typeGuid_;
  Common::Guid partitionGuid_;
  Common::Guid diskGuid_;
  uint64_t attributes_;
  uint32_t entryNumber_;
  std::unique_ptr<MbrLocationImpl> mbrLocation_;
};

class RawLocationImpl : public virtual RawLocation, public LocationImpl {
 public:
  RawLocationImpl(const CommonData& extent, uint8_t hasFileSystem) : extent_(extent), hasFileSystem_(hasFileSystem) {}

  using RawLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<RawLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const RawLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return {extent_}; }
  void ForEachCommonData(ExtentVisit visit) const override { visit(extent_); }
  uint32_t GetType() const override { return LocationKinds::kRaw; }
  uint64_t GetSize() const override { return extent_.size; }

  bool HasFileSystem() const override { return hasFileSystem_ != 0; }

 private:
  CommonData extent_;
  uint8_t hasFileSystem_;
};

class AppleLocationImpl : public virtual AppleLocation, public LocationImpl {
 public:
  AppleLocationImpl(const CommonData& extent, const std::string& name, const std::string& partitionType,
                    uint8_t isPartitionMap)
      : extent_(extent), name_(name), partitionType_(partitionType), isPartitionMap_(isPartitionMap) {}

  using AppleLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<AppleLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const AppleLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return {extent_}; }
  void ForEachCommonData(ExtentVisit visit) const override { visit(extent_); }
  uint32_t GetType() const override { return LocationKinds::kApple; }
  uint64_t GetSize() const override { return extent_.size; }
  bool IsServicePartition() const override { return isPartitionMap_ != 0; }

  std::string GetName() const override { return name_; }
  std::string GetPartitionType() const override { return partitionType_; }

 private:
  CommonData extent_;
  std::string name_;
  std::string partitionType_;
  uint8_t isPartitionMap_;
};

class LdmLocationImpl : public virtual LdmLocation, public LocationImpl {
 public:
  using GroupInfo = PS::LdmLocation::GroupInfo;
  using LowerLocations = std::list<WiseObject<LocationImpl>>;

  LdmLocationImpl(const std::list<CommonData>& extents, uint32_t volumeType, uint32_t volumeState,
                  const Common::Guid& volumeGuid, const GroupInfo& groupInfo, uint64_t volumeSize,
                  uint8_t systemVolume, uint8_t bootVolume, const LowerLocations& lowerLocations);

  using LdmLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<LdmLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const LdmLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return extents_; }
  void ForEachCommonData(ExtentVisit visit) const override {
    for (const CommonData& extent : extents_) visit(extent);
  }
  uint32_t GetType() const override { return LocationKinds::kLdm; }
  uint64_t GetSize() const override { return volumeSize_; }
  bool IsSystemVolume() const override { return systemVolume_ != 0; }
  bool IsBootVolume() const override { return bootVolume_ != 0; }

  uint32_t GetVolumeType() const override { return volumeType_; }
  uint32_t GetVolumeState() const override { return volumeState_; }
  Common::Guid GetVolumeGuid() const override { return volumeGuid_; }
  Common::Guid GetGroupGuid() const override { return groupInfo_.guid; }
  std::string GetGroupName() const override { return groupInfo_.name; }
  uint64_t GetVolumeSize() const override { return volumeSize_; }
  bool HasLowerLocations() const override { return !lowerLocations_.empty(); }
  std::list<WiseObject<Portion::Location>> GetLowerLocations() const override;

  GroupInfo GetGroupInfo() const { return groupInfo_; }

 private:
  std::list<CommonData> extents_;
  uint32_t volumeType_;
  uint32_t volumeState_;
  Common::Guid volumeGuid_;
  GroupInfo groupInfo_;
  LowerLocations lowerLocations_;
  uint64_t volumeSize_;
  uint8_t systemVolume_;
  uint8_t bootVolume_;
};

class MdLocationImpl : public virtual MdLocation, public LocationImpl {
 public:
  MdLocationImpl(const std::list<CommonData>& extents, const Common::Guid& arrayUuid, uint32_t level)
      : extents_(extents), arrayUuid_(arrayUuid), level_(level) {}

  using MdLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override { visitor.Visit(static_cast<MdLocation&>(*this)); }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const MdLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return extents_; }
  void ForEachCommonData(ExtentVisit visit) const override {
    for (const CommonData& extent : extents_) visit(extent);
  }
  uint32_t GetType() const override { return LocationKinds::kMd; }

  Common::Guid GetArrayUuid() const override { return arrayUuid_; }
  uint32_t GetLevel() const override { return level_; }

 private:
  std::list<CommonData> extents_;
  Common::Guid arrayUuid_;
  uint32_t level_;
};

class ArchiveLocationImpl : public virtual ArchiveLocation, public LocationImpl {
 public:
  ArchiveLocationImpl(uint32_t index, uint64_t size) : index_(index), size_(size) {}

  using ArchiveLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override {
    visitor.Visit(static_cast<ArchiveLocation&>(*this));
  }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const ArchiveLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return {}; }
  void ForEachCommonData(ExtentVisit) const override {}
  uint32_t GetType() const override { return LocationKinds::kArchive; }
  uint64_t GetSize() const override { return size_; }

  uint32_t GetIndex() const override { return index_; }

 private:
  uint32_t index_;
  uint64_t size_;
};

class UnsupportedLocationImpl : public virtual UnsupportedLocation, public LocationImpl {
 public:
  explicit UnsupportedLocationImpl(const std::list<CommonData>& extents) : extents_(extents) {}

  using UnsupportedLocation::Accept;
  void Accept(Portion::LocationDeepVisitor& visitor) override {
    visitor.Visit(static_cast<UnsupportedLocation&>(*this));
  }
  void Accept(Portion::LocationDeepVisitor& visitor) const override {
    visitor.Visit(static_cast<const UnsupportedLocation&>(*this));
  }
  void Accept(LocationImplVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(LocationImplVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<LocationImpl> Clone() const override;
  std::list<CommonData> GetCommonData() const override { return extents_; }
  void ForEachCommonData(ExtentVisit visit) const override {
    for (const CommonData& extent : extents_) visit(extent);
  }
  uint32_t GetType() const override { return LocationKinds::kUnsupported; }

 private:
  std::list<CommonData> extents_;
};

namespace PS {
class DirectorImpl;
}  // namespace PS

// Builds the model location of a scheme portion: the extents layout
// detection finds for it on the computer's devices, joined with what the
// model keeps of the scheme's own location. A missing member, a bare table
// entry or free space gets none (null). An MBR, GPT, raw or Apple entry
// that does not lie in exactly one extent, or a dynamic volume or md array
// in none, throws 0x101C09; an md level the model does not know or a live
// md array throws 0x100401; and the walks' own failures pass through.
class LocationFactory {
 public:
  static std::unique_ptr<LocationImpl> Make(const ComputerImpl& computer, const PS::DirectorImpl& director,
                                            const PS::Portion& portion);
  // The same over the index one refresh builds for all its portions.
  static std::unique_ptr<LocationImpl> Make(const LayoutIndex& index, const PS::Portion& portion);

 private:
  class Builder;
};

namespace Detector {

// Finds out whether a location is of kind K: `found` is set by the visit of
// K of either constness and stays null for every other kind.
template <class K>
class DeepLocation : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(K& location) override { found = &location; }
  void Visit(const K& location) override { constFound = &location; }

  K* found = nullptr;
  const K* constFound = nullptr;
};

// The same for a category: PlainLocation, ComplexLocation, ArchiveLocation
// or UnsupportedLocation.
template <class K>
class ShallowLocation : public Portion::LocationShallowVisitor {
 public:
  using Portion::LocationShallowVisitor::Visit;
  void Visit(K& location) override { found = &location; }
  void Visit(const K& location) override { constFound = &location; }

  K* found = nullptr;
  const K* constFound = nullptr;
};

// The same for an implementation class.
template <class K>
class LocationImpl : public LocationImplVisitor {
 public:
  using LocationImplVisitor::Visit;
  void Visit(K& location) override { found = &location; }
  void Visit(const K& location) override { constFound = &location; }

  K* found = nullptr;
  const K* constFound = nullptr;
};

}  // namespace Detector

}  // namespace Fdisk
