// Records of small views built by hand: what images cannot show yet
// (operating systems, dynamic and other volume kinds, drive letters,
// missing disks, RAID devices) and the loaders' failures.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

#include "api/model/kind_tests.h"
#include "common/format_message.h"
#include "component/facade/disk_records.h"
#include "component/facade/fs_records.h"
#include "tests/support/error_testing.h"
#include "component/facade/space_records.h"
#include "component/facade/volume_records.h"
#include "engine/platform/disk_properties.h"
#include "tests/api/model/model_fixture.h"
#include "tests/component/facade/facade_testing.h"

namespace {

using ApiTest::MakeFixed;
using ApiTest::MakeGroup;
using ApiTest::MakeLocal;
using ApiTest::Piece;
using ApiTest::Sym;
using boost::shared_ptr;
namespace DM = DiskManagementEx;
namespace PS = Zoapi::PS;

// Builds small disk views in memory and checks, field by field, the records the loaders make of
// them. The helpers make volumes, systems and one-disk computers from symbol numbers; a test ties
// disks, groups and systems together, runs a loader and compares the record. Several loaders get
// null as their first argument and reach the computer through the engine object instead, so where
// a record depends on the computer it must be built before the load, even if no later line reads
// it. Failure tests compare an error code and, in several cases, what the record already held when
// the load stopped.
template <class Volume, class Params>
shared_ptr<Volume> NewVolume(uint32_t symbol, const Zoapi::DeviceSpaceList& pieces, Params params) {
  // Adds to the helper's own copy of params, so the caller's params keep their size. Each piece
  // counts in sectors: pieces of 1000 and 500 sectors give 1500, whatever plex they belong to.
  for (const auto& piece : pieces) params.size += piece->GetSize();
  return shared_ptr<Volume>(new Volume(Sym(symbol), {}, {}, pieces, params));
}

// The single piece lies on disk 1 and its start follows from the symbol: symbol 2 starts at sector
// 10240 and symbol 3 at 14336. With 2048 sectors each, volumes of different symbols never overlap.
// A primaryFlag of 0 is the one that loads as a primary volume.
shared_ptr<Zoapi::MbrVolume> Mbr(uint32_t symbol, uint32_t type, uint32_t primaryFlag, bool active,
                                 bool hidden = false) {
  PS::Mbr::VolumeParams params;
  params.partitionType = type;
  params.primaryFlag = primaryFlag;
  params.active = active;
  params.hidden = hidden;
  return NewVolume<Zoapi::MbrVolume>(symbol, {Piece(Sym(1), 2048 + symbol * 4096, 2048)}, params);
}

// Every volume made here has the same volume GUID and is retained, so two of them differ only by
// symbol, layout, state, group GUID and pieces. A test that needs distinct volume GUIDs cannot use
// this helper as it is.
shared_ptr<Zoapi::LdmVolume> Ldm(uint32_t symbol, uint32_t layout, uint32_t state, const Common::Guid& group,
                                 const Zoapi::DeviceSpaceList& pieces) {
  PS::Ldm::VolumeParams params;
  params.layoutType = layout;
  params.state = state;
  params.volumeGuid = DM::GuidFromText("11111111-2222-3333-4444-555555555555");
  params.groupGuid = group;
  params.retained = true;
  return NewVolume<Zoapi::LdmVolume>(symbol, pieces, params);
}

// The engine kinds used in the tests load as Windows for 17, Linux for 33, macOS for 38 and
// unknown for 0.
shared_ptr<Zoapi::OperatingSystem> System(uint32_t engineKind, uint32_t symbol, const Zoapi::OperatingSystem::Info& info) {
  return Zoapi::CreateOperatingSystem(engineKind, Sym(symbol), info, nullptr);
}

// The order of the texts is lost: the set sorts the mount points by path, and the loaders read
// them in that order.
Zoapi::OperatingSystem::MountPoints Points(std::initializer_list<const char16_t*> texts) {
  Zoapi::OperatingSystem::MountPoints points;
  for (const char16_t* text : texts) points.insert(Fdisk::MountPoint(std::u16string(text)));
  return points;
}

// Starts from a null pointer, so the record returned is one that LoadVolume itself created and
// holds nothing from an earlier load.
shared_ptr<DM::Volume> VolumeRecordOf(const shared_ptr<const Zoapi::Volume>& volume) {
  shared_ptr<DM::Volume> record;
  DM::LoadVolume(volume, record);
  return record;
}

// One MBR disk with the given volumes, and optionally a system that
// mounts them as `mounts` says and is the computer's online system.
struct OneDiskComputer {
  // Callers keep this struct in a local while they load, because LoadVolume gets only the volume
  // and takes letters and the system flag from the computer that volume was built into.
  shared_ptr<Zoapi::FixedDisk> disk;
  shared_ptr<Zoapi::LocalComputer> computer;
};

// A system is made only if mounts has an entry or online is true; with neither, systemVolume is
// ignored and the computer has no system at all.
OneDiskComputer MakeComputer(const Zoapi::DiskSpaceList& spaces,
                             const std::map<Zoapi::Symbol, Zoapi::OperatingSystem::MountPoints>& mounts,
                             bool online, const shared_ptr<Zoapi::Volume>& systemVolume = nullptr) {
  OneDiskComputer built;
  // The disk has symbol 1, the same one Mbr puts its pieces on. It has 1048576 sectors, which at
  // 512 bytes each is 512 MiB.
  built.disk = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  const auto group = MakeGroup(Sym(50), spaces, {built.disk});
  Zoapi::OperatingSystemRecord systems;
  if (!mounts.empty() || online) {
    Zoapi::OperatingSystem::Info info;
    info.displayName = u"Windows";
    info.systemVolume = systemVolume;
    // Every space gets an entry in the system, with an empty set if mounts does not name it. So a
    // volume without mount points is known to the system, not absent from it.
    for (const auto& space : spaces) {
      const auto found = mounts.find(space->GetSymbol());
      info.volumeMountPoints[space->GetSymbol()] = Zoapi::OperatingSystem::MountInfo(
          found == mounts.end() ? Zoapi::OperatingSystem::MountPoints() : found->second, u"");
    }
    systems.systems.push_back(System(17, 90, info));
    // The system is in the list either way; only this field makes it the online one. The letter
    // test depends on that difference.
    if (online) systems.active = systems.systems.front();
  }
  built.computer = MakeLocal(Sym(99), {built.disk}, {group}, systems);
  return built;
}

// Loads one fully described Windows system and follows each value into the record, including the
// optional ones, whose IsInit tells a set value from an absent one.
TEST(OperatingSystemRecords, VersionSpacesMountPointsAndDiskStates) {
  const auto data = Mbr(2, 0x07, 0, true);
  const auto other = Mbr(3, 0x83, 0, false);
  const auto disk1 = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  const auto disk2 = MakeFixed(Sym(2), ApiTest::DiskBag(1u << 20));
  const auto disk3 = MakeFixed(Sym(3), ApiTest::DiskBag(1u << 20));
  const auto group = MakeGroup(Sym(50), {data, other}, {disk1});
  // A dynamic group without spaces is enough here: the system record takes only the group's ID
  // from it.
  const auto dynamic = MakeGroup(Sym(51), {}, {disk2, disk3}, Zoapi::SchemeNames::kLdm);

  Zoapi::OperatingSystem::Info info;
  info.displayName = u"Windows Server";
  info.rootFolder = u"\\Windows";
  info.systemVolume = data;
  info.bootVolume = other;
  info.primaryDynamicGroup = dynamic;
  info.bootableMedia = true;
  // Each version value is a flag followed by the value. ServicePackVersion is left alone, so its
  // flag must still be unset in the record.
  info.version.OSVersion = {true, {10, 0, 17763}};
  info.version.PlatformType = {true, 1};
  info.version.ProductType = {true, 2};
  // Six low bits, all of which the loader knows. The next bit, 0x40, makes the load fail in the
  // test after this one.
  info.version.Capabilities = {true, 0x3F};
  // Only disk 2 is named. Disks 1 and 3 have no entry and must come out as online.
  info.diskOnline[Sym(2)] = false;
  info.volumeMountPoints[data->GetSymbol()] = Zoapi::OperatingSystem::MountInfo(Points({u"D:\\", u"C:\\Data"}), u"");
  // An entry that exists but holds no mount points. It must not turn into an empty list in the
  // record, which is why the map is expected to have one entry and not two.
  info.volumeMountPoints[other->GetSymbol()] = Zoapi::OperatingSystem::MountInfo();
  Zoapi::OperatingSystemRecord systems;
  systems.systems.push_back(System(17, 90, info));
  // The loader is not handed this computer, yet the record lists the online state of all three of
  // its disks. Without this line there would be no disks to list.
  const auto computer = MakeLocal(Sym(99), {disk1, disk2, disk3}, {group, dynamic}, systems);

  shared_ptr<DM::OperatingSystem> record;
  DM::LoadOperatingSystem(nullptr, systems.systems.front(), record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID, Sym(90).GetGuid());
  EXPECT_EQ(record->DisplayName, u"Windows Server");
  EXPECT_EQ(record->Type, DM::OS_TYPE_WINDOWS);
  EXPECT_TRUE(record->IsBootableMedia);
  ASSERT_TRUE(record->RootFolder.IsInit);
  EXPECT_EQ(record->RootFolder.Value, u"\\Windows");
  ASSERT_TRUE(record->SpaceID.IsInit);
  EXPECT_EQ(record->SpaceID.Value, data->GetSymbol().GetGuid());
  ASSERT_TRUE(record->BootSpacesIDs.IsInit);
  // The engine side names a single boot volume while the record holds a list, so the one volume
  // becomes a list of one ID.
  EXPECT_EQ(record->BootSpacesIDs.Value, std::vector<DM::Guid>{other->GetSymbol().GetGuid()});
  ASSERT_TRUE(record->PrimaryDynamicGroupID.IsInit);
  EXPECT_EQ(record->PrimaryDynamicGroupID.Value, Sym(51).GetGuid());

  const DM::VersionInformation& version = record->VersionInformation;
  ASSERT_TRUE(version.OSVersion.IsInit);
  EXPECT_EQ(version.OSVersion.Value.Build, 17763u);
  EXPECT_FALSE(version.ServicePackVersion.IsInit);
  EXPECT_TRUE(version.PlatformType.IsInit);
  // Engine value 1 maps to the 64-bit platform, and product value 2 below to the domain
  // controller. These are the highest values with a row; the next test goes past them.
  EXPECT_EQ(version.PlatformType.Value, DM::OS_PLATFORM_X86_64);
  EXPECT_EQ(version.ProductType.Value, DM::OS_PRODUCT_TYPE_DOMAIN_CONTROLLER);
  EXPECT_EQ(version.Capabilities.Value, 0x3Fu);

  // One entry, in the set's order ("C:\Data" before "D:\"); the volume
  // without mount points has none.
  ASSERT_EQ(record->MountPoints.size(), 1u);
  const std::vector<DM::MountPoint>& points = record->MountPoints.at(data->GetSymbol().GetGuid());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Type, DM::MOUNT_POINT_FOLDER);
  EXPECT_EQ(points[0].Path, u"C:\\Data");
  EXPECT_EQ(points[1].Type, DM::MOUNT_POINT_LETTER);
  EXPECT_EQ(points[1].Path, u"D:\\");

