#pragma once
// Disks prepared by a drive-overlay program keep their real partition table
// in sector 1 and mark sector 0 with an MBR entry of type 0x55 (or 0x54 for
// the shifted kind). The correction disk serves sector 0 from sector 1, so
// the scheme drivers above read the real table without knowing about the
// overlay. Beside it the small helpers the platform disk code uses: the
// first-sector checksum that matches disks with the BIOS drive order, the
// whole-disk minor number of a Linux partition device and the formatted
// debug trace.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace IoCorrection {

enum OverlayKind : uint32_t {
  NoOverlay = 0,
  // An entry of type 0x55: the table lives in sector 1.
  SectorOne = 1,
  // An entry of type 0x54: reported, never corrected.
  ShiftedOverlay = 2,
};

class SimpleDiskIOCorrection : public SimpleDisk {
 public:
  // Takes the inner disk over and reports its size and geometry unchanged.
  // An empty inner disk throws Fdisk::Error 0x101C0C.
  SimpleDiskIOCorrection(std::unique_ptr<SimpleDisk> inner, uint32_t mode);
  ~SimpleDiskIOCorrection() override = default;
  SimpleDiskIOCorrection(const SimpleDiskIOCorrection&) = delete;
  SimpleDiskIOCorrection& operator=(const SimpleDiskIOCorrection&) = delete;

  // In mode SectorOne a request that starts at sector 0 reads or writes
  // sector 1 in its place, then the rest of the request from sector 1 on:
  // sectors 0..n-1 are inner sectors 1, 1, 2, ..., n-1. The inner sector 0
  // is never touched. Other requests, and every request in other modes, go
  // to the inner disk unchanged.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The same mapping: sector 0 clears inner sector 1.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;
  // The inner disk's: past sector 0 the sectors are its own.
  SectorOrigin GetOrigin() const noexcept override { return inner_->GetOrigin(); }

  uint32_t GetMode() const noexcept { return mode_; }
  SimpleDisk& GetInner() const noexcept { return *inner_; }

 private:
  std::unique_ptr<SimpleDisk> inner_;
  uint32_t mode_;
};

// The overlay kind sector 0 announces: the first MBR entry of type 0x54 or
// 0x55 decides. A failed read, a sector without the 0xAA55 mark or one too
// short to hold a table is NoOverlay. An empty or expired disk throws
// Fdisk::Error 0x100C02.
OverlayKind DetectOverlay(const WeakObject<SimpleDisk>& disk);

}  // namespace IoCorrection

// The Adler-32 of the whole of sector 0; 0 for a null disk or a failed read.
uint32_t GetFirstSectorChecksum(SimpleDisk* disk);

// The minor number of the whole disk a partition device of this major and
// minor number belongs to (IDE: 64 minors per disk, SCSI: 16); other majors
// keep their minor.
uint32_t GetWholeDiskMinor(uint32_t major, uint32_t minor) noexcept;

// printf-style text, cut to 1023 characters, traced at the debug level as
// the engine's component.
void TraceDebugFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace Detail {
// The text TraceDebugFormat sends.
std::string FormatDebugText(const char* format, va_list args);
}  // namespace Detail

}  // namespace Fdisk
