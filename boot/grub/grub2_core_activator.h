#pragma once
// Re-activating an embedded GRUB 2 on the partition that now holds GRUB's
// folder: that partition's core.img placed in track 0 (or the GPT BIOS boot
// partition) of its disk, its prefix and install partition pointed at the
// partition, sector 0 pointed at the image and the boot drive set. The
// image is written and made durable before sector 0 names it.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"
#include "boot/grub/grub_files.h"

namespace qir {
namespace Grub2 {

// Where a core image of the disk may be placed: its BIOS boot partition on
// GPT, the gap before the first partition of track 0 otherwise; empty when
// there is none.
SectorRange GetCorePlacement(const boost::shared_ptr<disk_info>& disk);

// `sector` holds 512 bytes; throws the 4647 error naming the layout's disk,
// the cause as its reason.
boost::shared_ptr<GrubActivator> CreateEmbeddedGrubActivator(const uint8_t* sector,
                                                             const boost::shared_ptr<GrubLayout>& layout);

}  // namespace Grub2
}  // namespace qir
