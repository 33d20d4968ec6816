#include "boot/activation/loader_container.h"

#include <algorithm>
#include <vector>

#include "boot/activation/activator_header.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/loader_location.h"
#include "common/line_tag.h"
#include "common/text.h"

namespace LoaderActivator {

namespace {
constexpr uint32_t kContainerNotFound = 0x5F0001;
// What the loader folder gets when the install makes it.
constexpr uint32_t kLoaderFolderMarks = 7;

void LandContainerFolder(i_dir& dir) {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  dir.Control(request);
}

constexpr uint32_t kSavedSectorBytes = 512;
// From the disk signature on: what a rollback must find unchanged.
constexpr size_t kSavedTableStart = 440;

// One saved sector of the loader area, whole.
Common::Error ReadSavedSector(LoaderDirImpl& area, const char16_t* name, std::vector<uint8_t>& out) {
  std::unique_ptr<ri_file> file(area.OpenFile(name, true));
  if (!file)
    return area.LastError().Failed() ? area.LastError() : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  if (file->GetSize() != kSavedSectorBytes)
    return Common::Error(COMMON_LINE_TAG, kContainerNotFound,
                         (Common::ToUtf8(name) + " of the loader area is not one sector: sector 0 is kept").c_str());
  out.assign(kSavedSectorBytes, 0);
  uint32_t done = 0;
  file->Read(out.data(), kSavedSectorBytes, done);
  if (file->HasError()) return file->TakeError();
  if (done != kSavedSectorBytes) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  return Common::Error();
}

bool IsDotEntryName(const char16_t* name) {
  const std::u16string text = name == nullptr ? std::u16string() : std::u16string(name);
  return text == u"." || text == u"..";
}

// The file of `dir` whose header is valid and whose last block lies at
// `bootSector`; empty when none.
std::u16string ContainerFileIn(rio_dir& dir, const qir::partition_info& partition, uint64_t bootSector) {
  std::vector<std::u16string> names;
  {
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    for (; it && !it->HasError(); it->Next())
      if (it->GetFileType() == EntryKinds::kRegular) names.emplace_back(it->GetName());
  }
  dir.TakeError();
  for (const std::u16string& name : names) {
    std::unique_ptr<ri_file> file(dir.OpenFile(name.c_str(), true));
    if (!file) {
      dir.TakeError();
      continue;
    }
    if (!IsActivatorHeaderFile(*file)) continue;
    ActivatorHeader header;
    file->Seek(0);
    header.Read(*file);
    const uint64_t size = file->GetSize();
    const uint32_t block = header.BlockSize();
    if (file->HasError() || block == 0 || size < block || size % block != 0) continue;
    // The boot sector is the last block the area writer places.
    uint64_t sector = 0;
    if (qir::GetFileAbsoluteSector(partition, *file, size - block, sector).Failed()) continue;
    if (sector == bootSector) return name;
  }
  return std::u16string();
}
}  // namespace

Common::Error NamedContainer::Find(const boost::shared_ptr<qir::computer_info>& computer,
                                   const BiosDiskLookup& lookup) {
  root_.reset();
  folder_.clear();
  file_.clear();
  boost::shared_ptr<qir::partition_info> partition;
  uint32_t firstSector = 0, offset = 0;
  try {
    partition = FindLoaderBootPartition(computer, firstSector, offset, lookup);
  } catch (const Common::Error& failure) {
    return failure;
  }
  const uint64_t bootSector = uint64_t(firstSector) + offset;
  root_.reset(partition->mount());
  if (!root_) return Common::Error(COMMON_LINE_TAG, kContainerNotFound, "Target location not defined");
  file_ = ContainerFileIn(*root_, *partition, bootSector);
  if (!file_.empty()) return Common::Error();
  std::vector<std::u16string> folders;
  {
    std::unique_ptr<i_dir::iterator> it(root_->CreateIterator());
    for (; it && !it->HasError(); it->Next())
      if (EntryKinds::IsDirectory(it->GetFileType()) && !IsDotEntryName(it->GetName())) folders.emplace_back(it->GetName());
  }
  root_->TakeError();
  for (const std::u16string& name : folders) {
    std::unique_ptr<rio_dir> folder(root_->OpenDirectory(name.c_str()));
    if (!folder) {
      root_->TakeError();
      continue;
    }
    file_ = ContainerFileIn(*folder, *partition, bootSector);
    if (!file_.empty()) {
      folder_ = name;
      return Common::Error();
    }
  }
  return Common::Error();
}

std::string NamedContainer::Path() const {
  return folder_.empty() ? Common::ToUtf8(file_) : Common::ToUtf8(folder_) + "/" + Common::ToUtf8(file_);
}

Common::Error NamedContainer::Remove() {
  if (!root_ || file_.empty()) return Common::Error();
  {
    std::unique_ptr<rio_dir> folder(folder_.empty() ? nullptr : root_->OpenDirectory(folder_.c_str()));
    rio_dir& dir = folder_.empty() ? *root_ : *folder;
    if (!folder_.empty() && !folder) return root_->TakeError();
    dir.SetFileAttributes(file_.c_str(), 0);
    dir.TakeError();
    dir.DeleteFile(file_.c_str());
    if (dir.HasError()) return dir.TakeError();
    LandContainerFolder(dir);
    if (dir.HasError()) return dir.TakeError();
    if (folder_.empty()) return Common::Error();
    // Only a folder the install made, and only when nothing else is left.
    std::unique_ptr<i_dir::iterator> entry(root_->GetEntryIterator(folder_.c_str()));
    const uint32_t marks = entry && !entry->HasError() ? entry->GetAttributes() : 0xFFFFFFFFu;
    entry.reset();
    root_->TakeError();
    if (marks == 0xFFFFFFFFu || (marks & kLoaderFolderMarks) != kLoaderFolderMarks) return Common::Error();
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    if (!it) return Common::Error();
    for (; !it->HasError(); it->Next())
      if (!IsDotEntryName(it->GetName())) return Common::Error();
    dir.TakeError();
  }
  root_->SetFileAttributes(folder_.c_str(), 0);
  root_->TakeError();
  root_->RemoveDirectory(folder_.c_str());
  if (root_->HasError()) return root_->TakeError();
  LandContainerFolder(*root_);
  if (root_->HasError()) return root_->TakeError();
  return Common::Error();
}

Common::Error RollBackSectorZero(const boost::shared_ptr<qir::computer_info>& computer, const BiosDiskLookup& lookup,
                                 bool commit) {
  boost::shared_ptr<qir::disk_info> disk;
  try {
    disk = FindBiosBootDisk(computer, lookup);
  } catch (const Common::Error& failure) {
    return failure;
  }
  std::vector<uint8_t> saved;
  {
    std::unique_ptr<LoaderDirImpl> area(CreateLoaderDir(computer, lookup, false));
    const Common::Error previous = ReadSavedSector(*area, u"prev_mbr.dat", saved);
    if (previous.Failed()) return previous;
    // A sector naming an earlier loader names a container the install
    // deleted: the first sector before any loader goes back instead.
    if (ReadLocationRecord(saved.data(), saved.size())) {
      const Common::Error original = ReadSavedSector(*area, u"orig_mbr.dat", saved);
      if (original.Failed()) return original;
      if (ReadLocationRecord(saved.data(), saved.size()))
        return Common::Error(COMMON_LINE_TAG, kContainerNotFound,
                             "the saved sector 0 names an earlier loader, whose container is gone: sector 0 is kept");
    }
  }
  std::vector<uint8_t> sector(std::max<uint32_t>(disk->get_sector_size(), kSavedSectorBytes), 0);
  const Common::Error read = disk->transfer_sectors(2, 0, sector.data(), 1);
  if (read.Failed()) return read;
  // The saved sector carries the table of its day: written over a table
  // that changed since, it would lose partitions.
  if (!std::equal(sector.begin() + kSavedTableStart, sector.begin() + kSavedSectorBytes,
                  saved.begin() + kSavedTableStart))
    return Common::Error(COMMON_LINE_TAG, kContainerNotFound,
                         "the partition table changed since the loader was installed: sector 0 is kept");
  if (!commit) return Common::Error();
  // Found while sector 0 still names it.
  NamedContainer container;
  const Common::Error looked = container.Find(computer, lookup);
  if (looked.Failed()) return looked;
  // Bytes past the first 512 of a larger sector stay as they are.
  std::copy(saved.begin(), saved.end(), sector.begin());
  const boost::shared_ptr<Fdisk::SimpleDisk> device = disk->get_simple_disk();
  if (!device) return Common::Error(COMMON_LINE_TAG, kContainerNotFound, "no BIOS disk 0x80");
  const Common::Error written = device->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1);
  if (written.Failed()) return written;
  const Common::Error flushed = Fdisk::FlushWrites(*device);
  if (flushed.Failed()) return flushed;
  // Nothing names the container now: a cut from here on leaves it or not.
  const Common::Error removed = container.Remove();
  if (removed.Failed()) {
    Common::Error failure(COMMON_LINE_TAG, removed.Code(),
                          ("sector 0 was written back, but the loader container " + container.Path() +
                           " could not be removed")
                              .c_str());
    failure.SetReason(removed);
    return failure;
  }
  return Common::Error();
}

}  // namespace LoaderActivator
