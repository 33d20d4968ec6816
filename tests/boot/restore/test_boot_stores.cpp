// The fix-up of boot stores over fake recorded and current layouts: BCD
// stores hivexregedit built and boot.ini files, on FAT volumes mkfs.fat made
// and mtools filled, edited through the FAT driver and read back with
// hivexget, hivexregedit and mtype. Devices follow a moved partition within
// its disk, onto another MBR disk and onto a GPT disk (form and loader
// converted); another installation's entry stays, a stale one is replaced;
// stores that cannot be fixed keep their bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "boot/bootcfg/boot_ini_parser.h"
#include "boot/restore/boot_stores.h"
#include "common/endian.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/registry/hive_power_cuts.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/restore/store_layouts.h"
#include "tests/boot/restore/store_test_support.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace BootStores {

using BcdTest::Bytes;
using namespace TestBoot;

constexpr uint32_t kNewDiskSignature = 0x0D0D0D0D;
constexpr char kGptDisk[] = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr char kGptPartition[] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
constexpr char kLoader[] = "{7a7a7a7a-7777-4777-8777-777777777777}";
constexpr char kForeign[] = "{f0f0f0f0-0000-4000-8000-f0f0f0f0f0f0}";
constexpr char kStale[] = "{5e5e5e5e-0000-4000-8000-5e5e5e5e5e5e}";
constexpr char kOther[] = "{0e0e0e0e-0000-4000-8000-0e0e0e0e0e0e}";
using StoreTest::kForeignId;
using StoreTest::kOtherSignature;
using StoreTest::kSignature;
using StoreTest::kStoreId;
using StoreTest::kWindowsId;
using StoreTest::kWindowsStart;

qir::Guid GuidOf(const char* text) {
  qir::Guid guid;
  EXPECT_TRUE(qir::Guid::FromString(guid, text));
  return guid;
}

using StoreTest::Disk;
using StoreTest::Part;
using StoreTest::Recorded;

std::string Element(uint32_t element) {
  char id[9];
  std::snprintf(id, sizeof id, "%08X", element);
  return id;
}

Bytes MbrDevice(uint32_t signature, uint64_t start512) { return BcdTest::MbrPartition(6, signature, start512); }

BcdTest::Object LoaderObject(const char* id, const char* name, const Bytes& device, const char* path) {
  using BcdTest::Bnr;
  using BcdTest::Sz;
  return {id, 0x10200003,
          {{0x12000004, Sz(name)},
           {0x12000002, Sz(path)},
           {0x22000002, Sz("\\Windows")},
           {0x11000001, Bnr(device)},
           {0x21000001, Bnr(device)}}};
}

std::vector<BcdTest::Object> Store(std::vector<BcdTest::Object> loaders) {
  std::vector<std::string> order;
  for (const BcdTest::Object& o : loaders) order.push_back(o.id);
  std::vector<BcdTest::Object> objects{{BcdTest::kBootManager, 0x10100002,
                                        {{0x12000004, BcdTest::Sz("Windows Boot Manager")},
                                         {0x23000003, BcdTest::Sz(order.front())},
                                         {0x24000001, BcdTest::Msz(order)}}}};
  objects.insert(objects.end(), loaders.begin(), loaders.end());
  return objects;
}

// A restorer that recorded `recorded` and now sees `current`; no pass runs.
boost::shared_ptr<qir::boot_restore_impl> Layouts(const std::vector<FakeComputerPlan>& recorded,
                                                  const std::vector<FakeComputerPlan>& current,
                                                  const qir::PartitionIdPairList& pairs) {
  boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
  restorer->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace(recorded)));
  restorer->RestoreComputers(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace(current)), {}, pairs);
  return restorer;
}

