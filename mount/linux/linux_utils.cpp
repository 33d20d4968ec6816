#include "mount/linux/linux_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/safe_close.h"
#include "common/temp_folder.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"

namespace Mount {

namespace {

constexpr unsigned long kScsiSendCommand = 1;
constexpr unsigned long kScsiGetIdLun = 0x5382;
constexpr unsigned long kSgIo = 0x2285;

struct FsRow {
  uint32_t type;
  const char* name;
  const char* options;
};

// The kinds the kernel mounts by name; the others it must probe.
const FsRow kFsRows[] = {
    {1, "reiser4", ""},  {2, "reiserfs", ""}, {3, "jfs", ""},   {4, "ext4", ""},
    {5, "ext3", ""},     {6, "ext2", ""},     {7, "hfsplus", ""}, {8, "hfsx", ""},
    {9, "xfs", "nouuid"}, {10, "ntfs", ""},   {12, "hpfs", ""},  {13, "vfat", "umask=077,iocharset=utf8"},
    {14, "vfat", "umask=077,iocharset=utf8"}, {17, "gfs2", ""},  {19, "oracleasm", ""},
};

const FsRow* FindFs(uint32_t fsType) {
  for (const FsRow& row : kFsRows)
    if (row.type == fsType) return &row;
  return nullptr;
}

bool OlderThan211() {
  static const bool older = IsLibcOlderThan(2, 11, 0);
  return older;
}

// Waits between attempts; a refused interval sleeps a second instead.
void Pause(useconds_t microseconds) {
  if (Kernel().usleep(microseconds) != 0 && errno == EINVAL) sleep(1);
}

Common::Mutex& RecorderMutex() {
  static Common::Mutex mutex;
  return mutex;
}
std::map<std::string, std::string>& RecorderMap() {
  static std::map<std::string, std::string> map;
  return map;
}

struct SgEntry {
  bool valid = false;
  uint32_t idlun = 0;
};
bool g_sgBuilt = false;
SgEntry g_sg[32];

void BuildSgTable() {
  if (g_sgBuilt) return;
  g_sgBuilt = true;
  for (unsigned n = 0; n < 32; ++n) {
    char node[32];
    snprintf(node, sizeof node, "/dev/sg%u", n);
    const int fd = open(node, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    uint32_t words[2] = {0, 0};
    if (ioctl(fd, kScsiGetIdLun, words) == 0) {
      g_sg[n].valid = true;
      g_sg[n].idlun = words[0];
    }
    Common::SafeClose(fd);
  }
}

}  // namespace

bool LibcVersionOlderThan(const char* text, int major, int minor, int patch) {
  int have[3] = {0, 0, 0};
  if (!text || sscanf(text, "%d.%d.%d", &have[0], &have[1], &have[2]) < 2) have[0] = have[1] = have[2] = 0;
  const int want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i)
    if (have[i] != want[i]) return want[i] > have[i];
  return false;
}

bool IsLibcOlderThan(int major, int minor, int patch) {
  static const std::string version = gnu_get_libc_version();
  return LibcVersionOlderThan(version.c_str(), major, minor, patch);
}

bool IsKernelRelease26Or3(const char* release) {
  return release && (strncmp(release, "2.6.", 4) == 0 || strncmp(release, "3.", 2) == 0);
}

bool IsKernel26Or3() {
  static const bool answer = [] {
    utsname name;
    return uname(&name) == 0 && IsKernelRelease26Or3(name.release);
  }();
  return answer;
}

const char* KernelFsName(uint32_t fsType) {
  const FsRow* row = FindFs(fsType);
  return row ? row->name : nullptr;
}

const char* KernelMountOptions(uint32_t fsType) {
  const FsRow* row = FindFs(fsType);
  return row ? row->options : "";
}

namespace {

Common::MadeFolders& MadeNetMountDirs() {
  // Never destroyed: a late thread may still make or remove one.
  static Common::MadeFolders* dirs = new Common::MadeFolders;
  return *dirs;
}

// Their browsers live as long as the process: what is left goes with it.
struct NetMountDirSweeper {
  ~NetMountDirSweeper() { MadeNetMountDirs().RemoveAll(); }
} g_netMountDirSweeper;

}  // namespace

bool MakeNetMountDir(std::string& path) {
  path.clear();
  const std::string pattern = Common::TempFolderBase() + "/.mnt_net_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return false;
  path = buffer.data();
  MadeNetMountDirs().Add(path);
  return true;
}

void RemoveNetMountDir(const std::string& path) { MadeNetMountDirs().Remove(path); }

bool UnmountWithRetry(const std::string& directory, uint32_t flags) {
  return UnmountWithRetryFor(directory, flags, OlderThan211());
}

bool UnmountWithRetryFor(const std::string& directory, uint32_t flags, bool olderLibc) {
  const char* dir = directory.c_str();
  if (!olderLibc) return Kernel().umount2(dir, MNT_DETACH) == 0;
  if (Kernel().umount(dir) == 0) return true;
  if (errno != EBUSY) return false;
  if (flags & kUnmountRetryBusy) {
    Pause(200000);
    if (Kernel().umount(dir) == 0) return true;
    Pause(1000000);
    if (Kernel().umount(dir) == 0) return true;
    if (errno != EBUSY) return false;
  }
  if (flags & kUnmountForceLast) return Kernel().umount2(dir, MNT_FORCE) == 0;
  return false;
}

bool UnmountWithCommand(const std::string& directory, uint32_t flags) {
  return UnmountWithCommandFor(directory, flags, OlderThan211());
}

bool UnmountWithCommandFor(const std::string& directory, uint32_t flags, bool olderLibc) {
  // The directory is one argument of its own: no shell ever parses it.
  std::vector<std::string> first = {"/bin/umount"};
  if (!olderLibc) first.push_back("-l");
  first.push_back(directory);
  if (RunProgram(first, true) == 0) return true;
  if (flags & kUnmountRetryBusy) {
    for (useconds_t delay : {200000u, 1000000u}) {
      Pause(delay);
      if (RunProgram({"/bin/umount", directory}, true) == 0) return true;
    }
  }
  if (flags & kUnmountForceLast) return RunProgram({"/bin/umount", "-f", directory}, true) == 0;
  return false;
}

bool IsScsiPassThroughAllowed(int fd, unsigned long request) {
  if (request != kSgIo && request != kScsiSendCommand && request != kScsiGetIdLun) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISBLK(st.st_mode)) return true;
  return !DeviceTable::IsVirtualBlockDevice(major(st.st_rdev), minor(st.st_rdev));
}

