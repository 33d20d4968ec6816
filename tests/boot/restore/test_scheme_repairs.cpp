// The Windows repairs after a change of the disk's scheme.
//
// A Windows system moved from an MBR disk onto a GPT disk with two EFI
// system partitions (sgdisk, mkfs.fat -F 32 -s 1): each ESP gets the
// installation's Boot\EFI tree as EFI\Microsoft\Boot, the fallback loader
// byte-equal to bootmgfw.efi and the BIOS store with its devices in GPT
// form (mdir, mcopy, hivexget read them back). Boot managers are PE files
// the mingw binutils build, their versions checked with pefile; an ESP
// whose boot manager is as new keeps its files, an older one gets the tree
// but no store, and a present fallback loader is never replaced.
//
// A Windows system moved from a GPT disk onto a dos disk (sfdisk): sector 0
// gets MBR code only over an all-zero code area (cmp), and an active FAT32
// partition gets bootmgr, Boot\BCD and the PCAT files but no boot code and
// no store fix-up (0x390011).
//
// Power cuts over either repair never leave a store naming the
// installation's disk, and OVMF starts the UEFI-repaired disk alone through
// its fallback loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "boot/qir/os_detection.h"
#include "boot/restore/bios_restore.h"
#include "boot/restore/restore_decision.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/restore/uefi_restore.h"
#include "common/endian.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/restore/scheme_repair_rig.h"
#include "tests/boot/restore/store_test_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/loop_device.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/qemu_boot.h"
#include "tests/support/scratch_disk.h"

namespace UefiRestore {

using namespace TestBoot;
using TestSupport::RunProgram;

using namespace RestoreRig;

constexpr uint32_t kFirstEspId = 301, kSecondEspId = 302;
constexpr uint64_t kFirstEsp = 2048, kSecondEsp = 83968, kEspSectors = 81920, kCopyStart = 165888;
constexpr char kWindowsGuid[] = "B2B2B2B2-1111-4222-8333-B2B2B2B2B2B2";

qir::Guid GuidOf(const char* text) {
  qir::Guid guid;
  EXPECT_TRUE(qir::Guid::FromString(guid, text));
  return guid;
}

std::string Element(uint32_t element) {
  char id[9];
  std::snprintf(id, sizeof id, "%08X", element);
  return id;
}

// How a hive file reads: "whole" or what hivexml says, then the Windows
// loader's application and OS devices as decoded.
std::string StoreReading(const std::string& hive) {
  const TestSupport::RunResult xml = RunProgram({"hivexml", hive});
  std::string seen = xml.status == 0 ? "whole" : "hivexml: " + xml.err;
  for (const uint32_t element : {0x11000001u, 0x21000001u}) {
    const TestSupport::RunResult device = RunProgram(
        {"hivexget", hive, std::string("\\Objects\\") + kLoader + "\\Elements\\" + Element(element), "Element"});
    seen += ", " + Element(element) + " " +
            StoreTest::DecodeDevice(BcdTest::Bytes(device.out.begin(), device.out.end()));
  }
  return seen;
}

// A PE32+ EFI application whose version resource says `major`.`minor`.
std::string BootManager(const TestSupport::TempDir& dir, uint16_t major, uint16_t minor) {
  const std::string rc = dir / "version.rc", res = dir / "version.o", s = dir / "start.s", o = dir / "start.o",
                    out = dir / "manager.efi";
  std::ofstream(rc) << "1 VERSIONINFO\nFILEVERSION " << major << "," << minor << ",7601,1\nPRODUCTVERSION " << major
                    << "," << minor << ",0,0\nBEGIN\nEND\n";
  std::ofstream(s) << ".globl _start\n_start:\n ret\n";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"x86_64-w64-mingw32-windres", "--preprocessor=cat", rc, "-O", "coff", "-o", res},
        std::vector<std::string>{"x86_64-w64-mingw32-as", s, "-o", o},
        std::vector<std::string>{"x86_64-w64-mingw32-ld", "--subsystem", "10", "-e", "_start", "-o", out, o, res}}) {
    const TestSupport::RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  const TestSupport::RunResult version = RunProgram(
      {"/usr/bin/python3", "-c",
       "import pefile,sys; f=pefile.PE(sys.argv[1]).VS_FIXEDFILEINFO[0]; print(f.FileVersionMS>>16, f.FileVersionMS&0xFFFF)",
       out});
  EXPECT_EQ(version.out, std::to_string(major) + " " + std::to_string(minor) + "\n") << version.err;
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& f : {rc, res, s, o, out}) std::remove(f.c_str());
  return bytes;
}

// A file put into a FAT image (mtools' "image@@offset" for a partition).
void PutFatFile(const TestSupport::TempDir& dir, const std::string& image, const std::string& name,
                const std::string& bytes) {
  const std::string file = dir / "put";
  std::ofstream(file, std::ios::binary) << bytes;
  const TestSupport::RunResult r = FatTest::Mtools("mcopy", image, {"-o", file, "::/" + name});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  std::remove(file.c_str());
}

// The file's bytes, or "(missing)".
std::string GetFatFile(const TestSupport::TempDir& dir, const std::string& image, const std::string& name) {
  const std::string out = dir / "got";
  std::remove(out.c_str());
  if (FatTest::Mtools("mcopy", image, {"-n", "::/" + name, out}).status != 0) return "(missing)";
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  return bytes;
}

std::string FileBytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(&bytes[0], static_cast<std::streamsize>(count));
  return bytes;
}

// A store: the boot manager and one Windows loader whose devices are
// `device` (by default the MBR form of the installation's partition).
HiveTest::Bytes LoaderStore(const TestSupport::TempDir& dir,
                            const BcdTest::Bytes& device = BcdTest::MbrPartition(6, kSignature, 2048)) {
  return RestoreRig::LoaderStore(dir, kLoader, device);
}

class UefiRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    previousMaker_ = qir::SetOsIteratorMaker(&MakeOneWindows);
    // Asked only on the way to a firmware entry; the answer keeps the
    // machine's variables out of reach.
    qir::SetUefiComputerQuery([this](const qir::computer_info&) {
      ++queries_;
      return qir::UefiComputerFacts{};
    });
    MakeImages();
  }
  // The GPT disk with its two ESPs and the installation's volume, made anew.
  void MakeImages() {
    gpt_ = dir_ / "gpt.img";
    source_ = dir_ / "windows.img";
    std::remove(gpt_.c_str());
    std::remove(source_.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", "96M", gpt_}).status, 0);
    const TestSupport::RunResult table = RunProgram(
        {"sgdisk", "-U", kDiskGuid, "-n", "1:2048:+40M", "-t", "1:EF00", "-n", "2:0:+40M", "-t", "2:EF00", "-n",
         "3:0:+8M", "-t", "3:0700", "-u", std::string("3:") + kCopyGuid, gpt_});
    ASSERT_EQ(table.status, 0) << table.err;
    for (uint64_t start : {kFirstEsp, kSecondEsp}) {
      const TestSupport::RunResult made =
          RunProgram({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(start), gpt_,
                      std::to_string(kEspSectors / 2)});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    espGuids_[kFirstEspId] = PartitionGuid(1);
    espGuids_[kSecondEspId] = PartitionGuid(2);
    FatTest::MakeFat(source_, {"-F", "16"}, 16384);
    MmdSource({"::/Windows", "::/Windows/Boot", "::/Windows/Boot/EFI", "::/Windows/Boot/EFI/en-US", "::/Boot"});
    installed_ = BootManager(dir_, 10, 0);
    PutSource("Windows/Boot/EFI/bootmgfw.efi", installed_);
    PutSource("Windows/Boot/EFI/memtest.efi", std::string(70000, 'm'));
    PutSource("Windows/Boot/EFI/en-US/bootmgfw.efi.mui", std::string(3000, 'u'));
    PutSource("bootmgr", "bios boot manager");
    const std::string hive = dir_ / "BCD";
    HiveTest::WriteFile(hive, LoaderStore(dir_));
    ASSERT_EQ(FatTest::Mtools("mcopy", source_, {hive, "::/Boot/BCD"}).status, 0);
    std::remove(hive.c_str());
  }
  void TearDown() override {
    restorer_.reset();
    DetectedWindows().reset();
    qir::SetOsIteratorMaker(previousMaker_);
    qir::SetUefiComputerQuery(nullptr);
  }

  std::string PartitionGuid(int number) {
    const TestSupport::RunResult info = RunProgram({"sgdisk", "-i", std::to_string(number), gpt_});
    const std::string key = "Partition unique GUID: ";
    const size_t at = info.out.find(key);
    EXPECT_NE(at, std::string::npos) << info.out;
    return at == std::string::npos ? "" : info.out.substr(at + key.size(), 36);
  }
  void MmdSource(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) ASSERT_EQ(FatTest::Mtools("mmd", source_, {f}).status, 0) << f;
  }
  void PutSource(const std::string& name, const std::string& bytes) { Put(source_, name, bytes); }
  void Put(const std::string& image, const std::string& name, const std::string& bytes) {
    PutFatFile(dir_, image, name, bytes);
  }
  static std::string Esp(const std::string& image, uint64_t start) {
    return image + "@@" + std::to_string(start * 512);
  }
  void MmdEsp(uint64_t start, const std::vector<std::string>& folders) {
    for (const std::string& f : folders) ASSERT_EQ(FatTest::Mtools("mmd", Esp(gpt_, start), {f}).status, 0) << f;
  }
  std::string Get(const std::string& image, const std::string& name) { return GetFatFile(dir_, image, name); }
  // "name size" lines of a folder's files, recursively as mdir -/ -b lists
  // them, in name order: the order of a folder's entries is no part of it.
  std::string Tree(const std::string& image, const std::string& folder) {
    const TestSupport::RunResult r = FatTest::Mtools("mdir", image, {"-/", "-b", "::/" + folder});
    std::set<std::string> lines;
    size_t begin = 0;
    while (begin < r.out.size()) {
      size_t end = r.out.find('\n', begin);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(begin, end - begin);
      const std::string prefix = "::/" + folder;
      if (line.compare(0, prefix.size(), prefix) == 0) line = line.substr(prefix.size());
      if (!line.empty() && line.back() != '/')
        lines.insert(line + " " + std::to_string(Get(image, folder + line).size()));
      begin = end + 1;
    }
    std::string names;
    for (const std::string& line : lines) names += line + "\n";
    return names;
  }
  // Why the OVMF rows cannot run here, or "".
  static std::string OvmfMissing() {
    std::string reason;
    if (!TestSupport::HaveQemu(&reason) || TestSupport::FindOvmf(&reason).code.empty()) return reason;
    if (!std::filesystem::exists("/usr/lib/grub/x86_64-efi"))
      return "/usr/lib/grub/x86_64-efi is not installed (grub-efi-amd64-bin)";
    return "";
  }
  // The installation's boot manager becomes a GRUB image whose embedded
  // configuration prints `marker` to the serial port.
  void PutMarkerManager(const std::string& marker) {
    const std::string config = dir_ / "marker.cfg", image = dir_ / "grub-manager.efi";
    std::ofstream(config) << "echo " << marker << "\nhalt\n";
    const TestSupport::RunResult made = RunProgram(
        {"grub-mkimage", "-O", "x86_64-efi", "-p", "/none", "-c", config, "-o", image, "echo", "halt", "normal"});
    ASSERT_EQ(made.status, 0) << made.err;
    installed_ = TestSupport::FileBytes(image);
    PutSource("Windows/Boot/EFI/bootmgfw.efi", installed_);
    std::remove(config.c_str());
    std::remove(image.c_str());
  }
  // OVMF ends in its shell without the marker; with `repaired` it prints it.
  void Boot(const TestSupport::QemuOptions& options, bool repaired, const std::string& marker) {
    TestSupport::QemuBoot qemu(options, dir_.Path());
    ASSERT_TRUE(qemu.Started()) << qemu.Error();
    if (repaired) {
      EXPECT_TRUE(qemu.WaitForSerial(marker))
          << "no marker within " << options.bound.count() << " s:\n" << qemu.Serial() << qemu.Stderr();
      return;
    }
    ASSERT_TRUE(qemu.WaitForSerial("Shell>"))
        << "no shell within " << options.bound.count() << " s:\n" << qemu.Serial() << qemu.Stderr();
    EXPECT_EQ(qemu.Serial().find(marker), std::string::npos);
  }
  std::string LoaderDevice(uint64_t esp) {
    const std::string out = dir_ / "bcd-out";
    std::remove(out.c_str());
    EXPECT_EQ(FatTest::Mtools("mcopy", Esp(gpt_, esp), {"-n", "::/EFI/Microsoft/Boot/BCD", out}).status, 0);
    const TestSupport::RunResult r = RunProgram(
        {"hivexget", out, std::string("\\Objects\\") + kLoader + "\\Elements\\" + Element(0x21000001), "Element"});
    std::remove(out.c_str());
    return StoreTest::DecodeDevice(BcdTest::Bytes(r.out.begin(), r.out.end()));
  }

  // Records the Windows partition on its MBR disk; the current layout
  // keeps it and adds the GPT disk with both ESPs and its copy.
  // With `gptDevice` the GPT disk is read and written there.
  void Layouts(Fdisk::SimpleDisk* gptDevice = nullptr) {
    if (gptDevice == nullptr) gptDevice_.reset(new TestSupport::FileSimpleDisk(gpt_, TestSupport::ScratchDisk(512)));
    Fdisk::SimpleDisk* const gptDisk = gptDevice != nullptr ? gptDevice : gptDevice_.get();
    sourceDevice_.reset(new TestSupport::FileSimpleDisk(source_, TestSupport::ScratchDisk(512)));
    const auto mounter = [](Fdisk::SimpleDisk* device, uint64_t start, uint64_t count) {
      return [device, start, count]() { return OpenFileSystemRoot(&OpenFileSystemHandler, device, start, count); };
    };
    const auto windowsDisk = [&](bool mounted) {
      FakeDiskPlan d;
      d.id = 11;
      d.ntSignature = kSignature;
      d.scheme = 2;
      d.bios = 0x80;
      FakePartitionPlan p;
      p.id = kWindowsId;
      p.start = 2048;
      p.size = 32768;
      p.number = 1;
      p.fsType = qir::FsTypes::kFat16;
      p.active = true;
      if (mounted) p.mounter = mounter(sourceDevice_.get(), 0, 32768);
      d.partitions.push_back(p);
      return d;
    };
    FakeComputerPlan recorded;
    recorded.id = 1;
    recorded.disks = {windowsDisk(false)};
    FakeComputerPlan current;
    current.id = 1;
    FakeDiskPlan gpt;
    gpt.id = 12;
    gpt.scheme = 8;
    gpt.gptSignature = GuidOf(kDiskGuid);
    uint32_t number = 1;
    gpt.sectorSize = gptSectorSize_;
    for (const auto& esp : {std::make_pair(kFirstEspId, espStarts_[0]), std::make_pair(kSecondEspId, espStarts_[1])}) {
      if (onlySecondEsp_ && esp.first == kFirstEspId) {
        ++number;
        continue;
      }
      FakePartitionPlan p;
      p.id = esp.first;
      p.start = esp.second;
      p.size = espSectors_;
      p.sectorSize = gptSectorSize_;
      p.number = number++;
      p.fsType = qir::FsTypes::kFat32;
      p.typeGuid = GuidOf(kEspTypeGuid);
      p.partitionGuid = GuidOf(espGuids_[esp.first].c_str());
      p.mounter = mounter(gptDisk, esp.second, espSectors_);
      gpt.partitions.push_back(p);
    }
    FakePartitionPlan copy;
    copy.sectorSize = gptSectorSize_;
    copy.id = kCopyId;
    copy.parent = kWindowsId;
    copy.start = kCopyStart;
    copy.size = 16384;
    copy.number = 3;
    copy.fsType = 10;
    copy.partitionGuid = GuidOf(kCopyGuid);
    gpt.partitions.push_back(copy);
    current.disks = {windowsDisk(true), gpt};
    restorer_.reset(new qir::boot_restore_impl());
    restorer_->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({recorded})));
    restorer_->RestoreComputers(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({current})), {}, {});
    DetectedWindows() = qir::FindPartitionByIdentifier(*restorer_->CurrentLayout(), FakePartitionId(kWindowsId));
    ASSERT_TRUE(DetectedWindows());
    copy_ = qir::FindPartitionByIdentifier(*restorer_->CurrentLayout(), FakePartitionId(kCopyId));
    ASSERT_TRUE(copy_);
  }
  Common::Error Restore(Fdisk::SimpleDisk* gptDevice = nullptr) {
    Layouts(gptDevice);
    if (HasFatalFailure()) return Common::Error(COMMON_LINE_TAG, 1);
    const Common::Error e = qir::RestoreUefiBootability(*restorer_, copy_);
    restorer_.reset();
    DetectedWindows().reset();
    copy_.reset();
    gptDevice_.reset();
    sourceDevice_.reset();
    return e;
  }

  TestSupport::TempDir dir_{"corvane-uefi-restore"};
  std::string gpt_, source_, installed_;
  std::map<uint32_t, std::string> espGuids_;
  // Opened once the images are made, closed before the tools read them.
  std::unique_ptr<TestSupport::FileSimpleDisk> gptDevice_, sourceDevice_;
  boost::shared_ptr<qir::boot_restore_impl> restorer_;
  boost::shared_ptr<qir::partition_info> copy_;
  qir::OsIteratorMaker previousMaker_ = nullptr;
  int queries_ = 0;
  bool onlySecondEsp_ = false;
  // The GPT disk's sectors and its ESPs' places in them.
  uint32_t gptSectorSize_ = 512;
  uint64_t espStarts_[2] = {kFirstEsp, kSecondEsp};
  uint64_t espSectors_ = kEspSectors;
};

