/*
 * Checks that a handled object draws its registry handle on demand, keeps it, and gives up both
 * handle and id when it is set to another's. Registrations are measured as differences in the id
 * count of the shared registry, so ids left over from other tests do not matter.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "engine/core/base/handle_registry.h"
#include "engine/core/base/object_bases.h"

namespace {

using Fdisk::HandledObjectImpl;
using Fdisk::ObjectHandle;
using Fdisk::Registry;

class Handled : public HandledObjectImpl {};

size_t RegisteredIds() {
  size_t ids = 0;
  size_t numbers = 0;
  Registry::Instance()->GetSizes(ids, numbers);
  return ids;
}

TEST(HandledObjectTest, HandleIsMadeOnceOnFirstRequest) {
  Handled object;
  // Taken after construction, so the one extra id expected below comes from GetHandle alone.
  const size_t before = RegisteredIds();
  const ObjectHandle first = object.GetHandle();
  EXPECT_TRUE(first.IsValid());
  EXPECT_EQ(RegisteredIds(), before + 1);
  const ObjectHandle second = object.GetHandle();
  EXPECT_EQ(first, second);
  // The second answer is the stored handle itself, not a new registration.
  EXPECT_EQ(first.GetImpl().get(), second.GetImpl().get());
  EXPECT_EQ(RegisteredIds(), before + 1);
  EXPECT_EQ(Registry::ToInternalID(first), object.GetId());
}

TEST(HandledObjectTest, SetHandleAdoptsTheSourceHandleAndId) {
  Handled source;
  Handled copy;
  (void)copy.GetHandle();
  const ObjectHandle handle = source.GetHandle();
  // The copy already has a handle of its own here, so this is the replacing case.
  copy.SetHandle(handle);
  EXPECT_EQ(copy.GetHandle(), handle);
  EXPECT_EQ(copy.GetId(), source.GetId());
}

TEST(HandledObjectTest, SetHandleToOwnHandleChangesNothing) {
  Handled object;
  const ObjectHandle handle = object.GetHandle();
  const Fdisk::InternalID id = object.GetId();
  object.SetHandle(handle);
  EXPECT_EQ(object.GetId(), id);
  EXPECT_EQ(object.GetHandle().GetImpl().get(), handle.GetImpl().get());
}

TEST(HandledObjectTest, SetHandleOnAFreshObjectSkipsItsOwnHandle) {
  Handled source;
  const ObjectHandle handle = source.GetHandle();
  // Counted once the source has its handle; an unchanged count then shows that the copy registered
  // nothing.
  const size_t before = RegisteredIds();
  Handled copy;
  copy.SetHandle(handle);
  EXPECT_EQ(RegisteredIds(), before);
  EXPECT_EQ(copy.GetHandle(), handle);
  EXPECT_EQ(copy.GetId(), source.GetId());
}

}  // namespace
