// Rewriting the handles of a bag when objects are replaced, merging the
// replacement maps, the typed read of dynamic-disk requests and the
// operation data block.
#include <gtest/gtest.h>

#include <deque>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/operations/operation_data.h"
#include "tests/engine/core/stage_test_support.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Vars = Fdisk::OperationVars;
using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::ObjectHandle;

// Exercises the helpers that operations use on their parameter bags, with newly made handles so
// that no two values match by chance. The remap tests nest bags under Source and look for replaced
// handles, added IDs and untouched entries at each level. The remaining tests cover which side
// wins a merge, how a missing or mistyped request list fails, and what the operation data block
// owns after its inputs change or go away.
ObjectHandle Fresh() { return Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID()); }

// Stores handles without their IDs, so an ID found later was written by the remap.
Bag Nested(const ObjectHandle& portion, const ObjectHandle& group) {
  Bag bag;
  (void)bag.Set(Vars::PortionHandle, portion);
  (void)bag.Set(Vars::GroupHandle, group);
  return bag;
}

TEST(RemapHandles, RewritesTheReplacedHandlesAtEveryDepth) {
  const ObjectHandle oldPortion = Fresh(), newPortion = Fresh(), oldGroup = Fresh(), newGroup = Fresh(),
                     kept = Fresh();
  // Built from the inside out: inner goes into middle, and middle into the top bag, giving three
  // levels to rewrite.
  Bag inner = Nested(oldPortion, kept);
  Bag middle = Nested(kept, oldGroup);
  (void)middle.Set(Vars::Source, inner);
  Bag bag = Nested(oldPortion, oldGroup);
  (void)bag.Set(Vars::Source, middle);
  (void)bag.Set(Vars::DiskHandle, oldPortion);  // not a key the remap reads

  Ops::RemapHandles(bag, {{oldPortion, newPortion}, {oldGroup, newGroup}});
  EXPECT_EQ(bag.Get(Vars::PortionHandle), newPortion);
  // The ID is stored along with the new handle, although the bag held none before.
  EXPECT_EQ(bag.Get(Vars::PortionID), Fdisk::Registry::ToInternalID(newPortion));
  EXPECT_EQ(bag.Get(Vars::GroupHandle), newGroup);
  EXPECT_EQ(bag.Get(Vars::GroupID), Fdisk::Registry::ToInternalID(newGroup));
  EXPECT_EQ(bag.Get(Vars::DiskHandle), oldPortion);
  const Bag gotMiddle = bag.Get(Vars::Source);
  EXPECT_EQ(gotMiddle.Get(Vars::PortionHandle), kept);
  // A handle that the map does not name gets no ID, even though the group beside it was replaced.
  EXPECT_FALSE(gotMiddle.Has(Vars::PortionID));
  EXPECT_EQ(gotMiddle.Get(Vars::GroupHandle), newGroup);
  const Bag gotInner = gotMiddle.Get(Vars::Source);
  EXPECT_EQ(gotInner.Get(Vars::PortionHandle), newPortion);
}

TEST(RemapHandles, AnEmptyMapStillStoresTheSourceWritableAndAReadOnlyOneFails) {
  Bag bag;
  const Fdisk::NamedVars::VarKey<Bag> readOnlySource("Source", Fdisk::NamedVars::kReadOnly);
  (void)bag.Set(readOnlySource, Nested(Fresh(), Fresh()));
  // Makes sure the mode survived the store; otherwise the failure expected next would prove
  // nothing.
  ASSERT_EQ(bag.Find("Source")->GetMode(), Fdisk::NamedVars::kReadOnly);
  // There is nothing to replace, yet the nested bag is written back all the same, and that write
  // is what the read-only mode refuses.
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Ops::RemapHandles(bag, {}); }), Fdisk::NamedVars::Codes::kReadOnly);

  Bag writable;
  (void)writable.Set(Vars::Source, Nested(Fresh(), Fresh()));
  const Bag before = writable.Get(Vars::Source);
  Ops::RemapHandles(writable, {});
  EXPECT_EQ(writable.Find("Source")->GetMode(), Fdisk::NamedVars::kReadWrite);
  const Bag after = writable.Get(Vars::Source);
  EXPECT_EQ(after.Get(Vars::PortionHandle), before.Get(Vars::PortionHandle));

  // The handle is read with its type before the map matters, so a mistyped entry fails even with
  // an empty map.
  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<int>("PortionHandle"), 3);
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Ops::RemapHandles(wrong, {}); }), Fdisk::NamedVars::Codes::kBadCast);
}

