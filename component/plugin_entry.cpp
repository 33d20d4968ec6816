// Entry points the host calls after loading the plug-in.
#include <cstdint>

#include "common/trace.h"

namespace {

// The host's event-trace library gets its sinks once per process, on the
// first call the host makes into the plug-in, before anything can trace.
void AttachTraceSinksOnce() { (void)Common::AttachHostTraceSinks(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ComponentGetPluginVersion() {
  AttachTraceSinksOnce();
  return 1;
}
