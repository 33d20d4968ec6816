/*
 * Recognises VMDK images by their first bytes or last sector, and sets up a private folder from
 * which the plug-in's mock computer serves a run's images. Install resolves the plug-in, links it
 * and its libraries into the folder, locks each image and writes the list, giving a raw image a
 * descriptor of its own on the way. LockFiles then adds further files to the same lock table by
 * the commit flag that Install stored, so Install has to run first. The listed names also go into
 * a process-wide map, through which ServedImageFile leads a device name back to the path the user
 * gave.
 */
#include "hostlibs/host/vmdk_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Host {
namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kEsxMarkerMagic = 0x83563204;
const char kDescriptorHeader[] = "# disk descriptorfile";

bool ReadAt(int fd, uint64_t at, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Head {
  char bytes[64] = {};
  size_t length = 0;
  uint64_t size = 0;
};

// Fills `head` with up to 64 bytes from the start of a regular file, and `lastSector`, when given,
// with the last whole sector. A file of 1300 bytes has two whole sectors, so that one is read from
// byte 512. Below 1024 bytes `lastSector` is left untouched, which is why a caller zeroes it
// first.
bool ReadHead(const std::string& path, Head& head, uint8_t* lastSector) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read) {
    head.size = static_cast<uint64_t>(st.st_size);
    head.length = head.size < sizeof head.bytes ? static_cast<size_t>(head.size) : sizeof head.bytes;
    read = ReadAt(fd, 0, head.bytes, head.length);
    if (read && lastSector != nullptr && head.size >= 2 * kSectorBytes)
      read = ReadAt(fd, (head.size / kSectorBytes - 1) * kSectorBytes, lastSector, kSectorBytes);
  }
  close(fd);
  return read;
}

// Skips leading blanks and compares without regard to case, which needs kDescriptorHeader itself
// to stay in lower case. Only the 64 bytes of the head are searched: the header has 21 characters,
// so it is still found after 43 blanks but not after 44.
bool StartsWithHeader(const Head& head) {
  size_t at = 0;
  while (at < head.length && (head.bytes[at] == ' ' || head.bytes[at] == '\t')) ++at;
  const size_t n = sizeof kDescriptorHeader - 1;
  if (head.length - at < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = head.bytes[at + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kDescriptorHeader[i]) return false;
  }
  return true;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::string Absolute(const std::string& path, std::string& why) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    why = path + ": " + std::strerror(errno);
    return std::string();
  }
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The monolithicFlat descriptor of a raw image of `sectors` sectors in the
// file `extent` beside it.
std::string FlatDescriptor(const std::string& extent, uint64_t sectors) {
  // A cylinder is 16 heads of 63 sectors, 1008 sectors in all, and the count stops at 16383. An
  // image of 2097152 sectors (1 GiB) gets 2080 cylinders; the 512 sectors left over show only in
  // the extent line, which carries the exact count.
  const uint64_t cylinders = sectors / (16 * 63) > 16383 ? 16383 : sectors / (16 * 63);
  return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
         "# Extent description\nRW " + std::to_string(sectors) + " FLAT \"" + extent + "\" 0\n\n"
         "# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"" +
         std::to_string(cylinders) + "\"\nddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
         "ddb.adapterType = \"ide\"\n";
}

// Takes the setting only as plain digits up to 3600: "12" gives 12000 ms, while "12s", "-5" and
// "4000" all fall back to 30 seconds. "0" is accepted and makes Lock give up after its first
// failed try.
uint32_t LockWaitMilliseconds() {
  const char* setting = std::getenv("CORVANE_DISK_LOCK_SECONDS");
  if (setting != nullptr && *setting >= '0' && *setting <= '9') {
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(setting, &end, 10);
    if (*end == '\0' && seconds <= 3600) return static_cast<uint32_t>(seconds * 1000);
  }
  return 30 * 1000;
}

// The paths listed for the mock computer, each with the image the user
// named; one run lists once.
std::map<std::string, std::string>& ListedImages() {
  static std::map<std::string, std::string> listed;
  return listed;
}

}  // namespace

std::string ServedImageFile(const std::string& deviceName) {
  if (deviceName.empty()) return std::string();
  const auto found = ListedImages().find(deviceName);
  return found == ListedImages().end() ? std::string() : found->second;
}

bool IsVmdkDescriptor(const std::string& path) {
  Head head;
  return ReadHead(path, head, nullptr) && StartsWithHeader(head);
}

bool IsVmdkImage(const std::string& path) {
  Head head;
  uint8_t last[kSectorBytes] = {};
  if (!ReadHead(path, head, last)) return false;
  // Sparse images are told by their first four bytes, so the last sector matters only to the test
  // below.
  if (head.length >= 4 && (std::memcmp(head.bytes, "KDMV", 4) == 0 || std::memcmp(head.bytes, "COWD", 4) == 0))
    return true;
  // The 40 bytes compared are the 39 characters of the text and its terminating zero. The size
  // test keeps `last` out of the answer when ReadHead did not fill it.
  return StartsWithHeader(head) || (head.size >= 2 * kSectorBytes && Le32(last) == kEsxMarkerMagic &&
                                    std::memcmp(last + 4, "This is a VMware ESX Server disk image.", 40) == 0);
}