class BootStores : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "volume.img";
    std::remove(image_.c_str());
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
  }
  void Copy(const std::string& from, const std::string& to) {
    ASSERT_EQ(FatTest::Mtools("mcopy", image_, {from, to}).status, 0) << to;
  }
  void PutText(const std::string& name, const std::string& text) {
    const std::string file = dir_ / "put";
    std::ofstream(file, std::ios::binary) << text;
    Copy(file, "::/" + name);
  }
  void PlaceBcd(const std::vector<BcdTest::Object>& objects) {
    const std::string hive = dir_ / "BCD";
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
    HiveTest::Merge(hive, BcdTest::RegText(objects), dir_);
    ASSERT_EQ(FatTest::Mtools("mmd", image_, {"::/Boot"}).status, 0);
    PutText("bootmgr", "loader");
    Copy(hive, "::/Boot/BCD");
  }
  std::string Pulled(const std::string& name) {
    const std::string out = dir_ / "pulled";
    std::remove(out.c_str());
    EXPECT_EQ(FatTest::Mtools("mcopy", image_, {"-n", "::/" + name, out}).status, 0);
    return out;
  }
  std::string StoreSha() { return TestSupport::FileSha256(Pulled("Boot/BCD")); }
  Bytes Get(const std::string& object, uint32_t element) {
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"hivexget", Pulled("Boot/BCD"), "\\Objects\\" + object + "\\Elements\\" + Element(element), "Element"});
    return Bytes(r.out.begin(), r.out.end());
  }
  std::string Device(const std::string& object, uint32_t element) { return StoreTest::DecodeDevice(Get(object, element)); }
  std::string LoaderPath(const std::string& object) {
    const TestSupport::RunResult r = TestSupport::RunProgram(
        {"hivexget", Pulled("Boot/BCD"), "\\Objects\\" + object + "\\Elements\\12000002", "Element"});
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string Export() { return TestSupport::RunProgram({"hivexregedit", "--export", Pulled("Boot/BCD"), "\\"}).out; }

  // Records `recorded`, makes `current` the layout after the change, then
  // fixes the store beside the volume's root as partition 101's.
  Common::Error Fix(const std::vector<FakeComputerPlan>& recorded, const std::vector<FakeComputerPlan>& current,
                    const qir::PartitionIdPairList& pairs, bool bootIni, uint32_t sourceSystem = 0) {
    restorer_ = Layouts(recorded, current, pairs);
    const boost::shared_ptr<qir::partition_info> storePartition =
        qir::FindPartitionByIdentifier(*restorer_->CurrentLayout(), FakePartitionId(kStoreId));
    EXPECT_TRUE(storePartition);
    FatTree::Mounted volume(image_, 512, true);
    EXPECT_NE(volume.Root(), nullptr);
    boost::shared_ptr<qir::nt_boot_parser> store =
        bootIni ? qir::CreateBootIniParser(volume.Root()) : qir::OpenBcdParser(volume.Root(), qir::kBcdBios, false);
    EXPECT_TRUE(store);
    if (!store || !storePartition) return Common::Error(COMMON_LINE_TAG, 1);
    qir::NtBootEntriesFixer fixer(restorer_.get(), store, storePartition);
    if (sourceSystem != 0)
      fixer.SetSourceSystemPartition(
          qir::FindPartitionByIdentifier(*restorer_->RecordedLayout(), FakePartitionId(sourceSystem)));
    return qir::FixBootEntries(fixer);
  }

  static qir::PartitionIdPairList Pair(uint32_t now, uint32_t before) {
    return {{boost::shared_ptr<qir::partition_identifier>(new FakePartitionId(now)),
             boost::shared_ptr<qir::partition_identifier>(new FakePartitionId(before))}};
  }

  TestSupport::TempDir dir_{"corvane-stores"};
  std::string image_;
  boost::shared_ptr<qir::boot_restore_impl> restorer_;
};

std::vector<uint32_t> Codes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

std::string Start(uint64_t sectors) { return std::to_string(sectors * 512); }

