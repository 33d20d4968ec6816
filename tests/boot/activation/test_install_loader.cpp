// install-loader end to end: sfdisk images whose loader volume mkfs.fat made,
// beside another partition; the host installs the maker's loader with the
// real plug-in, SeaBIOS under qemu starts the stand-in boot file from the
// area (qemu's exit status), fsck.fat and mtools find the volume sound and
// the folder and container marked, and a reader written from the record
// formats finds every file whole in each copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/boot/activation/cpio_ramdisk_check.h"
#include "tests/boot/activation/install_area_reader.h"
#include "tests/boot/activation/stand_in_boot_file.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/support/file_bytes.h"
#include "tests/support/partition_table_checker.h"
#include "tests/support/process.h"
#include "tests/support/qemu_boot.h"

using TestSupport::RunProgram;
using TestSupport::RunResult;

namespace install_loader_test {

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 1050000;
constexpr int kStandInExit = 0x2A * 2 + 1;


std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 7 + k / 251);
  return bytes;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> FileBytes(const std::string& path) {
  return TestSupport::FileByteVector(path);
}

void PutFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Volume {
  const char* name;
  std::vector<std::string> mkfs;  // before --offset and the image
};

class InstallLoader : public testing::Test {
 protected:
  void SetUp() override {
    files_ = dir_ / "files";
    machine_ = dir_ / "machine";
    ASSERT_EQ(RunProgram({"mkdir", "-p", files_, machine_}).status, 0);
    const std::string source = dir_ / "standin.asm";
    std::ofstream(source) << TestSupport::kStandInBootFile;
    const RunResult built = RunProgram({"nasm", "-f", "bin", "-o", dir_ / "standin.bin", source});
    ASSERT_EQ(built.status, 0) << built.err;
    boot_ = FileBytes(dir_ / "standin.bin");
    ASSERT_EQ(boot_.size(), 512u);
    std::vector<uint8_t> words(512, 0);
    std::memcpy(words.data(), kMarker, sizeof kMarker);
    boot_.insert(boot_.end(), words.begin(), words.end());
    PutFile(files_ + "/pelmora.sys", boot_);
    kernel_ = Bytes(70000, 3);
    PutFile(files_ + "/kernel.bin", kernel_);
    program_ = Bytes(700, 5);
    PutFile(files_ + "/menu.exe", program_);
    extra_ = Bytes(4096, 9);
    PutFile(files_ + "/mouse.com", extra_);
  }

  std::string Tool(const std::vector<std::string>& argv) {
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    return r.out;
  }
  std::string Mtools() const { return image_ + "@@" + std::to_string(kStart * 512); }

  // The loader volume at 2048 and a Linux partition behind it.
  void MakeImage(const Volume& volume, uint64_t sectors = kSectors, uint64_t total = 2400000) {
    std::remove(image_.c_str());
    Tool({"truncate", "-s", std::to_string(total * 512), image_});
    const std::string table = "label: dos\nstart=2048, size=" + std::to_string(sectors) +
                              ", type=c\nstart=" + std::to_string(kStart + sectors + 2048) + ", size=40960, type=83\n";
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, table).status, 0);
    std::vector<std::string> mkfs = volume.mkfs;
    mkfs.insert(mkfs.end(), {"--offset", std::to_string(kStart), image_, std::to_string(sectors / 2)});
    Tool(mkfs);
  }

  // mkntfs's volume at 2048 (made in `part`) and a Linux partition behind it.
  void MakeNtfsImage(const std::string& part) {
    std::remove(image_.c_str());
    Tool({"truncate", "-s", std::to_string(2400000ull * 512), image_});
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=1050000, type=7\n"
                                                   "start=1054720, size=40960, type=83\n")
                  .status,
              0);
    Tool({"truncate", "-s", std::to_string(kSectors * 512), part});
    Tool({"mkntfs", "-Q", "-F", "-q", "-p", std::to_string(kStart), "-H", "255", "-S", "63", part});
    Tool({"dd", "if=" + part, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  }

  RunResult Host(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--machine",
                               machine_, "--bios-order", "0"});
    return RunProgram(args);
  }
  RunResult Install(std::vector<std::string> args) {
    args.insert(args.begin(), {"install-loader", "--files", files_});
    return Host(args);
  }

  // fsck.fat -n over a copy of the volume: empty when it finds it sound.
  std::string Complaints(uint64_t start = kStart, uint64_t sectors = kSectors) {
    const std::string part = dir_ / "part.img";
    Tool({"dd", "if=" + image_, "of=" + part, "bs=1M", "iflag=skip_bytes,count_bytes",
          "skip=" + std::to_string(start * 512), "count=" + std::to_string(sectors * 512), "status=none"});
    const RunResult r = RunProgram({"fsck.fat", "-n", part});
    std::remove(part.c_str());
    return r.status == 0 && r.out.find("Fix") == std::string::npos ? std::string() : r.out + r.err;
  }

  // qemu's exit status booting the image under SeaBIOS.
  int Boot() {
    TestSupport::QemuOptions options;
    options.drives = {image_};
    options.debugExit = true;
    TestSupport::QemuBoot qemu(options, dir_.Path());
    if (!qemu.Started()) {
      ADD_FAILURE() << qemu.Error();
      return -1;
    }
    int status = -1;
    if (!qemu.WaitForExit(&status)) ADD_FAILURE() << "qemu did not exit: " << qemu.Serial() << qemu.Stderr();
    return status;
  }

  std::vector<uint8_t> Sector0() { return TestSupport::ImageSectors(image_).Read(0); }

  static constexpr char kMarker[] = "STAND-IN FROM THE AREA";
  TestSupport::TempDir dir_{"corvane-install-loader"};
  std::string image_ = dir_ / "disk.img";
  std::string files_, machine_;
  std::vector<uint8_t> boot_, kernel_, program_, extra_;
};

