// The loader folder, its container and the saved first sectors.
#include "boot/activation/loader_placement.h"

#include <cstdio>
#include <cstring>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_header.h"
#include "boot/activation/default_mbr_code.h"
#include "boot/qir/os_detection.h"
#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/zo2_disk_info.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/probes.h"
#include "common/text.h"
#include "fsdrivers/framework/entry_requests.h"

namespace LoaderActivator {

namespace {
constexpr uint32_t kCompressed = 0x800;
constexpr uint32_t kEncrypted = 0x4000;
constexpr uint32_t kNoAttributes = 0xFFFFFFFFu;
constexpr uint32_t kFolderAttributes = 7;
constexpr uint32_t kContainerAttributes = 6;
constexpr int64_t kRoomBytes = 314572799;
constexpr uint64_t kBiosSectorLimit = 0xFFFFFFFFull;
constexpr uint32_t kMbrSchemeType = 2;
constexpr uint32_t kGptSchemeType = 8;

bool IsWindowsFileSystem(uint32_t kind) { return kind >= 10 && kind <= 15; }
bool IsLinuxFileSystem(uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == 9; }

// A root whose "boot" is a folder: the volume a Linux system boots from.
bool HoldsBootFolder(i_dir& root) {
  std::unique_ptr<i_dir::iterator> entry(root.GetEntryIterator(u"boot"));
  const bool folder = entry && !entry->HasError() && entry->GetFileType() == EntryKinds::kDirectory;
  entry.reset();
  root.TakeError();
  return folder;
}

struct ControlWords {
  uint32_t words[40] = {};
};

bool SelfAttributes(i_dir& dir, uint32_t& attributes) {
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (!self || self->HasError()) ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  attributes = self->GetAttributes();
  return !self->HasError() && attributes != kNoAttributes;
}

bool EntryAttributes(i_dir& dir, const std::u16string& name, uint32_t& attributes) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name.c_str()));
  if (!entry || entry->HasError()) {
    dir.TakeError();
    ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetFileNotDefined);
  }
  attributes = entry->GetAttributes();
  return !entry->HasError() && attributes != kNoAttributes;
}
}  // namespace

LoaderPlacement::~LoaderPlacement() {
  container.reset();
  directory.reset();
}

void LoaderPlacement::SetFolderName(const std::string& name) {
  folderName = name.substr(0, 8);
  Common::Utf8ToUtf16(folderNameWide, folderName);
}

void LoaderPlacement::SetTargetDirectory(i_dir* dir) {
  rio_dir* opened = nullptr;
  if (dir != nullptr) {
    ri_dir* same = dir->OpenDirectory(u".");
    opened = dynamic_cast<rio_dir*>(same);
    if (opened == nullptr) delete same;
  }
  directory.reset(opened);
  targetGiven = dir != nullptr;
}

std::string LoaderPlacement::DirectoryPath() const {
  if (!directory) return std::string();
  const char16_t* path = directory->GetPath();
  return path != nullptr ? Common::ToUtf8(path) : std::string();
}

void LoaderPlacement::EnterLoaderFolder() {
  if (!directory) ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  std::unique_ptr<i_dir::iterator> found(directory->GetEntryIterator(folderNameWide.c_str()));
  if (!found || found->HasError()) {
    found.reset();
    directory->TakeError();
    directory->CreateDirectory(folderNameWide.c_str(), nullptr);
    if (directory->HasError())
      ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kModifyDirectory, DirectoryPath(), std::string(),
                                directory->TakeError());
    directory->SetFileAttributes(folderNameWide.c_str(), kFolderAttributes);
    // The attributes are a courtesy: a volume that keeps none still serves.
    directory->TakeError();
  }
  rio_dir* folder = directory->OpenDirectory(folderNameWide.c_str());
  if (directory->HasError() || folder == nullptr) {
    delete folder;
    ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kModifyDirectory, DirectoryPath(), std::string(),
                              directory->TakeError());
  }
  directory.reset(folder);
}

