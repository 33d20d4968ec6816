#pragma once
// Partition types as a user names them: a dos type byte in hex ("83",
// "0x83"), a GPT type GUID, or one of sfdisk's aliases and shortcuts
// (linux/L, swap/S, extended/E, uefi/esp/U, home/H, lvm/V, raid/R).
#include <cstdint>
#include <string>

namespace Host {

// The text with A to Z as a to z, other bytes unchanged.
std::string AsciiLower(std::string text);

struct PartitionType {
  uint8_t mbr = 0;   // dos tables
  std::string gpt;   // gpt tables: the type GUID, upper case
};

// `label` is the disk's ("dos", "gpt"); false with the reason (naming the
// text) when the type does not read or has no form on that label.
bool ParsePartitionType(const std::string& label, const std::string& text, PartitionType& type, std::string& why);

// A dos type byte the engine keeps for itself: the extended container's.
bool IsExtendedType(uint8_t type);

}  // namespace Host
