// The getters and argument producers that descriptions are built from:
// names from the message table, disk kinds, partition types, scheme
// stacking and the values a command's bag says it will set.
#include <gtest/gtest.h>

#include <functional>

#include "api/commandbase/object_descriptions.h"
#include "api/commands/command_data_holder.h"
#include "engine/core/base/error.h"
#include "tests/api/model/model_fixture.h"
#include "tests/support/error_testing.h"

namespace {

using namespace ApiTest;
using TestSupport::CodeOf;
using Bag = Fdisk::NamedVars::VarContainer;
using Zoapi::SchemeNameList;
namespace SN = Zoapi::SchemeNames;

// Fills "{0}" with what one producer adds.
template <class Producer>
std::u16string One(Producer produce) {
  Fdisk::FormatMessage message(u"[{0}]");
  produce(message);
  return message.Text();
}

TEST(ObjectDescriptions, FileSystemNamesAndNotAvailable) {
  const struct {
    uint32_t type;
    const char16_t* text;
  } cases[] = {{0, u"Not formatted"}, {4, u"EXT4"}, {10, u"NTFS"}, {11, u"N/A"}, {12, u"HPFS"},
               {15, u"exFAT"},       {16, u"Linux swap"}, {17, u"GFS2"}, {18, u"N/A"}};
  for (const auto& c : cases)
    EXPECT_EQ(Zoapi::FileSystemNameText(static_cast<Fdisk::fs_type>(c.type)), c.text) << c.type;
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalFileSystemNameArg(m, std::nullopt); }), u"[N/A]");
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalTextArg(m, std::u16string()); }), u"[]");
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalNumberArg(m, 7u); }), u"[7]");
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalNumberArg(m, std::nullopt); }), u"[N/A]");
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalMbrKindArg(m, Zoapi::MbrEntryKind(0)); }), u"[Primary]");
  EXPECT_EQ(One([](auto& m) { Zoapi::AddOptionalMbrKindArg(m, Zoapi::MbrEntryKind(1)); }), u"[Logical]");
}

TEST(ObjectDescriptions, DiskKindsCompareWholeListsInOrder) {
  const struct {
    SchemeNameList schemes;
    const char16_t* text;
  } cases[] = {{{SN::kRaw}, u"Uninitialized"},
               {{SN::kGpt, SN::kMbr, SN::kRaw}, u"Basic GPT"},
               {{SN::kMbr, SN::kRaw}, u"Basic MBR"},
               {{SN::kRaw, SN::kMbr}, u"N/A"},
               {{SN::kLdm, SN::kMbr, SN::kRaw}, u"Dynamic MBR"},
               {{SN::kLdm, SN::kGpt, SN::kMbr, SN::kRaw}, u"Dynamic GPT"},
               {{}, u"N/A"}};
  for (const auto& c : cases) EXPECT_EQ(Zoapi::DiskKindText(c.schemes), c.text);
  // Names equal in text but not the table's own pointers still match.
  const std::string mbr(SN::kMbr), raw(SN::kRaw);
  EXPECT_EQ(Zoapi::DiskKindText({mbr.c_str(), raw.c_str()}), u"Basic MBR");
}

TEST(ObjectDescriptions, MbrPartitionTypeNamesAndCodes) {
  const struct {
    uint32_t type;
    const char16_t* text;
  } cases[] = {{0x07, u"[NTFS, HPFS (0x07)]"}, {0x00, u"[Unused (0x00)]"}, {0x0D, u"[(0x0D)]"},
               {0xEE, u"[GPT (0xEE)]"},         {0x1FF, u"[(0x1FF)]"}};
  for (const auto& c : cases)
    EXPECT_EQ(One([&](auto& m) { Zoapi::AddMbrPartitionTypeArg(m, c.type); }), c.text) << c.type;
}

TEST(ObjectDescriptions, SchemesArePushedWithTheLayersBelowThem) {
  const struct {
    SchemeNameList stack;
    const char* top;
    SchemeNameList result;
  } cases[] = {{{SN::kRaw}, SN::kMbr, {SN::kMbr, SN::kRaw}},
               {{SN::kRaw}, SN::kGpt, {SN::kGpt, SN::kMbr, SN::kRaw}},
               {{SN::kRaw}, SN::kLdm, {SN::kLdm, SN::kMbr, SN::kRaw}},
               {{SN::kMbr, SN::kRaw}, SN::kLdm, {SN::kLdm, SN::kMbr, SN::kRaw}},
               {{SN::kGpt, SN::kMbr, SN::kRaw}, SN::kLdm, {SN::kLdm, SN::kGpt, SN::kMbr, SN::kRaw}},
               {{SN::kRaw}, SN::kApm, {SN::kApm, SN::kRaw}}};
  for (const auto& c : cases) {
    SchemeNameList stack = c.stack;
    Zoapi::PushSchemeWithLowerLayers(stack, c.top);
    EXPECT_EQ(stack, c.result) << c.top;
  }
}

