// The SYSTEM hive edits of a restore on real hives (SmallestHive filled by
// hivexregedit, read back with hivexget and hivexregedit --export): each
// MountedDevices record made to name its partition's counterpart in the
// form that partition calls for, sector sizes of the old and the new disk
// honoured; volume instances cloned with new class instances; the name
// fields and the class numbering on their own; power cuts over the pass,
// on the hive file alone and through our NTFS driver on a volume holding it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boot/registry/engine_reg_key.h"
#include "boot/qir/os_detection.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore/hive_records.h"
#include "common/endian.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/boot/registry/hive_power_cuts.h"
#include "tests/boot/restore/restore_test_support.h"
#include "tests/boot/restore/scheme_repair_rig.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/fakes/fake_restore_workspace.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace HiveRecords {

using namespace TestBoot;

using RestoreTest::HexBytes;
using RestoreTest::NtRecord;

std::string GuidRecord(const char* prefix, const char* guid) {
  qir::Guid g;
  EXPECT_TRUE(qir::Guid::FromString(g, guid));
  std::string bytes(prefix, 8);
  bytes.resize(24);
  g.ToBytes(reinterpret_cast<uint8_t*>(&bytes[8]));
  return bytes;
}

qir::Guid G(const char* text) {
  qir::Guid g;
  EXPECT_TRUE(qir::Guid::FromString(g, text));
  return g;
}

constexpr char kG1[] = "11111111-2222-4333-8444-555555555555";
constexpr char kG2[] = "66666666-7777-4888-8999-AAAAAAAAAAAA";
constexpr char kG3[] = "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF";

FakePartitionPlan P(uint32_t id, uint64_t start, uint64_t size, const char* guid = nullptr) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.size = size;
  if (guid != nullptr) p.partitionGuid = G(guid);
  return p;
}

FakeDiskPlan D(uint32_t id, uint32_t signature, uint32_t sectorSize, std::vector<FakePartitionPlan> partitions) {
  FakeDiskPlan d;
  d.id = id;
  d.ntSignature = signature;
  d.sectorSize = sectorSize;
  for (FakePartitionPlan& p : partitions) p.sectorSize = sectorSize;
  d.partitions = std::move(partitions);
  return d;
}

FakeComputerPlan C(uint32_t id, std::vector<FakeDiskPlan> disks) {
  FakeComputerPlan c;
  c.id = id;
  c.disks = std::move(disks);
  return c;
}

class HiveRecords : public ::testing::Test {
 protected:
  std::string MakeHive(const std::string& reg) {
    const std::string path = dir_ / "system";
    HiveTest::WriteFile(path, HiveTest::SmallestHive());
    HiveTest::Merge(path, reg, dir_);
    return path;
  }
  std::unique_ptr<RawRegKey> Open() {
    const boost::shared_ptr<Common::file_reg> root = HiveTest::OpenHive(dir_.Path(), "system", false);
    EXPECT_TRUE(root);
    return std::unique_ptr<RawRegKey>(new RawRegKey(root));
  }
  std::string Get(const std::string& key, const std::string& value) {
    return TestSupport::RunProgram({"hivexget", dir_ / "system", key, value}).out;
  }
  // Restorer whose recorded and current layouts are `before` and `after`.
  boost::shared_ptr<qir::boot_restore_impl> Restorer(std::vector<FakeComputerPlan> before,
                                                     std::vector<FakeComputerPlan> after) {
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    restorer->RecordBefore(MakeRestoreWorkspace(creator_, std::move(before), &notes_));
    restorer->RestoreComputers(MakeRestoreWorkspace(creator_, std::move(after), &notes_), {}, {});
    return restorer;
  }
  RestoreWorkspaceCreator creator_;
  std::string notes_;
  TestSupport::TempDir dir_{"corvane-restore-hive"};
};

