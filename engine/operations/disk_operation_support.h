#pragma once
// What the disk and disk-group operations share: the computer their bag
// names, their failure records and the apply step over device handles.
#include <cstdint>
#include <list>
#include <map>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/strategy_operation.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class ComputerImpl;
class StageImpl;

namespace Operations {

// The computer of the bag's "ComputerHandle" on the stage; gone: 0x100C01.
WiseObject<ComputerImpl> GetBagComputer(const StageImpl& stage, const NamedVars::VarContainer& parameters);
// The same, empty when the stage holds no such computer any more.
WiseObject<ComputerImpl> FindBagComputer(const StageImpl& stage, const NamedVars::VarContainer& parameters);
// A record of the message-table text.
Common::Error MakeRecord(uint64_t tag, uint32_t code, uint32_t message);
// The operation's record around "Machine restart is required." around
// `inner`: the platform could not be told of the new layout.
Common::Error MakeRestartFailure(uint64_t tag, uint32_t code, uint32_t message, const Common::Error& inner);
// Throws the operation's record around a record of `innerCode`, traced
// as an error first: the estimates' way of failing.
[[noreturn]] void ThrowTracedFailure(uint64_t tag, uint32_t code, uint32_t message, uint32_t innerCode,
                                     uint32_t innerMessage);
// The kind a disk gets when the request names none: that of the first
// scheme driver the director lists after the raw one. A director without
// such a driver has no default: 0x10047F, never a read past its list.
PS::Type GetDefaultSchemeType(const PS::Director& director);
// The group that stands for `oldGroup` after an import: its own entry of
// the replaced objects, wherever that entry lies among the portions'
// entries; `oldGroup` itself when it has none.
ObjectHandle SelectReplacingGroup(const std::map<ObjectHandle, ObjectHandle>& replaced, const ObjectHandle& oldGroup);
// What deploy and remove keep of a successful scheme change: the groups it
// made or changed, and their portions in layout order.
class SchemeChangeStrategy : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;
  void Keep(const ComputerImpl& computer, const std::list<ObjectHandle>& changed);
  // The kept lists; before a successful run (`done` false) the
  // operation's failure record is thrown.
  std::list<ObjectHandle> GetGroups(bool done, uint32_t code, uint32_t message) const;
  std::list<ObjectHandle> GetLayout(bool done, uint32_t code, uint32_t message) const;

 private:
  std::list<ObjectHandle> groups_;
  std::list<ObjectHandle> layout_;
};
// The devices a removal tells the platform of: those it named and those
// of the first group it made or changed, once each in ascending id; with
// no such group, the named ones alone.
std::list<ObjectHandle> DevicesToTell(const ComputerImpl& computer, const std::list<ObjectHandle>& named,
                                      const std::list<ObjectHandle>& changedGroups);
// The apply step of the devices, by handle.
Common::Error ApplyDeviceHandleChanges(const ComputerImpl& computer, const std::list<ObjectHandle>& devices);

}  // namespace Operations
}  // namespace Fdisk
