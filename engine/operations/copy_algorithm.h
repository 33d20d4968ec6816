#pragma once
// The volume copy of both stage kinds, which the factory hands out unless a
// later layer installs its own.
#include <memory>

#include "engine/operations/algorithm_factory.h"

namespace Fdisk {
namespace Operations {

class CopyBaseReal : public virtual CopyBase, public BaseReal {
 public:
  CopyBaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters) : BaseReal(stage, parameters) {}
  std::unique_ptr<Base> MakeSourceAlgorithm() override;
};

class CopyBaseVirtual : public virtual CopyBase, public BaseVirtual {
 public:
  CopyBaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters) : BaseVirtual(stage, parameters) {}
  std::unique_ptr<Base> MakeSourceAlgorithm() override;
};

std::unique_ptr<CopyBase> MakeCopyAlgorithm(bool virtualStage, StageImpl* stage,
                                            const NamedVars::VarContainer& parameters);

}  // namespace Operations
}  // namespace Fdisk
