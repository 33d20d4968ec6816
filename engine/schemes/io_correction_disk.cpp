#include "engine/schemes/io_correction_disk.h"

#include <cstdio>
#include <cstring>

#include "common/adler32.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace IoCorrection {

namespace {

constexpr uint32_t kMbrSignatureOffset = 510;
constexpr uint16_t kMbrSignature = 0xAA55;
constexpr uint32_t kFirstEntryOffset = 446;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEntryTypeOffset = 4;
constexpr uint8_t kSectorOneType = 0x55;
constexpr uint8_t kShiftedType = 0x54;

}  // namespace

SimpleDiskIOCorrection::SimpleDiskIOCorrection(std::unique_ptr<SimpleDisk> inner, uint32_t mode)
    : inner_(std::move(inner)), mode_(mode) {
  if (!inner_)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, Common::Msg(SectorIo::Messages::kDiskNotFound));
  const Locus* locus = inner_->GetMaxLocus();
  SetGeometry(inner_->GetSectorSize(), inner_->GetMaxAbsSector(), locus != nullptr ? *locus : maxLocus_);
}

Common::Error SimpleDiskIOCorrection::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (mode_ != SectorOne || first != 0 || count == 0) return inner_->IoOp(op, first, buffer, count);
  Common::Error error = inner_->IoOp(op, 1, buffer, 1);
  if (error.Failed()) return error;
  uint8_t* rest = buffer != nullptr ? static_cast<uint8_t*>(buffer) + GetSectorSize() : nullptr;
  return inner_->IoOp(op, 1, rest, count - 1);
}

Common::Error SimpleDiskIOCorrection::ZeroSectors(uint64_t first, uint64_t count) {
  if (mode_ != SectorOne || first != 0 || count == 0) return inner_->ZeroSectors(first, count);
  return inner_->ZeroSectors(1, count == 1 ? 1 : count - 1);
}

namespace {

// Sector 0 into `sector`; false when it cannot be had. Sectors too short
// for an MBR are refused here, before any byte beyond them is looked at.
bool ReadSectorZero(SimpleDisk& disk, AlignedBuffer& sector, uint32_t minimumSize) {
  const uint32_t sectorSize = disk.GetSectorSize();
  if (sectorSize == 0 || sectorSize < minimumSize) return false;
  sector.Allocate(sectorSize, sectorSize);
  return !disk.IoOp(DiskOp::Read, 0, sector.GetData(), 1).Failed();
}

}  // namespace

OverlayKind DetectOverlay(const WeakObject<SimpleDisk>& disk) {
  const WiseObject<SimpleDisk> device = disk.Lock();
  if (!device)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone, Common::Msg(SectorIo::Messages::kDiskGone));
  AlignedBuffer sector;
  if (!ReadSectorZero(*device, sector, kMbrSignatureOffset + 2)) return NoOverlay;
  const uint8_t* bytes = sector.GetData();
  if (Common::GetLE16(bytes + kMbrSignatureOffset) != kMbrSignature) return NoOverlay;
  for (uint32_t entry = 0; entry < 4; ++entry) {
    const uint8_t type = bytes[kFirstEntryOffset + entry * kEntrySize + kEntryTypeOffset];
    if (type == kShiftedType) return ShiftedOverlay;
    if (type == kSectorOneType) return SectorOne;
  }
  return NoOverlay;
}

}  // namespace IoCorrection

uint32_t GetFirstSectorChecksum(SimpleDisk* disk) {
  if (disk == nullptr) return 0;
  AlignedBuffer sector;
  if (!IoCorrection::ReadSectorZero(*disk, sector, 1)) return 0;
  return Common::Adler32(sector.GetData(), disk->GetSectorSize());
}

uint32_t GetWholeDiskMinor(uint32_t major, uint32_t minor) noexcept {
  switch (major) {
    case 3:
    case 22:
      return minor & ~0x3Fu;
    case 8:
      return minor & ~0x0Fu;
    default:
      return minor;
  }
}

namespace Detail {

std::string FormatDebugText(const char* format, va_list args) {
  char text[1024] = {};
  if (format != nullptr) std::vsnprintf(text, sizeof text, format, args);
  text[sizeof text - 1] = '\0';
  return text;
}

}  // namespace Detail

void TraceDebugFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Detail::FormatDebugText(format, args);
  va_end(args);
  Common::TraceA(Log::kDebugLevel, Log::kEngineComponent, 0, text.c_str());
}

}  // namespace Fdisk
