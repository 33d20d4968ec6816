/*
 * Gives the image code one way to reach files, whether they lie in a host folder or in memory. A
 * directory object opens or creates a file by name and hands out an ExtentFile, which then works
 * by byte offset and keeps no position between calls. Failed opens, reads and writes come back as
 * Common::Error, with the errno value attached where a system call set one. A new file is filled
 * by its maker and passed to FinishNewFile, which keeps it or removes it.
 */
#include "vdisk/extent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.h"
#include "common/line_tag.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

constexpr uint32_t kZeroPiece = 65536;

const uint8_t* ZeroPiece() {
  static const std::vector<uint8_t> zeros(kZeroPiece, 0);
  return zeros.data();
}

Common::Error SystemFailure(uint64_t lineTag, uint32_t code, int errnoValue) {
  Common::Error error = Common::FileError(lineTag, code);
  error.SetSystemReasonAt(lineTag, errnoValue);
  return error;
}

// Owns the descriptor: the destructor closes it, so no two HostFile objects may hold the same fd.
class HostFile : public ExtentFile {
 public:
  HostFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
  ~HostFile() override { ::close(fd_); }

  Common::Error ReadAt(uint64_t offset, void* buffer, uint32_t size) override {
    uint8_t* at = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `done`. An interrupting
    // signal (EINTR) just repeats the call, and 0 means the file ended before the request was met.
    while (done < size) {
      const ssize_t n = ::pread(fd_, at + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead, errno);
      }
      if (n == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
      done += static_cast<uint32_t>(n);
    }
    return Common::Error();
  }
  Common::Error WriteAt(uint64_t offset, const void* buffer, uint32_t size) override {
    if (!writable_) return Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    const uint8_t* at = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, at + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemFailure(COMMON_LINE_TAG, Common::kErrFileWrite, errno);
      }
      // A write that accepts nothing is treated as a full disk; retrying it could loop forever.
      if (n == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
      done += static_cast<uint32_t>(n);
    }
    return Common::Error();
  }
  uint64_t GetSize() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }
  Common::Error Flush() override {
    if (!writable_) return Common::Error();
    // fdatasync gives EINVAL for a descriptor that cannot be synchronized; that counts as success,
    // other errors do not.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileWrite, errno);
    return Common::Error();
  }
  bool IsWritable() const override { return writable_; }

 private:
  int fd_;
  bool writable_;
};

// Open files and the directory share `bytes_`, so each handle sees the others' writes, and the
// bytes outlive a DeleteFile while a handle remains. `writes_` refers to the directory's counter,
// so the directory must outlive its files.
class MemoryFile : public ExtentFile {
 public:
  MemoryFile(std::shared_ptr<std::vector<uint8_t>> bytes, bool writable, uint64_t& writes)
      : bytes_(std::move(bytes)), writable_(writable), writes_(writes) {}
  Common::Error ReadAt(uint64_t offset, void* buffer, uint32_t size) override {
    if (offset > bytes_->size() || bytes_->size() - offset < size)
      return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
    if (size != 0) std::memcpy(buffer, bytes_->data() + offset, size);
    return Common::Error();
  }
  Common::Error WriteAt(uint64_t offset, const void* buffer, uint32_t size) override {
    ++writes_;
    if (!writable_) return Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
    // Memory files stand in for small images only.
    if (offset + size > (uint64_t{1} << 28)) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
    // Growth fills the gap with zeros, as a hole in a host file reads: 512 bytes written at 1024
    // into an empty file make 1536 bytes, the first 1024 of them zero.
    if (bytes_->size() < offset + size) bytes_->resize(offset + size, 0);
    if (size != 0) std::memcpy(bytes_->data() + offset, buffer, size);
    return Common::Error();
  }
  uint64_t GetSize() override { return bytes_->size(); }
  Common::Error Flush() override { return Common::Error(); }
  bool IsWritable() const override { return writable_; }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  bool writable_;
  uint64_t& writes_;
};

}  // namespace

Common::Error ExtentFile::WriteZerosAt(uint64_t offset, uint64_t size) {
  // A size of 150000 goes out as 65536, 65536 and 18928 bytes. A failure stops the loop and leaves
  // the earlier pieces written.
  while (size != 0) {
    const uint32_t piece = size < kZeroPiece ? static_cast<uint32_t>(size) : kZeroPiece;
    Common::Error error = WriteAt(offset, ZeroPiece(), piece);
    if (error.Failed()) return error;
    offset += piece;
    size -= piece;
  }
  return Common::Error();
}

