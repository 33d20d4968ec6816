#pragma once
// A device that overlays staged copies of single sectors on the device it
// stands for: the scheme drivers keep the sectors of a pending change here.
// Reads see the staged sectors, writes to a staged sector change only its
// copy, and WriteStaged puts them all on the device. The device is held
// weakly; once it has gone every request fails.
#include <cstdint>
#include <map>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class SimpleDiskDecorated : public SimpleDisk {
 public:
  // Throws Common::Error 0x100C01 when the device has gone.
  explicit SimpleDiskDecorated(const WeakObject<SimpleDisk>& inner);
  // Own copies of the staged sectors, the same device.
  SimpleDiskDecorated(const SimpleDiskDecorated& other);
  SimpleDiskDecorated& operator=(const SimpleDiskDecorated& other);
  ~SimpleDiskDecorated() override;

  // True while some device of the process holds staged sectors: reads
  // through it then see bytes its storage does not hold yet.
  static bool AnyStaged() noexcept;

  // Read and Write go through the staged sectors, everything between them
  // in one request per gap; other operations pass through unchanged.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The device's, whose sectors the staged ones will become; the view's own
  // once the device has gone.
  SectorOrigin GetOrigin() const noexcept override;
  // Staged sectors in the range become zero copies; the device clears the
  // gaps between them.
  Common::Error ZeroSectors(uint64_t first, uint64_t count) override;

  // Copies one sector of `data` into the sector's staged copy, making one
  // when there is none; the later of two stagings wins.
  void Stage(uint64_t sector, const void* data);
  uint32_t GetStagedCount() const noexcept { return static_cast<uint32_t>(staged_.size()); }
  // Writes the staged sectors in ascending order, consecutive ones in one
  // request, sector 0 last after a write barrier, and ends with a barrier;
  // stops at the first failure. Written sectors are no longer staged; the
  // rest stay for the next call. The first failure, or success.
  Common::Error WriteStaged();

 private:
  Common::Error PassThrough(SimpleDisk& device, DiskOp op, uint64_t first, void* buffer,
                            uint64_t count);
  Common::Error WriteRun(SimpleDisk& device, std::map<uint64_t, AlignedBuffer>::iterator begin,
                         std::map<uint64_t, AlignedBuffer>::iterator end, uint64_t count,
                         std::map<uint64_t, AlignedBuffer>::iterator& written);

  std::map<uint64_t, AlignedBuffer> staged_;
  WeakObject<SimpleDisk> inner_;
};

}  // namespace Fdisk
