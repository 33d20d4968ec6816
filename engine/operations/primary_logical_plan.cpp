#include "engine/operations/primary_logical_plan.h"

#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_failures.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kFileSystemRestriction = 0x10303C;
constexpr uint32_t kFileSystemRestrictionMessage = 1391;
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;

const PS::MbrLocation* MbrLocationOf(const PS::Portion& portion) {
  Detector::DeepPsLocation<PS::MbrLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

NamedVars::VarContainer Keeping(const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer copy(parameters);
  // Without it the table would hand a new primary partition the EBR's
  // sectors, or fit a logical one anew, and so move its start.
  (void)copy.Set(OperationKeys::PreservePortionSize, true);
  return copy;
}

}  // namespace

bool PrimaryLogicalPlan::MovesFileSystem() const {
  const uint64_t oldEnd = oldStart + oldSize;
  const bool tableInside = tableSector != 0 && oldStart <= tableSector && tableSector < oldEnd;
  return start != oldStart || start + size < oldEnd || tableInside;
}

PrimaryLogicalPlan PlanPrimaryLogical(const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  const PS::MbrLocation* before = MbrLocationOf(portion.GetPsPortion());
  ComputerImpl* computer = portion.GetComputer();
  if (before == nullptr || computer == nullptr) ThrowInternal(COMMON_LINE_TAG);

  NamedVars::VarContainer request = Keeping(parameters);
  (void)request.Set(ObjectKeys::kPortionHandle, portion.GetHandle());
  // The director copies itself and its drivers; the model stays as it is.
  const PS::PortionResult planned = computer->GetDirector().PreviewChangePortion(request, 0);
  if (planned.error.Failed()) Error::Throw(planned.error);
  const PS::MbrLocation* after = MbrLocationOf(planned.portion);
  if (after == nullptr) ThrowInternal(COMMON_LINE_TAG);

  PrimaryLogicalPlan plan;
  plan.oldStart = before->GetStart();
  plan.oldSize = before->GetLength();
  plan.start = after->GetStart();
  plan.size = after->GetLength();
  // A logical entry's start is recorded from its own EBR.
  if (!after->IsPrimary() && after->GetRecordedStart() <= plan.start)
    plan.tableSector = plan.start - after->GetRecordedStart();
  return plan;
}

NamedVars::VarContainer PreparePrimaryLogicalResize(const PortionImpl& portion,
                                                    const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer request = Keeping(parameters);
  const PrimaryLogicalPlan plan = PlanPrimaryLogical(portion, parameters);
  if (!plan.MovesFileSystem()) return request;

  // Refused here, before the first write: a file system that could not
  // be read, which nothing can move, or one that cannot shrink to the
  // planned size. The move itself is rehearsed on a virtual copy of the
  // holder, which answers what its processor would refuse.
  std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(portion),
                                                                       &FsSizeCalculator::Destroy);
  // The table only ever pushes the start on, past a new EBR; a plan that
  // would pull it back is not one this step moves a file system for.
  if (sizes->GetInformation().Error.Failed() || sizes->GetMinimalSize() > plan.size || plan.start < plan.oldStart)
    Error::Throw(COMMON_LINE_TAG, kFileSystemRestriction, Common::Msg(kFileSystemRestrictionMessage));
  try {
    const WiseObject<FS::Holder> trial = portion.GetFsHolder().CreateVirtualCopy();
    resizer::PartitionInformation source = sizes->GetInformation();
    source.Drive = nullptr;
    source.Start = 0;
    source.Size = plan.oldSize;
    NamedVars::VarContainer move(request);
    (void)move.Set(FsKeys::NewStart, plan.start - plan.oldStart);
    (void)move.Set(FsKeys::NewSize, plan.size);
    trial->Resize(move, source);
  } catch (const Common::Error& refused) {
    Common::Error restriction(COMMON_LINE_TAG, kFileSystemRestriction, Common::Msg(kFileSystemRestrictionMessage));
    restriction.SetReason(refused);
    Error::Throw(restriction);
  }
  (void)request.Set(PS::DefaultKeys::kStart, plan.start);
  (void)request.Set(PS::DefaultKeys::kSize, plan.size);
  return request;
}

AlgorithmResult ConvertPrimaryLogical(AbstractFactory& factory, const PortionImpl& portion,
                                      const NamedVars::VarContainer& parameters) {
  // Planned first: nothing is written when the file system cannot follow.
  const NamedVars::VarContainer request = PreparePrimaryLogicalResize(portion, parameters);
  std::unique_ptr<ResizeBase> resize = factory.MakeResizeBase(parameters, request);
  // A location with no resize algorithm of its own cannot be converted.
  if (!resize) Error::Throw(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));
  resize->Resize();
  return resize->GetResult();
}

}  // namespace Operations
}  // namespace Fdisk
