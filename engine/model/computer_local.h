#pragma once
// The machine the engine runs on: the real computer over the master's
// platform computer, which it watches for changes to the machine's disks.
#include <memory>

#include "engine/model/computer_real_prelude.h"
#include "engine/model/computer_real.h"

namespace Fdisk {

class LocalComputerImpl : public ComputerImplReal {
 public:
  // No disks are read yet. Without a master, or a master without a platform
  // computer, 0x10047F, before any observer is registered.
  explicit LocalComputerImpl(StageImpl& stage);
  ~LocalComputerImpl() override;

  Platform::Computer* GetPlatformComputer() const override;
  Common::Error PlatformIoctl(Platform::IoctlPlatformBase& request) override;
  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

}  // namespace Fdisk