// `start` and `count` in 512-byte units.
std::string FsckEsp(const TestSupport::TempDir& dir, const std::string& image, uint64_t start,
                    uint64_t count = kEspSectors) {
  const std::string part = dir / "esp-out";
  const TestSupport::RunResult dd =
      RunProgram({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(start),
                  "count=" + std::to_string(count), "status=none"});
  EXPECT_EQ(dd.status, 0) << dd.err;
  const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", part});
  std::remove(part.c_str());
  return fsck.status == 0 ? "" : fsck.out + fsck.err;
}

TEST_F(UefiRestore, BothEspsGetTheBootManagerTreeTheFallbackAndTheStoreInGptForm) {
  const std::string sourceStore = TestSupport::FileSha256(source_);
  ASSERT_FALSE(Restore().Failed());
  const std::string tree = Tree(source_, "Windows/Boot/EFI/");
  ASSERT_NE(tree.find("\nen-US/bootmgfw.efi.mui 3000\n"), std::string::npos) << tree;
  const std::string wanted = "gpt " + std::string(kDiskGuid) + " " + kCopyGuid;
  for (uint64_t start : {kFirstEsp, kSecondEsp}) {
    SCOPED_TRACE(start);
    const std::string esp = Esp(gpt_, start);
    std::string installed = "\n" + Tree(esp, "EFI/Microsoft/Boot/");
    const size_t bcd = installed.find("\nBCD ");
    ASSERT_NE(bcd, std::string::npos) << installed;
    installed.erase(bcd, installed.find('\n', bcd + 1) - bcd);
    installed.erase(0, 1);
    EXPECT_EQ(installed, tree);
    EXPECT_EQ(Get(esp, "EFI/Microsoft/Boot/memtest.efi"), std::string(70000, 'm'));
    EXPECT_EQ(Get(esp, "EFI/Boot/bootx64.efi"), installed_);
    EXPECT_EQ(LoaderDevice(start), wanted);
    EXPECT_EQ(FsckEsp(dir_, gpt_, start), "");
  }
  // One firmware entry asked for per fresh ESP; the installation keeps its bytes.
  EXPECT_EQ(queries_, 2);
  EXPECT_EQ(TestSupport::FileSha256(source_), sourceStore);
}

TEST_F(UefiRestore, TheInstalledPerPartitionPassRunsTheRepairForACopyOnly) {
  qir::InstallPartitionRestorePass();
  const boost::shared_ptr<qir::boot_restore> made = qir::CreateBootRestore();
  qir::boot_restore_impl* impl = dynamic_cast<qir::boot_restore_impl*>(made.get());
  ASSERT_TRUE(impl != nullptr && impl->Passes().restorePartition);
  const auto pass = impl->Passes().restorePartition;
  Layouts();
  ASSERT_FALSE(HasFatalFailure());
  // The installation itself was made from nothing: no repair.
  pass(*restorer_, DetectedWindows());
  gptDevice_->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  EXPECT_EQ(Get(Esp(gpt_, kFirstEsp), "EFI/Boot/bootx64.efi"), "(missing)");
  pass(*restorer_, copy_);
  restorer_.reset();
  copy_.reset();
  DetectedWindows().reset();
  gptDevice_.reset();
  sourceDevice_.reset();
  for (uint64_t start : {kFirstEsp, kSecondEsp}) {
    EXPECT_EQ(Get(Esp(gpt_, start), "EFI/Boot/bootx64.efi"), installed_) << start;
    EXPECT_EQ(LoaderDevice(start), "gpt " + std::string(kDiskGuid) + " " + kCopyGuid) << start;
  }
}

