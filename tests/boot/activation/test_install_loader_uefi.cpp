// install-loader on a machine folder with a variable store: sfdisk GPT
// images with a mkfs.fat ESP and a FAT32 loader volume; the host copies the
// kernel, ramdisk and further files into UefiBoot and puts pelmora.efi on
// the ESP. mtools read the files back, xmllint the configuration,
// efibootmgr the folder's variables, fsck.fat both volumes, and OVMF starts
// the stand-in from the default path on a Hewlett-Packard machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/boot/activation/cpio_ramdisk_check.h"
#include "tests/boot/uefi/smbios_image.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/ovmf_vars_store.h"
#include "tests/support/process.h"
#include "tests/support/qemu_boot.h"

using TestSupport::RunProgram;
using TestSupport::RunResult;

namespace install_loader_uefi_test {

namespace fs = std::filesystem;

constexpr uint64_t kEspStart = 2048;
constexpr uint64_t kEspSectors = 40960;
constexpr uint64_t kVolumeStart = 43008;
constexpr uint64_t kVolumeSectors = 1050000;
constexpr const char kEspType[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char kDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B7D0E599";
constexpr const char kMarker[] = "QUORVEL-STAND-IN-STARTED";

std::string Bytes(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(seed + k * 7 + k / 251);
  return bytes;
}

void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class InstallLoaderUefi : public testing::Test {
 protected:
  void SetUp() override {
    files_ = dir_ / "files";
    machine_ = dir_ / "machine";
    fs::create_directories(files_);
    fs::create_directories(Vars());
    // The kernel's efivars files, as efibootmgr looks for them.
    PutFile(Vars() + "/new_var", std::string(1, '\0'));
    PutFile(Vars() + "/del_var", std::string(1, '\0'));
    kernel_ = Bytes(70000, 3);
    ramdisk_ = Bytes(5000, 11);
    extra_ = Bytes(4096, 9);
    PutFile(files_ + "/kernel.bin", kernel_);
    PutFile(files_ + "/initrd.img", ramdisk_);
    PutFile(files_ + "/mouse.com", extra_);
  }

  std::string Vars() const { return machine_ + "/sys/firmware/efi/vars"; }

  std::string Tool(const std::vector<std::string>& argv, const std::string& input = "") {
    const RunResult r = RunProgram(argv, input);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    return r.out;
  }

  // An ESP (when `esp`) and the loader volume behind it.
  void MakeImage(bool esp) {
    Tool({"truncate", "-s", std::to_string((kVolumeStart + kVolumeSectors + 2048) * 512), image_});
    std::string table = "label: gpt\n";
    table += "start=" + std::to_string(kEspStart) + ", size=" + std::to_string(kEspSectors) + ", type=" +
             (esp ? kEspType : "0FC63DAF-8483-4772-8E79-3D69C72F4763") + "\n";
    table += "start=" + std::to_string(kVolumeStart) + ", size=" + std::to_string(kVolumeSectors) + ", type=" +
             kDataType + "\n";
    Tool({"sfdisk", "-q", "--no-reread", image_}, table);
    if (esp) {
      Tool({"mkfs.fat", "-F", "16", "--offset", std::to_string(kEspStart), image_, std::to_string(kEspSectors / 2)});
      Tool({"mkfs.fat", "-F", "32", "--offset", std::to_string(kVolumeStart), image_,
            std::to_string(kVolumeSectors / 2)});
      return;
    }
    // No FAT volume at all: ext2 first, the loader volume NTFS.
    Tool({"mkfs.ext2", "-q", "-F", "-E", "offset=" + std::to_string(kEspStart * 512), image_, "20M"});
    const std::string part = dir_ / "ntfs.img";
    Tool({"truncate", "-s", std::to_string(kVolumeSectors * 512), part});
    Tool({"mkntfs", "-Q", "-F", "-q", "-p", std::to_string(kVolumeStart), "-H", "255", "-S", "63", part});
    Tool({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kVolumeStart), "conv=notrunc,sparse",
          "status=none"});
    fs::remove(part);
  }

  std::string At(uint64_t start) const { return image_ + "@@" + std::to_string(start * 512); }
  void Mmd(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) Tool({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", At(kEspStart), "::/" + f});
  }
  void Put(const std::string& path, const std::string& bytes) {
    const std::string local = dir_ / "put.bin";
    PutFile(local, bytes);
    Tool({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-o", "-i", At(kEspStart), local, "::/" + path});
    fs::remove(local);
  }
  // mtype's view of a file; empty with `found` false when it is not there.
  std::string Get(uint64_t start, const std::string& path, bool* found = nullptr) {
    const RunResult r = RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", At(start), "::/" + path});
    if (found != nullptr) *found = r.status == 0;
    else EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
  }
  // xmllint over a configuration on the ESP; its text.
  std::string Xml(const std::string& path) {
    const std::string local = dir_ / "config.xml";
    PutFile(local, Get(kEspStart, path));
    Tool({"xmllint", "--noout", local});
    std::ifstream in(local, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(local);
    return text;
  }

  std::string Complaints(uint64_t start, uint64_t sectors) {
    const std::string part = dir_ / "part.img";
    Tool({"dd", "if=" + image_, "of=" + part, "bs=1M", "iflag=skip_bytes,count_bytes",
          "skip=" + std::to_string(start * 512), "count=" + std::to_string(sectors * 512), "status=none"});
    const RunResult r = RunProgram({"fsck.fat", "-n", part});
    fs::remove(part);
    return r.status == 0 && r.out.find("Fix") == std::string::npos ? std::string() : r.out + r.err;
  }

  std::string Efibootmgr() {
    return Tool({"env", "VARS_PATH=" + Vars() + "/", "EFIVARFS_PATH=/nonexistent/", "efibootmgr", "-v"});
  }

  std::string Digest() {
    std::string all = TestSupport::FileSha256(image_) + "\n";
    for (const auto& entry : fs::recursive_directory_iterator(machine_))
      all += entry.path().string() + (entry.is_regular_file() ? TestSupport::FileSha256(entry.path()) : "") + "\n";
    return all;
  }

  RunResult Install(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--machine",
                               machine_, "install-loader", "--files", files_, "--kernel", "kernel.bin", "--ramdisk",
                               "initrd.img", "--add", "mouse.com"});
    return RunProgram(args);
  }

  // The loader volume's UefiBoot holds the three files whole.
  void ExpectLoaderFolder() {
    EXPECT_EQ(Get(kVolumeStart, "UefiBoot/kernel64.dat"), kernel_);
    EXPECT_EQ(Get(kVolumeStart, "UefiBoot/ramdisk64.dat"), ramdisk_);
    EXPECT_EQ(Get(kVolumeStart, "UefiBoot/mouse.com"), extra_);
  }
  // The configuration names the kernel and ramdisk by the loader volume's
  // partition GUID.
  void ExpectConfiguration(const std::string& text) {
    const std::string guid = Tool({"sfdisk", "--part-uuid", image_, "2"});
    ASSERT_FALSE(guid.empty());
    EXPECT_NE(text.find("Guid=\"" + guid.substr(0, guid.size() - 1) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("Path=\"/UefiBoot/kernel64.dat\""), std::string::npos) << text;
    EXPECT_NE(text.find("Path=\"/UefiBoot/ramdisk64.dat\""), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
  }

  // A GRUB image whose embedded configuration prints the marker, as
  // pelmora.efi: an EFI application that needs no file of its own.
  std::string MakeStandIn() {
    const std::string config = dir_ / "standin.cfg";
    PutFile(config, std::string("echo ") + kMarker + "\nhalt\n");
    Tool({"grub-mkimage", "-O", "x86_64-efi", "-p", "/none", "-c", config, "-o", files_ + "/pelmora.efi", "echo",
          "halt"});
    std::ifstream in(files_ + "/pelmora.efi", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TestSupport::TempDir dir_{"corvane-install-loader-uefi"};
  std::string image_ = dir_ / "disk.img";
  std::string files_, machine_;
  std::string kernel_, ramdisk_, extra_;
};

TEST_F(InstallLoaderUefi, PutsTheLoaderInQuorvelWithABootEntryFirstAndLooksWithoutCommit) {
  MakeImage(true);
  if (HasFatalFailure()) return;
  const std::string boot = "MZ" + Bytes(3000, 1);
  PutFile(files_ + "/pelmora.efi", boot);
  const std::string before = Digest();
  const RunResult dry = Install({});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "install-loader: would install the loader (nothing written; add --commit)\n");
  EXPECT_EQ(Digest(), before);

  const RunResult done = Install({"--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "install-loader: installed pelmora.efi in \\EFI\\Quorvel\n");
  EXPECT_EQ(Get(kEspStart, "EFI/Quorvel/pelmora.efi"), boot);
  ExpectConfiguration(Xml("EFI/Quorvel/pelmora.xml"));
  ExpectLoaderFolder();
  bool found = true;
  Get(kEspStart, "EFI/Boot/bootx64.efi", &found);
  EXPECT_FALSE(found) << "the default path stays untouched";
  const std::string listed = Efibootmgr();
  const size_t order = listed.find("BootOrder: ");
  ASSERT_NE(order, std::string::npos) << listed;
  const std::string first = listed.substr(order + 11, 4);
  const size_t at = listed.find("Boot" + first + "* Quorvel loader");
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string line = listed.substr(at, listed.find('\n', at) - at);
  EXPECT_NE(line.find("HD(1,GPT,"), std::string::npos) << line;
  EXPECT_NE(line.find("/File(\\EFI\\Quorvel\\pelmora.efi)"), std::string::npos) << line;
  EXPECT_EQ(Complaints(kEspStart, kEspSectors), "");
  EXPECT_EQ(Complaints(kVolumeStart, kVolumeSectors), "");

  // Installed again, the new loader takes the old one's place: no saved
  // copy, and no job that would give the old one its name back.
  const std::string second = "MZ" + Bytes(2500, 5);
  PutFile(files_ + "/pelmora.efi", second);
  // Each record's file, by inode: a rewrite puts a new file in its place.
  const auto records = [this] {
    std::map<std::string, uintmax_t> inodes;
    for (const auto& entry : fs::recursive_directory_iterator(Vars()))
      if (entry.path().filename() == "raw_var") {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0) inodes[entry.path().string()] = st.st_ino;
      }
    return inodes;
  };
  const auto recordsBefore = records();
  EXPECT_EQ(recordsBefore.size(), 2u) << "the entry and BootOrder";
  const RunResult again = Install({"--commit"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Get(kEspStart, "EFI/Quorvel/pelmora.efi"), second);
  // The same entry again, its tags once each.
  const std::string relisted = Efibootmgr();
  const size_t againAt = relisted.find("Boot" + first + "* Quorvel loader");
  ASSERT_NE(againAt, std::string::npos) << relisted;
  const std::string againLine = relisted.substr(againAt, relisted.find('\n', againAt) - againAt);
  EXPECT_EQ(againLine, line) << relisted;
  EXPECT_EQ(relisted.substr(relisted.find("BootOrder: ") + 11, 4), first) << relisted;
  EXPECT_EQ(records(), recordsBefore) << "the variables were already as wanted: none is written again";
  EXPECT_EQ(Tool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", At(kEspStart), "::/EFI/Quorvel"}),
            "::/EFI/Quorvel/pelmora.efi\n::/EFI/Quorvel/pelmora.xml\n");
  const std::string text = Xml("EFI/Quorvel/pelmora.xml");
  ExpectConfiguration(text);
  EXPECT_EQ(text.find("Rename"), std::string::npos) << text;
  EXPECT_EQ(Complaints(kEspStart, kEspSectors), "");
}

TEST_F(InstallLoaderUefi, AHewlettPackardMachineTakesTheDefaultPathsAndOvmfStartsTheLoader) {
  std::string reason;
  const bool canBoot = TestSupport::HaveQemu(&reason) && !TestSupport::FindOvmf(&reason).code.empty();
  MakeImage(true);
  if (HasFatalFailure()) return;
  Mmd({"EFI", "EFI/Boot", "EFI/Microsoft", "EFI/Microsoft/Boot"});
  Put("EFI/Boot/bootx64.efi", "the default loader");
  Put("EFI/Microsoft/Boot/bootmgfw.efi", "the Windows boot manager");
  fs::create_directories(machine_ + "/dev");
  UefiTest::WriteSmbiosVendor(machine_ + "/dev/mem", "Hewlett-Packard");
  const std::string boot = MakeStandIn();
  ASSERT_FALSE(boot.empty());

  const RunResult done = Install({"--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "install-loader: installed bootx64.efi in \\EFI\\Boot\n");
  struct Row {
    const char* folder;
    const char* file;
    const char* config;
    const char* old;
  };
  for (const Row& row : {Row{"EFI/Boot", "bootx64.efi", "bootx64.xml", "the default loader"},
                         Row{"EFI/Microsoft/Boot", "bootmgfw.efi", "bootmgfw.xml", "the Windows boot manager"}}) {
    SCOPED_TRACE(row.folder);
    const std::string folder = row.folder;
    EXPECT_EQ(Get(kEspStart, folder + "/" + row.file), boot);
    EXPECT_EQ(Get(kEspStart, folder + "/boot1"), row.old);
    const std::string text = Xml(folder + "/" + row.config);
    ExpectConfiguration(text);
    std::string windows = folder;
    for (char& c : windows)
      if (c == '/') c = '\\';
    EXPECT_NE(text.find("FileNameSource=\"\\" + windows + "\\boot1\" FileNameTarget=\"\\" + windows + "\\" + row.file +
                        "\""),
              std::string::npos)
        << text;
  }
  ExpectLoaderFolder();
  // No boot entry on this machine: the firmware's default path starts it.
  EXPECT_EQ(Efibootmgr().find("Quorvel loader"), std::string::npos);
  EXPECT_EQ(Complaints(kEspStart, kEspSectors), "");
  EXPECT_EQ(Complaints(kVolumeStart, kVolumeSectors), "");

  if (!canBoot) GTEST_SKIP() << reason;
  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.drives = {image_};
  TestSupport::QemuBoot qemu(options, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  EXPECT_TRUE(qemu.WaitForSerial(kMarker)) << "no " << kMarker << " within " << options.bound.count() << " s:\n"
                                           << qemu.Serial() << qemu.Stderr();
}

// --ramdisk-list: the listed files of the files folder go into the
// ramdisk, a gzip'd cpio archive, as a newc archive after it; cpio and
// gzip take ramdisk64.dat apart again. A list that does not hold, or that
// names a missing file, writes nothing.
// The boot entry install-loader makes in the machine folder's variables,
// written with BootOrder into a copy of OVMF's store: OVMF starts the
// loader from EFI/Quorvel, a path only that entry names.
TEST_F(InstallLoaderUefi, OvmfStartsTheLoaderThroughTheMachineFoldersBootEntry) {
  std::string reason;
  const TestSupport::OvmfFiles ovmf = TestSupport::FindOvmf(&reason);
  const bool canBoot = TestSupport::HaveQemu(&reason) && !ovmf.code.empty();
  MakeImage(true);
  if (HasFatalFailure()) return;
  const std::string boot = MakeStandIn();
  ASSERT_FALSE(boot.empty());
  const RunResult done = Install({"--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "install-loader: installed pelmora.efi in \\EFI\\Quorvel\n");
  EXPECT_EQ(Get(kEspStart, "EFI/Quorvel/pelmora.efi"), boot);
  bool found = true;
  Get(kEspStart, "EFI/Boot/bootx64.efi", &found);
  ASSERT_FALSE(found) << "no default path to start it from";
  const std::string listed = Efibootmgr();
  ASSERT_NE(listed.find("* Quorvel loader"), std::string::npos) << listed;

  std::vector<TestSupport::OvmfVariable> variables;
  std::string why;
  ASSERT_TRUE(TestSupport::ReadMachineVariables(Vars(), variables, why)) << why;
  // UTF-16LE "BootOrder" and "Boot" of the entries.
  const auto Utf16 = [](const std::string& ascii) {
    std::string wide;
    for (char c : ascii) wide += std::string{c, '\0'};
    return wide + std::string(2, '\0');
  };
  bool order = false, entry = false;
  for (const TestSupport::OvmfVariable& variable : variables) {
    order = order || variable.name == Utf16("BootOrder");
    entry = entry || (variable.name.size() == 18 && variable.name.compare(0, 8, Utf16("Boot"), 0, 8) == 0);
  }
  ASSERT_TRUE(order && entry) << listed;
  if (!canBoot) GTEST_SKIP() << reason;
  const std::string vars = dir_ / "vars.fd";
  fs::copy_file(ovmf.vars, vars);
  ASSERT_TRUE(TestSupport::WriteOvmfVariables(vars, variables, why)) << why;
  TestSupport::QemuOptions options;
  options.uefi = true;
  options.memoryMiB = 256;
  options.drives = {image_};
  options.ovmfVars = vars;
  TestSupport::QemuBoot qemu(options, dir_.Path());
  ASSERT_TRUE(qemu.Started()) << qemu.Error();
  ASSERT_TRUE(qemu.WaitForSerial(kMarker)) << "no " << kMarker << " within " << options.bound.count() << " s:\n"
                                           << qemu.Serial() << qemu.Stderr();
  // The firmware names the entry it started: the ESP by the partition
  // GUID, start and size the host wrote, and the loader's path.
  const std::string guid = Tool({"sfdisk", "--part-uuid", image_, "1"});
  ASSERT_FALSE(guid.empty());
  const std::string path = "\"Quorvel loader\" from HD(1,GPT," + guid.substr(0, guid.size() - 1) + ",0x800,0xA000)/" +
                           "\\EFI\\Quorvel\\pelmora.efi";
  const std::string serial = qemu.Serial();
  const size_t started = serial.find("BdsDxe: starting Boot");
  ASSERT_NE(started, std::string::npos) << serial;
  EXPECT_EQ(serial.find(path, started), started + 26) << path << "\n" << serial;
}

// The store writer over copies of OVMF's image: a variable written again
// leaves the first copy marked deleted; an image that is no firmware
// volume, whose header does not sum to 0, or whose store has no room, is
// refused and left as it was.
TEST(OvmfStoreWriter, ReplacesAVariableAndRefusesWhatItCannotWrite) {
  std::string reason;
  const TestSupport::OvmfFiles ovmf = TestSupport::FindOvmf(&reason);
  if (ovmf.vars.empty()) GTEST_SKIP() << reason;
  TestSupport::TempDir dir("corvane-ovmf-store");
  const std::string vars = dir / "vars.fd";
  const std::string order("B\0o\0o\0t\0O\0r\0d\0e\0r\0\0\0", 20);
  const std::string global("\x61\xDF\xE4\x8B\xCA\x93\xD2\x11\xAA\x0D\x00\xE0\x98\x03\x2B\x8C", 16);
  TestSupport::OvmfVariable first{order, global, 7, std::string("\x01\x00", 2)};
  TestSupport::OvmfVariable second{order, global, 7, std::string("\x02\x00\x01\x00", 4)};
  std::string why;
  fs::copy_file(ovmf.vars, vars);
  const std::string original = TestSupport::FileBytes(vars);
  ASSERT_TRUE(TestSupport::WriteOvmfVariables(vars, {first}, why)) << why;
  ASSERT_TRUE(TestSupport::WriteOvmfVariables(vars, {second}, why)) << why;
  const std::string written = TestSupport::FileBytes(vars);
  ASSERT_EQ(written.size(), original.size());
  // The store's first variable lies after the volume and store headers.
  const size_t at = static_cast<uint8_t>(original[0x30]) + 28;
  const size_t next = (at + 60 + 20 + 2 + 3) & ~size_t(3);
  EXPECT_EQ(written.substr(at, 4), std::string("\xAA\x55\x3D\x00", 4)) << "the first copy deleted";
  EXPECT_EQ(written.substr(next, 4), std::string("\xAA\x55\x3F\x00", 4)) << "the second added";
  EXPECT_EQ(written.substr(next + 60, 24), order + second.data);
  EXPECT_EQ(written.substr(0, at), original.substr(0, at)) << "the headers stay";
  EXPECT_EQ(written.substr(next + 84), original.substr(next + 84));

  struct Refusal {
    const char* name;
    size_t offset;  // the byte changed in the copy
    TestSupport::OvmfVariable variable;
    const char* says;
  };
  const Refusal refusals[] = {
      {"no volume signature", 0x28, first, "is no firmware volume"},
      {"a header not summing to 0", 0x20, first, "does not sum to 0"},
      {"no authenticated store", static_cast<size_t>(original[0x30]) & 0xFF, first,
       "holds no healthy authenticated variable store"},
      {"no room", 0, TestSupport::OvmfVariable{order, global, 7, std::string(original.size(), '\x5A')},
       "has no room"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    std::string image = original;
    if (row.offset != 0) image[row.offset] = static_cast<char>(image[row.offset] ^ 0x01);
    { std::ofstream(vars, std::ios::binary | std::ios::trunc) << image; }
    EXPECT_FALSE(TestSupport::WriteOvmfVariables(vars, {row.variable}, why));
    EXPECT_NE(why.find(row.says), std::string::npos) << why;
    EXPECT_EQ(TestSupport::FileBytes(vars), image);
  }
}

TEST_F(InstallLoaderUefi, AddsTheListedFilesToTheRamdiskOrWritesNothing) {
  MakeImage(true);
  if (HasFatalFailure()) return;
  PutFile(files_ + "/pelmora.efi", "MZ" + Bytes(3000, 1));
  const std::string initrd = CpioCheck::MakeArchive(dir_.Path(), {{"init", "#!/bin/sh\n"}, {"bin/tool", Bytes(900, 2)}}, true);
  ASSERT_EQ(initrd.compare(0, 2, "\x1F\x8B"), 0) << initrd;
  PutFile(files_ + "/initrd.img", initrd);
  const std::string netConf = "dhcp\n", config = Bytes(3001, 4);
  PutFile(files_ + "/net.conf", netConf);
  PutFile(files_ + "/my config", config);
  const std::string list = dir_ / "ramdisk.list";

  struct Refusal {
    const char* name;
    std::string list;  // empty: no list file
    bool commit;
    int status;
    std::string says;
  };
  const Refusal refusals[] = {
      {"a .. part", "net.conf\t/etc/../passwd\n", false, 2, list + " line 1: the path \"/etc/../passwd\""},
      {"a name with a folder", "net.conf\t/etc/net.conf\n../net.conf\t/etc/x\n", false, 2,
       list + " line 2: the name is no file name of the files folder"},
      {"no list file", "", false, 2, "cannot read " + list},
      {"a NUL in a path", std::string("net.conf\t/etc/a\0b\n", 18), false, 2,
       list + " line 1: the line holds a NUL character"},
      {"a list over 1 MiB", std::string((1u << 20) + 1, '\n'), false, 2, list + " is larger than 1 MiB"},
      {"a missing file", "net.conf\t/etc/net.conf\nmissing.conf\t/etc/m\n", true, 1,
       "Unable to open missing.conf file in"},
  };
  const std::string before = Digest();
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    fs::remove(list);
    if (!row.list.empty()) PutFile(list, row.list);
    const RunResult refused = Install(row.commit ? std::vector<std::string>{"--ramdisk-list", list, "--commit"}
                                                 : std::vector<std::string>{"--ramdisk-list", list});
    EXPECT_EQ(refused.status, row.status) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(row.says), std::string::npos) << refused.err;
    if (row.commit) {
      EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
    }
    EXPECT_EQ(Digest(), before);
  }

  // CR LF, a blank line and a name without a path (/etc/config).
  PutFile(list, "net.conf\t/etc/net.conf\r\n\r\nmy config\n");
  const RunResult done = Install({"--ramdisk-list", list, "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const CpioCheck::Parts parts =
      CpioCheck::TakeApart(dir_.Path(), initrd, Get(kVolumeStart, "UefiBoot/ramdisk64.dat"), true, true);
  ASSERT_EQ(parts.why, "");
  EXPECT_EQ(parts.listed, "etc\netc/net.conf\netc/config\n");
  EXPECT_EQ(parts.unpacked, (std::map<std::string, std::string>{{"etc/net.conf", netConf}, {"etc/config", config}}));
  EXPECT_EQ(parts.originalListed, "bin\nbin/tool\ninit\n");
  EXPECT_EQ(Get(kVolumeStart, "UefiBoot/kernel64.dat"), kernel_);
  ExpectConfiguration(Xml("EFI/Quorvel/pelmora.xml"));
  // The sources are read, never changed.
  EXPECT_EQ(CpioCheck::ReadLocal(files_ + "/initrd.img"), initrd);
  EXPECT_EQ(Complaints(kEspStart, kEspSectors), "");
  EXPECT_EQ(Complaints(kVolumeStart, kVolumeSectors), "");
}

TEST_F(InstallLoaderUefi, NoEspIsNamedAndNothingIsWritten) {
  MakeImage(false);
  if (HasFatalFailure()) return;
  PutFile(files_ + "/pelmora.efi", "MZ" + Bytes(100, 2));
  const std::string before = Digest();
  const RunResult refused = Install({"--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("No EFI system partition"), std::string::npos) << refused.err;
  EXPECT_EQ(Digest(), before);
}

}  // namespace install_loader_uefi_test
