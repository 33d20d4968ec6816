// The loader directory of a view's computer for the host.
#include <memory>
#include <vector>

#include "api/view/view.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/facade/facade_utils.h"
#include "engine/core/master.h"
#include "common/line_tag.h"
#include "engine/platform/disk_locks.h"

namespace DiskManagementEx {

// Until the machine folder gives the disks BIOS numbers, a computer whose
// disks have none numbers them in their order from 0x80: the first image
// is the BIOS boot disk.
boost::shared_ptr<qir::disk_info> DiskInBiosOrder(const boost::shared_ptr<qir::computer_info>& computer,
                                                  uint32_t number) {
  const boost::shared_ptr<qir::disk_info> numbered = LoaderActivator::DiskByBiosNumber(computer, number);
  if (numbered) return numbered;
  std::vector<boost::shared_ptr<qir::disk_info>> disks;
  const boost::shared_ptr<qir::disk_iterator> it = computer->get_disks();
  for (; it && it->is_valid(); it->next()) {
    const boost::shared_ptr<qir::disk_info> disk = it->get();
    if (!disk) continue;
    if (disk->get_bios_number() != 0) return boost::shared_ptr<qir::disk_info>();
    disks.push_back(disk);
  }
  if (number < 0x80 || number - 0x80 >= disks.size()) return boost::shared_ptr<qir::disk_info>();
  return disks[number - 0x80];
}

Common::Error DiskManagerLocal::OpenLoaderArea(const std::string& viewId, bool writable,
                                               boost::shared_ptr<rio_dir>& dir, uint32_t& copies) {
  try {
    View record;
    if (!Guid::FromString(record.ID, viewId.c_str())) ThrowInvalidParameters(COMMON_LINE_TAG);
    // A rewrite holds every disk as a commit does, from before the area is
    // read until the directory goes, so no other process writes beside it.
    const std::shared_ptr<Fdisk::Platform::DiskWriteLocks> locks =
        writable ? std::make_shared<Fdisk::Platform::DiskWriteLocks>() : nullptr;
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    // A rewrite goes to the disks themselves; looking reads the view's copy.
    const boost::shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(
        writable ? Fdisk::GetMaster()->GetRealStage() : copy->GetLastStage()->Clone(), false);
    std::unique_ptr<LoaderActivator::LoaderDirImpl> opened(
        LoaderActivator::CreateLoaderDir(workspace->get_current_computer(), DiskInBiosOrder, writable));
    // The directory answers its opening error on every call: hand it back
    // as the answer instead.
    std::unique_ptr<rio_dir> probe(opened->OpenDirectory(u"."));
    if (!probe) return opened->LastError();
    copies = opened->Copies();
    // The view and the workspace stay as long as the directory.
    rio_dir* raw = opened.release();
    dir = boost::shared_ptr<rio_dir>(raw, [copy, workspace, locks](rio_dir* d) { delete d; });
    return Common::Error();
  } catch (const Common::Error& caught) {
    return caught;
  }
}

}  // namespace DiskManagementEx
