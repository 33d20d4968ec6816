// The detection's reading of MountedDevices: name and record forms, the
// lookups by name, data, signature and volume GUID with their fallbacks,
// the path a record gives, and the key read from hives merged by
// hivexregedit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "boot/detect/mounted_devices.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/system_hive.h"
#include "boot/qir/os_detection.h"
#include "boot/registry/engine_reg_key.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/registry/hive_test_support.h"

namespace {

using qir::MountedNameKind;

// The bytes are in stored order, where the first three fields are little-endian: 3d 2c 1b 0a reads
// as 0A1B2C3D, 5f 4e as 4E5F and 71 40 as 4071. The last eight bytes read in the order they stand.
const uint8_t kGuid[16] = {0x3d, 0x2c, 0x1b, 0x0a, 0x5f, 0x4e, 0x71, 0x40,
                           0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
const std::u16string kGuidText = u"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// Widens byte by byte, which is right for the ASCII names used here and would not decode UTF-8.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Names are matched without regard to case but need their exact shape, while records must match in
// every byte and in length. The Make functions are checked against the Parse functions or against
// literal bytes.
TEST(MountedDeviceNames, TheDetectionReadsNamesLooselyAndRecordsExactly) {
  struct LetterCase {
    std::u16string name;
    bool parsed;
    char letter;
  };
  // The prefix may be in any case and the letter comes back in upper case, so e gives E; a digit
  // is taken as well. Two of the refused names have the same 14 units as a good one, so length
  // alone does not decide. On refusal the letter keeps its 0.
  for (const LetterCase& c : {LetterCase{u"\\DosDevices\\C:", true, 'C'}, LetterCase{u"\\DosDevices\\e:", true, 'E'},
                              LetterCase{u"\\DOSDEVICES\\C:", true, 'C'}, LetterCase{u"\\DosDevices\\1:", true, '1'},
                              LetterCase{u"\\DosDevices\\CC", false, 0}, LetterCase{u"\\DosDevices\\C", false, 0},
                              LetterCase{u"\\DosDevice\\C:X", false, 0}}) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    char letter = 0;
    EXPECT_EQ(qir::ParseDosDeviceName(c.name, letter), c.parsed);
    EXPECT_EQ(letter, c.letter);
  }
  struct GuidCase {
    std::u16string name;
    bool volume;
    bool hash;
  };
  std::u16string lower = kGuidText;
  // Only A to F move, by the 32 between the ASCII cases; digits and dashes stay as they are.
  for (char16_t& unit : lower) unit = unit >= u'A' && unit <= u'F' ? static_cast<char16_t>(unit + 32) : unit;
  // Each name is given to both parsers, so a volume name must also fail as a hash name and the
  // other way round. The name with two closing braces is as long as a correct hash name but lacks
  // the opening one. A trailing backslash, as volume paths have, is refused.
  for (const GuidCase& c : {GuidCase{u"\\??\\Volume{" + kGuidText + u"}", true, false},
                            GuidCase{u"\\??\\volume{" + lower + u"}", true, false},
                            GuidCase{u"\\??\\Volume(" + kGuidText + u")", false, false},
                            GuidCase{u"#{" + kGuidText + u"}", false, true}, GuidCase{u"#" + kGuidText + u"}}", false, false},
                            GuidCase{u"\\??\\Volume{" + kGuidText + u"}\\", false, false}}) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    uint8_t guid[16] = {};
    EXPECT_EQ(qir::ParseVolumeName(c.name, guid), c.volume);
    uint8_t hashed[16] = {};
    EXPECT_EQ(qir::ParseHashName(c.name, hashed), c.hash);
    // The GUID is compared only where parsing should succeed, and must come back in stored byte
    // order whatever the case of the text.
    if (c.volume) EXPECT_EQ(std::memcmp(guid, kGuid, 16), 0);
    if (c.hash) EXPECT_EQ(std::memcmp(hashed, kGuid, 16), 0);
  }
  EXPECT_EQ(qir::MakeVolumeName(kGuid), u"\\??\\Volume{" + kGuidText + u"}");
  EXPECT_EQ(qir::MakeHashName(kGuid), u"#{" + kGuidText + u"}");
  const uint8_t zero[16] = {};
  std::set<std::u16string> fresh;
  // Four calls with the same input must give four different names, and the loop below shows that
  // each of them still parses as a hash name.
  for (int i = 0; i < 4; ++i) fresh.insert(qir::MakeHashName(zero));
  EXPECT_EQ(fresh.size(), 4u);
  for (const std::u16string& name : fresh) {
    uint8_t guid[16];
    EXPECT_TRUE(qir::ParseHashName(name, guid));
  }