TEST(MergeHandleMaps, TheSourceWinsOnEqualKeys) {
  const ObjectHandle a = Fresh(), b = Fresh(), c = Fresh(), x = Fresh(), y = Fresh(), z = Fresh();
  // Only b is in both maps: its y gives way to z, while a keeps x and c is added.
  Ops::HandleMap target{{a, x}, {b, y}};
  Ops::MergeHandleMaps(target, {{b, z}, {c, x}});
  EXPECT_EQ(target, (Ops::HandleMap{{a, x}, {b, z}, {c, x}}));
}

TEST(LdmRequests, TheTypedReadOfTheRequestList) {
  std::deque<Fdisk::LdmOpRequest2> requests(2);
  // Each element differs from a default one in another field, so a lost element, field or order
  // would show.
  requests[0].target = Fresh();
  requests[1].words[0] = 9;
  Bag bag;
  (void)bag.Set(Vars::OpRequest2, requests);
  EXPECT_TRUE(Ops::GetLdmRequests(bag, Vars::OpRequest2, COMMON_LINE_TAG) == requests);

  // Taken once, so the call and the comparison below use the same value.
  const uint64_t tag = COMMON_LINE_TAG;
  try {
    Ops::GetLdmRequests(Bag(), Vars::OpRequest2, tag);
    ADD_FAILURE() << "an absent list was read";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Codes::kVariableNotFound);
    // The error carries the caller's tag, and the failed lookup stays beneath it as the reason
    // with the same code.
    EXPECT_EQ(error.LineTag(), tag);
    EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kVariableNotFound);
  }
  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<int>("OpRequest2"), 1);
  EXPECT_EQ(StageTests::FdiskErrorCode([&] { Ops::GetLdmRequests(wrong, Vars::OpRequest2, tag); }),
            Fdisk::NamedVars::Codes::kBadCast);
}

TEST(OperationData, KeepsTheStageAliveAndCopiesItsBags) {
  Fdisk::WeakObject<StageTests::TestStage> weak;
  Bag parameters, source;
  (void)parameters.Set(Vars::PortionHandle, Fresh());
  (void)source.Set(Vars::GroupHandle, Fresh());
  // A made-up address that is only stored and compared, never dereferenced.
  auto* observer = reinterpret_cast<Ops::Observer*>(0x20);
  std::unique_ptr<Ops::OperationData> data;
  {
    const Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
    weak = stage;
    data.reset(new Ops::OperationData(stage, parameters, source, observer));
  }
  // The block's own reference is gone, so the stage lives only through the data block.
  EXPECT_TRUE(weak.Lock());
  (void)parameters.Set(Vars::GroupHandle, Fresh());
  // The late change to the caller's bag must not reach the block's copy.
  EXPECT_FALSE(data->GetParameters().Has(Vars::GroupHandle));
  EXPECT_TRUE(data->GetSourceParameters().Has(Vars::GroupHandle));
  EXPECT_EQ(data->GetObserver(), observer);
  const Ops::OperationData copy = *data;
  data.reset();
  // The copy holds the stage in its own right, so it survives the end of the block it was copied
  // from.
  EXPECT_TRUE(weak.Lock());
  // Without a source bag the block answers an empty one.
  EXPECT_TRUE(Ops::OperationData(copy.GetStage(), parameters, nullptr).GetSourceParameters().Empty());
}

}  // namespace
