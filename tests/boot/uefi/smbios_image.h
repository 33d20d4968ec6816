#pragma once
// A 1 MiB memory image holding an SMBIOS 2.8 entry point at 0xF0000 and a
// BIOS-information record at 0x80000 whose vendor is `vendor`: what DIR/dev/mem
// shows the vendor test of a machine folder.
#include <cstdint>
#include <fstream>
#include <string>

namespace UefiTest {

inline void WriteSmbiosVendor(const std::string& path, const std::string& vendor) {
  std::string table(0x12, '\0');
  table[1] = 0x12;
  table[4] = 1;
  table += vendor + std::string(2, '\0');
  std::string entry(32, '\0');
  entry.replace(0, 4, "_SM_");
  entry[5] = 0x1F, entry[6] = 2, entry[7] = 8;
  entry.replace(16, 5, "_DMI_");
  entry[22] = char(table.size()), entry[23] = char(table.size() >> 8);
  entry[24] = 0, entry[25] = 0, entry[26] = 0x08;  // the table at 0x80000
  entry[28] = 1;
  entry[30] = 0x28;
  uint8_t sum = 0;
  for (int i = 16; i < 31; ++i) sum = uint8_t(sum + uint8_t(entry[i]));
  entry[21] = char(uint8_t(-sum));
  sum = 0;
  for (int i = 0; i < 0x1F; ++i) sum = uint8_t(sum + uint8_t(entry[i]));
  entry[4] = char(uint8_t(-sum));
  std::string image(0x100000, '\0');
  image.replace(0x80000, table.size(), table);
  image.replace(0xF0000, entry.size(), entry);
  std::ofstream(path, std::ios::binary) << image;
}

}  // namespace UefiTest
