#include "resizer/ntfs/ntfs_boot_code.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/endian.h"

namespace resizer {
namespace ntfs {

namespace {

constexpr uint8_t kHalt = 0xF4;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kLoadAddress = 0x7C00;
constexpr uint32_t kBootCodeOffset = 0x54;
constexpr uint32_t kBootMessageOffset = 0x70;

// The boot sector's code: the volume carries no loader of its own, so the
// code says so and halts. It sets up its segments and stack, then prints.
const uint8_t kSetUp[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 0x7c00
    0xFB,              // sti
};

// Prints the zero-ended text whose address follows the first byte, then
// halts. The loader part's code after its names is this alone.
const uint8_t kPrintAndHalt[] = {
    0xBE, 0x00, 0x00,  // mov si, message
    0xAC,              // next: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x06,        // jz halt
    0xB4, 0x0E,        // mov ah, 0x0e
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF5,        // jmp next
    0xF4,              // halt: hlt
    0xEB, 0xFD,        // jmp halt
};

// The print code at `at`, for the text at image offset `message`.
uint32_t PutPrintAndHalt(std::vector<uint8_t>& b, uint32_t at, uint32_t message) {
  std::memcpy(&b[at], kPrintAndHalt, sizeof kPrintAndHalt);
  Common::PutLE16(&b[at + 1], static_cast<uint16_t>(kLoadAddress + message));
  return at + static_cast<uint32_t>(sizeof kPrintAndHalt);
}

const char kLoaderMessage[] = "No loader on this volume\r\n";

// A u16 length and the name in UTF-16.
uint32_t PutCountedName(std::vector<uint8_t>& b, uint32_t at, const char* name) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  Common::PutLE16(&b[at], static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) Common::PutLE16(&b[at + 2 + 2 * i], static_cast<uint8_t>(name[i]));
  return at + 2 + 2 * length;
}

// Whatever the loader part leaves over holds hlt: a jump into it stops.
// Every later sector of it starts with the loader's name again, so that
// the second sector of any sector size below the image's length tells the
// loaders apart, and an empty sector is never taken for one.
std::vector<uint8_t> BuildImage(uint32_t length, const char* loader, const char* bootMessage) {
  std::vector<uint8_t> b(length, kHalt);
  std::memset(b.data(), 0, kSectorBytes);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(&b[3], "NTFS    ", 8);
  b[0x15] = 0xF8;
  b[0x24] = 0x80;
  b[0x26] = 0x80;
  std::memcpy(&b[kBootCodeOffset], kSetUp, sizeof kSetUp);
  PutPrintAndHalt(b, kBootCodeOffset + static_cast<uint32_t>(sizeof kSetUp), kBootMessageOffset);
  std::memcpy(&b[kBootMessageOffset], bootMessage, std::strlen(bootMessage) + 1);
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;

  uint32_t at = PutCountedName(b, kSectorBytes, loader);
  at = PutCountedName(b, at, "$I30");
  const uint32_t message = PutPrintAndHalt(b, at, at + static_cast<uint32_t>(sizeof kPrintAndHalt));
  std::memcpy(&b[message], kLoaderMessage, sizeof kLoaderMessage);
  const uint32_t tag = 2 + 2 * static_cast<uint32_t>(std::strlen(loader));
  for (uint32_t sector = 2 * kSectorBytes; sector + tag <= length; sector += kSectorBytes)
    PutCountedName(b, sector, loader);
  return b;
}

const std::vector<uint8_t>& NtldrImage() {
  static const std::vector<uint8_t> image =
      BuildImage(kNtldrImageBytes, "NTLDR", "NTLDR is missing\r\nPress Ctrl+Alt+Del to restart\r\n");
  return image;
}

const std::vector<uint8_t>& BootmgrImage() {
  static const std::vector<uint8_t> image =
      BuildImage(kBootmgrImageBytes, "BOOTMGR", "BOOTMGR is missing\r\nPress Ctrl+Alt+Del to restart\r\n");
  return image;
}

// Bytes of the loader part's first name, with its length.
uint32_t NameBytes(BootLoader loader) { return loader == BootLoader::kNtldr ? 12 : 16; }

}  // namespace

BootCodeImage BootImageOf(BootLoader loader) {
  switch (loader) {
    case BootLoader::kNtldr:
      return {NtldrImage().data(), kNtldrImageBytes};
    case BootLoader::kBootmgr:
      return {BootmgrImage().data(), kBootmgrImageBytes};
    case BootLoader::kNone:
      break;
  }
  return {nullptr, 0};
}

BootLoader RecognizeBootLoader(const uint8_t* sector1, uint32_t sectorSize, uint32_t clusterBytes,
                               uint32_t bootClusters) {
  if (clusterBytes == 0) return BootLoader::kNone;
  for (BootLoader loader : {BootLoader::kNtldr, BootLoader::kBootmgr}) {
    const BootCodeImage image = BootImageOf(loader);
    const uint32_t compared = NameBytes(loader);
    const bool fits = (image.length - 1) / clusterBytes < bootClusters;
    if (!fits || sectorSize >= image.length || compared > image.length - sectorSize || compared > sectorSize)
      continue;
    if (std::memcmp(sector1, image.bytes + sectorSize, compared) == 0) return loader;
  }
  return BootLoader::kNone;
}

void LayBootCode(BootLoader loader, uint64_t offset, uint8_t* data, uint64_t bytes) {
  const BootCodeImage image = BootImageOf(loader);
  uint8_t parameters[kBootParametersEnd - kBootParametersStart];
  const bool first = offset == 0 && bytes >= kBootParametersEnd;
  if (first) std::memcpy(parameters, data + kBootParametersStart, sizeof parameters);
  uint64_t copied = 0;
  if (offset < image.length) {
    copied = std::min<uint64_t>(image.length - offset, bytes);
    std::memcpy(data, image.bytes + offset, copied);
  }
  std::memset(data + copied, 0, bytes - copied);
  if (first) std::memcpy(data + kBootParametersStart, parameters, sizeof parameters);
}

}  // namespace ntfs
}  // namespace resizer
