/*
 * Builds nested disk-management records with fixed contents for tests that save and load them.
 * Smaller builders feed larger ones: sub-disks, file system and volume go into the disk and the
 * space, those into a group, and the group and an operating system into a computer, which becomes
 * the target of a view. Records refer to each other by giving G the same number, as with G(40),
 * which is both the space's ID and the system's SpaceID. The two Fill functions write into an
 * object the caller made. Tests compare against these constants, so a changed value here has to be
 * changed there too.
 */
#pragma once
// Records with every field set to a value of its own, so that a field that
// is dropped or swapped on the way shows in the saved text.
#include <string>

#include "component/packets/analyses.h"
#include "component/packets/contexts.h"
#include "component/packets/disk_layout.h"
#include "component/packets/routine_parameters.h"
#include "component/packets/view.h"
#include "component/packets/volume_contexts.h"

namespace PacketSamples {

using namespace DiskManagementEx;

// Derives a repeatable identifier from a small number; different n give different data1. G(1)
// prints as 10000001-0001-4000-0708-090A0B0C0D0E, a text the tests also write by hand. The last
// eight bytes wrap at 256: for n = 40 they start at 280 - 256 = 24.
inline Guid G(uint32_t n) {
  Guid g;
  g.data1 = 0x10000000u + n;
  g.data2 = static_cast<uint16_t>(n);
  g.data3 = 0x4000;
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(n * 7 + i);
  return g;
}

// Yields an Optional that holds a value. Literals need T spelled out, since Opt(256) would deduce
// int and not match a uint32_t field.
template <class T>
Optional<T> Opt(const T& value) {
  Optional<T> o;
  o = value;
  return o;
}

// The figures are there to be told apart and need not agree: Size is 1000 while 4096 * 250 is
// 1024000.
inline FileSystem SampleFileSystem() {
  FileSystem f;
  f.Label = u"DATA";
  f.Size = 1000;
  f.BlockSize = 4096;
  f.BlockCount = 250;
  f.FreeBlockCount = 30;
  f.FSType = u"FS_NTFS";
  f.FSTypeHuman = u"Ntfs";
  f.UsefulInformation = 7;
  f.SerialNumber = u"1234-ABCD";
  f.FilesCount = 11;
  f.FoldersCount = 12;
  f.Error = Common::Error::ErrorA(0x1234, 0x9C0002, "broken");
  f.InodeSize = Opt<uint32_t>(256);
  f.InodeCount = Opt<uint64_t>(13);
  f.FreeInodeCount = Opt<uint64_t>(14);
  f.FATCount = Opt<uint8_t>(2);
  f.RootSize = Opt<uint32_t>(512);
  return f;
}

// The flags are true because a flag left out of a packet loads as false, so a lost one shows.
inline Volume SampleVolume() {
  Volume v;
  v.VolumeFileSystem = boost::make_shared<FileSystem>(SampleFileSystem());
  v.VolumeLayoutType = u"LDM_VOL_SIMPLE_RESTRICTED";
  v.State = u"LDM_VOLSTATE_HEALTHY";
  v.TypeShort = u"NTFS";
  v.TypeLong = u"Ntfs";
  v.VolumeGuid = G(1);
  v.HiddenType = u"HM_NONE";
  v.IsActive = true;
  v.IsPrimary = true;
  v.Number = 3;
  v.IsBoot = true;
  v.Letter = u"C";
  v.DeviceName = u"/dev/sda1";
  v.HumanName = u"Mbr Volume";
  v.IsRetained = true;
  v.MbrSpecificPartitionType = 7;
  v.PartitionNumber = 5;
  return v;
}

// The number n sets the disk, the start and both indexes. For n = 3 that is G(23), start 3145728,
// PlexIndex 3 and InPlexIndex 4; for n = 0 the disk is G(20), the one SampleDisk describes.
inline SubDisk SampleSubDisk(uint32_t n) {
  SubDisk s;
  s.DiskID = G(20 + n);
  s.Start = 1048576 * n;
  s.Size = 4096;
  s.SectorSize = 512;
  s.PlexIndex = n;
  s.InPlexIndex = n + 1;
  s.VolumeOffset = 9;
  return s;
}

inline Disk SampleDisk() {
  Disk d;
  d.ID = G(20);
  d.Size = 1u << 30;
  // The second entry is a null pointer, so a list with a hole in it goes through saving and
  // loading as well.
  d.SubDisks = {boost::make_shared<SubDisk>(SampleSubDisk(0)), boost::shared_ptr<SubDisk>()};
  d.GroupID = G(30);
  d.BiosNumber = 0x80;
  d.BaseSchema = u"PS_MBR";
  d.Schemes = {u"PS_MBR", u"PS_LDM"};
  d.NtNumber = 1;
  d.NTSignature = 0xDEADBEEF;
  d.DeviceName = u"/dev/sda";
  d.DiskType = u"DT_FIXED";
  d.SectorSize = 512;
  d.DeviceModel = u"Model";
  d.InterfaceType = u"IFACE_SATA";
  d.SectorsPerTrack = 63;
  d.Heads = 255;
  d.IsRemovable = true;
  return d;
}

inline Space SampleSpace() {
  Space s;
  s.ID = G(40);
  s.Size = 4096;
  // Equal in content to the disk's first sub-disk but a separate object, since each call allocates
  // its own.
  s.SubDisks = {boost::make_shared<SubDisk>(SampleSubDisk(0))};
  s.SpaceVolume = boost::make_shared<Volume>(SampleVolume());
  s.DisplayName = u"C: DATA";
  s.GroupID = G(30);
  s.PsType = u"PS_MBR";
  s.PsTypeHuman = u"MBR Partition Table";
  return s;
}

inline DiskGroup SampleGroup() {
  DiskGroup g;
  g.ID = G(30);
  // The second space is default-constructed, which covers a record with nothing filled in, as
  // opposed to a null pointer.
  g.Spaces = {boost::make_shared<Space>(SampleSpace()), boost::make_shared<Space>()};
  g.Disks = {boost::make_shared<Disk>(SampleDisk())};
  g.Scheme = u"PS_LDM";
  g.SchemeHuman = u"LDM Partition Table";
  g.DiskGroupGuid = G(31);
  g.IsForeign = true;
  return g;
}

inline OperatingSystem SampleOperatingSystem() {
  OperatingSystem o;
  o.ID = G(50);
  o.SpaceID = Opt(G(40));
  o.BootSpacesIDs = Opt(std::vector<Guid>{G(40)});
  o.RootFolder = Opt<std::u16string>(u"\\Windows");
  o.DisplayName = u"Windows 7";
  o.Type = OS_TYPE_WINDOWS;
  o.VersionInformation.OSVersion = Opt(Version{6, 1, 7601});
  o.VersionInformation.PlatformType = Opt(OS_PLATFORM_X86_64);
  o.VersionInformation.ProductType = Opt(OS_PRODUCT_TYPE_SERVER);
  o.VersionInformation.Capabilities = Opt<uint32_t>(63);
  o.MountPoints[G(40)] = {MountPoint{MOUNT_POINT_LETTER, u"C:\\"}, MountPoint{MOUNT_POINT_FOLDER, u"C:\\mnt"}};
  // A key with an empty list must stay apart from a key that is absent.
  o.MountPoints[G(41)] = {};
  o.PrimaryDynamicGroupID = Opt(G(30));
  o.IsBootableMedia = true;
  o.DisksOnlineStatuses[G(20)] = true;
  o.DisksOnlineStatuses[G(21)] = false;
  return o;
}

inline Computer SampleComputer() {
  Computer c;
  c.ID = G(60);
  c.Groups = {boost::make_shared<DiskGroup>(SampleGroup())};
  c.OperatingSystems = {boost::make_shared<OperatingSystem>(SampleOperatingSystem()),
                        boost::shared_ptr<OperatingSystem>()};
  c.OnlineOperatingSystemID = Opt(G(50));
  return c;
}

inline View SampleView() {
  View v;
  v.Script = "CreateVolume\r\n  Size(4096)";
  v.SourceArchiveUri = u"file:///backup/archive.tib";
  v.Target = boost::make_shared<Computer>(SampleComputer());
  v.ID = G(70);
  v.CryptoInformation = {0xC7, 0x59, 0x01, 0xA3, 0x3E, 0x77, 0xD4, 0x12};
  v.LoginCredentials.userName = u"operator";
  v.LoginCredentials.password = u"Pa55-w0rd-zq";
  v.VerifyBefore = true;
  return v;
}

// Takes the base class by reference, so one function fills any context derived from VolumeContext.
inline void FillVolumeContext(VolumeContext& c) {
  c.Letter = Opt<uint8_t>(67);
  c.Size = Opt<uint64_t>(1 << 20);
  c.FileSystemType = Opt<std::u16string>(u"FS_NTFS");
  c.SectorSize = Opt<uint64_t>(512);
  c.Label = Opt<std::u16string>(u"NEW");
  c.Boot = Opt(true);
  c.HiddenType = Opt<std::u16string>(u"HM_NONE");
  c.TargetSpaceId = Opt(G(40));
  c.Space = Opt(std::list<SubDisk>{SampleSubDisk(1), SampleSubDisk(2)});
  c.PreferableSpace = Opt(std::list<PreferredDiskSpace>{PreferredDiskSpace{G(20), Opt<uint64_t>(100)}});
  // Set, but to an empty list, which is a different state from an Optional that was never
  // assigned.
  c.ExactSpace = Opt(std::list<SubDisk>{});
  c.MbrSpecificPartitionType = Opt<uint8_t>(7);
  c.SpacePerINode = Opt<uint32_t>(4096);
}

inline void FillVolumeAnalysis(VolumeAnalysis& a) {
  a.PossibleLetters = Opt(std::set<uint8_t>{67, 68});
  a.PossibleFilesystemTypes = Opt(std::set<std::u16string>{u"FS_NTFS", u"FS_FAT32"});
  // A std::set iterates in ascending order, so 512 comes before 4096 whatever the order here.
  a.PossibleBlockSizes = Opt(std::set<uint64_t>{4096, 512});
  a.FileSystemSizeLimit = Opt(SizeRange{1, 2});
  a.VolumeSizeRestrictions = Opt(SizeRange{3, 4});
  a.PossibleSpace = Opt(std::vector<DiskExtent>{DiskExtent{G(20), 0, 100, 100}});
  a.PossibleTargetSpaces = Opt(std::vector<Guid>{G(40), G(41)});
  a.IsLogical = Opt(std::set<AnalyseSetValue>{CAN_BE_TRUE, NO_MEANING});
  a.IsActive = Opt(std::set<AnalyseSetValue>{});
  a.LabelConstraints = Opt(LabelConstraints{11, u"*?/\\|.,;:+=[]><\""});
  a.BlockStatsInformation = Opt(std::list<BlockStats>{BlockStats{4096, 5, 6}});
  FileSystemInformation info;
  info.Type = u"FS_FAT32";
  info.SizeInfos = {SizeInfo{512, SizeRange{7, 8}}, SizeInfo{4096, SizeRange{9, 10}}};
  info.LabelConstraints = LabelConstraints{11, u""};
  a.FileSystemsInformation = Opt(std::list<FileSystemInformation>{info});
  a.SpacePerINodeRestrictions = Opt(SizeRange{128, 65536});
}

}  // namespace PacketSamples
