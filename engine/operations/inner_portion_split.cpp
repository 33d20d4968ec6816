#include "engine/operations/inner_portion_split.h"

#include "common/line_tag.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/format_ext_start.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace Operations {

const NamedVars::VarKey<uint64_t> kNewStart("NewStart");
const NamedVars::VarKey<uint64_t> kNewSize("NewSize");

namespace {

const NamedVars::VarKey<uint64_t>& kSize = OperationKeys::Size;
const NamedVars::VarKey<bool>& kSplit = EngineKeys::Split;

}  // namespace

void InnerPortionSplit::FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                             NamedVars::VarContainer& source, NamedVars::VarContainer& resize) {
  FillCommonResizeParameters(portion, newStart, newSize, source, resize);
  // A read-only variable keeps its value; the hook goes on.
  (void)resize.Set(kNewStart, newStart);
  (void)resize.Set(kNewSize, newSize);
  NamedVars::CopyIfPresent(resize, GetParameters(), PartitionCreationKeys::kCancelFlag);
  // In the form every file-system operation passes it: a split writes the
  // same hidden sectors as a format of the same partition.
  const uint64_t start = RequirePortion()->GetPsPortion().GetLocation().GetEntryStart();
  (void)resize.Set(FsKeys::FormatExtPartitionStart, FormatExtPartitionStartVar(start));
}

NamedVars::VarContainer InnerPortionSplit::MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                                const IdObject* object) {
  return MakeCommonCreateParameters(first, second, flag, object);
}

uint64_t InnerPortionSplit::AdjustSplitSize(uint64_t size) {
  const WiseObject<ComputerImpl> computer = GetComputer();
  const WiseObject<PortionImpl> portion = RequirePortion();
  NamedVars::VarContainer bag(GetSplitParameters());
  (void)bag.Set(ObjectKeys::kComputerHandle, computer->GetHandle());
  (void)bag.Set(ObjectKeys::kPortionHandle, portion->GetHandle());
  (void)bag.Set(kSize, size);
  (void)bag.Set(kSplit, true);
  const PS::Portion planned = Plan(bag);
  const uint64_t whole = portion->GetSize();
  const uint64_t length = planned.GetLocation().GetSize();
  // A plan longer than the portion leaves no room for a split.
  return length > whole ? 0 : whole - length;
}

PS::Portion InnerPortionSplit::Plan(const NamedVars::VarContainer& parameters) {
  return PlanSchemePortion(GetStage()->WiseFromThis(), parameters, nullptr);
}

}  // namespace Operations
}  // namespace Fdisk