TEST_F(UefiRestore, TheEspsBootManagerVersionDecidesWhatIsCopied) {
  const std::string same = BootManager(dir_, 10, 0) + std::string(512, 'S');
  const std::string older = BootManager(dir_, 6, 1);
  const std::string store = Get(source_, "Boot/BCD");
  const std::string wanted = "gpt " + std::string(kDiskGuid) + " " + kCopyGuid;
  const struct {
    const char* what;
    std::string manager;  // the ESP's EFI\Microsoft\Boot\bootmgfw.efi, "" for none
    bool withStore;       // the ESP holds the store already
    std::string fallback;  // the ESP's EFI\Boot\bootx64.efi, "" for none
    bool treeCopied;
    bool storeCopied;
    std::string fallbackAfter;  // "" for the installation's boot manager
    int queries;
  } rows[] = {
      {"as new: nothing copied, the store still fixed", same, true, "", false, false, "(missing)", 0},
      {"older: the tree and the fallback, no store", older, false, "", true, false, "", 0},
      {"older, a fallback present: kept", older, false, "keep me", true, false, "keep me", 0},
      {"fresh, a fallback present: kept", "", false, "keep me", true, true, "keep me", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MakeImages();
    if (HasFatalFailure()) return;
    queries_ = 0;
    onlySecondEsp_ = true;
    const std::string esp = Esp(gpt_, kSecondEsp);
    MmdEsp(kSecondEsp, {"::/EFI", "::/EFI/Microsoft", "::/EFI/Microsoft/Boot", "::/EFI/Boot"});
    if (!row.manager.empty()) Put(esp, "EFI/Microsoft/Boot/bootmgfw.efi", row.manager);
    if (row.withStore) Put(esp, "EFI/Microsoft/Boot/BCD", store);
    if (!row.fallback.empty()) Put(esp, "EFI/Boot/bootx64.efi", row.fallback);
    ASSERT_FALSE(Restore().Failed());
    const std::string manager = Get(esp, "EFI/Microsoft/Boot/bootmgfw.efi");
    EXPECT_EQ(manager, row.treeCopied ? installed_ : row.manager);
    EXPECT_EQ(Get(esp, "EFI/Microsoft/Boot/memtest.efi") != "(missing)", row.treeCopied);
    EXPECT_EQ(Get(esp, "EFI/Boot/bootx64.efi"), row.fallbackAfter.empty() ? installed_ : row.fallbackAfter);
    if (row.withStore || row.storeCopied)
      EXPECT_EQ(LoaderDevice(kSecondEsp), wanted);
    else
      EXPECT_EQ(Get(esp, "EFI/Microsoft/Boot/BCD"), "(missing)");
    EXPECT_EQ(queries_, row.queries);
    EXPECT_EQ(FsckEsp(dir_, gpt_, kSecondEsp), "");
  }
}

// Power cuts over the repair of both ESPs: each ESP's store is absent or
// whole with its loader naming the copy in GPT form, never the BIOS
// installation's store as copied, naming the other disk; once the repair
// answers, both hold it. The fallback loader and the tree's files, named in
// the same batch as the store, are each absent or whole at every cut.
TEST_F(UefiRestore, PowerCutsNeverLeaveAnEspStoreNamingTheInstallationsDisk) {
  const auto storeOf = [this](const std::string& image, uint64_t start) {
    const std::string out = dir_ / "bcd-cut";
    std::remove(out.c_str());
    if (FatTest::Mtools("mcopy", Esp(image, start), {"-n", "::/EFI/Microsoft/Boot/BCD", out}).status != 0)
      return TestSupport::PartitionSet{};
    const std::string seen = std::to_string(start) + " " + StoreReading(out);
    std::remove(out.c_str());
    return TestSupport::PartitionSet{seen};
  };
  const TestSupport::PowerCutReader first{"first ESP's store",
                                          [&](const std::string& image) { return storeOf(image, kFirstEsp); }};
  const TestSupport::PowerCutReader second{"second ESP's store",
                                           [&](const std::string& image) { return storeOf(image, kSecondEsp); }};
  // "START PATH whole" when the file holds `bytes`, its size when it holds
  // others, nothing when it is absent.
  const auto fileOf = [this](const std::string& path, const std::string& bytes) {
    return [this, path, bytes](const std::string& image) {
      TestSupport::PartitionSet seen;
      for (uint64_t start : {kFirstEsp, kSecondEsp}) {
        const std::string got = Get(Esp(image, start), path);
        if (got == "(missing)") continue;
        seen.insert(std::to_string(start) + " " + path +
                    (got == bytes ? " whole" : " of " + std::to_string(got.size()) + " bytes"));
      }
      return seen;
    };
  };
  const TestSupport::PowerCutReader fallback{"fallback loaders", fileOf("EFI/Boot/bootx64.efi", installed_)};
  const TestSupport::PowerCutReader manager{"boot managers", fileOf("EFI/Microsoft/Boot/bootmgfw.efi", installed_)};
  const TestSupport::PowerCutReader messages{
      "message files", fileOf("EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui", std::string(3000, 'u'))};
  TestSupport::PowerCutEdit edit;
  edit.name = "UEFI repair of two ESPs";
  edit.image = gpt_;
  edit.pick = TestSupport::SampleLongSegments;
  edit.sampledSubsets = 4;
  edit.subsetSeed = 11;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const Common::Error e = Restore(device.get());
    return e.Failed() ? "the repair failed: " + std::to_string(e.Code()) : "";
  };
  const std::string wanted = "gpt " + std::string(kDiskGuid) + " " + kCopyGuid;
  edit.verify = [&](const std::string& image) -> std::string {
    for (uint64_t start : {kFirstEsp, kSecondEsp}) {
      const TestSupport::PartitionSet seen = storeOf(image, start);
      const std::string store = std::to_string(start) + " whole, 11000001 " + wanted + ", 21000001 " + wanted;
      if (seen != TestSupport::PartitionSet{store}) return "the store reads" + TestSupport::detail::Join(seen);
      if (Get(Esp(image, start), "EFI/Microsoft/Boot/BCD.new") != "(missing)")
        return "the store's fixed copy stayed beside it on " + std::to_string(start);
    }
    return "";
  };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {first, second, fallback, manager, messages});
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 0u);
}

// The repaired disk alone under OVMF, whose fresh variables name no loader:
// the firmware finds the ESP's fallback loader, the installation's boot
// manager (a GRUB image whose embedded configuration prints a marker).
// Before the repair it finds nothing and ends in its shell.
TEST_F(UefiRestore, OvmfStartsTheRepairedDiskThroughTheFallbackLoader) {
  const std::string missing = OvmfMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  PutMarkerManager("UEFIREPAIRED-FALLBACK");
  ASSERT_FALSE(HasFatalFailure());
  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.drives = {gpt_};
  Boot(options, false, "UEFIREPAIRED");
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_FALSE(Restore().Failed());
  for (uint64_t start : {kFirstEsp, kSecondEsp}) {
    EXPECT_EQ(Get(Esp(gpt_, start), "EFI/Boot/bootx64.efi"), installed_) << start;
    EXPECT_EQ(FsckEsp(dir_, gpt_, start), "") << start;
  }
  // The firmware's variables are a fresh copy: no entry names the loader.
  Boot(options, true, "UEFIREPAIRED-FALLBACK");
}

// The same on a GPT disk of 4096-byte sectors (sgdisk and mkfs.fat -S 4096
// through a loop device of that size), booted by OVMF from a virtio disk
// with 4096-byte logical blocks.
TEST_F(UefiRestore, OvmfStartsARepairedDiskOf4096ByteSectorsThroughTheFallbackLoader) {
  const std::string missing = OvmfMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // FAT32 of one 4096-byte sector a cluster needs 65525 clusters: 300 MiB.
  constexpr uint64_t kEsps[2] = {256, 77056}, kSectors = 76800;
  ASSERT_EQ(RunProgram({"truncate", "-s", "0", gpt_}).status, 0);
  ASSERT_EQ(RunProgram({"truncate", "-s", "640M", gpt_}).status, 0);
  {
    TestSupport::SectorLoopDevice loop(gpt_, 4096);
    if (loop.Node().empty()) GTEST_SKIP() << loop.Why();
    const TestSupport::RunResult table = RunProgram(
        {"sgdisk", "-U", kDiskGuid, "-n", "1:256:+300M", "-t", "1:EF00", "-n", "2:0:+300M", "-t", "2:EF00", "-n",
         "3:0:+8M", "-t", "3:0700", "-u", std::string("3:") + kCopyGuid, loop.Node()});
    ASSERT_EQ(table.status, 0) << table.err;
    for (int n : {1, 2}) {
      const TestSupport::RunResult made =
          RunProgram({"mkfs.fat", "-F", "32", "-S", "4096", "-s", "1", "--offset", std::to_string(kEsps[n - 1]),
                      loop.Node(), std::to_string(kSectors * 4)});
      ASSERT_EQ(made.status, 0) << made.err;
      const TestSupport::RunResult info = RunProgram({"sgdisk", "-i", std::to_string(n), loop.Node()});
      const std::string key = "Partition unique GUID: ", first = "First sector: " + std::to_string(kEsps[n - 1]);
      ASSERT_NE(info.out.find(first), std::string::npos) << info.out;
      ASSERT_NE(info.out.find(key), std::string::npos) << info.out;
      espGuids_[n == 1 ? kFirstEspId : kSecondEspId] = info.out.substr(info.out.find(key) + key.size(), 36);
    }
  }
  gptSectorSize_ = 4096;
  espStarts_[0] = kEsps[0];
  espStarts_[1] = kEsps[1];
  espSectors_ = kSectors;
  PutMarkerManager("UEFIREPAIRED-4096");
  ASSERT_FALSE(HasFatalFailure());
  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.extra = {"-drive", "if=none,id=repaired,format=raw,file=" + gpt_, "-device",
                   "virtio-blk-pci,drive=repaired,logical_block_size=4096,physical_block_size=4096"};
  Boot(options, false, "UEFIREPAIRED");
  ASSERT_FALSE(HasFatalFailure());

  TestSupport::FileSimpleDisk device(gpt_, TestSupport::ScratchDisk(4096));
  ASSERT_FALSE(Restore(&device).Failed());
  const std::string wanted = "gpt " + std::string(kDiskGuid) + " " + kCopyGuid;
  for (uint64_t start : kEsps) {
    SCOPED_TRACE(start);
    const std::string esp = Esp(gpt_, start * 8);
    EXPECT_EQ(Get(esp, "EFI/Boot/bootx64.efi"), installed_);
    EXPECT_EQ(Get(esp, "EFI/Microsoft/Boot/memtest.efi"), std::string(70000, 'm'));
    EXPECT_EQ(LoaderDevice(start * 8), wanted);
    EXPECT_EQ(FsckEsp(dir_, gpt_, start * 8, kSectors * 8), "");
  }
  Boot(options, true, "UEFIREPAIRED-4096");
}

