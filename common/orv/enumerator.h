#pragma once
// The one way a sequence of objects is handed out: a pull-style cursor
// behind a shared handle, with stackable forms (a container walk, a single
// element, an empty sequence, a per-element transformation, a filter and the
// concatenation of a sequence of sequences), and the mix-in through which a
// class declares that it has children of one kind.
//
// A new enumerator stands on its first element: ask IsValid, take Current,
// call Next. Copies of a handle share one position. Stacked forms share the
// Impls of their sources, so moving a stacked enumerator moves its source.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <utility>

namespace OrvCommon {

template <class T>
class Enumerator {
 public:
  using Element = T;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual bool IsValid() const = 0;
    // A default T past the end (the single form answers its element).
    virtual T Current() const = 0;
    virtual void Next() = 0;
    virtual void Reset() = 0;
  };

  // Empty, never null.
  Enumerator();
  // Takes ownership of a freshly allocated Impl.
  explicit Enumerator(Impl* impl) : impl_(impl) {}
  explicit Enumerator(boost::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool IsValid() const { return impl_->IsValid(); }
  T Current() const { return impl_->Current(); }
  void Next() { impl_->Next(); }
  void Reset() { impl_->Reset(); }

 private:
  boost::shared_ptr<Impl> impl_;
};

template <class T>
class OrvCommonEnumeratorNullImpl : public Enumerator<T>::Impl {
 public:
  bool IsValid() const override { return false; }
  T Current() const override { return T(); }
  void Next() override {}
  void Reset() override {}
};

template <class T>
Enumerator<T>::Enumerator() : impl_(new OrvCommonEnumeratorNullImpl<T>()) {}

// Walks a container held through the handle: its own copy, or one its
// owner keeps unchanged while the enumerator lives. Each element is handed
// out as T (a const or base form of the element converts).
template <class Container, class T = typename Container::value_type>
class OrvCommonStdContainerEnumeratorImpl : public Enumerator<T>::Impl {
 public:
  explicit OrvCommonStdContainerEnumeratorImpl(boost::shared_ptr<const Container> container)
      : container_(std::move(container)), cursor_(container_->begin()) {}
  bool IsValid() const override { return cursor_ != container_->end(); }
  T Current() const override { return IsValid() ? T(*cursor_) : T(); }
  void Next() override {
    if (IsValid()) ++cursor_;
  }
  void Reset() override { cursor_ = container_->begin(); }

 private:
  boost::shared_ptr<const Container> container_;
  typename Container::const_iterator cursor_;
};

template <class T>
class OrvCommonEnumeratorSingleImpl : public Enumerator<T>::Impl {
 public:
  explicit OrvCommonEnumeratorSingleImpl(T element) : element_(std::move(element)), on_(true) {}
  bool IsValid() const override { return on_; }
  T Current() const override { return element_; }
  void Next() override { on_ = false; }
  void Reset() override { on_ = true; }

 private:
  T element_;
  bool on_;
};

// The functor's result over each element of the source.
template <class S, class Functor>
class OrvCommonEnumeratorTransformImpl
    : public Enumerator<decltype(std::declval<Functor&>()(std::declval<S>()))>::Impl {
 public:
  using T = decltype(std::declval<Functor&>()(std::declval<S>()));
  OrvCommonEnumeratorTransformImpl(const Enumerator<S>& source, Functor functor)
      : source_(source), functor_(std::move(functor)) {
    source_.Reset();
  }
  bool IsValid() const override { return source_.IsValid(); }
  T Current() const override { return functor_(source_.Current()); }
  void Next() override { source_.Next(); }
  void Reset() override { source_.Reset(); }

 private:
  Enumerator<S> source_;
  // Kind tests keep per-call state, so the functor is called as mutable.
  mutable Functor functor_;
};

template <class T, class Predicate>
class OrvCommonEnumeratorFilterImpl : public Enumerator<T>::Impl {
 public:
  OrvCommonEnumeratorFilterImpl(const Enumerator<T>& source, Predicate predicate)
      : source_(source), predicate_(std::move(predicate)) {
    Reset();
  }
  bool IsValid() const override { return source_.IsValid(); }
  T Current() const override { return source_.Current(); }
  void Next() override {
    source_.Next();
    Skip();
  }
  void Reset() override {
    source_.Reset();
    Skip();
  }

