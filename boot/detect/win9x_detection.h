#pragma once
// Windows 95, 98 and Millennium Edition: the DOS loader file of the boot
// partition tells the version, the INI-style file beside it the Windows
// directory, whose drive letter names the system partition.
#include <cstdint>
#include <string>

class i_dir;

namespace qir {

// The "WinDir" value of the "[Paths]" section; false when there is none or
// it is empty. Stops at the section after "[Paths]".
bool FindWin9xWindowsDirectory(const uint8_t* text, uint32_t size, std::string& windowsDirectory);
// 11, 9, 8 or 5 from the loader file's content.
uint32_t GetWin9xOsType(i_dir& root, const char16_t* loaderName);

}  // namespace qir
