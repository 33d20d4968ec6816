// The alignment policy of an MBR layout and the aligner calls that placement
// goes through.
#include "common/line_tag.h"
#include "engine/schemes/mbr_partitions.h"

namespace Fdisk {
namespace Mbr {

WiseObject<PSAligner> Partitions::GetAligner(const WiseObject<PSAlignerFactory>& factory) const {
  const WiseObject<SimpleDisk> disk(disk_);
  return factory->CreateAligner(PS::Type::kMbr, *disk, WiseObject<PSAligner>());
}

WiseObject<PSAligner> Partitions::GetAligner(const WiseObject<PSAlignerFactory>& factory,
                                             const WiseObject<PSAlignerFactory>& other) const {
  const WiseObject<PSAligner> preset = other ? GetAligner(other) : preset_;
  const WiseObject<SimpleDisk> disk(disk_);
  return factory->CreateAligner(PS::Type::kMbr, *disk, preset);
}

WiseObject<PSAlignerFactory> Partitions::DetectFactory(SectorRange) const { return WiseObject<PSAlignerFactory>(); }

void Partitions::DetectAlignment() { preset_ = WiseObject<PSAligner>(); }

bool Partitions::IsGapUnusable(SectorRange) const { return false; }

bool Partitions::AlignForEbr(const WiseObject<PSAlignerFactory>& factory, SectorRange request,
                             SectorRange& result) const {
  const SectorRange bounds = GetCreationBounds(request.begin);
  if (bounds.IsEmpty()) return false;
  const SectorRange aligned = GetAligner(factory, WiseObject<PSAlignerFactory>())->AlignWithHeader(bounds, request);
  if (aligned.IsEmpty()) return false;
  result = aligned;
  return true;
}

bool Partitions::AlignAfter(const WiseObject<PSAlignerFactory>& factory, SectorRange& request, bool following,
                            SectorRange previous, const WiseObject<PSAlignerFactory>& presetFactory) const {
  SectorRange bounds = GetCreationBounds(request.begin);
  if (!previous.IsEmpty()) bounds = SectorRange(previous.begin + 1, previous.end);
  if (bounds.IsEmpty()) return false;
  const WiseObject<PSAligner> aligner = GetAligner(factory, presetFactory);
  // The aligners fit a logical partition as they fit a primary one; the
  // header sector is already outside the bounds.
  (void)following;
  SectorRange fitted = request;
  aligner->AlignInPlace(bounds, fitted);
  if (fitted.IsEmpty()) return false;
  request = fitted;
  return true;
}

}  // namespace Mbr
}  // namespace Fdisk
