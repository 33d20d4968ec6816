#pragma once
// The algorithm of a change of partition type: what of the requested type
// differs from the entry's, for MBR and GPT entries.
#include "engine/core/base/named_vars.h"
#include "engine/operations/algorithm_base.h"

namespace Fdisk {
namespace Operations {

class ChangeTypeBase : public virtual Base {
 public:
  // The requested "Type" (MBR) or "PartitionType" (GPT) when it differs
  // from the entry's; empty when nothing is to change or the location kind
  // has no type. Thrown as 0x103013 over the cause: no computer 0x100C09,
  // no portion 0x100C08, no requested type 0x101C03, a type no entry may
  // carry (0, an extended type, the all-zero GUID) 0x100404, a kind
  // without a settable type 0x100401.
  virtual NamedVars::VarContainer GetChanges();
  ~ChangeTypeBase() override = default;
};

class ChangeTypeBaseReal : public ChangeTypeBase, public BaseReal {
 public:
  ChangeTypeBaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters) : BaseReal(stage, parameters) {}
};

class ChangeTypeBaseVirtual : public ChangeTypeBase, public BaseVirtual {
 public:
  ChangeTypeBaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters)
      : BaseVirtual(stage, parameters) {}
};

}  // namespace Operations
}  // namespace Fdisk