// The installation on a GPT disk, its copy on a dos disk whose first
// partition is an active FAT32 volume.
class BiosRestore : public ::testing::Test {
 protected:
  static constexpr uint64_t kActive = 2048, kActiveSectors = 81920, kCopy = 83968;
  void SetUp() override {
    previousMaker_ = qir::SetOsIteratorMaker(&MakeOneWindows);
    dos_ = dir_ / "dos.img";
    source_ = dir_ / "windows.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "64M", dos_}).status, 0);
    const TestSupport::RunResult table = RunProgram(
        {"sh", "-c", "printf 'label: dos\\nlabel-id: 0x0d0d0d0d\\nstart=2048, size=81920, type=c, bootable\\n"
                     "start=83968, size=16384, type=7\\n' | sfdisk -q " + dos_});
    ASSERT_EQ(table.status, 0) << table.err;
    const TestSupport::RunResult made = RunProgram(
        {"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kActive), dos_, std::to_string(kActiveSectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
    FatTest::MakeFat(source_, {"-F", "16"}, 16384);
    for (const char* f : {"::/Windows", "::/Windows/Boot", "::/Windows/Boot/PCAT", "::/Windows/Boot/PCAT/en-US", "::/EFI",
                          "::/EFI/Microsoft", "::/EFI/Microsoft/Boot"})
      ASSERT_EQ(FatTest::Mtools("mmd", source_, {f}).status, 0) << f;
    Put(source_, "Windows/Boot/PCAT/bootmgr", manager_);
    Put(source_, "Windows/Boot/PCAT/memtest.exe", std::string(70000, 'm'));
    Put(source_, "Windows/Boot/PCAT/en-US/bootmgr.exe.mui", std::string(3000, 'u'));
    Put(source_, "EFI/Microsoft/Boot/BCD", store_);
  }
  void TearDown() override {
    DetectedWindows().reset();
    qir::SetOsIteratorMaker(previousMaker_);
  }
  void Put(const std::string& image, const std::string& name, const std::string& bytes) {
    PutFatFile(dir_, image, name, bytes);
  }
  std::string Get(const std::string& image, const std::string& name) { return GetFatFile(dir_, image, name); }
  std::string Active() const { return dos_ + "@@" + std::to_string(kActive * 512); }
  std::string Bytes(uint64_t offset, uint64_t count) { return FileBytes(dos_, offset, count); }

  // Recorded: the installation on its GPT disk. Current: that disk and the
  // dos disk with the copy.
  // With `ntfsDevice` the active NTFS volume is read and written there.
  Common::Error Restore(bool wholeWalk, bool ntfsActive = false, Fdisk::SimpleDisk* ntfsDevice = nullptr) {
    TestSupport::FileSimpleDisk dos(dos_, TestSupport::ScratchDisk(512)), source(source_, 512, true);
    std::unique_ptr<TestSupport::FileSimpleDisk> ntfs(ntfsActive && ntfsDevice == nullptr
                                                          ? new TestSupport::FileSimpleDisk(ntfs_, TestSupport::ScratchDisk(512))
                                                          : nullptr);
    const auto windowsDisk = [&](bool mounted) {
      FakeDiskPlan d;
      d.id = 11;
      d.scheme = 8;
      d.gptSignature = GuidOf(kDiskGuid);
      FakePartitionPlan p;
      p.id = kWindowsId;
      p.start = 2048;
      p.size = 32768;
      p.number = 1;
      p.fsType = qir::FsTypes::kFat16;
      p.partitionGuid = GuidOf(kWindowsGuid);
      if (mounted) p.mounter = [&source]() { return OpenFileSystemRoot(&OpenFileSystemHandler, &source, 0, 32768); };
      d.partitions.push_back(p);
      return d;
    };
    FakeComputerPlan recorded, current;
    recorded.id = current.id = 1;
    recorded.disks = {windowsDisk(false)};
    FakeDiskPlan mbr;
    mbr.id = 12;
    mbr.scheme = 2;
    mbr.ntSignature = 0x0D0D0D0D;
    mbr.bios = 0x80;
    mbr.io = [&dos](uint32_t op, uint64_t first, void* buffer, uint64_t count) {
      return dos.IoOp(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
    };
    FakePartitionPlan active;
    active.id = 301;
    active.start = kActive;
    active.size = kActiveSectors;
    active.number = 1;
    active.fsType = qir::FsTypes::kFat32;
    active.active = true;
    active.mounter = [&dos]() { return OpenFileSystemRoot(&OpenFileSystemHandler, &dos, kActive, kActiveSectors); };
    active.io = [&dos](uint32_t op, uint64_t first, void* buffer, uint64_t count) {
      return dos.IoOp(static_cast<Fdisk::DiskOp>(op), first + kActive, buffer, count);
    };
    if (ntfs || ntfsDevice != nullptr) {
      // The NTFS volume stands in a file of its own.
      Fdisk::SimpleDisk* volume = ntfs ? ntfs.get() : ntfsDevice;
      active.fsType = 10;
      active.mounter = [volume]() { return OpenFileSystemRoot(&OpenFileSystemHandler, volume, 0, kNtfsSectors); };
      active.io = [volume](uint32_t op, uint64_t first, void* buffer, uint64_t count) {
        return volume->IoOp(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
      };
    }
    FakePartitionPlan copy;
    copy.id = kCopyId;
    copy.parent = kWindowsId;
    copy.start = kCopy;
    copy.size = 16384;
    copy.number = 2;
    copy.fsType = 10;
    mbr.partitions = {active, copy};
    current.disks = {windowsDisk(true), mbr};
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    restorer->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({recorded})));
    restorer->RestoreComputers(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({current})), {}, {});
    DetectedWindows() = qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kWindowsId));
    const boost::shared_ptr<qir::partition_info> restored =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(kCopyId));
    const boost::shared_ptr<qir::partition_info> activePartition =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(301));
    EXPECT_TRUE(restored && activePartition && DetectedWindows());
    if (!restored || !activePartition) return Common::Error(COMMON_LINE_TAG, 1);
    const Common::Error e = wholeWalk ? qir::RestoreBiosBootability(*restorer, restored)
                                      : qir::RestoreBiosBootabilityOfPartition(*restorer, activePartition, restored);
    DetectedWindows().reset();
    return e;
  }

  static constexpr uint64_t kNtfsSectors = 49152;
  TestSupport::TempDir dir_{"corvane-bios-restore"};
  std::string dos_, source_, ntfs_ = dir_ / "ntfs.img";
  const std::string manager_ = std::string(3000, 'b') + "BOOTMGR";
  // The UEFI installation's store names its partition in GPT form.
  const std::string store_ = [this] {
    uint8_t disk[16], partition[16];
    GuidOf(kDiskGuid).ToBytes(disk);
    GuidOf(kWindowsGuid).ToBytes(partition);
    const HiveTest::Bytes bytes = LoaderStore(dir_, BcdTest::GptPartition(disk, partition));
    return std::string(bytes.begin(), bytes.end());
  }();
  qir::OsIteratorMaker previousMaker_ = nullptr;
};

