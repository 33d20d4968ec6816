#pragma once
// What the strategies and algorithm objects of an operation share of it,
// and the helpers that read, write and rewrite operation bags: the "Size"
// of a target portion as its location kind allows, the handles of objects
// that other objects replaced, and the typed read of dynamic-disk requests.
#include <cstdint>
#include <deque>
#include <map>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/bind_operation_vars.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class StageImpl;

namespace Operations {

class Observer;

// The keys the helpers read and write besides those of the binding.
namespace ParameterKeys {
extern const NamedVars::VarKey<uint64_t> Size;
extern const NamedVars::VarKey<uint64_t> Start;
}  // namespace ParameterKeys

// The block handed to strategies and algorithm objects: the stage (kept
// alive), copies of the bags and an observer that is only passed on.
class OperationData {
 public:
  OperationData(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : stage_(stage), parameters_(parameters), observer_(observer) {}
  OperationData(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                const NamedVars::VarContainer& sourceParameters, Observer* observer)
      : stage_(stage), parameters_(parameters), sourceParameters_(sourceParameters), observer_(observer) {}

  const WiseObject<StageImpl>& GetStage() const noexcept { return stage_; }
  NamedVars::VarContainer& GetParameters() noexcept { return parameters_; }
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  NamedVars::VarContainer& GetSourceParameters() noexcept { return sourceParameters_; }
  const NamedVars::VarContainer& GetSourceParameters() const noexcept { return sourceParameters_; }
  Observer* GetObserver() const noexcept { return observer_; }

  // A bag by index: 0 the parameters, 1 the source parameters; no other
  // index is used.
  NamedVars::VarContainer* GetVars(uint32_t index);
  const NamedVars::VarContainer* GetVars(uint32_t index) const;

  // "PortionHandle" and "ComputerHandle" of the bag: absent 0x101C03,
  // another type 0x100802.
  ObjectHandle GetPortionHandle(uint32_t index) const;
  ObjectHandle GetComputerHandle(uint32_t index) const;
  // The computer the bag names on the stage: not there 0x101C05, gone
  // 0x100C01.
  WiseObject<ComputerImpl> GetComputer(uint32_t index) const;
  // The portion the bag names on that computer, its handle read first: not
  // held 0x101C01, gone 0x100C01.
  WiseObject<PortionImpl> GetPortion(uint32_t index) const;

 private:
  WiseObject<StageImpl> stage_;
  NamedVars::VarContainer parameters_;
  NamedVars::VarContainer sourceParameters_;
  Observer* observer_;
};

// No default: an absent "Size" is an error where the kind reads it.
constexpr uint64_t kNoSizeDefault = ~uint64_t(0);

// The "Size" of the portion that "ComputerHandle" and "PortionHandle" name,
// read as its location kind allows: table and dynamic-disk kinds read the
// bag's "Size" (absent: the default, or 0x101C03 without one); raw, archive
// and unsupported kinds leave the default; an md kind throws 0x100401.
// Missing handles throw 0x101C03, a portion that is not there 0x101C09.
// The bag is never changed.
uint64_t ReadSizeParameter(StageImpl& stage, const NamedVars::VarContainer& parameters,
                           uint64_t fallback = kNoSizeDefault);
// Stores `size` as "Size" where the kind takes one (a read-only "Size"
// stays); the same lookups and errors, and on an error the bag is as it was.
void WriteSizeParameter(StageImpl& stage, NamedVars::VarContainer& parameters, uint64_t size);

using HandleMap = std::map<ObjectHandle, ObjectHandle>;

// Rewrites "PortionHandle"/"PortionID" and "GroupHandle"/"GroupID" that the
// map replaces, and does the same inside "Source" at every depth; "Source"
// is stored back writable (a read-only one throws 0x100801).
void RemapHandles(NamedVars::VarContainer& parameters, const HandleMap& replacements);

// The target updated by the source; the source wins on equal keys.
void MergeHandleMaps(HandleMap& target, const HandleMap& source);

// The requests under `key`; absent throws 0x101C03 with the caller's tag,
// another type 0x100802.
std::deque<LdmOpRequest2> GetLdmRequests(const NamedVars::VarContainer& parameters,
                                         const NamedVars::VarKey<std::deque<LdmOpRequest2>>& key,
                                         uint64_t lineTag);

}  // namespace Operations
}  // namespace Fdisk
