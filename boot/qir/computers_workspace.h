#pragma once
// The OS-detection workspace over the engine model of one stage, as the
// boot-loader activation walks it. The OS-detection layer installs the
// maker; until it does, asking for a workspace fails with "The code is not
// implemented.", so nothing is activated over a layout nobody looked at.
#include <atomic>
#include <cstdint>
#include <memory>

#include "boot/qir/os_detection.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class Stage;
}  // namespace Fdisk

namespace qir {

class zo2_computers_workspace {
 public:
  using Maker = std::shared_ptr<zo2_computers_workspace> (*)(const Fdisk::WiseObject<Fdisk::Stage>& stage,
                                                             uint32_t flags);

  virtual ~zo2_computers_workspace() = default;

  // The first computer, in the workspace's order, whose selection test
  // answers true; null when none does.
  virtual std::shared_ptr<zo2_computer_info> GetSelectedComputer() = 0;

  // Installs the maker; null removes it.
  static void SetMaker(Maker maker) noexcept { Slot().store(maker, std::memory_order_release); }
  static Maker GetMaker() noexcept { return Slot().load(std::memory_order_acquire); }

 protected:
  zo2_computers_workspace() = default;
  zo2_computers_workspace(const zo2_computers_workspace&) = delete;
  zo2_computers_workspace& operator=(const zo2_computers_workspace&) = delete;

 private:
  static std::atomic<Maker>& Slot() noexcept {
    static std::atomic<Maker> slot{nullptr};
    return slot;
  }
};

// A workspace over the stage's model; the stage stays with the workspace.
inline std::shared_ptr<zo2_computers_workspace> CreateComputersWorkspace(const Fdisk::WiseObject<Fdisk::Stage>& stage,
                                                                         uint32_t flags) {
  const zo2_computers_workspace::Maker maker = zo2_computers_workspace::GetMaker();
  if (maker == nullptr)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  std::shared_ptr<zo2_computers_workspace> workspace = maker(stage, flags);
  if (!workspace)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  return workspace;
}

}  // namespace qir
