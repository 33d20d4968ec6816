/*
 * Builds a disk image, formats and fills FAT volumes on it with outside tools, and hands tests the
 * engine's own view of the same image. A test lays out disk 0 with MakeDisk, writes files through
 * Mtools, which addresses a volume by its start sector, then asks Computer, Disk or PartitionAt
 * for engine objects. The computer object is built on first use and kept until TearDown. The file
 * helpers default to the first ESP slot on disk 0.
 */
#pragma once
// ESPs on sfdisk images for the UEFI loader tests: FAT file systems made by
// mkfs.fat, filled by mmd and mcopy and read back by mtype and mdir, GRUB
// images made by grub-mkimage, and the engine's partitions over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/workspace/zo2_computers_workspace.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "engine/platform/bios_drive_table.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/process.h"

namespace EspTest {

// All four figures are 512-byte sectors, and the slots lie back to back: 2048 + 40960 = 43008, and
// 43008 + 40960 = 83968. A third slot of the same size ends at 124928, inside MakeDisk's default
// 72 MiB (147456 sectors).
constexpr uint64_t kEspStart = 2048;
constexpr uint64_t kEspSectors = 40960;
constexpr uint64_t kSecond = 43008;
constexpr uint64_t kThird = 83968;
const char kEspType[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char kLinuxType[] = "0FC63DAF-8483-4772-8E79-3D69C72F4763";

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before a
  // tool is started on the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void PatchAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  // Opening for both in and out keeps the rest of the file; out alone would truncate it.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first: 0x1234 becomes 34 12. The brace list keeps zero bytes, which a C string would
// end at.
inline std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
inline std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }

class EspImageTest : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeImageTest::SetUp();
    // The drivers' mounter is installed by a static the linker may drop.
    FsDrivers::InstallDriverMounter();
    InstallFATDriver();
  }
  // A GPT image of `script` (sfdisk lines); FAT `bits` on each ESP line's
  // start given in `fats`.
  void MakeDisk(const std::string& label, const std::string& script, const std::vector<uint64_t>& fats,
                const std::string& bits = "16", uint64_t bytes = 72u << 20) {
    OpenImages(label, {script}, bytes);
    for (uint64_t start : fats) MakeFatAt(0, start, bits);
  }
  // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks, hence the halving: 40960
  // sectors are passed as 20480.
  void MakeFatAt(size_t disk, uint64_t start, const std::string& bits, uint64_t sectors = kEspSectors) {
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", bits, "--offset", std::to_string(start), images.at(disk),
         std::to_string(sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  TestSupport::RunResult Mtools(const std::string& tool, const std::vector<std::string>& args,
                                uint64_t start = kEspStart, size_t disk = 0) {
    // mtools wants the volume's offset in bytes after "@@": sector 2048 becomes 1048576.
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8", tool, "-i",
                                  images.at(disk) + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProgram(argv);
  }
  // Folders are made in the order given, so a parent must come before its child: "EFI", then
  // "EFI/debian".
  void Mmd(const std::vector<std::string>& folders, uint64_t start = kEspStart) {
    for (const std::string& folder : folders) {
      const TestSupport::RunResult r = Mtools("mmd", {"::/" + folder}, start);
      ASSERT_EQ(r.status, 0) << folder << ": " << r.err;
    }
  }
  // Puts `bytes` at `path` on the FAT at `start`.
  void Put(const std::string& path, const std::string& bytes, uint64_t start = kEspStart) {
    const std::string local = dir_ / "put.bin";
    WriteAll(local, bytes);
    PutFile(local, path, start);
  }
  void PutFile(const std::string& local, const std::string& path, uint64_t start = kEspStart) {
    const TestSupport::RunResult r = Mtools("mcopy", {"-o", local, "::/" + path}, start);
    ASSERT_EQ(r.status, 0) << path << ": " << r.err;
  }
  // The file's bytes as mtype reads them; `found` false when it is absent.
  std::string Get(const std::string& path, bool* found = nullptr, uint64_t start = kEspStart) {
    const std::string local = dir_ / "get.bin";
    // Removed first so that a copy left by an earlier call cannot be taken for this one.
    std::remove(local.c_str());
    const TestSupport::RunResult r = Mtools("mcopy", {"-n", "::/" + path, local}, start);
    // Tells an empty file from a failed copy, since both return an empty string.
    if (found) *found = r.status == 0;
    return r.status == 0 ? ReadAll(local) : std::string();
  }
  // A GRUB image for `format` (x86_64-efi, i386-efi) with `prefix`.
  std::string MakeGrubImage(const std::string& format, const std::string& prefix, const std::string& name,
                            const std::vector<std::string>& extra = {}) {
    const std::string out = dir_ / name;
    std::vector<std::string> argv{"grub-mkimage", "-O", format, "-p", prefix, "-o", out};
    // `extra` goes ahead of the module "normal", so it can hold further options as well as module
    // names.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("normal");
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the path comes
    // back even when the tool failed.
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  std::string Fsck(uint64_t start = kEspStart) { return ResizeImageTest::Fsck(start, kEspSectors); }

  boost::shared_ptr<qir::computer_info> Computer() {
    if (!computer_) computer_ = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    return computer_;
  }
  boost::shared_ptr<qir::disk_info> Disk(size_t index = 0) {
    // Null when the iterator is null or `index` is past the last disk; PartitionAt passes that
    // null on.
    const boost::shared_ptr<qir::disk_iterator> disks = Computer()->get_disks();
    for (size_t i = 0; disks && disks->is_valid(); disks->next(), ++i)
      if (i == index) return disks->get();
    return boost::shared_ptr<qir::disk_info>();
  }
  boost::shared_ptr<qir::partition_info> PartitionAt(uint64_t start, size_t disk = 0) {
    const boost::shared_ptr<qir::disk_info> holder = Disk(disk);
    return holder ? holder->find_partition_by_start(start) : boost::shared_ptr<qir::partition_info>();
  }
  // The `disk`-th image becomes BIOS drive 0x80; the others get none.
  void UseBiosDrive(size_t disk) {
    const std::string folder = dir_ / "bios";
    std::filesystem::create_directories(folder);
    biosTable_ = TestSupport::FirstBiosDriveTable(images.at(disk), folder);
    ASSERT_NE(biosTable_, nullptr);
    // The override is a raw pointer to a table this fixture owns, so TearDown clears it before the
    // member is destroyed.
    Fdisk::Detail::SetBiosDriveTableOverride(biosTable_.get());
  }
  void TearDown() override {
    Fdisk::Detail::SetBiosDriveTableOverride(nullptr);
    computer_.reset();
    ResizeImageTest::TearDown();
  }

 private:
  boost::shared_ptr<qir::computer_info> computer_;
  std::unique_ptr<Fdisk::BiosDriveTable> biosTable_;
};

}  // namespace EspTest
