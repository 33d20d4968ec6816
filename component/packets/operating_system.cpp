#include "component/packets/operating_system.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

template <class Io, class Record>
void VersionFields(Io&& io, Record& v) {
  io("Major", v.Major, 1);
  io("Minor", v.Minor, 1);
  io("Build", v.Build, 1);
}

// "Capabilities" came later than the rest.
template <class Io, class Record>
void VersionInformationFields(Io&& io, Record& v) {
  io("OSVersion", v.OSVersion, 1);
  io("ServicePackVersion", v.ServicePackVersion, 1);
  io("PlatformType", v.PlatformType, 1);
  io("ProductType", v.ProductType, 1);
  io("Capabilities", v.Capabilities, 4);
}

template <class Io, class Record>
void MountPointFields(Io&& io, Record& v) {
  io("Type", v.Type, 1);
  io("Path", v.Path, 1);
}

// "DisksOnlineStatuses" came with version 2.
template <class Io, class Record>
void OperatingSystemFields(Io&& io, Record& v) {
  io("ID", v.ID, 1);
  io("SpaceID", v.SpaceID, 1);
  io("BootSpacesIDs", v.BootSpacesIDs, 1);
  io("RootFolder", v.RootFolder, 1);
  io("DisplayName", v.DisplayName, 1);
  io("Type", v.Type, 1);
  io("VersionInformation", v.VersionInformation, 1);
  io("MountPoints", v.MountPoints, 1);
  io("PrimaryDynamicGroupID", v.PrimaryDynamicGroupID, 1);
  io("IsBootableMedia", v.IsBootableMedia, 1);
  io("DisksOnlineStatuses", v.DisksOnlineStatuses, 2);
}

}  // namespace

void Codec<Version>::Save(Serializer& s, const Version& v) { VersionFields(FieldWriter{s}, v); }
void Codec<Version>::Load(Deserializer& d, Version& v) { VersionFields(FieldReader{d}, v); }
void Codec<VersionInformation>::Save(Serializer& s, const VersionInformation& v) {
  VersionInformationFields(FieldWriter{s}, v);
}
void Codec<VersionInformation>::Load(Deserializer& d, VersionInformation& v) {
  VersionInformationFields(FieldReader{d}, v);
}
void Codec<MountPoint>::Save(Serializer& s, const MountPoint& v) { MountPointFields(FieldWriter{s}, v); }
void Codec<MountPoint>::Load(Deserializer& d, MountPoint& v) { MountPointFields(FieldReader{d}, v); }
void Codec<OperatingSystem>::Save(Serializer& s, const OperatingSystem& v) {
  OperatingSystemFields(FieldWriter{s}, v);
}
void Codec<OperatingSystem>::Load(Deserializer& d, OperatingSystem& v) {
  OperatingSystemFields(FieldReader{d}, v);
}

}  // namespace Serialization
