#pragma once
// One device reference of a restored system's boot configuration at a
// time made to name the partition that now holds its data: a GRUB device
// location, or the root= and resume= options of a boot entry's kernel line.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/grub_locations.h"

namespace qir {
class partition_info;
}

namespace RestoreAnywhere {

class BootEntry;
class LinuxBoot;
class OSMetaProvider;
class PartitionMapping;

// What the kernels of the configuration showed so far.
struct KernelOptionContext {
  // A kernel older than 2.6.18, or of no readable version, came before.
  bool oldKernelSeen = false;
  boost::shared_ptr<OSMetaProvider> meta;
};

constexpr uint32_t kKernelRootOption = 0;
constexpr uint32_t kKernelResumeOption = 1;

enum class ConfigurationLocation { kSplashImage, kGfxmenu };

bool IsEmptyLocation(const GrubLocation& location);
// UEFI locations meet through an identifier they share; the replaced flag
// takes no part.
bool LocationsEqual(const GrubLocation& a, const GrubLocation& b);

// `out` holds the empty location on entry; it stays or becomes empty when
// there is nothing to change. `bootPartition` holds the configuration;
// with `currentDiskForm` a BIOS result is written as (,N).
void MapGrubLocation(const GrubLocation& old, GrubLocation& out, const PartitionMapping& mapping,
                     const qir::partition_info& bootPartition, bool currentDiskForm);

// Maps a configuration-wide location (not the empty one) and stores it
// when it changed.
void RemapConfigurationLocation(const GrubLocation& current, const PartitionMapping& mapping, LinuxBoot& boot,
                                const qir::partition_info& bootPartition, ConfigurationLocation which);

// root= (kKernelRootOption) or resume= (kKernelResumeOption) of the entry;
// `resumeChanged` is set when resume= was rewritten. A label is written
// only when the partition's file system carries it now; without one an old
// kernel gets the device path.
void RewriteKernelDeviceOption(BootEntry& entry, const PartitionMapping& mapping, uint32_t option,
                               const std::u16string& diskName, bool& resumeChanged,
                               const KernelOptionContext& context);

}  // namespace RestoreAnywhere
