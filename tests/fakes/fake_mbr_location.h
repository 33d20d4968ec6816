#pragma once
// Stand-in for the layout model's MBR location and the scheme framework's alignment policies (Fdisk::MbrLocationImpl's implementation of the layout model and the Fdisk::PSAlignerFactory policies replace it).
//
// FakeMbrLocationImpl answers the boot flag, the logical flag and the hidden
// mode it was given; FakeAlignerFactory is a policy with nothing in it.
#include <list>
#include <memory>

#include "engine/model/mbr_location_impl.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fakes {

class FakeMbrLocationImpl : public Fdisk::MbrLocationImpl {
 public:
  FakeMbrLocationImpl(bool active, bool logical = false,
                      Fdisk::Mbr::HiddenMode hidden = Fdisk::Mbr::HiddenMode::kNone)
      : active_(active), logical_(logical), hidden_(hidden) {}

  bool IsActive() const override { return active_; }
  bool IsLogical() const override { return logical_; }
  Fdisk::Mbr::HiddenMode GetHiddenMode() const override { return hidden_; }
  std::list<Fdisk::LocationCommonData> GetCommonData() const override { return {}; }
  std::unique_ptr<Fdisk::LocationImpl> Clone() const override {
    return std::unique_ptr<Fdisk::LocationImpl>(new FakeMbrLocationImpl(active_, logical_, hidden_));
  }

 private:
  bool active_;
  bool logical_;
  Fdisk::Mbr::HiddenMode hidden_;
};

class FakeAlignerFactory : public Fdisk::PSAlignerFactory {};

}  // namespace Fakes
