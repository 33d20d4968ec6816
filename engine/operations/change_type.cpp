/*
 * Changes the type recorded in a partition's table entry, a number for MBR and a GUID for GPT. A
 * visitor over the portion's location checks the requested type and keeps it only if it differs
 * from the present one; GetChanges returns that result, and the strategy makes the change only
 * when it is not empty. Both stages share this path, while the real one also reports progress and
 * applies the device changes afterwards. Refusals are thrown from the visitor and the lookups, and
 * come back from Apply as wrapped errors.
 */
#include "engine/operations/change_type.h"

#include <memory>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kChangeTypeEvent = 13;

// Wraps the specific reason in the operation's own error and throws it. It never returns, so
// callers may use what they have just checked without an else branch.
[[noreturn]] void Refuse(uint64_t lineTag, uint32_t code, uint32_t message) {
  TraceAndThrow(WrapOperationError(lineTag, kChangeType, kChangeTypeMessage,
                                   MakeOperationError(lineTag, code, message)));
}

// Types no entry may be given: none, and the extended-table containers,
// which only the scheme itself places.
bool IsRefusedMbrType(uint32_t type) { return type == 0 || type == 0x05 || type == 0x0F || type == 0x85; }

// Makes one decision for one location. An empty result means there is nothing to change, while a
// request that cannot be met throws. Only a pointer to the parameters is kept, so they must
// outlive the visitor.
class ChangeTypePortionVisitor : public Portion::LocationDeepVisitor {
 public:
  explicit ChangeTypePortionVisitor(const NamedVars::VarContainer& parameters) : parameters_(&parameters) {}

  void Visit(MbrLocation& location) override {
    // A missing type is refused, not taken as "leave it as it is".
    if (!parameters_->Has(PS::DefaultKeys::kType))
      Refuse(COMMON_LINE_TAG, Codes::kVariableNotFound, Messages::kVariableNotFound);
    const uint32_t type = parameters_->Get(PS::DefaultKeys::kType);
    // Values above 0xFF are the entry's own to refuse.
    if (IsRefusedMbrType(type)) Refuse(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter);
    // With 0x07 in the entry, a request for 0x07 leaves the result empty and one for 0x83 puts
    // 0x83 in it. The refusal above comes first, so asking for 0x0F fails even where the entry
    // already has it.
    if (type != location.GetTypeId()) (void)result_.Set(PS::DefaultKeys::kType, ULong32(type));
  }
  void Visit(GptLocation& location) override {
    if (!parameters_->Has(PS::DefaultKeys::kPartitionType))
      Refuse(COMMON_LINE_TAG, Codes::kVariableNotFound, Messages::kVariableNotFound);
    const Common::Guid type = parameters_->Get(PS::DefaultKeys::kPartitionType);
    // A default-constructed GUID is refused before the comparison, whatever the entry holds.
    if (type == Common::Guid()) Refuse(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter);
    if (!(type == location.GetTypeGuid())) (void)result_.Set(PS::DefaultKeys::kPartitionType, type);
  }
  // These kinds of location fail with an error rather than give an empty result, which would pass
  // for a successful change.
  void Visit(LdmLocation&) override { Unsupported(); }
  void Visit(RawLocation&) override { Unsupported(); }
  void Visit(AppleLocation&) override { Unsupported(); }
  void Visit(MdLocation&) override { Unsupported(); }
  void Visit(ArchiveLocation&) override { Unsupported(); }

  const NamedVars::VarContainer& GetResult() const noexcept { return result_; }

 private:
  [[noreturn]] void Unsupported() { Refuse(COMMON_LINE_TAG, Codes::kNotImplemented, Messages::kNotImplemented); }

  const NamedVars::VarContainer* parameters_;
  NamedVars::VarContainer result_;
};

// The condition in Apply is a plain `if`, so both branches are compiled for both values and each
// constructor must accept what GetStage returns.
template <bool Virtual>
class StrategyImpl : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

  Common::Error Apply() override {
    try {
      std::unique_ptr<ChangeTypeBase> base;
      if (Virtual)
        base.reset(new ChangeTypeBaseVirtual(GetStage(), GetParameters()));
      else
        base.reset(new ChangeTypeBaseReal(GetStage(), GetParameters()));
      // Asking for the type the entry already has succeeds without calling Change.
      if (!base->GetChanges().Empty()) (void)base->Change();
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kChangeType, kChangeTypeMessage, error);
    }
  }
};

class StrategyReal : public StrategyImpl<false> {
 public:
  using StrategyImpl<false>::StrategyImpl;

  // Adds the event, the progress and the device step around the shared Apply. A failure returns at
  // once, so progress reaches 100 only on success.
  Common::Error Apply() override {
    Notify(kChangeTypeEvent);
    Progress(0);
    // Lives until the function returns, so it covers both the change and the applying of it to the
    // device.
    MasterImpl::ScopedRefreshDisableGuard guard;
    const Common::Error changed = StrategyImpl<false>::Apply();
    // Already wrapped by the shared Apply, so it is passed on as it is; the error from the device
    // step below still needs its wrapping.
    if (changed.Code() != 0) return changed;
    Progress(33);
    Progress(66);
    const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
    // Also reached when the type was already right, since the shared Apply reports that as success
    // too.
    const Common::Error applied = ApplyDeviceChanges(*computer, GetData().GetPortionHandle(0));
    if (applied.Code() != 0) return WrapOperationError(COMMON_LINE_TAG, kChangeType, kChangeTypeMessage, applied);
    Progress(100);
    return Common::Error();
  }
};

using StrategyVirtual = StrategyImpl<true>;

}  // namespace

// Looks up the computer and the portion by their handles on every call, and refuses if either has
// gone since the parameters were made.
NamedVars::VarContainer ChangeTypeBase::GetChanges() {
  const NamedVars::VarContainer& parameters = GetParameters();
  // The stage is the one the algorithm was made on, which is the one the
  // bag's "StageID" names.
  const WiseObject<ComputerImpl> computer =
      GetStageComputer(SelfOf(*GetStage()), parameters.Get(ObjectKeys::kComputerHandle)).Lock();
  if (!computer) Refuse(COMMON_LINE_TAG, kComputerGone, kComputerGoneMessage);
  const WiseObject<PortionImpl> portion = computer->FindPortion(parameters.Get(ObjectKeys::kPortionHandle)).Lock();
  if (!portion) Refuse(COMMON_LINE_TAG, kPartitionGone, kPartitionGoneMessage);
  ChangeTypePortionVisitor visitor(parameters);
  // A portion without a location is not visited, so the result stays empty and counts as nothing
  // to change.
  if (portion->GetLocation() != nullptr) portion->GetLocation()->Accept(static_cast<Portion::LocationDeepVisitor&>(visitor));
  return visitor.GetResult();
}

ChangeTypeImpl::ChangeTypeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ChangeTypeImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

ChangeTypeImpl::ChangeTypeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : ChangeTypeImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

ChangeTypeImpl::ChangeTypeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                 uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

// The estimate is the time of a single sector's write, whichever type is asked for.
uint64_t ChangeTypeImpl::GetEstimate() {
  const WiseObject<PortionImpl> portion =
      GetEstimatedPortion(GetStrategy().GetData(), COMMON_LINE_TAG, kChangeType, kChangeTypeMessage, true);
  return OneSectorWriteTime(portion, COMMON_LINE_TAG, kChangeType, kChangeTypeMessage);
}

}  // namespace Operations
}  // namespace Fdisk
