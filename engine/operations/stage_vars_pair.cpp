#include "engine/operations/stage_vars_pair.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace Operations {
namespace {

WiseObject<ComputerImpl> ComputerOf(const StageVarsPair& pair) {
  if (!pair.stage)
    Error::Throw(COMMON_LINE_TAG, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
  const InternalID id = pair.vars.Get(OperationVars::ComputerID);
  const WiseObject<ComputerImpl> computer = FindStageComputerById(*pair.stage, id).Lock();
  if (!computer)
    Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  return computer;
}

template <class Object, class Map>
bool Take(const Map& map, InternalID id, WiseObject<Object>& out) {
  const auto found = map.find(id);
  if (found == map.end()) return false;
  out = WiseObject<Object>(found->second);
  return true;
}

}  // namespace

StageVarsPair MakeSourcePair(const StageVarsPair& pair) {
  return StageVarsPair(pair.stage, pair.vars.Get(OperationVars::Source));
}

bool ResolvePortion(const StageVarsPair& pair, WiseObject<PortionImpl>& portion) {
  if (!pair.vars.Has(OperationVars::PortionID)) return false;
  const InternalID id = pair.vars.Get(OperationVars::PortionID);
  return Take(ComputerOf(pair)->GetPortions(), id, portion);
}

bool ResolvePortionGroup(const StageVarsPair& pair, WiseObject<PortionGroupImpl>& group) {
  if (!pair.vars.Has(OperationVars::GroupID)) return false;
  const InternalID id = pair.vars.Get(OperationVars::GroupID);
  return Take(ComputerOf(pair)->GetPortionGroups(), id, group);
}

}  // namespace Operations
}  // namespace Fdisk
