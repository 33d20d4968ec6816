#pragma once
// Small pieces the boot-entry models share: reading a "device" line,
// one-argument message texts, traces of component 29 and error records
// with formatted texts.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_config_model.h"
#include "boot/restore_linux/grub_locations.h"
#include "common/error.h"

namespace RestoreAnywhere {

constexpr uint32_t kBootTraceComponent = 29;
constexpr int32_t kBootTraceDebug = 1;
constexpr int32_t kBootTraceOrdinary = 2;
constexpr int32_t kBootTraceWarning = 3;

// A "device" line: exactly two arguments, a GRUB drive (a partition in it
// is ignored) and an EFI hard-drive path "HD(n,start,size,signature)".
bool ParseDeviceCommand(const boost::shared_ptr<Grub::Command>& command, const LocationParser& parser,
                        uint32_t& drive, UefiLocationParameters& parameters);

std::u16string FormatWithArgument(const std::u16string& templ, const std::u16string& argument);
// The 8-bit template widened byte by byte, traced at level 1.
void TraceFormatted(const char* templ, const std::u16string& argument);
// {0} and {1} from 8-bit texts widened byte by byte.
Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const char16_t* templ, const std::string& first,
                                 const char* second);
Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const char16_t* templ, const std::string& first);
// From the last "(" to the last ")" when "(" comes first; else empty.
std::string GetDevicePart(const std::string& text);
// After the last ")" when the text holds "(" and ")"; else the whole text.
std::string GetPathPart(const std::string& text);
// Without the blanks around the text and one pair of like quotes around
// what remains.
std::string Unquoted(const std::string& text);
// Message 3764 at level 2: the menu entry has no RAM disk.
void TraceNoRamDisk(const std::u16string& title);
// Throws the record unchanged.
[[noreturn]] void ThrowError(const Common::Error& error);

}  // namespace RestoreAnywhere
