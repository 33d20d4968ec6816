#include "common/safe_close.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Common {

namespace {

enum BadClosePolicy { kIgnore = 0, kAbort = 1, kBreak = 2 };

int ReadBadClosePolicy() {
  const char* value = std::getenv("QUORVEL_SAFE_CLOSE");
  if (value == nullptr) return kAbort;
  if (std::strstr(value, "break") != nullptr) return kBreak;
  if (std::strstr(value, "abort") != nullptr) return kAbort;
  return kIgnore;
}

const int gBadClosePolicy = ReadBadClosePolicy();
std::atomic<bool> gCloseCheck{true};

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);
std::atomic<CloseFunction> gClose{nullptr};
std::atomic<FcloseFunction> gFclose{nullptr};

// The C library's own function, looked up once by name; a failed lookup is
// retried on the next call.
void* LookUpLibc(const char* name) {
  void* library = dlopen("libc.so.6", RTLD_NOW);
  if (library == nullptr) return nullptr;
  void* f = dlsym(library, name);
  if (f == nullptr) dlclose(library);
  return f;
}

CloseFunction CloseFn() {
  CloseFunction f = gClose.load();
  if (f == nullptr) {
    f = reinterpret_cast<CloseFunction>(LookUpLibc("close"));
    if (f == nullptr) return &::close;
    gClose.store(f);
  }
  return f;
}

FcloseFunction FcloseFn() {
  FcloseFunction f = gFclose.load();
  if (f == nullptr) {
    f = reinterpret_cast<FcloseFunction>(LookUpLibc("fclose"));
    if (f == nullptr) return &std::fclose;
    gFclose.store(f);
  }
  return f;
}

}  // namespace

int SafeClose(int fd) {
  const int result = CloseFn()(fd);
  if (result != 0 && gCloseCheck.load() && errno == EBADF) {
    const int saved = errno;
    OnBadClose();
    errno = saved;
  }
  return result;
}

int SafeFclose(FILE* stream) {
  const int result = FcloseFn()(stream);
  if (result != 0 && gCloseCheck.load() && errno == EBADF) {
    const int saved = errno;
    OnBadClose();
    errno = saved;
  }
  return result;
}

void DisableCloseCheck() { gCloseCheck.store(false); }

void OnBadClose() {
  switch (gBadClosePolicy) {
    case kBreak:
#if defined(__i386__) || defined(__x86_64__)
      __asm__ volatile("int3");
#else
      raise(SIGTRAP);
#endif
      return;
    case kAbort:
      std::abort();
    default:
      return;
  }
}

}  // namespace Common
