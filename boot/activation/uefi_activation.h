#pragma once
// Putting the maker's boot file on the ESP: in EFI/Quorvel with a boot
// entry made the next boot, or in the firmware's default paths
// (EFI/Boot/bootx64.efi and, when the Windows boot manager is there,
// EFI/Microsoft/Boot/bootmgfw.efi), each replaced file kept as the first
// free boot1..boot99 and the configuration beside it told to give the name
// back. Every file goes under a name of its own first and takes its final
// name once flushed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/uefi/loader_menu.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class ri_file;
class rio_dir;

namespace LoaderActivator {

constexpr uint32_t kUefiConfigurationFailed = 0x5F002B;
constexpr uint32_t kUefiCopyFailed = 0x5F002C;
constexpr uint32_t kUefiInstallFailed = 0x5F0030;
constexpr uint32_t kUefiActivationFailed = 0x5F0025;
constexpr uint32_t kBootVariablesRefusedCode = 0x12F000E;

// An error of `code` whose reason is `reason` when that failed.
Common::Error WrapUefiError(uint64_t tag, uint32_t code, const Common::Error& reason);

// Builds the configuration written beside one boot file (menu, kernel and
// ramdisk locations); the caller's.
using ConfigurationMaker = std::function<Common::Error(boost::shared_ptr<Builder::UefiConfigurationFile>&)>;

// bootx64.efi gives bootx64.xml; 0x5F0001 without a ".".
Common::Error MakeConfigurationFileName(std::u16string& name);

// `name` in `folder` ('\'-joined path `folderPath` from the ESP's root)
// from `boot`, its configuration beside it. An existing file is kept as
// the first free boot1..boot99 and a rename job added; with all 99 taken
// 0x5F0030 and nothing is written.
Common::Error InstallBootFileAs(rio_dir& folder, const std::u16string& folderPath, const std::u16string& name,
                                ri_file& boot, Builder::UefiConfigurationFile& configuration);
// `name` and its configuration in `folder`, an existing pair replaced.
Common::Error InstallBootFile(rio_dir& folder, const std::u16string& name, ri_file& boot,
                              Builder::UefiConfigurationFile& configuration);

Common::Error ActivateInDefaultPaths(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                     const ConfigurationMaker& makeConfiguration);
// EFI/Quorvel/`finalName` (pelmora.efi when empty) and its boot entry.
Common::Error ActivateWithBootEntry(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                    const std::u16string& finalName, const ConfigurationMaker& makeConfiguration);
// Hewlett-Packard machines take the default paths; the others a boot entry,
// falling back to the default paths when the firmware refuses it
// (0x12F000E in the chain). `installedPath` gets the boot file's path
// ('\'-joined from the ESP's root) the firmware starts.
Common::Error InstallUefiBootFile(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                  const std::u16string& finalName, const ConfigurationMaker& makeConfiguration,
                                  std::u16string* installedPath = nullptr);

// A tagged boot entry ("Restore" or "WKLN"), or EFI/Boot/bootx64.xml on the
// computer's ESP.
bool IsUefiLoaderActivated(const boost::shared_ptr<qir::computer_info>& computer);

}  // namespace LoaderActivator
