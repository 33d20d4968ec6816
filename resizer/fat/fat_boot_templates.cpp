#include <array>
#include <cstring>

#include "resizer/fat/fat_format.h"
#include "resizer/fat/fat_structures.h"

namespace resizer {
namespace fat {

namespace {

using Sector = std::array<uint8_t, kBootSectorBytes>;

constexpr char kMessage[] = "Non-system disk, press any key...";
constexpr char kDefaultLoader[] = "PELMORA SYS";

void Put(Sector& s, uint32_t at, const char* text) { std::memcpy(s.data() + at, text, std::strlen(text)); }

// Real-mode code at `at` that prints the zero-terminated text at `message`
// and reboots on a key: what every template runs when it cannot load its
// loader. Answers the offset after the code.
uint32_t PutPrintAndReboot(Sector& s, uint32_t at, uint32_t message) {
  const uint16_t address = static_cast<uint16_t>(0x7C00 + message);
  const uint8_t code[] = {
      0xFA,                     // cli
      0x31, 0xC0,               // xor ax, ax
      0x8E, 0xD8,               // mov ds, ax
      0x8E, 0xD0,               // mov ss, ax
      0xBC, 0x00, 0x7C,         // mov sp, 0x7C00
      0xFB,                     // sti
      0xBE, uint8_t(address), uint8_t(address >> 8),  // mov si, message
      0xAC,                     // next: lodsb
      0x84, 0xC0,               // test al, al
      0x74, 0x09,               // jz wait
      0xB4, 0x0E,               // mov ah, 0x0E
      0xBB, 0x07, 0x00,         // mov bx, 7
      0xCD, 0x10,               // int 0x10
      0xEB, 0xF2,               // jmp next
      0x31, 0xC0,               // wait: xor ax, ax
      0xCD, 0x16,               // int 0x16
      0xCD, 0x19,               // int 0x19
  };
  std::memcpy(s.data() + at, code, sizeof code);
  return at + static_cast<uint32_t>(sizeof code);
}

void Sign(Sector& s) {
  s[510] = 0x55;
  s[511] = 0xAA;
}

// The sector written for a volume whose boot code is not known: it only
// says that it cannot start anything.
Sector MakeDefault() {
  Sector s{};
  s[0] = 0xE9;
  s[1] = 0xA9;
  s[2] = 0x01;
  Put(s, boot::kOemName, "PELMORA0");
  // The jump lands at 428: print the message at 442, then wait and reboot
  // (the code after the loader name).
  const uint8_t print[] = {0xBE, 0xBA, 0x7D, 0xAC, 0x84, 0xC0, 0x74, 0x34, 0xB4, 0x0E, 0xCD, 0x10, 0xEB, 0xF5};
  std::memcpy(s.data() + 428, print, sizeof print);
  Put(s, 442, kMessage);
  Put(s, boot::kLoaderName78, kDefaultLoader);
  const uint8_t reboot[] = {0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19};
  std::memcpy(s.data() + 488, reboot, sizeof reboot);
  Sign(s);
  return s;
}

// A boot sector of one boot-code kind for the 16-bit (code from 62) or the
// 32-bit layout (code from 90).
Sector MakeKind(bool fat32, uint32_t kind) {
  Sector s{};
  const uint32_t code = fat32 ? boot32::kBootCode : boot16::kBootCode;
  s[0] = 0xEB;
  s[1] = static_cast<uint8_t>(code - 2);
  s[2] = 0x90;
  const char* oem = kind == 4 ? "MSDOS5.0" : kind == 5 ? "PTSDOS70" : kind >= 6 ? "PELMORA0" : "MSWIN4.1";
  Put(s, boot::kOemName, oem);
  // Kinds 6-8 keep the message where their loader name is not; the others
  // after their code.
  const uint32_t message = kind == 6 ? 400 : kind >= 7 ? 442 : 340;
  const uint32_t after = PutPrintAndReboot(s, code, message);
  Put(s, message, kMessage);
  // The names the loaders look for, and what tells the layouts apart.
  switch (kind) {
    case 1:
      Put(s, 300, "IO      SYSMSDOS   SYS");
      if (fat32) Put(s, 322, "WINBOOT SYS");
      break;
    case 3:
      Put(s, 300, "NTLDR      ");
      break;
    case 4:
      Put(s, 300, "BOOTMGR    ");
      break;
    case 5:
      Put(s, boot::kLoaderName6, "PTSDOS  SYS");
      break;
    case 6:
      Put(s, boot::kLoaderName6, kDefaultLoader);
      break;
    case 7:
    case 8:
      Put(s, boot::kLoaderName78, kDefaultLoader);
      break;
    default:
      break;
  }
  // The layout number of the loader's own boot sectors.
  if (kind >= 6) s[after] = static_cast<uint8_t>(kind);
  Sign(s);
  return s;
}

Sector MakeReservedSector(uint32_t which) {
  Sector s{};
  // A sector the boot code chains to: it only returns to the caller.
  s[0] = 0xC3;
  s[1] = static_cast<uint8_t>(which);
  Sign(s);
  return s;
}

struct Templates {
  Sector defaultSector = MakeDefault();
  std::array<Sector, 9> fat16{};
  std::array<Sector, 9> fat32{};
  std::array<Sector, 3> reserved{};
  Templates() {
    for (uint32_t kind = 1; kind <= 8; ++kind) {
      if (kind == 2) continue;
      fat16[kind] = MakeKind(false, kind);
      fat32[kind] = MakeKind(true, kind);
    }
    for (uint32_t i = 0; i < reserved.size(); ++i) reserved[i] = MakeReservedSector(i + 1);
  }
};

const Templates& All() {
  static const Templates templates;
  return templates;
}

}  // namespace

const uint8_t* DefaultBootSector() { return All().defaultSector.data(); }

const uint8_t* BootTemplate(bool fat32, uint32_t kind) {
  if (kind == 0 || kind == 2 || kind > 8) return nullptr;
  return fat32 ? All().fat32[kind].data() : All().fat16[kind].data();
}

const uint8_t* ReservedTemplate(ReservedSector which) {
  return All().reserved[static_cast<uint32_t>(which)].data();
}

}  // namespace fat
}  // namespace resizer
