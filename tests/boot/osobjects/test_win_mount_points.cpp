// Drive letters of a Windows installation: the MountedDevices records of
// portions on sfdisk-made MBR and GPT images, the reader over SYSTEM hives
// merged by hivexregedit (checked against hivexget's reading of the key),
// and the setter's single-letter writes read back by hivexget.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/osobjects/offline_os_registry.h"
#include "boot/osobjects/registry_access.h"
#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/win_mount_points.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "tests/boot/osobjects/letter_disks.h"
#include "tests/boot/osobjects/mounted_devices.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_digest.h"

namespace {

using Fdisk::MountPoint;
using Fdisk::WiseObject;
using Fdisk::WinRegistry::Record;
using MountedDevicesTest::DmioRecord;
using MountedDevicesTest::Letter;
using MountedDevicesTest::RegValue;
using MountedDevicesTest::SignatureRecord;

using MountedDevicesTest::kGptFirst;
using MountedDevicesTest::kGptSecond;
using MountedDevicesTest::kMbrSignature;

// Takes ints so that byte lists can be written without a cast on each element.
Record RecordOf(std::initializer_list<int> bytes) {
  Record out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Gives the little-endian UTF-16 bytes of ASCII text, without a terminator: "A" becomes 41 00. The
// device texts used here come out at 52 and 30 bytes, which is neither the 12 nor the 24 of the
// two record forms.
Record Utf16Bytes(const std::string& text) {
  Record out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The binary values of MountedDevices as hivexget prints them.
std::map<std::string, Record> HivexgetValues(const std::string& hive) {
  // An outside tool reads the key, so the expectations do not depend on the hive reader under
  // test.
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, Record> values;
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    // Value lines start with a quoted name; everything else in the output is passed over.
    if (line.size() < 2 || line[0] != '"') continue;
    std::string name;
    size_t i = 1;
    // Undoes the escaping of the name, where a backslash stands before each backslash or quote,
    // and leaves `i` on the closing quote.
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      name += line[i];
    }
    // The search for the colon starts at the equals sign after the name, because a name such as
    // \DosDevices\C: has a colon of its own. A value printed as =dword: is skipped by the next
    // check.
    const size_t colon = line.find(':', line.find('=', i));
    if (line.compare(i + 1, 4, "=hex") != 0 || colon == std::string::npos) continue;
    Record data;
    // Splits the data at the commas, so 3d,2c becomes the bytes 0x3D and 0x2C. A value without
    // data still enters the map with an empty record, which the count in the large-key test relies
    // on.
    std::istringstream bytes(line.substr(colon + 1));
    std::string byte;
    while (std::getline(bytes, byte, ','))
      if (!byte.empty()) data.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    values[name] = data;
  }
  return values;
}

// A change over a host folder holding the hive; the flush does nothing,
// since every write reaches the file at once.
class FolderChange : public Fdisk::RegistryChange {
 public:
  // Writer and reader work through separate directory objects on the same folder. The write limit
  // applies to the writer alone, so reading still works when writes are refused.
  FolderChange(const std::string& folder, uint64_t writeLimit)
      : writer_(WiseObject<rio_dir>(new HiveTest::HostDirectory(folder, nullptr, writeLimit)), true),
        reader_(WiseObject<rio_dir>(new HiveTest::HostDirectory(folder)), false) {}
  Fdisk::WinRegistry::AccessProvider& Writer() override { return writer_; }
  Fdisk::WinRegistry::AccessProvider& Reader() override { return reader_; }
  void Flush() override {}

