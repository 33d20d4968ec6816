#include "engine/core/ghost_states.h"

#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/portion_ghost.h"

namespace Fdisk {

class PortionImplGhostStateFactory::Impl {
 public:
  class StageDependentCreator : public StageImpl::ConstVisitor {
   public:
    explicit StageDependentCreator(WiseObject<PortionImplGhostStateFactory>& result) : result_(result) {}
    void Visit(const StageReal&) override { result_ = MakeWise<PortionImplGhostStateFactoryReal>(); }
    void Visit(const StageVirtual&) override { result_ = MakeWise<PortionImplGhostStateFactoryVirtual>(); }

   private:
    WiseObject<PortionImplGhostStateFactory>& result_;
  };
};

class PortionImplGhostStateFactoryVirtual::Impl {
 public:
  // Keeps the recorded ghost alive as long as the state lives, also after
  // its portion is gone.
  class PortionGhostStateImpl : public AbstractState<PortionImpl> {
   public:
    explicit PortionGhostStateImpl(const WiseObject<PortionImpl::GhostState>& ghost) : ghost_(ghost) {}
    void Restore(PortionImpl& target) override { target.SetGhostState(*ghost_); }

   private:
    WiseObject<PortionImpl::GhostState> ghost_;
  };
};

WiseObject<PortionImplGhostStateFactory> PortionImplGhostStateFactory::Create(const StageImpl& stage) {
  WiseObject<PortionImplGhostStateFactory> result;
  Impl::StageDependentCreator creator(result);
  stage.Accept(creator);
  return result;
}

WiseObject<AbstractState<PortionImpl>> PortionImplGhostStateFactoryReal::CreateState(const PortionImpl&) {
  return MakeWise<NullState<PortionImpl>>();
}

WiseObject<AbstractState<PortionImpl>> PortionImplGhostStateFactoryVirtual::CreateState(const PortionImpl& source) {
  return MakeWise<Impl::PortionGhostStateImpl>(source.GetGhostState());
}

}  // namespace Fdisk