  // 305419896 is 0x12345678, stored little-endian as 78 56 34 12, followed by the byte offset
  // 0x100000 in eight bytes. The length 12 has to be given because the text contains zero bytes.
  EXPECT_EQ(qir::MakeSignatureRecord(305419896, 0x100000, 0), std::string("\x78\x56\x34\x12\x00\x00\x10\x00\x00\x00\x00\x00", 12));
  std::string dmio = qir::MakeDmioRecord(kGuid);
  uint8_t guid[16];
  ASSERT_TRUE(qir::ParseDmioRecord(dmio, guid));
  EXPECT_EQ(std::memcmp(guid, kGuid, 16), 0);
  // One altered byte, or one byte too many at the end, is enough for the record to be refused.
  dmio[7] = ';';
  EXPECT_FALSE(qir::ParseDmioRecord(dmio, guid));
  EXPECT_FALSE(qir::ParseDmioRecord(qir::MakeDmioRecord(kGuid) + "x", guid));
}

// Each lookup takes the kind of name that is wanted, but a record of another kind is returned when
// no better one matches. The path is then made from the record that was found, so it may be of the
// other kind too.
TEST(MountedDeviceLookups, RecordsGiveTheWantedKindOrTheirFallback) {
  const std::string gpt = qir::MakeDmioRecord(kGuid);
  // Signature records hold the partition's start in bytes, hence sector times 512: 2048 becomes
  // 1048576.
  const std::string mbr = qir::MakeSignatureRecord(0x12345678, 2048 * 512, 0);
  const std::string volumeOnly = qir::MakeSignatureRecord(0x12345678, 8192 * 512, 0);
  const std::string twice = qir::MakeSignatureRecord(0x12345678, 16384 * 512, 0);
  uint8_t other[16];
  std::memcpy(other, kGuid, 16);
  // Differs from kGuid in the last byte only, so a lookup that compared just part of the GUID
  // would confuse the two.
  other[15] = 0x01;
  // The order of this list is part of the test: K: stands before L: with the same data, and L: is
  // at index 5. The last entry shares that data but has none of the known name forms.
  const qir::MountedDeviceList list = {
      {u"\\??\\Volume{" + kGuidText + u"}", gpt},
      {u"\\DosDevices\\G:", gpt},
      {u"\\DosDevices\\C:", mbr},
      {qir::MakeVolumeName(other), volumeOnly},
      {u"\\DosDevices\\K:", twice},
      {u"\\dosdevices\\L:", twice},
      {u"SomethingElse", twice},
  };
  // The marker text keeps a lookup that found nothing apart from a record that was found but gives
  // no path.
  const auto path = [&](qir::MountedDeviceList::const_iterator found, MountedNameKind kind) {
    return found == list.end() ? std::u16string(u"<none>") : qir::GetMountPathOfRecord(*found, kind);
  };
  // A GPT partition with a letter and a volume record.
  EXPECT_EQ(path(qir::FindMountedDeviceByVolumeGuid(list, kGuid, MountedNameKind::DriveLetter),
                 MountedNameKind::DriveLetter),
            qir::MakeDriveRootPath('G'));
  EXPECT_EQ(path(qir::FindMountedDeviceByVolumeGuid(list, kGuid, MountedNameKind::Volume), MountedNameKind::Volume),
            qir::MakeVolumeGuidPath(kGuid));
  // A partition whose only record is a volume name: the fallback record.
  EXPECT_EQ(path(qir::FindMountedDeviceBySignature(list, 0x12345678, 8192 * 512, MountedNameKind::DriveLetter),
                 MountedNameKind::DriveLetter),
            qir::MakeVolumeGuidPath(other));
  // A letter with MBR data asked for a volume: its own drive root.
  EXPECT_EQ(path(qir::FindMountedDeviceBySignature(list, 0x12345678, 2048 * 512, MountedNameKind::Volume),
                 MountedNameKind::Volume),
            qir::MakeDriveRootPath('C'));
  // Two letters with one record: the first in the key's order.
  EXPECT_EQ(path(qir::FindMountedDeviceBySignature(list, 0x12345678, 16384 * 512, MountedNameKind::DriveLetter),
                 MountedNameKind::DriveLetter),
            qir::MakeDriveRootPath('K'));
  // Nothing to find.
  EXPECT_EQ(qir::FindMountedDeviceBySignature(list, 0x12345678, 4096 * 512, MountedNameKind::Any), list.end());
  EXPECT_EQ(qir::FindMountedDeviceByData(list, "", list.begin(), MountedNameKind::Any), list.end());
  EXPECT_EQ(qir::FindMountedDeviceByName(list, u""), list.end());
  // Names are compared without regard to case, the letter included: the stored name has a
  // lower-case prefix and an upper-case L, the wanted one the reverse.
  EXPECT_EQ(qir::FindMountedDeviceByName(list, u"\\DOSDEVICES\\l:"), std::next(list.begin(), 5));
  // A record of no name form and unknown data gives no path.
  EXPECT_EQ(qir::GetMountPathOfRecord({u"SomethingElse", twice}, MountedNameKind::Any), u"");
}

