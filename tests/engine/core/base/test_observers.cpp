// Observer lists: attach, detach, notify order, recaller lifetimes.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/core/base/object_bases.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
using Fdisk::Observers::Proxy;
using Fdisk::Observers::Recaller;
using Fdisk::Observers::Subject;

// An observer interface of the same shape as the engine's, with a notification
// whose argument shows whether the subject copied it.
class CountObserver {
 public:
  virtual ~CountObserver() = default;
  // Both notifications have empty bodies, so a derived observer overrides just the one its test
  // needs.
  virtual void OnEvent(int) {}
  virtual void OnShared(const WiseObject<int>&) {}
};

// A call is counted and added to the order before the action runs, so it stays on record even when
// the action throws, detaches the recorder or attaches another one.
struct Recorder : CountObserver {
  std::vector<const Recorder*>* order = nullptr;
  int calls = 0;
  int lastValue = 0;
  std::function<void()> action;
  void OnEvent(int value) override {
    ++calls;
    lastValue = value;
    if (order) order->push_back(this);
    if (action) action();
  }
};

// Recorders laid out in one array, so their addresses ascend with the index.
struct Three {
  Recorder r[3];
  // The recorders hold the address of this member, so a copied Three would go on writing into the
  // vector of its source.
  std::vector<const Recorder*> order;
  Three() {
    for (auto& x : r) x.order = &order;
  }
};

// Handing out a weak reference matters: a strong one would itself keep the recaller alive and
// spoil the expiry checks. The observer has to be attached at the time of the call, since its
// entry is looked up by address.
WeakObject<Recaller<CountObserver>> RecallerOf(const Subject<CountObserver>& s,
                                               CountObserver* o) {
  return WeakObject<Recaller<CountObserver>>(s.GetEntries().at(o).recaller);
}

TEST(Observers, EmptySubjectNotifiesNobody) {
  Subject<CountObserver> s;
  s.Notify(&CountObserver::OnEvent, 1);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(Observers, CalledOnceEachInAscendingAddressOrder) {
  const int orders[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
  for (const auto& attachOrder : orders) {
    // Fresh recorders and a fresh subject for each attach order keep the expected call count at 1.
    // With {2, 0, 1}, r[2] is attached first and still called last.
    Three t;
    Subject<CountObserver> s;
    for (int i : attachOrder) s.Attach(&t.r[i]);
    s.Notify(&CountObserver::OnEvent, 7);
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0], &t.r[1], &t.r[2]}));
    for (auto& x : t.r) {
      EXPECT_EQ(x.calls, 1);
      EXPECT_EQ(x.lastValue, 7);
    }
  }
}

TEST(Observers, AttachingTwiceKeepsOneEntryWithTheNewRecaller) {
  Recorder r;
  Subject<CountObserver> s;
  s.Attach(&r);
  auto first = RecallerOf(s, &r);
  s.Attach(&r);
  auto second = RecallerOf(s, &r);
  EXPECT_EQ(s.Size(), 1u);
  // The entry held the only strong reference to the first recaller, so replacing it in the entry
  // ends it at once.
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(second.Lock()->observer, &r);
  s.Notify(&CountObserver::OnEvent, 1);
  EXPECT_EQ(r.calls, 1);
}

TEST(Observers, AttachDuringNotifyDependsOnAddress) {
  Three t;
  {
    // r[1] attaches r[2] (a higher address): called in the same walk.
    Subject<CountObserver> s;
    s.Attach(&t.r[1]);
    t.r[1].action = [&] { s.Attach(&t.r[2]); };
    s.Notify(&CountObserver::OnEvent, 1);
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[1], &t.r[2]}));
  }
  // The recorders share this vector, so the two calls of the first block would otherwise precede
  // those of the second in the comparison.
  t.order.clear();
  // The old action refers to the subject of the block that has just closed, so it must not stay
  // callable.
  t.r[1].action = nullptr;
  {
    // r[1] attaches r[0] (a lower address): not called in this walk.
    Subject<CountObserver> s;
    s.Attach(&t.r[1]);
    s.Attach(&t.r[2]);
    t.r[1].action = [&] { s.Attach(&t.r[0]); };
    s.Notify(&CountObserver::OnEvent, 1);
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[1], &t.r[2]}));
    // The entry for r[0] is there after the walk although r[0] was not called; a further
    // notification would start with it.
    EXPECT_EQ(s.Size(), 3u);
  }
}

