// Test double of the browse tree's network entries for the fuzz builds: the
// paths fuzzed never reach a share, and the share client stays out of the
// executable.
#include "mount/network/tree_entry_points.h"

namespace SmbNfs {

void MakeNetworkEntryPoints(UnixTree::ContainerDirManager*) {}

}  // namespace SmbNfs