constexpr char InstallLoader::kMarker[];

// Without --bios-order the disks carry no BIOS numbers and the first image
// is drive 0x80: the loader record names that drive, so the machine boots
// it and loader-files finds the area by it.
TEST_F(InstallLoader, WithoutABiosOrderTheRecordNamesTheFirstImageAsDrive0x80) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
  if (HasFatalFailure()) return;
  const auto host = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--machine",
                               machine_});
    return RunProgram(args);
  };
  const RunResult done = host({"install-loader", "--files", files_, "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Sector0()[0x1B2], 0x80);
  const RunResult listed = host({"loader-files"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("PELMORA.CFG"), std::string::npos) << listed.out;
  EXPECT_EQ(Complaints(), "");
  EXPECT_EQ(Boot(), kStandInExit);
}

TEST_F(InstallLoader, InstallsOnFatVolumesAndAgainOverTheFirst) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  const std::vector<Volume> volumes = {{"FAT16", {"mkfs.fat", "-F", "16"}},
                                       {"FAT32, one sector per cluster", {"mkfs.fat", "-F", "32", "-s", "1"}},
                                       {"FAT32, eight sectors per cluster", {"mkfs.fat", "-F", "32", "-s", "8"}}};
  for (const Volume& volume : volumes) {
    SCOPED_TRACE(volume.name);
    MakeImage(volume);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> before = Sector0();
    const RunResult done = Install({"--kernel", "kernel.bin", "--run", "menu.exe", "--add", "mouse.com", "--echo",
                                    "first line", "--echo", "second line", "--commit"});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("installed x0000001.bin"), std::string::npos) << done.out;
    EXPECT_EQ(Complaints(), "");
    const std::string attributes = Tool({"mattrib", "-i", Mtools(), "::/pelmora", "::/pelmora/x0000001.bin"});
    EXPECT_TRUE(std::regex_search(attributes, std::regex("SHR +::/pelmora\\n"))) << attributes;
    EXPECT_TRUE(std::regex_search(attributes, std::regex("  SH +::/pelmora/x0000001.bin"))) << attributes;
    // The partition table and the boot signature stay; the record is new.
    const std::vector<uint8_t> after = Sector0();
    EXPECT_TRUE(std::equal(before.begin() + 0x1B8, before.end(), after.begin() + 0x1B8));

    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.why, "");
    EXPECT_GE(area.bootSector, kStart);
    EXPECT_LT(area.bootSector, kStart + kSectors);
    EXPECT_EQ(area.bootFile, boot_);
    EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);
    EXPECT_EQ(area.files.at("MOUSE.COM"), extra_);
    EXPECT_EQ(area.files.at("PELMORA.DAT"), std::vector<uint8_t>(area.files.at("PELMORA.DAT").size(), 0));
    EXPECT_EQ(area.files.at("PREV_MBR.DAT"), before);
    const std::vector<uint8_t>& original = area.files.at("ORIG_MBR.DAT");
    ASSERT_EQ(original.size(), 512u);
    EXPECT_EQ(Common::GetLE16(original.data() + 510), 0xAA55);
    EXPECT_EQ(std::vector<uint8_t>(original.begin() + 0x1AA, original.begin() + 510), std::vector<uint8_t>(0x54, 0));
    std::string run;
    for (const auto& file : area.files)
      if (std::regex_match(file.first, std::regex("FILE[0-9]{4}\\.DAT"))) run = file.first;
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(area.files.at(run), program_);
    // Consecutive first blocks in placement order.
    EXPECT_EQ(area.firstBlocks.at("PELMORA.DAT"), 0u);
    EXPECT_LT(area.firstBlocks.at("KERNEL.DAT"), area.firstBlocks.at("PREV_MBR.DAT"));
    EXPECT_LT(area.firstBlocks.at(run), area.firstBlocks.at("MOUSE.COM"));
    std::string lower = run;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string script = "[28-3-28]\r\nECHO first line\r\nECHO second line\r\nKERNEL kernel.dat quiet\r\n"
                               "WRITEMBR prev_mbr.dat\r\nRUN " + lower + "\r\nRESTART\r\n[BOOTMGR]\r\nAUTOMATIC OFF\r\n"
                               "QUIET OFF\r\nBOOTMENU OFF\r\nEMERGENCY OFF\r\n";
    EXPECT_EQ(Text(area.files.at("PELMORA.CFG")), script);

    const RunResult listed = Host({"loader-files"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const char* name : {"KERNEL.DAT", "PELMORA.DAT", "PELMORA.CFG", "PREV_MBR.DAT", "ORIG_MBR.DAT", "MOUSE.COM"})
      EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
    EXPECT_EQ(Host({"loader-files", "--cat", "pelmora.cfg"}).out, script);
    EXPECT_EQ(Boot(), kStandInExit);

    // Again: a new container, the first deleted, the copies taken over.
    const std::vector<uint8_t> installed = Sector0();
    const RunResult again = Install({"--commit"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("installed x0000002.bin"), std::string::npos) << again.out;
    const std::string folder = Tool({"mdir", "-a", "-b", "-i", Mtools(), "::/pelmora"});
    EXPECT_EQ(folder, "::/pelmora/x0000002.bin\n");
    EXPECT_EQ(Complaints(), "");
    const TestSupport::ReadArea second = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(second.why, "");
    EXPECT_NE(second.bootSector, area.bootSector);
    EXPECT_EQ(second.files.at("PREV_MBR.DAT"), before);
    EXPECT_EQ(second.files.at("ORIG_MBR.DAT"), original);
    EXPECT_EQ(second.files.count("KERNEL.DAT"), 0u);
    EXPECT_NE(Sector0(), installed);
    EXPECT_EQ(Boot(), kStandInExit);
  }
}

