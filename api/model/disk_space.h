/*
 * Gives the entries of a disk group's layout one interface and builds the volume kinds under it
 * from templates. A concrete volume is a thin class over VolumeOf, which keeps its whole content
 * in one shared holder; BasicVolumeOf adds the start for kinds that lie on exactly one piece. File
 * system and mount calls go out through providers in the holder, while the group, computer and
 * view are reached through the owner link. Pieces must be linked to their devices before sector
 * size or size in bytes is asked.
 */
#pragma once
// Disk spaces: the entries of a disk group's layout, each a volume or a
// free space, lying on one or more device spaces. This header holds the
// common base, the volume side and the visitor interfaces generated from
// the list of the sixteen kinds; the weak and lazy visitors are in
// api/model/disk_space_visitors.h, the free spaces in api/model/free_space.h.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "api/model/device.h"
#include "api/model/model_fwd.h"
#include "api/model/object_base.h"
#include "api/model/params.h"
#include "common/orv/type_list.h"

namespace Zoapi {

using DiskSpaceKinds =
    OrvCommon::TL::MakeTypeList<MbrVolume, ApmVolume, GptVolume, RawVolume, LdmVolume, LvmVolume, MdVolume,
                                UnsupportedVolume, MbrFreeSpace, ApmFreeSpace, GptFreeSpace, RawFreeSpace,
                                LdmFreeSpace, LvmFreeSpace, MdFreeSpace, UnsupportedFreeSpace>::Type;
using ConstDiskSpaceKinds =
    OrvCommon::TL::MakeTypeList<const MbrVolume, const ApmVolume, const GptVolume, const RawVolume, const LdmVolume,
                                const LvmVolume, const MdVolume, const UnsupportedVolume, const MbrFreeSpace,
                                const ApmFreeSpace, const GptFreeSpace, const RawFreeSpace, const LdmFreeSpace,
                                const LvmFreeSpace, const MdFreeSpace, const UnsupportedFreeSpace>::Type;

using DeviceSpaceList = std::list<boost::shared_ptr<DeviceSpace>>;

class DiskSpace : public Detail::EnumerableVia<DeviceSpace, DiskSpace>,
                  public NonCopyAble_::NonCopyAble,
                  public Detail::OwnedBy<DiskSpace, DiskGroup> {
 public:
  // The two visitors come from separate lists, so a kind added to DiskSpaceKinds must go into
  // ConstDiskSpaceKinds too, or its const Accept finds no matching Visit.
  class Visitor : public OrvCommon::TL::Visitor<DiskSpaceKinds, ObjectAccessPolicy> {};
  class ConstVisitor : public OrvCommon::TL::Visitor<ConstDiskSpaceKinds, ObjectAccessPolicy> {};
  class WeakVisitor;
  class ConstWeakVisitor;
  class LazyVisitor;
  class ConstLazyVisitor;

  virtual ~DiskSpace() = default;
  virtual Symbol GetSymbol() const = 0;
  virtual Enumerator<boost::shared_ptr<const DeviceSpace>> GetDeviceSpaces() const = 0;
  virtual Enumerator<boost::shared_ptr<DeviceSpace>> GetDeviceSpaces() = 0;
  // Counted in sectors for volumes: VolumeOf multiplies it by GetSectorSize to get GetSizeInBytes.
  virtual uint64_t GetSize() const = 0;
  virtual uint64_t GetSizeInBytes() const = 0;
  virtual const char* GetSchemeName() const = 0;
  // Visits the object's own kind once (bad_weak_ptr for an object no shared
  // pointer holds).
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;

  // Const, yet the group it returns is mutable: the constness of a space doesn't extend upward to
  // its owner.
  boost::shared_ptr<DiskGroup> GetGroup() const { return GetOwner(); }
  // Empty when the group or the computer is gone.
  boost::shared_ptr<Computer> GetComputer() const;
  boost::shared_ptr<View> GetView();
  boost::shared_ptr<const View> GetView() const;
  // The sector size of the device under the first device space.
  uint64_t GetSectorSize() const;
  // The first device space, or null when there is none (without the
  // enumerator's copy of the list).
  virtual boost::shared_ptr<const DeviceSpace> GetFirstDeviceSpace() const;

  // The pointer argument is unnamed and never read; its type alone picks which children to list,
  // so a null DeviceSpace pointer will do.
  Enumerator<boost::shared_ptr<DeviceSpace>> EnumerateChildren(DeviceSpace*) { return GetDeviceSpaces(); }
  Enumerator<boost::shared_ptr<const DeviceSpace>> EnumerateChildren(DeviceSpace*) const { return GetDeviceSpaces(); }
};

class Volume : public DiskSpace {
 public:
  // Can be null when the volume has no file system provider, so test it before use; the mounting
  // calls below throw in the like case.
  virtual boost::shared_ptr<FileSystem> GetFileSystem() = 0;
  virtual boost::shared_ptr<const FileSystem> GetFileSystem() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsStrongbox() const = 0;
  virtual bool IsSystem() const = 0;
  virtual bool IsBoot() const = 0;
  virtual bool IsService() const = 0;
  virtual const std::string& GetDescription() const = 0;
  virtual const std::u16string& GetPhysicalName() const = 0;
  virtual boost::shared_ptr<rio_dir> Mount(uint32_t mode, uint32_t argument) = 0;
  virtual boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) = 0;
  virtual boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode) = 0;
  virtual const PS::VolumeParamsBase& GetParams() const = 0;
};