TEST_F(HiveRecords, MountedDevicesNameTheCounterpartsInTheirForm) {
  // Before: disk 11 of 4096-byte sectors; after: its partitions on disk 12
  // of 512-byte sectors, 102 with a new GUID, 103 now with one (GPT), 104
  // without any more.
  const auto restorer = Restorer(
      {C(1, {D(11, 0x1011, 4096, {P(101, 256, 2560), P(102, 4096, 256, kG1), P(103, 8192, 256),
                                   P(104, 12288, 256, kG3)})})},
      {C(1, {D(12, 0x1012, 512, {P(101, 2048, 20480), P(102, 40000, 2048, kG2), P(103, 60000, 2048, kG3),
                                  P(104, 80000, 2048)})})});
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Row> rows{
      {"\\\\DosDevices\\\\C:", NtRecord(0x1011, 256ull * 4096), NtRecord(0x1012, 2048ull * 512)},
      {"\\\\DosDevices\\\\D:", GuidRecord("DMIO:ID:", kG1), GuidRecord("DMIO:ID:", kG2)},
      {"\\\\DosDevices\\\\E:", NtRecord(0x1011, 8192ull * 4096), GuidRecord("DMIO:ID:", kG3)},
      {"\\\\DosDevices\\\\F:", GuidRecord("DMIO:ID:", kG3), NtRecord(0x1012, 80000ull * 512)},
      {"\\\\DosDevices\\\\G:", GuidRecord("XXXXXXXX", kG1), GuidRecord("DMIO:ID:", kG2)},
      // No partition at that offset, another disk, 13 bytes: left alone.
      {"\\\\DosDevices\\\\H:", NtRecord(0x1011, 777ull * 4096), NtRecord(0x1011, 777ull * 4096)},
      {"\\\\DosDevices\\\\I:", NtRecord(0x9999, 256ull * 4096), NtRecord(0x9999, 256ull * 4096)},
      {"\\\\DosDevices\\\\J:", NtRecord(0x1011, 256ull * 4096) + "x", NtRecord(0x1011, 256ull * 4096) + "x"},
  };
  std::ostringstream reg;
  reg << "[\\MountedDevices]\n";
  for (const Row& row : rows) reg << "\"" << row.name << "\"=hex:" << HexBytes(row.before) << "\n";
  reg << "\"\\\\DosDevices\\\\K:\"=\"text\"\n";
  MakeHive(reg.str());
  {
    const std::unique_ptr<RawRegKey> root = Open();
    const std::unique_ptr<Fdisk::RegKey> key = root->OpenKey(u"MountedDevices");
    ASSERT_TRUE(key);
    restorer->RewriteMountedDevices(restorer->RecordedLayout()->get_computers()->get(), qir::DiskFilterPtr(), {}, {},
                                    true, *key);
    ASSERT_TRUE(root->WriteBack());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name;
    for (const char* c = row.name; *c; ++c)
      if (!(c[0] == '\\' && c[1] == '\\')) name += *c;
    EXPECT_EQ(HexBytes(Get("\\MountedDevices", name)), HexBytes(row.after));
  }
  EXPECT_EQ(Get("\\MountedDevices", "\\DosDevices\\K:"), "text\n");
  EXPECT_EQ(TestSupport::RunProgram({"hivexml", dir_ / "system"}).status, 0);
}

TEST_F(HiveRecords, BootPartitionRecordOnlyForANewBootPartitionFromFirmwareOne) {
  struct Case {
    const char* what;
    uint32_t sourceFirmware, firmware;
    bool known;  // the boot partition existed before
    size_t added;
  };
  for (const Case& c : {Case{"1 to 0, new partition", 1, 0, false, 1}, Case{"0 to 0", 0, 0, false, 0},
                        Case{"1 to 1", 1, 1, false, 0}, Case{"existing partition", 1, 0, true, 0}}) {
    SCOPED_TRACE(c.what);
    creator_.computers = {{1, {false, c.sourceFirmware}}, {2, {false, c.firmware}}};
    const auto restorer = Restorer({C(1, {D(11, 0x1011, 512, {P(101, 2048, 100)})})},
                                   {C(2, {D(12, 0x1012, 4096, {P(c.known ? 101 : 201, 256, 100)})})});
    MakeHive("[\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" + HexBytes(NtRecord(0x1011, 2048 * 512)) + "\n");
    for (int call = 0; call < 2; ++call) {
      const std::unique_ptr<RawRegKey> root = Open();
      const std::unique_ptr<Fdisk::RegKey> key = root->OpenKey(u"MountedDevices");
      const auto source = restorer->RecordedLayout()->get_computers()->get();
      const auto computer = restorer->CurrentLayout()->get_computers()->get();
      const auto boot = qir::FindPartitionByIdentifier(*computer, FakePartitionId(c.known ? 101 : 201));
      restorer->AddBootPartitionRecord(source, computer, boot, *root, *key);
      ASSERT_TRUE(root->WriteBack());
    }
    const std::string text = TestSupport::RunProgram({"hivexregedit", "--export", dir_ / "system",
                                                      "\\MountedDevices"}).out;
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("\"#{", 0) == 0) names.insert(line.substr(0, line.find('=')));
    // A second call finds the record the first one added.
    EXPECT_EQ(names.size(), c.added) << text;
    for (const std::string& name : names) {
      EXPECT_EQ(name.size(), 1 + 2 + 36 + 1 + 1) << name;  // quoted
      EXPECT_EQ(HexBytes(Get("\\MountedDevices", name.substr(1, name.size() - 2))),
                HexBytes(NtRecord(0x1012, 256ull * 4096)));
    }
  }
  creator_.computers.clear();
}