TEST_F(InstallLoader, InstallsOnNtfsAndAgainOverTheFirst) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  const std::string part = dir_ / "ntfs.img";
  MakeNtfsImage(part);
  if (HasFatalFailure()) return;
  auto check = [&](const char* container) {
    Tool({"dd", "if=" + image_, "of=" + part, "bs=1M", "skip=1", "count=513", "status=none"});
    Tool({"truncate", "-s", std::to_string(kSectors * 512), part});
    const RunResult fixed = RunProgram({"ntfsfix", "-n", part});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_NE(fixed.out.find("was processed successfully"), std::string::npos) << fixed.out;
    // ntfsls names what the folder holds: the one container.
    EXPECT_EQ(Tool({"ntfsls", "-p", "/pelmora", part}), ".\n" + std::string(container) + "\n");
    // The folder shows hidden, system and read-only, the container hidden
    // and system, in $STANDARD_INFORMATION (the first attributes shown).
    struct Shown {
      std::string path;
      uint32_t dos;
    } shown[] = {{"/pelmora", 7}, {std::string("/pelmora/") + container, 6}};
    for (const Shown& s : shown) {
      const RunResult info = RunProgram({"ntfsinfo", "-F", s.path, part});
      EXPECT_NE(info.out.find("Dumping Inode"), std::string::npos) << info.out << info.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(info.out, m, std::regex("File attributes:[^\\n]*\\((0x[0-9a-fA-F]+)\\)")))
          << info.out;
      EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) & 0x27u, s.dos) << s.path << " " << m[1].str();
    }
  };
  ASSERT_EQ(Install({"--kernel", "kernel.bin", "--add", "mouse.com", "--commit"}).status, 0);
  check("x0000001.bin");
  const uint32_t size = static_cast<uint32_t>(boot_.size());
  const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, size);
  ASSERT_EQ(area.why, "");
  EXPECT_EQ(area.bootFile, boot_);
  EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);
  EXPECT_EQ(area.files.at("MOUSE.COM"), extra_);
  EXPECT_EQ(Boot(), kStandInExit);
  ASSERT_EQ(Install({"--commit"}).status, 0);
  check("x0000002.bin");
  std::remove(part.c_str());
  EXPECT_EQ(TestSupport::ReadInstalledArea(image_, 0, size).bootFile, boot_);
  EXPECT_EQ(Boot(), kStandInExit);
}

TEST_F(InstallLoader, TwoCopiesReadBackWholeFromEachHeader) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "4"}});
  if (HasFatalFailure()) return;
  const RunResult done = Install({"--kernel", "kernel.bin", "--add", "mouse.com", "--flags", "20000", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Complaints(), "");
  const uint32_t size = static_cast<uint32_t>(boot_.size());
  const TestSupport::ReadArea first = TestSupport::ReadInstalledArea(image_, 0, size);
  const TestSupport::ReadArea second = TestSupport::ReadInstalledArea(image_, 8, size);
  ASSERT_EQ(first.why, "");
  ASSERT_EQ(second.why, "");
  EXPECT_NE(first.header, second.header);
  for (const TestSupport::ReadArea* copy : {&first, &second}) {
    EXPECT_EQ(copy->bootFile, boot_);
    EXPECT_EQ(copy->files.at("KERNEL.DAT"), kernel_);
    EXPECT_EQ(copy->files.at("MOUSE.COM"), extra_);
    EXPECT_EQ(copy->files.size(), first.files.size());
  }
  // No block of one copy is a block of the other.
  for (const uint32_t sector : first.dataSectors)
    EXPECT_EQ(std::count(second.dataSectors.begin(), second.dataSectors.end(), sector), 0) << sector;
  EXPECT_NE(Host({"loader-files"}).out.find("2 copies"), std::string::npos);
  EXPECT_EQ(Boot(), kStandInExit);
}

