#pragma once
// The version of this build of the host program, fixed when it was
// configured.
namespace Host {
const char* BuildVersion();
}  // namespace Host
