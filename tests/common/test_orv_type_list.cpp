// Visitors, stubs, stacked unit chains and detectors generated from type
// lists.
#include <gtest/gtest.h>

#include <string>

#include "common/orv/type_list.h"

namespace {

namespace TL = OrvCommon::TL;

// Visitor needs just the names of these types, while Base needs Visitor. Declaring them first
// breaks that circle.
struct A;
struct B;
struct C;
using Visitor = TL::Visitor<TL::MakeTypeList<A, B, C>::Type, TL::ObjectAccessPolicies::ByPlainReference>;
using OneVisitor = TL::Visitor<TL::MakeTypeList<A>::Type, TL::ObjectAccessPolicies::ByPlainReference>;

// Accept is the first half of a double dispatch. The override knows its own static type, so the
// Visit(*this) in it picks the overload for that type.
struct Base {
  virtual ~Base() = default;
  virtual void Accept(Visitor& visitor) = 0;
};
struct A : Base {
  void Accept(Visitor& visitor) override { visitor.Visit(*this); }
};
struct B : Base {
  void Accept(Visitor& visitor) override { visitor.Visit(*this); }
};
struct C : Base {
  void Accept(Visitor& visitor) override { visitor.Visit(*this); }
};

static_assert(sizeof(OneVisitor) == sizeof(void*), "one type, one interface sub-object");
// With 8-byte pointers this is 24 bytes. A data member or an extra polymorphic base in the visitor
// would change the size and stop the build.
static_assert(sizeof(Visitor) == 3 * sizeof(void*), "one interface sub-object per type");

class OnlyB : public TL::MakeVisitorStub<Visitor>::Type {
 public:
  using TL::MakeVisitorStub<Visitor>::Type::Visit;
  // Declaring this overload hides the inherited ones for A and C. The using-declaration above
  // brings them back into overload resolution.
  void Visit(B&) override { seen += "B"; }
  std::string seen;
};

TEST(OrvTypeList, AStubDoesNothingForWhatItDoesNotOverride) {
  A a;
  B b;
  C c;
  OnlyB visitor;
  for (Base* object : {static_cast<Base*>(&a), static_cast<Base*>(&b), static_cast<Base*>(&c)})
    object->Accept(visitor);
  EXPECT_EQ(visitor.seen, "B");
}

// The stub takes its return value from Make with the visit's result type as R. Here R is int, so a
// visit that is not overridden gives 42.
struct Answer {
  template <class R>
  static R Make() {
    return 42;
  }
};
using IntVisitor = TL::Visitor<TL::MakeTypeList<A, B>::Type, TL::ObjectAccessPolicies::ByPlainReference, int>;
class IntStub : public TL::MakeVisitorStub<IntVisitor, Answer>::Type {
 public:
  using TL::MakeVisitorStub<IntVisitor, Answer>::Type::Visit;
  int Visit(A&) override { return 1; }
};

TEST(OrvTypeList, AStubWithAMakerAnswersTheMakersValue) {
  A a;
  B b;
  IntStub stub;
  // Calling through the interface shows that the values come from virtual dispatch, not from the
  // overloads visible in IntStub.
  IntVisitor& visitor = stub;
  EXPECT_EQ(visitor.Visit(a), 1);
  EXPECT_EQ(visitor.Visit(b), 42);
}

TEST(OrvTypeList, ADetectorFindsOnlyItsTarget) {
  A a;
  B b;
  EXPECT_EQ((TL::Detector<Base, B, Visitor>::Detect(b)), &b);
  // An object of another type gives a null pointer, so the result has to be tested before use.
  EXPECT_EQ((TL::Detector<Base, B, Visitor>::Detect(a)), nullptr);
}

// Two stacked chains whose units override the same visit: the outer decides.
template <class T, class Base>
class Inner : public Base {
 public:
  using Base::Visit;
  // The string lives in a base that depends on a template parameter, so the name is found only
  // through this->.
  void Visit(T&) override { this->seen += "inner"; }
};
template <class T, class Base>
class Outer : public Base {
 public:
  using Base::Visit;
  void Visit(T&) override { this->seen += "outer"; }
};
// Root sits at the bottom of both chains, so the units of either chain append to this one string.
class Root : public Visitor {
 public:
  using Visitor::Visit;
  std::string seen;
};
using Stacked =
    TL::LinearHierarchy<TL::MakeTypeList<A>::Type, TL::LinearHierarchyUnitMaker<Outer>,
                        TL::LinearHierarchy<TL::MakeTypeList<A, B, C>::Type, TL::LinearHierarchyUnitMaker<Inner>, Root>>;

TEST(OrvTypeList, InStackedChainsTheOuterUnitDecides) {
  A a;
  B b;
  Stacked visitor;
  a.Accept(visitor);
  // The outer list holds just A, and its unit derives from the whole inner chain, so its override
  // is the final one for A. B has no outer unit and falls to the inner one.
  EXPECT_EQ(visitor.seen, "outer");
  visitor.seen.clear();
  b.Accept(visitor);
  EXPECT_EQ(visitor.seen, "inner");
}

}  // namespace
