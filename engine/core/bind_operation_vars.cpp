#include "engine/core/bind_operation_vars.h"

#include <algorithm>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/object_refs.h"
#include "engine/core/stage.h"
#include "engine/operations/operation_parameters.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {

bool operator==(const LdmOpRequest2& a, const LdmOpRequest2& b) noexcept {
  return a.target == b.target && std::equal(a.words, a.words + 7, b.words);
}

bool operator==(const LdmOpRequest& a, const LdmOpRequest& b) noexcept {
  return a.target == b.target && std::equal(a.words, a.words + 7, b.words);
}

namespace OperationVars {
const NamedVars::VarKey<std::deque<LdmOpRequest2>>& OpRequest2 = LdmKeys::OpRequest2;
const NamedVars::VarKey<std::deque<LdmOpRequest>>& OpRequest = LdmKeys::OpRequest;
const NamedVars::VarKey<NamedVars::VarContainer>& Source = OperationKeys::Source;
}  // namespace OperationVars

namespace {

using namespace OperationVars;

// Client requests name disks by handle; the driver wants the scheme portion
// of each disk on this stage.
std::deque<LdmOpRequest> ConvertRequests(StageImpl& stage, const std::deque<LdmOpRequest2>& requests) {
  std::deque<LdmOpRequest> converted;
  for (const LdmOpRequest2& request : requests) {
    LdmOpRequest out;
    out.target = Operations::FindSchemePortionId(stage, Registry::ToInternalID(request.target));
    std::copy(request.words, request.words + 7, out.words);
    converted.push_back(out);
  }
  return converted;
}

}  // namespace

NamedVars::VarContainer BindOperationVars(StageImpl& stage, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer result(parameters);
  result.Set(StageID, stage.GetId());

  NamedVars::HandleToId(result, ComputerHandle, ComputerID);
  NamedVars::HandleToId(result, OperatingSystemHandle, OperatingSystemID);
  NamedVars::HandleToId(result, OriginalOnlineOperatingSystemHandle, OriginalOnlineOperatingSystemID);
  NamedVars::HandleListToIdList(result, OperatingSystemHandleList, OperatingSystemIDList);

  // A disk names its device as well, unless the bag names one itself; this
  // comes before the device conversion so "DeviceID" follows the disk.
  if (result.Has(DiskHandle)) {
    const ObjectHandle disk = result.Get(DiskHandle);
    NamedVars::HandleToId(result, DiskHandle, DiskID);
    if (!result.Has(DeviceHandle)) result.Set(DeviceHandle, disk);
  }

  NamedVars::HandleToId(result, DeviceHandle, DeviceID);
  NamedVars::HandleToId(result, PortionHandle, PortionID);
  NamedVars::HandleToId(result, GroupHandle, GroupID);

  if (result.Has(OpRequest2)) {
    const std::deque<LdmOpRequest2> requests = result.Get(OpRequest2);
    result.Set(OpRequest, ConvertRequests(stage, requests));
  }

  NamedVars::HandleListToIdList(result, DeviceHandleList, DeviceIDList);
  NamedVars::HandleListToIdList(result, GroupHandleList, GroupIDList);

  // The resolution sees every id written above.
  if (result.Has(ComputerID)) {
    WiseObject<StageImpl> self = stage.WiseFromThis();
    Operations::ComputerVarObjects objects;
    const Common::Error error = Operations::ResolveComputerVars(result, self, objects);
    if (error.Failed()) Error::Throw(error);
  }

  // The source is bound after the outer bag, so it inherits the computer
  // as the resolution left it.
  if (parameters.Has(Source)) {
    NamedVars::VarContainer source = parameters.Get(Source);
    NamedVars::CopyVarIfAbsent(source, result, ComputerHandle);
    if (parameters.Has(ComputerHandle)) {
      const ObjectHandle outer = parameters.Get(ComputerHandle);
      const ObjectHandle inner = source.GetOr(ComputerHandle, outer);
      // A source on the operation's computer runs on its system too, unless
      // it names its own.
      if (outer.GetNumber() == inner.GetNumber())
        NamedVars::CopyVarIfAbsent(source, parameters, OperatingSystemHandle);
    }
    if (parameters.Has(OriginalOnlineOperatingSystemHandle))
      source.Set(OriginalOnlineOperatingSystemHandle, parameters.Get(OriginalOnlineOperatingSystemHandle));
    result.Set(Source, BindOperationVars(stage, source));
  }

  return result;
}

namespace Detail {

void ThrowOperationNotBuilt(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

}  // namespace Detail

}  // namespace Fdisk
