#pragma once
// The description of one operating system found on a computer: its name,
// where it lives, its version, its kind code and which disks it sees online.
// The computer's operating-system reader builds one per system it finds; the
// operating-system objects keep it and answer their getters from it. A plain
// value: copyable, no locking.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "engine/core/base/id_object.h"
#include "engine/core/object_refs.h"

namespace Fdisk {

class ComputerImpl;

class OperatingSystemInfo {
 public:
  // Stored by the facade under "OSVersion", "ServicePackVersion",
  // "PlatformType", "ProductType" and "Capabilities".
  struct VersionInformation {
    std::array<uint8_t, 16> osVersion{};
    std::array<uint8_t, 16> servicePackVersion{};
    std::optional<uint32_t> platformType;
    std::optional<uint32_t> productType;
    std::optional<uint32_t> capabilities;
  };

  using DisksOnline = std::map<InternalID, bool>;

  // What a system running from bootable media is capable of.
  static constexpr uint32_t kBootableMediaCapabilities = 63;

  // The location's path is the system's root folder, kept lower-cased (left
  // as given when lower-casing fails); its portion handle names the space
  // the system lives on.
  OperatingSystemInfo(const std::u16string& name, const OSLocation& location, uint32_t number1,
                      uint32_t osKindCode, const std::list<std::u16string>& texts, bool bootableMedia,
                      const DisksOnline& disksOnline);

  const std::u16string& GetName() const noexcept { return name_; }
  void SetName(const std::u16string& name) { name_ = name; }

  const OSLocation& GetLocation() const noexcept { return location_; }
  const std::u16string& GetRootFolder() const noexcept { return location_.path; }
  // The id of the space the system lives on; 0 when there is none.
  InternalID GetSpaceId() const;
  void SetSpaceId(InternalID space);

  uint32_t GetNumber1() const noexcept { return number1_; }
  void SetNumber1(uint32_t value) noexcept { number1_ = value; }

  // 0 when the system has no primary dynamic-disk group.
  InternalID GetPrimaryDynamicGroupId() const noexcept { return primaryDynamicGroupId_; }
  void SetPrimaryDynamicGroupId(InternalID group) noexcept { primaryDynamicGroupId_ = group; }

  uint32_t GetOsKindCode() const noexcept { return osKindCode_; }

  const VersionInformation& GetVersionInformation() const noexcept { return version_; }
  void SetVersionInformation(const VersionInformation& version) { version_ = version; }

  const std::list<std::u16string>& GetTexts() const noexcept { return texts_; }
  bool GetBootableMedia() const noexcept { return bootableMedia_; }

  const DisksOnline& GetDisksOnline() const noexcept { return disksOnline_; }
  // A device the record knows nothing of counts as online.
  bool IsDiskOnline(InternalID device) const;
  void SetDiskOnline(InternalID device, bool online) { disksOnline_[device] = online; }
  // Replaces the map by the online flag of every device of the computer. An
  // expired device throws BadWeakPtr 0x100C01; the devices before it stay
  // recorded.
  void FillDisksOnline(const ComputerImpl& computer);

 private:
  std::u16string name_;
  OSLocation location_;
  uint32_t number1_;
  InternalID primaryDynamicGroupId_;
  uint32_t osKindCode_;
  VersionInformation version_;
  std::list<std::u16string> texts_;
  bool bootableMedia_;
  DisksOnline disksOnline_;
};

// The location of a system on the space of that id (0: none) with that root
// folder, on no particular computer.
OSLocation MakeOSLocation(InternalID space, const std::u16string& rootFolder);

}  // namespace Fdisk