Common::Error FinishNewFile(ExtentDirectory& directory, const std::string& name, std::unique_ptr<ExtentFile>& file,
                            Common::Error error) {
  if (!error.Failed()) error = file->Flush();
  // Closed before the delete, and the caller's pointer is null afterwards either way. The answer
  // of DeleteFile is dropped, so the failure reported is the one that spoiled the file.
  file.reset();
  if (!error.Failed()) return Common::Error();
  directory.DeleteFile(name);
  return VmdkErrorNaming(COMMON_LINE_TAG, kWriteFailed, name, error);
}

bool IsContainedName(const std::string& name) noexcept {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // Compares whole components: "a/../b" is refused, "a..b" passes. A name ending in '/' gets one
  // more, empty component through the `<=`; then start passes the size and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string HostDirectory::Join(const std::string& name) const {
  // An absolute name bypasses path_; with an empty path_ a relative name is resolved against the
  // process's working directory.
  if (!name.empty() && name[0] == '/') return name;
  if (path_.empty()) return name;
  return path_ + "/" + name;
}

std::unique_ptr<ExtentFile> HostDirectory::OpenFile(const std::string& name, bool writable, Common::Error& error) {
  const int fd = ::open(Join(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    error = SystemFailure(COMMON_LINE_TAG, Common::kErrFileOpen, errno);
    return nullptr;
  }
  return std::unique_ptr<ExtentFile>(new HostFile(fd, writable));
}

std::unique_ptr<ExtentFile> HostDirectory::CreateFile(const std::string& name, Common::Error& error) {
  // O_EXCL joins the existence test and the creation in one step, so two makers of the same name
  // cannot both succeed.
  const int fd = ::open(Join(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = SystemFailure(COMMON_LINE_TAG, errno == EEXIST ? Common::kErrFileExists : Common::kErrFileCreate, errno);
    return nullptr;
  }
  return std::unique_ptr<ExtentFile>(new HostFile(fd, true));
}

bool HostDirectory::Exists(const std::string& name) {
  struct stat st;
  // lstat does not follow a final link, so a dangling symbolic link counts as existing, just as
  // O_EXCL in CreateFile refuses it.
  return ::lstat(Join(name).c_str(), &st) == 0;
}

Common::Error HostDirectory::DeleteFile(const std::string& name) {
  if (::unlink(Join(name).c_str()) != 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileDelete, errno);
  return Common::Error();
}

std::string HostDirectory::Identity(const std::string& name) {
  struct stat st;
  // stat follows links, so different names leading to one file give the same device and inode
  // pair.
  if (::stat(Join(name).c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string HostDirectory::FileSystemName() {
  // ext2, ext3 and ext4 share the magic 0xEF53, so all three answer "EXT4". A kind outside the
  // table, say 0x6969, answers as "0x6969".
  static const struct {
    long magic;
    const char* name;
  } kKinds[] = {{0x4d44, "FAT32"}, {0x5346544e, "NTFS"}, {0xEF53, "EXT4"},
                {0x58465342, "XFS"}, {0x9123683E, "BTRFS"}, {0x01021994, "TMPFS"}};
  struct statfs info;
  if (::statfs(path_.c_str(), &info) != 0) return std::string();
  for (const auto& kind : kKinds)
    if (info.f_type == kind.magic) return kind.name;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(info.f_type));
  return hex;
}

std::unique_ptr<ExtentFile> MemoryDirectory::OpenFile(const std::string& name, bool writable, Common::Error& error) {
  auto found = files.find(name);
  if (found == files.end()) {
    error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
    return nullptr;
  }
  return std::unique_ptr<ExtentFile>(new MemoryFile(found->second, writable, writes));
}

std::unique_ptr<ExtentFile> MemoryDirectory::CreateFile(const std::string& name, Common::Error& error) {
  if (files.count(name) != 0) {
    error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileExists);
    return nullptr;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  files[name] = bytes;
  return std::unique_ptr<ExtentFile>(new MemoryFile(bytes, true, writes));
}

Common::Error MemoryDirectory::DeleteFile(const std::string& name) {
  if (files.erase(name) == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return Common::Error();
}

}  // namespace VirtualDisks
