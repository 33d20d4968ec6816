#include "engine/schemes/ps_aligner_factory.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

namespace {

WiseObject<PSAligner> MakeNone() { return WiseObject<PSAligner>(new NoneAligner(WiseObject<PSAligner>())); }

WiseObject<PSAligner> MakeVista(const SimpleDisk& disk, const VistaAlignmentTable& table) {
  return WiseObject<PSAligner>(new VistaAligner(disk, table));
}

WiseObject<PSAligner> MakeMiBSteps(const SimpleDisk& disk) {
  return WiseObject<PSAligner>(new SizeAligner(GetSectorsPerMiB(disk)));
}

}  // namespace

// --- NormalAlignerFactory ---

WiseObject<PSAligner> NormalAlignerFactory::CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                                          const WiseObject<PSAligner>& preset) const {
  if (preset) return preset;
  switch (kind) {
    case PS::Type::kMbr:
      return WiseObject<PSAligner>(new NormalAligner(disk));
    case PS::Type::kGpt:
      return MakeVista(disk, kStandardVistaAlignmentTable);
    default:
      return MakeNone();
  }
}

WiseObject<PSAligner> NormalAlignerFactory::CreateLbaAligner(const SimpleDisk& disk) const {
  return MakeMiBSteps(disk);
}

WiseObject<PSAligner> NormalAlignerFactory::CreateSizeAligner(const SimpleDisk& disk) const {
  return CreateLbaAligner(disk);
}

// --- VistaAlignerFactory ---

WiseObject<PSAligner> VistaAlignerFactory::CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                                         const WiseObject<PSAligner>& preset) const {
  if (preset) return preset;
  if (kind == PS::Type::kMbr || kind == PS::Type::kGpt) return MakeVista(disk, table_);
  return MakeNone();
}

WiseObject<PSAligner> VistaAlignerFactory::CreateLbaAligner(const SimpleDisk& disk) const {
  return CreateAligner(PS::Type::kMbr, disk, WiseObject<PSAligner>());
}

WiseObject<PSAligner> VistaAlignerFactory::CreateSizeAligner(const SimpleDisk& disk) const {
  return MakeMiBSteps(disk);
}

// --- WholeMiBAlignerFactory ---

WiseObject<PSAligner> WholeMiBAlignerFactory::CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                                            const WiseObject<PSAligner>& preset) const {
  if (preset && dynamic_cast<const NormalAligner*>(preset.get())) return preset;
  return VistaAlignerFactory::CreateAligner(kind, disk, WiseObject<PSAligner>());
}

// --- ForcedAlignerFactory ---

const PSAlignerFactory& ForcedAlignerFactory::Wrapped() const {
  if (!wrapped_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *wrapped_;
}

WiseObject<PSAligner> ForcedAlignerFactory::CreateAligner(PS::Type kind, const SimpleDisk& disk,
                                                          const WiseObject<PSAligner>&) const {
  return Wrapped().CreateAligner(kind, disk, WiseObject<PSAligner>());
}

WiseObject<PSAligner> ForcedAlignerFactory::CreateLbaAligner(const SimpleDisk& disk) const {
  return Wrapped().CreateLbaAligner(disk);
}

WiseObject<PSAligner> ForcedAlignerFactory::CreateSizeAligner(const SimpleDisk& disk) const {
  return Wrapped().CreateSizeAligner(disk);
}

WiseObject<PSAlignerFactory> MakeForcedAlignerFactory(const WiseObject<PSAlignerFactory>& wrapped) {
  return WiseObject<PSAlignerFactory>(new ForcedAlignerFactory(wrapped));
}

}  // namespace Fdisk
