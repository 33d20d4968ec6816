#pragma once
// Puts the drivers' mounter behind Fdisk::Mount::GetMounter. The library does
// so when it loads; programs linking the archive call it themselves.

namespace FsDrivers {

void InstallDriverMounter() noexcept;

}  // namespace FsDrivers