 private:
  Fdisk::WinRegistry::OfflineAccessProvider writer_;
  Fdisk::WinRegistry::OfflineAccessProvider reader_;
};

class WinMountPoints : public MountedDevicesTest::LetterDisks {
 protected:
  void SetUp() override {
    // The base comes first: it provides `dir_` and the disks whose partitions the tests ask for.
    MountedDevicesTest::LetterDisks::SetUp();
    // Only the path is set here; MakeHive creates the file. Reader and setter are given the folder
    // and not this path, so the hive has to be found by its name.
    hive_ = dir_ / "SYSTEM";
  }
  Fdisk::NamedVars::VarContainer& DiskProperties(const Fdisk::PortionImpl& portion) {
    // Looks at the first extent alone, which is enough for a plain partition lying on one disk.
    const auto extents = portion.GetExtents();
    const WiseObject<Fdisk::DiskImpl> disk =
        local_->FindDiskById(Fdisk::InternalID(extents.begin()->GetDisk())).Lock();
    EXPECT_TRUE(disk);
    // The caller gets a reference into the disk object while the holder here is released on
    // return, so it relies on the computer still holding that disk.
    return disk->GetProperties();
  }
  // A fresh hive holding `regText` (a whole .reg body) or nothing.
  void MakeHive(const std::string& regText) {
    // Replaces the whole file, so a test can call this repeatedly without values left over from
    // the previous body.
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(3));
    if (!regText.empty()) HiveTest::Merge(hive_, regText, dir_);
  }
  WiseObject<Fdisk::MountPointStorage> Read() {
    // A new provider for each call makes the read start from what the file holds now, including
    // what a setter has just written.
    Fdisk::WinRegistry::OfflineAccessProvider provider(WiseObject<rio_dir>(new HiveTest::HostDirectory(dir_.Path())),
                                                       false);
    return Fdisk::ReadWinMountPoints(provider);
  }
  std::set<MountPoint> PointsOf(const Fdisk::MountPointStorage& storage, const Fdisk::PortionImpl& portion,
                                bool* known = nullptr) {
    std::set<MountPoint> points;
    // The answer is kept apart from the set because a portion can be known to the storage and yet
    // have no letters.
    const bool answer = storage.GetMountPoints(portion, points);
    if (known != nullptr) *known = answer;
    return points;
  }
  Fdisk::WinMountPointSetter Setter(uint64_t writeLimit = UINT64_MAX) {
    const std::string folder = dir_.Path();
    // The setter gets a function that opens a new change on demand. Folder and limit are captured
    // by value, since the setter is used after this helper has returned.
    return Fdisk::WinMountPointSetter(
        [folder, writeLimit] { return std::unique_ptr<Fdisk::RegistryChange>(new FolderChange(folder, writeLimit)); });
  }

  std::string hive_;
};

std::set<MountPoint> Points(std::initializer_list<char> letters) {
  std::set<MountPoint> points;
  for (char letter : letters) points.insert(MountPoint(letter));
  return points;
}

