// The device table's mount side: file-system detection, mounting through
// the mount program, the mount-points callbacks and the device directory.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostlibs/blkid_calls.h"
#include "hostlibs/hallorn/hallorn.h"

namespace {

// Guards g_callbacks, g_devDirectory, g_devfs and g_virtual. It is not recursive, so nothing that
// runs while it is held may call back into the functions here that lock it.
std::mutex g_mountMutex;
std::vector<DeviceTable::MountPointsCallback> g_callbacks;
std::string g_devDirectory = "/dev/";
bool g_devfs = false;
std::set<std::pair<uint32_t, uint32_t>> g_virtual;

// Virtio disks are driven by "virtio_blk" (sysfs names it for the device).
bool SysfsSaysVirtio(uint32_t major, uint32_t minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/device/driver";
  char target[4096];
  // readlink does not terminate what it writes, so one byte of the buffer is kept back for the
  // zero added below.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  const std::string text(target);
  // Tests the end of the link's target, since the driver's name is its last path part. The size
  // test comes first because size() - 10 would wrap on a shorter text.
  return text.size() >= 10 && text.compare(text.size() - 10, 10, "virtio_blk") == 0;
}

}  // namespace

void DeviceTable::PartitionIndexesOf(const DeviceId& disk, std::vector<uint32_t>& indexes) const {
  indexes.clear();
  uint32_t diskIndex = 0;
  // The list was cleared before this lookup, so an unknown disk gives an empty list and not the
  // caller's old entries.
  if (!IndexByName(disk, kDisks, diskIndex)) return;
  for (const auto& v : Volumes()) {
    uint32_t owner = 0;
    if (DiskIndexOf(v.first, owner) && owner == diskIndex) indexes.push_back(v.first);
  }
}

bool DeviceTable::DetectFileSystem(const DeviceId& id) const {
  // An image's partition is named by the image and its number ("disk#1").
  std::string file = id.DevName;
  const size_t hash = file.rfind('#');
  // The suffix is cut only when no file has the full name, so a real file called "a#1" is probed
  // as it stands. rfind takes the last mark: "x#y.img#2" becomes "x#y.img".
  if (hash != std::string::npos && access(file.c_str(), F_OK) != 0) file.erase(hash);
  // A library that cannot be loaded finds nothing, as a failed probe.
  const BlkidCalls::Calls& blkid = BlkidCalls::Get();
  if (!blkid.why.empty()) return false;
  // Our own descriptor: the library closes one it opened itself when it is
  // given a region of it.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  blkid_probe probe = blkid.newProbe();
  bool found = false;
  // An image's partition lies inside its file: probe only its bytes.
  const bool region = id.Length != 0 && id.SectorSize != 0 && id.Start != 0;
  // The record counts in sectors and the library in bytes: start 2048 with 512-byte sectors gives
  // offset 1048576. A size of 0 makes the library take the whole file or device.
  if (probe && blkid.setDevice(probe, fd, region ? static_cast<blkid_loff_t>(id.Start * id.SectorSize) : 0,
                               region ? static_cast<blkid_loff_t>(id.Length * id.SectorSize) : 0) == 0) {
    blkid.enableSuperblocks(probe, 1);
    blkid.setSuperblocksFlags(probe, BLKID_SUBLKS_TYPE);
    const char* type = nullptr;
    // Zero is the only probe result taken as a find; nothing found, an ambiguous result and an
    // error all leave found false.
    found = blkid.doSafeprobe(probe) == 0 && blkid.lookupValue(probe, "TYPE", &type, nullptr) == 0;
  }
  if (probe) blkid.freeProbe(probe);
  close(fd);
  return found;
}

bool DeviceTable::Mount(const DeviceId& id, const std::string& directory, bool readOnly,
                        const std::string& options) const {
  std::vector<std::string> args = {"mount"};
  std::string all = options;
  // With options "noatime" this gives "ro,noatime"; with none it gives just "ro", as a stray comma
  // would make an empty option.
  if (readOnly) all = all.empty() ? "ro" : "ro," + all;
  // An image's partition ("disk#1") is its image's bytes from its start.
  std::string source = id.DevName;
  const size_t hash = source.rfind('#');
  if (hash != std::string::npos && access(source.c_str(), F_OK) != 0 && id.SectorSize != 0) {
    source.erase(hash);
    // For start 2048 and length 4096 in 512-byte sectors this is
    // "offset=1048576,sizelimit=2097152", which makes mount set up a loop device over just those
    // bytes.
    const std::string region = "offset=" + std::to_string(id.Start * id.SectorSize) +
                               ",sizelimit=" + std::to_string(id.Length * id.SectorSize);
    all = all.empty() ? region : all + "," + region;
  }
  if (!all.empty()) {
    args.push_back("-o");
    args.push_back(all);
  }
  args.push_back(source);
  args.push_back(directory);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the exec.
  // The list is built before the fork to leave the child little to do.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    // The mount program's input and messages go to /dev/null; the caller learns of a failure by
    // the exit status alone.
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit skips the exit handlers and buffered output copied
    // from the parent, and 127 makes Mount return false.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  // A mount program ended by a signal counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void DeviceTable::AddMountPointsCallback(MountPointsCallback callback) {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  // A null callback is ignored and one already listed is not added again, so each runs once per
  // change.
  if (callback && std::find(g_callbacks.begin(), g_callbacks.end(), callback) == g_callbacks.end())
    g_callbacks.push_back(callback);
}

std::string DeviceTable::DevDirectory() {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  return g_devDirectory;
}

bool DeviceTable::HasDevfs() {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  return g_devfs;
}

char16_t* DeviceTable::Widen(const char* text, size_t length) {
  char16_t* wide = new char16_t[length + 1];
  // The cast stops sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9. Bytes are widened one
  // by one, not decoded as UTF-8. The caller owns the array and frees it with delete[].
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  wide[length] = 0;
  return wide;
}

bool DeviceTable::IsVirtualBlockDevice(uint32_t major, uint32_t minor) {
  {
    std::lock_guard<std::mutex> lock(g_mountMutex);
    // A mark set by hand is enough alone. Without one sysfs decides, so clearing the mark of a
    // virtio disk does not make this false.
    if (g_virtual.count({major, minor})) return true;
  }
  return SysfsSaysVirtio(major, minor);
}

extern "C" {

void HallornSetDevDirectory(const char* directory) {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  g_devDirectory = directory ? directory : "/dev/";
  // Keeps the rule that the directory ends in a slash: "/mnt/dev" becomes "/mnt/dev/", and an
  // empty text becomes "/".
  if (g_devDirectory.empty() || g_devDirectory.back() != '/') g_devDirectory += '/';
}

void HallornSetHasDevfs(int devfs) {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  g_devfs = devfs != 0;
}

void HallornSetVirtualBlockDevice(uint32_t major, uint32_t minor, int isVirtual) {
  std::lock_guard<std::mutex> lock(g_mountMutex);
  if (isVirtual) g_virtual.insert({major, minor});
  else g_virtual.erase({major, minor});
}

void HallornFireMountPointsChanged(uint32_t diskIndex) {
  std::vector<DeviceTable::MountPointsCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(g_mountMutex);
    // The callbacks run from a copy with the lock released, so one of them may add a callback or
    // ask for the device directory without a deadlock.
    callbacks = g_callbacks;
  }
  std::thread worker([&] {
    for (auto callback : callbacks) callback(diskIndex);
  });
  // The join makes the caller wait for all the callbacks, and it is what lets the worker use
  // callbacks and diskIndex by reference.
  worker.join();
}

}  // extern "C"
