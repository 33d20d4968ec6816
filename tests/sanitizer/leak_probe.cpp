// leak_probe LIBRARY COUNT touch|open: allocates COUNT blocks of 6 bytes
// (held in a global, so reachable), opens LIBRARY and, with "touch", calls
// its CorvaneProbeTouch and prints where in its page the thread-local block
// it answers starts. The heap's next block of that size is where the
// dynamic linker puts the library's thread-local block, so COUNT moves it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kMostBlocks = 4096;
void* gHeld[kMostBlocks];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: leak_probe LIBRARY COUNT touch|open\n");
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count && i < kMostBlocks; ++i) gHeld[i] = std::malloc(6);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "leak_probe: %s\n", dlerror());
    return 3;
  }
  if (std::strcmp(argv[3], "touch") == 0) {
    using Touch = char* (*)();
    const auto touch = reinterpret_cast<Touch>(dlsym(library, "CorvaneProbeTouch"));
    if (touch == nullptr) {
      std::fprintf(stderr, "leak_probe: %s has no CorvaneProbeTouch\n", argv[1]);
      return 4;
    }
    std::printf("%lu\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(touch()) % 4096));
  }
  return 0;
}
