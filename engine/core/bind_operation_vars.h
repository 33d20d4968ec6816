#pragma once
// Binding a client's parameter bag to the stage an operation runs on.
// Clients name engine objects by handles, the same on every stage; the
// operations look objects up by id and need to know their stage. Before a
// stage builds an operation it turns the caller's bag into the operation's
// bag: a copy with the stage's id, the id of every handle, the stage's form
// of the dynamic-disk requests and the ids of the computer and systems
// resolved on this stage, with the nested source bag bound the same way.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <type_traits>

#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/engine_keys.h"

namespace Fdisk {

class StageImpl;

namespace Operations {
class Observer;
}  // namespace Operations

// A dynamic-disk change request as clients send it: addressed by the
// handle of a disk, then seven words that belong to the dynamic-disk driver;
// the first two are the sectors it takes on that disk, low word first.
struct LdmOpRequest2 {
  ObjectHandle target;
  uint32_t words[7] = {0, 0, 0, 0, 0, 0, 0};
};

// The same request as the driver reads it: addressed by the id of the
// partition-scheme portion that stands for the disk.
struct LdmOpRequest {
  InternalID target;
  uint32_t words[7] = {0, 0, 0, 0, 0, 0, 0};
};

bool operator==(const LdmOpRequest2& a, const LdmOpRequest2& b) noexcept;
bool operator==(const LdmOpRequest& a, const LdmOpRequest& b) noexcept;

// The names binding reads and writes: the engine-wide keys under their
// binding names.
namespace OperationVars {
using EngineKeys::StageID;
using EngineKeys::ComputerHandle;
using EngineKeys::ComputerID;
using EngineKeys::OperatingSystemHandle;
using EngineKeys::OperatingSystemID;
using EngineKeys::OriginalOnlineOperatingSystemHandle;
using EngineKeys::OriginalOnlineOperatingSystemID;
using EngineKeys::OperatingSystemHandleList;
using EngineKeys::OperatingSystemIDList;
using EngineKeys::DiskHandle;
using EngineKeys::DiskID;
using EngineKeys::DeviceHandle;
using EngineKeys::DeviceID;
using EngineKeys::PortionHandle;
using EngineKeys::PortionID;
using EngineKeys::GroupHandle;
using EngineKeys::GroupID;
using EngineKeys::DeviceHandleList;
using EngineKeys::DeviceIDList;
using EngineKeys::PortionHandleList;
using EngineKeys::PortionIDList;
using EngineKeys::GroupHandleList;
using EngineKeys::GroupIDList;
extern const NamedVars::VarKey<std::deque<LdmOpRequest2>>& OpRequest2;
extern const NamedVars::VarKey<std::deque<LdmOpRequest>>& OpRequest;
extern const NamedVars::VarKey<NamedVars::VarContainer>& Source;
}  // namespace OperationVars

namespace NamedVars {

// CopyVar when the target has no variable of the key's name (of any type
// or mode); otherwise nothing.
template <class T>
void CopyVarIfAbsent(VarContainer& target, const VarContainer& source, const VarKey<T>& key) {
  if (target.Has(key.name)) return;
  CopyVar(target, source, key);
}

}  // namespace NamedVars

// The operation's bag for the stage; the caller's bag is never changed. A
// type error of a handle, list, request or source variable throws 0x100802;
// a request whose disk has no scheme portion throws that lookup's error; a
// computer or system that is not on the stage throws 0x101C05 / 0x101C0F.
// Only a bag that names a computer touches the stage's self reference.
NamedVars::VarContainer BindOperationVars(StageImpl& stage, const NamedVars::VarContainer& parameters);

namespace Detail {

// 0x100401 for an operation whose implementation is not built yet.
[[noreturn]] void ThrowOperationNotBuilt(uint64_t lineTag);

// What every factory of both stages does: bind a copy of the caller's bag
// to the stage, then build the operation with the constructor for this kind
// of stage. An operation class without that constructor is refused only
// after binding, so binding errors always come first.
template <class Impl, class StageKind>
std::unique_ptr<Impl> BuildOperation(StageKind& stage, const NamedVars::VarContainer& parameters,
                                     Operations::Observer* observer, uint64_t lineTag) {
  NamedVars::VarContainer bound = BindOperationVars(stage, parameters);
  if constexpr (std::is_constructible<Impl, StageKind&, const NamedVars::VarContainer&,
                                      Operations::Observer*>::value) {
    return std::unique_ptr<Impl>(new Impl(stage, bound, observer));
  } else {
    ThrowOperationNotBuilt(lineTag);
  }
}

}  // namespace Detail

}  // namespace Fdisk
