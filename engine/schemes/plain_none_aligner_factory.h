#pragma once
// The policy for partitions that must not be aligned at their beginning: its
// aligners leave the requested start where it is and keep the wrapped
// policy's aligner for the rules that still apply; sizes keep the 1 MiB step.
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fdisk {

class NoneAlignerFactory : public WrappingAlignerFactory {
 public:
  using WrappingAlignerFactory::WrappingAlignerFactory;

  // Always a new NoneAligner, over the wrapped factory's aligner when there
  // is one; the preset is only passed on.
  WiseObject<PSAligner> CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                      const WiseObject<PSAligner>& preset) const override;
  // A SizeAligner of 1 MiB in the disk's sectors.
  WiseObject<PSAligner> CreateLbaAligner(const SimpleDisk& disk) const override;
  WiseObject<PSAligner> CreateSizeAligner(const SimpleDisk& disk) const override;
};

}  // namespace Fdisk
