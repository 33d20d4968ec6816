#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "boot/uefi/efi_variable.h"
#include "boot/uefi/uefi_errors.h"
#include "common/endian.h"
#include "common/safe_close.h"

namespace Uefi {

namespace {

bool SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  Common::SafeClose(fd);
  return ok;
}

// Writes the whole file and flushes it.
bool WriteWholeFile(const std::string& path, const uint8_t* bytes, uint32_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint32_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  const int saved = errno;
  Common::SafeClose(fd);
  errno = saved;
  return ok;
}

void RemoveTree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((path + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// The folder name a record stands for, or empty for a bad name.
std::string RecordDirectoryName(const uint8_t* record) {
  std::u16string name;
  for (uint32_t i = 0; i + 1 < kRecordNameBytes; i += 2) {
    const char16_t unit = static_cast<char16_t>(Common::GetLE16(record + kRecordName + i));
    if (unit == 0) break;
    if (unit == u'/' || unit < 0x20) return std::string();
    name.push_back(unit);
  }
  if (name.empty() || name.size() > kMaxNameUnits || name[0] == u'.') return std::string();
  return VariableDirectoryName(name, Common::Guid::FromBytes(record + kRecordGuid));
}

}  // namespace

Common::Error OfflineVarsDirectory::WriteRecord(const std::string& dirName, const char* file, const uint8_t* record,
                                                uint32_t size, uint32_t& written) {
  written = 0;
  if (size != kRecordSize || Common::GetLE64(record + kRecordDataSize) > kRecordDataBytes) {
    errno = EINVAL;
    return Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
  }
  const bool raw = std::strcmp(file, "raw_var") == 0;
  const bool create = std::strcmp(file, "new_var") == 0;
  const bool remove = std::strcmp(file, "del_var") == 0;
  if (raw != !dirName.empty() || (!raw && !create && !remove)) {
    errno = ENOENT;
    return Common::ErrnoError(COMMON_LINE_TAG, kErrOpenFile);
  }
  // As the kernel: a record replaces only the variable it names.
  const std::string name = RecordDirectoryName(record);
  if (name.empty() || name.find('/') != std::string::npos || (raw && name != dirName)) {
    errno = EINVAL;
    return Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
  }
  const std::string folder = path_ + "/" + name;
  if (raw || (create && HasVariable(name))) {
    if (!HasVariable(name)) {
      errno = ENOENT;
      return Common::ErrnoError(COMMON_LINE_TAG, kErrOpenFile);
    }
    // Replaced by rename, so a cut leaves the old record or the new one.
    const std::string temporary = folder + "/.raw_var.new";
    if (!WriteWholeFile(temporary, record, size) || rename(temporary.c_str(), (folder + "/raw_var").c_str()) != 0 ||
        !SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
      Common::Error error = Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
      unlink(temporary.c_str());
      return error;
    }
  } else if (create) {
    // The folder appears whole: built under a dot name, then renamed.
    const std::string temporary = path_ + "/.new-" + name;
    RemoveTree(temporary);
    if (mkdir(temporary.c_str(), 0755) != 0 || !WriteWholeFile(temporary + "/raw_var", record, size) ||
        !SyncPath(temporary, O_RDONLY | O_DIRECTORY) || rename(temporary.c_str(), folder.c_str()) != 0 ||
        !SyncPath(path_, O_RDONLY | O_DIRECTORY)) {
      Common::Error error = Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
      RemoveTree(temporary);
      return error;
    }
  } else {
    if (!HasVariable(name)) {
      errno = ENOENT;
      return Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
    }
    // Gone in one rename; what is left under the dot name is never listed.
    const std::string doomed = path_ + "/.del-" + name;
    RemoveTree(doomed);
    if (rename(folder.c_str(), doomed.c_str()) != 0 || !SyncPath(path_, O_RDONLY | O_DIRECTORY))
      return Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
    RemoveTree(doomed);
  }
  written = size;
  return Common::NoError;
}

}  // namespace Uefi
