#pragma once
// The name a Linux system would give a partition of the workspace (sda1,
// hdb3, mapper/vg-root): the device path or name the partition stores, else a
// guess from its disk's bus kind, position numbers and the partition's number.
// Every guess goes to the debug trace, being only a guess.
#include <string>

#include "boot/workspace/workspace_model.h"

namespace qir {

// Without "/dev/"; empty when none can be given.
std::string GetLinuxDeviceName(const partition_info& partition);
std::string GetLinuxPartitionName(const partition_info& partition);
std::string GuessLinuxPartitionName(const partition_info& partition);
// "hd" or "sd" and one letter, or empty.
std::string GuessLinuxDiskName(const disk_info& disk);
void TraceLinuxDeviceName(const std::string& name);

}  // namespace qir
