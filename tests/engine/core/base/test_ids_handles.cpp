#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/message_table.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {
namespace {

// Runs `body(t)` for t = 0 .. count-1, each on a thread of its own; the
// threads spin until all have started, so that the bodies overlap.
void RunTogether(int count, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < count) {
      }
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

// --- ids ----------------------------------------------------------------------

TEST(IdObject, IdIsDrawnOnFirstRequestAndKept) {
  IdObject object;
  EXPECT_FALSE(object.PeekId().IsValid());
  const uint32_t before = NewInternalID().GetNumber();
  const InternalID id = object.GetId();
  EXPECT_EQ(id.GetNumber(), before + 1);
  EXPECT_EQ(object.GetId(), id);
  EXPECT_EQ(NewInternalID().GetNumber(), before + 2);
}

TEST(IdObject, ConstructedIdIsTakenUnchanged) {
  IdObject seven(InternalID(7));
  EXPECT_EQ(seven.GetId(), InternalID(7));
  IdObject null(NullInternalID);
  EXPECT_FALSE(null.PeekId().IsValid());
  EXPECT_TRUE(null.GetId().IsValid());
}

TEST(IdObject, CopyOfObjectWithoutIdDrawsOneValueForBoth) {
  IdObject source;
  const uint32_t before = NewInternalID().GetNumber();
  IdObject copy(source);
  const uint32_t after = NewInternalID().GetNumber();
  EXPECT_EQ(after, before + 2);
  EXPECT_EQ(source.PeekId().GetNumber(), before + 1);
  EXPECT_EQ(copy.PeekId(), source.PeekId());
}

TEST(IdObject, SetIdAndSwap) {
  IdObject object(InternalID(11));
  object.SetId(NullInternalID);
  const uint32_t before = NewInternalID().GetNumber();
  EXPECT_EQ(object.GetId().GetNumber(), before + 1);

  IdObject seven(InternalID(7));
  IdObject none;
  seven.Swap(none);
  EXPECT_FALSE(seven.PeekId().IsValid());
  EXPECT_EQ(none.PeekId(), InternalID(7));
}

TEST(IdObject, Ordering) {
  EXPECT_TRUE(InternalID(1) < InternalID(0x80000000u));
  EXPECT_FALSE(InternalID(0x80000000u) < InternalID(1));
  EXPECT_TRUE(InternalID(3) == InternalID(3));
  EXPECT_TRUE(InternalID(3) != InternalID(4));
  EXPECT_FALSE(NullInternalID.IsValid());
}

// Threads ask fresh objects for their ids at the same moment: each object
// ends with one id that every thread saw, and no two objects share one.
TEST(IdObjectThreads, ConcurrentFirstUseAgreesOnOneId) {
  constexpr int kObjects = 300;
  constexpr int kThreads = 4;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<IdObject>> objects;
    for (int i = 0; i < kObjects; ++i) objects.emplace_back(new IdObject());
    std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kObjects));
    RunTogether(kThreads, [&](int t) {
      for (int i = 0; i < kObjects; ++i) seen[t][i] = objects[i]->GetId().GetNumber();
    });
    std::set<uint32_t> distinct;
    for (int i = 0; i < kObjects; ++i) {
      const uint32_t id = objects[i]->PeekId().GetNumber();
      EXPECT_NE(id, 0u);
      for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][i], id) << "object " << i;
      distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kObjects));
  }
}

// --- properties -------------------------------------------------------------------

TEST(PropertyObject, BothFormsAnswerOneContainer) {
  PropertyObjectImpl object;
  const PropertyObject& reader = object;
  PropertyObject& writer = object;
  EXPECT_EQ(&reader.GetProperties(), &writer.GetProperties());
  const NamedVars::VarKey<int> key("Size");
  EXPECT_TRUE(writer.GetProperties().Set(key, 12).Empty());
  EXPECT_EQ(reader.GetProperties().Get(key), 12);
}

// --- handles and the registry ---------------------------------------------------

