#pragma once
// The boot-restore side of the OS-detection layer as a volume move sees it:
// before the move, the boot configuration of every computer of the stage is
// recorded; after it, what the move broke is repaired. The OS-detection
// layer installs the maker of its holders; until it does, asking for a
// holder fails with "The code is not implemented.", so a move never runs
// without its repair.
#include <atomic>
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class StageImpl;
}  // namespace Fdisk

namespace qir {

class BootRestoreHolder {
 public:
  using Maker = std::unique_ptr<BootRestoreHolder> (*)(const Fdisk::WiseObject<Fdisk::StageImpl>& stage);

  virtual ~BootRestoreHolder() = default;

  // Builds the OS-detection workspace of every computer of the stage and
  // hands it to the boot-restore engine. Failures are thrown.
  virtual void RecordBefore() = 0;
  // Builds the workspace of the changed stage and lets the boot-restore
  // engine repair bootability. Failures are thrown.
  virtual void RestoreAfter() = 0;
  // The change made the portion `now` stand in for `before` (a move copies,
  // then deletes): the repair takes them for one partition.
  virtual void PairPortions(const Fdisk::ObjectHandle& now, const Fdisk::ObjectHandle& before) {
    (void)now, (void)before;
  }

  // A new holder that keeps the boot-restore engine and the stage.
  static std::unique_ptr<BootRestoreHolder> Create(const Fdisk::WiseObject<Fdisk::StageImpl>& stage) {
    Maker maker = Slot().load(std::memory_order_acquire);
    if (maker == nullptr)
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented,
                          Common::Msg(Fdisk::Messages::kNotImplemented));
    std::unique_ptr<BootRestoreHolder> holder = maker(stage);
    if (!holder)
      Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError,
                          Common::Msg(Fdisk::Messages::kInternalError));
    return holder;
  }

  // Installs the maker; null removes it.
  static void SetMaker(Maker maker) noexcept { Slot().store(maker, std::memory_order_release); }
  // Installs the maker only where none is installed; true when it did.
  static bool SetMakerIfNone(Maker maker) noexcept {
    Maker none = nullptr;
    return Slot().compare_exchange_strong(none, maker, std::memory_order_acq_rel);
  }
  // Removes the maker only while it is still `maker`; true when it did.
  static bool ClearMakerIf(Maker maker) noexcept {
    return Slot().compare_exchange_strong(maker, nullptr, std::memory_order_acq_rel);
  }

 protected:
  BootRestoreHolder() = default;
  BootRestoreHolder(const BootRestoreHolder&) = delete;
  BootRestoreHolder& operator=(const BootRestoreHolder&) = delete;

 private:
  static std::atomic<Maker>& Slot() noexcept {
    static std::atomic<Maker> slot{nullptr};
    return slot;
  }
};

}  // namespace qir