 private:
  void Skip() {
    while (IsValid()) {
      if (predicate_(source_.Current())) return;
      source_.Next();
    }
  }

  Enumerator<T> source_;
  Predicate predicate_;
};

// The elements of the first inner sequence, then of the second, and so on;
// empty inner sequences are skipped.
template <class T>
class OrvCommonEnumeratorChainImpl : public Enumerator<T>::Impl {
 public:
  explicit OrvCommonEnumeratorChainImpl(const Enumerator<Enumerator<T>>& outer) : outer_(outer) { Reset(); }
  bool IsValid() const override { return inner_.IsValid(); }
  T Current() const override { return inner_.Current(); }
  void Next() override {
    if (!IsValid()) return;
    inner_.Next();
    while (!inner_.IsValid()) {
      if (!outer_.IsValid()) return;
      outer_.Next();
      Load();
    }
  }
  void Reset() override {
    outer_.Reset();
    Load();
    while (!inner_.IsValid() && outer_.IsValid()) {
      outer_.Next();
      Load();
    }
  }

 private:
  void Load() {
    if (outer_.IsValid()) {
      inner_ = outer_.Current();
      inner_.Reset();
    } else {
      inner_ = Enumerator<T>();
    }
  }

  Enumerator<Enumerator<T>> outer_;
  Enumerator<T> inner_;
};

// Converts its argument to Target: a non-const sequence seen as a const one,
// or a derived kind widened to its base.
template <class Target, class Source>
struct EnumeratorAutoConvertFunctor {
  Target operator()(const Source& source) const { return Target(source); }
};

// Factories.
template <class Container>
Enumerator<typename Container::value_type> MakeContainerEnumerator(const Container& container) {
  boost::shared_ptr<const Container> copy(new Container(container));
  return Enumerator<typename Container::value_type>(new OrvCommonStdContainerEnumeratorImpl<Container>(copy));
}

// Over a container that must not change while the enumerator lives (an
// aliasing pointer into its owner keeps it alive).
template <class T, class Container>
Enumerator<T> MakeSharedContainerEnumerator(boost::shared_ptr<const Container> container) {
  return Enumerator<T>(boost::make_shared<OrvCommonStdContainerEnumeratorImpl<Container, T>>(std::move(container)));
}

template <class T>
Enumerator<T> MakeSingleEnumerator(const T& element) {
  return Enumerator<T>(new OrvCommonEnumeratorSingleImpl<T>(element));
}

template <class S, class Functor>
Enumerator<typename OrvCommonEnumeratorTransformImpl<S, Functor>::T> MakeTransformEnumerator(
    const Enumerator<S>& source, Functor functor) {
  using T = typename OrvCommonEnumeratorTransformImpl<S, Functor>::T;
  return Enumerator<T>(new OrvCommonEnumeratorTransformImpl<S, Functor>(source, std::move(functor)));
}

template <class T, class Predicate>
Enumerator<T> MakeFilterEnumerator(const Enumerator<T>& source, Predicate predicate) {
  return Enumerator<T>(new OrvCommonEnumeratorFilterImpl<T, Predicate>(source, std::move(predicate)));
}

template <class T>
Enumerator<T> MakeChainEnumerator(const Enumerator<Enumerator<T>>& outer) {
  return Enumerator<T>(new OrvCommonEnumeratorChainImpl<T>(outer));
}

template <class Target, class Source>
Enumerator<Target> MakeConvertingEnumerator(const Enumerator<Source>& source) {
  return MakeTransformEnumerator(source, EnumeratorAutoConvertFunctor<Target, Source>());
}

// A class with children of kind Child, held as the policy says.
template <class Child, class Policy>
class Enumerable {
 public:
  using Element = typename Policy::template Ptr<Child>;
  using ConstElement = typename Policy::template ConstPtr<Child>;

  virtual ~Enumerable() = default;
  virtual Enumerator<Element> GetEnumerator() = 0;
  virtual Enumerator<ConstElement> GetEnumerator() const = 0;
};

}  // namespace OrvCommon
