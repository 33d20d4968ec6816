#include "boot/grub/grub_files.h"

#include <algorithm>
#include <memory>

#include "boot/detect/partition_file_utils.h"
#include "boot/workspace/partition_helper.h"
#include "boot/workspace/workspace_lookups.h"
#include "common/file.h"
#include "boot/grub/grub_messages.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/platform/disk_properties.h"

namespace qir {
namespace {

constexpr uint32_t kGptScheme = 8;
constexpr uint8_t kProtectiveType = 0xEE;
// A link that leads back to itself ends here.
constexpr int kLinkDepthLimit = 16;

const char* const kConfigNames[] = {
    "grub.cfg",      "grub.conf",      "menu.lst",          "grub/grub.cfg",       "grub/grub.conf",
    "grub/menu.lst", "grub2/grub.cfg", "boot/grub.cfg",     "boot/grub.conf",      "boot/menu.lst",
    "boot/grub/grub.cfg", "boot/grub/grub.conf", "boot/grub/menu.lst", "boot/grub2/grub.cfg"};
const char* const kFileFolders[] = {"grub/", "grub2/", "boot/", "boot/grub/", "boot/grub2/", ""};
const char* const kFileSubfolders[] = {"", "i386-pc/"};

std::u16string WidenGrubPath(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

bool Pending(file_object* object) { return object == nullptr || object->LastError().Code() != 0; }

// `dir` takes `next`, deleting what it held unless that is the same object.
void Replace(i_dir*& dir, i_dir* next) {
  if (dir != next) delete dir;
  dir = next;
}

rio_file* Resolve(i_dir* root, i_dir* start, const std::u16string& path, int depth) {
  if (root == nullptr || Pending(start) || depth > kLinkDepthLimit) return nullptr;
  i_dir* dir = start->OpenDirectory(u".");
  std::u16string rest = path;
  rio_file* result = nullptr;
  while (dir != nullptr && !rest.empty()) {
    if (start->IsSeparator(rest[0])) {
      rest.erase(0, 1);
      Replace(dir, root->OpenDirectory(u"."));
      if (dir == nullptr) break;
      if (rest.empty()) break;
    }
    size_t separator = 0;
    while (separator < rest.size() && !start->IsSeparator(rest[separator])) ++separator;
    if (separator == rest.size()) {
      std::unique_ptr<i_dir::iterator> entry(dir->GetEntryIterator(rest.c_str()));
      if (!entry) break;
      if (entry->GetFileType() == EntryKinds::kSymlink) {
        const char16_t* target = entry->GetLinkTarget();
        if (target != nullptr && *target != 0) {
          const std::u16string text(target);
          result = start->IsSeparator(text[0]) ? Resolve(root, root, text, depth + 1)
                                               : Resolve(root, dir, text, depth + 1);
        }
        break;
      }
      rio_dir* writable = dynamic_cast<rio_dir*>(dir);
      if (writable != nullptr) {
        result = writable->OpenFileReadWrite(rest.c_str(), false);
        if (result != nullptr && result->LastError().Code() != 0) {
          delete result;
          result = nullptr;
        }
      }
      break;
    }
    const std::u16string name = rest.substr(0, separator);
    size_t next = separator;
    while (next < rest.size() && start->IsSeparator(rest[next])) ++next;
    if (next == rest.size()) break;
    rest.erase(0, next);
    std::unique_ptr<i_dir::iterator> entry(dir->GetEntryIterator(name.c_str()));
    if (!entry) break;
    i_dir* opened = nullptr;
    if (entry->GetFileType() == EntryKinds::kSymlink) {
      const char16_t* target = entry->GetLinkTarget();
      if (target == nullptr) break;
      opened = dir->OpenDirectory(target);
    } else {
      opened = dir->OpenDirectoryAt(entry.get());
    }
    if (Pending(opened)) {
      delete opened;
      break;
    }
    Replace(dir, opened);
  }
  delete dir;
  return result;
}

}  // namespace

void OwnedDirHandle::Mount() {
  if (root_ != nullptr) return;
  if (partition_) root_ = partition_->mount();
  if (root_ != nullptr) {
    std::unique_ptr<i_dir::iterator> self(root_->GetSelfIterator());
    if (self) return;
  }
  throw MakeFormattedError(COMMON_LINE_TAG, WorkspaceCodes::kUnsupported, Common::Msg(GrubMessages::kMountFailed),
                           partition_ ? partition_->get_display_name() : std::u16string());
}

rio_dir* OwnedDirHandle::Root() {
  try {
    Mount();
  } catch (const Common::Error&) {
  }
  return root_;
}

void OwnedDirHandle::Release() {
  ReleaseMountedDirectory(root_);
  root_ = nullptr;
}

rio_file* OpenPathOnPartition(OwnedDirHandle& handle, const std::string& path) {
  try {
    handle.Mount();
  } catch (const Common::Error&) {
    return nullptr;
  }
  rio_dir* root = handle.Root();
  if (root == nullptr) return nullptr;
  i_dir* start = root->OpenDirectory(u".");
  rio_file* result = ResolvePath(start, start, WidenGrubPath(path));
  delete start;
  return result;
}

rio_file* ResolvePath(i_dir* root, i_dir* start, const std::u16string& path) { return Resolve(root, start, path, 0); }

bool FindGrubConfigName(i_dir& directory, std::u16string& name) {
  for (const char* candidate : kConfigNames) {
    const std::u16string wide = WidenGrubPath(candidate);
    std::unique_ptr<ri_file> file(directory.OpenFile(wide.c_str(), false));
    if (!file) continue;
    name = wide;
    return true;
  }
  return false;
}

rio_file* OpenGrubConfig(OwnedDirHandle& handle, std::string& path) {
  rio_dir* root = handle.Root();
  if (root == nullptr) return nullptr;
  std::u16string name;
  if (!FindGrubConfigName(*root, name)) return nullptr;
  path.clear();
  for (char16_t c : name) path.push_back(static_cast<char>(c & 0xFF));
  return OpenPathOnPartition(handle, path);
}

rio_file* FindGrubFile(OwnedDirHandle& handle, const std::string& name, std::string& path) {
  if (handle.Root() == nullptr) return nullptr;
  for (const char* folder : kFileFolders) {
    for (const char* subfolder : kFileSubfolders) {
      const std::string candidate = std::string(folder) + subfolder + name;
      rio_file* file = OpenPathOnPartition(handle, candidate);
      if (file == nullptr) continue;
      path = candidate;
      return file;
    }
  }
  return nullptr;
}

void ReadSectorRuns(const boost::shared_ptr<disk_info>& disk, const std::vector<SectorRun>& runs,
                    std::vector<uint8_t>& image) {
  const uint32_t sectorSize = disk->get_sector_size();
  uint64_t total = 0;
  for (const SectorRun& run : runs) {
    total += run.count;
    if (total > kGrubStageSectorLimit)
      throw Common::Error(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(GrubMessages::kStageTooLarge));
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(total * sectorSize), 0);
  size_t position = 0;
  for (const SectorRun& run : runs) {
    const Common::Error failure = disk->transfer_sectors(kGrubReadOp, run.first, buffer.data() + position, run.count);
    if (failure.Code() != 0) throw failure;
    position += static_cast<size_t>(run.count * sectorSize);
  }
  image.swap(buffer);
}

void WriteSectorRuns(const boost::shared_ptr<disk_info>& disk, const std::vector<SectorRun>& runs,
                     const std::vector<uint8_t>& image) {
  const uint32_t sectorSize = disk->get_sector_size();
  uint64_t sectors = 0;
  for (const SectorRun& run : runs) sectors += static_cast<uint32_t>(run.count);
  std::vector<uint8_t> copy(image);
  copy.resize(static_cast<size_t>(sectors * sectorSize), 0);
  size_t position = 0;
  for (const SectorRun& run : runs) {
    const Common::Error failure = disk->transfer_sectors(kGrubWriteOp, run.first, copy.data() + position, run.count);
    if (failure.Code() != 0) throw failure;
    position += static_cast<size_t>(run.count * sectorSize);
  }
}

SectorRange GetTrackZeroGap(const boost::shared_ptr<disk_info>& disk) {
  Fdisk::AdvancedLocus geometry{};
  disk->get_geometry(geometry);
  return SectorRange{1, static_cast<uint64_t>(geometry.sectorsPerTrack) - 1};
}

SectorRange GetTrackZeroPlacement(const boost::shared_ptr<disk_info>& disk) {
  Fdisk::AdvancedLocus geometry{};
  disk->get_geometry(geometry);
  if (geometry.sectorsPerTrack == 0 || disk->get_scheme_type() == kGptScheme) return SectorRange{1, 0};
  uint64_t end = geometry.sectorsPerTrack;
  // A protective MBR means a GPT header at sector 1 whatever the scheme says.
  if (disk->get_sector_size() == 512) {
    std::vector<uint8_t> mbr(512, 0);
    if (disk->transfer_sectors(kGrubReadOp, 0, mbr.data(), 1).Code() != 0) return SectorRange{1, 0};
    for (int slot = 0; slot < 4; ++slot)
      if (mbr[0x1BE + slot * 16 + 4] == kProtectiveType) return SectorRange{1, 0};
  }
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (!partition) continue;
    // A volume listed here starts where its pieces on this disk start.
    bool located = false;
    for (const boost::shared_ptr<volume_location>& location : partition->get_volume_locations()) {
      const boost::shared_ptr<disk_info> on = location ? location->get_disk() : nullptr;
      if (!on || !IsSameDisk(*on, *disk)) continue;
      end = std::min(end, location->get_start());
      located = true;
    }
    if (!located) end = std::min(end, partition->get_start());
  }
  return SectorRange{1, end > 1 ? end - 1 : 0};
}

uint32_t GetSectorSize(const boost::shared_ptr<disk_info>& disk) { return disk->get_sector_size(); }

uint32_t GetGrubPartitionNumber(const boost::shared_ptr<partition_info>& partition) {
  return partition->get_number(0) - 1;
}

uint64_t GetFileDiskSector(const boost::shared_ptr<partition_info>& partition, rio_file& file, uint64_t offset) {
  uint64_t sector = 0;
  const Common::Error failure = GetFileAbsoluteSector(*partition, file, offset, sector);
  if (failure.Code() != 0) throw failure;
  return sector;
}

}  // namespace qir
