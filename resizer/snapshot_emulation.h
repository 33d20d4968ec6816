#pragma once
// The snapshot a resize or a clone works from when the platform makes none:
// the plain volume itself, read in place and never written. It answers the
// snapshot-only requests as a volume that never changes and offers none of
// them; the resizer completes the rest.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/partition_information.h"
#include "resizer/framework/errors.h"

namespace resizer {

class SnapshotEmulation : public Fdisk::SnapshotVolume {
 public:
  // Sector I/O goes to `volume`; a volume that has gone answers 0x100C01.
  explicit SnapshotEmulation(const Fdisk::WeakObject<Fdisk::SimpleDisk>& volume) : volume_(volume) {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> held = volume_.Lock();
    if (held) SetGeometry(held->GetSectorSize(), held->GetMaxAbsSector(), *held->GetMaxLocus());
  }
  // The region `Size` sectors long at `Start` of `Drive`; the drive stays
  // the caller's and must outlive the emulation.
  explicit SnapshotEmulation(const PartitionInformation& region) : drive_(region.Drive), start_(region.Start) {
    if (drive_ != nullptr) SetGeometry(drive_->GetSectorSize(), region.Size - 1, *drive_->GetMaxLocus());
  }
  ~SnapshotEmulation() override { std::free(buffer_); }
  SnapshotEmulation(const SnapshotEmulation&) = delete;
  SnapshotEmulation& operator=(const SnapshotEmulation&) = delete;

  // Only reads reach the volume; a read without buffer only says that the
  // range will not be read, which a plain volume need not know.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read) ThrowInternal(COMMON_LINE_TAG, "Internal error: only read is supported");
    if (buffer == nullptr) return Common::NoError;
    if (drive_ != nullptr) return drive_->IoOp(op, start_ + first, buffer, count);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> held = volume_.Lock();
    if (!held) return Common::Error(COMMON_LINE_TAG, kWeakPtrExpired, Common::Msg(kMsgWeakPtrExpired));
    return held->IoOp(op, start_ + first, buffer, count);
  }
  uint32_t IoOpAsync(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read) ThrowInternal(COMMON_LINE_TAG, "Internal error: only read is supported");
    if (buffer == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: bitmap clear must be synchronious");
    if (drive_ != nullptr) return drive_->IoOpAsync(op, start_ + first, buffer, count);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> held = volume_.Lock();
    return held ? held->IoOpAsync(op, start_ + first, buffer, count) : 0;
  }

  Common::Error Control(uint32_t) override { return Common::NoError; }
  Common::Error SetCopyMap(uint32_t, uint32_t, uint64_t, const uint8_t*) override { return Common::NoError; }
  Common::Error GetPendingSector(SnapshotVolume*& volume, uint64_t& sector) override {
    volume = nullptr;
    sector = ~0ull;
    return Common::NoError;
  }
  Common::Error GetStateStamp(uint64_t& stamp) override {
    stamp = 0;
    return Common::NoError;
  }
  bool IsStateTracked() override { return true; }
  uint32_t GetPreferredGroupSize() override { return 1; }
  // Frees the buffer handed out before; size 0 hands out none.
  Common::Error AllocateBuffer(uint8_t*& buffer, uint32_t size) override {
    std::free(buffer_);
    buffer_ = nullptr;
    buffer = nullptr;
    if (size == 0) return Common::NoError;
    const uint32_t sectorSize = GetSectorSize();
    size_t alignment = sectorSize < sizeof(void*) ? sizeof(void*) : sectorSize;
    if (posix_memalign(&buffer_, alignment, size) != 0) {
      buffer_ = nullptr;
      throw NotEnoughMemory(COMMON_LINE_TAG);
    }
    buffer = static_cast<uint8_t*>(buffer_);
    return Common::NoError;
  }
  Common::Error CreateSnapshot(const uint64_t*& list, uint32_t& count) override {
    list = nullptr;
    count = 0;
    return Common::NoError;
  }
  uint64_t GetBackupValue() override { return 0; }
  uintptr_t GetSnapshotSetKey() override { return reinterpret_cast<uintptr_t>(this); }
  bool CanShareSnapshot(SnapshotVolume&) override { return false; }

  uint64_t GetCreationTime() override { return 0; }
  SnapshotVolume* GetSnapshotDisk() override { return this; }
  uint32_t GetSnapshotKind() override { return 0; }
  Common::Error SetSnapshotHandle(uint64_t) override { return Refusal(COMMON_LINE_TAG, 0x102002, 3247); }
  uint64_t GetSnapshotHandle() override { return 0; }
  Common::Error SetVssParameters(uint32_t, uint32_t) override { return Refusal(COMMON_LINE_TAG, 0x10200B, 3249); }
  Common::Error GetInternalPath(std::u16string&) override { return Refusal(COMMON_LINE_TAG, 0x10200E, 3242); }
  uint32_t GetProviderState() override { return 0; }
  Common::Error OptimizeForExt(uint64_t) override { return Refusal(COMMON_LINE_TAG, 0x10200A, 3235); }
  uint64_t GetTrackingGeneration() override { return 0; }
  Common::Error GetChangedBlocks(std::vector<Fdisk::Platform::DiskRange>&) override {
    return Refusal(COMMON_LINE_TAG, 0x10200C, 3234);
  }
  Common::Error GetVolumeList(std::list<std::u16string>&) override { return Refusal(COMMON_LINE_TAG, 0x102010, 3243); }

 private:
  static constexpr uint32_t kWeakPtrExpired = 0x100C01;
  static constexpr uint32_t kMsgWeakPtrExpired = 2433;

  static Common::Error Refusal(uint64_t tag, uint32_t code, uint32_t message) {
    return Common::Error(tag, code, Common::Msg(message));
  }

  Fdisk::WeakObject<Fdisk::SimpleDisk> volume_;
  Fdisk::SimpleDisk* drive_ = nullptr;
  uint64_t start_ = 0;
  void* buffer_ = nullptr;
};

}  // namespace resizer
