#pragma once
// Kind tests and casts of disk spaces and devices without run-time type
// information: lazy visitors of the base class that override the one visit
// of the target (a kind or a category) and so tell whether an object
// belongs to it, or hand it out typed as it.
#include <boost/shared_ptr.hpp>
#include <type_traits>

#include "api/model/device.h"
#include "api/model/disk_space_visitors.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace Detail {

template <class Base>
struct BaseClassOf {
  using Type = std::remove_const_t<Base>;
};
template <class Base>
struct BaseClassOf<boost::shared_ptr<Base>> {
  using Type = std::remove_const_t<Base>;
};

template <class Class, bool Const>
struct LazyVisitorOf;
template <>
struct LazyVisitorOf<DiskSpace, false> {
  using Type = DiskSpace::LazyVisitor;
};
template <>
struct LazyVisitorOf<DiskSpace, true> {
  using Type = DiskSpace::ConstLazyVisitor;
};
template <>
struct LazyVisitorOf<Device, false> {
  using Type = Device::LazyVisitor;
};
template <>
struct LazyVisitorOf<Device, true> {
  using Type = Device::ConstLazyVisitor;
};

template <class Base, class X>
struct KindTestTraits {
  static constexpr bool kConst = std::is_const<X>::value;
  using Class = typename BaseClassOf<Base>::Type;
  using Visitor = typename LazyVisitorOf<Class, kConst>::Type;
  using Object = boost::shared_ptr<std::conditional_t<kConst, const Class, Class>>;
};

}  // namespace Detail

template <class Base, class Target>
class IsSpecificObject;

// Base is the base class or a shared pointer to the const base class;
// Target a shared pointer to the kind or category (const: the const
// visitor).
template <class Base, class X>
class IsSpecificObject<Base, boost::shared_ptr<X>> : public Detail::KindTestTraits<Base, X>::Visitor {
 public:
  using Traits = Detail::KindTestTraits<Base, X>;
  using argument_type = typename Traits::Object;
  using result_type = bool;

  bool operator()(const argument_type& object) {
    result_ = false;
    object->Accept(*this);
    return result_;
  }

  using Traits::Visitor::Visit;
  void Visit(const boost::shared_ptr<X>&) override { result_ = true; }

 private:
  bool result_ = false;
};

template <class Base, class Target>
class ToSpecificObject;

template <class Base, class X>
class ToSpecificObject<Base, boost::shared_ptr<X>> : public Detail::KindTestTraits<Base, X>::Visitor {
 public:
  using Traits = Detail::KindTestTraits<Base, X>;
  using argument_type = typename Traits::Object;
  using result_type = boost::shared_ptr<X>;

  // 0x360003 for an object outside the target.
  result_type operator()(const argument_type& object) {
    result_.reset();
    object->Accept(*this);
    if (!result_) throw Error(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
    return result_;
  }

  using Traits::Visitor::Visit;
  void Visit(const boost::shared_ptr<X>& object) override { result_ = object; }

 private:
  result_type result_;
};

// The target's objects of a disk-space enumerator, typed as the target.
template <class Target>
Enumerator<boost::shared_ptr<Target>> EnumerateKind(const Enumerator<boost::shared_ptr<DiskSpace>>& spaces) {
  return OrvCommon::MakeTransformEnumerator(
      OrvCommon::MakeFilterEnumerator(spaces, IsSpecificObject<DiskSpace, boost::shared_ptr<Target>>()),
      ToSpecificObject<DiskSpace, boost::shared_ptr<Target>>());
}

inline Enumerator<boost::shared_ptr<Volume>> EnumerateVolumes(const Enumerator<boost::shared_ptr<DiskSpace>>& spaces) {
  return EnumerateKind<Volume>(spaces);
}
inline Enumerator<boost::shared_ptr<BasicVolume>> EnumerateBasicVolumes(
    const Enumerator<boost::shared_ptr<DiskSpace>>& spaces) {
  return EnumerateKind<BasicVolume>(spaces);
}

// 0x3600C8 without a match.
boost::shared_ptr<Volume> FindVolume(Enumerator<boost::shared_ptr<DiskSpace>> spaces, Symbol symbol);
boost::shared_ptr<BasicVolume> FindBasicVolume(Enumerator<boost::shared_ptr<DiskSpace>> spaces, Symbol symbol);

}  // namespace Zoapi
