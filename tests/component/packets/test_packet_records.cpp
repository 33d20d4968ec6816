// Every record and class written through the packet writer: the element
// layout the reference tools see, a well-formed document, and a read back
// from the text and from the binary form that writes the same packet again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <typeinfo>
#include <string>
#include <utility>
#include <vector>

#include "common/serialization/base64.h"
#include "common/serialization/credentials.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;
using Names = std::vector<std::string>;

struct Case {
  std::string name;
  std::function<Bytes()> save;
  // Reads the packet into a fresh record and writes that record again;
  // `code` gets the reader's failure, 0 when none.
  std::function<Bytes(const Bytes& packet, uint64_t version, uint32_t& code)> reload;
  // Below a path of `xmlstarlet el -a`: its children in order.
  std::vector<std::pair<std::string, Names>> layout;
  // The element that holds the record's fields.
  std::vector<std::string> body;
};

template <class T>
Case RecordCase(const std::string& name, const T& sample, std::vector<std::pair<std::string, Names>> layout) {
  return Case{name, [sample] { return SaveAsElement(sample); },
              [](const Bytes& packet, uint64_t version, uint32_t& code) {
                T fresh{};
                code = LoadAsElement(packet, fresh, version);
                return SaveAsElement(fresh);
              },
              std::move(layout), {"arg"}};
}

template <class Base>
Case PolymorphicCase(const std::string& name, const boost::shared_ptr<Base>& pointer,
                     void (*save)(Serialization::Serializer&, const boost::shared_ptr<Base>&),
                     void (*load)(Serialization::Deserializer&, boost::shared_ptr<Base>&),
                     std::vector<std::pair<std::string, Names>> layout, const char* outer) {
  auto write = [save](const boost::shared_ptr<Base>& p) {
    return Packet([&](Serialization::Serializer& s) { save(s, p); });
  };
  return Case{name, [write, pointer] { return write(pointer); },
              [write, load, pointer](const Bytes& packet, uint64_t version, uint32_t& code) {
                boost::shared_ptr<Base> fresh;
                code = Read(packet, version, [&](Serialization::Deserializer& d) { load(d, fresh); });
                // The code must have chosen the sample's own class.
                if (code == 0) {
                  EXPECT_TRUE(fresh && typeid(*fresh) == typeid(*pointer));
                }
                return write(fresh);
              },
              std::move(layout), {"arg", outer, "impl"}};
}

Case ContextCase(const std::string& name, const boost::shared_ptr<Context>& context, Names fields) {
  return PolymorphicCase<Context>(name, context, Serialization::SaveContext, Serialization::LoadContext,
                                  {{"XML_SERIALIZER/arg/Context", {"operationCode", "impl"}},
                                   {"XML_SERIALIZER/arg/Context/impl", std::move(fields)}},
                                  "Context");
}

const std::string kRoot = "XML_SERIALIZER/arg";
const std::string kPtr = "/shared_ptr/raw_ptr/ptr_value";

const Names kFileSystemFields = {
    "Label",          "Size",           "BlockSize",        "BlockCount",      "FreeBlockCount", "FSType",
    "FSTypeHuman",    "UsefulInformation", "SerialNumber",  "FilesCount",      "FoldersCount",   "Error",
    "InodeSize",      "InodeCount",     "BytesPerInode",    "FreeInodeCount",  "HardLinkCount",  "SymLinkCount",
    "BlockDeviceCount", "CharDeviceCount", "SocketCount",   "FifoCount",       "SafeShrinkSize", "JournalSize",
    "ReservedSectors", "FATSize",       "FATCount",         "UsedRootEntries", "RootSize"};
const Names kVolumeFields = {"VolumeFileSystem", "VolumeLayoutType", "State",     "TypeShort", "TypeLong",
                             "VolumeGuid",       "Number",           "Letter",    "Strid",     "DeviceName",
                             "HumanName",        "HiddenType",       "IsActive",  "IsPrimary", "IsSystem",
                             "IsBoot",           "IsService",        "IsRetained", "MbrSpecificPartitionType",
                             "PartitionNumber"};
const Names kSubDiskFields = {"DiskID", "Start", "Size", "SectorSize", "PlexIndex", "InPlexIndex", "VolumeOffset"};
const Names kSpaceFields = {"ID",      "Size",   "SubDisks",    "SpaceVolume", "DisplayName",
                            "GroupID", "PsType", "PsTypeHuman", "InExtended"};