TEST(Observers, ReattachingItselfDuringItsCallKeepsTheRunningRecallerAlive) {
  Recorder r;
  Subject<CountObserver> s;
  s.Attach(&r);
  auto before = RecallerOf(s, &r);
  bool aliveDuringCall = false;
  r.action = [&] {
    s.Attach(&r);
    // The entry already holds the new recaller here, so only a reference held by the running
    // notification can keep the old one alive. It has to be sampled inside the call, because that
    // reference is gone once Notify returns.
    aliveDuringCall = !before.expired();
  };
  s.Notify(&CountObserver::OnEvent, 1);
  EXPECT_TRUE(aliveDuringCall);
  EXPECT_TRUE(before.expired());
  // Replacing the entry under the same address does not make the walk visit it a second time.
  EXPECT_EQ(r.calls, 1);
}

TEST(Observers, DetachRemovesOnlyThatObserver) {
  Three t;
  Subject<CountObserver> s;
  for (auto& x : t.r) s.Attach(&x);
  auto recaller = RecallerOf(s, &t.r[1]);
  EXPECT_TRUE(s.Detach(&t.r[1]));
  EXPECT_TRUE(recaller.expired());
  // The result tells whether an entry was removed, so a repeated detach and one of an observer
  // that was never attached both answer false.
  EXPECT_FALSE(s.Detach(&t.r[1]));
  Recorder stranger;
  EXPECT_FALSE(s.Detach(&stranger));
  s.Notify(&CountObserver::OnEvent, 1);
  EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0], &t.r[2]}));
  // Attaching again after a detach works as a first attach.
  s.Attach(&t.r[1]);
  EXPECT_EQ(s.Size(), 3u);
}

TEST(Observers, DetachDuringNotifyIsSafe) {
  {
    // Detaching itself: the running call keeps its recaller, the walk goes on.
    Three t;
    Subject<CountObserver> s;
    for (auto& x : t.r) s.Attach(&x);
    bool aliveDuringCall = false;
    auto recaller = RecallerOf(s, &t.r[1]);
    t.r[1].action = [&] {
      s.Detach(&t.r[1]);
      aliveDuringCall = !recaller.expired();
    };
    s.Notify(&CountObserver::OnEvent, 1);
    EXPECT_TRUE(aliveDuringCall);
    EXPECT_TRUE(recaller.expired());
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0], &t.r[1], &t.r[2]}));
    EXPECT_EQ(s.Size(), 2u);
  }
  {
    // Detaching one not yet visited: it is not called.
    Three t;
    Subject<CountObserver> s;
    for (auto& x : t.r) s.Attach(&x);
    // The walk goes up by address, so r[2] is still ahead when r[0] runs, and its removal takes
    // effect in the same walk.
    t.r[0].action = [&] { s.Detach(&t.r[2]); };
    s.Notify(&CountObserver::OnEvent, 1);
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0], &t.r[1]}));
  }
  {
    // Detaching every entry, the next one included, from the first call.
    Three t;
    Subject<CountObserver> s;
    for (auto& x : t.r) s.Attach(&x);
    // The loop removes the entry being called as well as the two ahead of it. The walk therefore
    // has to find its next step from what is left after the call, not from a position taken before
    // it.
    t.r[0].action = [&] {
      for (auto& x : t.r) s.Detach(&x);
    };
    s.Notify(&CountObserver::OnEvent, 1);
    EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0]}));
    EXPECT_EQ(s.Size(), 0u);
  }
}

TEST(Observers, ObserverExceptionEndsTheWalkAndDropsItsReferences) {
  Three t;
  Subject<CountObserver> s;
  for (auto& x : t.r) s.Attach(&x);
  t.r[1].action = [] { throw std::runtime_error("observer failed"); };
  EXPECT_THROW(s.Notify(&CountObserver::OnEvent, 1), std::runtime_error);
  EXPECT_EQ(t.order, (std::vector<const Recorder*>{&t.r[0], &t.r[1]}));
  // One use means the entry alone: the reference taken for the call was released while the
  // exception unwound.
  EXPECT_EQ(s.GetEntries().at(&t.r[1]).recaller.use_count(), 1);
}

