#pragma once
// The weak and lazy disk-space visitors. A weak visitor routes each kind to
// a category visit: the MBR, APM and GPT kinds to the basic volume or basic
// free space (which by default pass on to the volume or free space), every
// other kind to the volume or free space directly. A lazy visitor gives the
// two last steps empty bodies, so a subclass overrides only what it names.
// The routing is four stacked unit chains; the basic units sit outside the
// category units, so for the three basic kinds their override is the final
// one.
#include "api/model/disk_space.h"
#include "api/model/free_space.h"

namespace Zoapi {

class DiskSpaceWeakVisitorBase : public DiskSpace::Visitor {
 public:
  using DiskSpace::Visitor::Visit;
  virtual void Visit(const boost::shared_ptr<FreeSpace>& space) = 0;
  virtual void Visit(const boost::shared_ptr<Volume>& volume) = 0;
  virtual void Visit(const boost::shared_ptr<BasicFreeSpace>& space) { Visit(boost::shared_ptr<FreeSpace>(space)); }
  virtual void Visit(const boost::shared_ptr<BasicVolume>& volume) { Visit(boost::shared_ptr<Volume>(volume)); }
};

class DiskSpaceWeakConstVisitorBase : public DiskSpace::ConstVisitor {
 public:
  using DiskSpace::ConstVisitor::Visit;
  virtual void Visit(const boost::shared_ptr<const FreeSpace>& space) = 0;
  virtual void Visit(const boost::shared_ptr<const Volume>& volume) = 0;
  virtual void Visit(const boost::shared_ptr<const BasicFreeSpace>& space) {
    Visit(boost::shared_ptr<const FreeSpace>(space));
  }
  virtual void Visit(const boost::shared_ptr<const BasicVolume>& volume) {
    Visit(boost::shared_ptr<const Volume>(volume));
  }
};

// The unit of one kind K: passes the visit on to the category Category
// (possibly const) with the same object.
template <class Category>
struct DiskSpaceWeakVisitorUnitHolder {
  template <class K, class Base>
  class Unit : public Base {
   public:
    using Base::Visit;
    void Visit(const boost::shared_ptr<K>& object) override { this->Visit(boost::shared_ptr<Category>(object)); }
  };
};

namespace Detail {

template <class Category>
using WeakUnits = OrvCommon::TL::LinearHierarchyUnitMaker<DiskSpaceWeakVisitorUnitHolder<Category>::template Unit>;

template <class Root, class Free, class Vol, class BasicFree, class BasicVol, class FreeKinds, class VolumeKinds,
          class BasicFreeKinds, class BasicVolumeKinds>
using WeakVisitorChain = OrvCommon::TL::LinearHierarchy<
    BasicVolumeKinds, WeakUnits<BasicVol>,
    OrvCommon::TL::LinearHierarchy<
        BasicFreeKinds, WeakUnits<BasicFree>,
        OrvCommon::TL::LinearHierarchy<VolumeKinds, WeakUnits<Vol>,
                                       OrvCommon::TL::LinearHierarchy<FreeKinds, WeakUnits<Free>, Root>>>>;

template <template <class> class Q>
struct DiskSpaceKindLists {
  using Free = typename OrvCommon::TL::MakeTypeList<Q<MbrFreeSpace>, Q<ApmFreeSpace>, Q<GptFreeSpace>,
                                                    Q<RawFreeSpace>, Q<LdmFreeSpace>, Q<LvmFreeSpace>,
                                                    Q<MdFreeSpace>, Q<UnsupportedFreeSpace>>::Type;
  using Volumes =
      typename OrvCommon::TL::MakeTypeList<Q<MbrVolume>, Q<ApmVolume>, Q<GptVolume>, Q<RawVolume>, Q<LdmVolume>,
                                           Q<LvmVolume>, Q<MdVolume>, Q<UnsupportedVolume>>::Type;
  using BasicFree = typename OrvCommon::TL::MakeTypeList<Q<MbrFreeSpace>, Q<ApmFreeSpace>, Q<GptFreeSpace>>::Type;
  using BasicVolumes = typename OrvCommon::TL::MakeTypeList<Q<MbrVolume>, Q<ApmVolume>, Q<GptVolume>>::Type;
};

template <class T>
using AsIs = T;
template <class T>
using AsConst = const T;

using MutableKinds = DiskSpaceKindLists<AsIs>;
using ConstKinds = DiskSpaceKindLists<AsConst>;

}  // namespace Detail

class DiskSpace::WeakVisitor
    : public Detail::WeakVisitorChain<DiskSpaceWeakVisitorBase, FreeSpace, Volume, BasicFreeSpace, BasicVolume,
                                      Detail::MutableKinds::Free, Detail::MutableKinds::Volumes,
                                      Detail::MutableKinds::BasicFree, Detail::MutableKinds::BasicVolumes> {};

class DiskSpace::ConstWeakVisitor
    : public Detail::WeakVisitorChain<DiskSpaceWeakConstVisitorBase, const FreeSpace, const Volume,
                                      const BasicFreeSpace, const BasicVolume, Detail::ConstKinds::Free,
                                      Detail::ConstKinds::Volumes, Detail::ConstKinds::BasicFree,
                                      Detail::ConstKinds::BasicVolumes> {};

class DiskSpace::LazyVisitor : public DiskSpace::WeakVisitor {
 public:
  using DiskSpace::WeakVisitor::Visit;
  void Visit(const boost::shared_ptr<FreeSpace>& space) override {}
  void Visit(const boost::shared_ptr<Volume>& volume) override {}
};

class DiskSpace::ConstLazyVisitor : public DiskSpace::ConstWeakVisitor {
 public:
  using DiskSpace::ConstWeakVisitor::Visit;
  void Visit(const boost::shared_ptr<const FreeSpace>& space) override {}
  void Visit(const boost::shared_ptr<const Volume>& volume) override {}
};

}  // namespace Zoapi
