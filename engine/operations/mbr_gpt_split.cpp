/*
 * Supplies the MBR and GPT details of a split: the bags that resize the source portion and the bag
 * that creates the new one beside it. Each method starts from the common parameters and then adds
 * the table's keys, taking from the source entry what the request leaves open. A value that cannot
 * be stored throws.
 */
#include "engine/operations/mbr_gpt_split.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/resize_base.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

// Throws when the source's scheme location is not of the wanted kind. The reference belongs to the
// portion's scheme data, so the portion must be held while it is read.
template <class Kind>
const Kind& SourceLocation(const PortionImpl& portion) {
  Detector::DeepPsLocation<Kind> detector;
  portion.GetPsPortion().GetLocation().Accept(static_cast<PS::LocationVisitor&>(detector));
  const Kind* seen = detector.GetSeen();
  if (seen == nullptr) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
  return *seen;
}

// Both tables name the new extent with the same two keys.
void FillExtent(uint64_t start, uint64_t length, NamedVars::VarContainer& resize) {
  SetOrThrow(resize, MbrKeys::Start, start);
  SetOrThrow(resize, PS::DefaultKeys::kSize, length);
}

}  // namespace

// The extent goes into the resize bag after the common part, so newStart and newSize are what it
// ends up with; the source bag is left to the common part.
void MbrSplit::FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                    NamedVars::VarContainer& source, NamedVars::VarContainer& resize) {
  FillCommonResizeParameters(portion, newStart, newSize, source, resize);
  FillExtent(newStart, newSize, resize);
}

void GptSplit::FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                    NamedVars::VarContainer& source, NamedVars::VarContainer& resize) {
  FillCommonResizeParameters(portion, newStart, newSize, source, resize);
  FillExtent(newStart, newSize, resize);
}

NamedVars::VarContainer MbrSplit::MakeCreateParameters(uint64_t start, uint64_t length, bool beginAligned,
                                                       const IdObject* object) {
  NamedVars::VarContainer bag = MakeCommonCreateParameters(start, length, beginAligned, object);
  AddCreateTarget(bag);
  // Held in a local because the location below refers into it.
  const WiseObject<PortionImpl> source = RequirePortion();
  const PS::MbrLocation& location = SourceLocation<PS::MbrLocation>(*source);
  // The new entry is not primary unless the request says so, whatever the source is.
  if (!bag.Has(MbrKeys::PrimaryFlag)) SetOrThrow(bag, MbrKeys::PrimaryFlag, false);
  const ULong32 type = bag.GetOr(MbrKeys::Type, ULong32(location.GetPartitionType()));
  // The type byte only fits a file system of the source's own kind.
  const uint32_t sourceKind = source->GetFsHolder().GetInfo().FSType;
  // Without a file system in the bag the source's kind is assumed, so the type is stored. If the
  // source is of kind 1 and the bag asks for 2, nothing is written: a type the caller gave stays,
  // and otherwise the bag has none.
  if (uint32_t(bag.GetOr(FsKeys::FSType, fs_type(sourceKind))) == sourceKind) SetOrThrow(bag, MbrKeys::Type, type);
  SetOrThrow(bag, MbrKeys::Start, start);
  SetOrThrow(bag, PS::DefaultKeys::kSize, length);
  SetOrThrow(bag, MbrKeys::BeginAligned, beginAligned);
  return bag;
}

// Unlike the MBR form, this one stores neither a primary flag nor beginAligned itself; the latter
// only goes to the common part.
NamedVars::VarContainer GptSplit::MakeCreateParameters(uint64_t start, uint64_t length, bool beginAligned,
                                                       const IdObject* object) {
  NamedVars::VarContainer bag = MakeCommonCreateParameters(start, length, beginAligned, object);
  AddCreateTarget(bag);
  SetOrThrow(bag, MbrKeys::Start, start);
  SetOrThrow(bag, PS::DefaultKeys::kSize, length);
  // The source's type GUID is only the fallback, whatever file system is asked for. Its location
  // is not even looked up when the bag has a type.
  if (!bag.Has(PS::DefaultKeys::kPartitionType))
    SetOrThrow(bag, PS::DefaultKeys::kPartitionType,
               SourceLocation<PS::GptLocation>(*RequirePortion()).GetTypeGuid());
  return bag;
}

// The caller owns the result. The gpt flag has to agree with the source's table, since the create
// bag reads its defaults from a location of that kind.
std::unique_ptr<SplitBase> MakeTableSplitAlgorithm(bool virtualStage, bool gpt, StageImpl* stage,
                                                   const NamedVars::VarContainer& parameters,
                                                   const NamedVars::VarContainer& splitParameters) {
  if (gpt) {
    if (virtualStage) return std::unique_ptr<SplitBase>(new GptSplitVirtual(stage, parameters, splitParameters));
    return std::unique_ptr<SplitBase>(new GptSplitReal(stage, parameters, splitParameters));
  }
  if (virtualStage) return std::unique_ptr<SplitBase>(new MbrSplitVirtual(stage, parameters, splitParameters));
  return std::unique_ptr<SplitBase>(new MbrSplitReal(stage, parameters, splitParameters));
}

}  // namespace Operations
}  // namespace Fdisk
