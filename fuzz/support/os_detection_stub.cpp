// The fuzz builds' engine leaves OS detection out (it reads whole file
// systems, which the fuzzed parsers do not need): the master installs none.
#include "boot/qir/os_detection.h"

namespace qir {

void InstallOsDetection() noexcept {}

}  // namespace qir