struct SharedArg : CountObserver {
  int seenUseCount = 0;
  const int* seenObject = nullptr;
  void OnShared(const WiseObject<int>& v) override {
    // The count is read during the call, when the caller's pointer and the copy made for the call
    // both exist: 1 + 1 = 2. The object address stays the same, because the copy is of the pointer
    // and not of the int.
    seenUseCount = v.use_count();
    seenObject = v.get();
  }
};

TEST(Observers, EachCallGetsItsOwnCopyOfTheArguments) {
  SharedArg a;
  Subject<CountObserver> s;
  s.Attach(&a);
  WiseObject<int> value(new int(5));
  s.Notify(&CountObserver::OnShared, value);
  EXPECT_EQ(a.seenObject, value.get());
  EXPECT_EQ(a.seenUseCount, 2);
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Observers, DestroyingTheSubjectDeletesRecallersOnlyItsEntriesHeld) {
  Recorder a, b;
  WeakObject<Recaller<CountObserver>> weakA, weakB;
  WiseObject<Recaller<CountObserver>> keptB;
  {
    Subject<CountObserver> s;
    s.Attach(&a);
    s.Attach(&b);
    weakA = RecallerOf(s, &a);
    weakB = RecallerOf(s, &b);
    // Locking inside the block gives b's recaller two owners, its entry and keptB. The end of the
    // subject takes away the first, leaving a use count of 1, while a's recaller had no other
    // owner.
    keptB = weakB.Lock();
  }
  EXPECT_TRUE(weakA.expired());
  ASSERT_FALSE(weakB.expired());
  EXPECT_EQ(keptB.use_count(), 1);
  EXPECT_EQ(keptB->observer, &b);
}

TEST(Observers, DefaultProxyRecallsItselfAndCopiesShareTheRecaller) {
  Proxy<CountObserver> p;
  ASSERT_TRUE(p.recaller);
  EXPECT_EQ(p.recaller->observer, static_cast<CountObserver*>(&p));
  EXPECT_EQ(p.recaller.use_count(), 1);
  {
    Proxy<CountObserver> copy(p);
    // The shared recaller still names p as its observer, so a copied proxy does not recall itself.
    EXPECT_EQ(copy.recaller.get(), p.recaller.get());
    EXPECT_EQ(p.recaller.use_count(), 2);
  }
  EXPECT_EQ(p.recaller.use_count(), 1);
  // A proxy overrides no notification: calling one on it does nothing.
  p.OnEvent(3);
}

// A forwarding proxy in the way the stage forwards its computers' changes.
struct Forwarder : Proxy<Fdisk::ComputerObserver> {
  // OnChanged uses this pointer unchecked, so it must be set before the first change arrives.
  Subject<Fdisk::StageObserver>* out = nullptr;
  void OnChanged(const Fdisk::ObjectHandle& h) override {
    out->Notify(&Fdisk::StageObserver::OnChanged, h);
  }
};

struct StageWatcher : Fdisk::StageObserver {
  int calls = 0;
  // Starting at 99 makes the expected 0 meaningful: it can only come from the forwarded handle.
  uint32_t number = 99;
  void OnChanged(const Fdisk::ObjectHandle& h) override {
    ++calls;
    number = h.GetNumber();
  }
};

TEST(Observers, EngineInterfacesForwardThroughAProxy) {
  Subject<Fdisk::ComputerObserver> computer;
  Subject<Fdisk::StageObserver> stage;
  Forwarder forwarder;
  forwarder.out = &stage;
  StageWatcher watcher;
  stage.Attach(&watcher);
  computer.Attach(&forwarder);
  // One change takes two steps: the computer's subject calls the forwarder, which notifies the
  // stage's subject, which calls the watcher. The default handle passes through both and arrives
  // with number 0.
  computer.Notify(&Fdisk::ComputerObserver::OnChanged, Fdisk::ObjectHandle());
  EXPECT_EQ(watcher.calls, 1);
  EXPECT_EQ(watcher.number, 0u);

  struct Refreshed : Fdisk::MasterObserver {
    int calls = 0;
    void OnRefresh() override { ++calls; }
  } refreshed;
  Subject<Fdisk::MasterObserver> master;
  master.Attach(&refreshed);
  // A notification without parameters goes through the same Notify with no arguments after the
  // method.
  master.Notify(&Fdisk::MasterObserver::OnRefresh);
  EXPECT_EQ(refreshed.calls, 1);
}

}  // namespace
