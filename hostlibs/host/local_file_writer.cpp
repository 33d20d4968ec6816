#include "hostlibs/host/local_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Host {
namespace {

// Reads through the driver go straight into memory aligned to the sectors.
constexpr size_t kAlign = 4096;
// Small enough that the bytes just read are still in the core's cache when
// they are written: a second thread writing 2 MiB pieces the reading core
// had filled cost nearly twice the processor time, for no less wall time.
constexpr size_t kBuffer = 65536;

// 0 or the errno.
int WriteAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

LocalWrite WriteLocalFile(int fd, bool startWriteback, const SourceRead& read) {
  LocalWrite result;
  alignas(kAlign) char buffer[kBuffer];
  uint64_t started = 0;
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (!read(buffer, sizeof buffer, got)) {
      result.readFailed = true;
      return result;
    }
    if (got == 0) return result;
    result.error = WriteAt(fd, buffer, got, offset);
    if (result.error != 0) return result;
    offset += got;
    if (!startWriteback || offset - started < kWritebackEvery) continue;
    // A file system that refuses leaves these bytes to the barrier.
    if (sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(offset - started),
                        SYNC_FILE_RANGE_WRITE) != 0 &&
        errno == EIO) {
      result.error = EIO;
      return result;
    }
    started = offset;
  }
}

}  // namespace Host
