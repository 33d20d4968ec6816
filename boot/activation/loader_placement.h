#pragma once
// Where a BIOS activation puts the loader: the loader folder on a FAT or
// NTFS volume, the container file in it, the geometry that turns container
// offsets into disk sectors and blocks, and the copies of the first BIOS
// disk's sector 0 the loader replaces. Build fills it for an activation,
// AttachToFolder for a recovery of an existing container.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/activation/activator_header.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/workspace/workspace_model.h"
#include "common/file.h"

namespace LoaderActivator {

namespace Flags {
constexpr uint32_t kAutomatic = 0x1;
constexpr uint32_t kQuiet = 0x2;
constexpr uint32_t kBootMenu = 0x4;
constexpr uint32_t kEmergency = 0x8;
constexpr uint32_t kNoWriteMbr = 0x10000;
constexpr uint32_t kTwoCopies = 0x20000;
constexpr uint32_t kLiveOs = 0x40000;
}  // namespace Flags

// Volumes smaller than this many sectors never take the loader.
constexpr uint64_t kMinimumTargetSectors = 1000000;

struct LoaderPlacement {
  boost::shared_ptr<qir::computer_info> computer;
  std::string folderName;
  std::u16string folderNameWide;
  boost::shared_ptr<qir::disk_info> disk;
  // The target directory, after Build the loader folder itself.
  std::unique_ptr<rio_dir> directory;
  std::u16string containerName;
  std::vector<uint8_t> initialMbr;
  std::vector<uint8_t> previousMbr;
  uint32_t sectorSize = 0;
  uint32_t blockSize = 0;
  uint32_t dataStart = 0;
  uint32_t volumeStart = 0;
  std::vector<std::u16string> filesToDelete;
  std::unique_ptr<rio_file> container;
  bool bootActive = false;
  boost::shared_ptr<qir::partition_info> bootPartition;
  o_file* mbrOutputFile = nullptr;
  uint32_t uefi = 0;
  // The partition the target directory lies on, when the caller named it:
  // the model cannot tell a directory's volume by itself.
  boost::shared_ptr<qir::partition_info> targetPartition;
  // The target directory is a volume's root: the loader folder goes in it.
  bool enterFolder = false;
  // The loader folder was made in a volume's root (a chosen volume, or
  // a given root with enterFolder).
  bool inRoot = false;
  // The caller named a target directory: no other volume is chosen for it.
  bool targetGiven = false;
  // Disk 0x80 and the other BIOS numbers, as the machine numbers them.
  BiosDiskLookup biosLookup = DiskByBiosNumber;

  explicit LoaderPlacement(uint32_t uefiFlag = 0) : uefi(uefiFlag) {}
  ~LoaderPlacement();
  LoaderPlacement(const LoaderPlacement&) = delete;
  LoaderPlacement& operator=(const LoaderPlacement&) = delete;

  void SetFolderName(const std::string& name);
  void SetTargetDirectory(i_dir* dir);
  void EnterLoaderFolder();
  void CloseContainer() { container.reset(); }
  void RenameContainer(const std::u16string& name);
  void SetBootActive() { bootActive = true; }
  void SetBootPartition(const boost::shared_ptr<qir::partition_info>& partition) { bootPartition = partition; }
  bool HasBootTarget() const { return bootActive || static_cast<bool>(bootPartition); }

  void Locate();
  void ReadGeometry();
  void Build(const boost::shared_ptr<qir::computer_info>& computer, uint32_t flags);
  // UEFI activation: the loader folder only, entered also in a given
  // directory.
  void PrepareFolder(const boost::shared_ptr<qir::computer_info>& computer);
  // The loader folder, '\'-joined from its volume's root.
  std::u16string FolderPathInVolume() const;
  void AttachToFolder(const boost::shared_ptr<qir::computer_info>& computer, i_dir& folder);
  void DeleteQueuedFiles();
  boost::shared_ptr<qir::disk_info> BootDisk() const;
  // The BIOS number the lookup reaches `disk` by: its own, or the one the
  // machine's order gives a disk without one; 0 when no number reaches it.
  uint32_t BiosNumberOf(const qir::disk_info& disk) const;
  std::string DirectoryPath() const;
};

// "x" (either case), seven digits, ".bin" (either case).
bool IsContainerName(const std::u16string& name);
bool HoldsActivatorHeader(i_dir& dir, const std::u16string& name);
bool HasRoomForLoader(i_dir* dir);
Common::Error ReadNamedFile(i_dir& dir, const std::u16string& name, std::vector<uint8_t>& contents);
uint32_t RoundUp(uint32_t value, uint32_t divisor);
uint32_t DivideRoundUp(uint32_t value, uint32_t divisor);

// The volume for the loader. A BIOS loader not run from the maker's Linux
// media goes first to the volume holding a Windows system's Windows folder.
// Then the first partition of a BIOS disk with the MBR scheme holding a
// Windows-family file system of at least a million sectors with room, then
// any kind; run from the maker's Linux media, a Linux file system whose root
// holds a boot folder, then any Linux one, then any kind. `dir` receives a
// directory opened as "." in the chosen root (the Windows system's root
// itself); every other root is closed before it returns.
Common::Error ChooseTargetVolume(LoaderPlacement& placement, std::unique_ptr<rio_dir>& dir,
                                 boost::shared_ptr<qir::partition_info>& partition);
// The caller's volume: its directory, its place under 2^32 sectors, room.
Common::Error CheckTargetVolume(LoaderPlacement& placement);

}  // namespace LoaderActivator
