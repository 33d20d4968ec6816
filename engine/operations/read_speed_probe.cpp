#include "engine/operations/read_speed_probe.h"

#include "common/line_tag.h"
#include "common/random.h"
#include "engine/core/base/error.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace {

constexpr uint32_t kBufferBytes = 0x40000;
// The burst ends once more than this many sectors were read, or more than
// kEnoughMs passed, and the clock has moved at all.
constexpr uint64_t kEnoughSectors = 109;
constexpr uint32_t kEnoughMs = 549;

}  // namespace

uint64_t MeasureReadSpeed(SimpleDisk& disk) { return Detail::MeasureReadSpeed(disk, &CurrentTimeMs); }

namespace Detail {

uint64_t MeasureReadSpeed(SimpleDisk& disk, const std::function<uint32_t()>& clockMs) {
  const uint32_t sectorSize = disk.GetSectorSize();
  // A device that lost its geometry has nothing to divide by.
  if (sectorSize == 0)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone, Common::Msg(SectorIo::Messages::kDiskGone));
  AlignedBuffer buffer(kBufferBytes, sectorSize);
  const uint64_t last = disk.GetMaxAbsSector();
  const uint64_t wholeBuffer = kBufferBytes / sectorSize - 1;
  const uint64_t m = last < wholeBuffer ? last : wholeBuffer;
  const uint64_t count = m + 1;
  const uint64_t spread = last - m;

  const uint32_t t0 = clockMs();
  uint64_t total = count;
  for (;;) {
    uint64_t random = 0;
    Common::GetRandomBytes(&random, sizeof(random));
    const uint64_t start = spread != 0 ? random % spread : 0;
    const Common::Error read = disk.IoOp(DiskOp::Read, start, buffer.GetData(), count);
    if (read.Failed()) Error::Throw(read);
    const uint32_t elapsed = clockMs() - t0;
    if (elapsed != 0 && (total > kEnoughSectors || elapsed > kEnoughMs))
      return total * (static_cast<uint64_t>(sectorSize) * 1000) / elapsed;
    total += count;
  }
}

}  // namespace Detail
}  // namespace Fdisk