// The partition's own data picks the lookup: by GUID on a GPT disk, by disk signature and start on
// an MBR disk.
TEST(MountedDevicePartitions, APartitionGetsThePathItsRecordsGive) {
  uint8_t otherGuid[16];
  std::memcpy(otherGuid, kGuid, 16);
  otherGuid[0] = 0x99;
  const qir::MountedDeviceList list = {
      {u"\\DosDevices\\G:", qir::MakeDmioRecord(kGuid)},
      {qir::MakeVolumeName(kGuid), qir::MakeDmioRecord(kGuid)},
      {u"\\DosDevices\\C:", qir::MakeSignatureRecord(0x12345678, 2048 * 512, 0)},
      {qir::MakeVolumeName(otherGuid), qir::MakeSignatureRecord(0x12345678, 8192 * 512, 0)},
  };
  uint8_t unknown[16];
  std::memcpy(unknown, kGuid, 16);
  // A GUID that no record in the list has.
  unknown[15] = 0x00;
  // As the labels below show, scheme 2 is an MBR disk and 8 a GPT disk. `start` is in sectors,
  // while the records hold bytes.
  struct Case {
    const char* what;
    uint32_t scheme;
    uint64_t start;
    const uint8_t* guid;
    MountedNameKind kind;
    std::u16string path;
  };
  // Without any record a GPT partition still gets a volume path made from its own GUID, but an MBR
  // partition gets none. The MBR cases carry kGuid as well, so a lookup by GUID there would
  // wrongly give G:. The last case would match records under either scheme, yet its scheme gives
  // no path.
  for (const Case& c : {
           Case{"GPT, letter wanted", 8, 2048, kGuid, MountedNameKind::DriveLetter, qir::MakeDriveRootPath('G')},
           Case{"GPT, volume wanted", 8, 2048, kGuid, MountedNameKind::Volume, qir::MakeVolumeGuidPath(kGuid)},
           Case{"GPT without records", 8, 2048, unknown, MountedNameKind::DriveLetter, qir::MakeVolumeGuidPath(unknown)},
           Case{"MBR with a letter", 2, 2048, kGuid, MountedNameKind::DriveLetter, qir::MakeDriveRootPath('C')},
           Case{"MBR, volume only", 2, 8192, kGuid, MountedNameKind::DriveLetter, qir::MakeVolumeGuidPath(otherGuid)},
           Case{"MBR without records", 2, 4096, kGuid, MountedNameKind::DriveLetter, u""},
           Case{"another scheme", 1, 2048, kGuid, MountedNameKind::Any, u""},
       }) {
    SCOPED_TRACE(c.what);
    auto plan = std::make_shared<TestBoot::FakeComputerPlan>();
    TestBoot::FakeDiskPlan disk;
    disk.scheme = c.scheme;
    disk.ntSignature = 0x12345678;
    TestBoot::FakePartitionPlan partition;
    partition.start = c.start;
    partition.partitionGuid = Common::Guid::FromBytes(c.guid);
    disk.partitions.push_back(partition);
    plan->disks.push_back(disk);
    // The two zeros pick the plan's first disk and that disk's first partition, the only one there
    // is.
    const TestBoot::FakePartition fake(plan, 0, 0);
    EXPECT_EQ(qir::GetMountPathOfPartition(list, fake, c.kind), c.path);
  }
}

