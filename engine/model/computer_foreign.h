#pragma once
// A computer other than the one the engine runs on, described by its own
// platform computer, and its copy on a virtual stage. The copy behaves as
// every virtual computer does: nothing it does reaches the described disks.
#include <memory>
#include <string>

#include "engine/model/computer_real_prelude.h"
#include "engine/model/computer_real.h"
#include "engine/model/computer_virtual.h"

namespace Fdisk {

class ForeignComputerImplReal : public ComputerImplReal {
 public:
  // The computer shares the platform computer with whoever else holds it;
  // an empty one is refused with 0x100404.
  ForeignComputerImplReal(StageImpl& stage, const WiseObject<Platform::Computer>& platform);
  ~ForeignComputerImplReal() override;

  Platform::Computer* GetPlatformComputer() const override;
  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;
  std::u16string GetName() const override { return name_; }

  // Refresh without progress; failures are thrown.
  void Reload() { Refresh(nullptr); }
  void RefreshNoProgress() { Reload(); }

 private:
  class PlatformObserver : public Platform::ComputerObserver {
   public:
    explicit PlatformObserver(ForeignComputerImplReal& owner) : owner_(owner) {}
    void OnChanged() override { owner_.NotifyChanged(); }

   private:
    ForeignComputerImplReal& owner_;
  };

  WiseObject<Platform::Computer> platform_;
  std::u16string name_;
  PlatformObserver platformObserver_;
};

class ForeignComputerImplVirtual : public ComputerImplVirtual {
 public:
  ForeignComputerImplVirtual(const ComputerImpl& source, StageImpl& target);

  std::unique_ptr<ComputerImpl> CreateVirtual(StageImpl& target) const override;
};

}  // namespace Fdisk