TEST_F(InstallLoader, LooksWithoutCommitAndRefusesWithoutAVolume) {
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32"}});
  if (HasFatalFailure()) return;
  // The image's bytes with its holes skipped, and every file of the machine.
  auto image = [&] {
    const std::string state = TableCheck::ImageState(image_);
    EXPECT_NE(state.rfind("cannot", 0), 0u) << state;
    return state;
  };
  auto digest = [&] {
    return image() + "\n" +
           RunProgram({"sh", "-c", "find \"$0\" -type f -exec sha256sum {} + | sort", machine_}).out;
  };
  const std::string before = digest();
  const RunResult dry = Install({"--kernel", "kernel.bin"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "install-loader: would install the loader (nothing written; add --commit)\n");
  EXPECT_EQ(digest(), before);

  // A volume under 1,000,000 sectors takes no loader.
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32"}}, 999999);
  if (HasFatalFailure()) return;
  const std::string small = digest();
  const std::string smallImage = image();
  for (const bool commit : {false, true}) {
    const RunResult refused = commit ? Install({"--commit"}) : Install({});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Target location not defined"), std::string::npos) << refused.err;
    // A commit writes the machine's BIOS order first; the image stays.
    if (!commit) EXPECT_EQ(digest(), small);
    EXPECT_EQ(image(), smallImage);
  }
}

// --ramdisk-list on the BIOS machine: the ramdisk, a cpio archive, is
// rebuilt with the listed files before the container is made and placed in
// the area as ramdisk.dat; the area reader takes it out, cpio takes it
// apart. A missing listed file or no ramdisk leaves the image as it was.
TEST_F(InstallLoader, PutsTheRamdiskWithTheListedFilesInTheAreaOrWritesNothing) {
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32"}});
  if (HasFatalFailure()) return;
  const std::string initrd =
      CpioCheck::MakeArchive(dir_.Path(), {{"init", "#!/bin/sh\n"}, {"bin/tool", Text(Bytes(5001, 6))}}, false);
  ASSERT_EQ(initrd.compare(0, 6, "070701"), 0) << initrd;
  CpioCheck::WriteLocal(files_ + "/initrd.img", initrd);
  const std::string netConf = "dhcp\n", deep = Text(Bytes(70003, 8));
  CpioCheck::WriteLocal(files_ + "/net.conf", netConf);
  CpioCheck::WriteLocal(files_ + "/deep.bin", deep);
  const std::string list = dir_ / "ramdisk.list";
  auto image = [&] { return TableCheck::ImageState(image_); };

  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string list;
    std::string says;
  };
  const Refusal refusals[] = {
      {"a missing file", {"--ramdisk", "initrd.img"}, "net.conf\t/etc/net.conf\nmissing.conf\n",
       "Unable to open missing.conf file in"},
      {"no ramdisk", {}, "net.conf\t/etc/net.conf\n", "Ramdisk not defined"},
  };
  const std::string before = image();
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    CpioCheck::WriteLocal(list, row.list);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--ramdisk-list", list, "--commit"});
    const RunResult refused = Install(args);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(image_), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(row.says), std::string::npos) << refused.err;
    EXPECT_EQ(image(), before);
  }

  CpioCheck::WriteLocal(list, "net.conf\t/etc/net.conf\ndeep.bin\t/usr/share/deep/deep.bin\n");
  const RunResult done =
      Install({"--kernel", "kernel.bin", "--ramdisk", "initrd.img", "--ramdisk-list", list, "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(Complaints(), "");
  const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
  ASSERT_EQ(area.why, "");
  ASSERT_EQ(area.files.count("RAMDISK.DAT"), 1u);
  const std::string rebuilt = Text(area.files.at("RAMDISK.DAT"));
  const CpioCheck::Parts parts = CpioCheck::TakeApart(dir_.Path(), initrd, rebuilt, true, false);
  ASSERT_EQ(parts.why, "");
  EXPECT_EQ(parts.listed, "etc\netc/net.conf\nusr\nusr/share\nusr/share/deep\nusr/share/deep/deep.bin\n");
  EXPECT_EQ(parts.unpacked,
            (std::map<std::string, std::string>{{"etc/net.conf", netConf}, {"usr/share/deep/deep.bin", deep}}));
  EXPECT_EQ(parts.originalListed, "bin\nbin/tool\ninit\n");
  EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);
  // Placed ramdisk first, then the kernel, as the script names them.
  EXPECT_LT(area.firstBlocks.at("RAMDISK.DAT"), area.firstBlocks.at("KERNEL.DAT"));
  const std::string script = Text(area.files.at("PELMORA.CFG"));
  EXPECT_NE(script.find("VGA VESA\r\nMBRCRCS ON\r\nINITRD ramdisk.dat /S\r\nKERNEL kernel.dat quiet\r\n"),
            std::string::npos)
      << script;
  // The plug-in's own reader of the area agrees.
  EXPECT_EQ(Host({"loader-files", "--cat", "ramdisk.dat"}).out, rebuilt);
  EXPECT_EQ(CpioCheck::ReadLocal(files_ + "/initrd.img"), initrd);
}