// The result follows the disks and then the partitions of each disk, not the order of the records.
TEST(MountedDevicePartitions, TheComputersPartitionsWithAPathInWalkOrder) {
  const qir::MountedDeviceList records = {
      {u"\\DosDevices\\C:", qir::MakeSignatureRecord(0x12345678, 2048 * 512, 0)},
      {u"\\DosDevices\\E:", qir::MakeDmioRecord(kGuid)},
  };
  auto plan = std::make_shared<TestBoot::FakeComputerPlan>();
  TestBoot::FakeDiskPlan mbr;
  mbr.scheme = 2;
  mbr.ntSignature = 0x12345678;
  // Only the start at 2048 has a record; the partition at 8192 is there to be left out.
  for (const uint64_t start : {2048, 8192}) {
    TestBoot::FakePartitionPlan partition;
    partition.start = start;
    mbr.partitions.push_back(partition);
  }
  TestBoot::FakeDiskPlan gpt;
  gpt.scheme = 8;
  const uint8_t unknown[16] = {1};
  // The GUID without a record comes first, so its volume path has to appear before E:. Both
  // partitions start at 2048, which does no harm because GPT partitions are matched by GUID.
  for (const uint8_t* guid : {unknown, kGuid}) {
    TestBoot::FakePartitionPlan partition;
    partition.start = 2048;
    partition.partitionGuid = Common::Guid::FromBytes(guid);
    gpt.partitions.push_back(partition);
  }
  TestBoot::FakeDiskPlan apple;
  apple.scheme = 4;
  apple.partitions.push_back(TestBoot::FakePartitionPlan());
  // The Apple disk is put first, so the walk has to go on past a disk that gives nothing.
  plan->disks = {apple, mbr, gpt};
  std::vector<std::u16string> points;
  for (const auto& mounted : qir::ListMountedPartitions(records, TestBoot::MakeFakeComputer(plan)))
    points.push_back(mounted->GetMountName());
  // The MBR partition without a record is left out; the GPT one gets its
  // own volume path; the Apple disk gives nothing.
  EXPECT_EQ(points, (std::vector<std::u16string>{qir::MakeDriveRootPath('C'), qir::MakeVolumeGuidPath(unknown),
                                                 qir::MakeDriveRootPath('E')}));
  // A computer without disks gives an empty list.
  EXPECT_TRUE(qir::ListMountedPartitions(records, TestBoot::MakeFakeComputer(
                                                      std::make_shared<TestBoot::FakeComputerPlan>()))
                  .empty());
}

// Gives each test a real SYSTEM hive in a temporary folder, opened through the same raw hive
// reader that the detection code offers.
class MountedDevicesHive : public ::testing::Test {
 protected:
  // The hive's root key, the hive merged from `regText`.
  std::unique_ptr<Fdisk::RegKey> Root(const std::string& regText) {
    const std::string hive = dir_ / "SYSTEM";
    // Each call starts again from a minimal hive, so values merged for an earlier case cannot show
    // up in a later one. In the loops below the previous key is gone before its file and directory
    // object are replaced.
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
    HiveTest::Merge(hive, regText, dir_);
    directory_.reset(new HiveTest::HostDirectory(dir_.Path()));
    return qir::OpenRawHive(directory_.get(), u"SYSTEM", true);
  }
  TestSupport::TempDir dir_{"corvane-mounted-devices"};
  // Kept as a member so that the folder object stays alive while a test uses the key that Root()
  // returned.
  std::unique_ptr<HiveTest::HostDirectory> directory_;
};