class BasicVolume : public Volume {
 public:
  // The start of the one device space; 0x360003 unless there is exactly one.
  virtual uint64_t GetStart() const = 0;
};

namespace Detail {

uint64_t SingleDeviceSpaceStart(const Enumerator<boost::shared_ptr<const DeviceSpace>>& spaces);

// One aggregate holds all of a volume's content behind one shared pointer, which lets Swap
// exchange everything by exchanging two pointers.
template <class Params>
struct VolumeHolder {
  Symbol symbol;
  boost::shared_ptr<FileSystemProvider> fileSystemProvider;
  // May be null: Mount, OpenDirectory and GetSimpleDisk then throw kWeakPtrExpired when called,
  // not when the volume is built.
  boost::shared_ptr<VolumeMountProvider> mountProvider;
  // Order counts: the front piece's device sets the sector size, and with it the size in bytes.
  DeviceSpaceList deviceSpaces;
  // Must offer size, system, boot, service, description and physicalName, and be or derive from
  // PS::VolumeParamsBase, since GetParams returns it as that base.
  Params params;
};

// VolumeOf reaches its providers through these plain functions, so the calls into the provider
// classes are compiled in disk_space.cpp, which includes mount_providers.h, and this header only
// has to name those classes.
boost::shared_ptr<FileSystem> ProvideFileSystem(const boost::shared_ptr<FileSystemProvider>& provider);
boost::shared_ptr<rio_dir> MountThrough(const boost::shared_ptr<VolumeMountProvider>& provider, uint32_t mode,
                                        uint32_t argument);
boost::shared_ptr<rio_dir> OpenThrough(const boost::shared_ptr<VolumeMountProvider>& provider,
                                       const std::u16string& path, uint32_t mode, uint32_t argument);
boost::shared_ptr<SimpleDisk> SimpleDiskThrough(const boost::shared_ptr<VolumeMountProvider>& provider,
                                                uint32_t mode);

// What every volume kind shares; Kind is the concrete class, Base its
// place in the tree (Volume or BasicVolume).
template <class Kind, class Base, class Params>
class VolumeOf : public Base {
 public:
  using Holder = VolumeHolder<Params>;

