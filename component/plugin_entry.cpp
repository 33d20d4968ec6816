// Entry points the host calls after loading the plug-in.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t ComponentGetPluginVersion() { return 1; }