TEST(ObjectDescriptions, DiskNumbersAreJoinedWithCommas) {
  std::u16string text;
  Zoapi::AppendDiskNumber(std::nullopt, text);
  EXPECT_EQ(text, u"");
  Zoapi::AppendDiskNumber(0u, text);
  Zoapi::AppendDiskNumber(std::nullopt, text);
  Zoapi::AppendDiskNumber(2u, text);
  EXPECT_EQ(text, u"0, 2");
}

TEST(ObjectDescriptions, DriveLetterSizeAndLabelOfABag) {
  Bag bag;
  EXPECT_FALSE(Zoapi::GetDriveLetterText(bag));
  EXPECT_FALSE(Zoapi::GetSizeInBytes(bag, 512));
  EXPECT_FALSE(Zoapi::GetVolumeLabelText(bag));

  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, std::set<Fdisk::MountPoint>{Fdisk::MountPoint(u"/mnt/a")});
  (void)bag.Set(Fdisk::OperationKeys::SetLetter, 'e');
  EXPECT_EQ(Zoapi::GetDriveLetterText(bag), std::u16string(u"E:\\"));
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints,
                std::set<Fdisk::MountPoint>{Fdisk::MountPoint(u"/mnt/a"), Fdisk::MountPoint(u"g:\\")});
  EXPECT_EQ(Zoapi::GetDriveLetterText(bag), std::u16string(u"G:\\"));
  (void)bag.Set(Fdisk::OperationKeys::SetMountPoints, std::set<Fdisk::MountPoint>{});
  (void)bag.Set(Fdisk::OperationKeys::SetLetter, '1');
  EXPECT_EQ(CodeOf([&] { Zoapi::GetDriveLetterText(bag); }), Fdisk::Codes::kInvalidParameter);

  (void)bag.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
  EXPECT_EQ(Zoapi::GetSizeInBytes(bag, 4096), uint64_t{2048} * 4096);
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));
  EXPECT_EQ(Zoapi::GetVolumeLabelText(bag), std::u16string(u"DATA"));

  // A size stored under another type is no absent size.
  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<uint32_t>("Size"), uint32_t{5});
  EXPECT_EQ(CodeOf([&] { Zoapi::GetSizeInBytes(wrong, 512); }), 0x100802u);
}

Bag NumberedDisk(uint64_t sectors, uint32_t number) {
  Bag bag = DiskBag(sectors);
  (void)bag.Set(Fdisk::DiskKeys::kDiskOrderNumber, number);
  return bag;
}

struct DescribedView {
  shared_ptr<FakeView> view{new FakeView()};
  shared_ptr<Zoapi::FixedDisk> one = MakeFixed(Sym(1), NumberedDisk(10000, 0));
  shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(2));
  shared_ptr<Zoapi::FixedDisk> three = MakeFixed(Sym(3), NumberedDisk(20000, 1));
  shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::LdmVolume, Sym(10),
                                                  {Piece(Sym(1), 100, 10, 0), Piece(Sym(2), 0, 10, 1),
                                                   Piece(Sym(3), 50, 10, 1), Piece(Sym(1), 300, 5, 1)});
  shared_ptr<Zoapi::DiskSpace> lost = MakeSpace(Kind::LdmVolume, Sym(11), {Piece(Sym(2), 40, 10, 0)});
  shared_ptr<Zoapi::DiskSpace> free = MakeSpace(Kind::LdmFree, Sym(12), {Piece(Sym(3), 900, 10, 0)});
  shared_ptr<Zoapi::DiskGroup> group = MakeGroup(Sym(20), {volume, lost, free}, {one, missing, three}, SN::kLdm);
  shared_ptr<Zoapi::OperatingSystem> system;

  DescribedView() {
    Zoapi::OperatingSystem::Info info;
    info.volumeMountPoints[Sym(10)] = Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(u"F:\\")}, u"");
    info.volumeMountPoints[Sym(11)] = Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(u"/data")}, u"");
    system = Zoapi::CreateOperatingSystem(17, Sym(30), info, {});
    view->computers.push_back(MakeLocal(Sym(40), {one, missing, three}, {group}, {{system}, {}}));
  }
};