TEST_F(BootStores, DevicesFollowTheWindowsPartitionWithinItsDiskOntoAnotherDiskAndOntoGpt) {
  using Layout = std::function<std::vector<FakeComputerPlan>()>;
  const struct {
    const char* what;
    Layout current;
    qir::PartitionIdPairList pairs;
    std::string device;
    std::string loader;
  } rows[] = {
      {"moved within its disk",
       [] {
         FakeComputerPlan c = Recorded();
         c.disks[0].partitions[1].start = 20480;
         return std::vector<FakeComputerPlan>{c};
       },
       {}, "mbr 0A0B0C0D at " + Start(20480), "\\Windows\\system32\\winload.exe"},
      {"onto another dos disk",
       [] {
         FakeComputerPlan c = Recorded();
         c.disks[0].partitions.pop_back();
         c.disks.push_back(Disk(13, kNewDiskSignature, {Part(202, 4096, 1)}));
         return std::vector<FakeComputerPlan>{c};
       },
       Pair(202, kWindowsId), "mbr 0D0D0D0D at " + Start(4096), "\\Windows\\system32\\winload.exe"},
      {"onto a gpt disk",
       [] {
         FakeComputerPlan c = Recorded();
         c.disks[0].partitions.pop_back();
         FakeDiskPlan gpt = Disk(14, 0, {Part(302, 4096, 0)}, 8);
         gpt.gptSignature = GuidOf(kGptDisk);
         gpt.partitions[0].partitionGuid = GuidOf(kGptPartition);
         c.disks.push_back(gpt);
         return std::vector<FakeComputerPlan>{c};
       },
       Pair(302, kWindowsId), std::string("gpt ") + kGptDisk + " " + kGptPartition, "\\Windows\\system32\\winload.efi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    PlaceBcd(Store({LoaderObject(kLoader, "Windows 7", MbrDevice(kSignature, kWindowsStart),
                                 "\\Windows\\system32\\winload.exe")}));
    const Bytes manager = Get(BcdTest::kBootManager, 0x24000001);
    const Common::Error result = Fix({Recorded()}, row.current(), row.pairs, false);
    EXPECT_FALSE(result.Failed()) << std::hex << result.Code();
    EXPECT_EQ(Device(kLoader, 0x21000001), row.device);
    EXPECT_EQ(Device(kLoader, 0x11000001), row.device);
    EXPECT_EQ(LoaderPath(kLoader), row.loader);
    EXPECT_EQ(Get(BcdTest::kBootManager, 0x24000001), manager);
  }
}

TEST_F(BootStores, ARightStoreAndAStoreOfNoKnownPlaceKeepTheirBytes) {
  PlaceBcd(Store({LoaderObject(kLoader, "Windows 7", MbrDevice(kSignature, kWindowsStart),
                               "\\Windows\\system32\\winload.exe")}));
  const std::string before = StoreSha();
  // Nothing moved: every device already right, which is no failure.
  EXPECT_FALSE(Fix({Recorded()}, {Recorded()}, {}, false).Failed());
  EXPECT_EQ(StoreSha(), before);
  // The Windows partition copied twice onto a store that is itself a copy:
  // no single target, so no device resolves and the entry is not fixed.
  FakeComputerPlan copied = Recorded();
  // The copy of the store keeps the identity the test looks it up by.
  copied.disks[0].partitions = {Part(kStoreId, 2048, 1, kStoreId), Part(402, 8192, 2, kWindowsId),
                                Part(403, 16384, 3, kWindowsId)};
  const Common::Error twice = Fix({Recorded()}, {copied}, {}, false);
  EXPECT_EQ(Codes(twice), (std::vector<uint32_t>{0x390019, 0x390018})) << Export();
  EXPECT_EQ(StoreSha(), before);
}