  // Every disk of the computer, true unless the system says otherwise.
  ASSERT_EQ(record->DisksOnlineStatuses.size(), 3u);
  EXPECT_TRUE(record->DisksOnlineStatuses.at(Sym(1).GetGuid()));
  EXPECT_FALSE(record->DisksOnlineStatuses.at(Sym(2).GetGuid()));
  EXPECT_TRUE(record->DisksOnlineStatuses.at(Sym(3).GetGuid()));
}

// Numbers without a row are treated in two ways. An unknown platform or product number leaves its
// field unset and the load goes on, while an unknown capability bit ends the load with an error.
TEST(OperatingSystemRecords, KindsAbsentValuesAndACapabilityWithoutARow) {
  struct Case {
    uint32_t engineKind;
    uint32_t platform;
    uint32_t product;
    DM::OperatingSystemType type;
  };
  // The first row is far past both tables, the second uses their first entries, and the last is
  // one past the end of each: platform 2 and product 3.
  const Case cases[] = {{33, 5, 7, DM::OS_TYPE_LINUX},
                        {38, 0, 0, DM::OS_TYPE_MACOS},
                        {0, 2, 3, DM::OS_TYPE_UNKNOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineKind);
    Zoapi::OperatingSystem::Info info;
    info.version.PlatformType = {true, c.platform};
    info.version.ProductType = {true, c.product};
    const auto system = System(c.engineKind, 91, info);
    // The system is listed but not online, and the computer has no disks or groups. A system must
    // load from that little.
    const auto computer = MakeLocal(Sym(99), {}, {}, Zoapi::OperatingSystemRecord{{system}, {}});
    shared_ptr<DM::OperatingSystem> record;
    DM::LoadOperatingSystem(nullptr, system, record);
    EXPECT_EQ(record->Type, c.type);
    EXPECT_EQ(record->VersionInformation.PlatformType.IsInit, c.platform <= 1);
    EXPECT_EQ(record->VersionInformation.ProductType.IsInit, c.product <= 2);
    // The value is compared only where a row exists. For the other cases an unset field is all
    // that is expected, and its Value means nothing.
    if (c.platform == 0) { EXPECT_EQ(record->VersionInformation.PlatformType.Value, DM::OS_PLATFORM_X86); }
    if (c.product == 0) { EXPECT_EQ(record->VersionInformation.ProductType.Value, DM::OS_PRODUCT_TYPE_WORKSTATION); }
    EXPECT_FALSE(record->RootFolder.IsInit);
    EXPECT_FALSE(record->BootSpacesIDs.IsInit);
    EXPECT_FALSE(record->SpaceID.IsInit);
    EXPECT_FALSE(record->VersionInformation.Capabilities.IsInit);
  }

  Zoapi::OperatingSystem::Info info;
  info.displayName = u"Odd";
  // 0x40 is the first bit above the 0x3F that loads in the test before.
  info.version.Capabilities = {true, 0x40};
  // This platform would load by itself. That it is missing from the record afterwards shows that a
  // version which fails part of the way leaves none of its values behind.
  info.version.PlatformType = {true, 1};
  const auto system = System(17, 92, info);
  const auto computer = MakeLocal(Sym(99), {}, {}, Zoapi::OperatingSystemRecord{{system}, {}});
  shared_ptr<DM::OperatingSystem> record;
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadOperatingSystem(nullptr, system, record); }), 0x950035u);
  // The record in the output keeps what came before the version.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DisplayName, u"Odd");
  EXPECT_FALSE(record->VersionInformation.PlatformType.IsInit);
}

