/*
 * Keeps the browse tree's device entries in step with the device table and opens paths on them.
 * SyncDevices runs from Populate and again on each host event, dropping entries whose device has
 * gone and adding new ones. The manager rewrites an absolute path to the entry of the volume
 * mounted there; the entry then cuts off its own name and opens a MountedDir on the rest. Mount
 * point changes reported by the table come back as dismount requests to the devices. Without a
 * device table, syncing does nothing and Mount fails.
 */
#include "mount/unixtree/removable_devices.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/line_tag.h"
#include "common/probes.h"
#include "common/safe_close.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/linux/command_runner.h"
#include "mount/unixtree/mounted_dir.h"
#include "mount/unixtree/tree_errors.h"

namespace UnixTree {

namespace {

// Serialises SyncDevices, which both Populate and the host's event callback run; two overlapping
// runs could otherwise add the same device twice.
std::mutex g_syncLock;

bool Has(const DeviceId& d, uint16_t flag) { return (d.Flags & flag) != 0; }

// The entries are synced before the change is announced, so listeners that look again find the new
// list.
void OnFrostapEvent(const frostap_message*, void*) {
  UnixMountManager* manager = UnixMountManager::Instance();
  manager->SyncDevices();
  manager->NotifyChange();
}

void SendDismount(RemovableDevice* device) {
  const uint32_t request[6] = {ControlCode('D', 'M', 'N', 'T'), 0};
  device->Control(const_cast<uint32_t*>(request));
}

}  // namespace

// The record's own flags decide first, and optical wins over floppy when both are set. A volume
// without the removable flag may still lie on a removable disk, so its disk is looked up as well;
// if any step of that lookup fails, the answer is a fixed drive.
uint32_t ComputeDriveType(const DeviceId& device) {
  if (Has(device, DeviceId::kFlagRemovable)) {
    if (Has(device, DeviceId::kFlagOptical)) return kFileCdromDrive;
    if (Has(device, DeviceId::kFlagFloppy)) return kFileFloppyDrive;
    return kFileRemovableDrive;
  }
  if (device.InterfaceType == 7) return kFileRemovableDrive;
  DeviceTable* table = DeviceTable::instance();
  uint32_t volume = 0, diskIndex = 0;
  DeviceId disk;
  if (!table || !table->IndexByName(device, DeviceTable::kVolumes, volume) || !table->DiskIndexOf(volume, diskIndex) ||
      !table->IdByIndex(diskIndex, DeviceTable::kDisks, disk))
    return kFileFixedDrive;
  if (Has(disk, DeviceId::kFlagRemovable) || disk.InterfaceType == 7) return kFileRemovableDrive;
  return kFileFixedDrive;
}

// ---- devices ---------------------------------------------------------------

RemovableDevice::RemovableDevice(ContainerDirManager* container, const DeviceId& device)
    : EntryPoint(container, (device.Name + ":/").c_str()), Mountable(true), device_(device),
      prefix_(device.Name + ":"), fileType_(ComputeDriveType(device)) {
  // A device named "sr0" has the entry name "sr0:/", the prefix "sr0:" and the display name "sr0".
  // If the name does not convert, the display name is the entry name without its last two
  // characters.
  if (!Common::Utf8ToUtf16(display_, device.Name)) display_ = name_.substr(0, name_.size() - 2);
}

// Shut down here rather than in a base destructor: virtual calls made on the way still reach this
// class's overrides, and device_ is still alive.
RemovableDevice::~RemovableDevice() { Shutdown(); }

bool RemovableDevice::DevicePath(const char16_t* path, std::string& devicePath) const {
  if (!path) return false;
  const size_t length = std::char_traits<char16_t>::length(path);
  // The path is expected to begin with the entry name, which is cut by length without comparing.
  // For "sr0:/", "sr0:/a/b" leaves "a/b", while the shorter "sr0:" leaves nothing and so names the
  // device's root.
  const std::u16string rest = length >= name_.size() ? std::u16string(path + name_.size()) : std::u16string();
  // Joined below the device's root: ".." stops there and '/' starts there.
  posix_dir root("/");
  devicePath = root.ChildPathByName(rest.c_str());
  return !root.HasError() && !devicePath.empty();
}

// Null stands both for a path that cannot be converted and for a failed allocation.
i_dir* RemovableDevice::Open(const char16_t* path) {
  std::string devicePath;
  if (!DevicePath(path, devicePath)) return nullptr;
  return new (std::nothrow) MountedDir(devicePath, this, fileType_, prefix_);
}

i_dir* RemovableDevice::OpenRoot() { return new (std::nothrow) MountedDir("/", this, fileType_, prefix_); }

// lstat makes a link at that name fail the directory test. The mode must be exactly 0700, special
// bits included, so 0755 and 01700 are both refused.
bool RemovableDevice::MountDirectoryIsOurs() {
  const std::string directory = GetMountDirectory();
  struct stat st;
  return !directory.empty() && lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

bool RemovableDevice::Mount() {
  // Whatever stands at a missing directory's name now may be another's: a
  // fresh directory is made rather than trusting the name.
  bool ok = MountDirectoryIsOurs() || MakeMountDirectory();
  DeviceTable* table = DeviceTable::instance();
  // Read-only is forced when the device is flagged so, and also when the tree has no writable root
  // at all.
  const bool readOnly = Has(device_, DeviceId::kFlagReadOnly) || !UnixTreeRoot::AnyWritableRoot();
  ok = ok && table && table->Mount(device_, GetMountDirectory(), readOnly, std::string());
  if (!ok) ReplaceError(UnixTreeErrors::Make(COMMON_LINE_TAG, UnixTreeErrors::kErrNotReady));
  return ok;
}

// Unmounts the device's other mount point, or by device node when it has none. The outcome of the
// command is not looked at: the answer is true even if umount fails or no runner can be made.
bool RemovableDevice::PreUnmount() {
  const std::string target = device_.SecondMountPoint.empty() ? device_.DevName : device_.SecondMountPoint;
  Mount::CommandRunner* runner = Mount::CreateCommandRunner();
  if (!runner) return true;
  Mount::SetCommandArguments(runner, {"umount", target});
  Mount::RunAndWait(runner);
  Mount::DestroyCommandRunner(runner);
  return true;
}

bool RemovableDevice::MediaChanged() {
  if (!Has(device_, DeviceId::kFlagRemovable)) return false;
  // O_NONBLOCK lets the drive be opened without a medium in it; a plain open could fail or wait.
  const int fd = open(device_.DevName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = false;
  if (Has(device_, DeviceId::kFlagFloppy)) {
    floppy_drive_struct state;
    memset(&state, 0, sizeof state);
    if (ioctl(fd, FDPOLLDRVSTAT, &state) == 0) changed = (state.flags & FD_DISK_CHANGED) != 0;
  } else {
    // The ioctl answers 1 for a change, 0 for none and -1 on failure, so a failed query counts as
    // unchanged.
    changed = ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) > 0;
  }
  Common::SafeClose(fd);
  return changed;
}

void RemovableDevice::Control(void* request) {
  if (!request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  // Answered from the stored device record without mounting, and any earlier error is cleared.
  // Other requests go on to Mountable.
  if (code == Common::DirectoryDeviceRequestCode()) {
    auto* numbers = static_cast<Common::DirectoryDeviceRequest*>(request);
    numbers->major = device_.Major;
    numbers->minor = device_.Minor;
    ReplaceError(Common::NoError);
    return;
  }
  Mountable::Control(request);
}

i_dir* RemovableDevice::OpenParent() { return new (std::nothrow) ContainerDir(container_); }
i_dir::iterator* RemovableDevice::GetParentIterator() { return container_->IteratorAt(this); }

// ---- the manager's devices -------------------------------------------------

namespace {

// Removable drives that show their media: optical, floppy, or flagged so.
std::vector<DeviceId> CollectRemovableDisks(DeviceTable& table) {
  std::vector<DeviceId> out;
  const std::map<uint32_t, DeviceId> disks = table.Disks();
  // Walks the map backwards, so the disk with the highest index comes first.
  for (auto it = disks.rbegin(); it != disks.rend(); ++it) {
    const DeviceId& d = it->second;
    if (Has(d, DeviceId::kFlagRemovable) &&
        (Has(d, DeviceId::kFlagOptical) || Has(d, DeviceId::kFlagFloppy) || (d.Flags2 & DeviceId::kFlag2Media) != 0))
      out.push_back(d);
  }
  return out;
}

std::vector<DeviceId> CollectVolumes(DeviceTable& table) {
  std::vector<DeviceId> out;
  const std::map<uint32_t, DeviceId> volumes = table.Volumes();
  // The first pass takes the volumes of interface type 3, the second all others, each from the
  // highest index down. Volumes 1 and 3 of type 3 and volume 2 of another type come out as 3, 1,
  // 2.
  for (int pass = 0; pass < 2; ++pass)
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) {
      const DeviceId& v = it->second;
      if (Has(v, DeviceId::kFlagVirtual) || Has(v, DeviceId::kFlagRemovable)) continue;
      if ((v.InterfaceType == 3) == (pass == 0)) out.push_back(v);
    }
  return out;
}

}  // namespace

void UnixMountManager::Populate() {
  if (!DeviceTable::instance()) {
    DeviceTable::InitCode code = DeviceTable::kInitOk;
    DeviceTable::Initialize(code);
  }
  // The init code is not examined; whether an instance exists now decides if there is anything to
  // list.
  if (!DeviceTable::instance()) return;
  SyncDevices();
  DeviceTable::AddMountPointsCallback(&UnixMountManager::OnMountPointsChanged);
}

void UnixMountManager::RegisterEventCallback() { HostServices::RegisterFrostapCallback(&OnFrostapEvent, nullptr); }

void UnixMountManager::SyncDevices() {
  DeviceTable* table = DeviceTable::instance();
  if (!table) return;
  std::lock_guard<std::mutex> guard(g_syncLock);
  std::vector<DeviceId> candidates = CollectRemovableDisks(*table);
  if (Common::IsMediaForLinux()) {
    const std::vector<DeviceId> volumes = CollectVolumes(*table);
    candidates.insert(candidates.end(), volumes.begin(), volumes.end());
  }
  std::vector<EntryPoint*> kept;
  for (EntryPoint* e : Entries()) {
    auto* device = dynamic_cast<RemovableDevice*>(e);
    bool stays = device == nullptr;
    // For entries that are no RemovableDevice, stays is already true, so the short circuit keeps
    // the null pointer from being used.
    for (const DeviceId& c : candidates) stays = stays || c.DevName == device->GetDeviceId().DevName;
    if (stays) kept.push_back(e);
  }
  // Surviving entries keep their objects, and with them their mount state; only entries without a
  // candidate of the same DevName leave the list.
  ReplaceEntries(kept);
  for (const DeviceId& c : candidates) {
    bool listed = false;
    for (EntryPoint* e : kept) {
      auto* device = dynamic_cast<RemovableDevice*>(e);
      listed = listed || (device && device->GetDeviceId().DevName == c.DevName);
    }
    // A removable drive is listed even when no file system is found, since it may have no medium
    // yet. A volume must have a detected file system.
    if (!listed && (Has(c, DeviceId::kFlagRemovable) || table->DetectFileSystem(c))) new RemovableDevice(this, c);
  }
}

bool UnixMountManager::Contains(const char16_t* path) {
  if (path && path[0] == u'/') return true;
  return ContainerDirManager::Contains(path);
}

// The longest matching mount point wins. With "/" on "sda1" and "/home" on "sda2", "/home/x"
// matches both and becomes "sda2:/" followed by "/x", while "/etc" becomes "sda1:/etc". A path
// that matches none is returned unchanged. The path must not be null.
std::u16string UnixMountManager::RewriteAbsolute(const char16_t* path) {
  const std::u16string text(path);
  DeviceTable* table = DeviceTable::instance();
  if (!table) return text;
  const DeviceId* best = nullptr;
  std::u16string bestPoint;
  // best points into this copy, which therefore has to live until the entry name is built.
  const std::map<uint32_t, DeviceId> volumes = table->Volumes();
  for (const auto& v : volumes) {
    if (Has(v.second, DeviceId::kFlagVirtual) || v.second.MountPoint.empty()) continue;
    std::u16string point;
    for (char c : v.second.MountPoint) point += static_cast<char16_t>(static_cast<unsigned char>(c));
    if (text.compare(0, point.size(), point) != 0 || (best && point.size() <= bestPoint.size())) continue;
    best = &v.second;
    bestPoint = point;
  }
  if (!best) return text;
  std::u16string entry;
  for (char c : best->Name + ":/") entry += static_cast<char16_t>(static_cast<unsigned char>(c));
  return entry + text.substr(bestPoint.size());
}

i_dir* UnixMountManager::Open(const char16_t* path) {
  if (path && path[0] == u'/') {
    const std::u16string rewritten = RewriteAbsolute(path);
    return ContainerDirManager::Open(rewritten.c_str());
  }
  return ContainerDirManager::Open(path);
}

void UnixMountManager::DismountChangedDevices(uint32_t diskIndex) {
  std::vector<RemovableDevice*> devices;
  for (EntryPoint* e : Entries())
    if (auto* device = dynamic_cast<RemovableDevice*>(e)) devices.push_back(device);
  // Index 0 stands for no particular disk: every device is asked to dismount.
  if (diskIndex == 0) {
    for (RemovableDevice* device : devices) SendDismount(device);
    return;
  }
  DeviceTable* table = DeviceTable::instance();
  DeviceId disk;
  if (!table || !table->IdByIndex(diskIndex, DeviceTable::kDisks, disk)) return;
  // Gathers the numbers of the disk and of its partitions, since an entry may stand for a whole
  // drive or for a single volume.
  std::vector<std::pair<uint32_t, uint32_t>> numbers = {{disk.Major, disk.Minor}};
  std::vector<uint32_t> indexes;
  table->PartitionIndexesOf(disk, indexes);
  for (uint32_t index : indexes) {
    DeviceId volume;
    if (table->IdByIndex(index, DeviceTable::kVolumes, volume)) numbers.push_back({volume.Major, volume.Minor});
  }
  bool from = false;
  for (RemovableDevice* device : devices) {
    for (const auto& n : numbers)
      from = from || (n.first == device->GetDeviceId().Major && n.second == device->GetDeviceId().Minor);
    if (from) SendDismount(device);
  }
}

void UnixMountManager::OnMountPointsChanged(uint32_t diskIndex) { Instance()->DismountChangedDevices(diskIndex); }

}  // namespace UnixTree
