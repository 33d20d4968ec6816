/*
 * Carries out reads, writes, seeks, range locks and control requests on one owned descriptor.
 * Failures are recorded on the object, and apart from the seeks its operations do nothing once an
 * error is recorded. Transfers loop until the request is met or the system stops them, so callers
 * must look at the count as well as the error. Control picks its action from the code at the start
 * of the request and passes codes it does not know to the base class.
 */
#include "filecopy/posix/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "common/line_tag.h"
#include "filecopy/posix/posix_error.h"
#include "hostlibs/meskiv/meskiv.h"

namespace {

// The inode flags a request may change: the eight low ones, no tail
// merging, synchronous directory and top of hierarchy.
constexpr uint32_t kSettableFlags = 0x000380FF;

// Keeps the caller's code whatever errno says, which goes in only as the inner reason;
// MakePosixError would map it to a code of its own.
Common::Error PlainSystemError(uint64_t lineTag, uint32_t code) {
  const int err = errno;
  Common::Error e(lineTag, code);
  e.SetSystemReason(err);
  return e;
}

}  // namespace

// A length of 0 reaches to the end of the file, however far it grows. When `lock` is false, `type`
// is ignored. Without `wait` a conflict fails at once, and both errno values usual for it, EACCES
// and EAGAIN, come out as the lock error.
Common::Error LockFileRange(int fd, bool lock, short type, bool wait, uint64_t start, uint64_t length) {
  struct flock64 range;
  memset(&range, 0, sizeof range);
  range.l_type = lock ? type : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off64_t>(start);
  range.l_len = static_cast<off64_t>(length);
  if (HostRangeLock(fd, wait ? F_SETLKW64 : F_SETLK64, &range) != 0)
    return MakePosixError(COMMON_LINE_TAG, Common::kErrFileLock);
  return Common::Error();
}

posix_file::~posix_file() {
  if (fd_ >= 0) HostClose(fd_);
}

// Fewer bytes than asked without an error means the end of the file. If 60 of 100 bytes arrive and
// the next read fails, `count` stays 60 and the error is recorded.
void posix_file::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  while (count < size) {
    const ssize_t n = read(fd_, static_cast<uint8_t*>(buffer) + count, size - count);
    // A signal arrived before any data was moved; the same part is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead));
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
    if (n == 0) return;
    if (n < 0) {
      // A full disk or a file at its size limit ends the write without recording an error: with 60
      // of 100 bytes written, `count` is 60, and that shortfall is the caller's only sign.
      if (errno == EFBIG || errno == ENOSPC) return;
      return SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileWrite));
    }
    count += static_cast<uint32_t>(n);
  }
}

void posix_file::Flush() {
  if (HasError()) return;
  // Pipes and character devices keep nothing to flush.
  if (fsync(fd_) != 0 && errno != EINVAL) SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileWrite));
}

uint64_t posix_file::SeekTo(int64_t offset, int whence) {
  const off64_t at = lseek64(fd_, static_cast<off64_t>(offset), whence);
  if (at == static_cast<off64_t>(-1)) {
    SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileSeek));
    // 0 is also a valid position, so only the recorded error tells a failure apart.
    return 0;
  }
  return static_cast<uint64_t>(at);
}

void posix_file::Seek(uint64_t position) { SeekTo(static_cast<int64_t>(position), SEEK_SET); }
// Moves by `offset` from the current position and returns the new one; an offset of 0 just reports
// it.
uint64_t posix_file::Tell(int64_t offset) { return SeekTo(offset, SEEK_CUR); }

uint64_t posix_file::SeekEnd(uint64_t offset) {
  // The cast makes the offset signed: in a file of 1000 bytes, 24 leads to 1024 and the unsigned
  // form of -24 to 976.
  const off64_t at = lseek64(fd_, static_cast<off64_t>(offset), SEEK_END);
  if (at != static_cast<off64_t>(-1)) return static_cast<uint64_t>(at);
  if (errno != EBADF) {
    SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileSeek));
    return 0;
  }
  struct stat64 st;
  if (fstat64(fd_, &st) != 0) {
    SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileSeek));
    return 0;
  }
  return SeekTo(static_cast<int64_t>(st.st_size) + static_cast<int64_t>(offset), SEEK_SET);
}

// Growing adds bytes that read as zero, shrinking drops the tail, and the file position stays
// where it was.
void posix_file::SetSize(uint64_t size) {
  if (HasError()) return;
  if (ftruncate64(fd_, static_cast<off64_t>(size)) != 0)
    SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileWrite));
}