const Names kDiskFields = {"ID",          "Size",        "SubDisks",   "GroupID",       "BiosNumber",
                           "BaseSchema",  "Schemes",     "NtNumber",   "DiskGuid",      "NTSignature",
                           "DeviceName",  "DiskType",    "IsOffline",  "SectorSize",    "DeviceModel",
                           "InterfaceType", "SectorsPerTrack", "Heads", "IsRemovable"};
const Names kGroupFields = {"ID", "Spaces", "Disks", "Scheme", "DiskGroupGuid", "IsForeign"};
const Names kComputerFields = {"ID", "Groups", "Disks", "OperatingSystems", "OnlineOperatingSystemID"};
const Names kOsFields = {"ID",         "SpaceID",     "BootSpacesIDs",        "RootFolder",
                         "DisplayName", "Type",       "VersionInformation",   "MountPoints",
                         "PrimaryDynamicGroupID", "IsBootableMedia", "DisksOnlineStatuses"};
const Names kVersionInformationFields = {"OSVersion", "ServicePackVersion", "PlatformType", "ProductType",
                                         "Capabilities"};
const Names kViewFields = {"Script", "SourceArchiveUri", "Target",       "Source",     "ID",
                           "CryptoInformation", "LoginCredentials", "VerifyBefore", "VerifyAfter"};
const Names kVolumeAnalysisFields = {
    "Opcode",  "PossibleLetters", "PossibleFilesystemTypes", "PossibleBlockSizes", "FileSystemSizeLimit",
    "PossibleSpace", "PossibleTargetSpaces", "IsBoot", "IsActive", "IsLogical", "LabelConstraints",
    "BlockStatsInformation", "VolumeSizeRestrictions", "FileSystemsInformation", "SpacePerINodeRestrictions"};