TEST(WinMountPointNames, NamesAndRecordsAreToldApartByTheirExactForm) {
  // For a name that is not of the letter form, `letter` is 0.
  struct NameCase {
    std::u16string name;
    bool letterName;
    char letter;
  };
  // The prefix must match in its exact case, while the letter may be of either case and is
  // returned as written. A digit, a missing colon or anything after the colon disqualifies the
  // name. The case built with a length of 14 has as many units as a valid name, with a zero in
  // place of the colon; without the length the literal would end at that zero and repeat the
  // shorter case.
  for (const NameCase& c : {NameCase{u"\\DosDevices\\C:", true, 'C'}, NameCase{u"\\DosDevices\\e:", true, 'e'},
                            NameCase{u"\\DOSDEVICES\\C:", false, 0}, NameCase{u"\\DosDevices\\1:", false, 0},
                            NameCase{u"\\DosDevices\\CC", false, 0}, NameCase{u"\\DosDevices\\C", false, 0},
                            NameCase{u"\\DosDevices\\C:\\", false, 0}, NameCase{u"", false, 0},
                            NameCase{u"\\??\\Volume{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}", false, 0},
                            NameCase{std::u16string(u"\\DosDevices\\C\0", 14), false, 0}}) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(Fdisk::WinRegistry::IsDosDeviceName(c.name), c.letterName);
    EXPECT_EQ(Fdisk::WinRegistry::GetDosDeviceLetter(c.name), c.letter);
  }
  // The letter's case is kept and not raised to a capital.
  EXPECT_EQ(Fdisk::WinRegistry::MakeDosDeviceName('e'), u"\\DosDevices\\e:");

  Record dmio = DmioRecord(kGptFirst);
  // Eight bytes of prefix and sixteen of GUID make 24.
  ASSERT_EQ(dmio.size(), 24u);
  EXPECT_EQ(std::string(dmio.begin(), dmio.begin() + 8), "DMIO:ID:");
  // The GUID's first field is stored little-endian, so 0A1B2C3D appears as 3D 2C 1B 0A.
  EXPECT_EQ(Record(dmio.begin() + 8, dmio.begin() + 12), RecordOf({0x3D, 0x2C, 0x1B, 0x0A}));
  // Same length, but the last prefix byte is a semicolon in place of the colon: all eight prefix
  // bytes have to agree.
  Record lastDiffers = dmio;
  lastDiffers[7] = ';';
  struct DataCase {
    Record data;
    bool signature;
    bool dmioRecord;
  };
  // A signature record is told by its length alone, so twelve bytes of 1 qualify while 11 and 13
  // do not. The other form needs both its length and its prefix.
  for (const DataCase& c : {DataCase{Record(12, 1), true, false}, DataCase{Record(0), false, false},
                            DataCase{Record(11, 1), false, false}, DataCase{Record(13, 1), false, false},
                            DataCase{dmio, false, true}, DataCase{lastDiffers, false, false},
                            DataCase{Record(25, 1), false, false}, DataCase{Utf16Bytes("\\??\\STORAGE#Vol"), false, false}}) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Fdisk::WinRegistry::IsSignatureRecord(c.data), c.signature);
    EXPECT_EQ(Fdisk::WinRegistry::IsDmioRecord(c.data), c.dmioRecord);
  }
}

