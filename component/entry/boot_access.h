#pragma once
// What the host's boot-entry commands reach the machine's firmware boot
// variables by: BootOrder, BootNext and every Boot####, read and changed
// in the efivars directory (under CORVANE_PROBE_ROOT, a machine folder).
// The host finds it in the disk manager's interface map.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

class rio_dir;

namespace ComponentManagement {

struct BootEntryRecord {
  uint16_t number = 0;
  std::string variable;  // "Boot0001", as the variable is named
  uint32_t attributes = 0;
  std::u16string description;
  bool hasHardDrive = false;
  uint32_t partitionNumber = 0;
  uint64_t partitionStart = 0;
  uint64_t partitionSize = 0;
  uint32_t scheme = 0;        // 2 MBR, 8 GPT, 0x8000 neither
  uint8_t signature[16] = {};  // GPT: the partition's GUID; MBR: the disk signature in the first four
  bool hasFilePath = false;
  std::u16string filePath;
  std::vector<uint8_t> optionalData;
  bool fakeNext = false;  // the tagged entry standing in for BootNext
  Common::Error readError;  // the entry's bytes do not read as a load option
};

struct BootVariables {
  bool haveOrder = false;
  std::vector<uint16_t> order;
  bool haveNext = false;
  uint16_t next = 0;
  std::vector<BootEntryRecord> entries;
  // The BIOS vendor read from the machine's memory is not "Hewlett-Packard".
  bool notHewlettPackard = true;
};

// A new entry for a loader on a partition; MBR when `gpt` is false.
struct NewBootEntry {
  std::u16string description;
  std::u16string loader;  // "\EFI\...\x.efi"
  uint32_t partitionNumber = 0;
  uint64_t partitionStart = 0;  // in logical blocks
  uint64_t partitionSize = 0;
  bool gpt = true;
  uint8_t partitionGuid[16] = {};
  uint32_t mbrSignature = 0;
  bool atFront = false;
};

// A GRUB legacy, GRUB 2 or ELILO configuration file as loaded (and edited).
struct GrubConfigLine {
  int type = 0;  // 0 command, 1 plain line, 2 menu entry
  int kind = 0;  // a command's keyword kind
  std::string keyword;
  std::vector<std::string> arguments;
  // A menu entry: its title and the arguments of its kernel, initrd and
  // root lines, each joined by blanks; `has*` when the entry holds one.
  std::string title, kernel, initrd, root;
  bool hasKernel = false, hasInitrd = false, hasRoot = false;
};

struct GrubConfigEdit {
  enum What { kSetKernel, kSetInitrd, kSetRoot, kAddRoot };
  What what = kSetKernel;
  uint32_t entry = 0;  // the menu entry, counted from 0 in file order
  std::string value;
};

struct GrubConfigRecord {
  int dialect = -1;     // 0 GRUB legacy, 1 GRUB 2, 2 ELILO
  int lineEnding = 1;   // 1 LF, 0 CR LF
  std::vector<GrubConfigLine> lines;
  std::string text;     // the text to write back
  Common::Error textError;  // why the text cannot be written back
  bool recovered = false;   // read from NAME.new or NAME.old
};

// A GRUB legacy installation found on a BIOS disk. Disks are named by the
// Adler-32 of their sector 0 and their size, as the BIOS drive order names
// them; a volume by its disk and start.
struct BiosLoaderRecord {
  uint32_t diskSum = 0;
  uint64_t diskSectors = 0;
  uint32_t biosNumber = 0;
  // "stage 1.5 in track 0", "stage 1.5 in a boot area", "embedded stage 2",
  // "stage 2 file", "custom stage"; empty with `failure` set when sector 0
  // holds a GRUB that does not read.
  std::string kind;
  bool activated = false;
  uint32_t volumeDiskSum = 0;
  uint64_t volumeDiskSectors = 0;
  uint64_t volumeStart = 0;
  std::string configPath;
  Common::Error failure;
  // GRUB 2: `kind` is "core image in track 0" or "core image in the BIOS
  // boot partition", `prefix` as the core image holds it.
  bool grub2 = false;
  std::string prefix;
};

struct BiosLoaderTarget {
  uint32_t loaderDiskSum = 0;
  uint64_t loaderDiskSectors = 0;
  uint32_t targetDiskSum = 0;
  uint64_t targetDiskSectors = 0;
  uint64_t partitionStart = 0;
};

// The maker's loader to install on the BIOS machine. Disks are named by
// the Adler-32 of their sector 0 and their size; a partition by its start.
struct LoaderVolumeRef {
  bool given = false;
  uint32_t diskSum = 0;
  uint64_t diskSectors = 0;
  uint64_t partitionStart = 0;
};

struct LoaderInstallRequest {
  std::string filesFolder;  // a local folder holding pelmora.sys and the named files
  std::string kernel, ramdisk;
  std::vector<std::string> run, add, echo;
  // Files of `filesFolder` added to the ramdisk: (name, path inside it),
  // in order; an empty path is "/etc/config".
  std::vector<std::pair<std::string, std::string>> ramdiskFiles;
  std::string configFile;  // a local file; empty: the generated script
  std::string folder;      // the loader folder; empty: "pelmora"
  std::string finalName;
  LoaderVolumeRef target;  // not given: the first volume that takes it
  bool bootActive = false;
  LoaderVolumeRef boot;
  uint32_t flags = 0;
};

struct LoaderInstallResult {
  std::string folderPath;
  std::string container;
  uint64_t bootSector = 0;  // absolute, on the volume's disk
};

// A loader in a folder of an EFI system partition's "EFI". The ESP and the
// volume a GRUB 2 image names are given by disk and start as above.
struct EspLoaderRecord {
  uint32_t diskSum = 0;
  uint64_t diskSectors = 0;
  uint64_t espStart = 0;
  std::string directory;  // below the ESP's root, ending with "/"
  std::string kind;       // "GRUB 2", "GRUB legacy", "ELILO"; empty with `failure`
  std::string path;       // the loader file below the ESP's root
  bool activated = false;
  uint32_t volumeDiskSum = 0;
  uint64_t volumeDiskSectors = 0;
  uint64_t volumeStart = 0;
  std::string configPath;
  Common::Error failure;
};

struct EspLoaderTarget {
  uint32_t espDiskSum = 0;
  uint64_t espDiskSectors = 0;
  uint64_t espStart = 0;
  std::string directory;  // empty: the first folder holding a loader
  uint32_t targetDiskSum = 0;
  uint64_t targetDiskSectors = 0;
  uint64_t partitionStart = 0;
};

class BootAccess {
 public:
  // The loaders in the folders of the local computer's ESPs, in disk and
  // partition order.
  virtual Common::Error DetectEspLoaders(std::vector<EspLoaderRecord>& out) = 0;
  // Re-activates one (GRUB 2: its prefix names the target) and repairs its
  // ESP; `after` describes it then.
  virtual Common::Error ActivateEspLoader(const EspLoaderTarget& target, EspLoaderRecord& after) = 0;
  // The local computer's BIOS disks holding GRUB legacy, in disk order.
  virtual Common::Error DetectBiosLoaders(std::vector<BiosLoaderRecord>& out) = 0;
  // Re-activates the loader of one disk onto a partition; `after` describes
  // it then.
  virtual Common::Error ActivateBiosLoader(const BiosLoaderTarget& target, BiosLoaderRecord& after) = 0;
  virtual Common::Error ReadBootVariables(BootVariables& out) = 0;
  // The entry gets the smallest number neither in BootOrder nor held by a
  // Boot#### and goes to the end of BootOrder (or its front).
  virtual Common::Error AddBootEntry(const NewBootEntry& entry, uint16_t& number) = 0;
  // Out of BootOrder, then its variable deleted.
  virtual Common::Error RemoveBootEntry(uint16_t number) = 0;
  virtual Common::Error MoveBootEntryFirst(uint16_t number) = 0;
  // fake: the tagged entry at the head of BootOrder instead of BootNext.
  virtual Common::Error SetBootNext(uint16_t number, bool fake) = 0;
  virtual Common::Error ClearBootNext(bool fake) = 0;
  // The configuration file `name` of `directory` (a mounted partition's
  // folder) loaded, a replacement a cut left half done read from where it
  // lies, and `edits` applied to the model in order.
  virtual Common::Error LoadGrubConfig(rio_dir& directory, const std::u16string& name,
                                       const std::vector<GrubConfigEdit>& edits, GrubConfigRecord& out) = 0;
  // `text` written under `name` so that a cut leaves the old or the new
  // text whole (a half-done replacement is finished first).
  virtual Common::Error WriteGrubConfig(rio_dir& directory, const std::u16string& name, const std::string& text) = 0;
  // Writes the maker's loader: its area in a container of the loader
  // folder, then sector 0 of BIOS disk 0x80.
  virtual Common::Error InstallLoader(const LoaderInstallRequest& request, LoaderInstallResult& out) = 0;
  // Points sector 0 of BIOS disk 0x80 again at the loader whose container
  // lies in `folder` of that volume.
  virtual Common::Error RecoverLoader(const LoaderVolumeRef& volume, const std::string& folder,
                                      LoaderInstallResult& out) = 0;
  // Sector 0 of BIOS disk 0x80 as it was before the loader its record
  // names was installed ("prev_mbr.dat" of that area), refused when the
  // partition table changed since; with `commit` false only checked.
  virtual Common::Error RollbackLoader(bool commit) = 0;

 protected:
  ~BootAccess() = default;
};

}  // namespace ComponentManagement