TEST_F(HiveRecords, InstanceNameFields) {
  struct Case {
    const char* name;
    uint32_t signature;
    uint64_t offset, length;
    const char* expected;
  };
  for (const Case& c : {
           Case{"STORAGE#Signature1011Offset7E00Length1000", 0xABCDEF12, 0x100000, 0x2800000,
                "STORAGE#SignatureABCDEF12Offset100000Length2800000"},
           Case{"signature1offset2length3", 0x10, 0x200, 0x30, "signature10offset200length30"},
           Case{"NoFieldsHere", 1, 2, 3, "NoFieldsHere"},
           Case{"SignatureOffsetLength", 1, 2, 3, "SignatureOffsetLength"},
       }) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    qir::SetSignatureField(name, c.signature);
    qir::SetOffsetField(name, c.offset);
    qir::SetLengthField(name, c.length);
    EXPECT_EQ(name, c.expected);
  }
  const std::string dynamic = "1&3735c57b&0&LDM#{0a0b0c0d-1111-4222-8333-444455556666}";
  EXPECT_EQ(dynamic.size(), 55u);
  EXPECT_TRUE(qir::IsDynamicInstanceName(dynamic));
  EXPECT_TRUE(qir::IsDynamicInstanceName(dynamic.substr(0, 53)));
  EXPECT_FALSE(qir::IsDynamicInstanceName(dynamic.substr(0, 52)));
  EXPECT_FALSE(qir::IsDynamicInstanceName("1&3735C57B&0&LDM#{0a0b0c0d-1111-4222-8333-444455556666}"));
}

const char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

std::string InstanceHive(const std::vector<std::string>& instances, const std::vector<std::string>& classes) {
  std::ostringstream reg;
  reg << "[\\Select]\n\"Current\"=dword:00000001\n\n";
  for (const char* parent : {"ControlSet001", "ControlSet001\\Enum", "ControlSet001\\Enum\\STORAGE",
                             "ControlSet001\\Enum\\STORAGE\\Volume", "ControlSet001\\Control",
                             "ControlSet001\\Control\\Class"})
    reg << "[\\" << parent << "]\n\n";
  reg << "[\\ControlSet001\\Control\\Class\\" << kClass << "]\n\n";
  for (const std::string& name : classes)
    reg << "[\\ControlSet001\\Control\\Class\\" << kClass << "\\" << name << "]\n\"Model\"=\"" << name << "\"\n\n";
  for (const std::string& name : instances)
    reg << "[\\ControlSet001\\Enum\\STORAGE\\Volume\\" << name << "]\n\"Class\"=\"Volume\"\n\n";
  return reg.str();
}

std::set<std::string> Exported(const std::string& hive, const std::string& key) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexregedit", "--export", hive, key});
  std::set<std::string> names;
  std::istringstream lines(run.out);
  const std::string prefix = "[" + key + "\\";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0 && line.back() == ']')
      names.insert(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  return names;
}

TEST_F(HiveRecords, VolumeInstancesOfMovedAndCopiedPartitions) {
  const std::string ldmUpper = "1&3735c57b&0&LDM#{" + std::string(kG3) + "}";
  const std::string ldmLower = "1&3735c57b&0&LDM#{bbbbbbbb-cccc-4ddd-8eee-ffffffffffff}";
  const std::string ldmShort = ldmLower.substr(0, 53);
  const std::vector<std::string> old{
      "Signature1011Offset100000Length2800000",  // 101 moved on its disk
      "Signature1011Offset5000000Length100000",  // 102 with a Length that differs
      "Signature2022Offset100000Length100000",   // on a disk whose copy has signature 0
      ldmUpper, ldmShort};
  const auto restorer = Restorer(
      {C(1, {D(11, 0x1011, 512, {P(101, 2048, 81920), P(102, 0x5000000 / 512, 100), P(103, 30000, 100, kG3)}),
             D(21, 0x2022, 512, {P(201, 2048, 2048)})})},
      {C(1, {D(11, 0x1011, 512, {P(101, 83968, 81920), P(102, 0x5000000 / 512, 100), P(103, 30000, 100, kG3)}),
             D(21, 0, 512, {P(201, 2048, 2048)})})});
  const std::string hive = MakeHive(InstanceHive(old, {"0000", "0001", "0009"}));
  {
    const std::unique_ptr<RawRegKey> root = Open();
    const std::unique_ptr<Fdisk::RegKey> volumes = root->OpenKey(u"ControlSet001\\Enum\\STORAGE\\Volume");
    const std::unique_ptr<Fdisk::RegKey> classes =
        root->OpenKey(std::u16string(u"ControlSet001\\Control\\Class\\") + qir::kVolumeClassGuid);
    ASSERT_TRUE(volumes && classes);
    qir::ClassInstanceNumbers numbers(*classes);
    EXPECT_EQ(numbers.Largest(), 9u);
    const auto source = restorer->RecordedLayout()->get_computers()->get();
    // A repair that runs again makes nothing more.
    for (int run = 0; run < 2; ++run)
      restorer->RenameVolumeInstances(source, qir::DiskFilterPtr(), {}, {}, true, *classes, numbers, *volumes);
    ASSERT_TRUE(root->WriteBack());
  }
  std::set<std::string> expected(old.begin(), old.end());
  expected.insert("Signature1011Offset2900000Length2800000");
  // The lower-case twin of an upper-case dynamic name is the same key in a
  // hive: nothing is made for it.
  EXPECT_EQ(Exported(hive, "\\ControlSet001\\Enum\\STORAGE\\Volume"), expected);
  EXPECT_EQ(Exported(hive, std::string("\\ControlSet001\\Control\\Class\\") + kClass),
            (std::set<std::string>{"0000", "0001", "0009", "0010"}));
  const std::string moved = "\\ControlSet001\\Enum\\STORAGE\\Volume\\Signature1011Offset2900000Length2800000";
  const std::string twin = "\\ControlSet001\\Enum\\STORAGE\\Volume\\" + ldmLower;
  EXPECT_EQ(Get(moved, "Driver"), std::string(kClass) + "\\0010\n");
  EXPECT_EQ(Get(twin, "Driver"), "");
  EXPECT_EQ(Get(moved, "Class"), "Volume\n");
  EXPECT_EQ(Get(std::string("\\ControlSet001\\Control\\Class\\") + kClass + "\\0010", "Model"), "0000\n");
}

