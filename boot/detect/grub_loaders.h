#pragma once
// Which GRUB loader a disk or an EFI system partition holds, as much as the
// detection needs: the loader's kind and the partition and path of its
// configuration. A GRUB legacy stage 1 is read through its stages, a GRUB 2
// boot sector through its embedded core image.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub_config.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_loader.h"
#include "boot/grub/uefi_loader_detection.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;

namespace qir {

// Empty when no loader is found; with an error output a failure is put
// there (as the reason of a 4607 error), without one nothing is reported.
boost::shared_ptr<GrubLoader> DetectGrubLoader(const boost::shared_ptr<GrubLayout>& layout, Common::Error* error);
boost::shared_ptr<GrubLoader> DetectGrubLoader(const GrubLayout& layout, Common::Error* error);
// Empty when no loader is found or it cannot be activated; the failure goes
// to the trace.
boost::shared_ptr<GrubActivator> DetectGrubActivator(const boost::shared_ptr<GrubLayout>& layout);
boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const GrubLayout& layout,
                                                   const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                                                   Common::Error* error);

}  // namespace qir