// A letter root is exactly a letter, a colon and a backslash. E: without the backslash and E:\x
// with more text both count as folders, and only a lone slash is the root. The path is copied
// unchanged in every case.
TEST(OperatingSystemRecords, MountPointKinds) {
  struct Case {
    const char16_t* path;
    DM::MountPointType type;
  };
  const Case cases[] = {{u"E:\\", DM::MOUNT_POINT_LETTER}, {u"/", DM::MOUNT_POINT_ROOT},
                        {u"/mnt/data", DM::MOUNT_POINT_FOLDER}, {u"E:", DM::MOUNT_POINT_FOLDER},
                        {u"E:\\x", DM::MOUNT_POINT_FOLDER}};
  for (const Case& c : cases) {
    const DM::MountPoint point = DM::ToMountPoint(Fdisk::MountPoint(std::u16string(c.path)));
    EXPECT_EQ(point.Type, c.type) << FacadeTesting::Narrow(c.path);
    EXPECT_EQ(point.Path, c.path);
  }
}

// The names come from the partition type number. A type without a row, such as 0x99, still loads:
// it gets the names UNUSED and Unknown, and its number is kept in MbrSpecificPartitionType.
TEST(VolumeRecords, MbrVolumes) {
  struct Case {
    uint32_t type;
    uint32_t primaryFlag;
    bool active;
    bool hidden;
    const char16_t* shortName;
    const char16_t* longName;
  };
  const Case cases[] = {
      {0x07, 0, true, false, u"HPFS", u"Ntfs"},
      {0x99, 0, false, false, u"UNUSED", u"Unknown"},
      {0x83, 1, false, true, u"NATIVE", u"Linux native"},
      {0x0B, 1, false, false, u"FAT32", u"Fat 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto volume = Mbr(2, c.type, c.primaryFlag, c.active, c.hidden);
    // No mount points and not online, so this computer has no system. That is why the letter stays
    // empty and IsSystem false below.
    const auto computer = MakeComputer({volume}, {}, false);
    const auto record = VolumeRecordOf(volume);
    EXPECT_EQ(record->TypeShort, c.shortName);
    EXPECT_EQ(record->TypeLong, c.longName);
    EXPECT_EQ(record->MbrSpecificPartitionType, c.type);
    EXPECT_EQ(record->IsActive, c.active);
    // The flag is read in reverse: 0 means primary and 1 does not.
    EXPECT_EQ(record->IsPrimary, c.primaryFlag == 0);
    EXPECT_EQ(record->HiddenType, c.hidden ? u"HM_NORMAL" : u"HM_NONE");
    // An MBR volume has no layout, state or GUID of its own to report. The record gets the fixed
    // simple layout, the healthy state and a zero GUID.
    EXPECT_EQ(record->VolumeLayoutType, u"LDM_VOL_SIMPLE_RESTRICTED");
    EXPECT_EQ(record->State, u"LDM_VOLSTATE_HEALTHY");
    EXPECT_EQ(record->HumanName, u"Mbr Volume");
    EXPECT_EQ(record->VolumeGuid, Common::Guid());
    EXPECT_FALSE(record->IsRetained);
    // A hand-built volume has no file-system object.
    EXPECT_FALSE(record->VolumeFileSystem);
    EXPECT_EQ(record->Letter, u"");
    EXPECT_FALSE(record->IsSystem);
    EXPECT_EQ(record->Number, 0u);
    EXPECT_EQ(record->Strid, u"");
  }
}

// None of these volumes is put into a group or a computer, so LoadVolume has to manage with the
// volume alone for every kind here.
TEST(VolumeRecords, OtherKinds) {
  PS::Gpt::VolumeParams gptParams;
  gptParams.name = u"Basic data";
  // The partition type gives both type names: the GUID as upper-case text is the short one, and
  // the table's description of it the long one. The record's VolumeGuid comes from partitionId
  // instead.
  gptParams.partitionType = DM::GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  gptParams.partitionId = DM::GuidFromText("0FC63DAF-0000-4000-8000-00000000AA01");
  const auto gpt = NewVolume<Zoapi::GptVolume>(3, {Piece(Sym(1), 2048, 100)}, gptParams);
  PS::Apm::VolumeParams apmParams;
  // The name holds the single byte 0xE9, which is not valid UTF-8 where it stands at the end of
  // the text. It must become one code unit of the same value, so the loader has to widen byte by
  // byte.
  apmParams.name = "Mac\xE9";
  apmParams.type = "Apple_HFS";
  const auto apm = NewVolume<Zoapi::ApmVolume>(4, {Piece(Sym(1), 64, 100)}, apmParams);
  PS::Md::VolumeParams mdParams;
  mdParams.uuid = DM::GuidFromText("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  const auto md = NewVolume<Zoapi::MdVolume>(5, {Piece(Sym(1), 0, 100)}, mdParams);
  const auto raw = NewVolume<Zoapi::RawVolume>(6, {Piece(Sym(1), 0, 100)}, PS::Raw::VolumeParams());
  const auto unsupported =
      NewVolume<Zoapi::UnsupportedVolume>(7, {Piece(Sym(1), 0, 100)}, PS::VolumeParamsBase());
  // The group GUID goes into the volumes but must not show up in their records: VolumeGuid is
  // expected to be the volume's own GUID that Ldm sets.
  const Common::Guid groupGuid = DM::GuidFromText("99999999-0000-0000-0000-000000000001");
  // Layout 5 loads as a mirror and state 2 as failed redundancy. The next volume has layout 1 and
  // state 7, which both load as the invalid names.
  const auto mirror = Ldm(8, 5, 2, groupGuid, {Piece(Sym(1), 0, 100)});
  const auto invalid = Ldm(9, 1, 7, groupGuid, {Piece(Sym(1), 0, 100)});

  struct Case {
    shared_ptr<const Zoapi::Volume> volume;
    const char16_t* layout;
    const char16_t* state;
    const char16_t* typeShort;
    const char16_t* typeLong;
    const char16_t* human;
    Common::Guid guid;
    bool retained;
  };
  // The cases keep only a pointer into this string, so it must be a named object that lives as
  // long as they do.
  const std::u16string apmName{u'M', u'a', u'c', char16_t(0xE9)};
  const Case cases[] = {
      {gpt, u"LDM_VOL_SIMPLE_RESTRICTED", u"LDM_VOLSTATE_HEALTHY", u"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
       u"MS data partition", u"Basic data", gptParams.partitionId, false},
      {apm, u"LDM_VOL_SIMPLE_RESTRICTED", u"LDM_VOLSTATE_HEALTHY", u"Apple_HFS", u"", apmName.c_str(),
       Common::Guid(), false},
      {md, u"LDM_VOL_SIMPLE_RESTRICTED", u"LDM_VOLSTATE_HEALTHY", u"", u"", u"MD Volume", mdParams.uuid, false},
      {raw, u"LDM_VOL_SIMPLE_RESTRICTED", u"LDM_VOLSTATE_HEALTHY", u"", u"", u"RAW Volume", Common::Guid(), false},
      {unsupported, u"LDM_VOL_SIMPLE_RESTRICTED", u"LDM_VOLSTATE_HEALTHY", u"", u"", u"FreeSpace", Common::Guid(),
       false},
      {mirror, u"LDM_VOL_MIRROR", u"LDM_VOLSTATE_FAILED_REDUNDANCY", u"", u"", u"LDM Volume",
       DM::GuidFromText("11111111-2222-3333-4444-555555555555"), true},
      {invalid, u"LDM_VOL_INVALID", u"LDM_VOLSTATE_INVALID", u"", u"", u"LDM Volume",
       DM::GuidFromText("11111111-2222-3333-4444-555555555555"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FacadeTesting::Narrow(c.human));
    const auto record = VolumeRecordOf(c.volume);
    EXPECT_EQ(record->VolumeLayoutType, c.layout);
    EXPECT_EQ(record->State, c.state);
    EXPECT_EQ(record->TypeShort, c.typeShort);
    EXPECT_EQ(record->TypeLong, c.typeLong);
    EXPECT_EQ(record->HumanName, c.human);
    EXPECT_EQ(record->VolumeGuid, c.guid);
    EXPECT_EQ(record->IsRetained, c.retained);
    // These three fields belong to MBR volumes. For every other kind they must keep their zero
    // values.
    EXPECT_FALSE(record->IsPrimary);
    EXPECT_FALSE(record->IsActive);
    EXPECT_EQ(record->MbrSpecificPartitionType, 0u);
  }
}

// Letter and IsSystem are not stored in the volume. They are looked up in the computer's online
// system, so the same volumes give other records when that system is not online.
TEST(VolumeRecords, LettersAndTheSystemVolumeComeFromTheOnlineSystem) {
  const auto both = Mbr(2, 0x07, 0, false);
  const auto folder = Mbr(3, 0x07, 0, false);
  const auto none = Mbr(4, 0x07, 0, false);
  // One volume has two letter roots and a folder, one has a folder only, and the third is not
  // named. Sorted, the first set reads C:\Mnt, D:\, E:\, and each letter root replaces the letter
  // before it, which leaves E.
  const std::map<Zoapi::Symbol, Zoapi::OperatingSystem::MountPoints> mounts{
      {both->GetSymbol(), Points({u"D:\\", u"E:\\", u"C:\\Mnt"})}, {folder->GetSymbol(), Points({u"C:\\Data"})}};
  {
    const auto built = MakeComputer({both, folder, none}, mounts, true, both);
    const auto record = VolumeRecordOf(both);
    // The set is ordered by path: the last letter root is E.
    EXPECT_EQ(record->Letter, u"E");
    EXPECT_TRUE(record->IsSystem);
    EXPECT_EQ(VolumeRecordOf(folder)->Letter, u"");
    EXPECT_FALSE(VolumeRecordOf(folder)->IsSystem);
    EXPECT_EQ(VolumeRecordOf(none)->Letter, u"");
  }
  {
    // The same system, not online: nothing is read from it.
    const auto built = MakeComputer({both, folder, none}, mounts, false, both);
    EXPECT_EQ(VolumeRecordOf(both)->Letter, u"");
    EXPECT_FALSE(VolumeRecordOf(both)->IsSystem);
  }
}

// Works on records alone, with no engine objects. A volume's name is its label followed by the
// letter root the online system gives it, if there is one.
TEST(SpaceRecords, DisplayNames) {
  const DM::Guid spaceId = Sym(7).GetGuid();
  shared_ptr<DM::OperatingSystem> system(new DM::OperatingSystem);
  system->ID = Sym(90).GetGuid();
  // The folder stands first, so taking simply the first mount point would give the wrong name. The
  // loader has to look for a letter root.
  system->MountPoints[spaceId] = {DM::MountPoint{DM::MOUNT_POINT_FOLDER, u"C:\\Data"},
                                  DM::MountPoint{DM::MOUNT_POINT_LETTER, u"D:\\"}};
  shared_ptr<DM::Computer> online(new DM::Computer);
  online->OperatingSystems.push_back(system);
  online->OnlineOperatingSystemID = system->ID;
  shared_ptr<DM::Computer> offline(new DM::Computer);
  // Has the same system in its list but leaves OnlineOperatingSystemID unset, so no system matches
  // and the mount points are not used.
  offline->OperatingSystems.push_back(system);

  // Makes a new space for each check, so that a DisplayName from the load before cannot pass for
  // the result of the next one.
  auto volumeSpace = [&] {
    shared_ptr<DM::Space> space(new DM::Space);
    space->ID = spaceId;
    space->SpaceVolume.reset(new DM::Volume);
    space->SpaceVolume->VolumeFileSystem.reset(new DM::FileSystem);
    space->SpaceVolume->VolumeFileSystem->Label = u"Data";
    return space;
  };
  auto space = volumeSpace();
  DM::LoadDisplayName(online, space);
  EXPECT_EQ(space->DisplayName, u"Data [D:\\]");
  space = volumeSpace();
  DM::LoadDisplayName(offline, space);
  // The space after the label remains even when no letter follows.
  EXPECT_EQ(space->DisplayName, u"Data ");
  space = volumeSpace();
  system->MountPoints[spaceId].pop_back();
  DM::LoadDisplayName(online, space);
  EXPECT_EQ(space->DisplayName, u"Data ");

  // A volume without a file-system record cannot be named.
  space = volumeSpace();
  space->SpaceVolume->VolumeFileSystem.reset();
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadDisplayName(online, space); }), 0x95001Au);
  // The failure comes before anything is written to the name, so the new space keeps its empty
  // one.
  EXPECT_EQ(space->DisplayName, u"");

  // A free space: its size through the byte-size format.
  shared_ptr<DM::Space> free(new DM::Space);
  // 1048576 bytes are exactly 1 MiB, so the byte-size format gives 1.00 with its two decimals. The
  // expected message takes the size as decimal text, as written below.
  free->Size = 1048576;
  DM::LoadDisplayName(online, free);
  Fdisk::FormatMessage expected(u"{ 0 } : { 1, bytesize, 2 }");
  expected << u"Free space" << u"1048576.000000";
  EXPECT_EQ(free->DisplayName, static_cast<const std::u16string&>(expected));
  // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
  // unit after the number is left out of the comparison.
  EXPECT_EQ(free->DisplayName.rfind(u"Free space : 1.00 ", 0), 0u);
  // A null space must be accepted: the call has to return without an error and has nothing to
  // fill.
  DM::LoadDisplayName(online, shared_ptr<DM::Space>());
}