TEST_F(HiveRecords, MissingInstancesAndAClassKeyWithoutItsModel) {
  const std::string first = "Signature1011Offset100000Length100000";
  const auto restorer = Restorer({}, {C(1, {D(11, 0x1011, 4096, {P(101, 256, 256), P(102, 1024, 512)}),
                                           D(12, 0, 512, {P(201, 2048, 2048)})})});
  const std::string hive = MakeHive(InstanceHive({first}, {"0001"}));
  {
    const std::unique_ptr<RawRegKey> root = Open();
    const std::unique_ptr<Fdisk::RegKey> volumes = root->OpenKey(u"ControlSet001\\Enum\\STORAGE\\Volume");
    const std::unique_ptr<Fdisk::RegKey> classes =
        root->OpenKey(std::u16string(u"ControlSet001\\Control\\Class\\") + qir::kVolumeClassGuid);
    qir::ClassInstanceNumbers numbers(*classes);
    qir::AddMissingVolumeInstances(restorer->CurrentLayout()->get_computers()->get(), *classes, numbers, *volumes);
    ASSERT_TRUE(root->WriteBack());
  }
  // 101 at 1 MiB (4096-byte sectors) has its instance already, case aside;
  // 102 gets one; the disk without a signature none.
  EXPECT_EQ(Exported(hive, "\\ControlSet001\\Enum\\STORAGE\\Volume"),
            (std::set<std::string>{first, "Signature1011Offset400000Length200000"}));
  // Without "0000" no class instance is made, yet the new instance names
  // the number it would have had.
  EXPECT_EQ(Exported(hive, std::string("\\ControlSet001\\Control\\Class\\") + kClass),
            (std::set<std::string>{"0001"}));
  EXPECT_EQ(Get("\\ControlSet001\\Enum\\STORAGE\\Volume\\Signature1011Offset400000Length200000", "Driver"),
            std::string(kClass) + "\\0002\n");
}

// The layout before the move: the Windows partition 101 and a second one.
std::vector<FakeComputerPlan> SystemBeforeTheMove() {
  return {C(1, {D(11, 0x1011, 512, {P(101, 2048, 81920), P(102, 200000, 2048)})})};
}

// SYSTEM as that layout left it: Select\Current, the instances of both
// partitions and `fillers` of a disk not here (so the edited keys sit in
// the first bin and new cells go to later ones), class instances 0000 and
// 0001, C:, D: and a \??\Volume{...} record.
std::string MovedSystemReg(int fillers) {
  std::vector<std::string> instances{"Signature1011Offset100000Length2800000", "Signature1011Offset61A8000Length100000"};
  for (int i = 0; i < fillers; ++i)
    instances.push_back("Signature9999Offset" + std::to_string(100 + i) + "000Length100000");
  std::ostringstream reg;
  reg << InstanceHive(instances, {"0000", "0001"});
  reg << "[\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" << HexBytes(NtRecord(0x1011, 2048ull * 512)) << "\n"
      << "\"\\\\DosDevices\\\\D:\"=hex:" << HexBytes(NtRecord(0x1011, 200000ull * 512)) << "\n"
      << "\"\\\\?" "?\\\\Volume{0e0e0e0e-0000-4000-8000-0e0e0e0e0e0e}\"=hex:" << HexBytes(NtRecord(0x1011, 2048ull * 512))
      << "\n\n";
  return reg.str();
}