// Holds `path` under its device and inode, so two names of one file share one entry in locks_. An
// existing hold that is already strong enough is kept and the new descriptor closed. On success
// the descriptor stays open in locks_, since closing it would give the lock back. `image` only
// changes the name used in the reason.
bool MockComputerImages::Lock(const std::string& path, bool exclusive, std::string& why, const std::string& image) {
  const std::string named = image.empty() ? path : image;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = named + ": " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  const auto found = locks_.find(key);
  if (found != locks_.end() && (found->second.exclusive || !exclusive)) {
    close(fd);
    return true;
  }
  // Held shared and now wanted exclusively: the hold is changed on its own
  // descriptor, a second one would be kept out by the first.
  const int locked = found != locks_.end() ? found->second.fd : fd;
  if (locked != fd) close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMilliseconds());
  // The lock is tried without blocking and repeated every 25 ms, because a blocking flock could
  // not keep the deadline. Errors other than a held lock or an interrupted call end the wait at
  // once.
  while (flock(locked, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int failure = errno;
    if ((failure != EWOULDBLOCK && failure != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      why = failure != EWOULDBLOCK && failure != EINTR
                ? named + ": " + path + ": cannot be locked: " + std::strerror(failure)
                : "The disk '" + named + "' is in use by another program.";
      if (failure == EWOULDBLOCK && path != named) why += " (its file " + path + ")";
      // A descriptor taken from locks_ still belongs to its entry, so only the one opened by this
      // call is closed.
      if (locked == fd) close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (found != locks_.end()) {
    found->second.exclusive = true;
  } else {
    locks_[key] = Held{fd, exclusive};
  }
  return true;
}

bool MockComputerImages::LockFiles(const std::vector<ImageFile>& files, std::string& why) {
  // Two passes over the same list put the exclusive holds first. Without commit_ nothing counts as
  // exclusive, so the first pass does nothing and the second takes all files as shared.
  for (const bool exclusivePass : {true, false}) {
    for (const ImageFile& file : files) {
      const bool exclusive = commit_ && file.written;
      if (exclusive != exclusivePass) continue;
      if (!Lock(file.path, exclusive, why, file.image)) return false;
    }
  }
  return true;
}

bool MockComputerImages::Install(const std::string& pluginPath, const std::vector<ImageSpec>& images, bool commit,
                                 std::string& why) {
  // Stored before anything can fail because LockFiles reads it later to decide between shared and
  // exclusive holds.
  commit_ = commit;
  for (const ImageSpec& image : images) {
    if (image.sectorSize != kSectorBytes || image.kind != ImageSpec::Kind::kFixed) {
      why = image.path + ": served beside a VMDK image, a disk has 512-byte sectors and is fixed";
      return false;
    }
  }
  const std::string plugin = Absolute(pluginPath, why);
  if (plugin.empty()) return false;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane_host-vmdk-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    why = "cannot make a private folder like " + pattern + ": " + std::strerror(errno);
    return false;
  }
  folder_ = pattern;
  // The mock computer's overlays go with the folder.
  setenv("CORVANE_MOCK_SCRATCH_DIR", folder_.c_str(), 1);
  // The plug-in's neighbours go along: the libraries it needs are found
  // beside the path it was loaded by.
  const std::string pluginFolder = plugin.substr(0, plugin.rfind('/'));
  if (DIR* dir = opendir(pluginFolder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // A ".mock." file beside the real plug-in must not be linked: if it had the name of the list
      // written below, the list would go through the link into the plug-in's own folder.
      if (name.find(".so") == std::string::npos || name.find(".mock.") != std::string::npos) continue;
      (void)symlink((pluginFolder + "/" + name).c_str(), (folder_ + "/" + name).c_str());
    }
    closedir(dir);
  }
  link_ = folder_ + "/" + plugin.substr(plugin.rfind('/') + 1);
  // The loop above has usually linked the plug-in already, as its name contains ".so"; EEXIST is
  // therefore no failure.
  if (symlink(plugin.c_str(), link_.c_str()) != 0 && errno != EEXIST) {
    why = link_ + ": " + std::strerror(errno);
    return false;
  }
  std::string list;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string path = Absolute(images[i].path, why);
    if (path.empty()) return false;
    if (path.find_first_of("\r\n\t") != std::string::npos) {
      why = images[i].path + ": a path with a line break or tab cannot be listed";
      return false;
    }
    // The lock comes before the file is looked at, so its kind and size are read while other
    // programs that honour the lock are kept out.
    if (!Lock(path, commit, why)) return false;
    if (IsVmdkImage(path)) {
      list += path + "\n";
      ListedImages()[path] = images[i].path;
      continue;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      why = images[i].path + ": " + std::strerror(errno);
      return false;
    }
    // The image's place in the list makes the names unique: a raw image in second place becomes
    // raw1.img and raw1.vmdk. The descriptor names its extent without a folder, so both have to
    // lie side by side.
    const std::string extent = "raw" + std::to_string(i) + ".img";
    const std::string descriptor = folder_ + "/raw" + std::to_string(i) + ".vmdk";
    if (symlink(path.c_str(), (folder_ + "/" + extent).c_str()) != 0) {
      why = images[i].path + ": cannot be linked: " + std::strerror(errno);
      return false;
    }
    std::ofstream(descriptor) << FlatDescriptor(extent, static_cast<uint64_t>(st.st_size) / kSectorBytes);
    list += descriptor + "\n";
    ListedImages()[descriptor] = images[i].path;
  }
  const std::string listPath = link_ + (commit ? ".mock.persistent.txt" : ".mock.txt");
  std::ofstream out(listPath);
  out << list;
  // Closing flushes the buffered text, so a full disk shows in the stream's state only after this
  // call.
  out.close();
  if (!out) {
    why = listPath + ": cannot be written";
    return false;
  }
  return true;
}

MockComputerImages::~MockComputerImages() {
  // Closing the descriptors gives back the flock holds. The folder's images are symbolic links,
  // and remove_all deletes links without following them, so the user's files stay.
  for (const auto& held : locks_) close(held.second.fd);
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace Host
