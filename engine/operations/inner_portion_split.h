#pragma once
// The split of a portion that lies inside another partition scheme (the
// dynamic-disk split derives from it): the parameters of its shrinking
// Resize and of its Create, and the size a split of it can have.
#include <cstdint>

#include "engine/operations/split_framework.h"

namespace Fdisk {
namespace Operations {

// Keys of this split's resize bag.
extern const NamedVars::VarKey<uint64_t> kNewStart;
extern const NamedVars::VarKey<uint64_t> kNewSize;

class InnerPortionSplit : public virtual PlainSplit {
 public:
  explicit InnerPortionSplit(const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters) {}

  // The common parameters, then "NewStart" and "NewSize", the algorithm's
  // "CancelFlag" when it has one, and the low 32 bits of the format start
  // of the portion's scheme location as "FormatExtPartitionStart". What was
  // written before a failure stays in the bags.
  void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize, NamedVars::VarContainer& source,
                            NamedVars::VarContainer& resize) override;
  // The common create parameters, unchanged.
  NamedVars::VarContainer MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                               const IdObject* object) override;
  // The portion's size less the length of a portion planned, as a split,
  // with the given size. A plan longer than the portion answers 0.
  virtual uint64_t AdjustSplitSize(uint64_t size);

 protected:
  // PlanSchemePortion over the algorithm's stage, without a driver.
  virtual PS::Portion Plan(const NamedVars::VarContainer& parameters);
};

class InnerPortionSplitReal : public virtual PlainSplitReal, public virtual InnerPortionSplit {
 public:
  InnerPortionSplitReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                        const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitReal(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters) {}
};

class InnerPortionSplitVirtual : public virtual PlainSplitVirtual, public virtual InnerPortionSplit {
 public:
  InnerPortionSplitVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                           const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitVirtual(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters) {}
};

}  // namespace Operations
}  // namespace Fdisk
