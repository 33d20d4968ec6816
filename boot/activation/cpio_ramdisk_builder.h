#pragma once
// The ramdisk builder the host installs with: the ramdisk is copied as it
// is and an uncompressed "newc" cpio archive holding the added files (and
// their folders) follows it, four-byte aligned. A Linux initial ramdisk
// may be any run of such archives, compressed or not, the later entries
// winning; so the ramdisk's own compression never needs undoing.
#include <string>
#include <utility>
#include <vector>

#include "boot/activation/ramdisk_files.h"

namespace LoaderActivator {

class CpioRamdiskBuilder : public RamdiskBuilder {
 public:
  // Raises nothing: a file of 4 GiB or more gives 0x5F000D, a path with an
  // empty, "." or ".." part or none left 0x5F0006, a short or failed read
  // the file's error, a refused write the output's.
  Common::Error Append(o_file& output, si_file& ramdisk,
                       const std::vector<std::pair<si_file*, std::string>>& files) override;
};

// `path` with its leading '/'s taken off, as the archive names it; empty
// when a part of it is empty, "." or "..".
std::string CpioMemberName(const std::string& path);

}  // namespace LoaderActivator