WiseObject<Registry> TheRegistry() { return Registry::Instance(); }

void Sizes(size_t& ids, size_t& numbers) { TheRegistry()->GetSizes(ids, numbers); }

// Drops `handle` on another thread while this one holds the registry's lock,
// and calls `whilePending` once the handle's implementation is dead and its
// release waits for that lock.
void WithReleasePending(ObjectHandle handle, const std::function<void()>& whilePending) {
  WiseObject<Registry> registry = TheRegistry();
  WeakObject<ObjectHandle::Impl> impl(handle.GetImpl());
  std::thread dropper;
  {
    Locking::ScopedGuard<Locking::ExclusiveOrShared> hold(registry->GetMutex().get(),
                                                          Locking::ExclusiveOrShared::Exclusive);
    dropper = std::thread([dropped = std::move(handle)]() mutable { dropped = ObjectHandle(); });
    while (!impl.expired()) std::this_thread::yield();
    whilePending();
  }
  dropper.join();
}

// Number-only handle outside the registry (no observer to tell).
ObjectHandle LooseHandle(uint32_t number) {
  return ObjectHandle(WiseObject<ObjectHandle::Impl>(
      new ObjectHandle::Impl(number, WiseObject<ObjectHandle::Impl::Observer>())));
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t ids = 0, numbers = 0;
    Sizes(ids, numbers);
    ASSERT_EQ(ids, 0u) << "handles left over from elsewhere";
    ASSERT_EQ(numbers, 0u);
  }
  void TearDown() override {
    size_t ids = 0, numbers = 0;
    Sizes(ids, numbers);
    EXPECT_EQ(ids, 0u);
    EXPECT_EQ(numbers, 0u);
  }
};

TEST_F(RegistryTest, EmptyHandleAndNullId) {
  EXPECT_EQ(Registry::ToInternalID(ObjectHandle()), NullInternalID);
  ObjectHandle empty = Registry::ToObjectHandle(NullInternalID);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.GetNumber(), 0u);
  EXPECT_FALSE(empty.GetImpl());
  EXPECT_TRUE(empty == ObjectHandle());
  EXPECT_EQ(TheRegistry()->FindId(ObjectHandle()), NullInternalID);
}

TEST_F(RegistryTest, HandlesOfOneIdShareOneImplementation) {
  ObjectHandle a = Registry::ToObjectHandle(InternalID(7));
  ObjectHandle b = Registry::ToObjectHandle(InternalID(7));
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetImpl().get(), b.GetImpl().get());
  size_t ids = 0, numbers = 0;
  Sizes(ids, numbers);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(numbers, 1u);
  EXPECT_EQ(Registry::ToInternalID(a), InternalID(7));
  // A copy only counts a reference.
  ObjectHandle c(a);
  EXPECT_EQ(a.GetImpl().use_count(), 3);
}

TEST_F(RegistryTest, NumberingAfterTheLastHandleIsGone) {
  ObjectHandle first = Registry::ToObjectHandle(InternalID(101));
  EXPECT_EQ(first.GetNumber(), 1u);
  ObjectHandle second = Registry::ToObjectHandle(InternalID(102));
  EXPECT_EQ(second.GetNumber(), 2u);

  // Other handles alive meanwhile: the id gets a different number.
  const uint32_t oldNumber = first.GetNumber();
  first = ObjectHandle();
  size_t ids = 0, numbers = 0;
  Sizes(ids, numbers);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(numbers, 1u);
  ObjectHandle again = Registry::ToObjectHandle(InternalID(101));
  EXPECT_NE(again.GetNumber(), oldNumber);
  EXPECT_NE(again.GetNumber(), second.GetNumber());
  EXPECT_EQ(Registry::ToInternalID(again), InternalID(101));

  // No handle alive at all: numbering starts again at 1.
  again = ObjectHandle();
  second = ObjectHandle();
  ObjectHandle fresh = Registry::ToObjectHandle(InternalID(101));
  EXPECT_EQ(fresh.GetNumber(), 1u);
  ObjectHandle other = Registry::ToObjectHandle(InternalID(103));
  EXPECT_EQ(other.GetNumber(), 2u);
}

