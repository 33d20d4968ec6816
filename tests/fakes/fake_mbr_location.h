#pragma once
// Stand-in for the layout model's MBR location and the scheme framework's alignment policies (Fdisk::MbrLocationImpl's implementation of the layout model and the Fdisk::PSAlignerFactory policies replace it).
//
// FakeMbrLocationImpl is an MBR entry of type 0x07 with the boot flag, the
// logical flag and the hidden mode it was given; FakeAlignerFactory is a policy that makes no aligners.
#include <cstdint>

#include "engine/model/mbr_location_impl.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fakes {

class FakeMbrLocationImpl : public Fdisk::MbrLocationImpl {
 public:
  FakeMbrLocationImpl(bool active, bool logical = false,
                      Fdisk::Mbr::HiddenMode hidden = Fdisk::Mbr::HiddenMode::kNone)
      : MbrLocationImpl(Fdisk::LocationCommonData(), logical ? 1 : 0, 0x07, 0, 0, 0, static_cast<uint32_t>(hidden),
                        active ? 1 : 0, PartitionNumbers{{0, 0, 0}}) {}
};

class FakeAlignerFactory : public Fdisk::PSAlignerFactory {
 public:
  Fdisk::WiseObject<Fdisk::PSAligner> CreateAligner(Fdisk::PS::Type, const Fdisk::SimpleDisk&,
                                                    const Fdisk::WiseObject<Fdisk::PSAligner>&) const override {
    return {};
  }
  Fdisk::WiseObject<Fdisk::PSAligner> CreateLbaAligner(const Fdisk::SimpleDisk&) const override { return {}; }
  Fdisk::WiseObject<Fdisk::PSAligner> CreateSizeAligner(const Fdisk::SimpleDisk&) const override { return {}; }
};

}  // namespace Fakes
