/*
 * Binds an alignment policy to one of its operations, so that code placing extents can ask for an
 * aligner knowing only the disk. Each public factory function pairs the policy with a plain
 * function, and the adapter runs that function on the policy for every request. Growing and
 * shrinking use the same function, so both get the policy's size aligner, while new extents get
 * its LBA aligner.
 */
#include "engine/schemes/ldm/ldm_aligner_factory.h"

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

using Maker = WiseObject<PSAligner> (*)(const PSAlignerFactory&, const SimpleDisk&);

// One adapter class: the three differ only in the policy operation they
// forward to.
class ForwardingAlignerFactory : public AlignerFactory {
 public:
  ForwardingAlignerFactory(const WiseObject<PSAlignerFactory>& policy, Maker maker) : policy_(policy), maker_(maker) {}

  WiseObject<PSAligner> CreateAligner(const SimpleDisk& disk) const override {
    // An empty policy is accepted when the factory is made and is refused only here, before the
    // dereference below.
    if (!policy_) Ldm::ThrowInternal(COMMON_LINE_TAG);
    return maker_(*policy_, disk);
  }

 private:
  WiseObject<PSAlignerFactory> policy_;
  Maker maker_;
};

WiseObject<AlignerFactory> Make(const WiseObject<PSAlignerFactory>& policy, Maker maker) {
  return WiseObject<AlignerFactory>(new ForwardingAlignerFactory(policy, maker));
}

}  // namespace

WiseObject<PSAligner> MakeCreateAligner(const PSAlignerFactory& policy, const SimpleDisk& disk) {
  return policy.CreateLbaAligner(disk);
}

WiseObject<PSAligner> MakeResizeAligner(const PSAlignerFactory& policy, const SimpleDisk& disk) {
  return policy.CreateSizeAligner(disk);
}

WiseObject<AlignerFactory> MakeCreateAlignerFactory(const WiseObject<PSAlignerFactory>& policy) {
  return Make(policy, &MakeCreateAligner);
}

WiseObject<AlignerFactory> MakeGrowAlignerFactory(const WiseObject<PSAlignerFactory>& policy) {
  return Make(policy, &MakeResizeAligner);
}

WiseObject<AlignerFactory> MakeShrinkAlignerFactory(const WiseObject<PSAlignerFactory>& policy) {
  return Make(policy, &MakeResizeAligner);
}

}  // namespace Fdisk
