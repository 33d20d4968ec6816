#pragma once
// The engine's own reference-counted pointers. Counts are atomic, so pointers
// may be copied and dropped on any thread; a single pointer variable is not
// written by one thread while another reads it. Expiry of a weak pointer is
// detected by a compare-and-swap on the use count, so an object destroyed on
// another thread is never resurrected.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "engine/core/base/error.h"

namespace Fdisk {

// Lock policy of every engine pointer: the pointer itself takes no lock.
struct Nolockable {};

template <class T, class L = Nolockable>
class WiseObject;
template <class T, class L = Nolockable>
class WeakObject;
template <class T>
class EnableWiseFromThis;

namespace Detail {

// Count block: the object lives while the use count is above 0, the block
// while the weak count is. The weak count is the number of weak references
// plus 1 while the use count is above 0.
class SpCountedBase {
 public:
  SpCountedBase() noexcept : use_(1), weak_(1) {}
  SpCountedBase(const SpCountedBase&) = delete;
  SpCountedBase& operator=(const SpCountedBase&) = delete;
  virtual ~SpCountedBase() = default;

  // Destroys the held object.
  virtual void Dispose() noexcept = 0;
  // Deletes the block itself.
  virtual void Destroy() noexcept { delete this; }
  virtual void* GetDeleter(const std::type_info& type) const noexcept = 0;

  void AddRef() noexcept { use_.fetch_add(1, std::memory_order_relaxed); }