void LoaderPlacement::RenameContainer(const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> taken(directory->GetEntryIterator(name.c_str()));
  const bool held = taken && !taken->HasError() && taken->GetFileType() == EntryKinds::kRegular;
  taken.reset();
  directory->TakeError();
  if (held) {
    // An earlier activation's container, which sector 0 no longer names,
    // holds the name: the new one takes it in one step where the tree can.
    ReplaceRequest replace{ControlCode('R', 'P', 'L', 'C'), 0, containerName.c_str(), name.c_str()};
    directory->Control(&replace);
    if (directory->LastError().Code() != Common::kErrNotSupported) {
      if (!directory->HasError()) containerName = name;
      return;
    }
    directory->TakeError();
    // Otherwise the old one goes once the new one is on the disk: a cut
    // between leaves the new one under its spare name, which the next
    // activation takes for an earlier container.
    uint32_t flush[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    directory->Control(flush);
    if (directory->HasError()) return;
    directory->SetFileAttributes(name.c_str(), 0);
    directory->TakeError();
    directory->DeleteFile(name.c_str());
    if (directory->HasError()) return;
  }
  directory->Rename(containerName.c_str(), name.c_str());
  // A container left under its spare name is still the one to undo.
  if (!directory->HasError()) containerName = name;
}

boost::shared_ptr<qir::disk_info> LoaderPlacement::BootDisk() const { return FindBiosBootDisk(computer, biosLookup); }

uint32_t LoaderPlacement::BiosNumberOf(const qir::disk_info& disk) const {
  if (disk.get_bios_number() != 0) return disk.get_bios_number();
  if (!computer || !biosLookup) return 0;
  for (uint32_t number = 0x80; number <= 0xFF; ++number) {
    const boost::shared_ptr<qir::disk_info> reached = biosLookup(computer, number);
    if (reached && (reached.get() == &disk || qir::IsSameDisk(*reached, disk))) return number;
  }
  return 0;
}

Common::Error CheckTargetVolume(LoaderPlacement& placement) {
  if (!placement.directory || placement.directory->HasError() || !placement.targetPartition ||
      !placement.targetPartition->get_disk()) {
    placement.directory.reset();
    placement.targetPartition.reset();
    return ActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  }
  const uint64_t first = placement.targetPartition->get_start();
  const uint64_t count = placement.targetPartition->get_size();
  if (placement.uefi == 0 && first + count - 1 > kBiosSectorLimit) {
    placement.directory.reset();
    placement.targetPartition.reset();
    return ActivationError(COMMON_LINE_TAG, Codes::kPartitionLimits);
  }
  if (!HasRoomForLoader(placement.directory.get())) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  return Common::Error();
}

Common::Error ChooseTargetVolume(LoaderPlacement& placement, std::unique_ptr<rio_dir>& dir,
                                 boost::shared_ptr<qir::partition_info>& partition) {
  try {
    // Disks carry BIOS numbers once the machine numbers them; until then
    // every MBR disk is one the BIOS reaches.
    bool numbered = false;
    for (boost::shared_ptr<qir::disk_iterator> it = placement.computer->get_disks(); it && it->is_valid(); it->next())
      if (it->get() && it->get()->get_bios_number() != 0) numbered = true;
    // A candidate with room is the choice once the caller's checks pass;
    // otherwise it is dropped, the holder left empty, and the search goes on.
    const auto take = [&](std::unique_ptr<rio_dir> root, const boost::shared_ptr<qir::partition_info>& candidate) {
      placement.directory = std::move(root);
      placement.targetPartition = candidate;
      if (CheckTargetVolume(placement).Failed()) {
        placement.directory.reset();
        placement.targetPartition.reset();
        return false;
      }
      dir = std::move(placement.directory);
      partition = candidate;
      return true;
    };
    const bool linuxMedia = Common::IsMediaForLinux();
    // A BIOS loader goes beside a Windows system first, on the volume of its
    // Windows folder, whatever disk holds it.
    if (placement.uefi == 0 && !linuxMedia) {
      for (boost::shared_ptr<qir::os_iterator> os = qir::CreateOsIterator(placement.computer, qir::DiskFilter());
           os->IsValid(); os->Next()) {
        const boost::shared_ptr<qir::os_info> system = os->Current();
        if (!system || !qir::IsWindowsOs(system->GetOsType())) continue;
        const boost::shared_ptr<qir::partition_info> candidate = system->GetSystemPartition();
        if (!candidate) continue;
        std::unique_ptr<rio_dir> root(candidate->mount());
        if (root && HasRoomForLoader(root.get()) && take(std::move(root), candidate)) return Common::Error();
      }
    }
    // From the maker's Linux media the loader goes beside a Linux system,
    // one with a boot folder first.
    const std::vector<int> passes = linuxMedia ? std::vector<int>{0, 1, 3} : std::vector<int>{2, 3};
    // The passes' roots stay open until the search ends; the choice is a
    // directory of its own on its root ("." opened in it), which holds the
    // volume after the roots go.
    std::vector<std::unique_ptr<rio_dir>> roots;
    for (const int pass : passes) {
      for (boost::shared_ptr<qir::disk_iterator> it = placement.computer->get_disks(); it && it->is_valid();
           it->next()) {
        const boost::shared_ptr<qir::disk_info> disk = it->get();
        if (!disk || (numbered && placement.uefi == 0 && disk->get_bios_number() == 0)) continue;
        // A BIOS loader goes on MBR disks only, a UEFI one on GPT disks only;
        // another flag searches every disk.
        const uint32_t scheme = disk->get_scheme_type();
        if (placement.uefi == 0 && scheme != kMbrSchemeType) continue;
        if (placement.uefi == 1 && scheme != kGptSchemeType) continue;
        for (boost::shared_ptr<qir::partition_iterator> p = disk->get_partitions(); p && p->is_valid(); p->next()) {
          const boost::shared_ptr<qir::partition_info> candidate = p->get();
          if (!candidate || candidate->get_size() < kMinimumTargetSectors) continue;
          if (pass == 2 && !IsWindowsFileSystem(candidate->get_fs_type())) continue;
          if (pass < 2 && !IsLinuxFileSystem(candidate->get_fs_type())) continue;
          std::unique_ptr<rio_dir> mounted(candidate->mount());
          if (!mounted) continue;
          roots.push_back(std::move(mounted));
          rio_dir& root = *roots.back();
          if (!HasRoomForLoader(&root)) continue;
          if (pass == 0 && !HoldsBootFolder(root)) continue;
          std::unique_ptr<rio_dir> duplicate(root.Duplicate());
          root.TakeError();
          if (duplicate && take(std::move(duplicate), candidate)) return Common::Error();
        }
      }
    }
    placement.directory.reset();
    placement.targetPartition.reset();
    return ActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  } catch (const Common::Error& failure) {
    return failure;
  }
}

void LoaderPlacement::Locate() {
  // A directory that cannot take writes is no target, and no reason to
  // write elsewhere.
  if (!directory && targetGiven) ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  if (directory) {
    const Common::Error checked = CheckTargetVolume(*this);
    if (checked.Failed()) throw checked;
    if (enterFolder) EnterLoaderFolder();
    inRoot = enterFolder;
  } else {
    std::unique_ptr<rio_dir> root;
    boost::shared_ptr<qir::partition_info> partition;
    const Common::Error chosen = ChooseTargetVolume(*this, root, partition);
    if (chosen.Failed()) throw chosen;
    directory = std::move(root);
    targetPartition = partition;
    EnterLoaderFolder();
    inRoot = true;
  }
  disk = targetPartition->get_disk();
  volumeStart = static_cast<uint32_t>(targetPartition->get_start());
  dataStart = volumeStart;
}

void LoaderPlacement::PrepareFolder(const boost::shared_ptr<qir::computer_info>& owner) {
  computer = owner;
  if (folderName.empty()) SetFolderName("pelmora");
  Locate();
  if (!inRoot) EnterLoaderFolder();
}

std::u16string LoaderPlacement::FolderPathInVolume() const {
  if (inRoot) return u"\\" + folderNameWide;
  const std::string path = DirectoryPath();
  std::u16string wide;
  Common::Utf8ToUtf16(wide, path);
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  return wide;
}

void LoaderPlacement::ReadGeometry() {
  sectorSize = disk->get_sector_size();
  // The partition's own description gives the clusters; the volume's name
  // only says which kind it is.
  if (!targetPartition || targetPartition->get_sectors_per_cluster() == 0)
    ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetNotDefined);
  blockSize = targetPartition->get_sectors_per_cluster() * sectorSize;
  dataStart += static_cast<uint32_t>(targetPartition->get_first_data_sector());
}