TEST_F(BiosRestore, MbrCodeGoesOnlyOverAnAllZeroCodeArea) {
  const std::vector<uint8_t> code = qir::BiosRepairMbrCode();
  const std::string program(code.begin(), code.begin() + qir::kMbrCodeBytes);
  const std::string table = Bytes(qir::kMbrCodeBytes, 512 - qir::kMbrCodeBytes);
  ASSERT_EQ(Bytes(0, qir::kMbrCodeBytes), std::string(qir::kMbrCodeBytes, '\0'));
  ASSERT_FALSE(Restore(true).Failed());
  EXPECT_EQ(Bytes(0, qir::kMbrCodeBytes), program);
  EXPECT_EQ(Bytes(qir::kMbrCodeBytes, 512 - qir::kMbrCodeBytes), table);
  EXPECT_EQ(RunProgram({"sfdisk", "--verify", dos_}).status, 0);
  // One byte of other code: the sector stays as it is.
  std::string sector = std::string(qir::kMbrCodeBytes, '\0') + table;
  sector[200] = 0x01;
  {
    std::fstream out(dos_, std::ios::binary | std::ios::in | std::ios::out);
    out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
  }
  ASSERT_FALSE(Restore(true).Failed());
  EXPECT_EQ(Bytes(0, 512), sector);
}

TEST_F(BiosRestore, AnActiveFat32VolumeGetsTheFilesButNoBootCodeNorStoreFixup) {
  const std::string bootSector = Bytes(kActive * 512, 512);
  const Common::Error e = Restore(false);
  EXPECT_EQ(e.Code(), qir::BiosRestoreCodes::kBootCode);
  EXPECT_EQ(Get(Active(), "bootmgr"), manager_);
  EXPECT_EQ(Get(Active(), "Boot/BCD"), store_);
  EXPECT_EQ(Get(Active(), "Boot/memtest.exe"), std::string(70000, 'm'));
  EXPECT_EQ(Get(Active(), "Boot/en-US/bootmgr.exe.mui"), std::string(3000, 'u'));
  EXPECT_TRUE(Bytes(kActive * 512, 512) == bootSector) << "the boot sector changed";
  const std::string part = dir_ / "active-out";
  ASSERT_EQ(RunProgram({"dd", "if=" + dos_, "of=" + part, "bs=512", "skip=" + std::to_string(kActive),
                        "count=" + std::to_string(kActiveSectors), "status=none"})
                .status,
            0);
  const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", part});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  std::remove(part.c_str());
}

TEST_F(BiosRestore, AnActiveNtfsVolumeGetsTheFilesAndBootCodeKeepingItsParameterBlock) {
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), ntfs_}).status, 0);
  const TestSupport::RunResult made = RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", "2048", ntfs_});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string old = FileBytes(ntfs_, 0, 512);
  const Common::Error e = Restore(false, true);
  EXPECT_FALSE(e.Failed()) << std::hex << e.Code();
  const auto cat = [&](const std::string& name) { return RunProgram({"ntfscat", ntfs_, name}).out; };
  EXPECT_EQ(cat("bootmgr"), manager_);
  EXPECT_EQ(cat("Boot/memtest.exe"), std::string(70000, 'm'));
  EXPECT_EQ(cat("Boot/en-US/bootmgr.exe.mui"), std::string(3000, 'u'));
  // The store's loader now names the copy on the dos disk.
  const std::string store = dir_ / "bcd-out";
  std::ofstream(store, std::ios::binary) << cat("Boot/BCD");
  const TestSupport::RunResult device = RunProgram(
      {"hivexget", store, std::string("\\Objects\\") + kLoader + "\\Elements\\" + Element(0x21000001), "Element"});
  std::remove(store.c_str());
  EXPECT_EQ(StoreTest::DecodeDevice(BcdTest::Bytes(device.out.begin(), device.out.end())),
            "mbr 0D0D0D0D at " + std::to_string(kCopy * 512));
  // Eight sectors of boot code, the old OEM name and parameter block kept,
  // the last 59 bytes of the eighth zero.
  const std::vector<uint8_t> code = qir::BiosRepairNtfsBootCode();
  std::string wanted(code.begin(), code.end());
  wanted.replace(qir::kKeptParameterFirst, qir::kKeptParameterEnd - qir::kKeptParameterFirst,
                 old.substr(qir::kKeptParameterFirst, qir::kKeptParameterEnd - qir::kKeptParameterFirst));
  wanted.resize(8 * 512, '\0');
  EXPECT_TRUE(FileBytes(ntfs_, 0, 8 * 512) == wanted) << "the boot code area differs";
  const TestSupport::RunResult check = RunProgram({"ntfsfix", "-n", ntfs_});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Checking the alternate boot sector... OK"), std::string::npos) << check.out;
}

// The repaired disk alone under qemu: the MBR code and NTFS boot code the
// repair wrote start a stand-in boot manager that checks its pieces and
// prints a marker on COM1, or the boot code says why it cannot.
enum class LoaderPlace { kByRepair, kResident, kFragmented, kAsNtldr, kAmongMany, kMarkedCompressed, kPadded, kNone };

struct LoaderBootCase {
  const char* name;
  LoaderPlace place;
  int pieces;           // the stand-in's 512-byte pieces
  const char* runs;     // "Total runs: N" ntfsinfo reads, or "" for resident data
  const char* message;  // what the screen says instead of a start, or nullptr
  uint32_t bytes = 0;   // kPadded: the stand-in grown to this size
};

void PrintTo(const LoaderBootCase& c, std::ostream* os) { *os << c.name; }