// The name of a space no letter names is what the message "{ 0 } " makes of
// its label, whatever the label holds: placeholders and brackets stay text.
TEST(SpaceRecords, ALabelNamesItsSpaceAsTheMessageOfTheLabelDoes) {
  // Most of these could be mistaken for message syntax. A label of { 0 } must not be replaced a
  // second time: it comes out as the same text with a space after it. The rest covers white space
  // and letters outside ASCII.
  const char16_t* const labels[] = {u"",        u"Data",     u" ",      u"{ 0 }",  u"{0}",           u"{ 1 }",
                                    u"{",       u"}",        u"a{b}c",  u"[x]",    u"{ 0, bytesize, 2 }",
                                    u"Dat\u00e9", u"\u4e2d\u6587", u"trailing ", u"tab\t"};
  for (const char16_t* label : labels) {
    SCOPED_TRACE(FacadeTesting::Narrow(label));
    Fdisk::FormatMessage message(u"{ 0 } ");
    message << std::u16string(label);
    EXPECT_EQ(DM::LabelDisplayName(label), static_cast<const std::u16string&>(message));
  }
}

TEST(SpaceRecords, SubDisksOfAVolumeOverTwoDisksAndTheirEdges) {
  const auto disk1 = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  // The disks have different sector sizes, so a loader that used one size for the whole volume
  // would get the second sub-disk wrong.
  const auto disk2 = MakeFixed(Sym(2), ApiTest::DiskBag(uint64_t{1} << 40, 4096));
  // The second start is the smallest sector that overflows. The maximum divided by 4096 is 2^52 -
  // 1, so the start is 2^52, and times 4096 that makes 2^64, one more than 64 bits can hold.
  const Zoapi::DeviceSpaceList pieces{
      shared_ptr<Zoapi::DeviceSpace>(new Zoapi::DeviceSpace(Sym(1), 2048, 1000, {Zoapi::SchemeNames::kLdm}, 0, 0, 0)),
      shared_ptr<Zoapi::DeviceSpace>(
          new Zoapi::DeviceSpace(Sym(2), std::numeric_limits<uint64_t>::max() / 4096 + 1, 500,
                                 {Zoapi::SchemeNames::kLdm}, 1, 3, 1000))};
  const auto volume = Ldm(8, 3, 1, Common::Guid(), pieces);
  const auto group = MakeGroup(Sym(50), {volume}, {disk1, disk2}, Zoapi::SchemeNames::kLdm);
  // LoadSubDisks gets the volume but no disks. The sector sizes of 512 and 4096 it reports can
  // only come from the computer the volume is linked into here.
  const auto computer = MakeLocal(Sym(99), {disk1, disk2}, {group});

  shared_ptr<DM::Space> space(new DM::Space);
  DM::LoadSubDisks(nullptr, volume, space);
  ASSERT_EQ(space->SubDisks.size(), 2u);
  // These references lead into the records of the first load. The second load below refills the
  // list and may free them, so they must not be read after it.
  const DM::SubDisk& first = *space->SubDisks[0];
  const DM::SubDisk& second = *space->SubDisks[1];
  EXPECT_EQ(first.DiskID, Sym(1).GetGuid());
  EXPECT_EQ(first.Start, 2048u * 512);
  EXPECT_EQ(first.Size, 1000u * 512);
  EXPECT_EQ(first.SectorSize, 512u);
  EXPECT_EQ(first.PlexIndex, 0u);
  EXPECT_EQ(second.DiskID, Sym(2).GetGuid());
  // Saturated, not wrapped.
  EXPECT_EQ(second.Start, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(second.Size, 500u * 4096);
  EXPECT_EQ(second.SectorSize, 4096u);
  EXPECT_EQ(second.PlexIndex, 1u);
  EXPECT_EQ(second.InPlexIndex, 3u);
  // Copied as it is: no sector conversion.
  EXPECT_EQ(second.VolumeOffset, 1000u);
  // Run again, the list is refilled, not extended.
  DM::LoadSubDisks(nullptr, volume, space);
  EXPECT_EQ(space->SubDisks.size(), 2u);
}

TEST(SpaceRecords, ADeviceWithoutASectorSizeFails) {
  // With a sector size of 0 the sector counts cannot be turned into bytes. The load must stop with
  // 0x950024 and not report sizes of zero.
  const auto disk = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20, 0));
  const auto free = ApiTest::MakeSpace(ApiTest::Kind::MbrFree, Sym(1));
  const auto group = MakeGroup(Sym(50), {free}, {disk});
  const auto computer = MakeLocal(Sym(99), {disk}, {group});
  shared_ptr<DM::Space> space;
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadSpace(nullptr, free, Sym(50).GetGuid(), space); }), 0x950024u);
  // The record was handed out before the failure.
  ASSERT_TRUE(space);
  EXPECT_EQ(space->ID, free->GetSymbol().GetGuid());
}

