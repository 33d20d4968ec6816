#pragma once
// Observer lists of engine objects that report changes. A subject never
// stores an observer directly: each entry is a proxy holding a shared
// recaller, and the recaller holds the observer's address, so a notification
// in progress keeps what it calls alive on its own.
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class ObjectHandle;

// The observer interfaces; every notification does nothing by default.
class MasterObserver {
 public:
  virtual ~MasterObserver() = default;
  virtual void OnRefresh() {}
};

class StageObserver {
 public:
  virtual ~StageObserver() = default;
  virtual void OnChanged(const ObjectHandle& stage) {}
};

class ComputerObserver {
 public:
  virtual ~ComputerObserver() = default;
  virtual void OnChanged(const ObjectHandle& computer) {}
};

namespace Observers {

template <class O>
class Recaller {
 public:
  explicit Recaller(O* observer) noexcept : observer(observer) {}
  virtual ~Recaller() = default;

  O* observer;  // not owned
};

// Also the base through which an object acts as an observer and forwards
// what it hears; the proxy itself overrides no notification.
template <class O>
class Proxy : public O {
 public:
  Proxy() : recaller(new Recaller<O>(static_cast<O*>(this))) {}
  Proxy(const Proxy& other) : O(other), recaller(other.recaller) {}
  Proxy& operator=(const Proxy& other) {
    recaller = other.recaller;
    return *this;
  }
  ~Proxy() override = default;

  WiseObject<Recaller<O>> recaller;
};

namespace Detail {
// Entries are ordered by address as an unsigned number.
template <class O>
struct AddressLess {
  bool operator()(const O* a, const O* b) const noexcept {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  }
};
}  // namespace Detail

// No lock of its own: callers serialise attaching, detaching and notifying
// on one subject, and keep an attached observer alive while it may be
// notified.
template <class O>
class Subject {
 public:
  using Entries = std::map<O*, Proxy<O>, Detail::AddressLess<O>>;

  Subject() = default;
  virtual ~Subject() = default;

  // Attaching an observer again keeps one entry, with a new recaller.
  void Attach(O* observer) {
    WiseObject<Recaller<O>> fresh(new Recaller<O>(observer));
    auto it = entries_.find(observer);
    if (it == entries_.end()) it = entries_.emplace(observer, Proxy<O>()).first;
    it->second.recaller = fresh;
  }

  // Removes the observer's entry; true when there was one. Safe during a
  // notification: the walk finds its next entry by address, and the call
  // in progress holds its own reference to the recaller.
  bool Detach(O* observer) { return entries_.erase(observer) != 0; }

  bool IsAttached(O* observer) const { return entries_.find(observer) != entries_.end(); }
  size_t Size() const noexcept { return entries_.size(); }
  const Entries& GetEntries() const noexcept { return entries_; }

  // Calls `member` on every attached observer in ascending address order,
  // each with its own copies of the arguments. An observer's exception ends
  // the walk and passes to the caller.
  template <class R, class... P, class... A>
  void Notify(R (O::*member)(P...), const A&... args) {
    Walk([&](O* target) {
      std::tuple<std::decay_t<P>...> copies(args...);
      std::apply([&](auto&... a) { (target->*member)(a...); }, copies);
    });
  }
  template <class R, class... P, class... A>
  void Notify(R (O::*member)(P...) const, const A&... args) {
    Walk([&](O* target) {
      std::tuple<std::decay_t<P>...> copies(args...);
      std::apply([&](auto&... a) { (target->*member)(a...); }, copies);
    });
  }

 private:
  template <class F>
  void Walk(F&& call) {
    auto it = entries_.begin();
    while (it != entries_.end()) {
      O* const key = it->first;
      {
        WeakObject<Recaller<O>> weak(it->second.recaller);
        WiseObject<Recaller<O>> strong = weak.Lock();
        if (strong && strong->observer != nullptr) call(strong->observer);
      }
      // The call may have attached or detached entries, this one included.
      it = entries_.upper_bound(key);
    }
  }

  Entries entries_;
};

}  // namespace Observers
}  // namespace Fdisk