Names With(Names head, const Names& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The volume contexts' base elements, with or without "SectorSize".
Names VolumeContextFields(bool sectorSize) {
  Names n = {"Opcode", "Letter", "Offset", "Size", "FileSystemType", "BlockSize"};
  if (sectorSize) n.push_back("SectorSize");
  return With(n, {"PartitionType", "Label", "LayoutType", "HumanReadableName", "Primary", "Active", "Boot",
                  "System", "HiddenType", "TargetSpaceId", "SourceSpaceId", "ResultPartitionId", "Space",
                  "Retained", "OperatingSystemID", "PreferableSpace", "ExactSpace", "MbrSpecificPartitionType",
                  "SpacePerINode"});
}

template <class C>
boost::shared_ptr<Context> VolumeContextSample() {
  auto c = boost::make_shared<C>();
  FillVolumeContext(*c);
  return c;
}

template <class C>
Case VolumeAnalysisCase(const std::string& name) {
  auto sample = boost::make_shared<C>();
  FillVolumeAnalysis(*sample);
  return PolymorphicCase<Analysis>(name, sample, Serialization::SaveAnalysis, Serialization::LoadAnalysis,
                                   {{kRoot + "/Analysis", {"operationCode", "impl"}},
                                    {kRoot + "/Analysis/impl", kVolumeAnalysisFields}},
                                   "Analysis");
}

template <class C>
Case OpcodeOnlyAnalysisCase(const std::string& name) {
  return PolymorphicCase<Analysis>(name, boost::make_shared<C>(), Serialization::SaveAnalysis, Serialization::LoadAnalysis,
                                   {{kRoot + "/Analysis/impl", {"Opcode"}}}, "Analysis");
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  // The file-system information records.
  cases.push_back(RecordCase("LabelConstraints", LabelConstraints{32, u"x"},
                             {{kRoot, {"@version", "MaximumLength", "LegalLettersRegexp"}}}));
  cases.push_back(RecordCase("BlockStats", BlockStats{4096, 1, 2},
                             {{kRoot, {"@version", "BlockSize", "FileSystemSize", "FreeSpace"}}}));
  cases.push_back(RecordCase("DiskExtent", DiskExtent{G(1), 1, 3, 2},
                             {{kRoot, {"@version", "DiskID", "Start", "End", "Size"}}}));
  cases.push_back(RecordCase("SizeRange", SizeRange{1, 2}, {{kRoot, {"@version", "Min", "Max"}}}));
  cases.push_back(RecordCase("SizeInfo", SizeInfo{512, SizeRange{1, 2}},
                             {{kRoot, {"@version", "BlockSize", "FileSystemSizeLimit"}},
                              {kRoot + "/FileSystemSizeLimit", {"Min", "Max"}}}));
  cases.push_back(RecordCase("Version", Version{10, 0, 19045}, {{kRoot, {"@version", "Major", "Minor", "Build"}}}));
  cases.push_back(RecordCase("VersionInformation", SampleOperatingSystem().VersionInformation,
                             {{kRoot, With({"@version"}, kVersionInformationFields)},
                              {kRoot + "/Capabilities/optional", {"is_init", "value"}}}));
  cases.push_back(RecordCase("MountPoint", MountPoint{MOUNT_POINT_FOLDER, u"/mnt/data"},
                             {{kRoot, {"@version", "Type", "Path"}}, {kRoot + "/Type", {"MountPointType"}}}));
  cases.push_back(RecordCase("PreferredDiskSpace", PreferredDiskSpace{G(2), Opt<uint64_t>(3)},
                             {{kRoot, {"@version", "DiskID", "Size"}}}));
  {
    FileSystemInformation info;
    info.Type = u"FS_EXT4FS";
    info.SizeInfos = {SizeInfo{1024, SizeRange{1, 2}}, SizeInfo{4096, SizeRange{3, 4}}};
    info.LabelConstraints = LabelConstraints{16, u""};
    cases.push_back(RecordCase("FileSystemInformation", info,
                               {{kRoot, {"@version", "Type", "SizeInfos", "LabelConstraints"}},
                                {kRoot + "/SizeInfos/list/item", {"BlockSize", "FileSystemSizeLimit"}},
                                {kRoot + "/SizeInfos/list/item/FileSystemSizeLimit", {"Min", "Max"}}}));
  }
  // File system, volume and the disk layout, each part nested at version 5.
  cases.push_back(RecordCase("FileSystem", SampleFileSystem(), {{kRoot, With({"@version"}, kFileSystemFields)}}));
  cases.push_back(RecordCase("Volume", SampleVolume(),
                             {{kRoot, With({"@version"}, kVolumeFields)},
                              {kRoot + "/VolumeFileSystem" + kPtr, kFileSystemFields}}));
  cases.push_back(RecordCase("SubDisk", SampleSubDisk(1), {{kRoot, With({"@version"}, kSubDiskFields)}}));
  cases.push_back(RecordCase("Disk", SampleDisk(),
                             {{kRoot, With({"@version"}, kDiskFields)},
                              {kRoot + "/SubDisks/vector/item/shared_ptr/raw_ptr", {"ptr_mark", "ptr_value"}},
                              {kRoot + "/SubDisks/vector/item" + kPtr, kSubDiskFields},
                              {kRoot + "/Schemes/list", {"item", "item"}}}));
  cases.push_back(RecordCase("Space", SampleSpace(),
                             {{kRoot, With({"@version"}, kSpaceFields)},
                              {kRoot + "/SpaceVolume" + kPtr, kVolumeFields}}));
  cases.push_back(RecordCase("DiskGroup", SampleGroup(),
                             {{kRoot, With({"@version"}, kGroupFields)},
                              {kRoot + "/Spaces/vector/item" + kPtr, kSpaceFields},
                              {kRoot + "/Disks/vector/item" + kPtr, kDiskFields}}));
  cases.push_back(RecordCase(
      "OperatingSystem", SampleOperatingSystem(),
      {{kRoot, With({"@version"}, kOsFields)},
       {kRoot + "/Type", {"OperatingSystemType"}},
       {kRoot + "/VersionInformation", kVersionInformationFields},
       {kRoot + "/VersionInformation/OSVersion/optional/value", {"Major", "Minor", "Build"}},
       {kRoot + "/VersionInformation/PlatformType/optional/value", {"OperatingSystemPlatformType"}},
       {kRoot + "/MountPoints/map/item", {"first", "second"}},
       {kRoot + "/MountPoints/map/item/second/vector/item", {"Type", "Path"}},
       {kRoot + "/DisksOnlineStatuses/map/item", {"first", "second"}},
       {kRoot + "/BootSpacesIDs/optional/value/vector", {"item"}}}));
  cases.push_back(RecordCase("Computer", SampleComputer(),
                             {{kRoot, With({"@version"}, kComputerFields)},
                              {kRoot + "/Groups/vector/item" + kPtr, kGroupFields},
                              {kRoot + "/OperatingSystems/vector/item" + kPtr, kOsFields},
                              {kRoot + "/OnlineOperatingSystemID/optional", {"is_init", "value"}}}));
  cases.push_back(RecordCase("View", SampleView(),
                             {{kRoot, With({"@version"}, kViewFields)},
                              {kRoot + "/Target" + kPtr, kComputerFields},
                              {kRoot + "/Source/shared_ptr/raw_ptr", {"ptr_mark"}},
                              {kRoot + "/LoginCredentials", {"UserName", "Password"}}}));
  {
    Checkpoint checkpoint;
    checkpoint.Precondition = SampleView();
    checkpoint.Description = u"pending";
    auto del = boost::make_shared<DeleteVolumeContext>();
    del->VolumeID = G(40);
    checkpoint.Contexts = {del, boost::shared_ptr<Context>(), VolumeContextSample<CreateVolumeContext>()};
    checkpoint.RebootRequired = NEEDED_AFTER;
    cases.push_back(RecordCase("Checkpoint", checkpoint,
                               {{kRoot, {"@version", "Precondition", "Description", "Contexts", "RebootRequired"}},
                                {kRoot + "/Precondition", kViewFields},
                                {kRoot + "/Contexts/list/item", {"Context"}},
                                {kRoot + "/RebootRequired", {"RebootMode"}}}));
  }
  {
    SearchResult found;
    found.Position = Opt<uint64_t>(4096);
    cases.push_back(RecordCase("SearchResult", found, {{kRoot, {"Position"}}}));
  }
  // The contexts, through the polymorphic element.
  {
    auto c = boost::make_shared<DeleteVolumeContext>();
    c->VolumeID = G(40);
    c->WipePassCount = Opt<uint32_t>(3);
    cases.push_back(ContextCase("DeleteVolumeContext", c, {"Opcode", "VolumeID", "WipePassCount"}));
  }
  {
    auto c = boost::make_shared<ClearDiskContext>();
    c->DiskID = G(20);
    cases.push_back(ContextCase("ClearDiskContext", c, {"Opcode", "DiskID", "WipePassCount"}));
  }
  {
    auto c = boost::make_shared<ChangeDiskContext>();
    c->DiskID = G(20);
    c->OperatingSystemID = Opt(G(50));
    c->DiskOnlineStatus = Opt(false);
    cases.push_back(ContextCase("ChangeDiskContext", c, {"Opcode", "DiskID", "OperatingSystemID", "DiskOnlineStatus"}));
  }
  {
    auto c = boost::make_shared<ConvertDiskContext>();
    c->DiskID = G(20);
    c->PsType = Opt<std::u16string>(u"PS_GPT");
    c->ResultGroupID = G(31);
    cases.push_back(ContextCase("ConvertDiskContext", c,
                                {"DiskID", "PsType", "TargetGroupID", "OperatingSystemID", "ResultGroupID", "Opcode"}));
  }
  {
    auto c = boost::make_shared<MigrateDisksContext>();
    c->SourceGroupID = G(30);
    c->SourceDisks = Opt(std::vector<Guid>{});
    cases.push_back(ContextCase("MigrateDisksContext", c,
                                {"Opcode", "SourceGroupID", "SourceDisks", "TargetGroupID", "ResultGroupID"}));
  }
  {
    auto c = boost::make_shared<ConfigureOperatingSystemContext>();
    c->OperatingSystemID = G(50);
    c->PrimaryDynamicGroupID = Opt(G(30));
    cases.push_back(ContextCase("ConfigureOperatingSystemContext", c,
                                {"Opcode", "OperatingSystemID", "PrimaryDynamicGroupID"}));
  }
  {
    auto c = boost::make_shared<CopyDiskContext>();
    c->SourceDiskID = G(20);
    c->DestinationDiskID = G(21);
    c->ProportionalCopy = true;
    c->NTSignatureMode = Opt(NT_SIGNATURE_COPY);
    Case k = ContextCase("CopyDiskContext", c,
                         {"Opcode", "SourceDiskID", "DestinationDiskID", "ProportionalCopy", "NTSignatureMode"});
    k.layout.push_back({kRoot + "/Context/impl/NTSignatureMode/optional/value", {"NtSignatureMode"}});
    cases.push_back(k);
  }
  {
    auto c = boost::make_shared<OpenLocalComputerContext>();
    c->ResultComputerID = G(60);
    cases.push_back(ContextCase("OpenLocalComputerContext", c, {"Opcode", "ResultComputerID"}));
  }
  cases.push_back(ContextCase("CloseComputerContext", boost::make_shared<CloseComputerContext>(), {"Opcode"}));
  {
    CheckFileSystemContext check;
    check.VolumeID = G(40);
    check.CheckFSMode = 2;
    cases.push_back(RecordCase("CheckFileSystemContext", check, {{kRoot, {"@version", "Opcode", "VolumeID", "CheckFSMode"}}}));
    DefragFileSystemContext defrag;
    defrag.VolumeID = G(40);
    cases.push_back(RecordCase("DefragFileSystemContext", defrag, {{kRoot, {"@version", "Opcode", "VolumeID"}}}));
  }
  // The volume contexts.
  cases.push_back(ContextCase("CreateVolumeContext", VolumeContextSample<CreateVolumeContext>(), VolumeContextFields(true)));
  cases.back().layout.push_back({kRoot + "/Context/impl/Space/optional/value/list/item", With({"@version"}, kSubDiskFields)});
  cases.back().layout.push_back({kRoot + "/Context/impl/PreferableSpace/optional/value/list/item", {"@version", "DiskID", "Size"}});
  cases.push_back(ContextCase("ChangeVolumeContext", VolumeContextSample<ChangeVolumeContext>(), VolumeContextFields(true)));
  cases.push_back(ContextCase("CopyVolumeContext", VolumeContextSample<CopyVolumeContext>(), VolumeContextFields(true)));
  cases.push_back(ContextCase("MoveVolumeContext", VolumeContextSample<MoveVolumeContext>(), VolumeContextFields(true)));
  cases.push_back(ContextCase("FormatVolumeContext", VolumeContextSample<FormatVolumeContext>(), VolumeContextFields(false)));
  cases.push_back(ContextCase("AddMirrorContext", VolumeContextSample<AddMirrorContext>(), VolumeContextFields(false)));
  cases.push_back(ContextCase("MergeVolumesContext", VolumeContextSample<MergeVolumesContext>(), VolumeContextFields(false)));
  {
    auto c = boost::make_shared<BreakMirrorContext>();
    FillVolumeContext(*c);
    c->PlexIndex = 4294967295u;
    cases.push_back(ContextCase("BreakMirrorContext", c, With(VolumeContextFields(false), {"PlexIndex"})));
    auto r = boost::make_shared<RemoveMirrorContext>();
    r->PlexIndex = 1;
    cases.push_back(ContextCase("RemoveMirrorContext", r, With(VolumeContextFields(false), {"PlexIndex"})));
    auto s = boost::make_shared<SplitVolumeContext>();
    FillVolumeContext(*s);
    s->Paths = {u"/home", u"/var/log"};
    s->TargetVolumeSize = 123;
    cases.push_back(ContextCase("SplitVolumeContext", s, With(VolumeContextFields(true), {"Paths", "TargetVolumeSize"})));
    auto x = boost::make_shared<RepairRaidColumnContext>();
    x->ColumnIndex = Opt<uint32_t>(2);
    cases.push_back(ContextCase("RepairRaidColumnContext", x, With(VolumeContextFields(false), {"ColumnIndex"})));
  }
  // The analyses.
  cases.push_back(VolumeAnalysisCase<CreateVolumeAnalysis>("CreateVolumeAnalysis"));
  cases.back().layout.push_back({kRoot + "/Analysis/impl/PossibleSpace/optional/value/vector/item",
                                 {"@version", "DiskID", "Start", "End", "Size"}});
  cases.back().layout.push_back({kRoot + "/Analysis/impl/IsLogical/optional/value/set/item", {"AnalyseSetValue"}});
  cases.back().layout.push_back({kRoot + "/Analysis/impl/FileSystemsInformation/optional/value/list/item",
                                 {"@version", "Type", "SizeInfos", "LabelConstraints"}});
  cases.push_back(VolumeAnalysisCase<ChangeVolumeAnalysis>("ChangeVolumeAnalysis"));
  cases.push_back(VolumeAnalysisCase<CopyVolumeAnalysis>("CopyVolumeAnalysis"));
  cases.push_back(VolumeAnalysisCase<MoveVolumeAnalysis>("MoveVolumeAnalysis"));
  cases.push_back(VolumeAnalysisCase<FormatVolumeAnalysis>("FormatVolumeAnalysis"));
  cases.push_back(VolumeAnalysisCase<AddMirrorAnalysis>("AddMirrorAnalysis"));
  cases.push_back(VolumeAnalysisCase<BreakMirrorAnalysis>("BreakMirrorAnalysis"));
  cases.push_back(VolumeAnalysisCase<RemoveMirrorAnalysis>("RemoveMirrorAnalysis"));
  cases.push_back(VolumeAnalysisCase<SplitVolumeAnalysis>("SplitVolumeAnalysis"));
  cases.push_back(VolumeAnalysisCase<MergeVolumesAnalysis>("MergeVolumesAnalysis"));
  cases.push_back(VolumeAnalysisCase<RepairRaidColumnAnalysis>("RepairRaidColumnAnalysis"));
  {
    auto copy = boost::make_shared<CopyDiskAnalysis>();
    copy->MinimumTargetDiskSize = Opt<uint64_t>(1 << 30);
    copy->ProportionalCopy = Opt(std::set<AnalyseSetValue>{CAN_BE_TRUE, CAN_BE_FALSE});
    cases.push_back(PolymorphicCase<Analysis>("CopyDiskAnalysis", copy, Serialization::SaveAnalysis,
                                              Serialization::LoadAnalysis,
                                              {{kRoot + "/Analysis/impl", {"Opcode", "MinimumTargetDiskSize", "ProportionalCopy"}}},
                                              "Analysis"));
  }
  cases.push_back(OpcodeOnlyAnalysisCase<DeleteVolumeAnalysis>("DeleteVolumeAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<ConvertDiskAnalysis>("ConvertDiskAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<MigrateDisksAnalysis>("MigrateDisksAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<ConfigureOperatingSystemAnalysis>("ConfigureOperatingSystemAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<ClearDiskAnalysis>("ClearDiskAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<CloseComputerAnalysis>("CloseComputerAnalysis"));
  cases.push_back(OpcodeOnlyAnalysisCase<OpenLocalComputerAnalysis>("OpenLocalComputerAnalysis"));
  return cases;
}

TEST(PacketRecords, EveryRecordKeepsItsLayoutAndReadsBackFromTextAndBinary) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    const Bytes packet = c.save();
    EXPECT_TRUE(WellFormed(packet)) << Text(packet);
    const std::vector<std::string> paths = ElementPaths(packet);
    for (const auto& expected : c.layout)
      EXPECT_EQ(ChildrenOf(paths, expected.first), expected.second) << "below " << expected.first;

    uint32_t code = 1;
    EXPECT_EQ(Text(c.reload(packet, 0, code)), Text(packet));
    EXPECT_EQ(code, 0u);
    const Bytes binary = ToBinary(packet);
    ASSERT_EQ(std::string(binary.begin(), binary.begin() + 4), "BXML");
    code = 1;
    EXPECT_EQ(Text(c.reload(binary, 0, code)), Text(packet));
    EXPECT_EQ(code, 0u);
  }
}

// The first version of each record's last field on the wire.
const std::map<std::string, uint64_t> kLastFieldFirstVersion = {
    {"LabelConstraints", 1}, {"BlockStats", 3}, {"DiskExtent", 1}, {"SizeRange", 1}, {"SizeInfo", 1},
    {"Version", 1}, {"VersionInformation", 4}, {"MountPoint", 1}, {"PreferredDiskSpace", 3},
    {"FileSystemInformation", 1}, {"FileSystem", 1}, {"Volume", 6}, {"SubDisk", 3}, {"Disk", 5}, {"Space", 6},
    {"DiskGroup", 1}, {"OperatingSystem", 2}, {"Computer", 1}, {"View", 1}, {"Checkpoint", 1},
    {"SearchResult", 1}, {"DeleteVolumeContext", 1}, {"ClearDiskContext", 5}, {"ChangeDiskContext", 2},
    {"ConvertDiskContext", 1}, {"MigrateDisksContext", 1}, {"ConfigureOperatingSystemContext", 1},
    {"CopyDiskContext", 1}, {"OpenLocalComputerContext", 4}, {"CloseComputerContext", 4},
    {"CheckFileSystemContext", 4}, {"DefragFileSystemContext", 4}, {"CreateVolumeContext", 5},
    {"ChangeVolumeContext", 5}, {"CopyVolumeContext", 5}, {"MoveVolumeContext", 5}, {"FormatVolumeContext", 5},
    {"AddMirrorContext", 5}, {"MergeVolumesContext", 5}, {"BreakMirrorContext", 4}, {"RemoveMirrorContext", 4},
    {"SplitVolumeContext", 4}, {"RepairRaidColumnContext", 5}, {"CreateVolumeAnalysis", 5},
    {"ChangeVolumeAnalysis", 5}, {"CopyVolumeAnalysis", 5}, {"MoveVolumeAnalysis", 5}, {"FormatVolumeAnalysis", 5},
    {"AddMirrorAnalysis", 5}, {"BreakMirrorAnalysis", 5}, {"RemoveMirrorAnalysis", 5}, {"SplitVolumeAnalysis", 5},
    {"MergeVolumesAnalysis", 5}, {"RepairRaidColumnAnalysis", 5}, {"CopyDiskAnalysis", 5},
    {"DeleteVolumeAnalysis", 1}, {"ConvertDiskAnalysis", 1}, {"MigrateDisksAnalysis", 1},
    {"ConfigureOperatingSystemAnalysis", 1}, {"ClearDiskAnalysis", 5}, {"CloseComputerAnalysis", 4},
    {"OpenLocalComputerAnalysis", 4},
};

TEST(PacketRecords, AMissingLastFieldIsToleratedBelowItsFirstVersionAndRefusedFromIt) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    auto first = kLastFieldFirstVersion.find(c.name);
    ASSERT_NE(first, kLastFieldFirstVersion.end());
    // The record's element without its last field and without a version of
    // its own: the reader's version is the one in force.
    const Bytes packet = Edited(c.save(), c.body, [](xml_parser::tag& t) {
      ASSERT_FALSE(t.children.empty());
      RemoveChild(t, t.children.size() - 1);
      t.attributes.erase("version");
    });
    uint32_t code = 1;
    c.reload(packet, first->second - 1, code);
    EXPECT_EQ(code, 0u) << "at version " << first->second - 1;
    c.reload(packet, first->second, code);
    EXPECT_EQ(code, 0x9C0002u) << "at version " << first->second;
  }
}

// Records the component only reads, from packets written by hand; the same
// trees in the binary form read the same.
TEST(PacketRecords, LoaderOnlyRecordsReadFromHandMadePackets) {
  const std::string guid = "10000001-0001-4000-0708-090A0B0C0D0E";
  const Bytes identifier = Fixture(
      "<arg version=\"5\"><ID>" + guid + "</ID><ArchiveUri>smb://host/share/a.tib</ArchiveUri><SliceID>" + guid +
      "</SliceID><LoginCredentials><UserName>" + xml_parser::ToUtf8Text(EncodeCredentialText(u"backup")) +
      "</UserName><Password>" + xml_parser::ToUtf8Text(EncodeCredentialText(u"s3cr\u00E9t")) +
      "</Password></LoginCredentials></arg>");
  const Bytes restoreAbsent =
      Fixture("<arg><UseQuillmend><optional><is_init>0</is_init></optional></UseQuillmend></arg>");
  const Bytes restoreFalse =
      Fixture("<arg><UseQuillmend><optional><is_init>1</is_init><value>0</value></optional></UseQuillmend></arg>");
  const Bytes fill = Fixture("<arg version=\"5\"><Blob></Blob></arg>");
  const Bytes search = Fixture(
      "<arg version=\"5\"><Pattern>SGVsbG8=</Pattern><CodePage><optional><is_init>1</is_init><value>1252</value>"
      "</optional></CodePage><IgnoreCase><optional><is_init>1</is_init><value>1</value></optional></IgnoreCase>"
      "<SearchAtSectorOffset><optional><is_init>0</is_init></optional></SearchAtSectorOffset></arg>");
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto form = [binary](const Bytes& text) { return binary ? ToBinary(text) : text; };
    ComputerIdentifier id;
    ASSERT_EQ(LoadAsElement(form(identifier), id), 0u);
    EXPECT_EQ(id.ID, G(1));
    EXPECT_EQ(id.SliceID, G(1));
    EXPECT_EQ(id.ArchiveUri, u"smb://host/share/a.tib");
    EXPECT_EQ(id.LoginCredentials.userName, u"backup");
    EXPECT_EQ(id.LoginCredentials.password, u"s3cr\u00E9t");

    RestoreOptions options;
    options.UseQuillmend = Opt(true);
    ASSERT_EQ(LoadAsElement(form(restoreAbsent), options), 0u);
    EXPECT_FALSE(options.UseQuillmend.IsInit);
    ASSERT_EQ(LoadAsElement(form(restoreFalse), options), 0u);
    EXPECT_TRUE(options.UseQuillmend.IsInit);
    EXPECT_FALSE(options.UseQuillmend.Value);

    FillPattern pattern;
    pattern.Blob = {1};
    ASSERT_EQ(LoadAsElement(form(fill), pattern), 0u);
    EXPECT_TRUE(pattern.Blob.empty());

    SearchRequest request;
    ASSERT_EQ(LoadAsElement(form(search), request), 0u);
    EXPECT_EQ(std::string(request.Pattern.begin(), request.Pattern.end()), "Hello");
    EXPECT_EQ(request.CodePage.Value, 1252u);
    EXPECT_TRUE(request.IgnoreCase.IsInit && request.IgnoreCase.Value);
    EXPECT_FALSE(request.SearchAtSectorOffset.IsInit);
  }
}

