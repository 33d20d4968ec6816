#pragma once
// What an operating system found on a computer allows of disk layouts: the
// partition-scheme kinds it understands (GPT, dynamic disks) and, on devices
// it treats as single-partition media, whether a device may carry more than
// a plain MBR and more than one partition. A non-Windows system allows
// everything; a Windows system answers from its version record.
#include <cstdint>
#include <list>

#include "boot/os/os_version_record.h"

namespace Fdisk {

class DeviceImpl;
class PortionImpl;

// Scheme kinds as a device's GetSchemeTypes lists them, outermost first.
using SchemeKindList = std::list<uint32_t>;

// Held through the engine's strong pointer, whose count block destroys the
// concrete class; none of the questions changes anything.
class OperatingSystemRestrictions {
 public:
  virtual bool IsDeviceLayoutAllowed(const DeviceImpl& device, const SchemeKindList& kinds) const = 0;
  virtual bool AreSchemeKindsSupported(const SchemeKindList& kinds) const = 0;
  virtual bool AllowsPortion(const PortionImpl& portion) const = 0;
  virtual bool AllowsNewPortion(const PortionImpl& portion) const = 0;
  virtual bool AllowsPortionLayout(const PortionImpl& portion) const = 0;
  virtual bool IsPortionAccessible(const PortionImpl& portion) const = 0;
  // Whether the running system takes the device's new layout without a
  // restart.
  virtual bool CanApplyOnline(const DeviceImpl& device, const SchemeKindList& kinds) const = 0;

 protected:
  OperatingSystemRestrictions() = default;
  ~OperatingSystemRestrictions() = default;
};

class NoneOperatingSystemRestrictions final : public OperatingSystemRestrictions {
 public:
  bool IsDeviceLayoutAllowed(const DeviceImpl&, const SchemeKindList&) const override { return true; }
  bool AreSchemeKindsSupported(const SchemeKindList&) const override { return true; }
  bool AllowsPortion(const PortionImpl&) const override { return true; }
  bool AllowsNewPortion(const PortionImpl&) const override { return true; }
  bool AllowsPortionLayout(const PortionImpl&) const override { return true; }
  bool IsPortionAccessible(const PortionImpl&) const override { return true; }
  bool CanApplyOnline(const DeviceImpl&, const SchemeKindList&) const override { return true; }
};

class WindowsOperatingSystemRestrictions final : public OperatingSystemRestrictions {
 public:
  explicit WindowsOperatingSystemRestrictions(const OsVersionRecord& version) : version_(version) {}

  // A single-partition medium may carry a plain MBR or nothing: exactly
  // [MBR, RAW] or [RAW].
  bool IsDeviceLayoutAllowed(const DeviceImpl& device, const SchemeKindList& kinds) const override;
  // RAW and MBR always; GPT and LDM by the capability flags; nothing else.
  // A record without flags supports nothing, not even an empty list.
  bool AreSchemeKindsSupported(const SchemeKindList& kinds) const override;
  // False on a single-partition medium.
  bool AllowsPortion(const PortionImpl& portion) const override;
  // A new partition on a single-partition medium only where the portion
  // lies on that one device and the device holds nothing but free space.
  bool AllowsNewPortion(const PortionImpl& portion) const override;
  bool AllowsPortionLayout(const PortionImpl& portion) const override;
  // Every device's kinds supported; on a single-partition medium also the
  // portion still linked.
  bool IsPortionAccessible(const PortionImpl& portion) const override;
  // Online only a layout the system can read, in kinds and on the medium.
  bool CanApplyOnline(const DeviceImpl& device, const SchemeKindList& kinds) const override {
    return AreSchemeKindsSupported(kinds) && IsDeviceLayoutAllowed(device, kinds);
  }

  const OsVersionRecord& GetVersion() const noexcept { return version_; }

 private:
  OsVersionRecord version_;
};

// True when at least one device the portion lies on is a single-partition
// medium.
bool HasSinglePartitionMediumDevice(const PortionImpl& portion);

}  // namespace Fdisk
