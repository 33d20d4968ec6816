// Smallest plug-in the host can drive. It answers the supported interface
// version only while the host has installed a request context on the calling
// thread, so a host that forgets to shows up as a wrong version.
#include <cstdint>

#include "hostlibs/dravenel/dravenel.h"

extern "C" __attribute__((visibility("default"))) int32_t ComponentGetPluginVersion() {
  void* context = nullptr;
  return CurrentOperationalContext(&context, 1) && context != nullptr ? 1 : 2;
}
