#pragma once
// boot-loaders: the GRUB legacy installations on the BIOS disks of the
// view; activate-loader: one of them re-activated onto a partition.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "hostlibs/host/commands.h"

namespace Host {

// The error's text and its reasons', joined.
std::string Chain(const Common::Error& error);
// The Adler-32 of an image's sector 0, the name the plug-in finds a disk by.
uint32_t SectorZeroSum(const std::string& image);

int BootLoaders(Session& session, int argc, char** argv);
int ActivateLoader(Session& session, int argc, char** argv);

}  // namespace Host
