#include "component/facade/os_records.h"

#include "api/model/computer.h"
#include "api/model/kind_tests.h"
#include "api/model/operating_system.h"
#include "component/facade/fs_records.h"

namespace DiskManagementEx {

namespace {

Version ToVersion(const Zoapi::OperatingSystem::Version& version) {
  Version out;
  out.Major = version.Major;
  out.Minor = version.Minor;
  out.Build = version.Build;
  return out;
}

uint32_t MapCapabilities(uint32_t mask) {
  uint32_t mapped = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t value = 1u << bit;
    if ((mask & value) == 0) continue;
    mapped |= FindRow(CapabilityTable(), &CapabilityRow::engineBit, value).componentBit;
  }
  return mapped;
}

VersionInformation ToVersionInformation(const Zoapi::OperatingSystem::VersionInfo& info) {
  VersionInformation out;
  if (info.OSVersion.present) out.OSVersion = ToVersion(info.OSVersion.value);
  if (info.ServicePackVersion.present) out.ServicePackVersion = ToVersion(info.ServicePackVersion.value);
  if (info.PlatformType.present) {
    if (info.PlatformType.value == 0) out.PlatformType = OS_PLATFORM_X86;
    if (info.PlatformType.value == 1) out.PlatformType = OS_PLATFORM_X86_64;
  }
  if (info.ProductType.present) {
    if (info.ProductType.value == 0) out.ProductType = OS_PRODUCT_TYPE_WORKSTATION;
    if (info.ProductType.value == 1) out.ProductType = OS_PRODUCT_TYPE_SERVER;
    if (info.ProductType.value == 2) out.ProductType = OS_PRODUCT_TYPE_DOMAIN_CONTROLLER;
  }
  if (info.Capabilities.present) out.Capabilities = MapCapabilities(info.Capabilities.value);
  return out;
}

class GetZoOperatingSystemInfo : public Zoapi::OperatingSystem::ConstVisitor {
 public:
  explicit GetZoOperatingSystemInfo(const boost::shared_ptr<OperatingSystem>& record) : record_(record) {}
  void Visit(const boost::shared_ptr<const Zoapi::WindowsOperatingSystem>&) override {
    record_->Type = OS_TYPE_WINDOWS;
  }
  void Visit(const boost::shared_ptr<const Zoapi::LinuxOperatingSystem>&) override { record_->Type = OS_TYPE_LINUX; }
  void Visit(const boost::shared_ptr<const Zoapi::MacOperatingSystem>&) override { record_->Type = OS_TYPE_MACOS; }
  void Visit(const boost::shared_ptr<const Zoapi::UnsupportedOperatingSystem>&) override {
    record_->Type = OS_TYPE_UNKNOWN;
  }

 private:
  boost::shared_ptr<OperatingSystem> record_;
};

}  // namespace

MountPoint ToMountPoint(const Fdisk::MountPoint& point) {
  MountPoint out;
  out.Path = point.GetText();
  if (point.IsLetter())
    out.Type = MOUNT_POINT_LETTER;
  else if (out.Path == u"/")
    out.Type = MOUNT_POINT_ROOT;
  else
    out.Type = MOUNT_POINT_FOLDER;
  return out;
}

void LoadOperatingSystem(const boost::shared_ptr<Computer>&, const boost::shared_ptr<const Zoapi::OperatingSystem>& system,
                         boost::shared_ptr<OperatingSystem>& out) {
  const boost::shared_ptr<OperatingSystem> record(new OperatingSystem);
  out = record;
  record->ID = system->GetSymbol().GetGuid();
  record->DisplayName = system->GetDisplayName();
  record->VersionInformation = ToVersionInformation(system->GetVersionInfo());
  if (const auto group = system->GetPrimaryDynamicGroup()) record->PrimaryDynamicGroupID = group->GetSymbol().GetGuid();
  if (const auto space = system->GetSystemVolume()) record->SpaceID = space->GetSymbol().GetGuid();
  if (const auto boot = system->GetBootVolume())
    record->BootSpacesIDs = std::vector<Guid>{boot->GetSymbol().GetGuid()};
  const std::u16string root = system->GetRootFolder();
  if (!root.empty()) record->RootFolder = root;
  record->IsBootableMedia = system->IsBootableMedia();

  const boost::shared_ptr<const Zoapi::Computer> computer = system->GetComputer();
  if (computer) {
    using ConstSpace = boost::shared_ptr<const Zoapi::DiskSpace>;
    using ConstVolume = boost::shared_ptr<const Zoapi::Volume>;
    auto volumes = OrvCommon::MakeTransformEnumerator(
        OrvCommon::MakeFilterEnumerator(computer->GetDiskSpaces(), Zoapi::IsSpecificObject<ConstSpace, ConstVolume>()),
        Zoapi::ToSpecificObject<ConstSpace, ConstVolume>());
    for (; volumes.IsValid(); volumes.Next()) {
      const ConstVolume volume = volumes.Current();
      std::vector<MountPoint> points;
      // Held by name: the set lives in the answer, not in the system.
      const Zoapi::OperatingSystem::MountInfo info = system->GetMountInfo(*volume);
      for (const Fdisk::MountPoint& point : info.GetMountPoints()) points.push_back(ToMountPoint(point));
      if (!points.empty()) record->MountPoints[volume->GetSymbol().GetGuid()] = points;
    }
    for (auto disks = computer->GetDisks(); disks.IsValid(); disks.Next())
      record->DisksOnlineStatuses[disks.Current()->GetSymbol().GetGuid()] = system->IsDiskOnline(*disks.Current());
  }
  GetZoOperatingSystemInfo visitor(record);
  system->Accept(visitor);
}

}  // namespace DiskManagementEx
