// Edits of the EBR chain: removal, moves and attribute changes.
#include "engine/schemes/mbr_partitions.h"

namespace Fdisk {
namespace Mbr {

void Partitions::NormalizeChain() {}

}  // namespace Mbr
}  // namespace Fdisk