TEST_F(RegistryTest, FindIdAnswersAndFailures) {
  ObjectHandle handle = Registry::ToObjectHandle(InternalID(7));
  EXPECT_EQ(TheRegistry()->FindId(handle), InternalID(7));
  EXPECT_EQ(TheRegistry()->FindId(ObjectHandle()), NullInternalID);

  ObjectHandle stranger = LooseHandle(0x7FFF0001u);
  try {
    Registry::ToInternalID(stranger);
    FAIL() << "no throw";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), 0x101C04u);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(Messages::kIdNotFound)));
  }
  // Nothing changed.
  size_t ids = 0, numbers = 0;
  Sizes(ids, numbers);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(numbers, 1u);
}

TEST(ObjectHandle, OrderingAndEqualityByNumber) {
  ObjectHandle low = LooseHandle(1);
  ObjectHandle high = LooseHandle(0x80000000u);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_TRUE(ObjectHandle() < low);
  EXPECT_TRUE(low == LooseHandle(1));
  EXPECT_TRUE(low != high);
  EXPECT_TRUE(high.IsValid());
}

struct Handled : HandledObjectImpl {
  Handled() = default;
  explicit Handled(const ObjectHandle& handle) : HandledObjectImpl(handle) {}
};

TEST_F(RegistryTest, ObjectKeepsItsHandle) {
  std::unique_ptr<Handled> object(new Handled());
  ObjectHandle h1 = object->GetHandle();
  EXPECT_TRUE(h1.IsValid());
  EXPECT_TRUE(object->PeekId().IsValid());
  const uint32_t number = h1.GetNumber();
  h1 = ObjectHandle();
  // The object's own handle keeps the number.
  EXPECT_EQ(object->GetHandle().GetNumber(), number);
  EXPECT_EQ(Registry::ToObjectHandle(object->GetId()).GetNumber(), number);
  EXPECT_EQ(Registry::ToInternalID(object->GetHandle()), object->GetId());

  // A stand-in carrying the same handle and id names the same object.
  Handled standIn(object->GetHandle());
  standIn.SetId(object->GetId());
  EXPECT_EQ(standIn.GetHandle(), object->GetHandle());

  const InternalID id = object->GetId();
  object.reset();
  EXPECT_EQ(Registry::ToObjectHandle(id).GetNumber(), number);  // the stand-in still holds it
}

TEST_F(RegistryTest, HandleOfAnObjectNeverAskedLivesWithItsCopies) {
  Handled object;
  const InternalID id = object.GetId();
  ObjectHandle keeper = Registry::ToObjectHandle(InternalID(555));
  uint32_t first = 0;
  {
    ObjectHandle temporary = Registry::ToObjectHandle(id);
    first = temporary.GetNumber();
  }
  // The object was never asked for its handle, so the number is gone.
  ObjectHandle later = Registry::ToObjectHandle(id);
  EXPECT_NE(later.GetNumber(), first);
  EXPECT_EQ(object.GetHandle(), later);
}

// The last handle of an id dies and, before its release has reached the
// registry, the id is asked for again. The late release must leave the newer
// implementation's entry alone, or the next request would make yet another
// number for the same id.
TEST_F(RegistryTest, LateReleaseLeavesTheNewerEntry) {
  const InternalID id(4242);
  ObjectHandle old = Registry::ToObjectHandle(id);
  const uint32_t oldNumber = old.GetNumber();

  ObjectHandle newer;
  WithReleasePending(std::move(old), [&] {
    newer = Registry::ToObjectHandle(id);
    EXPECT_TRUE(newer.IsValid());
    EXPECT_NE(newer.GetNumber(), oldNumber);
  });

  size_t ids = 0, numbers = 0;
  Sizes(ids, numbers);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(numbers, 1u);
  ObjectHandle third = Registry::ToObjectHandle(id);
  EXPECT_EQ(third.GetNumber(), newer.GetNumber());
  EXPECT_EQ(third.GetImpl().get(), newer.GetImpl().get());
  EXPECT_EQ(Registry::ToInternalID(third), id);
}

