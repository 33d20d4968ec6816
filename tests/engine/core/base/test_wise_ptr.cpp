/*
 * Checks the strong and weak pointers by the counts in their shared control block: when the object
 * dies, when the block dies, and which operations add or give back a reference. The strong
 * pointers of one object together hold a single weak reference, so a fresh block shows one use and
 * one weak. Objects that count their own destruction, and a block that reports its end, make both
 * moments visible. Later tests cover failed conversions with their codes and reasons, objects that
 * hand out pointers to themselves, and ordering. The last group repeats the count rules while
 * threads race with the final release.
 */
#include "engine/core/base/wise_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/message_table.h"

namespace Fdisk {
namespace {

// The count lives in the test, not in the object, so it can be read after the object is gone. The
// virtual destructor lets a delete through this type reach a derived destructor.
struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  virtual ~Counted() { ++*destroyed; }
  int* destroyed;
};

struct DerivedCounted : Counted {
  DerivedCounted(int* destroyed, int* derivedDestroyed)
      : Counted(destroyed), derivedDestroyed(derivedDestroyed) {}
  ~DerivedCounted() override { ++*derivedDestroyed; }
  int* derivedDestroyed;
};

// A block that records its own destruction, to tell the object's end from
// the block's.
class ProbeBlock : public Detail::SpCountedBase {
 public:
  ProbeBlock(Counted* p, bool* blockGone) : p_(p), blockGone_(blockGone) {}
  // The object ends here and the block in Destroy. They are separate steps because weak pointers
  // may still need the counts after the last strong pointer has gone.
  void Dispose() noexcept override { delete p_; }
  void Destroy() noexcept override {
    *blockGone_ = true;
    // The flag is set before this line because its address is a member of the block and cannot be
    // read once the block is deleted.
    delete this;
  }
  void* GetDeleter(const std::type_info&) const noexcept override { return nullptr; }

 private:
  Counted* p_;
  bool* blockGone_;
};

WiseObject<Counted> MakeProbed(int* destroyed, bool* blockGone) {
  Counted* p = new Counted(destroyed);
  // The tag makes the pointer take over the use a new block starts with instead of adding one.
  // With an added use the count would be 2, and the single reset in the tests below would not
  // destroy the object.
  return WiseObject<Counted>(p, new ProbeBlock(p, blockGone), Detail::AdoptTag());
}

struct Self : EnableWiseFromThis<Self> {
  int value = 5;
};

TEST(WisePtr, NewObjectStartsWithOneUseAndOneWeak) {
  int destroyed = 0;
  WiseObject<Counted> p(new Counted(&destroyed));
  ASSERT_NE(p.Block(), nullptr);
  EXPECT_EQ(p.Block()->UseCount(), 1);
  EXPECT_EQ(p.Block()->WeakCount(), 1);
  {
    WiseObject<Counted> q(p);
    EXPECT_EQ(p.Block()->UseCount(), 2);
    // A second strong pointer raises only the uses, from 1 to 2; the weak reference is shared by
    // all strong pointers.
    EXPECT_EQ(p.Block()->WeakCount(), 1);
    EXPECT_EQ(q.Block(), p.Block());
  }
  EXPECT_EQ(p.use_count(), 1);
  p.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(p.Block(), nullptr);
}

TEST(WisePtr, EmptyPointerTouchesNoBlock) {
  WiseObject<Counted> empty;
  WiseObject<Counted> copy(empty);
  EXPECT_EQ(copy.Block(), nullptr);
  EXPECT_EQ(copy.use_count(), 0);
  copy = empty;
  copy.reset();
  WeakObject<Counted> weak(empty);
  EXPECT_EQ(weak.Block(), nullptr);
  EXPECT_TRUE(weak.expired());
}

TEST(WisePtr, NullObjectStillGetsABlock) {
  WiseObject<Counted> p(static_cast<Counted*>(nullptr));
  ASSERT_NE(p.Block(), nullptr);
  EXPECT_EQ(p.use_count(), 1);
  // The boolean test looks at the object pointer, not the block, so a pointer can have a use count
  // of 1 and still be false.
  EXPECT_FALSE(p);
}

TEST(WisePtr, ObjectDiesWithLastStrongBlockWithLastWeak) {
  int destroyed = 0;
  bool blockGone = false;
  WiseObject<Counted> strong = MakeProbed(&destroyed, &blockGone);
  WeakObject<Counted> weak(strong);
  // One weak reference belongs to the strong pointers together and one to `weak`. The reset drops
  // the first, leaving 1, so the block outlives the object until `weak` lets go.
  EXPECT_EQ(strong.Block()->WeakCount(), 2);
  strong.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(blockGone);
  EXPECT_TRUE(weak.expired());
  weak.reset();
  EXPECT_TRUE(blockGone);
}

TEST(WisePtr, DisposeUsesTheDynamicType) {
  int destroyed = 0;
  int derivedDestroyed = 0;
  {
    WiseObject<Counted> base(new DerivedCounted(&destroyed, &derivedDestroyed));
    WiseObject<DerivedCounted> derived = DynamicPointerCast<DerivedCounted>(base);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived.Block(), base.Block());
    EXPECT_EQ(base.use_count(), 2);
    WiseObject<Counted> back = derived;  // conversion to a base keeps the block
    EXPECT_EQ(back.Block(), base.Block());
  }
  // Three pointers of two types shared one block, so leaving the scope ends the object once, with
  // each destructor run a single time.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(derivedDestroyed, 1);
}

