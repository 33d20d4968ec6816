// Preloaded into a program under test: the moment a resume record would
// become complete (its part file renamed to the record), the program is
// killed (SIGKILL) instead, as a cut at the last moment before the record
// is complete leaves it: every write the change sent straight to the disk
// is there, behind its barrier, and nothing it held back. Every other
// rename goes through.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <cstring>

namespace {

bool EndsWith(const char* text, const char* tail) {
  const size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (from != nullptr && to != nullptr && EndsWith(from, ".part") && EndsWith(to, ".resume")) raise(SIGKILL);
  return next(from, to);
}
