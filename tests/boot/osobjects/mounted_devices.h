#pragma once
// MountedDevices values as tests write them into a hive: the records a
// value holds and the .reg line hivexregedit merges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "boot/osobjects/win_mount_points.h"
#include "common/guid.h"

namespace MountedDevicesTest {

using Fdisk::WinRegistry::Record;

// 4 bytes of disk signature, 8 of byte offset.
inline Record SignatureRecord(uint32_t signature, uint64_t offset) {
  Record out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(signature >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  return out;
}

inline Record DmioRecord(const char* guidText) {
  Common::Guid guid;
  EXPECT_TRUE(Common::Guid::FromString(guid, guidText));
  uint8_t bytes[16];
  guid.ToBytes(bytes);
  return Fdisk::WinRegistry::MakeDmioRecord(bytes);
}

// One value line of a .reg file.
inline std::string RegValue(const std::string& name, const Record& data) {
  std::string escaped;
  for (char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::ostringstream line;
  line << "\"" << escaped << "\"=hex:";
  for (size_t i = 0; i < data.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", data[i]);
    line << (i ? "," : "") << hex;
  }
  return line.str() + "\n";
}

inline std::string Letter(char letter) { return std::string("\\DosDevices\\") + letter + ":"; }

}  // namespace MountedDevicesTest