TEST(WisePtr, LockOfExpiredIsEmptyAndLeavesCounts) {
  int destroyed = 0;
  bool blockGone = false;
  WiseObject<Counted> strong = MakeProbed(&destroyed, &blockGone);
  WeakObject<Counted> weak(strong);
  // The reset empties `strong`, so the block's address is saved first. Reading through it
  // afterwards is valid only because `weak` keeps the block alive.
  Detail::SpCountedBase* block = strong.Block();
  strong.reset();
  WiseObject<Counted> locked = weak.Lock();
  EXPECT_FALSE(locked);
  EXPECT_EQ(locked.Block(), nullptr);
  // A failed lock must leave the uses at 0. Raising them to 1, even briefly, would make the next
  // release dispose of the object a second time.
  EXPECT_EQ(block->UseCount(), 0);
  EXPECT_EQ(block->WeakCount(), 1);
  EXPECT_FALSE(blockGone);
}

TEST(WisePtr, LockOfLiveObjectAddsOneUse) {
  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  WiseObject<Counted> locked = weak.Lock();
  EXPECT_EQ(locked.get(), strong.get());
  EXPECT_EQ(strong.use_count(), 2);
  // The converting constructor throws when the object has gone; here it is alive, so this is the
  // third use beside `strong` and `locked`.
  WiseObject<Counted> thrown(weak);
  EXPECT_EQ(strong.use_count(), 3);
}

TEST(WisePtr, CopyOfExpiredWeakKeepsBlockWithoutObject) {
  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  Detail::SpCountedBase* block = strong.Block();
  strong.reset();
  WeakObject<Counted> copy(weak);
  EXPECT_EQ(copy.Block(), block);
  // The copy still shares the block and counts as a weak reference, but it drops the object's
  // address, which no longer leads to anything.
  EXPECT_EQ(copy.UnsafeGet(), nullptr);
  EXPECT_EQ(block->WeakCount(), 2);
  EXPECT_EQ(block->UseCount(), 0);
}

TEST(WisePtr, CopyOfLiveWeakKeepsObject) {
  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  WeakObject<Counted> copy(weak);
  EXPECT_EQ(copy.UnsafeGet(), strong.get());
  EXPECT_EQ(strong.use_count(), 1);
  // Three is the strong side's shared reference plus `weak` and `copy`; the uses stay at 1, as
  // copying a weak pointer leaves no strong reference behind.
  EXPECT_EQ(strong.Block()->WeakCount(), 3);
}

TEST(WisePtr, ThrowingConversionFromEmptyOrExpired) {
  WeakObject<Counted> empty;
  try {
    WiseObject<Counted> p(empty);
    FAIL() << "no throw";
  } catch (const BadWeakPtr& e) {
    EXPECT_EQ(e.Code(), 0x100C01u);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(2433)));
    EXPECT_NE(e.LineTag(), 0u);
  }
  EXPECT_FALSE(empty.Lock());

  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  strong.reset();
  // The braces are needed: with parentheses the statement would declare a new empty pointer named
  // `weak`, and nothing would throw.
  EXPECT_THROW(WiseObject<Counted>{weak}, BadWeakPtr);
}

