#pragma once
// The operating systems the engine found on a computer's disks: a fixed
// record each (names, root folder, system and boot volume, free letters,
// version, primary dynamic group, disks kept online, bootable media, mount
// points per volume). The four kinds hold the same data and differ only in
// the visit they receive.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/model/model_fwd.h"
#include "api/model/object_base.h"
#include "common/orv/type_list.h"
#include "component/mount_point.h"

namespace Zoapi {

class OperatingSystem : public NonCopyAble_::NonCopyAble, public Detail::OwnedBy<OperatingSystem, Computer> {
 public:
  template <class T>
  struct Optional {
    bool present = false;
    T value{};
  };
  struct Version {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
  };
  struct VersionInfo {
    Optional<Version> OSVersion;
    Optional<Version> ServicePackVersion;
    Optional<uint32_t> PlatformType;
    Optional<uint32_t> ProductType;
    Optional<uint32_t> Capabilities;
  };
  using MountPoints = std::set<Fdisk::MountPoint>;

  class MountInfo {
   public:
    MountInfo() = default;
    // The letter is that of the first mount point when it is a drive-letter
    // root (letter, colon, backslash), else 0.
    // Takes both over: a build hands each volume's in once.
    MountInfo(MountPoints points, std::u16string physicalName);
    const MountPoints& GetMountPoints() const { return points_; }
    bool HasLetter() const { return letter_ != 0; }
    char GetLetter() const { return letter_; }
    const std::u16string& GetPhysicalName() const { return physicalName_; }

   private:
    MountPoints points_;
    char letter_ = 0;
    std::u16string physicalName_;
  };

  // Volume entries sorted by symbol, one a symbol: what a view build makes
  // for every volume, shared by the copies of a system's record.
  using VolumeMountTable = std::vector<std::pair<Symbol, MountInfo>>;

  struct Info {
    std::u16string displayName;
    std::list<std::u16string> alternateNames;
    std::u16string rootFolder;
    boost::shared_ptr<Volume> systemVolume;
    boost::shared_ptr<Volume> bootVolume;
    MountPoints freeLetters;
    VersionInfo version;
    boost::shared_ptr<DiskGroup> primaryDynamicGroup;
    std::map<Symbol, bool> diskOnline;
    bool bootableMedia = false;
    // Entries given one by one; a symbol not here is looked up in
    // `volumeMounts`.
    std::map<Symbol, MountInfo> volumeMountPoints;
    boost::shared_ptr<const VolumeMountTable> volumeMounts;
  };

  struct Holder {
    Symbol symbol;
    Info info;
    boost::shared_ptr<OSMountProvider> mountProvider;
  };

  using Kinds = OrvCommon::TL::MakeTypeList<WindowsOperatingSystem, LinuxOperatingSystem, MacOperatingSystem,
                                            UnsupportedOperatingSystem>::Type;
  using ConstKinds =
      OrvCommon::TL::MakeTypeList<const WindowsOperatingSystem, const LinuxOperatingSystem,
                                  const MacOperatingSystem, const UnsupportedOperatingSystem>::Type;
  class Visitor : public OrvCommon::TL::Visitor<Kinds, ObjectAccessPolicy> {};
  class ConstVisitor : public OrvCommon::TL::Visitor<ConstKinds, ObjectAccessPolicy> {};

  virtual ~OperatingSystem() = default;
  virtual Symbol GetSymbol() const { return holder_->symbol; }
  virtual std::u16string GetDisplayName() const { return holder_->info.displayName; }
  virtual std::list<std::u16string> GetAlternateNames() const { return holder_->info.alternateNames; }
  virtual std::u16string GetRootFolder() const { return holder_->info.rootFolder; }
  virtual boost::shared_ptr<Volume> GetSystemVolume() { return holder_->info.systemVolume; }
  virtual boost::shared_ptr<Volume> GetBootVolume() { return holder_->info.bootVolume; }
  virtual boost::shared_ptr<const Volume> GetSystemVolume() const;
  virtual boost::shared_ptr<const Volume> GetBootVolume() const;
  // 0x3600CA when the disk space is not a volume of this computer.
  virtual MountInfo GetMountInfo(const DiskSpace& space) const;
  virtual MountPoints GetFreeLetters() const { return holder_->info.freeLetters; }
  virtual VersionInfo GetVersionInfo() const { return holder_->info.version; }
  virtual boost::shared_ptr<DiskGroup> GetPrimaryDynamicGroup() const { return holder_->info.primaryDynamicGroup; }
  // True for a disk the system does not mention.
  virtual bool IsDiskOnline(const Disk& disk) const;
  virtual bool IsBootableMedia() const { return holder_->info.bootableMedia; }
  virtual boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument);
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;

  boost::shared_ptr<Computer> GetComputer() const { return GetOwner(); }

 protected:
  OperatingSystem(Symbol symbol, const Info& info, const boost::shared_ptr<OSMountProvider>& mountProvider)
      : holder_(new Holder{symbol, info, mountProvider}) {}

 private:
  boost::shared_ptr<Holder> holder_;
};

namespace Detail {
template <class Kind>
class OperatingSystemOf : public OperatingSystem {
 public:
  OperatingSystemOf(Symbol symbol, const Info& info, const boost::shared_ptr<OSMountProvider>& mountProvider)
      : OperatingSystem(symbol, info, mountProvider) {}
  void Accept(Visitor& visitor) override { visitor.Visit(boost::static_pointer_cast<Kind>(shared_from_this())); }
  void Accept(ConstVisitor& visitor) const override {
    visitor.Visit(boost::static_pointer_cast<const Kind>(shared_from_this()));
  }
};
}  // namespace Detail

class WindowsOperatingSystem : public Detail::OperatingSystemOf<WindowsOperatingSystem> {
 public:
  using OperatingSystemOf::OperatingSystemOf;
};
class LinuxOperatingSystem : public Detail::OperatingSystemOf<LinuxOperatingSystem> {
 public:
  using OperatingSystemOf::OperatingSystemOf;
};
class MacOperatingSystem : public Detail::OperatingSystemOf<MacOperatingSystem> {
 public:
  using OperatingSystemOf::OperatingSystemOf;
};
class UnsupportedOperatingSystem : public Detail::OperatingSystemOf<UnsupportedOperatingSystem> {
 public:
  using OperatingSystemOf::OperatingSystemOf;
};

// The engine's kind code: Windows for 17 to 26, Linux for 33 and 52 to 54,
// Mac for 38, unsupported otherwise.
enum class OperatingSystemKind { Windows, Linux, Mac, Unsupported };
OperatingSystemKind OperatingSystemKindOf(uint32_t engineKind);
boost::shared_ptr<OperatingSystem> CreateOperatingSystem(uint32_t engineKind, Symbol symbol,
                                                         const OperatingSystem::Info& info,
                                                         const boost::shared_ptr<OSMountProvider>& mountProvider);

}  // namespace Zoapi
