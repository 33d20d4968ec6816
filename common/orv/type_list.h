#pragma once
// Compile-time type lists and what is generated from them: a visitor with
// one visit per listed type, single-inheritance chains of units, visitor
// stubs whose every visit has a default body, and detectors that answer
// whether an object is of one given kind. Dispatch on concrete kinds goes
// through these instead of run-time type checks.
#include <type_traits>

namespace OrvCommon {
namespace TL {

// Ends every list; stands for "no type".
class NullType {};

template <class H, class T>
struct TypeList {
  using Head = H;
  using Tail = T;
};

// MakeTypeList<A, B, C>::Type is TypeList<A, TypeList<B, TypeList<C, NullType>>>.
template <class... Types>
struct MakeTypeList {
  using Type = NullType;
};
template <class H, class... Rest>
struct MakeTypeList<H, Rest...> {
  using Type = TypeList<H, typename MakeTypeList<Rest...>::Type>;
};

template <class List>
struct IsTypeList : std::false_type {};
template <class H, class T>
struct IsTypeList<TypeList<H, T>> : std::true_type {};

namespace ObjectAccessPolicies {
// A visit receives a plain reference; the visitor neither owns nor keeps it.
struct ByPlainReference {
  template <class T>
  using Param = T&;
};
}  // namespace ObjectAccessPolicies

// The one qualification policy: const forms are visitors over const types.
struct Qualification {};

// Over a single type: one pure visit. Over a list: one interface sub-object
// per type, in list order, the first at the object's address.
template <class Visited, class Access, class Result = void, class Qual = Qualification>
class Visitor {
 public:
  using List = TypeList<Visited, NullType>;
  using AccessPolicy = Access;
  using ResultType = Result;
  using QualificationPolicy = Qual;

  virtual ~Visitor() = default;
  virtual Result Visit(typename Access::template Param<Visited> object) = 0;
};

template <class H, class Access, class Result, class Qual>
class Visitor<TypeList<H, NullType>, Access, Result, Qual> : public Visitor<H, Access, Result, Qual> {
 public:
  using List = TypeList<H, NullType>;
  using Visitor<H, Access, Result, Qual>::Visit;
  ~Visitor() override = default;
};

template <class H, class T, class Access, class Result, class Qual>
class Visitor<TypeList<H, T>, Access, Result, Qual> : public Visitor<H, Access, Result, Qual>,
                                                       public Visitor<T, Access, Result, Qual> {
 public:
  using List = TypeList<H, T>;
  using AccessPolicy = Access;
  using ResultType = Result;
  using QualificationPolicy = Qual;
  using Visitor<H, Access, Result, Qual>::Visit;
  using Visitor<T, Access, Result, Qual>::Visit;
  ~Visitor() override = default;
};

// Wraps a unit template taking (type, base).
template <template <class, class> class Unit>
struct LinearHierarchyUnitMaker {
  template <class T, class Base>
  using Apply = Unit<T, Base>;
};

// T1 .. Tn over Root: the unit of T1 is the most derived, the unit of Tn sits
// directly on Root.
template <class List, class UnitMaker, class Root>
class LinearHierarchy;

template <class H, class UnitMaker, class Root>
class LinearHierarchy<TypeList<H, NullType>, UnitMaker, Root>
    : public UnitMaker::template Apply<H, Root> {};

template <class H, class T, class UnitMaker, class Root>
class LinearHierarchy<TypeList<H, T>, UnitMaker, Root>
    : public UnitMaker::template Apply<H, LinearHierarchy<T, UnitMaker, Root>> {};

// The default value of a stub's visit: nothing for void.
struct DefaultVisitorReturnValueMaker {
  template <class R>
  static R Make() {
    return R();
  }
};

namespace Detail {

template <class T, class Base, class Access, class Result, class Qual, class Maker>
class VisitorStubUnit : public Base {
 public:
  using Base::Visit;
  Result Visit(typename Access::template Param<T>) override { return Maker::template Make<Result>(); }
};

template <class Access, class Result, class Qual, class Maker>
struct VisitorStubUnitMaker {
  template <class T, class Base>
  using Apply = VisitorStubUnit<T, Base, Access, Result, Qual, Maker>;
};

}  // namespace Detail

// A complete visitor over V's list: a derived class overrides only the
// visits it cares about; the others return what the maker gives.
template <class V, class Maker = DefaultVisitorReturnValueMaker>
struct MakeVisitorStub {
  class BaseType : public V {
   public:
    using V::Visit;
  };
  using Type = LinearHierarchy<
      typename V::List,
      Detail::VisitorStubUnitMaker<typename V::AccessPolicy, typename V::ResultType,
                                   typename V::QualificationPolicy, Maker>,
      BaseType>;
};

// Whether an object of static type B is of kind T, for a plain-reference
// visitor V whose list holds T.
template <class B, class T, class V>
struct Detector {
  class Impl : public MakeVisitorStub<V>::Type {
   public:
    explicit Impl(T** result) noexcept : result_(result) {}
    using MakeVisitorStub<V>::Type::Visit;
    void Visit(T& object) override { *result_ = &object; }

   private:
    T** result_;
  };

  // The object as T when that is its kind, else null.
  static T* Detect(B& object) {
    T* result = nullptr;
    Impl impl(&result);
    object.Accept(impl);
    return result;
  }
};

}  // namespace TL
}  // namespace OrvCommon
