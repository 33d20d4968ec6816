#include "common/random.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/error.h"
#include "common/safe_close.h"

namespace Common {

namespace {

constexpr int kNotOpened = -1;
constexpr int kClosedAtExit = -2;

// The device descriptor, opened once. A plain atomic so that it is usable
// from any static initialiser or exit handler.
std::atomic<int> g_urandom{kNotOpened};
// Set once getrandom(2) has said it is not there (old kernel, filtered call).
std::atomic<bool> g_noGetrandom{false};

struct UrandomCloser {
  ~UrandomCloser() {
    const int fd = g_urandom.exchange(kClosedAtExit);
    if (fd >= 0) SafeClose(fd);
  }
} g_urandomCloser;

int OpenUrandom() {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// False with errno set when the kernel call failed; true when it filled
// everything. `done` tells how far it got.
bool FillFromGetrandom(uint8_t* p, uint32_t length, uint32_t& done) {
  while (done < length) {
    const ssize_t n = getrandom(p + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool FillFromDevice(int fd, uint8_t* p, uint32_t length, uint32_t& done) {
  while (done < length) {
    const ssize_t n = read(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool FillFromUrandom(uint8_t* p, uint32_t length, uint32_t& done) {
  int fd = g_urandom.load();
  if (fd == kClosedAtExit) {
    // Past the exit handler: use a descriptor of our own for this call.
    const int own = OpenUrandom();
    if (own < 0) return false;
    const bool ok = FillFromDevice(own, p, length, done);
    const int saved = errno;
    SafeClose(own);
    errno = saved;
    return ok;
  }
  if (fd == kNotOpened) {
    const int opened = OpenUrandom();
    if (opened < 0) return false;
    int expected = kNotOpened;
    if (g_urandom.compare_exchange_strong(expected, opened)) {
      fd = opened;
    } else {
      // Another thread won the race (or the exit handler ran).
      SafeClose(opened);
      if (expected < 0) return FillFromUrandom(p, length, done);
      fd = expected;
    }
  }
  return FillFromDevice(fd, p, length, done);
}

}  // namespace

bool GetRandomBytes(void* buffer, uint32_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  if (length == 0) return true;
  if (!g_noGetrandom.load(std::memory_order_relaxed)) {
    if (FillFromGetrandom(p, length, done)) return true;
    if (errno == ENOSYS || errno == EPERM) g_noGetrandom.store(true, std::memory_order_relaxed);
  }
  if (FillFromUrandom(p, length, done)) return true;
  throw ErrnoError(COMMON_LINE_TAG, kRandomSourceFailedCode);
}

namespace {

struct IdentifierPool {
  uint8_t bytes[4096];
  uint32_t used = sizeof bytes;
};
thread_local IdentifierPool identifierPool;
std::once_flag identifierForkHandler;

}  // namespace

void GetIdentifierBytes(void* buffer, uint32_t length) {
  std::call_once(identifierForkHandler, [] {
    // The child runs on the forking thread alone, so its pool is the one.
    (void)pthread_atfork(nullptr, nullptr, [] { identifierPool.used = sizeof identifierPool.bytes; });
  });
  IdentifierPool& pool = identifierPool;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (pool.used == sizeof pool.bytes) {
      GetRandomBytes(pool.bytes, sizeof pool.bytes);
      pool.used = 0;
    }
    const uint32_t take = std::min<uint32_t>(length, sizeof pool.bytes - pool.used);
    std::memcpy(out, pool.bytes + pool.used, take);
    // Handed out once: the pool keeps no copy of an identifier in use.
    std::memset(pool.bytes + pool.used, 0, take);
    pool.used += take;
    out += take;
    length -= take;
  }
}

}  // namespace Common