TEST_F(BootStores, AnotherInstallationsEntryStaysAndAStaleOneIsReplacedForTheSystem) {
  const Bytes boot = BcdTest::Device(5, 0, 48);
  BcdTest::Object located = LoaderObject(kOther, "Boot device", MbrDevice(kSignature, kWindowsStart), "\\loader");
  located.elements[4].second = BcdTest::Bnr(boot);  // the OS device is "the boot device"
  PlaceBcd(Store({LoaderObject(kLoader, "Windows 7", MbrDevice(kSignature, kWindowsStart),
                               "\\Windows\\system32\\winload.exe"),
                  LoaderObject(kForeign, "Windows on disk 2", MbrDevice(kOtherSignature, 2048),
                               "\\Windows\\system32\\winload.exe"),
                  LoaderObject(kStale, "Windows of a gone disk", MbrDevice(0xDEADBEEF, 2048),
                               "\\Windows\\system32\\winload.exe"),
                  located}));
  const Bytes foreign = Get(kForeign, 0x21000001);
  // The other installation's disk is not part of the change: its entry
  // is not this system's to replace.
  FakeComputerPlan moved = Recorded();
  moved.disks[0].partitions[1].start = 20480;
  moved.disks.pop_back();
  const Common::Error result = Fix({Recorded()}, {moved}, {}, false, kWindowsId);
  EXPECT_FALSE(result.Failed()) << std::hex << result.Code();
  const std::string now = "mbr 0A0B0C0D at " + Start(20480);
  EXPECT_EQ(Device(kLoader, 0x21000001), now);
  EXPECT_EQ(Get(kForeign, 0x21000001), foreign);
  EXPECT_EQ(Get(kForeign, 0x11000001), foreign);
  // The boot device is left, the application device follows.
  EXPECT_EQ(Get(kOther, 0x21000001), boot);
  EXPECT_EQ(Device(kOther, 0x11000001), now);
  const std::string exported = Export();
  EXPECT_EQ(exported.find(kStale), std::string::npos) << exported;
  // The replacement: a "Windows" entry on the system's new place.
  const TestSupport::RunResult xml = TestSupport::RunProgram({"hivexml", Pulled("Boot/BCD")});
  ASSERT_EQ(xml.status, 0) << xml.err;
  size_t objects = 0;
  for (size_t at = xml.out.find("<node name=\"{"); at != std::string::npos; at = xml.out.find("<node name=\"{", at + 1))
    ++objects;
  EXPECT_EQ(objects, 5u) << xml.out;  // manager, loader, foreign, other, replacement
  bool replacement = false;
  for (size_t at = exported.find("[\\Objects\\{"); at != std::string::npos; at = exported.find("[\\Objects\\{", at + 1)) {
    const std::string id = exported.substr(at + 10, 38);
    if (id == kLoader || id == kForeign || id == kOther || id == BcdTest::kBootManager) continue;
    replacement = true;
    EXPECT_EQ(Device(id, 0x21000001), now) << id;
    EXPECT_EQ(Device(id, 0x11000001), now) << id;
    EXPECT_EQ(LoaderPath(id), "\\Windows\\system32\\winload.exe");
  }
  EXPECT_TRUE(replacement) << exported;
}

TEST_F(BootStores, BadDevicesAreTracedAsNotFixedWhileTheOtherEntriesAreFixed) {
  Bytes longer = MbrDevice(kSignature, kWindowsStart);
  Common::PutLE32(&longer[24], 200);  // its length runs past the element
  Bytes unknown = BcdTest::Device(9, 0, 88);
  BcdTest::Object bad = LoaderObject(kOther, "Bad", longer, "\\tools\\memtest");
  bad.elements[4].second = BcdTest::Bnr(unknown);
  PlaceBcd(Store({LoaderObject(kLoader, "No extension", MbrDevice(kSignature, kWindowsStart), "\\Windows\\loader"),
                  bad}));
  const Bytes badApplication = Get(kOther, 0x11000001);
  FakeComputerPlan moved = Recorded();
  moved.disks[0].partitions[1].start = 20480;
  const Common::Error result = Fix({Recorded()}, {moved}, {}, false);
  EXPECT_EQ(Codes(result), (std::vector<uint32_t>{0x390019, 0x390018}));
  EXPECT_EQ(Device(kLoader, 0x21000001), "mbr 0A0B0C0D at " + Start(20480));
  EXPECT_EQ(LoaderPath(kLoader), "\\Windows\\loader");
  EXPECT_EQ(Get(kOther, 0x11000001), badApplication);
  EXPECT_EQ(Get(kOther, 0x21000001), unknown);
}