// A FAT volume first and an NTFS one behind it: the loader goes beside the
// Windows system on the NTFS (an XP stand-in: ntldr, boot.ini naming the
// partition, a kernel), and to the first Windows-family volume, the FAT,
// when the NTFS holds no system.
TEST_F(InstallLoader, GoesBesideAWindowsSystemBeforeAnEarlierFatVolume) {
  constexpr uint64_t kNtfsStart = kStart + kSectors + 2048;
  const struct {
    const char* what;
    bool windows;
    uint64_t chosen;
  } rows[] = {
      {"the NTFS holds a Windows system", true, kNtfsStart},
      {"the NTFS holds no system", false, kStart},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::remove(image_.c_str());
    WinImages::Builder builder(dir_, image_, 2400000ull * 512, 512);
    builder.Table("label: dos\nstart=2048, size=" + std::to_string(kSectors) + ", type=c\nstart=" +
                  std::to_string(kNtfsStart) + ", size=" + std::to_string(kSectors) + ", type=7\n");
    if (HasFatalFailure()) return;
    Tool({"mkfs.fat", "-F", "32", "--offset", std::to_string(kStart), image_, std::to_string(kSectors / 2)});
    WinImages::Files files;
    if (row.windows) {
      const std::string arc = "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS";
      files = {{"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
               {"boot.ini", "[boot loader]\r\ntimeout=30\r\ndefault=" + arc + "\r\n[operating systems]\r\n" + arc +
                                "=\"Microsoft Windows XP Professional\" /fastdetect\r\n"},
               {"WINDOWS/system32/ntoskrnl.exe", WinImages::Kernel(5, 1)}};
    }
    const std::string why =
        builder.Put({kNtfsStart * 512, kSectors * 512, true, "", row.windows ? "NTLDR" : "", files});
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");

    const RunResult done = Install({"--kernel", "kernel.bin", "--commit"});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.why, "");
    EXPECT_GE(area.bootSector, row.chosen);
    EXPECT_LT(area.bootSector, row.chosen + kSectors);
    EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);

    // The tools of each file system find the folder on the chosen volume
    // only.
    const RunResult fat = RunProgram({"mdir", "-a", "-b", "-i", Mtools(), "::/pelmora"});
    const std::string part = dir_ / "ntfs.img";
    Tool({"dd", "if=" + image_, "of=" + part, "bs=512", "iflag=skip_bytes,count_bytes",
          "skip=" + std::to_string(kNtfsStart * 512), "count=" + std::to_string(kSectors * 512), "conv=sparse",
          "status=none"});
    const RunResult ntfs = RunProgram({"ntfsls", "-p", "/pelmora", part});
    std::remove(part.c_str());
    if (row.chosen == kNtfsStart) {
      EXPECT_EQ(ntfs.out, ".\nx0000001.bin\n") << ntfs.err;
      EXPECT_NE(fat.status, 0) << fat.out;
      EXPECT_EQ(Complaints(), "");
    } else {
      EXPECT_EQ(fat.out, "::/pelmora/x0000001.bin\n") << fat.err;
      EXPECT_NE(ntfs.status, 0) << ntfs.out;
    }
    std::string qemuMissing;
    if (TestSupport::HaveQemu(&qemuMissing)) EXPECT_EQ(Boot(), kStandInExit);
  }
}

TEST_F(InstallLoader, ADirectoryNamedLikeAContainerStays) {
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
  if (HasFatalFailure()) return;
  Tool({"mmd", "-i", Mtools(), "::/pelmora", "::/pelmora/x0000001.bin"});
  const RunResult done = Install({"--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("installed x0000002.bin"), std::string::npos) << done.out;
  const std::string listing = Tool({"mdir", "-a", "-i", Mtools(), "::/pelmora"});
  EXPECT_TRUE(std::regex_search(listing, std::regex("x0000001 bin +<DIR>", std::regex::icase))) << listing;
  EXPECT_EQ(Complaints(), "");
  EXPECT_EQ(TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size())).bootFile, boot_);
}

// Installed again under the same final name: the new container takes the
// name over the earlier one, which goes; the volume's checker and the
// area sector 0 names agree, and the file under the name is that area.
TEST_F(InstallLoader, AgainUnderTheSameFinalNameReplacesTheEarlierContainer) {
  struct Row {
    const char* name;
    bool ntfs;
  };
  for (const Row& row : {Row{"FAT32", false}, Row{"NTFS", true}}) {
    SCOPED_TRACE(row.name);
    const std::string part = dir_ / "volume.img";
    if (row.ntfs) {
      MakeNtfsImage(part);
    } else {
      MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
    }
    if (HasFatalFailure()) return;
    // The folder's regular files, and the bytes under the final name.
    const auto folder = [&](std::vector<uint8_t>& named) {
      const std::string local = dir_ / "named.bin";
      std::remove(local.c_str());
      std::string names;
      if (row.ntfs) {
        Tool({"dd", "if=" + image_, "of=" + part, "bs=1M", "skip=1", "count=513", "status=none"});
        Tool({"truncate", "-s", std::to_string(kSectors * 512), part});
        const RunResult fixed = RunProgram({"ntfsfix", "-n", part});
        EXPECT_NE(fixed.out.find("was processed successfully"), std::string::npos) << fixed.out << fixed.err;
        names = Tool({"ntfsls", "-p", "/pelmora", part});
        const RunResult cat = RunProgram({"ntfscat", part, "/pelmora/qir.bin"});
        named.assign(cat.out.begin(), cat.out.end());
      } else {
        EXPECT_EQ(Complaints(), "");
        names = Tool({"mdir", "-a", "-b", "-i", Mtools(), "::/pelmora"});
        Tool({"mcopy", "-n", "-i", Mtools(), "::/pelmora/qir.bin", local});
        named = FileBytes(local);
      }
      return names;
    };
    const std::string expected = row.ntfs ? ".\nqir.bin\n" : "::/pelmora/qir.bin\n";
    const uint32_t size = static_cast<uint32_t>(boot_.size());
    ASSERT_EQ(Install({"--final-name", "qir.bin", "--kernel", "kernel.bin", "--commit"}).status, 0);
    std::vector<uint8_t> first;
    EXPECT_EQ(folder(first), expected);
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, size);
    ASSERT_EQ(area.why, "");
    EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);

    const RunResult again = Install({"--final-name", "qir.bin", "--add", "mouse.com", "--commit"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("installed qir.bin"), std::string::npos) << again.out;
    std::vector<uint8_t> second;
    EXPECT_EQ(folder(second), expected);
    const TestSupport::ReadArea after = TestSupport::ReadInstalledArea(image_, 0, size);
    ASSERT_EQ(after.why, "");
    EXPECT_NE(after.bootSector, area.bootSector);
    EXPECT_EQ(after.bootFile, boot_);
    EXPECT_EQ(after.files.at("MOUSE.COM"), extra_);
    EXPECT_EQ(after.files.count("KERNEL.DAT"), 0u);
    // The name holds the new container (its header sector), not the earlier one.
    const std::vector<uint8_t> header = TestSupport::ImageSectors(image_).Read(after.header);
    const auto holds = [&](const std::vector<uint8_t>& file) {
      return std::search(file.begin(), file.end(), header.begin(), header.end()) != file.end();
    };
    EXPECT_TRUE(holds(second));
    EXPECT_FALSE(holds(first));
    std::string qemuMissing;
    if (TestSupport::HaveQemu(&qemuMissing)) EXPECT_EQ(Boot(), kStandInExit);
    std::remove(part.c_str());
  }
}

