// The plug-in's own handler of a call to a pure virtual function. Its
// vtables name the handler in every pure slot, some 5,000 of them; bound
// here, inside the library, those slots are relative relocations the
// loader applies in bulk, instead of as many symbol lookups of the C++
// runtime's handler at every load. It does what the runtime's does.
#include <cstdio>
#include <exception>

extern "C" __attribute__((visibility("hidden"))) void __cxa_pure_virtual() {
  std::fputs("pure virtual method called\n", stderr);
  std::terminate();
}