  // Takes one strong reference unless the object has expired.
  bool AddRefLock() noexcept {
    int32_t count = use_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (use_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void Release() noexcept {
    if (use_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Dispose();
      WeakRelease();
    }
  }

  void WeakAddRef() noexcept { weak_.fetch_add(1, std::memory_order_relaxed); }

  void WeakRelease() noexcept {
    if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }

  int32_t UseCount() const noexcept { return use_.load(std::memory_order_acquire); }
  int32_t WeakCount() const noexcept { return weak_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> use_;
  std::atomic<int32_t> weak_;
};

// Count block that owns a plain pointer and deletes it through its (virtual)
// destructor.
template <class T>
class SpCountedImplP : public SpCountedBase {
 public:
  explicit SpCountedImplP(T* p) noexcept : p_(p) {}
  void Dispose() noexcept override { delete p_; }
  void* GetDeleter(const std::type_info&) const noexcept override { return nullptr; }

 private:
  T* p_;
};

// Tags of the internal constructors.
struct AddRefTag {};
struct AdoptTag {};

// Line tags of the conversions, constant per place.
uint64_t WeakConversionTag() noexcept;
uint64_t WiseFromThisTag() noexcept;
uint64_t LockOrThrowTag() noexcept;

// Throws the Common::Error of a failed LockOrThrow: the caller's tag outside,
// the conversion's own tag in the reason.
[[noreturn]] void ThrowLockFailed(uint64_t siteTag);
// Fdisk::Error 0x10047F for a self reference that names another object.
[[noreturn]] void ThrowSelfMismatch();

template <class X, class Y, class T>
inline void EnableSelf(const WiseObject<X>* owner, const Y* p, const EnableWiseFromThis<T>* base);
inline void EnableSelf(...) noexcept {}

}  // namespace Detail

template <class T, class L>
class WiseObject {
 public:
  using element_type = T;

  constexpr WiseObject() noexcept : px_(nullptr), pn_(nullptr) {}
  constexpr WiseObject(std::nullptr_t) noexcept : px_(nullptr), pn_(nullptr) {}

  // Takes ownership of a new object; a null pointer still gets a block.
  template <class Y>
  explicit WiseObject(Y* p) : px_(p), pn_(nullptr) {
    try {
      pn_ = new Detail::SpCountedImplP<Y>(p);
    } catch (...) {
      delete p;
      throw;
    }
    Detail::EnableSelf(this, p, p);
  }

  WiseObject(const WiseObject& other) noexcept : px_(other.px_), pn_(other.pn_) {
    if (pn_) pn_->AddRef();
  }
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  WiseObject(const WiseObject<Y, L>& other) noexcept : px_(other.px_), pn_(other.pn_) {
    if (pn_) pn_->AddRef();
  }
  WiseObject(WiseObject&& other) noexcept : px_(other.px_), pn_(other.pn_) {
    other.px_ = nullptr;
    other.pn_ = nullptr;
  }
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  WiseObject(WiseObject<Y, L>&& other) noexcept : px_(other.px_), pn_(other.pn_) {
    other.px_ = nullptr;
    other.pn_ = nullptr;
  }

  // Throwing conversion: BadWeakPtr when the weak pointer is empty or expired.
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  explicit WiseObject(const WeakObject<Y, L>& weak) : px_(nullptr), pn_(nullptr) {
    if (!weak.pn_ || !weak.pn_->AddRefLock()) BadWeakPtr::ThrowExpired(Detail::WeakConversionTag());
    px_ = weak.px_;
    pn_ = weak.pn_;
  }

  // Shares the block of `owner` while pointing at `p` (casts).
  template <class Y>
  WiseObject(const WiseObject<Y, L>& owner, T* p) noexcept : px_(p), pn_(owner.pn_) {
    if (pn_) pn_->AddRef();
  }

  // Internal: a pointer and block whose strong reference the caller holds.
  WiseObject(T* p, Detail::SpCountedBase* pn, Detail::AdoptTag) noexcept : px_(p), pn_(pn) {}

  ~WiseObject() {
    if (pn_) pn_->Release();
  }

  // Copies, moves and conversions alike: the source is taken by the matching
  // constructor, so the old value goes only after the new one is held.
  WiseObject& operator=(WiseObject other) noexcept {
    other.swap(*this);
    return *this;
  }

  void reset() noexcept { WiseObject().swap(*this); }
  template <class Y>
  void reset(Y* p) {
    WiseObject(p).swap(*this);
  }

  void swap(WiseObject& other) noexcept {
    std::swap(px_, other.px_);
    std::swap(pn_, other.pn_);
  }

  T* get() const noexcept { return px_; }
  T& operator*() const noexcept { return *px_; }
  T* operator->() const noexcept { return px_; }
  explicit operator bool() const noexcept { return px_ != nullptr; }

  int32_t use_count() const noexcept { return pn_ ? pn_->UseCount() : 0; }
  bool unique() const noexcept { return use_count() == 1; }

  // The count block; for tests and the weak pointer.
  Detail::SpCountedBase* Block() const noexcept { return pn_; }

 private:
  template <class Y, class M>
  friend class WiseObject;
  template <class Y, class M>
  friend class WeakObject;

  T* px_;
  Detail::SpCountedBase* pn_;
};

template <class T, class L>
class WeakObject {
 public:
  using element_type = T;

  constexpr WeakObject() noexcept : px_(nullptr), pn_(nullptr) {}

  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  WeakObject(const WiseObject<Y, L>& strong) noexcept : px_(strong.px_), pn_(strong.pn_) {
    if (pn_) pn_->WeakAddRef();
  }

  // The object pointer is copied only while the object is alive: an expired
  // source gives the same block and a null object pointer.
  WeakObject(const WeakObject& other) noexcept : px_(nullptr), pn_(other.pn_) { CopyFrom(other); }
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  WeakObject(const WeakObject<Y, L>& other) noexcept : px_(nullptr), pn_(other.pn_) {
    CopyFrom(other);
  }
  WeakObject(WeakObject&& other) noexcept : px_(other.px_), pn_(other.pn_) {
    other.px_ = nullptr;
    other.pn_ = nullptr;
  }

  ~WeakObject() {
    if (pn_) pn_->WeakRelease();
  }

  // From a weak or a strong pointer, as the constructors take them.
  WeakObject& operator=(WeakObject other) noexcept {
    other.swap(*this);
    return *this;
  }

  // Never throws: empty when the pointer is empty or expired.
  WiseObject<T, L> Lock() const noexcept {
    if (!pn_ || !pn_->AddRefLock()) return WiseObject<T, L>();
    return WiseObject<T, L>(px_, pn_, Detail::AdoptTag());
  }

  // As Lock, but an empty result (also a live block with a null object
  // pointer) throws a Common::Error 0x100C01 carrying the caller's tag.
  WiseObject<T, L> LockOrThrow(uint64_t siteTag) const {
    WiseObject<T, L> strong = Lock();
    if (!strong) {
      strong.reset();
      Detail::ThrowLockFailed(siteTag);
    }
    return strong;
  }

  bool expired() const noexcept { return !pn_ || pn_->UseCount() == 0; }
  int32_t use_count() const noexcept { return pn_ ? pn_->UseCount() : 0; }
  void reset() noexcept { WeakObject().swap(*this); }
  void swap(WeakObject& other) noexcept {
    std::swap(px_, other.px_);
    std::swap(pn_, other.pn_);
  }

  // The object pointer as stored (not locked); for identity comparisons only.
  T* UnsafeGet() const noexcept { return px_; }
  Detail::SpCountedBase* Block() const noexcept { return pn_; }

 private:
  template <class Y, class M>
  friend class WiseObject;
  template <class Y, class M>
  friend class WeakObject;
  template <class Y>
  friend class EnableWiseFromThis;

  template <class Y>
  void CopyFrom(const WeakObject<Y, L>& other) noexcept {
    if (!pn_) return;
    pn_->WeakAddRef();
    if (pn_->AddRefLock()) {
      px_ = other.px_;
      pn_->Release();
    }
  }

  T* px_;
  Detail::SpCountedBase* pn_;
};

// Base of objects that hand out strong pointers to themselves. The self
// reference is set when the object is first held by a WiseObject.
template <class T>
class EnableWiseFromThis {
 public:
  WiseObject<T> WiseFromThis() { return LockSelf<T>(); }
  WiseObject<const T> WiseFromThis() const {
    return const_cast<EnableWiseFromThis*>(this)->template LockSelf<const T>();
  }

  // Internal: called when a new WiseObject takes the object.
  template <class X, class Y>
  void AcceptOwner(const WiseObject<X>& owner, Y* p) const noexcept {
    WeakObject<T> self;
    self.px_ = static_cast<T*>(p);
    self.pn_ = owner.Block();
    if (self.pn_) self.pn_->WeakAddRef();
    self_.swap(self);  // the earlier block loses its weak reference
  }

  // The self reference; for tests.
  const WeakObject<T>& WeakSelf() const noexcept { return self_; }

 protected:
  EnableWiseFromThis() noexcept = default;
  // A copy is a new object: it does not share the source's self reference.
  EnableWiseFromThis(const EnableWiseFromThis&) noexcept {}
  EnableWiseFromThis& operator=(const EnableWiseFromThis&) noexcept { return *this; }
  ~EnableWiseFromThis() = default;

 private:
  template <class R>
  WiseObject<R> LockSelf() {
    Detail::SpCountedBase* pn = self_.pn_;
    if (!pn || !pn->AddRefLock()) BadWeakPtr::ThrowExpired(Detail::WiseFromThisTag());
    T* p = self_.px_;
    if (p == nullptr || static_cast<EnableWiseFromThis*>(p) != this) {
      pn->Release();
      Detail::ThrowSelfMismatch();
    }
    return WiseObject<R>(p, pn, Detail::AdoptTag());
  }

  mutable WeakObject<T> self_;
};

namespace Detail {
template <class X, class Y, class T>
inline void EnableSelf(const WiseObject<X>* owner, const Y* p, const EnableWiseFromThis<T>* base) {
  if (base != nullptr) base->AcceptOwner(*owner, const_cast<Y*>(p));
}
}  // namespace Detail

template <class T, class U, class L>
WiseObject<T, L> StaticPointerCast(const WiseObject<U, L>& p) noexcept {
  return WiseObject<T, L>(p, static_cast<T*>(p.get()));
}

// Empty when the object is not a T.
template <class T, class U, class L>
WiseObject<T, L> DynamicPointerCast(const WiseObject<U, L>& p) noexcept {
  T* q = dynamic_cast<T*>(p.get());
  if (q == nullptr) return WiseObject<T, L>();
  return WiseObject<T, L>(p, q);
}

template <class T, class U, class L>
WiseObject<T, L> ConstPointerCast(const WiseObject<U, L>& p) noexcept {
  return WiseObject<T, L>(p, const_cast<T*>(p.get()));
}

template <class T, class... Args>
WiseObject<T> MakeWise(Args&&... args) {
  return WiseObject<T>(new T(std::forward<Args>(args)...));
}

// Strong pointers compare by their object pointer, as an unsigned address.
template <class T, class U, class L>
bool operator==(const WiseObject<T, L>& a, const WiseObject<U, L>& b) noexcept {
  return a.get() == b.get();
}
template <class T, class U, class L>
bool operator!=(const WiseObject<T, L>& a, const WiseObject<U, L>& b) noexcept {
  return a.get() != b.get();
}
template <class T, class U, class L>
bool operator<(const WiseObject<T, L>& a, const WiseObject<U, L>& b) noexcept {
  return reinterpret_cast<uintptr_t>(a.get()) < reinterpret_cast<uintptr_t>(b.get());
}
template <class T, class L>
bool operator==(const WiseObject<T, L>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}
template <class T, class L>
bool operator!=(const WiseObject<T, L>& a, std::nullptr_t) noexcept {
  return a.get() != nullptr;
}

template <class T, class L>
void swap(WiseObject<T, L>& a, WiseObject<T, L>& b) noexcept {
  a.swap(b);
}
template <class T, class L>
void swap(WeakObject<T, L>& a, WeakObject<T, L>& b) noexcept {
  a.swap(b);
}

}  // namespace Fdisk
