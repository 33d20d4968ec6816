#include "engine/core/ghost_states.h"

#include <gtest/gtest.h>

#include "engine/core/base/error.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/portion_ghost.h"

namespace Fdisk {
namespace {

WiseObject<PortionImpl> NewPortion() { return WiseObject<PortionImpl>(new PortionImpl(nullptr)); }

class GhostStatesTest : public ::testing::Test {
 protected:
  WiseObject<PortionImplGhostStateFactory> RealFactory() { return PortionImplGhostStateFactory::Create(*real); }
  WiseObject<PortionImplGhostStateFactory> VirtualFactory() {
    return PortionImplGhostStateFactory::Create(*planning);
  }

  WiseObject<StageReal> real{new StageReal(nullptr)};
  WiseObject<StageVirtual> planning{new StageVirtual(nullptr, 1)};
};

TEST_F(GhostStatesTest, EachStageGetsItsOwnFactory) {
  EXPECT_TRUE(DynamicPointerCast<PortionImplGhostStateFactoryReal>(RealFactory()));
  EXPECT_TRUE(DynamicPointerCast<PortionImplGhostStateFactoryVirtual>(VirtualFactory()));
  // The lock-checking stage is virtual too.
  WiseObject<StageVirtual> checking(new StageVirtual(nullptr, 0));
  EXPECT_TRUE(DynamicPointerCast<PortionImplGhostStateFactoryVirtual>(PortionImplGhostStateFactory::Create(*checking)));
}

TEST_F(GhostStatesTest, RealStateRecordsNothingAndRestoresNothing) {
  WiseObject<PortionImpl> source = NewPortion();
  WiseObject<PortionImpl> target = NewPortion();
  WiseObject<AbstractState<PortionImpl>> state = RealFactory()->CreateState(*source);
  ASSERT_TRUE(state);
  // The source is not looked at: it still has no ghost.
  EXPECT_FALSE(source->PeekGhost());

  // A target with a ghost of its own keeps it.
  target->GetGhostState();
  const WiseObject<PortionImpl::Ghost> before = target->PeekGhost();
  ASSERT_TRUE(before);
  state->Restore(*target);
  EXPECT_EQ(target->PeekGhost(), before);

  // A portion that no strong reference holds is fine on the real stage.
  PortionImpl loose(nullptr);
  EXPECT_TRUE(RealFactory()->CreateState(loose));
}

TEST_F(GhostStatesTest, VirtualStateMakesTheGhostAndSharesItOnRestore) {
  WiseObject<PortionImpl> source = NewPortion();
  WiseObject<PortionImpl> target = NewPortion();
  ASSERT_FALSE(source->PeekGhost());

  WiseObject<AbstractState<PortionImpl>> state = VirtualFactory()->CreateState(*source);
  const WiseObject<PortionImpl::Ghost> ghost = source->PeekGhost();
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->GetPortion().Lock(), source);

  // The target's own ghost is dropped for the recorded one.
  target->GetGhostState();
  const WeakObject<PortionImpl::Ghost> targetsOwn(target->PeekGhost());
  state->Restore(*target);
  EXPECT_EQ(target->PeekGhost(), ghost);
  EXPECT_TRUE(targetsOwn.expired());
}

TEST_F(GhostStatesTest, TwoStatesOfOnePortionHoldTheSameGhost) {
  WiseObject<PortionImpl> source = NewPortion();
  WiseObject<PortionImplGhostStateFactory> factory = VirtualFactory();
  WiseObject<AbstractState<PortionImpl>> first = factory->CreateState(*source);
  WiseObject<AbstractState<PortionImpl>> second = factory->CreateState(*source);
  EXPECT_NE(first, second);

  WiseObject<PortionImpl> a = NewPortion();
  WiseObject<PortionImpl> b = NewPortion();
  first->Restore(*a);
  second->Restore(*b);
  EXPECT_EQ(a->PeekGhost(), source->PeekGhost());
  EXPECT_EQ(b->PeekGhost(), source->PeekGhost());
}

TEST_F(GhostStatesTest, StateKeepsTheGhostAfterItsPortionIsGone) {
  WiseObject<PortionImpl> source = NewPortion();
  WiseObject<AbstractState<PortionImpl>> state = VirtualFactory()->CreateState(*source);
  const WeakObject<PortionImpl::Ghost> ghost(source->PeekGhost());
  source.reset();
  ASSERT_FALSE(ghost.expired());

  WiseObject<PortionImpl> target = NewPortion();
  state->Restore(*target);
  ASSERT_TRUE(target->PeekGhost());
  EXPECT_EQ(target->PeekGhost().get(), ghost.Lock().get());
  EXPECT_TRUE(target->PeekGhost()->GetPortion().expired());
}

TEST_F(GhostStatesTest, VirtualStateOfAPortionWithoutSelfReferenceFails) {
  PortionImpl loose(nullptr);
  try {
    VirtualFactory()->CreateState(loose);
    FAIL() << "no error";
  } catch (const BadWeakPtr& error) {
    EXPECT_EQ(error.Code(), Codes::kWeakPtrExpired);
  }
  EXPECT_FALSE(loose.PeekGhost());
}

}  // namespace
}  // namespace Fdisk
