#include "filecopy/posix/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/line_tag.h"
#include "common/safe_close.h"
#include "filecopy/posix/posix_dir.h"

posix_file::~posix_file() {
  if (fd_ >= 0) Common::SafeClose(fd_);
}

void posix_file::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  while (count < size) {
    const ssize_t n = read(fd_, static_cast<uint8_t*>(buffer) + count, size - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileRead));
      return;
    }
    if (n == 0) return;
    count += static_cast<uint32_t>(n);
  }
}

void posix_file::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  while (count < size) {
    const ssize_t n = write(fd_, static_cast<const uint8_t*>(buffer) + count, size - count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileWrite));
      return;
    }
    count += static_cast<uint32_t>(n);
  }
}

void posix_file::Flush() {
  if (HasError()) return;
  if (fsync(fd_) != 0 && errno != EINVAL) SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileWrite));
}

void posix_file::Seek(uint64_t position) {
  if (HasError()) return;
  if (lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
    SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileSeek));
}

uint64_t posix_file::Move(int64_t offset, int whence) {
  if (HasError()) return 0;
  const off_t at = lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) {
    SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileSeek));
    return 0;
  }
  return static_cast<uint64_t>(at);
}

uint64_t posix_file::Tell(int64_t offset) { return Move(offset, SEEK_CUR); }
uint64_t posix_file::SeekEnd(uint64_t offset) { return Move(static_cast<int64_t>(offset), SEEK_END); }

uint64_t posix_file::GetSize() {
  if (HasError()) return 0;
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileRead));
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

void posix_file::SetSize(uint64_t size) {
  if (HasError()) return;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
    SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileWrite));
}

void posix_file::Lock(short type, uint64_t offset, uint64_t length, bool wait) {
  if (HasError()) return;
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  int rc;
  do {
    rc = fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) SetError(posix_dir::ErrorFromErrno(COMMON_LINE_TAG, Common::kErrFileLock));
}

void posix_file::LockShared(uint64_t offset, uint64_t length, bool wait) { Lock(F_RDLCK, offset, length, wait); }
void posix_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) { Lock(F_WRLCK, offset, length, wait); }
void posix_file::Unlock(uint64_t offset, uint64_t length) { Lock(F_UNLCK, offset, length, false); }
