#pragma once
// The common shape of every object of the client-facing model: not
// copyable, held by a Boost shared pointer, knowing itself and its owner
// through weak references, listing its children through one enumerable
// mix-in per child kind, with its data in a swappable block.
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <type_traits>

#include "api/commands/symbol.h"
#include "common/orv/enumerator.h"

namespace Zoapi {

namespace NonCopyAble_ {
class NonCopyAble {
 protected:
  NonCopyAble() = default;
  ~NonCopyAble() = default;

 public:
  NonCopyAble(const NonCopyAble&) = delete;
  NonCopyAble& operator=(const NonCopyAble&) = delete;
};
}  // namespace NonCopyAble_

namespace Detail {

// The weak self reference (enable_shared_from_this) and the weak owner.
template <class Self, class Owner>
class OwnedBy : public boost::enable_shared_from_this<Self> {
 public:
  // Empty when the owner is gone or was never set.
  boost::shared_ptr<Owner> GetOwner() const { return owner_.lock(); }
  // A shared pointer to the owner or to a kind of it converts.
  void SetOwner(const boost::weak_ptr<Owner>& owner) { owner_ = owner; }

 protected:
  ~OwnedBy() = default;

 private:
  boost::weak_ptr<Owner> owner_;
};

}  // namespace Detail

// Children held as shared pointers to the child and to the const child.
struct DefaultEnumerableAccessPolicy {
  template <class T>
  using Ptr = boost::shared_ptr<T>;
  template <class T>
  using ConstPtr = boost::shared_ptr<const T>;
};

// A visit receives a shared pointer to the visited kind.
struct ObjectAccessPolicy {
  template <class T>
  using Param = const boost::shared_ptr<T>&;
};

template <class T>
using Enumerator = OrvCommon::Enumerator<T>;

template <class Child>
class Enumerable : public OrvCommon::Enumerable<Child, DefaultEnumerableAccessPolicy> {};

namespace Detail {

// Implements the enumerable mix-in of one child kind by forwarding to the
// owner's EnumerateChildren overload for that kind; a class with several
// child kinds derives from several of these.
template <class Child, class Owner>
class EnumerableVia : public Enumerable<Child> {
 public:
  Enumerator<boost::shared_ptr<Child>> GetEnumerator() override {
    return static_cast<Owner*>(this)->EnumerateChildren(static_cast<Child*>(nullptr));
  }
  Enumerator<boost::shared_ptr<const Child>> GetEnumerator() const override {
    return static_cast<const Owner*>(this)->EnumerateChildren(static_cast<Child*>(nullptr));
  }
};

// The container form over a copy of a child list.
template <class List>
Enumerator<typename List::value_type> EnumerateList(const List& list) {
  return OrvCommon::MakeContainerEnumerator(list);
}

// The same with const elements.
template <class T, class List>
Enumerator<boost::shared_ptr<const T>> EnumerateConstList(const List& list) {
  return OrvCommon::MakeConvertingEnumerator<boost::shared_ptr<const T>>(OrvCommon::MakeContainerEnumerator(list));
}

// The container form over a list its holder never changes once made: the
// enumerator shares the holder's list instead of copying it.
template <class Holder, class List>
Enumerator<typename List::value_type> EnumerateHeldList(const boost::shared_ptr<Holder>& holder, const List& list) {
  return OrvCommon::MakeSharedContainerEnumerator<typename List::value_type>(
      boost::shared_ptr<const List>(holder, &list));
}

// The same with const elements.
template <class T, class Holder, class List>
Enumerator<boost::shared_ptr<const T>> EnumerateHeldConstList(const boost::shared_ptr<Holder>& holder,
                                                               const List& list) {
  return OrvCommon::MakeSharedContainerEnumerator<boost::shared_ptr<const T>>(
      boost::shared_ptr<const List>(holder, &list));
}

}  // namespace Detail

namespace Functors {

// An owner's enumerator of children of kind Child (const Child: the const
// form).
template <class Child>
struct GetEnumerator {
  template <class Owner>
  Enumerator<boost::shared_ptr<Child>> operator()(const boost::shared_ptr<Owner>& owner) const {
    using Base = std::conditional_t<std::is_const<Child>::value, const Enumerable<std::remove_const_t<Child>>,
                                    Enumerable<Child>>;
    return static_cast<Base&>(*owner).GetEnumerator();
  }
};

struct GetSymbol {
  template <class P>
  Symbol operator()(const P& object) const {
    return object->GetSymbol();
  }
};

// Keeps the elements whose symbol is the held one.
class SymbolIs {
 public:
  explicit SymbolIs(Symbol symbol) : symbol_(symbol) {}
  template <class P>
  bool operator()(const P& object) const {
    return object && object->GetSymbol() == symbol_;
  }

 private:
  Symbol symbol_;
};

}  // namespace Functors

// The first element with the symbol, or an empty pointer.
template <class P>
P FindBySymbol(const Enumerator<P>& source, Symbol symbol) {
  Enumerator<P> found = OrvCommon::MakeFilterEnumerator(source, Functors::SymbolIs(symbol));
  return found.IsValid() ? found.Current() : P();
}

}  // namespace Zoapi
