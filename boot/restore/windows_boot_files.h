#pragma once
// Where a restored Windows system's boot files come from: the installation
// the system partition was made from, found among the current layout's
// systems, and its Boot\PCAT or Boot\EFI directory below the system root.
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "boot/qir/os_detection.h"
#include "boot/restore/boot_restore.h"
#include "boot/restore/esp_fixer_base.h"
#include "common/file.h"

namespace qir {

constexpr uint32_t kBiosBootFiles = 0;  // Boot\PCAT
constexpr uint32_t kUefiBootFiles = 1;  // Boot\EFI

// The directory with the mounted root it lies in; the directory goes first.
struct WindowsBootFiles {
  EspRoot root;
  std::unique_ptr<ri_dir> directory;
};

// The first Windows system of the partition's computer whose system
// partition is `partition`; systems that are themselves copies are passed.
bool FindWindowsOsOnPartition(const boot_restore_impl& restorer, const boost::shared_ptr<partition_info>& partition,
                              boost::shared_ptr<os_info>& system);
// The boot files of the installation `partition` was made from.
bool FindWindowsBootFilesDirectory(const boot_restore_impl& restorer,
                                   const boost::shared_ptr<partition_info>& partition, uint32_t layout,
                                   WindowsBootFiles& files);
// Each '\' or '/' separated component opened below `from`; null when one
// is missing.
std::unique_ptr<ri_dir> OpenDirectoryBelow(i_dir& from, const std::u16string& path);
// The child directory, made first when it is missing (the making's own
// answer is not looked at); null when it still cannot be opened.
std::unique_ptr<rio_dir> OpenOrCreateDirectory(rio_dir& parent, const char16_t* name);
// The file when it is there and opens without error.
std::unique_ptr<ri_file> OpenExistingFile(i_dir& directory, const char16_t* name);
// A record of `code` whose reason is `reason`.
Common::Error RepairError(uint64_t lineTag, uint32_t code, const Common::Error& reason = Common::Error());

}  // namespace qir
