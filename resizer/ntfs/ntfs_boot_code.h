#pragma once
// The boot code of a $Boot: two images, one for a loader named NTLDR and one
// for a loader named BOOTMGR, each a boot sector followed by the loader part
// that names the loader and the root index it is looked up in. The format
// writes the NTLDR one; a growing cluster gives a recognised loader its
// image again, since its boot code depends on the cluster size.
#include <cstdint>

namespace resizer {
namespace ntfs {

enum class BootLoader : uint8_t { kNone = 0, kNtldr = 1, kBootmgr = 2 };

struct BootCodeImage {
  const uint8_t* bytes;
  uint32_t length;
};

constexpr uint32_t kNtldrImageBytes = 3362;
constexpr uint32_t kBootmgrImageBytes = 4037;
// Bytes [11, 0x54) of the boot sector are the volume's parameters; an
// image never replaces them.
constexpr uint32_t kBootParametersStart = 11;
constexpr uint32_t kBootParametersEnd = 0x54;

// kNone: no bytes.
BootCodeImage BootImageOf(BootLoader loader);

// The loader whose image the boot area holds, from its second sector
// (`sectorSize` bytes at `sector1`), when that image fits in
// `bootClusters` clusters of `clusterBytes`. A sector size at or above an
// image's length leaves nothing of the image to compare: no loader.
BootLoader RecognizeBootLoader(const uint8_t* sector1, uint32_t sectorSize, uint32_t clusterBytes,
                               uint32_t bootClusters);

// Replaces bytes [offset, offset + bytes) of a boot area, held at `data`,
// by the loader's image, zeros past its end. At offset 0 the boot sector's
// parameters stay as they are.
void LayBootCode(BootLoader loader, uint64_t offset, uint8_t* data, uint64_t bytes);

}  // namespace ntfs
}  // namespace resizer
