#pragma once
// Small texts the Linux restore writes back into GRUB configurations, fstab
// files and kernel command lines, and the comparisons it makes of them.
#include <string>
#include <vector>

#include "boot/restore_linux/grub_locations.h"

namespace RestoreAnywhere {

class PartitionInfo;

std::string FormatGrubDevice(const GrubLocation& location);
std::string FormatGrubDisk(const GrubLocation& location);
// "/dev/NAME", "UUID=…" or "LABEL=…"; a record whose UUID names nothing and
// that has no label to use falls back to its device.
std::string MakeFstabDeviceSpec(PartitionInfo& record, const std::u16string& label, bool byDevice);
bool IsZeroUuid(const std::string& text);
// The first 15 characters of a random GUID's text; empty when none is made.
std::u16string NewShortId();
std::vector<std::string>& SplitText(const std::string& text, char separator, std::vector<std::string>& out);
bool KernelVersionAtLeast(const std::string& version, const std::string& minimum);
std::u16string FormatWithNarrowArg(const std::u16string& templ, const std::string& argument);
std::string DoubleDashes(const std::string& name);
std::u16string WidenBytes(const char* first, const char* last);

}  // namespace RestoreAnywhere