TEST(DiskGroupRecords, DevicesSchemesAndTheDynamicGroupGuid) {
  const auto disk1 = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  const auto disk2 = MakeFixed(Sym(2), ApiTest::DiskBag(1u << 21));
  // Stands between the two disks in the group's device list, so the test also shows that skipping
  // it does not disturb the order of the others.
  const shared_ptr<Zoapi::Device> raid(new Zoapi::RaidDevice(Sym(3)));
  const Common::Guid groupGuid = DM::GuidFromText("99999999-0000-0000-0000-000000000001");
  // The group's GUID is taken from its volumes: the first one that is not zero, in the order of
  // the spaces. This volume has a zero GUID and is passed over, the second one decides, and the
  // third has a different GUID that must not win.
  const auto zeroFirst = Ldm(10, 2, 1, Common::Guid(), {Piece(Sym(1), 2048, 100)});
  const auto second = Ldm(11, 2, 1, groupGuid, {Piece(Sym(2), 2048, 100)});
  const auto third = Ldm(12, 2, 1, DM::GuidFromText("99999999-0000-0000-0000-000000000002"),
                         {Piece(Sym(2), 4096, 100)});
  const auto dynamic = MakeGroup(Sym(50), Zoapi::DiskSpaceList{zeroFirst, second, third},
                                 Zoapi::DeviceList{disk1, raid, disk2}, Zoapi::SchemeNames::kLdm);
  const auto freeOnly =
      MakeGroup(Sym(51), {ApiTest::MakeSpace(ApiTest::Kind::LdmFree, Sym(1))}, {disk1}, Zoapi::SchemeNames::kLdm);
  const auto apple =
      MakeGroup(Sym(52), {ApiTest::MakeSpace(ApiTest::Kind::ApmFree, Sym(2))}, {disk2}, Zoapi::SchemeNames::kApm);
  const auto computer = MakeLocal(Sym(99), {disk1, disk2}, {dynamic, freeOnly, apple});
  computer->GetImpl();

  // The partial loaders fill a record that already exists, so the test creates it and sets its ID,
  // where LoadDiskGroup further down creates its own.
  const shared_ptr<DM::DiskGroup> record(new DM::DiskGroup);
  record->ID = Sym(50).GetGuid();
  // Called twice in a row: a second run that appended would leave four disks, not two.
  DM::LoadDisks(nullptr, dynamic, record);
  DM::LoadDisks(nullptr, dynamic, record);
  // Two records in device order: the RAID device gets none.
  ASSERT_EQ(record->Disks.size(), 2u);
  EXPECT_EQ(record->Disks[0]->ID, Sym(1).GetGuid());
  EXPECT_EQ(record->Disks[1]->ID, Sym(2).GetGuid());
  DM::LoadScheme(dynamic, record);
  EXPECT_EQ(record->Scheme, u"PS_LDM");
  EXPECT_EQ(record->SchemeHuman, u"LDM Partition Table");
  DM::LoadGuid(dynamic, record);
  EXPECT_EQ(record->DiskGroupGuid, groupGuid);

  struct Case {
    shared_ptr<Zoapi::DiskGroup> group;
    const char16_t* scheme;
    const char16_t* human;
    bool foreign;
  };
  // The dynamic group has only a free space, so there is no volume to take a GUID from and it
  // stays zero. It loads as foreign, while the Apple group, which is not dynamic, does not.
  const Case cases[] = {{freeOnly, u"PS_LDM", u"LDM Partition Table", true},
                        {apple, u"PS_APPLE", u"Apple Partition Table", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FacadeTesting::Narrow(c.scheme));
    shared_ptr<DM::DiskGroup> loaded;
    DM::LoadDiskGroup(nullptr, c.group, loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ID, c.group->GetSymbol().GetGuid());
    EXPECT_EQ(loaded->Scheme, c.scheme);
    EXPECT_EQ(loaded->SchemeHuman, c.human);
    EXPECT_EQ(loaded->IsForeign, c.foreign);
    EXPECT_EQ(loaded->DiskGroupGuid, Common::Guid());
    ASSERT_EQ(loaded->Spaces.size(), 1u);
    EXPECT_EQ(loaded->Spaces[0]->GroupID, loaded->ID);
    EXPECT_FALSE(loaded->Spaces[0]->SpaceVolume);
    // LoadDiskGroup has already filled the spaces. Loading them again must give one space, not
    // two.
    DM::LoadSpaces(nullptr, c.group, loaded);
    EXPECT_EQ(loaded->Spaces.size(), 1u);
  }
}