// A release pending while numbering restarts keeps its number taken until it
// has run, so a new id never receives a number that a late release will then
// erase.
TEST_F(RegistryTest, PendingReleaseKeepsItsNumberTaken) {
  const InternalID id(5151);
  const InternalID otherId(5152);
  ObjectHandle other;
  WithReleasePending(Registry::ToObjectHandle(id), [&] {
    // Replace and then drop the newer implementation: the id's entry empties
    // while the old release is still pending.
    {
      ObjectHandle newer = Registry::ToObjectHandle(id);
    }
    other = Registry::ToObjectHandle(otherId);
  });
  EXPECT_EQ(Registry::ToInternalID(other), otherId);
  EXPECT_EQ(Registry::ToObjectHandle(otherId).GetImpl().get(), other.GetImpl().get());
  size_t ids = 0, numbers = 0;
  Sizes(ids, numbers);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(numbers, 1u);
}

// Threads ask for one new id at once: one implementation comes out.
TEST_F(RegistryTest, ConcurrentRequestsForOneNewIdYieldOneImplementation) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; ++round) {
    const InternalID id(9000 + round);
    std::vector<ObjectHandle> got(kThreads);
    RunTogether(kThreads, [&](int t) { got[t] = Registry::ToObjectHandle(id); });
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(got[t].GetImpl().get(), got[0].GetImpl().get());
      EXPECT_EQ(got[t], got[0]);
    }
  }
}

// Handles made and dropped on many threads at once: every live handle names
// its id, and the registry is empty again at the end.
TEST_F(RegistryTest, ConcurrentMakeAndDrop) {
  constexpr int kThreads = 4;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        const InternalID id(100 + (i + t) % 5);
        ObjectHandle h = Registry::ToObjectHandle(id);
        ObjectHandle again = Registry::ToObjectHandle(id);
        if (h != again || Registry::ToInternalID(h) != id) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// --- geometry ---------------------------------------------------------------------

struct FakeDisk {
  uint32_t GetSectorSize() const { return 4096; }
  uint64_t GetMaxAbsSector() const { return 0xFFFFFFFFull; }
};

struct FakeProvider {
  WiseObject<FakeDisk> disk;
  mutable uint32_t askedMode = 99;
  WiseObject<FakeDisk> GetDisk(uint32_t mode) const {
    askedMode = mode;
    return disk;
  }
};

TEST(Geometry, FromDiskAndProvider) {
  WiseObject<FakeDisk> disk(new FakeDisk());
  FS::Geometry g = FS::GetGeometry(disk);
  EXPECT_EQ(g.sectorSize, 4096u);
  EXPECT_EQ(g.sectorCount, 0x100000000ull);  // 64-bit addition

  WiseObject<FakeProvider> provider(new FakeProvider());
  provider->disk = disk;
  g = FS::GetSourceGeometry(provider);
  EXPECT_EQ(provider->askedMode, 0u);
  EXPECT_EQ(g.sectorCount, 0x100000000ull);
  EXPECT_EQ(disk.use_count(), 2);  // the provider's own reference only

  for (int which = 0; which < 3; ++which) {
    try {
      if (which == 0) FS::GetGeometry(WiseObject<FakeDisk>());
      if (which == 1) FS::GetSourceGeometry(WiseObject<FakeProvider>());
      if (which == 2) {
        provider->disk.reset();
        FS::GetSourceGeometry(provider);
      }
      ADD_FAILURE() << "no throw " << which;
    } catch (const Fdisk::Error& e) {
      EXPECT_EQ(e.Code(), 0x10047Fu);
      EXPECT_EQ(e.Text(), std::u16string(Common::Msg(2409)));
    }
  }
}

}  // namespace
}  // namespace Fdisk
