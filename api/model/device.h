#pragma once
// The devices of a computer as a client sees them: fixed disks (present,
// with the engine's property bag captured when the view was built), missing
// members of a dynamic group, RAID devices, and the device spaces (the
// pieces of disk spaces that lie on a device).
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "api/model/model_fwd.h"
#include "api/model/object_base.h"
#include "api/model/scheme_names.h"
#include "engine/core/base/named_vars.h"
#include "engine/platform/disk_properties.h"

namespace Zoapi {

class Device : public NonCopyAble_::NonCopyAble, public Detail::OwnedBy<Device, Computer> {
 public:
  // One visit per kind, in the order missing disk, fixed disk, RAID device.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void Visit(const boost::shared_ptr<MissingDisk>& disk) = 0;
    virtual void Visit(const boost::shared_ptr<FixedDisk>& disk) = 0;
    virtual void Visit(const boost::shared_ptr<RaidDevice>& device) = 0;
  };
  class ConstVisitor {
   public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const boost::shared_ptr<const MissingDisk>& disk) = 0;
    virtual void Visit(const boost::shared_ptr<const FixedDisk>& disk) = 0;
    virtual void Visit(const boost::shared_ptr<const RaidDevice>& device) = 0;
  };
  // Missing and fixed disks reach the disk visit; a RAID device goes nowhere.
  class LazyVisitor;
  class ConstLazyVisitor;

  virtual ~Device() = default;
  virtual Symbol GetSymbol() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual uint64_t GetSectorSize() const = 0;
  virtual bool IsRemovable() const = 0;
  // Visits once, with a shared pointer made from the weak self reference
  // (bad_weak_ptr for a device no shared pointer holds).
  virtual void Accept(Visitor& visitor) = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;

  // The disk spaces of the owning computer that lie on this device; empty
  // when the computer is gone.
  Enumerator<boost::shared_ptr<const DiskSpace>> GetDiskSpaces() const;
};

class Disk : public Device {
 public:
  virtual bool HasSignature() const = 0;
  virtual SchemeNameList GetSchemeNames() const = 0;
};

struct HDInterfaceParams {
  Fdisk::HDInterfaceType type;
  uint32_t target;
  uint32_t host;
  uint32_t bus;
};

class FixedDisk : public Disk {
 public:
  struct Holder {
    Symbol symbol;
    boost::shared_ptr<DiskSimpleDiskProvider> provider;
    Fdisk::NamedVars::VarContainer properties;
    SchemeNameList schemeNames;
  };

  // The bag is taken over: a build hands each disk's bag in once.
  FixedDisk(Symbol symbol, const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
            Fdisk::NamedVars::VarContainer properties, const SchemeNameList& schemeNames);

  Symbol GetSymbol() const override { return holder_->symbol; }
  // The last sector of "AdvancedLocus" plus 1.
  uint64_t GetSize() const override;
  // Getters that fall back to a default write a debug line on every call.
  uint64_t GetSectorSize() const override;
  // A "DiskRemovableMedia" of another type reaches the caller (0x100802).
  bool IsRemovable() const override;
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;
  bool HasSignature() const override;
  SchemeNameList GetSchemeNames() const override { return holder_->schemeNames; }
  virtual Fdisk::AdvancedLocus GetAdvancedLocus() const;
  virtual HDInterfaceParams GetHDInterface() const;
  virtual uint32_t GetNTSerialNumber() const;
  virtual std::u16string GetPhysicalName() const;
  virtual std::string GetModelName() const;
  virtual int32_t GetBiosNumber() const;
  virtual uint64_t GetDiskOrderNumber() const;
  virtual bool IsOffline() const;
  // The provider's answer; its errors reach the caller.
  virtual boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode);

  const Fdisk::NamedVars::VarContainer& GetProperties() const noexcept { return holder_->properties; }
  void Swap(FixedDisk& other) noexcept { holder_.swap(other.holder_); }

 private:
  boost::shared_ptr<Holder> holder_;
};

class MissingDisk : public Disk {
 public:
  struct Holder {
    Symbol symbol;
    const char* schemeName;
    bool sizeKnown;
    uint64_t size;
  };