TEST(DiskRecords, MissingDisksAndDisksOutsideEveryGroup) {
  const auto present = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  const auto missing = ApiTest::MakeMissing(Sym(2));
  // The volume has a piece on each disk. For the missing disk, which has no properties to read,
  // that piece is the only source of a size.
  const auto volume = Ldm(10, 4, 1, Common::Guid(),
                          {Piece(Sym(1), 2048, 100), Piece(Sym(2), 4096, 1000)});
  const auto dynamic = MakeGroup(Sym(50), {volume}, {present, missing}, Zoapi::SchemeNames::kLdm);
  const auto computer = MakeLocal(Sym(99), {present, missing}, {dynamic});

  shared_ptr<DM::Disk> record;
  DM::LoadMissingDisk(computer, missing, record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DiskType, u"DT_MISSING");
  EXPECT_EQ(record->ID, Sym(2).GetGuid());
  // A missing disk is taken to reach as far as its last known piece: sector 4096 + 1000 = 5096,
  // times 512, makes 2609152 bytes. The 512 is assumed, since the record itself reports a sector
  // size of 0.
  EXPECT_EQ(record->Size, (4096u + 1000u) * 512);
  EXPECT_EQ(record->SectorSize, 0u);
  EXPECT_EQ(record->BaseSchema, u"PS_LDM");
  EXPECT_EQ(record->Schemes, std::list<std::u16string>{u"PS_LDM"});
  EXPECT_EQ(record->GroupID, Sym(50).GetGuid());
  ASSERT_EQ(record->SubDisks.size(), 1u);
  EXPECT_EQ(record->SubDisks[0]->Start, 4096u * 512);
  EXPECT_EQ(record->DeviceModel, u"");
  EXPECT_EQ(record->InterfaceType, u"");

  // The fixed disk reports MBR first: the dynamic group holds it but is no
  // group of its first scheme, so its GroupID stays zero.
  DM::LoadFixedDisk(computer, present, record);
  EXPECT_EQ(record->DiskType, u"DT_RAW");
  EXPECT_EQ(record->BaseSchema, u"PS_MBR");
  // The same pointer held the missing disk's record a moment ago. PS_LDM must not be left over in
  // the list.
  EXPECT_EQ(record->Schemes, (std::list<std::u16string>{u"PS_MBR", u"PS_RAW"}));
  EXPECT_EQ(record->GroupID, Common::Guid());
  EXPECT_EQ(record->SubDisks.size(), 1u);
  EXPECT_EQ(record->Heads, 255u);
  EXPECT_EQ(record->SectorsPerTrack, 63u);
  EXPECT_EQ(record->InterfaceType, u"IFACE_UNKNOWN");

  // This disk is in no group of the computer, so the load fails with 0x950038. The record already
  // carries the new disk's ID by then, and passing a null computer ends with the same code.
  const auto stranger = MakeFixed(Sym(5), ApiTest::DiskBag(1u << 20));
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadFixedDisk(computer, stranger, record); }), 0x950038u);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID, Sym(5).GetGuid());
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadFixedDisk(nullptr, stranger, record); }), 0x950038u);
  // Another disk object with symbol 1, which the dynamic group holds. It therefore fails for its
  // sector size of 0, with 0x950024, and not for lack of a group.
  const auto unsized = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20, 0));
  EXPECT_EQ(TestSupport::CodeOf([&] { DM::LoadFixedDisk(computer, unsized, record); }), 0x950024u);
}

