#include "boot/activation/default_mbr_code.h"
#include "boot/workspace/zo2_disk_info.h"

namespace qir {

// The loader record's writer takes the system's one MBR boot program.
const uint8_t* ChainLoaderProgram() noexcept { return LoaderActivator::DefaultMbrCode().data(); }

}  // namespace qir