// With two copies the second copies lie between the first ones: recovery
// maps each file by itself, and both areas read back whole.
TEST_F(InstallLoader, RecoversAfterTheVolumeMoved) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  for (const bool two : {false, true}) {
  SCOPED_TRACE(two ? "two copies" : "one copy");
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
  if (HasFatalFailure()) return;
  std::vector<std::string> install{"--kernel", "kernel.bin", "--add", "mouse.com", "--commit"};
  if (two) install.insert(install.end(), {"--flags", "20000"});
  ASSERT_EQ(Install(install).status, 0);
  const uint32_t size = static_cast<uint32_t>(boot_.size());
  const TestSupport::ReadArea installed = TestSupport::ReadInstalledArea(image_, 0, size);
  ASSERT_EQ(installed.why, "");

  const RunResult moved =
      Host({"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "2", "--commit"});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  const std::string json = Tool({"sfdisk", "--json", image_});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"node\": \"[^\"]*?([0-9]+)\",\\s*\"start\": ([0-9]+),\\s*"
                                                    "\"size\": ([0-9]+),\\s*\"type\": \"c\""))) << json;
  const std::string number = m[1];
  const uint64_t start = std::stoull(m[2]);
  const uint64_t length = std::stoull(m[3]);
  ASSERT_NE(start, kStart);
  // Sector 0 still names the old place.
  EXPECT_EQ(TestSupport::ReadInstalledArea(image_, 0, size).bootSector, installed.bootSector);

  // A header whose checksum byte changed is refused, sector 0 unchanged.
  const std::string local = dir_ / "container.bin";
  const std::string mtools = image_ + "@@" + std::to_string(start * 512);
  Tool({"mcopy", "-n", "-i", mtools, "::/pelmora/x0000001.bin", local});
  std::vector<uint8_t> container = FileBytes(local);
  ASSERT_GE(container.size(), 37u);
  container[8] = static_cast<uint8_t>(container[8] + 1);
  PutFile(dir_ / "bad.bin", container);
  Tool({"mattrib", "-i", mtools, "-r", "-s", "-h", "::/pelmora/x0000001.bin"});
  Tool({"mcopy", "-o", "-i", mtools, dir_ / "bad.bin", "::/pelmora/x0000001.bin"});
  const std::vector<uint8_t> sector0 = Sector0();
  const RunResult refused = Host({"install-loader", "--recover", "--disk", "0", "--partition", number, "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Target file not defined"), std::string::npos) << refused.err;
  EXPECT_EQ(Sector0(), sector0);
  Tool({"mcopy", "-o", "-i", mtools, local, "::/pelmora/x0000001.bin"});

  const RunResult dry = Host({"install-loader", "--recover", "--disk", "0", "--partition", number});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Sector0(), sector0);
  const RunResult recovered = Host({"install-loader", "--recover", "--disk", "0", "--partition", number, "--commit"});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_NE(recovered.out.find("recovered x0000001.bin"), std::string::npos) << recovered.out;
  const TestSupport::ReadArea after = TestSupport::ReadInstalledArea(image_, 0, size);
  ASSERT_EQ(after.why, "");
  EXPECT_GE(after.bootSector, start);
  EXPECT_LT(after.bootSector, start + kSectors);
  std::vector<const TestSupport::ReadArea*> areas{&after};
  TestSupport::ReadArea second;
  if (two) {
    second = TestSupport::ReadInstalledArea(image_, 8, size);
    ASSERT_EQ(second.why, "");
    EXPECT_NE(second.header, after.header);
    areas.push_back(&second);
    for (const uint32_t sector : after.dataSectors)
      EXPECT_EQ(std::count(second.dataSectors.begin(), second.dataSectors.end(), sector), 0) << sector;
  }
  for (const TestSupport::ReadArea* area : areas) {
    EXPECT_EQ(area->bootFile, boot_);
    EXPECT_EQ(area->files.at("KERNEL.DAT"), kernel_);
    EXPECT_EQ(area->files.at("MOUSE.COM"), extra_);
  }
  EXPECT_EQ(Complaints(start, length), "");
  EXPECT_EQ(Boot(), kStandInExit);
  }
}

}  // namespace install_loader_test

