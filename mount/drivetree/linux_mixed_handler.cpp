#include "mount/drivetree/linux_mixed_handler.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/mutex.h"
#include "mount/drivetree/mount_errors.h"
#include "mount/linux/kernel_calls.h"
#include "mount/unixtree/native_mount_dir.h"
#include "resizer/framework/operation_interface.h"

namespace {

constexpr uint32_t kReiserFs = 2, kJfs = 3, kExt3 = 5, kExt2 = 6, kXfs = 9, kNtfs = 10, kRefs = 11, kFat16 = 13,
                   kFat32 = 14;
// ReiserFS, JFS, ext4, ext3, ext2, XFS, NTFS, ReFS, FAT16 and FAT32.
constexpr uint32_t kKindsTried = 0x6E7C;
constexpr unsigned long kMountFlags = 0xC0ED8000UL;
constexpr unsigned long kReadOnly = 0x1;
constexpr int kHighestNumber = 64;
constexpr char kTemporaryName[] = "quorvel temporary device";

Common::Mutex& SettingsMutex() {
  static Common::Mutex mutex;
  return mutex;
}
std::string& BlockClassRoot() {
  static std::string root = "/sys/class/block";
  return root;
}
std::string& MountParent() {
  static std::string parent = "/mnt";
  return parent;
}

// The partitions this program added and has not yet deleted: per disk
// device path, bit n for number n + 1.
struct PartitionMap {
  Common::Mutex mutex;
  std::map<std::string, uint64_t> added;
};
PartitionMap& Partitions() {
  static PartitionMap* map = new PartitionMap();
  return *map;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadNumber(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

// One partition of the kernel's view of a disk, in 512-byte units.
struct KernelPartition {
  std::string name;
  uint32_t number;
  uint64_t start;
  uint64_t size;
};

std::vector<KernelPartition> KernelPartitionsOf(const std::string& diskPath) {
  std::vector<KernelPartition> found;
  std::string root;
  {
    Common::MutexGuard guard(SettingsMutex());
    root = BlockClassRoot();
  }
  const std::string dir = root + "/" + LastComponent(diskPath);
  DIR* listing = opendir(dir.c_str());
  if (!listing) return found;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    uint64_t number = 0, start = 0, size = 0;
    const std::string at = dir + "/" + name + "/";
    if (ReadNumber(at + "partition", number) && ReadNumber(at + "start", start) && ReadNumber(at + "size", size))
      found.push_back({name, static_cast<uint32_t>(number), start, size});
  }
  closedir(listing);
  return found;
}

bool SendPartitionRequest(const std::string& disk, int op, uint32_t number, uint64_t start, uint64_t length) {
  Mount::KernelCalls& k = Mount::Kernel();
  const int fd = k.open(disk.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  blkpg_partition part;
  std::memset(&part, 0, sizeof part);
  part.pno = static_cast<int>(number);
  if (op == BLKPG_ADD_PARTITION) {
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    std::snprintf(part.devname, sizeof part.devname, "%s", kTemporaryName);
  }
  blkpg_ioctl_arg request;
  std::memset(&request, 0, sizeof request);
  request.op = op;
  request.datalen = sizeof part;
  request.data = &part;
  const int result = k.ioctl(fd, BLKPG, &request);
  const int saved = errno;
  k.close(fd);
  errno = saved;
  return result == 0;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text & 0xFF);
  return out;
}

// The kernel's tree of one volume, seen beneath its mount directory.
class KernelTree : public UnixNativeMount::MountHandler {
 public:
  KernelTree(std::string directory, uint32_t kind) : directory_(std::move(directory)), kind_(kind) {}
  rio_dir* OpenRoot() override { return new (std::nothrow) UnixNativeMount::MountedDir(directory_, this); }
  rio_dir* OpenDirectory(const char16_t* path) override {
    std::unique_ptr<rio_dir> root(OpenRoot());
    if (!root) return nullptr;
    while (path && *path == u'/') ++path;
    if (!path || !*path) return root.release();
    // Each component below the mount directory, never above it.
    rio_dir* child = root->OpenDirectory(path);
    return child;
  }
  const std::string& GetMountDirectory() const override { return directory_; }
  const char16_t* GetVolumeLabel() override { return u""; }
  uint32_t GetFileSystemType() override { return kind_; }
  void PrepareForWrite() override {}

 private:
  std::string directory_;
  uint32_t kind_;
};

}  // namespace

UnixNativeMount::MountHandler* NewKernelTree(std::string directory, uint32_t kind) {
  return new (std::nothrow) KernelTree(std::move(directory), kind);
}

namespace {

const char* KernelName(uint32_t kind) {
  switch (kind) {
    case kReiserFs: return "reiserfs";
    case kJfs: return "jfs";
    case kXfs: return "xfs";
    case kExt3: return "ext3";
    case kExt2: return "ext2";
    default: return nullptr;
  }
}

// What keeps a read-only kernel mount from writing to the volume.
const char* ReadOnlyOptions(const char* fsName) {
  if (std::strcmp(fsName, "ext3") == 0) return "noload";
  if (std::strcmp(fsName, "xfs") == 0) return "norecovery";
  return "";
}

}  // namespace

void LinuxMixedVolHandler::SetBlockClassRoot(const std::string& root) {
  Common::MutexGuard guard(SettingsMutex());
  BlockClassRoot() = root;
}

void LinuxMixedVolHandler::SetMountParent(const std::string& parent) {
  Common::MutexGuard guard(SettingsMutex());
  MountParent() = parent;
}

std::string LinuxMixedVolHandler::PartitionPath(const std::string& disk, uint32_t number) {
  const size_t slash = disk.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : disk.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? disk : disk.substr(slash + 1);
  if (last == "disc") {
    last = "part";
  } else if (!last.empty() && last.back() >= '0' && last.back() <= '9') {
    // As the kernel names them: "loop0p1", "nvme0n1p1".
    last += 'p';
  }
  return dir + last + std::to_string(number);
}

uint32_t LinuxMixedVolHandler::DetectFsKind(Fdisk::SimpleDisk* disk, uint64_t first, uint64_t count) {
  resizer::PartitionInformation record;
  record.Clear();
  record.Drive = disk;
  record.SectorSize = disk->GetSectorSize();
  record.Start = first;
  record.Size = count;
  record.CandidateTypes = kKindsTried;
  try {
    resizer::ReadInformation(record);
  } catch (const Common::Error&) {
    return 0;
  }
  return record.FSType;
}

LinuxMixedVolHandler::LinuxMixedVolHandler() : driveKind_(DriveKinds::kFixed) {}

LinuxMixedVolHandler::~LinuxMixedVolHandler() {
  Common::MutexGuard guard(mutex_);
  locked_ = true;
  LinuxMixedVolHandler::VolUmount();
}

Common::Error LinuxMixedVolHandler::VolCreateInt(smart_op_disk* disk, uint64_t first, uint64_t length,
                                                 uint8_t letter) {
  Common::MutexGuard guard(mutex_);
  driveKind_ = DriveKinds::kFixed;
  return VolHandler::VolCreateInt(disk, first, length, letter);
}

Common::Error LinuxMixedVolHandler::GetMountName(char16_t*& name) {
  Common::MutexGuard guard(mutex_);
  delete[] name;
  name = nullptr;
  uint8_t letter = 0;
  VolGetLetter(letter);
  if (letter) {
    name = new (std::nothrow) char16_t[2];
    if (name) {
      name[0] = letter;
      name[1] = 0;
    }
  }
  return Common::NoError;
}

Common::Error LinuxMixedVolHandler::VolLockFull() {
  Common::MutexGuard guard(mutex_);
  const Common::Error unmounted = UnmountKernel();
  if (unmounted.Failed()) return unmounted;
  return VolHandler::VolLockFull();
}

Common::Error LinuxMixedVolHandler::VolUmount() {
  Common::MutexGuard guard(mutex_);
  const Common::Error kernel = UnmountKernel();
  if (kernel.Failed() || VolHandler::VolUmount().Failed()) return Mount::MountError(COMMON_LINE_TAG, Mount::kErrUnmount);
  mounted_ = 0;
  return Common::NoError;
}

Common::Error LinuxMixedVolHandler::Flush() {
  Common::MutexGuard guard(mutex_);
  return kernelMounted_ ? Common::NoError : VolHandler::Flush();
}

FileSystemMountHandler* LinuxMixedVolHandler::MakeDriver(uint32_t kind) {
  ProbeRow row;
  switch (kind) {
    case kExt2:
    case kExt3: row = ProbeRow::kExt; break;
    case kNtfs: row = ProbeRow::kNtfs; break;
    case kRefs: row = ProbeRow::kRefs; break;
    case kFat16:
    case kFat32: row = ProbeRow::kFat; break;
    default: return nullptr;
  }
  const FileSystemHandlerFactory factory = ProbeFactory(row);
  if (!factory) return nullptr;
  const uint32_t size = GetSectorSize();
  std::vector<uint8_t> first(size);
  const bool wantsSector = row != ProbeRow::kExt;
  if (wantsSector && IoOp(Fdisk::DiskOp::Read, 0, first.data(), 1).Failed()) return nullptr;
  return factory(this, 0, SectorCount(), 0, wantsSector ? first.data() : nullptr, nullptr, 0);
}

Common::Error LinuxMixedVolHandler::OpenDirectory(const char16_t* path, rio_dir*& out) {
  Common::MutexGuard guard(mutex_);
  out = nullptr;
  if (!disk_) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  if (!fsKindKnown_) {
    fsKind_ = DetectFsKind(disk_, startSector_, SectorCount());
    fsKindKnown_ = true;
  }
  if (!driver_ && mounted_ == 0) {
    FileSystemMountHandler* made = nullptr;
    switch (fsKind_) {
      case kExt2:
      case kExt3:
        if (!locked_ && MountThroughKernel(KernelName(fsKind_))) break;
        made = MakeDriver(fsKind_);
        if (!made) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
        break;
      case kNtfs:
      case kRefs:
      case kFat16:
      case kFat32:
        made = MakeDriver(fsKind_);
        if (!made) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
        break;
      default:
        if (locked_) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
        if (!MountThroughKernel(KernelName(fsKind_))) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
        break;
    }
    if (made) {
      AttachDriver(made);
      mounted_ = 1;
      kernelMounted_ = false;
    }
  }
  if (driver_) driver_->SetOwnerCookie(GetHandle());
  if (kernelMounted_ && tree_) {
    out = tree_->OpenDirectory(path);
  } else if (driver_) {
    out = driver_->OpenDirectory(path);
  }
  return out ? Common::NoError : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
}

bool LinuxMixedVolHandler::MountThroughKernel(const char* fsName) {
  Mount::KernelCalls& k = Mount::Kernel();
  const char16_t* name = nullptr;
  disk_->GetDevName(name);
  if (!name || !fsName) return false;
  diskDevice_ = Narrow(name);
  if (diskDevice_.empty()) return false;
  // Only a block device has partitions for the kernel to mount; an image
  // file is never opened for writing here.
  struct stat disk;
  if (k.stat(diskDevice_.c_str(), &disk) != 0 || !S_ISBLK(disk.st_mode)) return false;
  std::string pattern;
  {
    Common::MutexGuard guard(SettingsMutex());
    pattern = MountParent() + "/volume_XXXXXX";
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!k.mkdtemp(buffer.data())) return false;
  mountDirectory_ = buffer.data();

  // The volume's range in bytes and in the kernel's 512-byte units.
  const uint64_t sectorSize = GetSectorSize();
  const uint64_t startBytes = startSector_ * sectorSize;
  const uint64_t lengthBytes = SectorCount() * sectorSize;
  PartitionMap& map = Partitions();
  bool ready = false;
  {
    Common::MutexGuard guard(map.mutex);
    std::set<uint32_t> taken;
    for (const KernelPartition& p : KernelPartitionsOf(diskDevice_)) {
      if (!ready && p.start * 512 == startBytes && p.size * 512 == lengthBytes) {
        // The kernel's own partition of exactly this volume: mounted as it
        // is and never deleted.
        partitionIndex_ = p.number - 1;
        partitionAdded_ = false;
        const size_t slash = diskDevice_.rfind('/');
        partitionDevice_ = (slash == std::string::npos ? std::string() : diskDevice_.substr(0, slash + 1)) + p.name;
        ready = true;
      }
      taken.insert(p.number);
    }
    if (!ready) {
      uint64_t& mask = map.added[diskDevice_];
      uint32_t number = 1;
      while (number <= kHighestNumber && (taken.count(number) || (mask >> (number - 1) & 1))) ++number;
      if (number <= kHighestNumber &&
          SendPartitionRequest(diskDevice_, BLKPG_ADD_PARTITION, number, startBytes, lengthBytes)) {
        mask |= uint64_t(1) << (number - 1);
        partitionIndex_ = number - 1;
        partitionAdded_ = true;
        partitionDevice_ = PartitionPath(diskDevice_, number);
        ready = true;
      }
    }
  }
  if (ready) {
    struct stat status;
    // The node may come a little after the partition.
    const useconds_t waits[] = {10000, 20000, 30000, 40000, 50000};
    for (size_t i = 0; i < sizeof waits / sizeof waits[0]; ++i) {
      if (k.stat(partitionDevice_.c_str(), &status) == 0) break;
      k.usleep(waits[i]);
    }
    const unsigned long flags = readOnly_ ? (kMountFlags | kReadOnly) : kMountFlags;
    const char* options = readOnly_ ? ReadOnlyOptions(fsName) : "";
    if (k.mount(partitionDevice_.c_str(), mountDirectory_.c_str(), fsName, flags, options) == 0) {
      mounted_ = 1;
      kernelMounted_ = true;
      tree_ = new KernelTree(mountDirectory_, fsKind_);
      tree_->AddRef();
      return true;
    }
    ForgetPartition();
  }
  partitionDevice_.clear();
  k.rmdir(mountDirectory_.c_str());
  mountDirectory_.clear();
  return false;
}

void LinuxMixedVolHandler::ForgetPartition() {
  if (!partitionAdded_) return;
  partitionAdded_ = false;
  PartitionMap& map = Partitions();
  Common::MutexGuard guard(map.mutex);
  if (SendPartitionRequest(diskDevice_, BLKPG_DEL_PARTITION, partitionIndex_ + 1, 0, 0))
    map.added[diskDevice_] &= ~(uint64_t(1) << partitionIndex_);
}

Common::Error LinuxMixedVolHandler::UnmountKernel() {
  Common::MutexGuard guard(mutex_);
  if (!kernelMounted_ || mounted_ != 1) return Common::NoError;
  Mount::KernelCalls& k = Mount::Kernel();
  if (k.umount(mountDirectory_.c_str()) != 0 && errno != ENOENT && errno != EINVAL)
    return Mount::MountErrnoError(COMMON_LINE_TAG, Mount::kErrUnmount);
  mounted_ = 0;
  kernelMounted_ = false;
  if (tree_) {
    tree_->Release();
    tree_ = nullptr;
  }
  k.rmdir(mountDirectory_.c_str());
  mountDirectory_.clear();
  ForgetPartition();
  partitionDevice_.clear();
  return Common::NoError;
}

vol_handler* MixedVolumeMountManager::CreateVolHandler() { return new (std::nothrow) LinuxMixedVolHandler(); }