// The archive computer a view is opened for travels only when the view
// names one: a view without it writes its nine fields, and a packet without
// it leaves the reader's own.
TEST(PacketRecords, AViewCarriesTheArchiveComputerItNames) {
  View named = SampleView();
  named.SourceComputerID = G(7);
  const Bytes packet = SaveAsElement(named);
  const std::string text(packet.begin(), packet.end());
  EXPECT_NE(text.find("<SourceComputerID>" + G(7).ToString() + "</SourceComputerID>"), std::string::npos) << text;
  View read;
  ASSERT_EQ(LoadAsElement(packet, read, 5), 0u);
  EXPECT_EQ(read.SourceComputerID, G(7));
  EXPECT_EQ(read.ID, named.ID);

  const Bytes plain = SaveAsElement(SampleView());
  EXPECT_EQ(std::string(plain.begin(), plain.end()).find("SourceComputerID"), std::string::npos);
  View kept;
  kept.SourceComputerID = G(9);
  ASSERT_EQ(LoadAsElement(plain, kept, 5), 0u) << "no reader requires it";
  EXPECT_EQ(kept.SourceComputerID, G(9));
}

TEST(PacketRecords, AViewReadKeepsWhatThePacketDoesNotCarry) {
  View view;
  view.SourceComputerID = G(9);
  ASSERT_EQ(LoadAsElement(SaveAsElement(SampleView()), view), 0u);
  EXPECT_EQ(view.SourceComputerID, G(9));
  EXPECT_EQ(view.LoginCredentials.password, u"Pa55-w0rd-zq");
  EXPECT_EQ(view.CryptoInformation, SampleView().CryptoInformation);
}

