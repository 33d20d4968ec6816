#include "engine/schemes/plain_none_aligner_factory.h"

namespace Fdisk {

WiseObject<PSAligner> NoneAlignerFactory::CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                                        const WiseObject<PSAligner>& preset) const {
  WiseObject<PSAligner> inner;
  if (wrapped_) inner = wrapped_->CreateAligner(kind, disk, preset);
  return WiseObject<PSAligner>(new NoneAligner(inner));
}

WiseObject<PSAligner> NoneAlignerFactory::CreateLbaAligner(const SimpleDisk& disk) const {
  return WiseObject<PSAligner>(new SizeAligner(GetSectorsPerMiB(disk)));
}

WiseObject<PSAligner> NoneAlignerFactory::CreateSizeAligner(const SimpleDisk& disk) const {
  return CreateLbaAligner(disk);
}

}  // namespace Fdisk
