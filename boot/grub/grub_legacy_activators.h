#pragma once
// Re-installing a found GRUB legacy so that it boots from another volume:
// the kind of installation found is kept, its stages placed again, stage 1
// pointed at them, install locations, configuration path and boot drive
// rewritten. Stages are saved before the MBR, and only what changed.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"
#include "boot/grub/grub_stage_images.h"

namespace qir {

// Throws the 4624 error naming the layout's disk, with the cause as reason.
boost::shared_ptr<GrubActivator> CreateGrubLegacyActivator(const uint8_t* mbr,
                                                           const boost::shared_ptr<GrubLayout>& layout);

void PatchMbrBootDrive(GrubMbrImage& mbr, const boost::shared_ptr<disk_info>& target);
void PatchStageLocationField(GrubStageData& record, uint32_t message, uint8_t* field, uint8_t drive,
                             uint8_t partition);
void PatchStageInstallLocation(GrubStageData& record, uint8_t drive, uint8_t partition, bool keepBarePath);
// The stage file a stage 1.5 of that file-system kind is.
std::string Stage1_5FileName(uint32_t fsType);

}  // namespace qir