// A file system's saved error whose reason names a parameter "x,y": read
// back, the record keeps the outer error alone, and what it holds writes
// again and reads the same (the reason's comma-joined names would list a
// parameter it holds no value for).
TEST(PacketRecords, AFileSystemErrorReadsBackOnlyAsAChainThatWritesAgain) {
  const Common::Error outer = Common::Error::ErrorA(0x1234, 0x9C0002, "broken");
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> saved(Common::SerializeErrorChain(outer, length));
  ASSERT_TRUE(saved);
  const std::string good = Base64EncodeString(saved.get(), length);
  Bytes chain(saved.get(), saved.get() + length);
  const uint8_t reason[] = {0x03, 0x00, 0x9C, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 'i', 'n', 0,
                            'x',  ',',  'y',  0,    'A', 'v', 0, 0};
  chain.insert(chain.end(), std::begin(reason), std::end(reason));
  const std::string hostile = Base64EncodeString(chain.data(), chain.size());

  FileSystem sample = SampleFileSystem();
  sample.Error = outer;
  std::string text = Text(SaveAsElement(sample));
  const size_t at = text.find(good);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, good.size(), hostile);
  const Bytes packet(text.begin(), text.end());

  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    FileSystem loaded;
    ASSERT_EQ(LoadAsElement(binary ? ToBinary(packet) : packet, loaded), 0u);
    ASSERT_TRUE(loaded.Error.IsInit);
    EXPECT_EQ(loaded.Error.Value.Code(), 0x9C0002u);
    EXPECT_EQ(loaded.Error.Value.Text(), u"broken");
    EXPECT_TRUE(loaded.Error.Value.Reason().Empty());
    const Bytes again = SaveAsElement(loaded);
    EXPECT_EQ(Text(again), Text(SaveAsElement(sample)));
    FileSystem twice;
    ASSERT_EQ(LoadAsElement(again, twice), 0u);
    EXPECT_EQ(Text(SaveAsElement(twice)), Text(again));
  }
}

}  // namespace
