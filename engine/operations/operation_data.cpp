#include "engine/operations/operation_data.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {

namespace ParameterKeys {
const NamedVars::VarKey<uint64_t> Size("Size");
const NamedVars::VarKey<uint64_t> Start("Start");
}  // namespace ParameterKeys

namespace {

enum class SizeMode : uint32_t { Store = 0, Read = 1 };

// Reads or stores "Size" for the kinds that carry one in their bag.
class VarMapVisitor : public Portion::LocationDeepVisitor {
 public:
  VarMapVisitor(const NamedVars::VarContainer& parameters, uint64_t value, SizeMode mode, uint64_t fallback)
      : parameters(parameters), value(value), mode_(mode), fallback_(fallback) {}

  using Portion::LocationDeepVisitor::Visit;
  void Visit(MbrLocation&) override { Sized(); }
  void Visit(GptLocation&) override { Sized(); }
  void Visit(LdmLocation&) override { Sized(); }
  void Visit(AppleLocation&) override { Sized(); }
  void Visit(RawLocation&) override {}
  void Visit(MdLocation&) override {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }

  NamedVars::VarContainer parameters;
  uint64_t value;

 private:
  void Sized() {
    if (mode_ == SizeMode::Store) {
      (void)parameters.Set(ParameterKeys::Size, value);  // a read-only "Size" stays
      return;
    }
    if (fallback_ == kNoSizeDefault) {
      value = parameters.GetRequired(ParameterKeys::Size);
      return;
    }
    value = parameters.GetOr(ParameterKeys::Size, fallback_);
  }

  SizeMode mode_;
  uint64_t fallback_;
};

WiseObject<PortionImpl> FindTargetPortion(StageImpl& stage, const NamedVars::VarContainer& parameters) {
  const ObjectHandle computerHandle = parameters.GetRequired(OperationVars::ComputerHandle);
  const ObjectHandle portionHandle = parameters.GetRequired(OperationVars::PortionHandle);
  const WiseObject<ComputerImpl> computer = FindStageComputer(stage, computerHandle).Lock();
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WiseObject<PortionImpl> portion = computer->FindPortion(portionHandle).Lock();
  if (!portion || portion->GetLocation() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return portion;
}

// Stores the new handle and its id when the map replaces the bag's handle.
void RemapOne(NamedVars::VarContainer& parameters, const NamedVars::VarKey<ObjectHandle>& handleKey,
              const NamedVars::VarKey<InternalID>& idKey, const HandleMap& replacements) {
  if (!parameters.Has(handleKey)) return;
  const auto found = replacements.find(parameters.Get(handleKey));
  if (found == replacements.end()) return;
  (void)parameters.Set(handleKey, found->second);
  (void)parameters.Set(idKey, Registry::ToInternalID(found->second));
}

}  // namespace

uint64_t ReadSizeParameter(StageImpl& stage, const NamedVars::VarContainer& parameters, uint64_t fallback) {
  const WiseObject<PortionImpl> portion = FindTargetPortion(stage, parameters);
  VarMapVisitor visitor(parameters, fallback, SizeMode::Read, fallback);
  portion->GetLocation()->Accept(static_cast<Portion::LocationDeepVisitor&>(visitor));
  return visitor.value;
}

void WriteSizeParameter(StageImpl& stage, NamedVars::VarContainer& parameters, uint64_t size) {
  const WiseObject<PortionImpl> portion = FindTargetPortion(stage, parameters);
  VarMapVisitor visitor(parameters, size, SizeMode::Store, kNoSizeDefault);
  portion->GetLocation()->Accept(static_cast<Portion::LocationDeepVisitor&>(visitor));
  parameters = visitor.parameters;
}

void RemapHandles(NamedVars::VarContainer& parameters, const HandleMap& replacements) {
  RemapOne(parameters, OperationVars::PortionHandle, OperationVars::PortionID, replacements);
  RemapOne(parameters, OperationVars::GroupHandle, OperationVars::GroupID, replacements);
  if (!parameters.Has(OperationVars::Source)) return;
  NamedVars::VarContainer source = parameters.Get(OperationVars::Source);
  RemapHandles(source, replacements);
  const Common::Error stored = parameters.Set(OperationVars::Source, source);
  if (stored.Failed()) throw NamedVars::Error(stored);
}

void MergeHandleMaps(HandleMap& target, const HandleMap& source) {
  for (const auto& entry : source) target[entry.first] = entry.second;
}

NamedVars::VarContainer* OperationData::GetVars(uint32_t index) {
  return index == 0 ? &parameters_ : &sourceParameters_;
}

const NamedVars::VarContainer* OperationData::GetVars(uint32_t index) const {
  return index == 0 ? &parameters_ : &sourceParameters_;
}

ObjectHandle OperationData::GetPortionHandle(uint32_t index) const {
  return GetVars(index)->GetRequired(OperationVars::PortionHandle, COMMON_LINE_TAG);
}

ObjectHandle OperationData::GetComputerHandle(uint32_t index) const {
  return GetVars(index)->GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
}

WiseObject<ComputerImpl> OperationData::GetComputer(uint32_t index) const {
  const ObjectHandle handle = GetComputerHandle(index);
  return GetStageComputer(WeakObject<StageImpl>(stage_), handle).LockOrThrow(COMMON_LINE_TAG);
}

WiseObject<PortionImpl> OperationData::GetPortion(uint32_t index) const {
  // The handle first: a bag without one fails so even without its computer.
  const ObjectHandle handle = GetPortionHandle(index);
  const WiseObject<ComputerImpl> computer = GetComputer(index);
  const WeakObject<PortionImpl> found = computer->FindPortion(handle);
  if (found.Block() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
  return WiseObject<PortionImpl>(found);
}

std::deque<LdmOpRequest2> GetLdmRequests(const NamedVars::VarContainer& parameters,
                                         const NamedVars::VarKey<std::deque<LdmOpRequest2>>& key,
                                         uint64_t lineTag) {
  return parameters.GetRequired(key, lineTag);
}

}  // namespace Operations
}  // namespace Fdisk