TEST(ObjectDescriptions, DisksOfVolumesPlexesAndRequests) {
  DescribedView rig;
  EXPECT_EQ(Zoapi::GetDiskSpaceDisksText(rig.volume), std::u16string(u"0, 1, 0"));
  EXPECT_EQ(Zoapi::GetPlexDisksText(rig.volume, 1u), std::u16string(u"1, 0"));
  EXPECT_FALSE(Zoapi::GetPlexDisksText(rig.volume, std::nullopt));
  EXPECT_FALSE(Zoapi::GetPlexDisksText(rig.free, 0u));
  // Only missing disks under it: present and empty.
  EXPECT_EQ(Zoapi::GetDiskSpaceDisksText(rig.lost), std::u16string());
  EXPECT_FALSE(Zoapi::GetDiskSpaceDisksText(nullptr));

  const shared_ptr<const Zoapi::View> view = rig.view;
  Bag bag;
  EXPECT_FALSE(Zoapi::GetDiskNumbersText(view, bag));
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Sym(20));
  EXPECT_EQ(Zoapi::GetDiskNumbersText(view, bag), std::u16string(u"0, 1"));
  // A request list wins over the group, even empty.
  (void)bag.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{});
  EXPECT_EQ(Zoapi::GetDiskNumbersText(view, bag), std::u16string());
  Zoapi::LdmOpRequestList requests;
  for (const uint32_t device : {3, 2, 1}) {
    requests.emplace_back();
    requests.back().device = Sym(device);
  }
  (void)bag.Set(Zoapi::VmTagLdmOpRequestList, requests);
  EXPECT_EQ(Zoapi::GetDiskNumbersText(view, bag), std::u16string(u"1, 0"));
}

TEST(ObjectDescriptions, PropertiesOfVolumesFreeSpacesAndDevices) {
  DescribedView rig;
  EXPECT_EQ(Zoapi::GetDiskSpaceByteSize(rig.volume), uint64_t{35} * 512);
  EXPECT_EQ(Zoapi::GetDeviceByteSize(rig.one), uint64_t{10000} * 512);
  EXPECT_FALSE(Zoapi::GetDeviceByteSize(nullptr));
  const shared_ptr<const Zoapi::Device> raid(new Zoapi::RaidDevice(Sym(5)));
  EXPECT_FALSE(Zoapi::GetFixedDiskNumber(raid));
  EXPECT_FALSE(Zoapi::GetDiskSchemeNames(raid));
  EXPECT_FALSE(Zoapi::GetFixedDiskNumber(rig.missing));
  EXPECT_EQ(Zoapi::GetFixedDiskNumber(rig.three), 1u);
  EXPECT_EQ(Zoapi::GetDiskSchemeNames(rig.one), (SchemeNameList{SN::kMbr, SN::kRaw}));

  EXPECT_FALSE(Zoapi::GetDiskSpaceFileSystem(rig.free));
  EXPECT_FALSE(Zoapi::GetDiskSpaceLabel(rig.free));
  EXPECT_FALSE(Zoapi::GetDiskSpaceFileSystemType(rig.free));

  Zoapi::DiskSpaceContext context{rig.volume, rig.system, 512};
  EXPECT_EQ(Zoapi::GetDiskSpaceLetter(context), std::u16string(u"F"));
  context.diskSpace = rig.lost;
  EXPECT_EQ(Zoapi::GetDiskSpaceLetter(context), std::u16string(u"N/A"));
  context.operatingSystem.reset();
  EXPECT_FALSE(Zoapi::GetDiskSpaceLetter(context));
  context = Zoapi::DiskSpaceContext{rig.free, rig.system, 512};
  EXPECT_FALSE(Zoapi::GetDiskSpaceLetter(context));

  Bag bag;
  EXPECT_FALSE(Zoapi::GetOptionalNumberParameter(bag, Fdisk::FsKeys::BlockSize));
  (void)bag.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  EXPECT_EQ(Zoapi::GetOptionalNumberParameter(bag, Fdisk::FsKeys::BlockSize), 8u);
  EXPECT_FALSE(Zoapi::GetOptionalSchemeName(std::nullopt));
}

}  // namespace