TEST_F(BootStores, BootIniPartitionNumbersFollowTheStoresNumberingAndALaterLoaderIsRefused) {
  const std::string ini =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";
  FakeComputerPlan moved = Recorded();
  moved.disks[0].partitions[1].start = 20480;
  moved.disks[0].partitions[1].laterNumber = 3;  // the loader's numbering
  moved.disks[0].partitions[1].number = 4;
  const struct {
    const char* what;
    bool ntldr;
    std::vector<uint32_t> codes;
    const char* partition;
  } rows[] = {{"an NT 5 loader", true, {}, "partition(3)"}, {"no loader of a known generation", false, {0x39001A}, "partition(2)"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    PutText("boot.ini", ini);
    if (row.ntldr) PutText("ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x'));
    EXPECT_EQ(Codes(Fix({Recorded()}, {moved}, {}, true)), row.codes);
    const TestSupport::RunResult text = TestSupport::RunProgram({"cat", Pulled("boot.ini")});
    std::string want = ini;
    // A rewritten line takes the entry's key in lower case, the default too.
    if (row.ntldr)
      for (size_t at = want.find("partition(2)\\WINDOWS"); at != std::string::npos;
           at = want.find("partition(2)\\WINDOWS", at + 1))
        want.replace(at, 20, std::string(row.partition) + "\\windows");
    EXPECT_EQ(text.out, want);
  }
}

TEST_F(BootStores, TheModeFollowsTheStoresOwnPartitionAndAStoreOfUnknownOriginIsLeft) {
  FakeComputerPlan moved = Recorded();
  moved.disks[0].partitions[1].start = 20480;
  // The store's partition a copy of itself on another disk: a moved store,
  // its entries looked up on its source's disk, each device on the one
  // partition made from the recorded one.
  FakeComputerPlan copy = Recorded();
  copy.disks[0].partitions = {Part(kStoreId, 2048, 1, kStoreId), Part(502, 20480, 2, kWindowsId)};
  // A new store partition whose source the recorded layout does not hold.
  FakeComputerPlan orphan = moved;
  orphan.disks[0].partitions[0].parent = 999;
  // The Windows partition gone, found again by its file system's key.
  FakeComputerPlan keyed = Recorded();
  keyed.disks[0].partitions[1].id = 602;
  keyed.disks[0].partitions[1].start = 30720;
  keyed.disks[0].partitions[1].fsUuid = "4E2A19C0";
  FakeComputerPlan recordedKeyed = Recorded();
  recordedKeyed.disks[0].partitions[1].fsUuid = "4E2A19C0";
  const struct {
    const char* what;
    FakeComputerPlan recorded, current;
    std::vector<uint32_t> codes;
    std::string device;
  } rows[] = {
      {"an unmoved store", Recorded(), moved, {}, "mbr 0A0B0C0D at " + Start(20480)},
      {"a moved store", Recorded(), copy, {}, "mbr 0A0B0C0D at " + Start(20480)},
      {"a store of unknown origin", Recorded(), orphan, {0x390019}, "mbr 0A0B0C0D at " + Start(kWindowsStart)},
      {"a partition found by its file system", recordedKeyed, keyed, {}, "mbr 0A0B0C0D at " + Start(30720)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    PlaceBcd(Store({LoaderObject(kLoader, "Windows 7", MbrDevice(kSignature, kWindowsStart),
                                 "\\Windows\\system32\\winload.exe")}));
    const std::string before = StoreSha();
    EXPECT_EQ(Codes(Fix({row.recorded}, {row.current}, {}, false)), row.codes);
    EXPECT_EQ(Device(kLoader, 0x21000001), row.device);
    if (!row.codes.empty()) EXPECT_EQ(StoreSha(), before);
  }
}

TEST_F(BootStores, ABootIniWithoutItsSystemsSectionKeepsItsBytes) {
  PutText("boot.ini", "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n");
  PutText("ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x'));
  const std::string before = TestSupport::FileSha256(Pulled("boot.ini"));
  FakeComputerPlan moved = Recorded();
  moved.disks[0].partitions[1].laterNumber = 3;
  EXPECT_FALSE(Fix({Recorded()}, {moved}, {}, true).Failed());
  EXPECT_EQ(TestSupport::FileSha256(Pulled("boot.ini")), before);
}

// Power cuts over a store's fix-up on a device that caches writes until a
// flush: at every cut and every subset of the writes between two flushes,
// hivexml and our handles read each key and value as it was or as the
// fix-up left it, and the fix-up answers success only behind a flush. With
// the source system known the stale entry is replaced (the new entry's key
// fixed, so every run writes the same store): the replacement lands whole,
// devices set, or not at all.
TEST(BootStorePowerCuts, EveryStateReadsEachElementOldOrNew) {
  using Layout = std::function<FakeComputerPlan()>;
  const struct {
    const char* name;
    Layout current;
    bool replace;
  } rows[] = {
      {"moved within its disk",
       [] {
         FakeComputerPlan c = Recorded();
         c.disks[0].partitions[1].start = 20480;
         return c;
       }, false},
      {"moved within its disk, the stale entry replaced",
       [] {
         FakeComputerPlan c = Recorded();
         c.disks[0].partitions[1].start = 20480;
         return c;
       }, true},
      {"moved onto a gpt disk",
       [] {
         FakeComputerPlan c = Recorded();
         FakeDiskPlan gpt = Disk(14, 0, {Part(kWindowsId, 4096, 0)}, 8);
         gpt.gptSignature = GuidOf(kGptDisk);
         gpt.partitions[0].partitionGuid = GuidOf(kGptPartition);
         c.disks[0].partitions.pop_back();
         c.disks.push_back(gpt);
         return c;
       }, false},
  };
  qir::SetBcdObjectIdSource([](Common::Guid& guid) { return Common::Guid::FromString(guid, "3C3C3C3C-1111-4222-8333-3C3C3C3C3C3C"); });
  TestSupport::TempDir dir("corvane-store-cuts");
  const std::string base = dir / "base";
  HiveTest::WriteFile(base, HiveTest::SmallestHive(3));
  HiveTest::Merge(base,
                  BcdTest::RegText(Store({LoaderObject(kLoader, "Windows 7", MbrDevice(kSignature, kWindowsStart),
                                                       "\\Windows\\system32\\winload.exe"),
                                          LoaderObject(kStale, "Gone", MbrDevice(0xDEADBEEF, 2048),
                                                       "\\Windows\\system32\\winload.exe")})),
                  dir);
  const HiveTest::Bytes hive = HiveTest::ReadFile(base);
  // The rows run side by side, each in a folder of its own.
  std::vector<std::thread> runs;
  for (size_t at = 0; at < sizeof rows / sizeof rows[0]; ++at) {
    const std::string folder = dir / ("row" + std::to_string(at));
    std::filesystem::create_directories(folder);
    runs.emplace_back([&, at, folder] {
    const auto& row = rows[at];
    HiveTest::ExpectCutsReadOldOrNew(row.name, hive, "BCD", folder, "cd \\Objects\nls\n", [&](rio_dir& directory) {
      std::unique_ptr<Fdisk::RegKey> root = RawRegKey::Open(&directory, u"BCD", false);
      if (!root) return std::string("the open failed");
      const boost::shared_ptr<qir::nt_boot_parser> store(new qir::vista_bmgr_parser_raw(nullptr, std::move(root)));
      const boost::shared_ptr<qir::boot_restore_impl> restorer = Layouts({Recorded()}, {row.current()}, {});
      qir::NtBootEntriesFixer fixer(restorer.get(), store,
                                    qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kStoreId)));
      if (row.replace)
        fixer.SetSourceSystemPartition(
            qir::FindPartitionByIdentifier(*restorer->RecordedLayout(), FakePartitionId(kWindowsId)));
      // Without a source system the stale entry (walked first) stays
      // unfixed; a failed write of the loader's shows as the last failure.
      const std::vector<uint32_t> codes = Codes(qir::FixBootEntries(fixer));
      const std::vector<uint32_t> wanted =
          row.replace ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x390019, 0x390018};
      if (codes == wanted) return std::string();
      std::string text = "the fix-up failed otherwise:";
      for (uint32_t code : codes) text += " " + std::to_string(code);
      return text;
    });
    });
  }
  for (std::thread& run : runs) run.join();
  qir::SetBcdObjectIdSource(nullptr);
}

}  // namespace BootStores
