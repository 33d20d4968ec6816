#include "boot/restore/boot_restore.h"

#include <memory>

#include "boot/detect/system_hive.h"
#include "boot/qir/os_detection.h"
#include "boot/registry/engine_reg_key.h"
#include "boot/restore/hive_records.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"

namespace qir {

namespace {

// A root directory of the model always goes back through its release.
struct RootRelease {
  i_dir* root;
  ~RootRelease() { ReleaseMountedDirectory(root); }
};

bool HasFile(i_dir& directory, const char16_t* name) {
  const std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  return file != nullptr;
}

// One of the two hives missing from an existing configuration directory.
bool IsHiveMissing(i_dir& root, const std::u16string& windowsDirectory) {
  const std::unique_ptr<ri_dir> config = OpenConfigDirectory(root, windowsDirectory.c_str());
  if (!config) return false;
  return !HasFile(*config, u"software") || !HasFile(*config, u"system");
}

// Marks the boot status file so the system takes its next start as a
// clean one; a failure changes nothing else.
void MarkBootStatus(i_dir& root, const std::u16string& windowsDirectory) {
  const std::unique_ptr<ri_dir> windows(root.OpenDirectory(windowsDirectory.c_str()));
  rio_dir* writable = dynamic_cast<rio_dir*>(windows.get());
  if (writable == nullptr) return;
  const std::unique_ptr<ro_file> file(writable->OpenFileForWrite(u"bootstat.dat", false));
  if (!file) return;
  if (file->GetSize() < 12) return;
  file->Seek(10);
  const uint8_t marks[2] = {1, 1};
  uint32_t written = 0;
  file->Write(marks, sizeof marks, written);
  file->Flush();
}

void WriteBack(Fdisk::RegKey& hive) {
  RawRegKey* raw = dynamic_cast<RawRegKey*>(&hive);
  if (raw != nullptr) (void)raw->WriteBack();
}

}  // namespace

void boot_restore_impl::EditOfflineHives(const ComputerIdentifierList& computers) {
  if (!editHives_) return;
  for (const boost::shared_ptr<computer_info>& computer : RestoredComputers(computers))
    EditOfflineHivesOfComputer(computer);
}

void boot_restore_impl::EditOfflineHivesOfComputer(const boost::shared_ptr<computer_info>& computer) {
  const boost::shared_ptr<os_iterator> systems = CreateOsIterator(computer, DiskFilter());
  for (; systems->IsValid(); systems->Next()) {
    const boost::shared_ptr<os_info> os = systems->Current();
    if (!os || !IsWindowsOs(os->GetOsType())) continue;
    const boost::shared_ptr<partition_info> windowsPartition = os->GetSystemPartition();
    if (!windowsPartition) continue;
    const boost::shared_ptr<disk_info> windowsDisk = windowsPartition->get_disk();
    bool sameIdentity = false;
    boost::shared_ptr<partition_info> old = FindSourcePartition(windowsPartition);
    if (!old) {
      old = FindPartitionBefore(windowsPartition);
      sameIdentity = true;
    }
    if (!old) continue;
    const boost::shared_ptr<disk_info> oldDisk = old->get_disk();
    // The engine-backed model enumerates every disk of a computer.
    const DiskFilterPtr filter;
    const boost::shared_ptr<computer_info> sourceComputer = oldDisk ? oldDisk->get_computer()
                                                                    : boost::shared_ptr<computer_info>();
    rio_dir* mounted = windowsPartition->mount();
    if (mounted == nullptr) continue;
    const RootRelease release{mounted};
    const std::u16string windowsDirectory = os->GetSystemRoot();
    const bool missing = IsHiveMissing(*mounted, windowsDirectory);
    if (!missing) MarkBootStatus(*mounted, windowsDirectory);
    const std::unique_ptr<ri_dir> config = OpenConfigDirectory(*mounted, windowsDirectory.c_str());
    if (!config || missing) continue;
    const std::unique_ptr<Fdisk::RegKey> system = OpenRawHive(config.get(), u"system", false);
    if (!system) continue;
    EditSystemHive(computer, sourceComputer, filter, windowsPartition, windowsDisk, os->GetBootPartition(),
                   sameIdentity, *system);
    WriteBack(*system);
  }
}

void boot_restore_impl::EditSystemHive(const boost::shared_ptr<computer_info>& computer,
                                       const boost::shared_ptr<computer_info>& sourceComputer,
                                       const DiskFilterPtr& filter,
                                       const boost::shared_ptr<partition_info>& windowsPartition,
                                       const boost::shared_ptr<disk_info>& windowsDisk,
                                       const boost::shared_ptr<partition_info>& bootPartition, bool sameIdentity,
                                       Fdisk::RegKey& systemHive) {
  std::unique_ptr<Fdisk::RegKey> controlSet;
  (void)OpenCurrentControlSet(systemHive, controlSet);
  if (!controlSet) return;
  const std::unique_ptr<Fdisk::RegKey> volumeKey = controlSet->OpenKey(u"Enum\\STORAGE\\Volume");
  const std::unique_ptr<Fdisk::RegKey> classKey =
      controlSet->OpenKey(std::u16string(u"Control\\Class\\") + kVolumeClassGuid);
  // A hive without the volume instances still has its drive letters
  // follow: the system finds C: through them first.
  if (volumeKey && classKey) {
    ClassInstanceNumbers numbers(*classKey);
    // Instance names describe the layout before the change: they are
    // looked up where the system was.
    RenameVolumeInstances(sourceComputer ? sourceComputer : computer, filter, windowsPartition, windowsDisk,
                          sameIdentity, *classKey, numbers, *volumeKey);
    AddMissingVolumeInstances(computer, *classKey, numbers, *volumeKey);
  }
  const std::unique_ptr<Fdisk::RegKey> mountedDevices = systemHive.OpenKey(u"MountedDevices");
  if (mountedDevices && sourceComputer) {
    RewriteMountedDevices(sourceComputer, filter, windowsPartition, windowsDisk, sameIdentity, *mountedDevices);
    AddBootPartitionRecord(sourceComputer, computer, bootPartition, systemHive, *mountedDevices);
  }
}

}  // namespace qir
