// Leaks a block of 77 bytes from a constructor that runs while the library
// is opened: the dynamic linker's frames are below it on the stack.
#include <cstdlib>

namespace {

void* volatile gHeld = nullptr;

__attribute__((constructor)) void LeakWhileLoading() {
  gHeld = std::malloc(77);
  gHeld = nullptr;
}

}  // namespace
