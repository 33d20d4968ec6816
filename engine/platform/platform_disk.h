#pragma once
// A disk as the platform sees it: its properties, its sector device and the
// few commands the model forwards to it. Every hook answers success and
// "no" unless a platform disk kind gives it a meaning. A missing disk
// stands for a disk that is absent; it is never online.
#include <cstdint>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Platform {

namespace Codes {
constexpr uint32_t kMissingDiskOnline = 0x10C004;
}  // namespace Codes
namespace Messages {
constexpr uint32_t kMissingDiskOnline = 3211;
}  // namespace Messages

class Disk : public PropertyObjectImpl {
 public:
  // Every disk gets a new process-wide id; ranges and the model name the
  // disk by it.
  Disk() noexcept : id_(NewInternalID()) {}
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  ~Disk() override = default;

  InternalID GetId() const noexcept { return id_; }

  // True once the disk's device can no longer be found.
  virtual bool IsRemoved() const { return false; }
  virtual bool IsOnline() const { return true; }
  virtual Common::Error SetOnline(bool online) { return Common::Error(); }
  virtual bool QueryPlatformFlag() const { return false; }
  virtual bool HasPlatformMark() const { return false; }
  virtual WeakObject<SimpleDisk> GetSimpleDisk() = 0;
  // Called on the model disk's first lock and its last unlock.
  virtual Common::Error Lock() { return Common::Error(); }
  virtual Common::Error Unlock() { return Common::Error(); }
  // Asks the system to re-read the partition table.
  virtual Common::Error Reread() { return Common::Error(); }
  virtual Common::Error RunPlatformCommand() { return Common::Error(); }

  // The platform disk's own names for the same hooks.
  virtual bool IsPresent() const { return IsOnline(); }
  virtual uint32_t QueryFlag() const { return 0; }
  virtual uint32_t QueryOption() const { return 0; }
  virtual Common::Error BeginUse() { return Lock(); }
  virtual Common::Error EndUse() { return Unlock(); }
  virtual Common::Error RereadPartitionTable() { return Reread(); }
  virtual Common::Error Synchronize() { return Common::Error(); }
  // A medium that holds one partition at most (none of the platform's disks).
  virtual bool IsSinglePartitionMedium() const { return false; }

 private:
  InternalID id_;
};

class MissingDisk : public Disk {
 public:
  MissingDisk() : simpleDisk_(SimpleDiskRestricted::Create().release()) {}

  bool IsOnline() const override { return false; }
  Common::Error SetOnline(bool online) override {
    return Common::Error(COMMON_LINE_TAG, Codes::kMissingDiskOnline, Common::Msg(Messages::kMissingDiskOnline));
  }
  // A device without a target: no sectors, and every request succeeds
  // without touching its buffer.
  WeakObject<SimpleDisk> GetSimpleDisk() override { return simpleDisk_; }

 private:
  WiseObject<SimpleDisk> simpleDisk_;
};

}  // namespace Platform
}  // namespace Fdisk