  // The brace-built temporary is needed because Holder is an aggregate, with no constructor for
  // make_shared to call with five values. The list is copied, but the pieces in it stay shared
  // with the caller.
  VolumeOf(Symbol symbol, const boost::shared_ptr<FileSystemProvider>& fileSystemProvider,
           const boost::shared_ptr<VolumeMountProvider>& mountProvider, const DeviceSpaceList& deviceSpaces,
           const Params& params)
      : holder_(boost::make_shared<Holder>(Holder{symbol, fileSystemProvider, mountProvider, deviceSpaces, params})) {}

  Symbol GetSymbol() const override { return holder_->symbol; }
  Enumerator<boost::shared_ptr<const DeviceSpace>> GetDeviceSpaces() const override {
    return EnumerateHeldConstList<DeviceSpace>(holder_, holder_->deviceSpaces);
  }
  Enumerator<boost::shared_ptr<DeviceSpace>> GetDeviceSpaces() override {
    return EnumerateHeldList(holder_, holder_->deviceSpaces);
  }
  boost::shared_ptr<const DeviceSpace> GetFirstDeviceSpace() const override {
    return holder_->deviceSpaces.empty() ? boost::shared_ptr<const DeviceSpace>() : holder_->deviceSpaces.front();
  }
  uint64_t GetSize() const override { return holder_->params.size; }
  // A volume of 2048 sectors on a device with 512-byte sectors gives 1048576. Throws bad_weak_ptr
  // when the first piece has no living device. The this-> is required because Base is a template
  // parameter, whose members aren't found by plain name.
  uint64_t GetSizeInBytes() const override { return GetSize() * this->GetSectorSize(); }
  void Accept(DiskSpace::Visitor& visitor) override {
    // The cast is unchecked, so Kind must be the very class that derives from this template, as
    // MbrVolume passes itself; another name there would hand the visitor a pointer of the wrong
    // type.
    visitor.Visit(boost::static_pointer_cast<Kind>(this->shared_from_this()));
  }
  void Accept(DiskSpace::ConstVisitor& visitor) const override {
    visitor.Visit(boost::static_pointer_cast<const Kind>(this->shared_from_this()));
  }
  boost::shared_ptr<FileSystem> GetFileSystem() override { return ProvideFileSystem(holder_->fileSystemProvider); }
  boost::shared_ptr<const FileSystem> GetFileSystem() const override {
    return ProvideFileSystem(holder_->fileSystemProvider);
  }
  // The default for kinds that have no such mark; in this header only MbrVolume overrides this and
  // IsStrongbox.
  bool IsHidden() const override { return false; }
  bool IsStrongbox() const override { return false; }
  bool IsSystem() const override { return holder_->params.system; }
  bool IsBoot() const override { return holder_->params.boot; }
  bool IsService() const override { return holder_->params.service; }
  const std::string& GetDescription() const override { return holder_->params.description; }
  const std::u16string& GetPhysicalName() const override { return holder_->params.physicalName; }
  boost::shared_ptr<rio_dir> Mount(uint32_t mode, uint32_t argument) override {
    return MountThrough(holder_->mountProvider, mode, argument);
  }
  boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) override {
    return OpenThrough(holder_->mountProvider, path, mode, argument);
  }
  boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode) override {
    return SimpleDiskThrough(holder_->mountProvider, mode);
  }
  const PS::VolumeParamsBase& GetParams() const override { return holder_->params; }

  const boost::shared_ptr<FileSystemProvider>& GetFileSystemProvider() const { return holder_->fileSystemProvider; }
  const boost::shared_ptr<VolumeMountProvider>& GetMountProvider() const { return holder_->mountProvider; }
  // Only the holders change places. Each object keeps its address, its shared pointers and its
  // group, while symbol, pieces, providers and params move across. A reference taken earlier from
  // GetParams or GetDescription follows its holder to the other object.
  void Swap(Kind& other) noexcept { holder_.swap(other.holder_); }

 protected:
  const Params& KindParams() const { return holder_->params; }

 private:
  boost::shared_ptr<Holder> holder_;
};