  MissingDisk(Symbol symbol, const char* schemeName);

  Symbol GetSymbol() const override { return holder_->symbol; }
  // The highest end of the device spaces of the computer that lie on this
  // disk, computed once per holder; 0 when nothing lies on it. The first ask
  // fills the holders of all the computer's missing disks.
  uint64_t GetSize() const override;
  uint64_t GetSectorSize() const override { return 512; }
  bool IsRemovable() const override { return false; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;
  bool HasSignature() const override { return true; }
  SchemeNameList GetSchemeNames() const override { return SchemeNameList{holder_->schemeName}; }

  void Swap(MissingDisk& other) noexcept { holder_.swap(other.holder_); }

 private:
  boost::shared_ptr<Holder> holder_;
};

class RaidDevice : public Device {
 public:
  struct Holder {
    Symbol symbol;
  };

  explicit RaidDevice(Symbol symbol);

  Symbol GetSymbol() const override { return holder_->symbol; }
  uint64_t GetSize() const override { return 0; }
  uint64_t GetSectorSize() const override { return 0; }
  bool IsRemovable() const override { return false; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;

 private:
  boost::shared_ptr<Holder> holder_;
};

class Device::LazyVisitor : public Device::Visitor {
 public:
  virtual void Visit(const boost::shared_ptr<Disk>& disk) {}
  void Visit(const boost::shared_ptr<MissingDisk>& disk) override { Visit(boost::shared_ptr<Disk>(disk)); }
  void Visit(const boost::shared_ptr<FixedDisk>& disk) override { Visit(boost::shared_ptr<Disk>(disk)); }
  void Visit(const boost::shared_ptr<RaidDevice>& device) override {}
};

class Device::ConstLazyVisitor : public Device::ConstVisitor {
 public:
  virtual void Visit(const boost::shared_ptr<const Disk>& disk) {}
  void Visit(const boost::shared_ptr<const MissingDisk>& disk) override {
    Visit(boost::shared_ptr<const Disk>(disk));
  }
  void Visit(const boost::shared_ptr<const FixedDisk>& disk) override { Visit(boost::shared_ptr<const Disk>(disk)); }
  void Visit(const boost::shared_ptr<const RaidDevice>& device) override {}
};

// One piece of a disk space on one device.
class DeviceSpace {
 public:
  struct Holder {
    Symbol device;
    uint64_t start;
    uint64_t size;
    SchemeNameList schemeNames;
    uint32_t plexIndex;
    uint32_t inPlexIndex;
    uint64_t volumeOffset;
    boost::weak_ptr<Device> deviceRef;
  };

  DeviceSpace(Symbol device, uint64_t start, uint64_t size, const SchemeNameList& schemeNames, uint32_t plexIndex,
              uint32_t inPlexIndex, uint64_t volumeOffset);

  // The symbol of the device the piece lies on.
  Symbol GetSymbol() const { return holder_->device; }
  uint64_t GetStart() const { return holder_->start; }
  uint64_t GetSize() const { return holder_->size; }
  const SchemeNameList& GetSchemeNames() const { return holder_->schemeNames; }
  uint32_t GetPlexIndex() const { return holder_->plexIndex; }
  uint32_t GetInPlexIndex() const { return holder_->inPlexIndex; }
  uint64_t GetVolumeOffset() const { return holder_->volumeOffset; }
  void SetDevice(const boost::shared_ptr<Device>& device) { holder_->deviceRef = device; }
  // bad_weak_ptr when the device is gone or was never linked.
  boost::shared_ptr<Device> GetDevice() const { return boost::shared_ptr<Device>(holder_->deviceRef); }

 private:
  boost::shared_ptr<Holder> holder_;
};

namespace Functors {

// Whether a disk space has a piece on the device of the held symbol.
class IsLocatedOnDevice {
 public:
  explicit IsLocatedOnDevice(Symbol device) : device_(device) {}
  bool operator()(const boost::shared_ptr<const DiskSpace>& space) const;

 private:
  Symbol device_;
};

}  // namespace Functors

}  // namespace Zoapi