// Power cuts over the SYSTEM hive's edit after a committed move, on a device
// that caches writes until a flush: at every cut and every subset of the
// writes between two flushes, hivexml, hivexget of the records and our
// handles read the hive as it was or as the edit left it. Filler instances
// put the edited keys in the first bin and the new cells in later ones.
TEST_F(HiveRecords, PowerCutsLeaveTheSystemHiveOldOrNew) {
  const struct {
    const char* name;
    std::vector<FakeComputerPlan> after;
    std::string record;  // C: as the edit leaves it
  } rows[] = {
      {"moved within its disk",
       {C(1, {D(11, 0x1011, 512, {P(101, 83968, 81920), P(102, 200000, 2048)})})},
       NtRecord(0x1011, 83968ull * 512)},
      {"moved onto a disk of 4096-byte sectors",
       {C(1, {D(11, 0x1011, 512, {P(102, 200000, 2048)}), D(12, 0x2022, 4096, {P(101, 512, 10240)})})},
       NtRecord(0x2022, 512ull * 4096)},
  };
  const std::vector<FakeComputerPlan> before = SystemBeforeTheMove();
  const HiveTest::Bytes hive = HiveTest::ReadFile(MakeHive(MovedSystemReg(40)));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto restorer = Restorer(before, row.after);
    const auto source = restorer->RecordedLayout()->get_computers()->get();
    const auto current = restorer->CurrentLayout()->get_computers()->get();
    const std::string folder = dir_ / ("cuts-" + std::to_string(&row - rows));
    std::filesystem::create_directories(folder);
    HiveTest::ExpectCutsReadOldOrNew(row.name, hive, "SYSTEM", folder, "cd \\MountedDevices\nlsval\n",
                                     [&](rio_dir& directory) -> std::string {
      HiveTest::SevereTraces traces;
      std::unique_ptr<Fdisk::RegKey> root = RawRegKey::Open(&directory, u"SYSTEM", false);
      if (!root) return "the open failed";
      restorer->EditSystemHive(current, source, qir::DiskFilterPtr(), {}, {}, {}, true, *root);
      if (!dynamic_cast<RawRegKey&>(*root).WriteBack()) return "the write-back failed";
      if (!HiveTest::SevereTraces::Lines().empty()) return "the store could not write: " + HiveTest::SevereTraces::Lines()[0];
      return "";
    }, {"\\MountedDevices"});
    // The same edit on the file itself: hivexget reads the new C: record.
    HiveTest::WriteFile(dir_ / "system", hive);
    {
      const std::unique_ptr<RawRegKey> root = Open();
      restorer->EditSystemHive(current, source, qir::DiskFilterPtr(), {}, {}, {}, true, *root);
      ASSERT_TRUE(root->WriteBack());
    }
    EXPECT_EQ(HexBytes(Get("\\MountedDevices", "\\DosDevices\\C:")), HexBytes(row.record));
  }
}

// The files of the Windows volume the next test cuts.
constexpr char kSystemPath[] = "Windows/System32/config/SYSTEM";
constexpr char kBootStatusPath[] = "Windows/bootstat.dat";

// A sparse NTFS volume of `bytes` in `sectorSize`-byte sectors made by
// mkntfs, its Windows folder laid by wimapply from a host tree of `files`;
// "" once ntfscat reads each file back as given, else what failed.
std::string MakeWindowsVolume(const TestSupport::TempDir& dir, const std::string& image, uint64_t bytes,
                              uint32_t sectorSize, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string tree = dir / "volume-tree";
  for (const auto& file : files) {
    const std::string path = tree + "/" + file.first;
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << file.second;
  }
  const std::string wim = dir / "volume.wim";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"wimcapture", tree, wim}, {"truncate", "-s", std::to_string(bytes), image},
        {"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sectorSize), "-c", "4096", image}, {"wimapply", wim, "1", image}}) {
    const TestSupport::RunResult run = TestSupport::RunProgram(step);
    if (run.status != 0) return step[0] + ": " + run.err;
  }
  std::filesystem::remove_all(tree);
  std::filesystem::remove(wim);
  for (const auto& file : files)
    if (TestSupport::RunProgram({"ntfscat", image, file.first}).out != file.second)
      return "ntfscat does not read " + file.first + " back";
  return "";
}

