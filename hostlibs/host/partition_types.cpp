/*
 * Turns the text a user gives for a partition type into an MBR byte or a GPT GUID. The label is
 * checked first, then the alias table, and only a text no alias matches is read as hex or as a
 * GUID. The result counts only when true comes back.
 */
#include "hostlibs/host/partition_types.h"

#include <algorithm>
#include <cstdlib>

namespace Host {

namespace {

// mbr is an int so that -1 stays apart from each possible type byte, 0xFF included.
struct Alias {
  const char* name;
  const char* shortcut;  // sfdisk's one letter; null for none
  int mbr;               // -1: none on dos
  const char* gpt;       // null: none on gpt
};

const Alias kAliases[] = {
    {"linux", "L", 0x83, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"swap", "S", 0x82, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {"extended", "E", 0x05, nullptr},
    {"uefi", "U", 0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"esp", nullptr, 0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"home", "H", -1, "933AC7E1-2EB4-4F13-B844-0E14E2AEF915"},
    {"lvm", "V", 0x8E, "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {"raid", "R", 0xFD, "A19D880F-05FC-4D3B-A006-743F0F84911E"},
};


bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// 8-4-4-4-12 hex digits.
bool IsGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses a missing dash at the four places as well as a stray one elsewhere.
    if (dash != (text[i] == '-')) return false;
    if (!dash && !IsHex(text.substr(i, 1))) return false;
  }
  return true;
}

}  // namespace

// Compares byte ranges itself, so the locale has no say and UTF-8 bytes pass through.
std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool ParsePartitionType(const std::string& label, const std::string& text, PartitionType& type, std::string& why) {
  type = PartitionType();
  const bool dos = label == "dos";
  if (!dos && label != "gpt") {
    why = "a \"" + label + "\" disk has no partition types to set";
    return false;
  }
  for (const Alias& alias : kAliases) {
    // Names match in any case, shortcuts only as written: on a dos disk "E" is the extended type
    // 0x05, while "e" falls through to the hex reading and gives 0x0E.
    if (AsciiLower(text) != alias.name && !(alias.shortcut && text == alias.shortcut)) continue;
    // A matched alias without a form on this label ends the search with its own reason, as "home"
    // does on dos.
    if (dos ? alias.mbr < 0 : alias.gpt == nullptr) {
      why = "type \"" + text + "\" has no form on a " + label + " disk";
      return false;
    }
    if (dos)
      type.mbr = static_cast<uint8_t>(alias.mbr);
    else
      type.gpt = alias.gpt;
    return true;
  }
  if (dos) {
    std::string digits = AsciiLower(text);
    // The text is lower case by now, so "0X83" loses its prefix too; a bare "0x" leaves nothing,
    // which IsHex refuses.
    if (digits.rfind("0x", 0) == 0) digits.erase(0, 2);
    // Two digits at most keep the value within a byte, so the cast drops nothing; "083" is
    // refused.
    if (IsHex(digits) && digits.size() <= 2) {
      type.mbr = static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16));
      if (type.mbr != 0) return true;
      why = "type 0 marks an unused entry";
      return false;
    }
    why = "\"" + text + "\" is no dos type (a hex byte such as 83, or linux, swap, uefi, lvm, raid, extended)";
    return false;
  }
  if (IsGuid(text)) {
    type.gpt = text;
    std::transform(type.gpt.begin(), type.gpt.end(), type.gpt.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    if (type.gpt != "00000000-0000-0000-0000-000000000000") return true;
    why = "the zero GUID marks an unused entry";
    return false;
  }
  why = "\"" + text + "\" is no gpt type (a type GUID, or linux, swap, uefi, home, lvm, raid)";
  return false;
}

}  // namespace Host