TEST_F(WinMountPoints, PortionsFormTheirRecordsFromTheDiskSignatureOrTheirGuid) {
  const WiseObject<Fdisk::PortionImpl> first = Mbr(2048);
  const WiseObject<Fdisk::PortionImpl> gpt = Gpt(8192);
  ASSERT_TRUE(first && gpt);
  // The first four bytes are the disk signature 0x12345678 in little-endian order. The other eight
  // are the start in bytes, 2048 * 512 = 1048576 = 0x100000, which puts the 0x10 in the third of
  // them.
  EXPECT_EQ(Fdisk::WinRegistry::DosDeviceRecordFormer(*first),
            RecordOf({0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Fdisk::WinRegistry::DosDeviceRecordFormer(*Mbr(8192)), SignatureRecord(kMbrSignature, 8192ull * 512));
  EXPECT_EQ(Fdisk::WinRegistry::DosDeviceRecordFormer(*gpt), DmioRecord(kGptSecond));

  // The signature text as the disk holds it: another character reads as 0,
  // a leading zero forms the same record but never matches, none forms none.
  Fdisk::NamedVars::VarContainer& disk = DiskProperties(*first);
  // Kept so that the loop's changes to the disk's properties can be undone before the test goes
  // on.
  const std::string held = disk.Get(Fdisk::DiskKeys::kSignature);
  // The property is decimal text: 305419896 is 0x12345678.
  EXPECT_EQ(held, "305419896");
  struct Case {
    const char* text;
    Record record;
    bool matches;
  };
  // "0305419896" shows that forming and matching differ: the number read from it is the same, so
  // the record is equal, but the match still fails. Without a signature the formed record has no
  // bytes at all.
  for (const Case& c : {Case{"305419896", SignatureRecord(kMbrSignature, 2048 * 512), true},
                        Case{"3054x19896", SignatureRecord(0, 2048 * 512), false},
                        Case{"0305419896", SignatureRecord(kMbrSignature, 2048 * 512), false},
                        Case{nullptr, Record(), false}}) {
    SCOPED_TRACE(c.text == nullptr ? "none" : c.text);
    if (c.text == nullptr)
      disk.Erase(Fdisk::DiskKeys::kSignature.name);
    else
      (void)disk.Set(Fdisk::DiskKeys::kSignature, std::string(c.text));
    EXPECT_EQ(Fdisk::WinRegistry::DosDeviceRecordFormer(*first), c.record);
    // The record asked about is the same in each row; only the disk's signature text changes under
    // it.
    EXPECT_EQ(Fdisk::WinMountPointStorage::Matches(SignatureRecord(kMbrSignature, 2048 * 512), *first), c.matches);
  }
  (void)disk.Set(Fdisk::DiskKeys::kSignature, held);
  // A GPT match looks at the GUID only; an MBR record never matches it.
  Record otherPrefix = DmioRecord(kGptSecond);
  // IsDmioRecord would refuse this record for its prefix, yet the match below still succeeds on
  // the GUID.
  otherPrefix[0] = 'X';
  EXPECT_TRUE(Fdisk::WinMountPointStorage::Matches(otherPrefix, *gpt));
  EXPECT_FALSE(Fdisk::WinMountPointStorage::Matches(DmioRecord(kGptFirst), *gpt));
  EXPECT_FALSE(Fdisk::WinMountPointStorage::Matches(SignatureRecord(kMbrSignature, 8192ull * 512), *gpt));
}

TEST_F(WinMountPoints, TheReaderTiesEachLetterToThePortionItsRecordNames) {
  // C: names the first MBR partition; G: and h: both name the first GPT partition. The second GPT
  // partition appears only under volume and # names, which give no letter. E: holds a device text
  // that is no record, and F: is a number and not binary data.
  MakeHive("[\\MountedDevices]\n" + RegValue(Letter('C'), SignatureRecord(kMbrSignature, 2048 * 512)) +
           RegValue(Letter('E'), Utf16Bytes("\\??\\STORAGE#RemovableMedia")) +
           RegValue(Letter('G'), DmioRecord(kGptFirst)) + RegValue(Letter('h'), DmioRecord(kGptFirst)) +
           RegValue("\\??\\Volume{" + std::string(kGptSecond) + "}", DmioRecord(kGptSecond)) +
           RegValue("#{" + std::string(kGptSecond) + "}", DmioRecord(kGptSecond)) + "\"\\\\DosDevices\\\\F:\"=dword:00000001\n");
  const WiseObject<Fdisk::MountPointStorage> storage = Read();
  ASSERT_TRUE(storage);

  // What hivexget reads of the key, placed on the portions by record.
  std::map<Fdisk::PortionImpl*, std::set<MountPoint>> expected;
  std::set<MountPoint> reserved;
  // The vector keeps the portions alive while `expected` uses their addresses as keys.
  const std::vector<WiseObject<Fdisk::PortionImpl>> portions = {Mbr(2048), Mbr(8192), Gpt(2048), Gpt(8192)};
  for (const auto& value : HivexgetValues(hive_)) {
    const std::u16string name(value.first.begin(), value.first.end());
    if (!Fdisk::WinRegistry::IsDosDeviceName(name)) continue;
    const MountPoint point(Fdisk::WinRegistry::GetDosDeviceLetter(name));
    // A letter whose data has neither record form belongs to no portion, but it is taken all the
    // same and so counts as reserved.
    if (!Fdisk::WinRegistry::IsSignatureRecord(value.second) && !Fdisk::WinRegistry::IsDmioRecord(value.second)) {
      reserved.insert(point);
      continue;
    }
    for (const auto& portion : portions)
      if (Fdisk::WinRegistry::DosDeviceRecordFormer(*portion) == value.second) expected[portion.get()].insert(point);
  }
  // Exactly the first partition of each disk should have letters. Without this check an empty
  // reading of the key would let the loop below pass with nothing compared.
  ASSERT_EQ(expected.size(), 2u);
  for (const auto& portion : portions) {
    bool known = false;
    EXPECT_EQ(PointsOf(*storage, *portion, &known), expected[portion.get()]);
    // Looking up a portion without letters adds an empty set to `expected`, so `known` must be
    // false there; HasMountPoints has to give the same answer.
    EXPECT_EQ(known, !expected[portion.get()].empty());
    EXPECT_EQ(storage->HasMountPoints(*portion), known);
  }
  // The expectation above is built with the library's own name and record functions. Letters
  // written out here would also catch a mistake in those.
  EXPECT_EQ(PointsOf(*storage, *Mbr(2048)), Points({'C'}));
  // The hive has a small h, and it compares equal to H as a mount point.
  EXPECT_EQ(PointsOf(*storage, *Gpt(2048)), Points({'G', 'H'}));
  std::set<MountPoint> held;
  storage->GetReservedMountPoints(held);
  EXPECT_EQ(held, reserved);
  // F: is missing here: a letter value that is not binary is neither given to a portion nor
  // reserved.
  EXPECT_EQ(held, Points({'E'}));

  // Support depends on the form of the mount point and not on the hive, which has no Q:.
  EXPECT_TRUE(storage->IsSupported(MountPoint('Q')));
  EXPECT_FALSE(storage->IsSupported(MountPoint(std::u16string(u"C:\\Mounted\\Data"))));
  EXPECT_FALSE(storage->IsSupported(MountPoint()));
}

TEST_F(WinMountPoints, AKeyWithoutLettersOrNoKeyGivesAnEmptyStorage) {
  for (const std::string& body :
       {"[\\MountedDevices]\n" + RegValue("\\??\\Volume{" + std::string(kGptFirst) + "}", DmioRecord(kGptFirst)) +
            RegValue("#{" + std::string(kGptFirst) + "}", DmioRecord(kGptFirst)),
        std::string("[\\Select]\n\"Current\"=dword:00000001\n")}) {
    MakeHive(body);
    // The digest taken before the read shows that reading leaves the file as it was, even when the
    // key is missing.
    const std::string before = TestSupport::FileSha256(hive_);
    const WiseObject<Fdisk::MountPointStorage> storage = Read();
    ASSERT_TRUE(storage);
    for (const auto& portion : {Mbr(2048), Gpt(2048), Gpt(8192)}) EXPECT_FALSE(storage->HasMountPoints(*portion));
    // Z: is put in first to show that the call replaces the caller's set and does not add to it.
    std::set<MountPoint> reserved = Points({'Z'});
    storage->GetReservedMountPoints(reserved);
    EXPECT_TRUE(reserved.empty());
    EXPECT_EQ(TestSupport::FileSha256(hive_), before);
  }
}

// Data of no record's length holds a letter for no portion; a key of
// 10,000 values is read whole, each value once.
TEST_F(WinMountPoints, OddDataReservesItsLetterAndALargeKeyReadsWhole) {
  std::string body = "[\\MountedDevices]\n";
  // Lengths chosen around the valid 12 and 24, and none at all; each of these letters must end up
  // reserved.
  const std::vector<std::pair<char, size_t>> odd = {{'D', 0}, {'E', 11}, {'F', 13}, {'G', 25}};
  for (const auto& value : odd) body += RegValue(Letter(value.first), Record(value.second, 0x41));
  for (int i = 0; i < 10000; ++i) {
    // The name takes 39 characters and its terminator, so 48 bytes are enough.
    char name[48];
    std::snprintf(name, sizeof name, "#{%08X-0000-4000-8000-000000000000}", i);
    body += RegValue(name, DmioRecord(kGptFirst));
  }
  // Merged after the 10,000 other values, so H: is found only if the read does not stop early.
  body += RegValue(Letter('H'), DmioRecord(kGptFirst));
  MakeHive(body);
  const WiseObject<Fdisk::MountPointStorage> storage = Read();
  ASSERT_TRUE(storage);
  std::set<MountPoint> reserved;
  storage->GetReservedMountPoints(reserved);
  EXPECT_EQ(reserved, Points({'D', 'E', 'F', 'G'}));
  EXPECT_EQ(PointsOf(*storage, *Gpt(2048)), Points({'H'}));
  for (const auto& portion : {Mbr(2048), Mbr(8192), Gpt(8192)}) EXPECT_FALSE(storage->HasMountPoints(*portion));
  // Four odd letters, 10,000 # values and H: make 10005, so the tool's count confirms that the
  // merge lost nothing.
  EXPECT_EQ(HivexgetValues(hive_).size(), 10005u);
}

TEST_F(WinMountPoints, StorageChangesMoveLettersAndKeepLetterlessPortionsKnown) {
  MakeHive("[\\MountedDevices]\n" + RegValue(Letter('G'), DmioRecord(kGptFirst)) +
           RegValue(Letter('K'), DmioRecord(kGptSecond)));
  const WiseObject<Fdisk::MountPointStorage> storage = Read();
  ASSERT_TRUE(storage);
  const WiseObject<Fdisk::PortionImpl> first = Gpt(2048);
  const WiseObject<Fdisk::PortionImpl> second = Gpt(8192);
  // The given set replaces what the portion had, so G: is dropped, and K: is taken from the second
  // partition, which then leaves the storage because it has no letter left.
  storage->SetMountPoints(*first, Points({'K'}));
  EXPECT_EQ(PointsOf(*storage, *first), Points({'K'}));
  // Set to true first, so the false below can only come from the call.
  bool known = true;
  EXPECT_TRUE(PointsOf(*storage, *second, &known).empty());
  EXPECT_FALSE(known);

  // Taken while the first partition has K:, to be compared once the original has changed.
  const std::unique_ptr<Fdisk::MountPointStorage> copy(storage->Clone());
  // Setting an empty set and removing are different: after this the portion is still known, with
  // no letters, and only Remove makes it unknown.
  storage->SetMountPoints(*first, {});
  EXPECT_TRUE(PointsOf(*storage, *first, &known).empty());
  EXPECT_TRUE(known);
  storage->Remove(*first);
  EXPECT_FALSE(storage->HasMountPoints(*first));
  // The copy keeps what it was given.
  EXPECT_EQ(PointsOf(*copy, *first), Points({'K'}));
  // The storage holds drive letters only and refuses a folder with a code different from the
  // setter's 0x100404 for the same kind of path.
  EXPECT_EQ(TestSupport::CodeOf([&] {
              storage->SetMountPoints(*first, {MountPoint(std::u16string(u"C:\\Mounted"))});
            }),
            0x100401u);
}

TEST_F(WinMountPoints, TheSetterWritesOneLetterValueAndReadsItBack) {
  const Record other = Utf16Bytes("\\??\\STORAGE#RemovableMedia");
  MakeHive("[\\MountedDevices]\n" + RegValue(Letter('C'), SignatureRecord(kMbrSignature, 2048 * 512)) +
           RegValue(Letter('F'), other));
  const WiseObject<Fdisk::PortionImpl> gpt = Gpt(2048);
  Fdisk::WinMountPointSetter setter = Setter();

  setter.AddMountPoint(*gpt, MountPoint('E'));
  std::map<std::string, Record> values = HivexgetValues(hive_);
  // C: and F: were there before, so the change added one value and no more.
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values[Letter('E')], DmioRecord(kGptFirst));
  EXPECT_EQ(values[Letter('E')].size(), 24u);

  // A letter another device holds passes to the portion.
  setter.AddMountPoint(*Gpt(8192), MountPoint('F'));
  values = HivexgetValues(hive_);
  // The 52 bytes of device text are replaced by a 24-byte record under the same name, which is why
  // the count stays at three.
  EXPECT_EQ(values[Letter('F')], DmioRecord(kGptSecond));
  EXPECT_EQ(values.size(), 3u);

  // Refusals write nothing.
  const std::string before = TestSupport::FileSha256(hive_);
  // At this point the partition already has E:, while J: is held by nobody.
  EXPECT_EQ(TestSupport::CodeOf([&] { setter.AddMountPoint(*gpt, MountPoint('J')); }), 0x10047Fu);
  // C: belongs to the first MBR partition, so neither of the next two may take it away. The second
  // MBR partition shares the disk signature with it and differs only in the start, which shows
  // that the whole record is compared.
  EXPECT_EQ(TestSupport::CodeOf([&] { setter.RemoveMountPoint(*gpt, MountPoint('C')); }), 0x10047Fu);
  EXPECT_EQ(TestSupport::CodeOf([&] { setter.RemoveMountPoint(*Mbr(8192), MountPoint('C')); }), 0x10047Fu);
  const MountPoint folder(std::u16string(u"C:\\Mounted"));
  // A folder path is refused as unsupported, under a code of its own.
  EXPECT_EQ(TestSupport::CodeOf([&] { setter.AddMountPoint(*gpt, folder); }), 0x100404u);
  EXPECT_EQ(TestSupport::CodeOf([&] { setter.RemoveMountPoint(*gpt, folder); }), 0x100404u);
  EXPECT_FALSE(setter.IsSupported(folder));
  EXPECT_EQ(TestSupport::FileSha256(hive_), before);

  setter.RemoveMountPoint(*gpt, MountPoint('E'));
  values = HivexgetValues(hive_);
  EXPECT_EQ(values.count(Letter('E')), 0u);
  // Removing E: must not disturb the letter of another partition.
  EXPECT_EQ(values[Letter('C')], SignatureRecord(kMbrSignature, 2048 * 512));

  // The reader sees what the setter wrote.
  const WiseObject<Fdisk::MountPointStorage> storage = Read();
  ASSERT_TRUE(storage);
  EXPECT_EQ(PointsOf(*storage, *Gpt(8192)), Points({'F'}));
  EXPECT_EQ(PointsOf(*storage, *Mbr(2048)), Points({'C'}));
  EXPECT_TRUE(PointsOf(*storage, *gpt).empty());
}

TEST_F(WinMountPoints, AHiveThatRefusesTheWriteFailsTheChange) {
  MakeHive("[\\MountedDevices]\n" + RegValue(Letter('G'), DmioRecord(kGptFirst)));
  const std::string before = TestSupport::FileSha256(hive_);
  // A limit of 0 lets no write through, while the change's reader has no limit and still sees the
  // letters.
  Fdisk::WinMountPointSetter refusing = Setter(0);
  // The partition really has G:, and the one below has no letter and asks for a free one. Both
  // requests are valid in themselves; that matters because a refused request gives the same code
  // 0x10047F as a failed write.
  const Common::Error removed = TestSupport::ErrorOf([&] { refusing.RemoveMountPoint(*Gpt(2048), MountPoint('G')); });
  EXPECT_EQ(removed.Code(), 0x10047Fu);
  EXPECT_EQ(TestSupport::CodeOf([&] { refusing.AddMountPoint(*Gpt(8192), MountPoint('K')); }), 0x10047Fu);
  // The digest shows that not a byte of the hive changed, and the tool's reading shows that G: is
  // still in place.
  EXPECT_EQ(TestSupport::FileSha256(hive_), before);
  EXPECT_EQ(HivexgetValues(hive_)[Letter('G')], DmioRecord(kGptFirst));
}

}  // namespace