// The hive on the volume as the tools and our handles read it: hivexml's
// keys and values, ours, and the C: record hivexget prints.
TestSupport::PartitionSet SystemHiveOnVolume(const std::string& image) {
  const TestSupport::RunResult cat = TestSupport::RunProgram({"ntfscat", image, kSystemPath});
  if (cat.status != 0) return {"ntfscat cannot read SYSTEM: " + cat.err};
  TestSupport::TempDir dir("corvane-ntfs-hive-cut");
  const std::string hive = dir / "SYSTEM";
  std::ofstream(hive, std::ios::binary) << cat.out;
  TestSupport::PartitionSet seen;
  for (const std::string& line : HiveTest::HivexmlView(hive)) seen.insert("hivexml " + line);
  const boost::shared_ptr<Common::file_reg> root = HiveTest::OpenHive(dir.Path(), "SYSTEM", true);
  if (!root) seen.insert("our handles refused the hive");
  else
    for (const std::string& line : HiveTest::OurView(*root)) seen.insert("ours " + line);
  const TestSupport::RunResult letter =
      TestSupport::RunProgram({"hivexget", hive, "\\MountedDevices", "\\DosDevices\\C:"});
  seen.insert(letter.status == 0 ? "hivexget C: " + HexBytes(letter.out) : "hivexget refused the hive: " + letter.err);
  return seen;
}

TestSupport::PartitionSet BootStatusOnVolume(const std::string& image) {
  const TestSupport::RunResult cat = TestSupport::RunProgram({"ntfscat", image, kBootStatusPath});
  if (cat.status != 0 || cat.out.size() < 12) return {"ntfscat cannot read bootstat.dat: " + cat.err};
  return {"bootstat.dat " + std::to_string(cat.out.size()) + " bytes, 10-11 " + HexBytes(cat.out.substr(10, 2)) +
          ", sha256 " + NtfsTest::Sha256(cat.out)};
}

// The runs ntfsinfo lists for SYSTEM's data and its data size: "size S,
// R runs".
std::string SystemHiveRuns(const std::string& image) {
  const TestSupport::RunResult info =
      TestSupport::RunProgram({"ntfsinfo", "-F", std::string("/") + kSystemPath, "-v", image});
  const size_t data = info.out.find("Dumping attribute $DATA");
  const size_t size = info.out.find("Data size:", data);
  const size_t runs = info.out.find("Total runs: ", data);
  if (info.status != 0 || data == std::string::npos || size == std::string::npos || runs == std::string::npos)
    return "ntfsinfo: " + info.err;
  std::istringstream sizeText(info.out.substr(size + 10)), runText(info.out.substr(runs + 12));
  uint64_t bytes = 0, count = 0;
  sizeText >> bytes;
  runText >> count;
  return "size " + std::to_string(bytes) + ", " + std::to_string(count) + " runs";
}

