#include "component/packets/disk_layout.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

// The sub-disk's "SectorSize" is a u32 written in place; on the wire it is a
// plain number like every other.
template <class Io, class Record>
void SubDiskFields(Io&& io, Record& v) {
  io("DiskID", v.DiskID, 1);
  io("Start", v.Start, 1);
  io("Size", v.Size, 1);
  io("SectorSize", v.SectorSize, 1);
  io("PlexIndex", v.PlexIndex, 3);
  io("InPlexIndex", v.InPlexIndex, 3);
  io("VolumeOffset", v.VolumeOffset, 3);
}

template <class Io, class Record>
void SpaceFields(Io&& io, Record& v) {
  io("ID", v.ID, 1);
  io("Size", v.Size, 1);
  io("SubDisks", v.SubDisks, 1);
  io("SpaceVolume", v.SpaceVolume, 1);
  io("DisplayName", v.DisplayName, 1);
  io("GroupID", v.GroupID, 1);
  io("PsType", v.PsType, 1);
  io("PsTypeHuman", v.PsTypeHuman, 1);
  io("InExtended", v.InExtended, 6);
}

// The geometry came with version 5.
template <class Io, class Record>
void DiskFields(Io&& io, Record& v) {
  io("ID", v.ID, 1);
  io("Size", v.Size, 1);
  io("SubDisks", v.SubDisks, 1);
  io("GroupID", v.GroupID, 1);
  io("BiosNumber", v.BiosNumber, 1);
  io("BaseSchema", v.BaseSchema, 1);
  io("Schemes", v.Schemes, 1);
  io("NtNumber", v.NtNumber, 1);
  io("DiskGuid", v.DiskGuid, 1);
  io("NTSignature", v.NTSignature, 1);
  io("DeviceName", v.DeviceName, 1);
  io("DiskType", v.DiskType, 1);
  io("IsOffline", v.IsOffline, 1);
  io("SectorSize", v.SectorSize, 1);
  io("DeviceModel", v.DeviceModel, 1);
  io("InterfaceType", v.InterfaceType, 1);
  io("SectorsPerTrack", v.SectorsPerTrack, 5);
  io("Heads", v.Heads, 5);
  io("IsRemovable", v.IsRemovable, 5);
}

template <class Io, class Record>
void DiskGroupFields(Io&& io, Record& v) {
  io("ID", v.ID, 1);
  io("Spaces", v.Spaces, 1);
  io("Disks", v.Disks, 1);
  io("Scheme", v.Scheme, 1);
  io("DiskGroupGuid", v.DiskGroupGuid, 1);
  io("IsForeign", v.IsForeign, 1);
}

template <class Io, class Record>
void ComputerFields(Io&& io, Record& v) {
  io("ID", v.ID, 1);
  io("Groups", v.Groups, 1);
  io("Disks", v.Disks, 1);
  io("OperatingSystems", v.OperatingSystems, 1);
  io("OnlineOperatingSystemID", v.OnlineOperatingSystemID, 1);
}

}  // namespace

void Codec<SubDisk>::Save(Serializer& s, const SubDisk& v) { SubDiskFields(FieldWriter{s}, v); }
void Codec<SubDisk>::Load(Deserializer& d, SubDisk& v) { SubDiskFields(FieldReader{d}, v); }
void Codec<Space>::Save(Serializer& s, const Space& v) { SpaceFields(FieldWriter{s}, v); }
void Codec<Space>::Load(Deserializer& d, Space& v) { SpaceFields(FieldReader{d}, v); }
void Codec<Disk>::Save(Serializer& s, const Disk& v) { DiskFields(FieldWriter{s}, v); }
void Codec<Disk>::Load(Deserializer& d, Disk& v) { DiskFields(FieldReader{d}, v); }
void Codec<DiskGroup>::Save(Serializer& s, const DiskGroup& v) { DiskGroupFields(FieldWriter{s}, v); }
void Codec<DiskGroup>::Load(Deserializer& d, DiskGroup& v) { DiskGroupFields(FieldReader{d}, v); }
void Codec<Computer>::Save(Serializer& s, const Computer& v) { ComputerFields(FieldWriter{s}, v); }
void Codec<Computer>::Load(Deserializer& d, Computer& v) { ComputerFields(FieldReader{d}, v); }

}  // namespace Serialization
