#pragma once
// A restored disk made by the real tools: a source disk's boot (ext2),
// root (ext4), swap and home (ext2, "homes") file systems copied with dd to
// other starts and partition numbers of a second disk, keeping their UUIDs
// or with new ones; the mapping of the restore built over both.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/restore_linux/linux_restore.h"
#include "boot/restore_linux/mapping_builder.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/boot/grub/grub2_core_fixture.h"
#include "tests/boot/grub/grub_stage_checker.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/process.h"

namespace RestoreLinuxTest {

using RestoreAnywhere::PartitionCorrespondence;
using RestoreAnywhere::PartitionMapping;

struct Volume {
  const char* name;
  uint64_t oldStart;
  uint64_t newStart;
  uint64_t sectors;
};
// Old table: boot 1, root 2, swap 3, home 4; new table: swap 1, boot 2,
// home 3, root 4.
const Volume kBoot{"boot", 2048, 8192, 8192};
const Volume kRoot{"root", 10240, 28672, 24576};
const Volume kSwap{"swap", 34816, 2048, 4096};
const Volume kHome{"home", 38912, 18432, 8192};

// kGrubLegacyInactive: a stage 2 naming (hd0,7), a partition the old disk
// never had, so the loader was never active.
enum class LoaderKind { kNone, kGrubLegacy, kGrubLegacyInactive, kGrub2 };

class RestoredDiskTest : public ResizeTesting::ResizeImageTest {
 protected:
  RestoredDiskTest() {
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
  }
  std::string Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }
  std::string Blkid(const std::string& image, uint64_t start, const char* tag) {
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("blkid"), "-p", "-O",
                                                              std::to_string(start * 512), "-s", tag, "-o", "value",
                                                              image});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string FileOf(const Volume& v) const { return dir_ / (std::string(v.name) + ".img"); }
  void Ext(const Volume& v, const char* type, const std::map<std::string, std::string>& files,
           const std::string& label = "") {
    const std::filesystem::path tree = dir_ / (std::string(v.name) + "-tree");
    for (const auto& f : files) {
      std::filesystem::create_directories((tree / f.first).parent_path());
      if (f.first.back() != '/') std::ofstream(tree / f.first, std::ios::binary) << f.second;
    }
    std::filesystem::create_directories(tree);
    std::vector<std::string> argv = {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", type, "-d", tree.string()};
    if (std::string(type) == "ext4") argv.insert(argv.end(), {"-O", "^metadata_csum"});
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    argv.insert(argv.end(), {FileOf(v), std::to_string(v.sectors / 2)});
    Run({"truncate", "-s", std::to_string(v.sectors * 512), FileOf(v)});
    Run(argv);
    std::filesystem::remove_all(tree);
  }
  // A FAT16 file system (a 4 MiB FAT32 is too small for mtools) with `files` copied in by mtools ('/'-ended names
  // are folders).
  void Fat(const Volume& v, const std::map<std::string, std::string>& files) {
    Run({"truncate", "-s", std::to_string(v.sectors * 512), FileOf(v)});
    Run({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-S", "512", "-s", "1", "-n", "ESP", FileOf(v)});
    const std::string image = FileOf(v);
    auto mtool = [&](const std::string& tool, const std::vector<std::string>& args) {
      std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", image};
      argv.insert(argv.end(), args.begin(), args.end());
      Run(argv);
    };
    std::vector<std::string> made;
    for (const auto& f : files) {
      const std::string path = f.first.back() == '/' ? f.first.substr(0, f.first.size() - 1) : f.first;
      for (size_t slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
        const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
        if (slash == std::string::npos && f.first.back() != '/') break;
        if (std::find(made.begin(), made.end(), folder) == made.end()) {
          mtool("mmd", {"::/" + folder});
          made.push_back(folder);
        }
        if (slash == std::string::npos) break;
      }
      if (f.first.back() == '/') continue;
      const std::string local = dir_ / "fat-file";
      std::ofstream(local, std::ios::binary | std::ios::trunc) << f.second;
      mtool("mcopy", {"-o", local, "::/" + f.first});
      std::filesystem::remove(local);
    }
  }
  void Place(const Volume& v, size_t disk, uint64_t start) {
    Run({"dd", "if=" + FileOf(v), "of=" + images.at(disk), "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
         "status=none"});
  }
  // New partition -> old, disk 1 against disk 0, by start.
  PartitionCorrespondence Pairs() {
    std::map<uint64_t, boost::shared_ptr<qir::partition_info>> byStart[2];
    const auto computer = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    size_t disk = 0;
    for (auto disks = computer->get_disks(); disks->is_valid(); disks->next(), ++disk)
      for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
        byStart[disk][parts->get()->get_start()] = parts->get();
    PartitionCorrespondence pairs;
    for (const Volume& v : {kBoot, kRoot, kSwap, kHome})
      pairs.emplace_back(byStart[1][v.newStart], byStart[0][v.oldStart]);
    return pairs;
  }
  // `work` over the restore's mapping and its new partitions (boot, root,
  // swap, home), the computer closed after.
  Common::Error WithMapping(const std::function<Common::Error(
                                const PartitionMapping&, const PartitionCorrespondence&)>& work) {
    Open();
    const PartitionCorrespondence pairs = Pairs();
    for (const auto& p : pairs)
      if (!p.first || !p.second) {
        CloseLocalComputer();
        return Common::Error::ErrorA(COMMON_LINE_TAG, 1, "partition not found");
      }
    Common::Error result;
    {
      const boost::shared_ptr<PartitionMapping> mapping = RestoreAnywhere::CreatePartitionMapping(
          pairs, [](const qir::computer_info&) { return RestoreAnywhere::kFirmwareBios; });
      result = work(*mapping, pairs);
    }
    CloseLocalComputer();
    return result;
  }
  std::string CutOut(const Volume& v) {
    const std::string cut = dir_ / (std::string(v.name) + "-cut.img");
    Run({"dd", "if=" + images.at(1), "of=" + cut, "bs=512", "skip=" + std::to_string(v.newStart),
         "count=" + std::to_string(v.sectors), "status=none"});
    return cut;
  }
  // Both disks, the source's file systems on the first; the root tree
  // gets `rootFiles`, the boot tree `bootFiles`; the swap gets `swapUuid`
  // on the second disk when `newUuids`.
  void MakeDisks(bool newUuids, const std::map<std::string, std::string>& bootFiles,
                 std::map<std::string, std::string> rootFiles) {
    const std::string bootType = espBoot_ ? "ef" : "83";
    OpenImages("dos",
               {"start=2048, size=8192, type=" + bootType + "\nstart=10240, size=24576, type=83\n"
                "start=34816, size=4096, type=82\nstart=38912, size=8192, type=83\n",
                "start=2048, size=4096, type=82\nstart=8192, size=8192, type=" + bootType + "\n"
                "start=18432, size=8192, type=83\nstart=28672, size=24576, type=83\n"},
               64u << 20);
    if (espBoot_)
      Fat(kBoot, bootFiles);
    else
      Ext(kBoot, "ext2", bootFiles);
    Ext(kHome, "ext2", {{"ann/", ""}, {"bob/", ""}}, "homes");
    const std::string oldBoot = Blkid(FileOf(kBoot), 0, "UUID");
    for (auto& f : rootFiles) {
      const size_t at = f.second.find("@BOOT_UUID@");
      if (at != std::string::npos) f.second.replace(at, 11, oldBoot);
    }
    rootFiles.emplace("bin/sh", "#!");
    rootFiles.emplace("etc/issue", "Debian\n");
    rootFiles.emplace("etc/passwd", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n");
    Ext(kRoot, "ext4", rootFiles);
    Run({"truncate", "-s", std::to_string(kSwap.sectors * 512), FileOf(kSwap)});
    Run({PlatformTest::SbinTool("mkswap"), "-q", FileOf(kSwap)});
    for (const Volume& v : {kBoot, kRoot, kSwap, kHome}) Place(v, 0, v.oldStart);
    if (newUuids) {
      for (const Volume& v : {kBoot, kRoot, kHome}) {
        if (espBoot_ && std::string(v.name) == kBoot.name) continue;
        Run({PlatformTest::SbinTool("tune2fs"), "-U", "random", FileOf(v)});
      }
      if (espBoot_) Run({"env", "MTOOLS_SKIP_CHECK=1", "mlabel", "-i", FileOf(kBoot), "-N", kNewEspSerial, "::ESP"});
      Run({PlatformTest::SbinTool("mkswap"), "-q", "-U", kNewSwapUuid, FileOf(kSwap)});
    }
    for (const Volume& v : {kBoot, kRoot, kSwap, kHome}) {
      Place(v, 1, v.newStart);
      std::filesystem::remove(FileOf(v));
    }
  }
  // The loader of the source machine, put on both disks' first track as a
  // restore copies it: GRUB legacy (stage 1 and an embedded stage 2 made
  // from the tables) or GRUB 2 (grub-mkimage's core after boot.img), both
  // naming the boot partition as the old machine's (hd0,0). Empty, or why
  // it could not be made.
  // `core`: the GRUB 2 core to place, else one made here.
  std::string InstallLoader(LoaderKind kind, std::string core = "") {
    for (size_t disk = 0; disk < 2; ++disk) {
      if (kind == LoaderKind::kGrubLegacy || kind == LoaderKind::kGrubLegacyInactive) {
        const bool inactive = kind == LoaderKind::kGrubLegacyInactive;
        std::string stage1(512, '\0');
        stage1[0] = char(0xEB);
        stage1[1] = 0x48;
        stage1[2] = char(0x90);
        stage1.replace(0x17E, 5, "GRUB ");
        std::string stage2 =
            GrubCheck::MakeStage(8, true, 0, inactive ? "(hd0,7)/grub/menu.lst" : "(hd0,0)/grub/menu.lst");
        stage2[0x20A] = inactive ? 7 : 0;
        // The block list names the sectors behind the first.
        for (int slot = 0; slot < 64; ++slot) stage2.replace(504 - slot * 8, 8, std::string(8, '\0'));
        GrubCheck::Put32(stage2, 504, 2);
        GrubCheck::Put16(stage2, 508, 7);
        GrubCheck::Put16(stage2, 510, 0x820);
        GrubCheck::WriteFileAt(images.at(disk), 512, stage2);
        GrubCheck::InstallStage1(images.at(disk), stage1, 1, 0x800);
      } else if (kind == LoaderKind::kGrub2) {
        std::string why;
        if (core.empty()) core = Grub2Test::MakeCore(dir_.Path(), "(hd0,msdos1)/grub", why);
        if (core.empty()) return why;
        Grub2Test::Install(images.at(disk), core);
      }
    }
    return "";
  }
  // Opens the images as BIOS drives 0x80 (the source) and 0x81; the local
  // computer from `factory` when one is given (whose disks hold the
  // images' bytes).
  void OpenAsBiosDrives(Fdisk::Platform::Detail::LocalComputerFactory factory = nullptr) {
    const std::unique_ptr<Fdisk::BiosDriveTable> table =
        TestSupport::NumberedBiosDriveTable({images.at(0), images.at(1)}, dir_.Path());
    ASSERT_TRUE(table);
    const TestSupport::BiosDriveOverride drives(table.get());
    if (factory == nullptr) {
      Open();
      return;
    }
    OpenLocalComputer(factory);
    ASSERT_TRUE(local_);
    local_->Refresh(nullptr);
  }
  // RunLinuxBootabilityFix over the restore of disk 0 onto disk 1, both
  // opened as BIOS drives; the computer closed after.
  Common::Error RunFlow(Fdisk::Platform::Detail::LocalComputerFactory factory = nullptr) {
    OpenAsBiosDrives(factory);
    RestoreAnywhere::RestoredDiskMap disks;
    RestoreAnywhere::RestoredPartitionMap partitions;
    for (const auto& p : Pairs()) {
      if (!p.first || !p.second) {
        CloseLocalComputer();
        return Common::Error::ErrorA(COMMON_LINE_TAG, 1, "partition not found");
      }
      partitions.emplace(p.first, p.second);
      disks.emplace(p.first->get_disk(), p.second->get_disk());
    }
    Common::Error result = RestoreAnywhere::RunLinuxBootabilityFix(
        disks, partitions, qir::CreateComputersWorkspace(real_, false)->get_current_computer());
    CloseLocalComputer();
    return result;
  }
  static constexpr const char* kNewSwapUuid = "0f1e2d3c-4b5a-4697-8877-665544332211";
  static constexpr const char* kNewEspSerial = "5EC0B007";
  // The boot partition is a FAT16 EFI system partition (type 0xEF) whose
  // files MakeDisks copies with mtools.
  bool espBoot_ = false;
};

}  // namespace RestoreLinuxTest