void LoaderPlacement::AttachToFolder(const boost::shared_ptr<qir::computer_info>& owner, i_dir& folder) {
  computer = owner;
  SetTargetDirectory(&folder);
  Locate();
  ReadGeometry();
}

void LoaderPlacement::Build(const boost::shared_ptr<qir::computer_info>& owner, uint32_t flags) {
  computer = owner;
  if (folderName.empty()) SetFolderName("pelmora");
  Locate();

  uint32_t attributes = 0;
  if (SelfAttributes(*directory, attributes)) {
    if ((attributes & kCompressed) != 0) {
      ControlWords request;
      request.words[0] = ControlCode('C', 'M', 'P', 'R');
      directory->Control(request.words);
      if (directory->HasError())
        ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kDecompressFolder, DirectoryPath(), std::string(),
                                  directory->TakeError());
    }
    if (SelfAttributes(*directory, attributes) && (attributes & kCompressed) != 0)
      ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kDecompressFolder, DirectoryPath());
  }

  const boost::shared_ptr<qir::disk_info> bootDisk = BootDisk();
  const uint32_t bootSectorSize = std::max<uint32_t>(bootDisk->get_sector_size(), 512);
  std::vector<uint8_t> current(bootSectorSize, 0);
  const Common::Error read = bootDisk->transfer_sectors(2, 0, current.data(), 1);
  // Undefined bytes never reach the saved copies.
  if (read.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrRead, 0, read);
  if (initialMbr.empty()) initialMbr = current;

  {
    std::unique_ptr<LoaderDirImpl> earlier(CreateLoaderDir(computer, biosLookup, false));
    std::vector<uint8_t> copy;
    // A copy shorter than 512 bytes is no copy.
    auto usable = [&](const Common::Error& e) { return !e.Failed() && copy.size() >= 512; };
    if ((flags & Flags::kNoWriteMbr) == 0) {
      if (usable(ReadNamedFile(*earlier, u"prev_mbr.dat", copy))) {
        previousMbr = copy;
      } else {
        previousMbr = std::move(initialMbr);
        initialMbr.clear();
      }
    }
    if (usable(ReadNamedFile(*earlier, u"orig_mbr.dat", copy))) {
      initialMbr = copy;
    } else {
      if (initialMbr.empty()) initialMbr.assign(bootSectorSize, 0);
      const std::array<uint8_t, 512>& code = DefaultMbrCode();
      std::copy(code.begin(), code.end(), initialMbr.begin());
    }
  }

  if (mbrOutputFile == nullptr) {
    std::unique_ptr<i_dir::iterator> it(directory->CreateIterator());
    for (; it && !it->HasError(); it->Next()) {
      if (it->GetFileType() != EntryKinds::kRegular) continue;
      const std::u16string name = it->GetName();
      if (IsContainerName(name))
        filesToDelete.push_back(name);
      else if ((flags & Flags::kNoWriteMbr) != 0 && HoldsActivatorHeader(*directory, name))
        filesToDelete.push_back(name);
    }
    it.reset();
    directory->TakeError();
  }

  if (!container) {
    if (containerName.empty()) {
      for (uint32_t i = 1; i <= 9999999; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "x%07u.bin", i);
        Common::Utf8ToUtf16(containerName, name);
        std::unique_ptr<i_dir::iterator> taken(directory->GetEntryIterator(containerName.c_str()));
        const bool free = !taken || taken->HasError();
        taken.reset();
        directory->TakeError();
        if (free) break;
      }
    }
    container.reset(directory->CreateFile(containerName.c_str(), true, nullptr));
    if (!container) {
      directory->TakeError();
      ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetFileNotDefined);
    }
    directory->SetFileAttributes(containerName.c_str(), kContainerAttributes);
    directory->TakeError();
    if (EntryAttributes(*directory, containerName, attributes)) {
      if ((attributes & kEncrypted) != 0) {
        struct {
          uint32_t code;
          uint32_t pad;
          const char16_t* name;
          uint8_t zero;
        } request{ControlCode('C', 'R', 'P', 'T'), 0, containerName.c_str(), 0};
        directory->Control(&request);
        if (directory->HasError())
          ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kDecryptFile, Common::ToUtf8(containerName),
                                    DirectoryPath(), directory->TakeError());
      }
      if (EntryAttributes(*directory, containerName, attributes) && (attributes & kEncrypted) != 0)
        ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kDecryptFile, Common::ToUtf8(containerName),
                                  DirectoryPath());
    }
  }

  ReadGeometry();
  if (blockSize == sectorSize) {
    const std::vector<uint8_t> zeros(sectorSize, 0);
    uint32_t written = 0;
    container->Write(zeros.data(), sectorSize, written);
    if (!container->HasError() && written < sectorSize)
      container->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    container->Flush();
    if (container->HasError()) ThrowFileError(COMMON_LINE_TAG, *container);
  }
}