// The caller's tag outside, the conversion's own tag in a reason of the same
// code; a plain Common::Error, not an engine kind.
void ExpectLockFailure(const WeakObject<Counted>& weak) {
  const uint64_t site = 0x1234567800000042ull;
  bool caught = false;
  try {
    weak.LockOrThrow(site);
  } catch (const Fdisk::Error&) {
    // Handlers are tried in order, so the narrower kind has to be caught before Common::Error for
    // the two to be told apart.
    ADD_FAILURE() << "derived kind thrown";
  } catch (const Common::Error& e) {
    caught = true;
    EXPECT_EQ(e.Code(), 0x100C01u);
    EXPECT_EQ(e.LineTag(), site);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(2433)));
    Common::Error reason = e.Reason();
    ASSERT_FALSE(reason.Empty());
    EXPECT_EQ(reason.Code(), 0x100C01u);
    EXPECT_EQ(reason.Text(), std::u16string(Common::Msg(2433)));
    EXPECT_NE(reason.LineTag(), site);
    EXPECT_NE(reason.LineTag(), 0u);
    // The chain ends here: the outer error carries the caller's tag, its reason the inner one, and
    // there is no third.
    EXPECT_TRUE(reason.Reason().Empty());
  }
  EXPECT_TRUE(caught);
}

TEST(WisePtr, LockOrThrowFailures) {
  ExpectLockFailure(WeakObject<Counted>());

  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  strong.reset();
  ExpectLockFailure(weak);

  // A live block with a null object pointer locks but is still a failure,
  // and the reference taken on the way is given back.
  WiseObject<Counted> nullHeld(static_cast<Counted*>(nullptr));
  WeakObject<Counted> nullWeak(nullHeld);
  ExpectLockFailure(nullWeak);
  EXPECT_EQ(nullHeld.use_count(), 1);
}

TEST(WisePtr, LockOrThrowSucceeds) {
  int destroyed = 0;
  WiseObject<Counted> strong(new Counted(&destroyed));
  WeakObject<Counted> weak(strong);
  EXPECT_EQ(weak.LockOrThrow(1).get(), strong.get());
}

TEST(WisePtr, WiseFromThis) {
  // No strong pointer has ever owned this object, so its self reference is empty and the
  // conversion throws.
  Self unowned;
  EXPECT_THROW(unowned.WiseFromThis(), BadWeakPtr);

  WiseObject<Self> owner(new Self());
  WiseObject<Self> self = owner->WiseFromThis();
  EXPECT_EQ(self.get(), owner.get());
  EXPECT_EQ(self.Block(), owner.Block());
  EXPECT_EQ(owner.use_count(), 2);
  // The self reference is weak: it does not keep the object alive.
  EXPECT_EQ(owner.Block()->WeakCount(), 2);
  const Self& constSelf = *owner;
  EXPECT_EQ(constSelf.WiseFromThis()->value, 5);

  // A copy is a new object without an owner.
  Self copy(*owner);
  EXPECT_THROW(copy.WiseFromThis(), BadWeakPtr);
}

TEST(WisePtr, WiseFromThisNamingAnotherObjectIsInternalError) {
  WiseObject<Self> first(new Self());
  WiseObject<Self> second(new Self());
  // Point the second object's self reference at the first object.
  second->AcceptOwner(first, first.get());
  EXPECT_EQ(second->WeakSelf().Block(), first.Block());
  // WiseFromThis has to lock the first object before it can see that the address is not its own;
  // comparing the count afterwards shows that this reference was given back.
  const int32_t before = first.use_count();
  try {
    second->WiseFromThis();
    FAIL() << "no throw";
  } catch (const BadWeakPtr&) {
    FAIL() << "wrong kind";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), 0x10047Fu);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(2409)));
  }
  EXPECT_EQ(first.use_count(), before);
}

TEST(WisePtr, OrderingByObjectAddress) {
  int destroyed = 0;
  Counted* a = new Counted(&destroyed);
  Counted* b = new Counted(&destroyed);
  WiseObject<Counted> pa(a), pb(b);
  // Which allocation gets the lower address is not known in advance, so the expected order is
  // worked out at run time. Integers are compared because `<` on pointers to unrelated objects has
  // no specified result.
  const bool aFirst = reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  EXPECT_EQ(pa < pb, aFirst);
  EXPECT_EQ(pb < pa, !aFirst);
  EXPECT_FALSE(pa < pa);
  EXPECT_TRUE(pa == WiseObject<Counted>(pa));
  EXPECT_TRUE(pa != pb);
}

