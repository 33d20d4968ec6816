/*
 * Answers the configured version string, falling back to "0" without one.
 */
#include "hostlibs/host/build_version.h"

#ifndef CORVANE_HOST_BUILD_VERSION
#define CORVANE_HOST_BUILD_VERSION "0"
#endif

namespace Host {
const char* BuildVersion() { return CORVANE_HOST_BUILD_VERSION; }
}  // namespace Host
