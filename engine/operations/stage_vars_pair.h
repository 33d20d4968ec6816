#pragma once
// A stage together with a copy of an operation's parameters, and the
// lookups of the objects such parameters name on that stage.
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class StageImpl;
class PortionImpl;
class PortionGroupImpl;

namespace Operations {

struct StageVarsPair {
  StageVarsPair(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& vars)
      : stage(stage), vars(vars) {}

  WiseObject<StageImpl> stage;
  NamedVars::VarContainer vars;
};

// The same stage with a copy of the nested "Source" parameters. No "Source":
// NamedVars::Error 0x100803; a "Source" that is not a bag: 0x100802.
StageVarsPair MakeSourcePair(const StageVarsPair& pair);

// The portion that "PortionID" names on the computer of "ComputerID". False
// when the parameters name no portion or the computer has no portion of
// that id. A variable of another type throws 0x100802, a computer the stage
// does not have 0x101C05, an empty stage 0x101C02, a portion that expires
// while it is taken BadWeakPtr 0x100C01.
bool ResolvePortion(const StageVarsPair& pair, WiseObject<PortionImpl>& portion);

// The same for the portion group that "GroupID" names.
bool ResolvePortionGroup(const StageVarsPair& pair, WiseObject<PortionGroupImpl>& group);

}  // namespace Operations
}  // namespace Fdisk