namespace install_loader_test {

// A loader whose "Pelmora" folder holds "qir.bin" is installed again by
// the commit that moved its volume: sector 0 names the new place and the
// machine starts the stand-in from there.
TEST_F(InstallLoader, ACommitThatMovesTheVolumeActivatesTheLoaderAgain) {
  std::string why;
  if (!TestSupport::HaveQemu(&why)) GTEST_SKIP() << why;
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Install({"--kernel", "kernel.bin", "--add", "mouse.com", "--folder", "Pelmora", "--final-name", "qir.bin",
                     "--commit"})
                .status,
            0);
  const uint32_t size = static_cast<uint32_t>(boot_.size());
  const TestSupport::ReadArea installed = TestSupport::ReadInstalledArea(image_, 0, size);
  ASSERT_EQ(installed.why, "");
  // What the check installs from: the boot file at the root, the script
  // and the further files in the folder.
  const std::string config = dir_ / "pelmora.cfg";
  std::ofstream(config) << "timeout 1\r\n";
  PutFile(dir_ / "qirmain.exe", program_);
  Tool({"mcopy", "-i", Mtools(), files_ + "/pelmora.sys", "::/pelmora.sys"});
  Tool({"mcopy", "-i", Mtools(), config, files_ + "/mouse.com", dir_ / "qirmain.exe", "::/Pelmora/"});

  const RunResult moved =
      Host({"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "2", "--commit"});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  const std::string json = Tool({"sfdisk", "--json", image_});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(json, m, std::regex("\"start\": ([0-9]+),\\s*\"size\": ([0-9]+),\\s*\"type\": \"c\"")))
      << json;
  const uint64_t start = std::stoull(m[1]);
  const uint64_t length = std::stoull(m[2]);
  ASSERT_NE(start, kStart);
  const TestSupport::ReadArea after = TestSupport::ReadInstalledArea(image_, 0, size);
  ASSERT_EQ(after.why, "");
  EXPECT_GE(after.bootSector, start);
  EXPECT_LT(after.bootSector, start + length);
  EXPECT_EQ(after.bootFile, boot_);
  EXPECT_EQ(after.files.at("MOUSE.COM"), extra_);
  EXPECT_EQ(after.files.at("QIRMAIN.EXE"), program_);
  const std::string mtools = image_ + "@@" + std::to_string(start * 512);
  const std::string listed = Tool({"mdir", "-i", mtools, "-a", "::/Pelmora"});
  EXPECT_NE(listed.find("QIR      BIN"), std::string::npos) << listed;
  EXPECT_EQ(Complaints(start, length), "");
  EXPECT_EQ(Boot(), kStandInExit);
}

}  // namespace install_loader_test