int GuardedScsiIoctl(int fd, unsigned long request, void* argument) {
  if (!IsScsiPassThroughAllowed(fd, request)) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request, argument);
}

bool InquireDevice(const char* path, uint8_t* buffer) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  static const uint8_t kInquiry[6] = {0x12, 0, 0, 0, 0x24, 0};
  bool ok = false;
  if (IsKernel26Or3()) {
    memset(buffer, 0, 104);
    uint8_t command[6];
    memcpy(command, kInquiry, sizeof command);
    uint8_t sense[32] = {};
    sg_io_hdr_t io = {};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = 6;
    io.cmdp = command;
    io.dxfer_len = 36;
    io.dxferp = buffer + 8;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    ok = GuardedScsiIoctl(fd, kSgIo, &io) == 0;
  }
  if (!ok) {
    memset(buffer, 0, 104);
    const uint32_t out = 36;
    memcpy(buffer + 4, &out, 4);
    memcpy(buffer + 8, kInquiry, sizeof kInquiry);
    ok = GuardedScsiIoctl(fd, kScsiSendCommand, buffer) == 0;
  }
  Common::SafeClose(fd);
  return ok;
}

bool IsIomegaRrd(const char* vendor, const char* product) {
  return vendor && product && strncasecmp(vendor, "Iomega", 6) == 0 && strncasecmp(product, "RRD", 3) == 0;
}

bool DevfsRecorderPath(const std::string& node, std::string& recorder) {
  const size_t at = node.rfind("/cd");
  if (at == std::string::npos) return false;
  recorder = node.substr(0, at) + "/generic";
  return true;
}

void ListOpticalDrives(std::vector<OpticalDriveRecord>& drives) {
  if (!DeviceTable::instance()) {
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    if (!DeviceTable::instance()) return;
  }
  drives.clear();
  Common::MutexGuard lock(RecorderMutex());
  RecorderMap().clear();
  for (const auto& entry : DeviceTable::instance()->Disks()) {
    const DeviceId& id = entry.second;
    if (!(id.Flags & DeviceId::kFlagOptical)) continue;
    OpticalDriveRecord record;
    memset(&record, 0, sizeof record);
    record.present = 1;
    std::string recorder = id.DevName;
    if (DeviceTable::HasDevfs()) {
      if (!DevfsRecorderPath(id.DevName, recorder)) continue;
    } else if (!IsKernel26Or3() && id.InterfaceType == 1) {
      BuildSgTable();
      for (unsigned n = 0; n < 32; ++n) {
        const uint32_t w = g_sg[n].idlun;
        if (g_sg[n].valid && (w >> 24) == id.Host && ((w >> 16) & 0xFF) == id.Bus && ((w >> 8) & 0xFF) == id.Lun &&
            (w & 0xFF) == id.Target) {
          char node[32];
          snprintf(node, sizeof node, "/dev/sg%u", n);
          recorder = node;
          break;
        }
      }
    }
    snprintf(record.device, sizeof record.device, "-dev=%s", recorder.c_str());
    RecorderMap()[recorder] = id.DevName;
    uint8_t inquiry[104];
    if (InquireDevice(recorder.c_str(), inquiry)) {
      memcpy(record.vendor, inquiry + 8 + 8, 8);
      memcpy(record.product, inquiry + 8 + 16, 16);
      memcpy(record.revision, inquiry + 8 + 32, 4);
    }
    record.kind = IsIomegaRrd(record.vendor, record.product) || (id.Flags & DeviceId::kFlagWriter) ? 134 : 133;
    const std::string name = (id.Name.size() > 45 ? id.Name.substr(0, 45) : id.Name) + ":/";
    char16_t* wide = DeviceTable::Widen(name.c_str(), name.size());
    for (size_t i = 0; i < name.size() && i < 49; ++i) record.name[i] = wide[i];
    delete[] wide;
    drives.push_back(record);
  }
}

std::string ResolveRecorderDevice(const std::string& recorder) {
  Common::MutexGuard lock(RecorderMutex());
  const auto found = RecorderMap().find(recorder);
  return found == RecorderMap().end() ? recorder : found->second;
}

void ListRemovableDisks(std::vector<std::string>& nodes) {
  nodes.clear();
  if (!DeviceTable::instance()) return;
  for (const auto& entry : DeviceTable::instance()->Disks()) {
    const DeviceId& id = entry.second;
    if ((id.Flags & DeviceId::kFlagRemovable) && (id.Flags2 & DeviceId::kFlag2Media) &&
        !(id.Flags & DeviceId::kFlagOptical))
      nodes.push_back(id.DevName);
  }
}

}  // namespace Mount
