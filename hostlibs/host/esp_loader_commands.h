#pragma once
// The loaders on the EFI system partitions for boot-loaders, and
// activate-loader --esp re-activating one of them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"

namespace Host {

class PluginComponents;

// The ESP loaders of the view's disks as lines (or JSON objects, each
// ending with no separator) in `out`; false when they cannot be read (the
// failure is reported).
bool ListEspLoaders(Session& session, PluginComponents& components, const ChosenDisk& chosen, bool json, int onlyDisk,
                    std::vector<std::string>& out);

// activate-loader --disk N --esp E [--directory PATH] --partition P [--commit].
int ActivateEspLoader(Session& session, PluginComponents& components, const ChosenDisk& chosen, uint64_t disk,
                      uint64_t esp, const std::string& directory, uint64_t toDisk, uint64_t partition, bool commit);

}  // namespace Host