namespace install_loader_test {

// --rollback writes back the sector 0 the install replaced, byte for byte,
// only once asked to commit and only over the partition table it saved.
TEST_F(InstallLoader, RollbackWritesTheEarlierSectorZeroBack) {
  MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> before = Sector0();
  const std::string table = Tool({"sfdisk", "--dump", image_});
  ASSERT_EQ(Install({"--kernel", "kernel.bin", "--commit"}).status, 0);
  const std::vector<uint8_t> installed = Sector0();
  ASSERT_NE(installed, before);

  const RunResult mixed = Host({"install-loader", "--rollback", "--files", files_});
  EXPECT_NE(mixed.status, 0);
  EXPECT_NE(mixed.err.find("--files does not go with --rollback"), std::string::npos) << mixed.err;
  const RunResult dry = Host({"install-loader", "--rollback"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
  EXPECT_EQ(Sector0(), installed);

  // Another table since the install: refused, sector 0 kept.
  Tool({"sfdisk", "-q", "--part-type", image_, "2", "82"});
  const std::vector<uint8_t> retyped = Sector0();
  const RunResult changed = Host({"install-loader", "--rollback", "--commit"});
  EXPECT_NE(changed.status, 0);
  EXPECT_NE(changed.err.find("the partition table changed since the loader was installed"), std::string::npos)
      << changed.err;
  EXPECT_NE(changed.err.find(image_), std::string::npos) << changed.err;
  EXPECT_EQ(Sector0(), retyped);
  Tool({"sfdisk", "-q", "--part-type", image_, "2", "83"});

  // Saved sectors that name a loader name a container an install deleted:
  // never written back. A saved first sector from before any loader is.
  const std::string record = dir_ / "record.bin", original = dir_ / "original.bin";
  PutFile(record, std::vector<uint8_t>(installed.begin(), installed.begin() + 512));
  PutFile(original, std::vector<uint8_t>(before.begin(), before.begin() + 512));
  for (const char* name : {"prev_mbr.dat", "orig_mbr.dat"})
    ASSERT_EQ(Host({"loader-files", "--put", std::string(name) + "=" + record, "--commit"}).status, 0);
  const RunResult named = Host({"install-loader", "--rollback", "--commit"});
  EXPECT_NE(named.status, 0);
  EXPECT_NE(named.err.find("names an earlier loader"), std::string::npos) << named.err;
  EXPECT_EQ(Sector0(), installed);
  ASSERT_EQ(Host({"loader-files", "--put", "orig_mbr.dat=" + original, "--commit"}).status, 0);

  const RunResult rolled = Host({"install-loader", "--rollback", "--commit"});
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  EXPECT_NE(rolled.out.find("sector 0 written back"), std::string::npos) << rolled.out;
  EXPECT_EQ(Sector0(), before);
  EXPECT_EQ(Tool({"sfdisk", "--dump", image_}), table);
  EXPECT_EQ(Complaints(), "");
  // No loader record any more: nothing to roll back, said for the image.
  const RunResult again = Host({"install-loader", "--rollback", "--commit"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find(image_), std::string::npos) << again.err;
  EXPECT_EQ(Sector0(), before);

  // Installed twice, the first container deleted: the sector from before
  // any loader goes back.
  ASSERT_EQ(Install({"--kernel", "kernel.bin", "--commit"}).status, 0);
  ASSERT_EQ(Install({"--kernel", "kernel.bin", "--commit"}).status, 0);
  std::string folder = Tool({"mdir", "-i", Mtools(), "-a", "-b", "::/pelmora"});
  for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One container: the earlier one was deleted.
  EXPECT_EQ(std::count(folder.begin(), folder.end(), '\n'), 1) << folder;
  EXPECT_NE(folder.find(".BIN"), std::string::npos) << folder;
  // The second install took the first one's saved sector over.
  const RunResult saved = Host({"loader-files", "--cat", "prev_mbr.dat"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, Text(before).substr(0, 512));
  const RunResult twice = Host({"install-loader", "--rollback", "--commit"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(Sector0(), before);
  EXPECT_EQ(Complaints(), "");
}

}  // namespace install_loader_test

namespace install_loader_test {

// The ramdisk's file list belongs to an install: a rollback refuses it
// before it looks at any disk.
TEST_F(InstallLoader, ARamdiskListDoesNotGoWithARollback) {
  const RunResult mixed = Host({"install-loader", "--rollback", "--ramdisk-list", "list.txt"});
  EXPECT_EQ(mixed.status, 2) << mixed.err;
  EXPECT_NE(mixed.err.find("--ramdisk-list does not go with --rollback"), std::string::npos) << mixed.err;
}

}  // namespace install_loader_test

namespace install_loader_test {

// Once sector 0 is back, nothing names the container: the rollback deletes
// it, and the folder with it where the install made that folder and nothing
// else is left in it.
TEST_F(InstallLoader, RollbackRemovesTheContainerAndTheFolderOnlyWhenItsOwnAndEmpty) {
  struct Row {
    const char* what;
    const char* folder;        // --folder, or none
    bool userFolder;           // made by the user before the install
    const char* userFile;      // put beside the container after it, or none
    bool folderStays;
  };
  const Row rows[] = {
      {"the folder the install made", nullptr, false, nullptr, false},
      {"that folder holding a user's file", nullptr, false, "notes.txt", true},
      {"a folder the user made", "boot", true, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeImage({"FAT32", {"mkfs.fat", "-F", "32", "-s", "8"}});
    if (HasFatalFailure()) return;
    const std::string folder = std::string("::/") + (row.folder != nullptr ? row.folder : "pelmora");
    if (row.userFolder) Tool({"mmd", "-i", Mtools(), folder});
    const std::vector<uint8_t> before = Sector0();
    std::vector<std::string> args = {"--kernel", "kernel.bin", "--commit"};
    if (row.folder != nullptr) args.insert(args.end(), {"--folder", row.folder});
    ASSERT_EQ(Install(args).status, 0);
    if (row.userFile != nullptr) {
      const std::string local = dir_ / "user.txt";
      PutFile(local, Bytes(300, 9));
      Tool({"mcopy", "-i", Mtools(), local, folder + "/" + row.userFile});
    }
    std::string listed = Tool({"mdir", "-i", Mtools(), "-a", "-b", folder});
    for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(listed.find("X0000001.BIN"), std::string::npos) << listed;

    // Looking removes nothing.
    ASSERT_EQ(Host({"install-loader", "--rollback"}).status, 0);
    listed = Tool({"mdir", "-i", Mtools(), "-a", "-b", folder});
    for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(listed.find("X0000001.BIN"), std::string::npos) << listed;

    const RunResult rolled = Host({"install-loader", "--rollback", "--commit"});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_EQ(rolled.out, "install-loader: sector 0 written back\n");
    EXPECT_EQ(Sector0(), before);
    const RunResult after = RunProgram({"mdir", "-i", Mtools(), "-a", "-b", folder});
    if (row.folderStays) {
      ASSERT_EQ(after.status, 0) << after.err;
      std::string names = after.out;
      for (char& c : names) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(names.find("X0000001.BIN"), std::string::npos) << names;
      EXPECT_EQ(names, row.userFile != nullptr ? std::string("::/PELMORA/NOTES.TXT\n") : std::string()) << names;
    } else {
      EXPECT_NE(after.status, 0) << after.out;
      std::string root = Tool({"mdir", "-i", Mtools(), "-a", "-b", "::/"});
      for (char& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(root.find("PELMORA"), std::string::npos) << root;
    }
    EXPECT_EQ(Complaints(), "");
  }
}

}  // namespace install_loader_test
