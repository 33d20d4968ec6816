#pragma once
// A stage together with a copy of an operation's parameters, and the
// lookups of the objects such parameters name on that stage.
//
// The resolvers answer false, leaving their out argument as it was, when
// their key is absent or names no object; a present key of another type
// throws NamedVars::Error 0x100802. An object key whose computer cannot be
// resolved (no "ComputerID", or no such computer) throws 0x10047F: the
// number alone does not say which computer it belongs to.
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class StageImpl;
class ComputerImpl;
class DeviceImpl;
class OperatingSystemImpl;
class PortionImpl;
class PortionGroupImpl;

namespace Operations {

struct StageVarsPair {
  StageVarsPair(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& vars)
      : stage(stage), vars(vars) {}

  WiseObject<StageImpl> GetStage() const { return stage; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return vars; }
  NamedVars::VarContainer& GetParameters() noexcept { return vars; }

  WiseObject<StageImpl> stage;
  NamedVars::VarContainer vars;
};

using StageParameters = StageVarsPair;

// The same stage with a copy of the nested "Source" parameters. No "Source":
// NamedVars::Error 0x100803; a "Source" that is not a bag: 0x100802.
StageVarsPair MakeSourcePair(const StageVarsPair& pair);
inline StageVarsPair GetSourceParameters(const StageVarsPair& pair) { return MakeSourcePair(pair); }

// The computer of "ComputerID" among the stage's computers. False when the
// key is absent, no computer has the number or the computer has expired. A
// pair without a stage throws 0x101C02.
bool ResolveComputer(const StageVarsPair& pair, WiseObject<ComputerImpl>& computer);

// The device of "DeviceID", the portion group of "GroupID" and the portion of
// "PortionID" on that computer. A computer that expires during the lookup
// throws 0x101C05.
bool ResolveDevice(const StageVarsPair& pair, WiseObject<DeviceImpl>& device);
bool ResolvePortionGroup(const StageVarsPair& pair, WiseObject<PortionGroupImpl>& group);
bool ResolvePortion(const StageVarsPair& pair, WiseObject<PortionImpl>& portion);

// The operating system of "OperatingSystemID" on that computer. Unlike the
// others an unknown number throws 0x101C0F; a computer without an
// operating-system manager throws 0x10047F.
bool ResolveOperatingSystem(const StageVarsPair& pair, WiseObject<OperatingSystemImpl>& system);

}  // namespace Operations
}  // namespace Fdisk
