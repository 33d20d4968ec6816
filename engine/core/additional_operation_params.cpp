#include "engine/core/additional_operation_params.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"
#include "engine/model/group_types.h"
#include "engine/model/layout.h"
#include "engine/model/mbr_location_impl.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {

namespace PartitionCreationKeys {
const NamedVars::VarKey<bool>& kActiveFlag = MbrKeys::ActiveFlag;
const NamedVars::VarKey<bool>& kPrimaryFlag = MbrKeys::PrimaryFlag;
const NamedVars::VarKey<Mbr::HiddenMode>& kHiddenFlag = MbrKeys::HiddenFlag;
const NamedVars::VarKey<bool>& kCreateMsReserved = GptKeys::CreateMsReserved;
const NamedVars::VarKey<bool volatile*>& kCancelFlag = OperationKeys::CancelFlag;
}  // namespace PartitionCreationKeys

namespace {

using namespace PartitionCreationKeys;

constexpr uint32_t kMbrScheme = 2;

// Finds out whether a location is an MBR location.
class MbrDetector : public LocationImplVisitor {
 public:
  using LocationImplVisitor::Visit;
  void Visit(const MbrLocationImpl& location) override { found = &location; }

  const MbrLocationImpl* found = nullptr;
};

const MbrLocationImpl* MbrLocationOf(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return nullptr;
  MbrDetector detector;
  location->Accept(detector);
  return detector.found;
}

}  // namespace

class AdditionalOperationParametersBuilder::Impl : public Operations::StageVarsPair {
 public:
  class Builder;

  Impl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& vars) : StageVarsPair(stage, vars) {}
};

class AdditionalOperationParametersBuilder::Impl::Builder : public LocationImplVisitor {
 public:
  Builder(const Impl* impl, NamedVars::VarContainer* output) : impl_(impl), output_(output) {}

  using LocationImplVisitor::Visit;
  void Visit(const MbrLocationImpl& source) override {
    DeriveActiveFlag(source);
    // Dropped errors: a read-only output variable keeps its value.
    if (!output_->Has(kHiddenFlag)) output_->Set(kHiddenFlag, static_cast<Mbr::HiddenMode>(source.GetHiddenMode()));
  }

 private:
  WiseObject<PortionGroupImpl> TargetGroup() const {
    WiseObject<PortionImpl> target;
    WiseObject<PortionGroupImpl> group;
    if (Operations::ResolvePortion(*impl_, target))
      group = target->GetGroup();
    else
      Operations::ResolvePortionGroup(*impl_, group);
    // A target portion outside every group is as broken as no target.
    if (!group) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    return group;
  }

  static bool HasActivePartition(const PortionGroupImpl& group) {
    for (const auto& entry : group.GetPortions()) {
      const WiseObject<PortionImpl> portion(entry.second);
      const MbrLocationImpl* location = MbrLocationOf(*portion);
      if (location != nullptr && location->IsActive()) return true;
    }
    return false;
  }

  void DeriveActiveFlag(const MbrLocationImpl& source) {
    const WiseObject<PortionGroupImpl> group = TargetGroup();
    // The client's own choice wins.
    if (impl_->vars.Has(kActiveFlag)) return;
    if (group->GetTypeImpl().GetType() != kMbrScheme) return;
    if (!source.IsActive()) {
      output_->Set(kActiveFlag, false);
      return;
    }
    // One active partition per table: the copy stays inactive beside
    // another.
    if (HasActivePartition(*group)) {
      output_->Set(kActiveFlag, false);
      return;
    }
    // A logical partition does not boot unless the client makes it primary.
    output_->Set(kActiveFlag, impl_->vars.GetOr(kPrimaryFlag, source.GetKind() == 0));
  }

  const Impl* impl_;
  NamedVars::VarContainer* output_;
};

AdditionalOperationParametersBuilder::AdditionalOperationParametersBuilder(
    StageImpl& stage, const NamedVars::VarContainer& parameters)
    : impl_(new Impl(stage.WiseFromThis(), parameters)) {}

AdditionalOperationParametersBuilder::~AdditionalOperationParametersBuilder() = default;

void AdditionalOperationParametersBuilder::Build(NamedVars::VarContainer& output) const {
  WiseObject<PortionImpl> source;
  if (!Operations::ResolvePortion(Operations::MakeSourcePair(*impl_), source) &&
      !Operations::ResolvePortion(*impl_, source))
    return;
  const LocationImpl* location = source->GetLocation();
  if (location == nullptr) return;
  Impl::Builder builder(impl_.get(), &output);
  location->Accept(builder);
}

void CopyAdditionalOperationParameters(const NamedVars::VarContainer& source, NamedVars::VarContainer& target) {
  const auto carry = [&](const auto& key) {
    if (source.Has(key)) target.Set(key, source.Get(key));
  };
  carry(kCreateMsReserved);
  carry(kCancelFlag);
  carry(AlignmentKeys::kOSRecommendedAlignmentFactory);
  carry(AlignmentKeys::kOnlineOSRecommendedAlignmentFactory);
}

NamedVars::VarContainer MakeAdditionalOperationParameters(const NamedVars::VarContainer& source) {
  NamedVars::VarContainer parameters;
  CopyAdditionalOperationParameters(source, parameters);
  return parameters;
}

}  // namespace Fdisk