TEST_F(MountedDevicesHive, OnlyBinaryValuesAreListedInTheKeysOrder) {
  struct Case {
    std::string reg;
    bool found;
    size_t count;
  };
  // The first case lists two of three values, since the dword is passed over. Finding no binary
  // value gives false whether the key is there without one or is absent altogether.
  for (const Case& c :
       {Case{"[\\MountedDevices]\n\"\\\\DosDevices\\\\D:\"=hex:01,02\n\"\\\\DosDevices\\\\C:\"=hex:03\n"
             "\"\\\\DosDevices\\\\E:\"=dword:00000001\n",
             true, 2},
        Case{"[\\MountedDevices]\n\"\\\\DosDevices\\\\E:\"=dword:00000001\n\"Text\"=\"C:\"\n", false, 0},
        Case{"[\\Select]\n\"Current\"=dword:00000001\n", false, 0}}) {
    SCOPED_TRACE(c.reg);
    const std::unique_ptr<Fdisk::RegKey> root = Root(c.reg);
    ASSERT_TRUE(root);
    qir::MountedDeviceList list;
    EXPECT_EQ(qir::ReadMountedDevices(list, *root), c.found);
    EXPECT_EQ(list.size(), c.count);
    // D: was written before C: and must stay first, so the list is not sorted by name. The length
    // given with the data keeps the comparison to exactly two bytes.
    if (c.count == 2) {
      EXPECT_EQ(list.front().data, std::string("\x01\x02", 2));
      EXPECT_EQ(list.back().name, Wide("\\DosDevices\\C:"));
    }
  }
}

}  // namespace

namespace {

// The same hives, read for the control set and the value kinds.
using SystemHiveAccess = MountedDevicesHive;

// The number in Select\Current is turned into the name of a key, and a failure at each step has
// its own code.
TEST_F(SystemHiveAccess, TheCurrentControlSetAndWhatIsMissing) {
  struct Case {
    std::string reg;
    uint32_t code;
    std::u16string opened;
  };
  // The number is padded to at least three digits: 2 gives ControlSet002, while 0x3e8 is 1000 and
  // gives ControlSet1000. With Current at 3 and only ControlSet002 present the result is a missing
  // key, not the set that exists. A text value is refused even though it reads "1".
  for (const Case& c : {
           Case{"[\\Select]\n\"Current\"=dword:00000002\n\n[\\ControlSet002]\n\"Mark\"=dword:00000002\n", 0,
                u"ControlSet002"},
           Case{"[\\Select]\n\"Current\"=dword:000003e8\n\n[\\ControlSet1000]\n\"Mark\"=dword:00000001\n", 0,
                u"ControlSet1000"},
           Case{"[\\Select]\n\"Current\"=dword:00000003\n\n[\\ControlSet002]\n", qir::kRegistryKeyMissing, u""},
           Case{"[\\Select]\n\"Current\"=\"1\"\n", qir::kRegistryValueKindWrong, u""},
           Case{"[\\Other]\n\"Current\"=dword:00000001\n", qir::kRegistryKeyMissing, u""},
           Case{"[\\Select]\n\"Default\"=dword:00000001\n", qir::kRegistryValueMissing, u""},
       }) {
    SCOPED_TRACE(c.reg);
    const std::unique_ptr<Fdisk::RegKey> root = Root(c.reg);
    ASSERT_TRUE(root);
    std::unique_ptr<Fdisk::RegKey> set;
    const Common::Error opened = qir::OpenCurrentControlSet(*root, set);
    EXPECT_EQ(opened.Code(), c.code);
    // The key is handed out on success only; after an error it stays null.
    EXPECT_EQ(static_cast<bool>(set), c.code == 0);
    if (set) {
      EXPECT_EQ(set->GetName(), c.opened);
    }
  }
  // A null directory or a null name gives no key instead of a crash.
  EXPECT_FALSE(qir::OpenRawHive(nullptr, u"SYSTEM", true));
  EXPECT_FALSE(qir::OpenRawHive(directory_.get(), nullptr, true));
}

TEST_F(SystemHiveAccess, KindsAreCheckedAsWanted) {
  // The hex forms are registry kinds given as raw bytes: hex(2) is an expandable string and hex(7)
  // a multi-string, both in UTF-16LE.
  const std::unique_ptr<Fdisk::RegKey> root =
      Root("[\\Kinds]\n\"Sz\"=\"text\"\n\"Esz\"=hex(2):41,00,00,00\n\"Msz\"=hex(7):41,00,00,00,00,00\n"
           "\"Dw\"=dword:00000007\n");
  ASSERT_TRUE(root);
  struct Case {
    const char16_t* name;
    uint32_t wanted;
    uint32_t code;
  };
  // All three string kinds pass where a string is wanted, but a string never passes for a dword,
  // nor a dword for a string.
  for (const Case& c : {Case{u"Sz", qir::kKindString, 0}, Case{u"Esz", qir::kKindString, 0},
                        Case{u"Msz", qir::kKindString, 0}, Case{u"Dw", qir::kKindString, qir::kRegistryValueKindWrong},
                        Case{u"Dw", qir::kKindDword, 0}, Case{u"Sz", qir::kKindDword, qir::kRegistryValueKindWrong},
                        Case{u"Esz", qir::kKindDword, qir::kRegistryValueKindWrong},
                        Case{u"None", qir::kKindDword, qir::kRegistryValueMissing}}) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    std::unique_ptr<Fdisk::RegKey> subkey;
    std::unique_ptr<Fdisk::RegValue> value;
    // Opening succeeds even for the value that does not exist; its absence comes out only when the
    // value is read and its kind checked.
    ASSERT_EQ(qir::OpenRegistryValue(*root, u"Kinds", c.name, subkey, value).Code(), 0u);
    EXPECT_EQ(qir::CheckRegistryValueKind(*value, value->Read(), c.wanted).Code(), c.code);
  }
  // 99 is a marker: the call that fails below must leave the caller's number untouched.
  uint32_t number = 99;
  EXPECT_EQ(qir::ReadRegistryDwordAt(*root, u"Kinds", u"Dw", number).Code(), 0u);
  EXPECT_EQ(number, 7u);
  number = 99;
  EXPECT_EQ(qir::ReadRegistryDwordAt(*root, u"Kinds", u"Sz", number).Code(), qir::kRegistryValueKindWrong);
  EXPECT_EQ(number, 99u);
  // A missing key is reported by its own code, different from that of a missing value.
  EXPECT_EQ(qir::ReadRegistryDwordAt(*root, u"Missing", u"Dw", number).Code(), qir::kRegistryKeyMissing);
}

