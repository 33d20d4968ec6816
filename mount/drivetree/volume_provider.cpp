#include "mount/drivetree/volume_provider.h"

#include <memory>
#include <new>
#include <vector>

#include "common/line_tag.h"
#include "common/mutex.h"
#include "engine/platform/linux_disk_list.h"
#include "mount/drivetree/drive_letter_dir.h"
#include "mount/drivetree/drive_tree_root.h"
#include "mount/drivetree/linux_mixed_handler.h"
#include "mount/drivetree/linux_mount_manager.h"

namespace Mount {

namespace {

constexpr uint16_t kNotFixed = DeviceId::kFlagRemovable | DeviceId::kFlagOptical | DeviceId::kFlagFloppy |
                               DeviceId::kFlagHidden | DeviceId::kFlagNoMedia;

// The manager of the drives: its last use ends the tree.
class ProvidedManager : public LinuxMountManager {
 public:
  void OnLastRelease() override;
};

// The drives while anything of the tree is open: a directory or an
// iterator of it holds the manager.
struct Tree {
  std::unique_ptr<ProvidedManager> manager;
  std::vector<std::unique_ptr<DeviceTableDisk>> disks;
  // False while the drives are being made: their passing uses do not end
  // the tree.
  bool open = false;
};

Common::Mutex& TreeMutex() {
  static Common::Mutex mutex;
  return mutex;
}
Tree& TheTree() {
  static Tree* tree = new Tree();
  return *tree;
}

void TearDown(Tree& tree) {
  // Handlers first: they unmount through the disks.
  tree.manager.reset();
  tree.disks.clear();
  tree.open = false;
}

void ProvidedManager::OnLastRelease() {
  Common::MutexGuard guard(TreeMutex());
  // The host services' callbacks take their hold on the manager under this
  // lock: either one holds it now, or none reaches it any more.
  Common::MutexGuard life(LinuxMountManager::LifeMutex());
  Tree& tree = TheTree();
  // An opening since the count reached zero keeps the tree.
  if (tree.open && tree.manager.get() == this && Uses() == 0) TearDown(tree);
}

void Build(Tree& tree, bool writable) {
  tree.manager.reset(new ProvidedManager());
  DeviceTable* table = Fdisk::DeviceTableOrBuild();
  if (!table) {
    tree.manager->BuildDrives();
    return;
  }
  const std::map<uint32_t, DeviceId> disks = table->Disks();
  std::map<uint32_t, DeviceTableDisk*> byIndex;
  uint32_t handle = 0;
  for (const auto& volume : table->Volumes()) {
    const DeviceId& id = volume.second;
    if ((id.Flags & kNotFixed) != 0 || id.IsRemovable || id.Length == 0) continue;
    uint32_t diskIndex = 0;
    if (!table->DiskIndexOf(volume.first, diskIndex)) continue;
    const auto disk = disks.find(diskIndex);
    if (disk == disks.end()) continue;
    const uint32_t free = tree.manager->GetFreeLetters() & ~3u;
    if (free == 0) break;
    uint8_t letter = 'C';
    while (!(free >> (letter - 'A') & 1)) ++letter;
    DeviceTableDisk*& held = byIndex[diskIndex];
    if (!held) {
      tree.disks.emplace_back(new DeviceTableDisk(diskIndex, disk->second));
      held = tree.disks.back().get();
    }
    auto* handler = static_cast<LinuxMixedVolHandler*>(tree.manager->CreateVolHandler());
    if (!handler) continue;
    handler->SetReadOnly(!writable);
    handler->SetHandle(++handle);
    handler->VolCreate(held, letter, VolumeExtent{id.Start, id.Length});
    uint8_t entered = 0;
    handler->VolGetLetter(entered);
    if (!entered) {
      delete handler;
      continue;
    }
    handler->VolUnlock();
  }
  // Floppies, optical drives and removable disks on the letters left.
  tree.manager->BuildDrives();
}

}  // namespace

DeviceTableDisk::DeviceTableDisk(uint32_t index, const DeviceId& id) : index_(index), id_(id) {
  SetGeometry(id.SectorSize, id.LastSector, id.MaxLocus);
  std::u16string name;
  for (char c : id.DevName) name += static_cast<char16_t>(static_cast<unsigned char>(c));
  SetDeviceName(std::move(name));
}

Common::Error DeviceTableDisk::OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  return id_.Transfer(op, first, buffer, count);
}

rio_dir* OpenLetterTreeRoot(bool writable) {
  Common::MutexGuard guard(TreeMutex());
  Tree& tree = TheTree();
  if (!tree.manager) Build(tree, writable);
  rio_dir* made = tree.manager->OpenSpecialDirectory(static_cast<int32_t>(DriveKinds::kDrivesRoot));
  if (made) {
    tree.open = true;
  } else if (!tree.open) {
    TearDown(tree);
  }
  return made;
}

void RegisterDriveLetterTree() { SetDriveLetterTreeOpener(&OpenLetterTreeRoot); }

}  // namespace Mount