template <class Kind, class Params>
class BasicVolumeOf : public VolumeOf<Kind, BasicVolume, Params> {
 public:
  using VolumeOf<Kind, BasicVolume, Params>::VolumeOf;
  // One piece starting at 2048 gives 2048; no piece, or a second one, throws kInternalError. Being
  // const, the method picks the const GetDeviceSpaces, whose enumerator type the check takes.
  uint64_t GetStart() const override { return SingleDeviceSpaceStart(this->GetDeviceSpaces()); }
};

}  // namespace Detail

class MbrVolume : public Detail::BasicVolumeOf<MbrVolume, PS::Mbr::VolumeParams> {
 public:
  enum PrimaryFlag : uint32_t { kPrimary = 0, kLogical = 1 };
  static constexpr uint32_t kStrongboxType = 0xBC;

  using BasicVolumeOf::BasicVolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kMbr; }
  bool IsHidden() const override { return KindParams().hidden; }
  bool IsStrongbox() const override { return KindParams().partitionType == kStrongboxType; }
  uint32_t GetPartitionType() const { return KindParams().partitionType; }
  // The cast checks nothing: 1 becomes kLogical, and a number other than 0 or 1 comes out as a
  // value without a name.
  PrimaryFlag GetPrimaryFlag() const { return static_cast<PrimaryFlag>(KindParams().primaryFlag); }
  bool IsActive() const { return KindParams().active; }
  uint32_t GetPartitionNumber() const { return KindParams().number; }
};

class GptVolume : public Detail::BasicVolumeOf<GptVolume, PS::Gpt::VolumeParams> {
 public:
  using BasicVolumeOf::BasicVolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kGpt; }
  // Returned by value, so the text stays valid after a Swap or the end of the volume, unlike the
  // reference from GetDescription.
  std::u16string GetName() const { return KindParams().name; }
  Common::Guid GetPartitionType() const { return KindParams().partitionType; }
  Common::Guid GetPartitionId() const { return KindParams().partitionId; }
  bool IsRequired() const { return KindParams().required; }
};

class ApmVolume : public Detail::BasicVolumeOf<ApmVolume, PS::Apm::VolumeParams> {
 public:
  using BasicVolumeOf::BasicVolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kApm; }
  std::string GetName() const { return KindParams().name; }
  std::string GetType() const { return KindParams().type; }
};

// Built on Volume, not BasicVolume: there is no GetStart, and the number of pieces isn't checked,
// so read positions from the device spaces.
class LdmVolume : public Detail::VolumeOf<LdmVolume, Volume, PS::Ldm::VolumeParams> {
 public:
  using VolumeOf::VolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kLdm; }
  uint32_t GetLayoutType() const { return KindParams().layoutType; }
  uint32_t GetState() const { return KindParams().state; }
  Common::Guid GetVolumeGuid() const { return KindParams().volumeGuid; }
  Common::Guid GetGroupGuid() const { return KindParams().groupGuid; }
  bool IsRetained() const { return KindParams().retained; }
};

class MdVolume : public Detail::VolumeOf<MdVolume, Volume, PS::Md::VolumeParams> {
 public:
  using VolumeOf::VolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kMd; }
  Common::Guid GetUuid() const { return KindParams().uuid; }
};

class RawVolume : public Detail::VolumeOf<RawVolume, Volume, PS::Raw::VolumeParams> {
 public:
  using VolumeOf::VolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kRaw; }
};

// Has no params type of its own: the common base serves as Params, so KindParams and GetParams
// give the same type and object.
class UnsupportedVolume : public Detail::VolumeOf<UnsupportedVolume, Volume, PS::VolumeParamsBase> {
 public:
  using VolumeOf::VolumeOf;
  const char* GetSchemeName() const override { return SchemeNames::kUnsupported; }
};

// Listed in the visitors only: never created, so it stays abstract.
class LvmVolume : public Volume {};

}  // namespace Zoapi