TEST(SystemHiveDirectory, TheConfigurationFolderOrNone) {
  TestSupport::TempDir dir("corvane-config-dir");
  // EMPTY exists but has no SYSTEM32/CONFIG below it, which sets it apart from WINNT, a folder
  // that is not there at all.
  ASSERT_EQ(TestSupport::RunProgram({"mkdir", "-p", dir / "WINDOWS/SYSTEM32/CONFIG", dir / "EMPTY"}).status, 0);
  // A host folder tree whose names may hold a backslash between parts.
  class Tree : public HiveTest::HostDirectory {
   public:
    explicit Tree(const std::string& path) : HostDirectory(path), path_(path) {}
    // Turns a name of several parts, such as one with a backslash between two folders, into a host
    // path in one step. The cast keeps only ASCII names intact.
    rio_dir* OpenDirectory(const char16_t* name) override {
      std::string sub;
      for (const char16_t* p = name; *p; ++p) sub += *p == u'\\' ? '/' : static_cast<char>(*p);
      struct stat st;
      const std::string path = path_ + "/" + sub;
      // A missing path and a path that is not a folder both give null. What is returned is a Tree
      // again, so names with backslashes work at the next level too.
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
      return new Tree(path);
    }

   private:
    std::string path_;
  };
  Tree root(dir.Path());
  // Only the folder with the configuration path below it is opened; an empty folder, an absent one
  // and a null name each give null.
  EXPECT_TRUE(qir::OpenConfigDirectory(root, u"WINDOWS"));
  EXPECT_FALSE(qir::OpenConfigDirectory(root, u"EMPTY"));
  EXPECT_FALSE(qir::OpenConfigDirectory(root, u"WINNT"));
  EXPECT_FALSE(qir::OpenConfigDirectory(root, nullptr));
}

}  // namespace