// Power cuts over the restore's offline pass after a committed move, as it
// runs through our NTFS driver on the Windows volume (write-cache device):
// the SYSTEM hive's edit written back into a file that keeps its clusters
// in one row and outgrows them in the others (bootstat.dat lies right
// behind it, so the new cluster is a new run), one of them a volume of
// 4096-byte sectors moved onto a disk of such sectors, and bootstat.dat
// marked in place. At
// every cut and subset ntfsfix -n corrects nothing, no record or entry
// names what is free, each key and value of the hive as hivexml, hivexget
// and our handles read it from ntfscat's copy is old or new, and
// bootstat.dat is old or new.
TEST_F(HiveRecords, PowerCutsThroughTheNtfsVolumeLeaveTheHiveAndBootStatusOldOrNew) {
  const std::vector<FakeComputerPlan> within{C(1, {D(11, 0x1011, 512, {P(101, 83968, 81920), P(102, 200000, 2048)})})};
  const std::vector<FakeComputerPlan> onto4096{
      C(1, {D(11, 0x1011, 512, {P(102, 200000, 2048)}), D(12, 0x2022, 4096, {P(101, 512, 10240)})})};
  const struct {
    const char* name;
    int fillers;
    bool grows;
    uint32_t sectorSize;
    const std::vector<FakeComputerPlan>& after;
    size_t disk;  // of the moved partition, which is that disk's first
    std::string record;  // C: as the pass leaves it
  } rows[] = {
      {"the hive edited within its clusters", 40, false, 512, within, 0, NtRecord(0x1011, 83968ull * 512)},
      {"the hive grown past its clusters", 30, true, 512, within, 0, NtRecord(0x1011, 83968ull * 512)},
      {"4096-byte sectors, the hive grown", 30, true, 4096, onto4096, 1, NtRecord(0x2022, 512ull * 4096)},
  };
  ntfs::InstallNTFSDriver();
  // Two runs of one change issue the same writes.
  const NtfsTest::StillClock clock;
  const qir::OsIteratorMaker detection = qir::SetOsIteratorMaker(&RestoreRig::MakeOneWindows);
  struct Undo {
    qir::OsIteratorMaker maker;
    ~Undo() {
      RestoreRig::DetectedWindows().reset();
      qir::SetOsIteratorMaker(maker);
    }
  } undo{detection};
  constexpr uint64_t kVolumeBytes = 8u << 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto restorer = Restorer(SystemBeforeTheMove(), row.after);
    const HiveTest::Bytes hive = HiveTest::ReadFile(MakeHive(MovedSystemReg(row.fillers)));
    const std::string status(4096, '\0');
    const HiveTest::Bytes software = HiveTest::SmallestHive();
    const std::string image = dir_ / ("windows-" + std::to_string(&row - rows) + ".img");
    ASSERT_EQ(MakeWindowsVolume(dir_, image, kVolumeBytes, row.sectorSize,
                                {{kSystemPath, std::string(hive.begin(), hive.end())},
                                 {"Windows/System32/config/SOFTWARE", std::string(software.begin(), software.end())},
                                 {kBootStatusPath, status}}),
              "");
    const std::string runsBefore = SystemHiveRuns(image);
    ASSERT_EQ(runsBefore, "size " + std::to_string(hive.size()) + ", 1 runs");

    TestSupport::PowerCutEdit cut;
    cut.name = row.name;
    cut.image = image;
    cut.writeCache = true;
    cut.sectorSize = row.sectorSize;
    cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      std::vector<FakeComputerPlan> plan = row.after;
      Fdisk::SimpleDisk* sectors = device.get();
      const uint64_t count = kVolumeBytes / row.sectorSize;
      plan[0].disks[row.disk].partitions[0].mounter = [sectors, count]() {
        return OpenFileSystemRoot(&OpenFileSystemHandler, sectors, 0, count);
      };
      const boost::shared_ptr<qir::computer_info> computer = MakeFakeComputer(Share(plan[0]));
      // The detection finds the system on the moved partition.
      RestoreRig::DetectedWindows() = qir::FindPartitionByIdentifier(*computer, FakePartitionId(101));
      HiveTest::SevereTraces traces;
      std::string failed;
      try {
        restorer->EditOfflineHivesOfComputer(computer);
      } catch (const Common::Error& e) {
        failed = "thrown: error " + std::to_string(e.Code());
      }
      RestoreRig::DetectedWindows().reset();
      if (failed.empty() && !HiveTest::SevereTraces::Lines().empty())
        failed = "traced: " + HiveTest::SevereTraces::Lines()[0];
      return failed;
    };
    const std::string record = HexBytes(row.record);
    cut.verify = [&](const std::string& written) -> std::string {
      const std::string fix = NtfsTest::NtfsfixVerdict(written);
      if (!fix.empty()) return "ntfsfix -n: " + fix;
      if (SystemHiveOnVolume(written).count("hivexget C: " + record) == 0) return "C: does not name the new start";
      if (BootStatusOnVolume(written).begin()->find("10-11 01,01,") == std::string::npos)
        return "bootstat.dat is not marked";
      const std::string runs = SystemHiveRuns(written);
      if ((runs != runsBefore) != row.grows) return "SYSTEM is now " + runs + ", was " + runsBefore;
      if (row.grows && runs.find(", 1 runs") != std::string::npos) return "SYSTEM grew without a new run: " + runs;
      return "";
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix -n",
         [](const std::string& at) -> TestSupport::PartitionSet {
           const std::string fix = NtfsTest::NtfsfixVerdict(at);
           return {fix.empty() ? "nothing to correct" : fix};
         }},
        {"records and clusters", &NtfsTest::CutReferences},
        {"SYSTEM through ntfscat", &SystemHiveOnVolume},
        {"bootstat.dat through ntfscat", &BootStatusOnVolume}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, readers);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
    std::remove(image.c_str());
  }
}

// Counts the partitions the workspace hands out, so a test can tell a pass
// that walks the layout once from one that walks it for every record.
class CountingCreator : public RestoreWorkspaceCreator {
 public:
  size_t partitions = 0;
  boost::shared_ptr<qir::partition_info> Wrap(const boost::shared_ptr<qir::partition_info>& object) override {
    ++partitions;
    return RestoreWorkspaceCreator::Wrap(object);
  }
  using RestoreWorkspaceCreator::Wrap;
};

