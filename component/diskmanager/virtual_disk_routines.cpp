// The disk manager's VirtualDiskAccess: new VMDK images made by the VMDK
// layer in the folder their path names.
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "component/diskmanager/disk_manager_local.h"
#include "engine/platform/local_directory.h"
#include "engine/platform/virtual_disks.h"

namespace DiskManagementEx {
namespace {

// A relative path is the user's, from the folder the host was started in;
// with that folder gone only an absolute one still names a folder.
std::shared_ptr<Fdisk::Platform::LocalDirectory> WorkingFolder() {
  auto folder = Fdisk::Platform::LocalDirectory::Open(".");
  return folder ? folder : Fdisk::Platform::LocalDirectory::Open("/");
}

std::u16string Wide(const std::string& path) {
  std::u16string wide;
  Common::Utf8ToUtf16(wide, path);
  return wide;
}

}  // namespace

Common::Error DiskManagerLocal::PlanVirtualDisk(const std::string& path, uint64_t sectors, uint32_t flags,
                                                std::vector<std::string>& files) {
  return VirtualDisks::PlanVirtualDisk(*WorkingFolder(), Wide(path), sectors, flags, files);
}

Common::Error DiskManagerLocal::CreateVirtualDisk(const std::string& path, uint64_t sectors, uint32_t adapter,
                                                  uint32_t flags) {
  return VirtualDisks::CreateVirtualDisk(*WorkingFolder(), Wide(path), sectors, adapter, flags);
}

Common::Error DiskManagerLocal::CheckVirtualDisk(const std::string& path, uint64_t& sectors) {
  sectors = 0;
  Fdisk::WiseObject<VirtualDisks::VirtualMachineDisk> disk;
  const Common::Error opened = VirtualDisks::OpenVirtualDisk(*WorkingFolder(), Wide(path), disk);
  if (opened.Failed()) return opened;
  sectors = disk->GetMaxAbsSector() + 1;
  return Common::Error();
}

Common::Error DiskManagerLocal::ListVirtualDiskFiles(const std::string& path, std::vector<ImageFile>& files) {
  files.clear();
  std::vector<VirtualDisks::VirtualDiskFile> listed;
  const Common::Error error = VirtualDisks::ListVirtualDiskFiles(*WorkingFolder(), Wide(path), listed);
  if (error.Failed()) return error;
  for (const VirtualDisks::VirtualDiskFile& file : listed) files.push_back(ImageFile{file.path, file.written});
  return Common::Error();
}

}  // namespace DiskManagementEx