// Without explicit locking the request is passed over silently. An unlock let through would cut
// its range out of a lock the process already holds on the file.
void posix_file::RangeLock(bool lock, short type, uint64_t offset, uint64_t length, bool wait) {
  if (HasError() || !explicitLocking_) return;
  const Common::Error e = LockFileRange(fd_, lock, type, wait, offset, length);
  if (e.Failed()) SetError(e);
}

void posix_file::LockShared(uint64_t offset, uint64_t length, bool wait) {
  RangeLock(true, F_RDLCK, offset, length, wait);
}
void posix_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
  RangeLock(true, F_WRLCK, offset, length, wait);
}
void posix_file::Unlock(uint64_t offset, uint64_t length) { RangeLock(false, F_UNLCK, offset, length, false); }

void posix_file::Control(void* request) {
  if (HasError() || !request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == ControlCode('U', 'I', 'O', 'C')) {
    auto* r = static_cast<DeviceControlRequest*>(request);
    // The outcome goes into the request and not onto the object, so a refused ioctl leaves the
    // file usable. `error` is written only when the result is not 0.
    r->result = ioctl(fd_, r->request, r->argument);
    if (r->result != 0) r->error = errno;
    return;
  }
  if (code == ControlCode('S', 'F', 'T', 'M')) {
    const auto* r = static_cast<const SetFileTimesRequest*>(request);
    struct timeval tv[2];
    // Times come in milliseconds: 1500 becomes 1 second and 500000 microseconds. futimes expects
    // the access time first, then the modification time.
    tv[0].tv_sec = static_cast<time_t>(r->access / 1000);
    tv[0].tv_usec = static_cast<suseconds_t>(r->access % 1000 * 1000);
    tv[1].tv_sec = static_cast<time_t>(r->modification / 1000);
    tv[1].tv_usec = static_cast<suseconds_t>(r->modification % 1000 * 1000);
    if (futimes(fd_, tv) != 0) SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return;
  }
  if (code == ControlCode('G', 'S', 'E', 'C')) {
    auto* r = static_cast<FileSectorRequest*>(request);
    int blockSize = 0;
    // A block under 512 bytes would make `perBlock` 0 and the divisions below would fail.
    if (ioctl(fd_, FIGETBSZ, &blockSize) != 0 || blockSize < 512)
      return SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrNotSupported));
    const uint64_t perBlock = static_cast<uint64_t>(blockSize) / 512;
    const off64_t at = lseek64(fd_, 0, SEEK_CUR);
    if (at < 0) return SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrNotSupported));
    // Example with 4096-byte blocks, 8 sectors each: position 10240 is file sector 20, so block 2,
    // offset 4. If FIBMAP maps that block to 100, the answer is sector 804 with 4 sectors left in
    // the block.
    const uint64_t fileSector = static_cast<uint64_t>(at) / 512;
    int block = static_cast<int>(fileSector / perBlock);
    const uint64_t offset = fileSector % perBlock;
    if (ioctl(fd_, FIBMAP, &block) != 0) return SetError(MakePosixError(COMMON_LINE_TAG, Common::kErrNotSupported));
    // FIBMAP answers 0 for a block with no place on the device, reported as all ones. The cast
    // through uint32_t keeps a block number with its top bit set from being sign-extended.
    r->sector = block == 0 ? ~uint64_t(0) : static_cast<uint64_t>(static_cast<uint32_t>(block)) * perBlock + offset;
    r->count = static_cast<uint32_t>(perBlock - offset);
    r->zero = 0;
    r->zeroByte = 0;
    return;
  }
  if (code == ControlCode('G', 'U', 'F', 'L')) {
    auto* r = static_cast<InodeFlagsRequest*>(request);
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return SetError(PlainSystemError(COMMON_LINE_TAG, Common::kErrFileWrite));
    r->flags = static_cast<uint32_t>(flags);
    return;
  }
  if (code == ControlCode('S', 'U', 'F', 'L')) {
    const auto* r = static_cast<const InodeFlagsRequest*>(request);
    int flags = 0;
    // The current flags are read first because FS_IOC_SETFLAGS replaces the whole set.
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return SetError(PlainSystemError(COMMON_LINE_TAG, Common::kErrFileWrite));
    // Only the flags a copy may carry change; the others keep their values.
    const uint32_t merged = (static_cast<uint32_t>(flags) & ~kSettableFlags) | (r->flags & kSettableFlags);
    // With 0x00080000 on the file and 0x00000010 requested, the result is 0x00080010: the first
    // bit lies outside the mask and stays.
    int next = static_cast<int>(merged);
    if (ioctl(fd_, FS_IOC_SETFLAGS, &next) != 0) return SetError(PlainSystemError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return;
  }
  file_object::Control(request);
}
