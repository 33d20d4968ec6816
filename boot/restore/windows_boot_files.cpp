#include "boot/restore/windows_boot_files.h"

#include "boot/detect/partition_file_utils.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"

namespace qir {

namespace {

bool IsCopy(const boost::shared_ptr<partition_info>& partition) {
  return partition && GetSourceIdentifier(*partition);
}

}  // namespace

bool FindWindowsOsOnPartition(const boot_restore_impl&, const boost::shared_ptr<partition_info>& partition,
                              boost::shared_ptr<os_info>& system) {
  if (!partition) return false;
  const boost::shared_ptr<partition_identifier> wanted = partition->get_identifier();
  const boost::shared_ptr<disk_info> disk = partition->get_disk();
  const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (!wanted || !computer) return false;
  const boost::shared_ptr<os_iterator> systems = CreateOsIterator(computer, DiskFilter());
  for (; systems->IsValid(); systems->Next()) {
    const boost::shared_ptr<os_info> os = systems->Current();
    if (!os) continue;
    const boost::shared_ptr<partition_info> at = os->GetSystemPartition();
    if (IsCopy(at) || IsCopy(os->GetBootPartition()) || !IsWindowsOs(os->GetOsType())) continue;
    const boost::shared_ptr<partition_identifier> id = at ? at->get_identifier() : nullptr;
    if (id && id->equals(*wanted)) {
      system = os;
      return true;
    }
  }
  return false;
}

std::unique_ptr<ri_dir> OpenDirectoryBelow(i_dir& from, const std::u16string& path) {
  std::unique_ptr<ri_dir> at;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find_first_of(u"\\/", begin);
    if (end == std::u16string::npos) end = path.size();
    if (end > begin) {
      i_dir& parent = at ? static_cast<i_dir&>(*at) : from;
      std::unique_ptr<ri_dir> next(OpenChildDirectory(parent, path.substr(begin, end - begin).c_str()));
      parent.TakeError();
      if (!next) return nullptr;
      at = std::move(next);
    }
    begin = end + 1;
  }
  if (!at) at.reset(from.Duplicate());
  from.TakeError();
  return at;
}

std::unique_ptr<rio_dir> OpenOrCreateDirectory(rio_dir& parent, const char16_t* name) {
  std::unique_ptr<ri_dir> probe(OpenChildDirectory(parent, name));
  parent.TakeError();
  if (!probe) {
    parent.CreateDirectory(name, nullptr);
    parent.TakeError();
  }
  probe.reset();
  std::unique_ptr<rio_dir> opened(parent.OpenDirectory(name));
  parent.TakeError();
  return opened;
}

std::unique_ptr<ri_file> OpenExistingFile(i_dir& directory, const char16_t* name) {
  if (!PartitionFileExists(directory, name)) return nullptr;
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  directory.TakeError();
  if (file && file->LastError().Failed()) return nullptr;
  return file;
}

Common::Error RepairError(uint64_t lineTag, uint32_t code, const Common::Error& reason) {
  Common::Error error(lineTag, code);
  if (!reason.Empty()) error.SetReason(reason);
  return error;
}

bool FindWindowsBootFilesDirectory(const boot_restore_impl& restorer,
                                   const boost::shared_ptr<partition_info>& partition, uint32_t layout,
                                   WindowsBootFiles& files) {
  if (layout != kBiosBootFiles && layout != kUefiBootFiles) return false;
  const boost::shared_ptr<partition_info> source = restorer.FindSourcePartitionAfter(partition);
  boost::shared_ptr<os_info> system;
  if (!source || !FindWindowsOsOnPartition(restorer, source, system)) return false;
  const boost::shared_ptr<partition_info> at = system->GetSystemPartition();
  EspRoot root(at ? at->mount() : nullptr);
  if (!root) return false;
  const std::u16string below =
      system->GetSystemRoot() + u"\\Boot\\" + (layout == kBiosBootFiles ? u"PCAT" : u"EFI");
  std::unique_ptr<ri_dir> directory = OpenDirectoryBelow(*root, below);
  if (!directory) return false;
  files.directory.reset();
  files.root = std::move(root);
  files.directory = std::move(directory);
  return true;
}

}  // namespace qir
