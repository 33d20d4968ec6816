#pragma once
// The least of the table-scheme split that the split hooks stand on: the
// split's own parameters, the two hooks a scheme's split implements and the
// common parameters they start from, and the planning of a portion. The
// per-scheme layout algorithms bring the full forms.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/portion_planning.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;
class IdObject;
class PortionImpl;
class StageImpl;

namespace PS {
class Driver;
}  // namespace PS

namespace Operations {


class SplitBase : public virtual Base {
 public:
  // What an analysis counted, kept for the run (split_analyze_cache.h).
  class AnalyzeCacheImpl;

  explicit SplitBase(const NamedVars::VarContainer& splitParameters) : splitParameters_(splitParameters) {}
  // The split's own parameters, filled when the split was built.
  const NamedVars::VarContainer& GetSplitParameters() const noexcept { return splitParameters_; }

 private:
  NamedVars::VarContainer splitParameters_;
};

// The table-scheme split: it shrinks the portion with a Resize and makes a
// new one in the freed space with a Create, asking the scheme's split for
// the parameters of each.
class PlainSplit : public virtual SplitBase {
 public:
  explicit PlainSplit(const NamedVars::VarContainer& splitParameters) : SplitBase(splitParameters) {}
  virtual void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                    NamedVars::VarContainer& source, NamedVars::VarContainer& resize) = 0;
  virtual NamedVars::VarContainer MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                       const IdObject* object) = 0;

 protected:
  // The identities of stage, computer and portion, and the observer the
  // algorithm's parameters hold (another type: 0x100802). The sizes are not
  // read.
  virtual void FillCommonResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                          NamedVars::VarContainer& source, NamedVars::VarContainer& resize);
  // The create step's bag: a copy of the split's own parameters with the
  // identities of stage and computer. Nothing of the arguments is read.
  virtual NamedVars::VarContainer MakeCommonCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                             const IdObject* object);
};

class PlainSplitReal : public virtual PlainSplit, public BaseReal {
 public:
  PlainSplitReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                 const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), BaseReal(stage, parameters) {}
};

class PlainSplitVirtual : public virtual PlainSplit, public BaseVirtual {
 public:
  PlainSplitVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                    const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), BaseVirtual(stage, parameters) {}
};

}  // namespace Operations
}  // namespace Fdisk
