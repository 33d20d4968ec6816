#pragma once
// GRUB 2's names of md arrays and device-mapper volumes, to and from the
// Linux device names (md0, mapper/vg-root): "(md/0)" and "(lvm/vg-root)"
// for the newest core images, "(md0)" and "(vg-root)" for the older ones;
// and the partition a GRUB 2 path's device names.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"
#include "boot/workspace/workspace_model.h"

namespace qir {
namespace Grub2 {

std::string FormatDeviceName(const std::string& disk, const std::string& partition);
std::string MakeLvmDeviceName(const std::string& name);
std::string MakeMdDeviceName(uint32_t number);
// Empty when the flags translate no such name.
std::string LinuxToGrubDeviceName(const std::string& linuxName, uint32_t flags);
// False leaves `name` as it was.
bool GetGrubDeviceName(const partition_info& partition, std::string& name, uint32_t flags);
std::string GrubToLinuxDeviceName(const std::string& grub);
// Empty when the path's device names no partition the layout knows.
boost::shared_ptr<partition_info> FindPartitionByGrubPath(const std::string& path, const GrubLayout& layout);

}  // namespace Grub2
}  // namespace qir
