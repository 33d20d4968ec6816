#include "engine/platform/platform_computer.h"

#include <atomic>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"

namespace Fdisk {
namespace Platform {
namespace {

std::atomic<Detail::LocalComputerFactory> g_localComputerFactory{nullptr};

// The machine's computer until the device-table reader exists: it answers
// but refuses to read, so nothing is ever taken for an empty machine.
class UnreadableLocalComputer : public Computer {
 public:
  Common::Error Load() override { return NotImplemented(COMMON_LINE_TAG); }
  bool IsRebootRequired() const override { return false; }
  std::u16string GetName() const override { return std::u16string(); }
  Common::Error EnumerateDisks(std::vector<WiseObject<SimpleDisk>>& disks) override {
    disks.clear();
    return NotImplemented(COMMON_LINE_TAG);
  }

 private:
  static Common::Error NotImplemented(uint64_t tag) {
    return Common::Error(tag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }
};

}  // namespace

std::unique_ptr<Computer> CreateLocalComputer() {
  Detail::LocalComputerFactory factory = g_localComputerFactory.load(std::memory_order_acquire);
  if (factory != nullptr) return factory();
  return std::unique_ptr<Computer>(new UnreadableLocalComputer());
}

namespace Detail {
void SetLocalComputerFactory(LocalComputerFactory factory) noexcept {
  g_localComputerFactory.store(factory, std::memory_order_release);
}
}  // namespace Detail

}  // namespace Platform
}  // namespace Fdisk
