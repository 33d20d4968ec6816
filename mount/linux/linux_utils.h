#pragma once
// Small Linux routines the mount code shares: C library and kernel version
// checks, the kernel's name and mount options of each file-system kind,
// unmounting with retries, and the guarded SCSI pass-through. None throws:
// each answers by its result.
#include <cstdint>
#include <string>
#include <vector>

namespace Mount {

// True when the version in `text` ("2.36", "2.10.1") is lower than the one
// given; a text without two numbers counts as 0.0.0.
bool LibcVersionOlderThan(const char* text, int major, int minor, int patch);
// The running C library's version, read once.
bool IsLibcOlderThan(int major, int minor, int patch);

// Releases "2.6.*" and "3.*".
bool IsKernelRelease26Or3(const char* release);
// The running kernel's answer, cached after the first call.
bool IsKernel26Or3();

// The kernel's type name of a file-system kind, or null when the kernel
// mounts it only by probing.
const char* KernelFsName(uint32_t fsType);
// Never null.
const char* KernelMountOptions(uint32_t fsType);

// A new private directory for a network mount, below TMPDIR when that is a
// whole path (else /tmp); false and an empty text when it cannot be made.
// What is still there and empty when the process ends is removed then.
bool MakeNetMountDir(std::string& path);
// Removes a directory MakeNetMountDir made (when empty) and forgets it.
void RemoveNetMountDir(const std::string& path);

// Flags of the unmount routines.
constexpr uint32_t kUnmountForceLast = 1;
constexpr uint32_t kUnmountRetryBusy = 2;

// By the kernel calls. With a C library of 2.11 or newer one lazy detach;
// with an older one umount, retried after 200 ms and 1 s while busy, then a
// forced umount2 as the last step. errno tells why it failed.
bool UnmountWithRetry(const std::string& directory, uint32_t flags);
bool UnmountWithRetryFor(const std::string& directory, uint32_t flags, bool olderLibc);
// The same through "/bin/umount" (lazily with the newer library).
bool UnmountWithCommand(const std::string& directory, uint32_t flags);
bool UnmountWithCommandFor(const std::string& directory, uint32_t flags, bool olderLibc);

// SCSI pass-through is never sent to a virtio block device.
bool IsScsiPassThroughAllowed(int fd, unsigned long request);
// The ioctl's answer, or -1 with errno EINVAL when refused.
int GuardedScsiIoctl(int fd, unsigned long request, void* argument);
// A standard INQUIRY into `buffer` (104 bytes; the data from offset 8).
bool InquireDevice(const char* path, uint8_t* buffer);

bool IsIomegaRrd(const char* vendor, const char* product);

// The recorder path of an optical drive under devfs: its last "/cd" and what
// follows replaced by "/generic"; false when there is no "/cd".
bool DevfsRecorderPath(const std::string& node, std::string& recorder);

struct OpticalDriveRecord {
  uint32_t kind;
  char device[256];
  char16_t name[50];
  uint8_t present;
  char vendor[9];
  char product[22];
  char revision[5];
};

void ListOpticalDrives(std::vector<OpticalDriveRecord>& drives);
std::string ResolveRecorderDevice(const std::string& recorder);
void ListRemovableDisks(std::vector<std::string>& nodes);

}  // namespace Mount