void LoaderPlacement::DeleteQueuedFiles() {
  for (const std::u16string& name : filesToDelete) {
    directory->SetFileAttributes(name.c_str(), 0);
    directory->TakeError();
    directory->DeleteFile(name.c_str());
    if (directory->HasError()) ThrowFileError(COMMON_LINE_TAG, *directory);
  }
  filesToDelete.clear();
}

bool IsContainerName(const std::u16string& name) {
  if (name.size() != 12 || (name[0] != u'x' && name[0] != u'X') || name[8] != u'.') return false;
  for (size_t k = 1; k < 8; ++k)
    if (name[k] < u'0' || name[k] > u'9') return false;
  const std::u16string ext = name.substr(9);
  for (size_t k = 0; k < 3; ++k) {
    const char16_t c = ext[k] >= u'A' && ext[k] <= u'Z' ? static_cast<char16_t>(ext[k] + 32) : ext[k];
    if (c != u"bin"[k]) return false;
  }
  return true;
}

bool HoldsActivatorHeader(i_dir& dir, const std::u16string& name) {
  std::unique_ptr<ri_file> file(dir.OpenFile(name.c_str(), true));
  if (!file) {
    dir.TakeError();
    return false;
  }
  return IsActivatorHeaderFile(*file);
}

bool HasRoomForLoader(i_dir* dir) {
  if (dir == nullptr) return false;
  uint64_t total = 0, free = 0, available = 0;
  dir->GetVolumeInfo(total, free, available);
  const bool failed = dir->HasError();
  dir->TakeError();
  return !failed && static_cast<int64_t>(available) > kRoomBytes;
}

Common::Error ReadNamedFile(i_dir& dir, const std::u16string& name, std::vector<uint8_t>& contents) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name.c_str()));
  if (entry && entry->HasError()) entry.reset();
  return ReadEntryContents(dir, entry.get(), contents);
}

uint32_t RoundUp(uint32_t value, uint32_t divisor) {
  const uint32_t rest = value % divisor;
  return rest == 0 ? value : value + (divisor - rest);
}

uint32_t DivideRoundUp(uint32_t value, uint32_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

}  // namespace LoaderActivator