class BiosRepairedDiskBoots : public BiosRestore, public ::testing::WithParamInterface<LoaderBootCase> {
 protected:
  TestSupport::RunResult Ntfs(std::vector<std::string> argv) {
    const TestSupport::RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r;
  }
  // Sets the compressed flag of the unnamed data attribute of file record
  // `record`, found through the MFT's runs as ntfsinfo lists them.
  void MarkCompressed(uint64_t record) {
    std::fstream volume(ntfs_, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t boot[512];
    ASSERT_TRUE(volume.read(reinterpret_cast<char*>(boot), sizeof boot));
    const uint64_t cluster = uint64_t{Common::GetLE16(boot + 0x0B)} * boot[0x0D];
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
    const uint64_t recordBytes = perRecord < 0 ? uint64_t{1} << -perRecord : perRecord * cluster;
    ASSERT_LE(recordBytes, cluster) << "a record within one cluster";
    const std::string mft = Ntfs({"ntfsinfo", "-v", "-i", "0", ntfs_}).out;
    const size_t data = mft.find("Dumping attribute $DATA");
    ASSERT_NE(data, std::string::npos) << mft;
    const std::string runs = mft.substr(data, mft.find("Dumping attribute", data + 1) - data);
    const uint64_t vcn = record * recordBytes / cluster;
    uint64_t at = 0;
    const std::regex row("\\t0x([0-9a-f]+)\\t+0x([0-9a-f]+)\\t+0x([0-9a-f]+)");
    for (std::sregex_iterator it(runs.begin(), runs.end(), row), end; it != end && at == 0; ++it) {
      const uint64_t first = std::stoull((*it)[1].str(), nullptr, 16), lcn = std::stoull((*it)[2].str(), nullptr, 16),
                     length = std::stoull((*it)[3].str(), nullptr, 16);
      if (vcn >= first && vcn < first + length) at = (lcn + vcn - first) * cluster + record * recordBytes % cluster;
    }
    ASSERT_NE(at, 0u) << "record " << record << " not in the MFT's runs\n" << runs;
    std::string bytes(recordBytes, '\0');
    ASSERT_TRUE(volume.seekg(static_cast<std::streamoff>(at)).read(&bytes[0], static_cast<std::streamsize>(recordBytes)));
    ASSERT_EQ(bytes.substr(0, 4), "FILE");
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    for (uint32_t offset = Common::GetLE16(raw + 0x14); offset + 16 <= recordBytes;) {
      const uint32_t type = Common::GetLE32(raw + offset), length = Common::GetLE32(raw + offset + 4);
      ASSERT_NE(type, 0xFFFFFFFFu) << "no data attribute in record " << record;
      ASSERT_GE(length, 16u);
      if (type == 0x80 && raw[offset + 9] == 0) {
        const char flag = static_cast<char>(raw[offset + 0x0C] | 1);
        ASSERT_TRUE(volume.seekp(static_cast<std::streamoff>(at + offset + 0x0C)).write(&flag, 1));
        return;
      }
      offset += length;
    }
    FAIL() << "no data attribute in record " << record;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_P(BiosRepairedDiskBoots, IntoTheBootManagerOrSaysWhy) {
  const LoaderBootCase& c = GetParam();
  std::string reason;
  if (!TestSupport::HaveQemu(&reason)) GTEST_SKIP() << reason;
  const std::string standin = TestSupport::FileBytes(std::string(CORVANE_TEST_BOOTMGR_DIR) + "/test_bootmgr_" +
                                                     std::to_string(c.pieces) + ".bin");
  ASSERT_FALSE(standin.empty());
  if (c.place == LoaderPlace::kByRepair) {
    Put(source_, "Windows/Boot/PCAT/bootmgr", standin);
  } else {
    ASSERT_EQ(FatTest::Mtools("mdel", source_, {"::/Windows/Boot/PCAT/bootmgr"}).status, 0);
  }
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), ntfs_}).status, 0);
  const TestSupport::RunResult made =
      RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(kActive), ntfs_});
  ASSERT_EQ(made.status, 0) << made.err;
  const Common::Error e = Restore(true, true);
  ASSERT_FALSE(e.Failed()) << std::hex << e.Code();

  const std::string loader = Write("loader.bin", standin);
  const std::string expected =
      c.place == LoaderPlace::kPadded ? standin + std::string(c.bytes - standin.size(), 'P') : standin;
  switch (c.place) {
    case LoaderPlace::kResident: Ntfs({"ntfscp", ntfs_, loader, "bootmgr"}); break;
    case LoaderPlace::kPadded: Ntfs({"ntfscp", ntfs_, Write("padded.bin", expected), "bootmgr"}); break;
    case LoaderPlace::kAsNtldr: Ntfs({"ntfscp", ntfs_, loader, "ntldr"}); break;
    case LoaderPlace::kFragmented: {
      // Grown past a new file each time, so every growth is a run of its own.
      Ntfs({"ntfscp", ntfs_, Write("two", std::string(8192, '\0')), "bootmgr"});
      const std::string one = Write("one", std::string(4096, '\0'));
      for (int k = 1; k <= 3; ++k) {
        Ntfs({"ntfscp", ntfs_, one, "gap" + std::to_string(k)});
        Ntfs({"ntfsfallocate", "-l", std::to_string(k * 8192), "-o", std::to_string(k * 8192), ntfs_, "bootmgr"});
      }
      Ntfs({"ntfscp", ntfs_, loader, "bootmgr"});
      break;
    }
    case LoaderPlace::kAmongMany: {
      // Names on both sides of it: the root folder's index grows blocks of
      // its own, and the loader's record lies past the MFT's first ones.
      const std::string tiny = Write("tiny", "x");
      for (int k = 0; k < 60; ++k)
        for (const char* side : {"a", "c"}) Ntfs({"ntfscp", ntfs_, tiny, side + std::to_string(1000 + k)});
      Ntfs({"ntfscp", ntfs_, loader, "bootmgr"});
      const std::string root = Ntfs({"ntfsinfo", "-v", "-i", "5", ntfs_}).out;
      EXPECT_NE(root.find("Dumping attribute $INDEX_ALLOCATION"), std::string::npos) << root;
      break;
    }
    case LoaderPlace::kMarkedCompressed: {
      Ntfs({"ntfscp", ntfs_, loader, "bootmgr"});
      std::smatch inode;
      const std::string info = Ntfs({"ntfsinfo", "-F", "bootmgr", ntfs_}).out;
      ASSERT_TRUE(std::regex_search(info, inode, std::regex("Dumping Inode ([0-9]+)"))) << info;
      MarkCompressed(std::stoull(inode[1].str()));
      break;
    }
    case LoaderPlace::kByRepair:
    case LoaderPlace::kNone: break;
  }
  const std::string name = c.place == LoaderPlace::kAsNtldr ? "ntldr" : "bootmgr";
  if (c.place != LoaderPlace::kNone) {
    // A flagged file reads as compressed data from then on.
    if (c.place != LoaderPlace::kMarkedCompressed) {
      EXPECT_TRUE(RunProgram({"ntfscat", ntfs_, name}).out == expected) << name << " differs";
    }
    const std::string info = Ntfs({"ntfsinfo", "-v", "-F", name, ntfs_}).out;
    const size_t data = info.find("Dumping attribute $DATA");
    ASSERT_NE(data, std::string::npos) << info;
    const std::string dataInfo = info.substr(data);
    if (c.place == LoaderPlace::kMarkedCompressed) {
      EXPECT_TRUE(std::regex_search(dataInfo, std::regex("Attribute flags:\\s+0x0001"))) << dataInfo;
    }
    if (*c.runs == '\0') {
      EXPECT_TRUE(std::regex_search(dataInfo, std::regex("Resident:\\s+Yes"))) << dataInfo;
    } else {
      EXPECT_NE(dataInfo.find(c.runs), std::string::npos) << dataInfo;
    }
  }
  const TestSupport::RunResult check = RunProgram({"ntfsfix", "-n", ntfs_});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Checking the alternate boot sector... OK"), std::string::npos) << check.out;

  // That volume in the disk's active partition; the disk alone boots.
  ASSERT_EQ(RunProgram({"dd", "if=" + ntfs_, "of=" + dos_, "bs=512", "seek=" + std::to_string(kActive),
                        "conv=notrunc", "status=none"})
                .status,
            0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--part-type", dos_, "1", "7"}).status, 0);
  TestSupport::QemuOptions options;
  options.drives = {dos_};
  TestSupport::QemuBoot qemu(options, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  if (c.message != nullptr) {
    EXPECT_TRUE(qemu.WaitForScreen("Press Ctrl+Alt+Del to restart"))
        << c.name << ": no message on the screen within the bound\n" << qemu.Screen() << qemu.Stderr();
    const std::string screen = qemu.Screen();
    // Each text starts a row of its own (80 columns): the line breaks before it.
    const size_t message = screen.find(c.message), restart = screen.find("Press Ctrl+Alt+Del to restart");
    ASSERT_NE(message, std::string::npos) << screen;
    EXPECT_EQ(message % 80, 0u) << screen;
    EXPECT_EQ(restart, message + 80) << screen;
    for (const char* other : {"BOOTMGR is missing", "BOOTMGR is compressed"}) {
      if (std::string(other) != c.message) EXPECT_EQ(screen.find(other), std::string::npos) << screen;
    }
    EXPECT_EQ(qemu.Serial().find("STANDIN"), std::string::npos) << qemu.Serial();
  } else {
    EXPECT_TRUE(qemu.WaitForSerial("STANDIN-LOADED DL=80\r\n"))
        << c.name << ": no marker within the bound\n" << qemu.Serial() << qemu.Screen() << qemu.Stderr();
    EXPECT_EQ(qemu.Serial().find("TORN"), std::string::npos) << qemu.Serial();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, BiosRepairedDiskBoots,
    ::testing::Values(
        LoaderBootCase{"InstalledByTheRepairInOneRun", LoaderPlace::kByRepair, 40, "Total runs: 1 ", nullptr},
        LoaderBootCase{"ResidentInItsRecord", LoaderPlace::kResident, 1, "", nullptr},
        LoaderBootCase{"InSeveralRuns", LoaderPlace::kFragmented, 40, "Total runs: 3 ", nullptr},
        LoaderBootCase{"OnlyTheOlderLoader", LoaderPlace::kAsNtldr, 40, "Total runs: 1 ", nullptr},
        LoaderBootCase{"AmongManyFilesOfTheRootFolder", LoaderPlace::kAmongMany, 40, "Total runs: 1 ", nullptr},
        LoaderBootCase{"MarkedCompressed", LoaderPlace::kMarkedCompressed, 40, "Total runs: 1 ",
                       "BOOTMGR is compressed"},
        // The load area runs from 2000:0000 up to 9F000: 508 KiB.
        LoaderBootCase{"FillingTheLoadArea", LoaderPlace::kPadded, 40, "Total runs: 1 ", nullptr, 0x7F000},
        LoaderBootCase{"OneByteLargerThanTheLoadArea", LoaderPlace::kPadded, 40, "Total runs: 1 ",
                       "BOOTMGR is missing", 0x7F001},
        LoaderBootCase{"NoLoaderAtAll", LoaderPlace::kNone, 1, "", "BOOTMGR is missing"}),
    [](const ::testing::TestParamInfo<LoaderBootCase>& info) { return std::string(info.param.name); });

// Power cuts over the repair of the active NTFS volume on a device whose
// cache holds every write until a flush: at every cut ntfsfix mounts the
// volume (or finds only the MFT mirror behind), the alternate boot sector
// is old or new, and the parameter block is the one mkntfs wrote. The boot
// code may land in any subset of its sectors, the boot manager and the
// store being copied may be lost, never half there, and the store never
// shows up naming the installation's disk; the repair answers success
// only once a flush covers it, and then ntfsfix finds both boot sectors
// sound and the store's loader names the copy.
TEST_F(BiosRestore, PowerCutsOverTheNtfsRepairKeepTheVolumeCleanAndItsParameterBlock) {
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), ntfs_}).status, 0);
  const TestSupport::RunResult made = RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", "2048", ntfs_});
  ASSERT_EQ(made.status, 0) << made.err;
  // The volume mounts at every cut, or only its MFT mirror lags the MFT:
  // the two copies of record 0 cannot change as one (a new file's record
  // may grow the MFT), and the mirror is what ntfsfix puts right. The two
  // boot sectors cannot change as one either (ntfsfix compares them): the
  // alternate one is read apart, old or new.
  const TestSupport::PowerCutReader clean{"ntfsfix -n", [](const std::string& image) {
                                            const TestSupport::RunResult check = RunProgram({"ntfsfix", "-n", image});
                                            const std::string& out = check.out;
                                            const bool mirrorOnly =
                                                out.find("Comparing $MFTMirr to $MFT... FAILED") != std::string::npos &&
                                                out.find("Correcting differences in $MFTMirr record") !=
                                                    std::string::npos;
                                            const bool ok =
                                                (mirrorOnly || out.find("Mounting volume... OK") != std::string::npos) &&
                                                out.find("$MFTMirr completed successfully") != std::string::npos;
                                            return TestSupport::PartitionSet{ok ? "clean" : check.out + check.err};
                                          }};
  const TestSupport::PowerCutReader alternate{"alternate boot sector", [](const std::string& image) {
                                                return TestSupport::PartitionSet{
                                                    FileBytes(image, (kNtfsSectors - 1) * 512, 512)};
                                              }};
  const TestSupport::PowerCutReader block{"parameter block", [](const std::string& image) {
                                            return TestSupport::PartitionSet{FileBytes(
                                                image, qir::kKeptParameterFirst,
                                                qir::kKeptParameterEnd - qir::kKeptParameterFirst)};
                                          }};
  // Each of the eight boot code sectors is old or new whole, in any mix.
  const TestSupport::PowerCutReader sectors{"boot code sectors", [](const std::string& image) {
                                              TestSupport::PartitionSet set;
                                              for (int i = 0; i < 8; ++i)
                                                set.insert(std::to_string(i) + ":" + FileBytes(image, i * 512u, 512));
                                              return set;
                                            }};
  // The boot manager is absent or whole.
  const TestSupport::PowerCutReader manager{"bootmgr", [](const std::string& image) {
                                              const TestSupport::RunResult cat =
                                                  RunProgram({"ntfscat", image, "bootmgr"});
                                              return cat.status == 0 ? TestSupport::PartitionSet{cat.out}
                                                                     : TestSupport::PartitionSet{};
                                            }};
  // The store on the volume is absent or a whole hive (hivexml reads it)
  // whose loader names the copy: never the installation's store as it was
  // copied, naming the other disk.
  const TestSupport::PowerCutReader bcd{"Boot/BCD", [this](const std::string& image) {
                                          const TestSupport::RunResult cat = RunProgram({"ntfscat", image, "Boot/BCD"});
                                          if (cat.status != 0) return TestSupport::PartitionSet{};
                                          const std::string store = dir_ / "bcd-cut";
                                          std::ofstream(store, std::ios::binary) << cat.out;
                                          const std::string seen = StoreReading(store);
                                          std::remove(store.c_str());
                                          return TestSupport::PartitionSet{seen};
                                        }};
  // Every run stamps the same times, so that each issues the same writes.
  const NtfsTest::StillClock clock;
  TestSupport::PowerCutEdit edit;
  edit.name = "BIOS repair of an active NTFS volume";
  edit.image = ntfs_;
  edit.writeCache = true;
  edit.pick = TestSupport::SampleLongSegments;
  edit.sampledSubsets = 6;
  edit.subsetSeed = 7;
  // Every run starts from the same dos disk and installation.
  const std::string dosBefore = dir_ / "dos-before.img", sourceBefore = dir_ / "windows-before.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", dos_, dosBefore}).status, 0);
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", source_, sourceBefore}).status, 0);
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    if (RunProgram({"cp", "--sparse=always", dosBefore, dos_}).status != 0 ||
        RunProgram({"cp", "--sparse=always", sourceBefore, source_}).status != 0)
      return "the images were not put back";
    const Common::Error e = Restore(false, true, device.get());
    return e.Failed() ? "the repair failed: " + std::to_string(e.Code()) : "";
  };
  edit.verify = [this](const std::string& image) -> std::string {
    if (RunProgram({"ntfscat", image, "bootmgr"}).out != manager_) return "bootmgr is not the installation's";
    const TestSupport::RunResult check = RunProgram({"ntfsfix", "-n", image});
    if (check.status != 0 || check.out.find("alternate boot sector... OK") == std::string::npos)
      return "ntfsfix: " + check.out + check.err;
    const std::vector<uint8_t> code = qir::BiosRepairNtfsBootCode();
    if (FileBytes(image, 0, 3) != std::string(code.begin(), code.begin() + 3)) return "no boot code";
    const std::string store = dir_ / "bcd-done";
    std::ofstream(store, std::ios::binary) << RunProgram({"ntfscat", image, "Boot/BCD"}).out;
    const TestSupport::RunResult device = RunProgram(
        {"hivexget", store, std::string("\\Objects\\") + kLoader + "\\Elements\\" + Element(0x21000001), "Element"});
    std::remove(store.c_str());
    const std::string named = StoreTest::DecodeDevice(BcdTest::Bytes(device.out.begin(), device.out.end()));
    if (named != "mbr 0D0D0D0D at " + std::to_string(kCopy * 512)) return "the store's loader names " + named;
    if (RunProgram({"ntfscat", image, "Boot/BCD.new"}).status == 0) return "the store's fixed copy stayed beside it";
    return "";
  };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {clean, alternate, block, sectors, manager, bcd});
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 0u);
}

}  // namespace UefiRestore
