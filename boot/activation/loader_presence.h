#pragma once
// Whether the maker's loader is installed on a computer, as the loader
// directory of its first BIOS disk shows it. Mode 0 asks for the loader
// itself, modes 1 and 2 for its menu programs; any other mode is false.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_directory.h"
#include "boot/workspace/workspace_model.h"

namespace LoaderActivator {

// The answer over an opened loader directory; false when it did not open.
bool IsLoaderPresentIn(LoaderDirImpl& dir, int32_t mode);

// A machine that boots through UEFI (`uefi`) has the loader when its
// system partition or its boot entries hold it, whatever the mode in 0..2.
bool IsLoaderPresent(const boost::shared_ptr<qir::computer_info>& computer, int32_t mode, bool uefi = false,
                     const BiosDiskLookup& lookup = DiskByBiosNumber);

}  // namespace LoaderActivator