// The fields a fixed disk's record takes from its properties, case by case:
// the interface names by the bus kind (past the table: unknown), the type by
// the signature, the heads as the last head + 1, and a byte size that does
// not fit 64 bits held at 2^64 - 1.
TEST(DiskRecords, FixedDiskFieldsFromItsProperties) {
  using Fdisk::HDInterfaceType;
  struct Case {
    const char* what;
    HDInterfaceType bus;
    const char* signature;  // null: none
    uint64_t sectors;
    uint32_t sectorSize;
    const char16_t* interfaceName;
    const char16_t* type;
    uint64_t size;
  };
  // 2^62 sectors of 4096 bytes are 2^74 bytes, far past 64 bits, while the sector count itself
  // still fits.
  const uint64_t kHuge = uint64_t(1) << 62;
  // Bus kind 11 is the last with a name of its own and 12 the first without one. Of two disks that
  // are otherwise alike, only the one with a signature becomes DT_FIXED.
  const Case cases[] = {
      {"SATA", static_cast<HDInterfaceType>(11), nullptr, 1u << 20, 512, u"IFACE_SATA", u"DT_RAW", (1u << 20) * 512ull},
      {"SCSI with a signature", static_cast<HDInterfaceType>(1), "305419896", 1u << 20, 512, u"IFACE_SCSI",
       u"DT_FIXED", (1u << 20) * 512ull},
      {"a bus kind past the table", static_cast<HDInterfaceType>(12), nullptr, 2048, 4096, u"IFACE_UNKNOWN",
       u"DT_RAW", 2048 * 4096ull},
      {"bytes past 64 bits", static_cast<HDInterfaceType>(3), nullptr, kHuge, 4096, u"IFACE_ATA", u"DT_RAW",
       ~uint64_t(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fdisk::NamedVars::VarContainer bag = ApiTest::DiskBag(c.sectors, c.sectorSize);
    (void)bag.Set(Fdisk::DiskKeys::kHDInterfaceType, c.bus);
    (void)bag.Set(Fdisk::DiskKeys::kHDInterfaceHost, 0u);
    (void)bag.Set(Fdisk::DiskKeys::kHDInterfaceBus, 0u);
    (void)bag.Set(Fdisk::DiskKeys::kHDInterfaceTarget, 0u);
    // Set only if the case has one. A std::string must not be made from a null pointer, and
    // without the property the disk is expected to load as raw.
    if (c.signature) (void)bag.Set(Fdisk::DiskKeys::kSignature, std::string(c.signature));
    const auto disk = MakeFixed(Sym(1), bag);
    // The group needs no spaces, but it must hold the disk: a disk outside every group fails with
    // 0x950038 before its fields could be compared.
    const auto group = MakeGroup(Sym(50), {}, {disk});
    const auto computer = MakeLocal(Sym(99), {disk}, {group});
    shared_ptr<DM::Disk> record;
    ASSERT_EQ(TestSupport::CodeOf([&] { DM::LoadFixedDisk(computer, disk, record); }), 0u);
    ASSERT_TRUE(record);
    EXPECT_EQ(FacadeTesting::Narrow(record->InterfaceType), FacadeTesting::Narrow(c.interfaceName));
    EXPECT_EQ(FacadeTesting::Narrow(record->DiskType), FacadeTesting::Narrow(c.type));
    EXPECT_EQ(record->Size, c.size);
    EXPECT_EQ(record->SectorSize, c.sectorSize);
    EXPECT_EQ(record->Heads, 255u);
    EXPECT_EQ(record->SectorsPerTrack, 63u);
  }
}

// Each disk has a table of its own and a share of one dynamic group; with
// the index the disks of the whole computer cost one walk of its groups and
// get the same records as without it.
TEST(DiskRecords, OneMembershipIndexServesEveryDiskOfTheComputer) {
  // The disks of the whole computer are loaded twice, plainly and under the index, and both
  // results are checked against each other and against the numbers computed from the disk's
  // position.
  constexpr uint32_t kDisks = 100;
  Zoapi::DiskList disks;
  Zoapi::DiskGroupList groups;
  Zoapi::DeviceSpaceList dynamicPieces;
  for (uint32_t i = 0; i < kDisks; ++i) {
    const auto disk = MakeFixed(Sym(1 + i), ApiTest::DiskBag(1u << 20));
    disks.push_back(disk);
    // Each disk's own group has one free space whose size depends on the disk: disk 7 gets 107
    // sectors. A record that took another disk's pieces would show a wrong size.
    groups.push_back(MakeGroup(Sym(1000 + i), {ApiTest::MakeSpace(ApiTest::Kind::MbrFree, Sym(2000 + i),
                                                                  {Piece(Sym(1 + i), 2048, 100 + i)})},
                               {disk}));
    // The disk's share of the common group differs too: disk 7 starts at sector 4103 and is in
    // plex 1, disk 8 at 4104 in plex 0.
    dynamicPieces.push_back(Piece(Sym(1 + i), 4096 + i, 10, i % 2));
  }
  groups.push_back(MakeGroup(Sym(5000), {ApiTest::MakeSpace(ApiTest::Kind::LdmFree, Sym(6000), dynamicPieces)},
                             Zoapi::DeviceList(disks.begin(), disks.end()), Zoapi::SchemeNames::kLdm));
  const shared_ptr<ApiTest::CountingComputer> computer(new ApiTest::CountingComputer(Sym(99), disks, groups, {}));
  // This computer is constructed directly, without MakeLocal, so it has to be linked in a step of
  // its own. The loads below get null for the computer and depend on that link.
  ApiTest::LinkComputer(computer);

  // Goes through the groups in order: first the 100 groups of one disk, then the common one with
  // all 100. The result has 200 records, and records n and n + 100 describe the same disk.
  const auto loadAll = [&groups] {
    std::vector<shared_ptr<DM::Disk>> loaded;
    for (const auto& group : groups) {
      const shared_ptr<DM::DiskGroup> record(new DM::DiskGroup);
      DM::LoadDisks(nullptr, group, record);
      loaded.insert(loaded.end(), record->Disks.begin(), record->Disks.end());
    }
    return loaded;
  };
  const std::vector<shared_ptr<DM::Disk>> plain = loadAll();
  // The plain load has walked the groups as well, so the count must start again before the indexed
  // load is measured.
  computer->walks = 0;
  std::vector<shared_ptr<DM::Disk>> indexed;
  {
    // The index serves loads for as long as this object lives. It must have a name: an unnamed
    // temporary would be destroyed at the end of the statement, before loadAll runs.
    const DM::DiskMembershipScope membership(computer);
    indexed = loadAll();
  }
  // One walk for all 200 records; anything more means that some disk was looked up without the
  // index.
  EXPECT_EQ(computer->walks, 1);

  ASSERT_EQ(indexed.size(), 2 * kDisks);
  ASSERT_EQ(plain.size(), indexed.size());
  for (std::size_t n = 0; n < indexed.size(); ++n) {
    // Maps a record back to its disk in both halves: records 7 and 107 both belong to disk 7.
    const uint32_t i = static_cast<uint32_t>(n % kDisks);
    SCOPED_TRACE(n);
    const DM::Disk& disk = *indexed[n];
    EXPECT_EQ(disk.ID, Sym(1 + i).GetGuid());
    // Holds also for the records loaded through the common group: GroupID names the disk's own MBR
    // group, not the group that was being loaded.
    EXPECT_EQ(disk.GroupID, Sym(1000 + i).GetGuid());
    // Both pieces are expected in every record, in the order of the computer's groups: the own one
    // at sector 2048 first, then the share of the common group.
    ASSERT_EQ(disk.SubDisks.size(), 2u);
    EXPECT_EQ(disk.SubDisks[0]->Start, 2048u * 512);
    EXPECT_EQ(disk.SubDisks[0]->Size, (100u + i) * 512);
    EXPECT_EQ(disk.SubDisks[1]->Start, (4096u + i) * 512);
    EXPECT_EQ(disk.SubDisks[1]->PlexIndex, i % 2);
    const DM::Disk& other = *plain[n];
    EXPECT_EQ(other.ID, disk.ID);
    EXPECT_EQ(other.GroupID, disk.GroupID);
    ASSERT_EQ(other.SubDisks.size(), disk.SubDisks.size());
    for (std::size_t k = 0; k < disk.SubDisks.size(); ++k) {
      const DM::SubDisk& a = *disk.SubDisks[k];
      const DM::SubDisk& b = *other.SubDisks[k];
      // Compares the contents and not the pointers, because the two loads create separate records.
      EXPECT_EQ(std::tie(a.DiskID, a.Start, a.Size, a.SectorSize, a.PlexIndex, a.InPlexIndex, a.VolumeOffset),
                std::tie(b.DiskID, b.Start, b.Size, b.SectorSize, b.PlexIndex, b.InPlexIndex, b.VolumeOffset));
    }
  }
  // Every disk record has sub-disk records of its own.
  EXPECT_NE(indexed[0]->SubDisks[1].get(), indexed[kDisks]->SubDisks[1].get());
}

// Loaded under the index, as the computer builder loads a view, each group
// hands the sub-disks of its space records to the index; every disk record
// must come out as the plain load reads it from the view, over groups of
// every scheme, disks in several groups, a missing disk, a RAID device and a
// disk of 4096-byte sectors. Volumes need file systems a hand-made view
// lacks: the spaces are free ones, whose pieces load the same way (the
// image tests cover volumes).
TEST(DiskRecords, TheIndexTakesEachGroupsSubDisksFromItsSpaceRecords) {
  using ApiTest::Kind;
  using ApiTest::MakeSpace;
  const auto disk1 = MakeFixed(Sym(1), ApiTest::DiskBag(1u << 20));
  // The only disk here with 4096-byte sectors. It has pieces in the GPT group and in the dynamic
  // one, so its sector size must be used in both.
  const auto disk2 = MakeFixed(Sym(2), ApiTest::DiskBag(1u << 22, 4096));
  const auto disk3 = MakeFixed(Sym(3), ApiTest::DiskBag(1u << 20));
  const auto disk4 = MakeFixed(Sym(4), ApiTest::DiskBag(1u << 20));
  const auto missing = ApiTest::MakeMissing(Sym(5));
  const shared_ptr<Zoapi::Device> raid(new Zoapi::RaidDevice(Sym(6)));
  // Sets the index in the plex and the offset in the volume along with the plex, so that a mix-up
  // of these fields between the two ways of loading would show.
  const auto piece = [](uint32_t disk, uint64_t start, uint64_t size, uint32_t plex, uint32_t inPlex,
                        uint64_t offset) {
    return shared_ptr<Zoapi::DeviceSpace>(
        new Zoapi::DeviceSpace(Sym(disk), start, size, {Zoapi::SchemeNames::kLdm}, plex, inPlex, offset));
  };
  // Built apart from the group because it has to be marked as lying in the extended partition. The
  // static cast is right only because MakeSpace is asked for an MBR free space.
  const auto extendedFree = MakeSpace(Kind::MbrFree, Sym(12), {Piece(Sym(1), 20480, 2048)});
  boost::static_pointer_cast<Zoapi::MbrFreeSpace>(extendedFree)->SetInExtended(true);
  // The last space has no pieces at all. It adds nothing to any disk and must not upset the index.
  const auto mbr = MakeGroup(Sym(50),
                             {MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 2048, 8192)}), extendedFree,
                              MakeSpace(Kind::MbrFree, Sym(13), {})},
                             {disk1});
  const auto gpt = MakeGroup(Sym(51),
                             {MakeSpace(Kind::GptFree, Sym(21), {Piece(Sym(2), 256, 1024)}),
                              MakeSpace(Kind::GptFree, Sym(22), {Piece(Sym(2), 1280, 4096)})},
                             {disk2}, Zoapi::SchemeNames::kGpt);
  // The spaces name their disks in mixed order, disk 2 before disk 1, and reach the missing disk
  // as well. The index has to sort the pieces out by disk and still keep the order in which the
  // plain load finds them.
  const auto ldm = MakeGroup(
      Sym(52),
      {MakeSpace(Kind::LdmFree, Sym(31), {piece(1, 40960, 1000, 0, 0, 0), piece(2, 8192, 125, 1, 0, 0)}),
       MakeSpace(Kind::LdmFree, Sym(32),
                 {piece(2, 9000, 10, 0, 0, 0), piece(1, 50000, 80, 0, 1, 10), piece(5, 4096, 1000, 0, 2, 90)}),
       MakeSpace(Kind::LdmFree, Sym(33), {piece(1, 60000, 500, 0, 0, 0), piece(5, 9000, 100, 0, 0, 0)})},
      {disk1, disk2, missing}, Zoapi::SchemeNames::kLdm);
  // The RAID device is in the device list but gets no disk record, so this group adds two records,
  // not three.
  const auto md = MakeGroup(
      Sym(53),
      {MakeSpace(Kind::MdFree, Sym(41), {piece(3, 2048, 4096, 0, 0, 0), piece(4, 2048, 4096, 0, 1, 0)}),
       MakeSpace(Kind::MdFree, Sym(42), {piece(3, 8192, 100, 0, 0, 0)})},
      {disk3, raid, disk4}, Zoapi::SchemeNames::kMd);
  // Three kinds of free space in one group, with the devices listed in the reverse order of their
  // symbols.
  const auto others = MakeGroup(Sym(54),
                                {MakeSpace(Kind::RawFree, Sym(64), {Piece(Sym(4), 40000, 10)}),
                                 MakeSpace(Kind::ApmFree, Sym(65), {Piece(Sym(3), 40000, 10)}),
                                 MakeSpace(Kind::UnsupportedFree, Sym(66), {Piece(Sym(4), 50000, 10)})},
                                {disk4, disk3}, Zoapi::SchemeNames::kRaw);
  const auto computer = MakeLocal(Sym(99), {disk1, disk2, disk3, disk4, missing}, {mbr, gpt, ldm, md, others});

  const FacadeTesting::RecordCounts counts =
      FacadeTesting::ExpectSameDiskRecords(*FacadeTesting::LoadComputerIndexed(computer),
                                           *FacadeTesting::LoadComputer(*computer));
  // Each disk in each group that holds it, with the pieces of all of them.
  EXPECT_EQ(counts.disks, 9u);
  // A record has all pieces of its disk, whichever group it was loaded for. Disk 1 has 5 pieces in
  // 2 groups, disk 2 has 4 in 2, disks 3 and 4 have 3 in 2 each, and the missing disk has 2 in 1:
  // 10 + 8 + 6 + 6 + 2 = 32.
  EXPECT_EQ(counts.pieces, 32u);
}

}  // namespace