std::string UpperHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// Twice the records cost twice the work: the partitions the pass takes from
// the workspace and the bytes it adds to the hive grow with the records,
// not with their square. hivexml reads the result, every instance and
// class instance is there and the records name the new starts.
TEST_F(HiveRecords, TwiceTheRecordsTakeTwiceTheWorkAndTheRoom) {
  constexpr uint64_t kLength = 64;
  constexpr uint64_t kMoved = 128;
  struct Run {
    size_t partitions;
    size_t comparisons;
    uint64_t growth;
  };
  // Moved partitions keep their identity; copies are new partitions that
  // name theirs as their source, found by that identifier.
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copies" : "moves");
    std::vector<Run> runs;
    for (const uint32_t count : {120u, 240u}) {
      SCOPED_TRACE(count);
      auto start = [](uint32_t i) { return 2048 + uint64_t{i} * 2 * kMoved; };
      auto instance = [&](uint64_t first) {
        return "Signature1011Offset" + UpperHex(first * 512) + "Length" + UpperHex(kLength * 512);
      };
      auto valueName = [](uint32_t i) {
        char name[64];
        std::snprintf(name, sizeof name, "\\??\\Volume{%08x-0000-4000-8000-000000000000}", i);
        return std::string(name);
      };
      FakeDiskPlan before = D(11, 0x1011, 512, {});
      FakeDiskPlan after = D(11, 0x1011, 512, {});
      std::vector<std::string> instances;
      std::ostringstream records;
      records << "[\\MountedDevices]\n";
      for (uint32_t i = 0; i < count; ++i) {
        FakePartitionPlan p = P(1000 + i, start(i), kLength);
        p.sectorSize = 512;
        before.partitions.push_back(p);
        p.start += kMoved;
        if (copied) {
          p.parent = p.id;
          p.id += 5000;
        }
        after.partitions.push_back(p);
        instances.push_back(instance(start(i)));
        std::string escaped;
        for (const char c : valueName(i)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        records << "\"" << escaped << "\"=hex:" << HexBytes(NtRecord(0x1011, start(i) * 512)) << "\n";
      }
      const std::string hive = MakeHive(InstanceHive(instances, {"0000"}) + records.str() + "\n");
      const uint64_t sizeBefore = std::filesystem::file_size(hive);
      CountingCreator counting;
      boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
      restorer->RecordBefore(MakeRestoreWorkspace(counting, {C(1, {before})}, &notes_));
      restorer->RestoreComputers(MakeRestoreWorkspace(counting, {C(1, {after})}, &notes_), {}, {});
      // The records are read against the layout before, through the same
      // counting wrappers.
      const auto source = MakeRestoreWorkspace(counting, {C(1, {before})}, &notes_)->get_computers()->get();
      {
        const std::unique_ptr<RawRegKey> root = Open();
        const std::unique_ptr<Fdisk::RegKey> mounted = root->OpenKey(u"MountedDevices");
        const std::unique_ptr<Fdisk::RegKey> volumes = root->OpenKey(u"ControlSet001\\Enum\\STORAGE\\Volume");
        const std::unique_ptr<Fdisk::RegKey> classes =
            root->OpenKey(std::u16string(u"ControlSet001\\Control\\Class\\") + qir::kVolumeClassGuid);
        ASSERT_TRUE(mounted && volumes && classes);
        counting.partitions = 0;
        fakeIdentifierComparisons = 0;
        restorer->RewriteMountedDevices(source, qir::DiskFilterPtr(), {}, {}, !copied, *mounted);
        qir::ClassInstanceNumbers numbers(*classes);
        restorer->RenameVolumeInstances(source, qir::DiskFilterPtr(), {}, {}, !copied, *classes, numbers, *volumes);
        EXPECT_EQ(numbers.Largest(), count);
        ASSERT_TRUE(root->WriteBack());
      }
      runs.push_back(
          Run{counting.partitions, fakeIdentifierComparisons, std::filesystem::file_size(hive) - sizeBefore});
      const TestSupport::RunResult xml = TestSupport::RunProgram({"hivexml", hive});
      EXPECT_EQ(xml.status, 0) << xml.err;
      EXPECT_EQ(Exported(hive, "\\ControlSet001\\Enum\\STORAGE\\Volume").size(), 2u * count);
      EXPECT_EQ(Exported(hive, std::string("\\ControlSet001\\Control\\Class\\") + kClass).size(), count + 1u);
      for (const uint32_t i : {0u, count / 2, count - 1}) {
        EXPECT_EQ(HexBytes(Get("\\MountedDevices", valueName(i))),
                  HexBytes(NtRecord(0x1011, (start(i) + kMoved) * 512)));
        EXPECT_EQ(Get("\\ControlSet001\\Enum\\STORAGE\\Volume\\" + instance(start(i) + kMoved), "Class"), "Volume\n");
      }
    }
    ASSERT_EQ(runs.size(), 2u);
    const std::string row = copied ? "copies " : "moves ";
    RecordProperty(row + "partitions", std::to_string(runs[0].partitions) + " " + std::to_string(runs[1].partitions));
    RecordProperty(row + "comparisons",
                   std::to_string(runs[0].comparisons) + " " + std::to_string(runs[1].comparisons));
    RecordProperty(row + "growth", std::to_string(runs[0].growth) + " " + std::to_string(runs[1].growth));
    // A few walks of the layout and one bin of new cells beyond the double.
    EXPECT_LE(runs[1].partitions, 2 * runs[0].partitions + 16) << runs[0].partitions;
    EXPECT_LE(runs[1].comparisons, 2 * runs[0].comparisons + 16) << runs[0].comparisons;
    EXPECT_LE(runs[1].growth, 2 * runs[0].growth + 4096) << runs[0].growth;
  }
}

}  // namespace HiveRecords
