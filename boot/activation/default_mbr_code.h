#pragma once
// The system's one MBR boot program: 360 bytes of code, the error texts and
// the head of the disk address packet, an empty loader record and partition
// table, 55 AA. Writers of a first sector take bytes 0..0x1A9 and keep the
// rest from the disk; the loader folder takes all 512 bytes when no earlier
// first sector was kept.
#include <array>
#include <cstddef>
#include <cstdint>

namespace LoaderActivator {

constexpr size_t kDefaultMbrCodeBytes = 0x168;  // the code, before the texts
constexpr size_t kDefaultMbrProgramBytes = 0x1AA;  // code, texts and packet head

// Assembled from boot/activation/asm/default_mbr.asm at build time.
const std::array<uint8_t, 512>& DefaultMbrCode() noexcept;

}  // namespace LoaderActivator