// --- threads ----------------------------------------------------------------

struct Tracked {
  explicit Tracked(std::atomic<int>* destroyed) : destroyed(destroyed) {}
  ~Tracked() {
    // The destructor overwrites the 42, so a reader that got hold of a dying object can be noticed
    // by its payload.
    payload = -1;
    destroyed->fetch_add(1);
  }
  int payload = 42;
  std::atomic<int>* destroyed;
};

// Threads keep locking a weak pointer while the last strong reference goes
// away on another thread: every lock that succeeds sees the live object, and
// once one lock has failed no later lock succeeds.
TEST(WisePtrThreads, WeakLockRacesTheLastRelease) {
  constexpr int kRounds = 60;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<int> ready{0};
    std::atomic<int> bad{0};
    WiseObject<Tracked> strong(new Tracked(&destroyed));
    const WeakObject<Tracked> weak(strong);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The copy is made before the thread reports ready, so each thread holds its own weak
        // pointer by the time the strong one is released. The loop then alternates between that
        // copy on odd steps and the shared pointer on even ones.
        WeakObject<Tracked> mine(weak);
        ready.fetch_add(1);
        bool failed = false;
        for (int i = 0; i < 20000; ++i) {
          WiseObject<Tracked> locked = (i % 2) ? mine.Lock() : weak.Lock();
          if (locked) {
            // `failed` belongs to one thread: after it has seen the object gone, a later success
            // would mean that a dead object had come back.
            if (failed || locked->payload != 42) bad.fetch_add(1);
          } else {
            failed = true;
            // A thread that fails early keeps trying: after a failure at step 3 it goes on to step
            // 51, while one that first fails at step 5000 stops at once.
            if (i > 50) break;
          }
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    strong.reset();
    for (auto& th : threads) th.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(weak.expired());
    // The threads' copies ended with the joins and the strong side's shared reference with the
    // object, which leaves `weak` alone.
    EXPECT_EQ(weak.Block()->WeakCount(), 1);
  }
}

// Copies made and dropped on several threads leave the counts exact.
TEST(WisePtrThreads, StrongAndWeakCopiesOnManyThreads) {
  std::atomic<int> destroyed{0};
  WiseObject<Tracked> strong(new Tracked(&destroyed));
  const WiseObject<Tracked>& shared = strong;
  const WeakObject<Tracked> weak(strong);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        WiseObject<Tracked> a(shared);
        WeakObject<Tracked> w(a);
        WeakObject<Tracked> w2(weak);
        WiseObject<Tracked> b = w2.Lock();
        // `strong` is held until after the joins, so this lock has to succeed every time, whatever
        // the other threads do with the counts.
        if (!b || b->payload != 42) ADD_FAILURE();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(strong.use_count(), 1);
  EXPECT_EQ(strong.Block()->WeakCount(), 2);
  EXPECT_EQ(destroyed.load(), 0);
  strong.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

// A weak copy taken while the object dies on another thread is either a full
// copy or one with a null object pointer, never a dangling one.
TEST(WisePtrThreads, WeakCopyRacesTheLastRelease) {
  for (int round = 0; round < 60; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> started{false};
    WiseObject<Tracked> strong(new Tracked(&destroyed));
    const WeakObject<Tracked> weak(strong);
    std::thread copier([&] {
      // Signalling before the first copy lets the release fall anywhere among the 2000 rounds, or
      // before them.
      started.store(true);
      for (int i = 0; i < 2000; ++i) {
        WeakObject<Tracked> copy(weak);
        WiseObject<Tracked> locked = copy.Lock();
        if (locked && locked->payload != 42) ADD_FAILURE();
        // The object may die between the copy and the lock, so a failed lock with an address still
        // in the copy is allowed if the copy is expired. An address, a failed lock and a live
        // object together would contradict each other.
        if (!locked && copy.UnsafeGet() != nullptr && !copy.expired()) ADD_FAILURE();
      }
    });
    while (!started.load()) std::this_thread::yield();
    strong.reset();
    copier.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(weak.Block()->WeakCount(), 1);
  }
}

}  // namespace
}  // namespace Fdisk
