// Which visit each disk-space kind reaches through the plain, weak and lazy
// visitors, in both constness forms, and the kind tests built on them.
#include <gtest/gtest.h>

#include <string>

#include "api/model/kind_tests.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
using Zoapi::DiskSpace;

// Records the name of the first overridden visit reached; Mask picks the
// overrides: 1 volume, 2 free space, 4 basic volume, 8 basic free space,
// 16 the MBR volume's own visit.
template <int Mask>
class Lazy : public DiskSpace::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  void Visit(const shared_ptr<Zoapi::Volume>& v) override { Hit(1, "Volume", v); }
  void Visit(const shared_ptr<Zoapi::FreeSpace>& v) override { Hit(2, "FreeSpace", v); }
  void Visit(const shared_ptr<Zoapi::BasicVolume>& v) override {
    if (Mask & 4) Hit(4, "BasicVolume", v); else DiskSpace::LazyVisitor::Visit(v);
  }
  void Visit(const shared_ptr<Zoapi::BasicFreeSpace>& v) override {
    if (Mask & 8) Hit(8, "BasicFreeSpace", v); else DiskSpace::LazyVisitor::Visit(v);
  }
  void Visit(const shared_ptr<Zoapi::MbrVolume>& v) override {
    if (Mask & 16) Hit(16, "MbrVolume", v); else DiskSpace::LazyVisitor::Visit(v);
  }
  std::string seen;
  long useCount = 0;

 private:
  template <class P>
  void Hit(int bit, const char* name, const P& object) {
    if (!(Mask & bit) || !seen.empty()) return;
    seen = name;
    useCount = object.use_count();
  }
};

template <int Mask>
class ConstLazy : public DiskSpace::ConstLazyVisitor {
 public:
  using DiskSpace::ConstLazyVisitor::Visit;
  void Visit(const shared_ptr<const Zoapi::Volume>&) override { Hit(1, "Volume"); }
  void Visit(const shared_ptr<const Zoapi::FreeSpace>&) override { Hit(2, "FreeSpace"); }
  void Visit(const shared_ptr<const Zoapi::BasicVolume>& v) override {
    if (Mask & 4) Hit(4, "BasicVolume"); else DiskSpace::ConstLazyVisitor::Visit(v);
  }
  void Visit(const shared_ptr<const Zoapi::BasicFreeSpace>& v) override {
    if (Mask & 8) Hit(8, "BasicFreeSpace"); else DiskSpace::ConstLazyVisitor::Visit(v);
  }
  void Visit(const shared_ptr<const Zoapi::MbrVolume>& v) override {
    if (Mask & 16) Hit(16, "MbrVolume"); else DiskSpace::ConstLazyVisitor::Visit(v);
  }
  std::string seen;

 private:
  void Hit(int bit, const char* name) {
    if ((Mask & bit) && seen.empty()) seen = name;
  }
};

// A weak visitor must name the volume and free-space visits; this one
// names the basic free space too.
class Weak : public DiskSpace::WeakVisitor {
 public:
  using DiskSpace::WeakVisitor::Visit;
  void Visit(const shared_ptr<Zoapi::Volume>&) override { seen += "Volume"; }
  void Visit(const shared_ptr<Zoapi::FreeSpace>&) override { seen += "FreeSpace"; }
  void Visit(const shared_ptr<Zoapi::BasicFreeSpace>&) override { seen += "BasicFreeSpace"; }
  std::string seen;
};

// The LVM kinds have visits that can be overridden but are never called.
class LvmAware : public DiskSpace::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  void Visit(const shared_ptr<Zoapi::LvmVolume>&) override { ADD_FAILURE(); }
  void Visit(const shared_ptr<Zoapi::LvmFreeSpace>&) override { ADD_FAILURE(); }
};

// The plain visitor: a stub that names every kind.
class Plain : public OrvCommon::TL::MakeVisitorStub<DiskSpace::Visitor>::Type {
 public:
  using OrvCommon::TL::MakeVisitorStub<DiskSpace::Visitor>::Type::Visit;
#define PLAIN_VISIT(K) \
  void Visit(const shared_ptr<Zoapi::K>&) override { seen += #K; }
  PLAIN_VISIT(MbrVolume) PLAIN_VISIT(ApmVolume) PLAIN_VISIT(GptVolume) PLAIN_VISIT(RawVolume)
  PLAIN_VISIT(LdmVolume) PLAIN_VISIT(MdVolume) PLAIN_VISIT(UnsupportedVolume) PLAIN_VISIT(MbrFreeSpace)
  PLAIN_VISIT(ApmFreeSpace) PLAIN_VISIT(GptFreeSpace) PLAIN_VISIT(RawFreeSpace) PLAIN_VISIT(LdmFreeSpace)
  PLAIN_VISIT(MdFreeSpace) PLAIN_VISIT(UnsupportedFreeSpace)
#undef PLAIN_VISIT
  std::string seen;
};

struct Route {
  Kind kind;
  const char* plain;
  const char* weak;
  const char* volumeOnly;
  const char* basicOnly;
  const char* mbrAndVolume;
  const char* allCategories;
};

const Route kRoutes[] = {
    {Kind::MbrVolume, "MbrVolume", "Volume", "Volume", "BasicVolume", "MbrVolume", "BasicVolume"},
    {Kind::ApmVolume, "ApmVolume", "Volume", "Volume", "BasicVolume", "Volume", "BasicVolume"},
    {Kind::GptVolume, "GptVolume", "Volume", "Volume", "BasicVolume", "Volume", "BasicVolume"},
    {Kind::RawVolume, "RawVolume", "Volume", "Volume", "", "Volume", "Volume"},
    {Kind::LdmVolume, "LdmVolume", "Volume", "Volume", "", "Volume", "Volume"},
    {Kind::MdVolume, "MdVolume", "Volume", "Volume", "", "Volume", "Volume"},
    {Kind::UnsupportedVolume, "UnsupportedVolume", "Volume", "Volume", "", "Volume", "Volume"},
    {Kind::MbrFree, "MbrFreeSpace", "BasicFreeSpace", "", "", "", "BasicFreeSpace"},
    {Kind::ApmFree, "ApmFreeSpace", "BasicFreeSpace", "", "", "", "BasicFreeSpace"},
    {Kind::GptFree, "GptFreeSpace", "BasicFreeSpace", "", "", "", "BasicFreeSpace"},
    {Kind::RawFree, "RawFreeSpace", "FreeSpace", "", "", "", "FreeSpace"},
    {Kind::LdmFree, "LdmFreeSpace", "FreeSpace", "", "", "", "FreeSpace"},
    {Kind::MdFree, "MdFreeSpace", "FreeSpace", "", "", "", "FreeSpace"},
    {Kind::UnsupportedFree, "UnsupportedFreeSpace", "FreeSpace", "", "", "", "FreeSpace"},
};

TEST(DiskSpaceVisitors, EachKindReachesItsVisitsInBothForms) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.plain);
    const shared_ptr<DiskSpace> space = MakeSpace(route.kind);
    const shared_ptr<const DiskSpace> constSpace = space;

    Plain plain;
    space->Accept(plain);
    EXPECT_EQ(plain.seen, route.plain);
    Weak weak;
    space->Accept(weak);
    EXPECT_EQ(weak.seen, route.weak);
    LvmAware lvm;
    space->Accept(lvm);

    Lazy<1> volumeOnly;
    space->Accept(volumeOnly);
    EXPECT_EQ(volumeOnly.seen, route.volumeOnly);
    Lazy<4> basicOnly;
    space->Accept(basicOnly);
    EXPECT_EQ(basicOnly.seen, route.basicOnly);
    Lazy<1 | 16> mbrAndVolume;
    space->Accept(mbrAndVolume);
    EXPECT_EQ(mbrAndVolume.seen, route.mbrAndVolume);
    Lazy<1 | 2 | 4 | 8> all;
    space->Accept(all);
    EXPECT_EQ(all.seen, route.allCategories);

    ConstLazy<1> constVolumeOnly;
    constSpace->Accept(constVolumeOnly);
    EXPECT_EQ(constVolumeOnly.seen, route.volumeOnly);
    ConstLazy<4> constBasicOnly;
    constSpace->Accept(constBasicOnly);
    EXPECT_EQ(constBasicOnly.seen, route.basicOnly);
    ConstLazy<1 | 16> constMbrAndVolume;
    constSpace->Accept(constMbrAndVolume);
    EXPECT_EQ(constMbrAndVolume.seen, route.mbrAndVolume);
    ConstLazy<1 | 2 | 4 | 8> constAll;
    constSpace->Accept(constAll);
    EXPECT_EQ(constAll.seen, route.allCategories);
  }
}

class Throwing : public DiskSpace::LazyVisitor {
 public:
  using DiskSpace::LazyVisitor::Visit;
  void Visit(const shared_ptr<Zoapi::Volume>&) override { throw 7; }
};

TEST(DiskSpaceVisitors, RoutingGivesBackTheUseCountsItTookAlsoWhenAVisitThrows) {
  const shared_ptr<DiskSpace> space = MakeSpace(Kind::GptVolume);
  const long before = space.use_count();
  Lazy<1> visitor;
  space->Accept(visitor);
  EXPECT_EQ(visitor.seen, "Volume");
  EXPECT_GT(visitor.useCount, before);
  EXPECT_EQ(space.use_count(), before);
  Throwing throwing;
  EXPECT_THROW(space->Accept(throwing), int);
  EXPECT_EQ(space.use_count(), before);
}

TEST(DiskSpaceVisitors, AnObjectNoSharedPointerHoldsCannotBeVisited) {
  Zoapi::RawVolume loose(Sym(5), {}, {}, {Piece(Sym(1), 0, 10)}, Zoapi::PS::Raw::VolumeParams());
  Lazy<1> visitor;
  EXPECT_THROW(loose.Accept(visitor), boost::bad_weak_ptr);
}

// Device kinds through the lazy visitor: missing and fixed disks reach the
// disk visit, a RAID device nothing.
class DiskSeen : public Zoapi::Device::ConstLazyVisitor {
 public:
  using Zoapi::Device::ConstLazyVisitor::Visit;
  void Visit(const shared_ptr<const Zoapi::Disk>&) override { ++disks; }
  int disks = 0;
};

TEST(DeviceVisitors, TheLazyVisitorSeesDisksButNotRaidDevices) {
  const shared_ptr<const Zoapi::Device> devices[] = {MakeMissing(Sym(1)), MakeFixed(Sym(2), DiskBag(100)),
                                                     shared_ptr<Zoapi::Device>(new Zoapi::RaidDevice(Sym(3)))};
  const int expected[] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    DiskSeen visitor;
    devices[i]->Accept(visitor);
    EXPECT_EQ(visitor.disks, expected[i]) << i;
  }
}

// The kind tests and casts of every family, over every kind.
TEST(KindTests, EveryFamilyAnswersForEveryDiskSpaceKind) {
  for (const Kind kind : kAllKinds) {
    const shared_ptr<DiskSpace> space = MakeSpace(kind);
    const shared_ptr<const DiskSpace> constSpace = space;
    const bool volume = kind <= Kind::UnsupportedVolume;
    const bool basic = kind <= Kind::GptVolume;
    SCOPED_TRACE(space->GetSchemeName());
    Zoapi::IsSpecificObject<DiskSpace, shared_ptr<Zoapi::Volume>> isVolume;
    Zoapi::IsSpecificObject<shared_ptr<const DiskSpace>, shared_ptr<const Zoapi::Volume>> isConstVolume;
    Zoapi::IsSpecificObject<DiskSpace, shared_ptr<Zoapi::BasicVolume>> isBasic;
    Zoapi::IsSpecificObject<DiskSpace, shared_ptr<const Zoapi::BasicVolume>> isConstBasic;
    Zoapi::IsSpecificObject<shared_ptr<const DiskSpace>, shared_ptr<const Zoapi::MbrVolume>> isMbr;
    EXPECT_EQ(isVolume(space), volume);
    EXPECT_EQ(isConstVolume(constSpace), volume);
    EXPECT_EQ(isBasic(space), basic);
    EXPECT_EQ(isConstBasic(constSpace), basic);
    EXPECT_EQ(isMbr(constSpace), kind == Kind::MbrVolume);

    Zoapi::ToSpecificObject<DiskSpace, shared_ptr<Zoapi::Volume>> toVolume;
    if (volume) {
      EXPECT_EQ(toVolume(space).get(), space.get());
    } else {
      try {
        toVolume(space);
        ADD_FAILURE() << "a free space was cast to a volume";
      } catch (const Zoapi::Error& error) {
        EXPECT_EQ(error.Code(), 0x360003u);
      }
    }
  }
}

TEST(KindTests, DeviceFamiliesTellDisksApart) {
  const shared_ptr<Zoapi::Device> missing = MakeMissing(Sym(1));
  const shared_ptr<Zoapi::Device> fixed = MakeFixed(Sym(2), DiskBag(100));
  const shared_ptr<Zoapi::Device> raid(new Zoapi::RaidDevice(Sym(3)));
  using ConstDevice = shared_ptr<const Zoapi::Device>;
  struct Row {
    shared_ptr<Zoapi::Device> device;
    bool disk, fixed, missing;
  };
  const Row rows[] = {{missing, true, false, true}, {fixed, true, true, false}, {raid, false, false, false}};
  for (const Row& row : rows) {
    Zoapi::IsSpecificObject<ConstDevice, shared_ptr<const Zoapi::Disk>> isDisk;
    Zoapi::IsSpecificObject<ConstDevice, shared_ptr<const Zoapi::FixedDisk>> isFixed;
    Zoapi::IsSpecificObject<ConstDevice, shared_ptr<const Zoapi::MissingDisk>> isMissing;
    Zoapi::IsSpecificObject<Zoapi::Device, shared_ptr<Zoapi::FixedDisk>> isMutableFixed;
    EXPECT_EQ(isDisk(row.device), row.disk);
    EXPECT_EQ(isFixed(row.device), row.fixed);
    EXPECT_EQ(isMissing(row.device), row.missing);
    EXPECT_EQ(isMutableFixed(row.device), row.fixed);
  }
  Zoapi::ToSpecificObject<Zoapi::Device, shared_ptr<Zoapi::FixedDisk>> toFixed;
  EXPECT_THROW(toFixed(missing), Zoapi::Error);
}

TEST(KindTests, VolumesAreFoundBySymbolAmongDiskSpaces) {
  Zoapi::DiskSpaceList list;
  for (const Kind kind : kAllKinds) list.push_back(MakeSpace(kind));
  const auto spaces = OrvCommon::MakeContainerEnumerator(list);

  int volumes = 0;
  for (auto it = Zoapi::EnumerateVolumes(spaces); it.IsValid(); it.Next()) ++volumes;
  EXPECT_EQ(volumes, 7);
  int basics = 0;
  for (auto it = Zoapi::EnumerateBasicVolumes(spaces); it.IsValid(); it.Next()) ++basics;
  EXPECT_EQ(basics, 3);

  const Symbol ldm = Sym(100 + static_cast<uint32_t>(Kind::LdmVolume));
  EXPECT_EQ(Zoapi::FindVolume(spaces, ldm)->GetSchemeName(), Zoapi::SchemeNames::kLdm);
  const Symbol free = Sym(100 + static_cast<uint32_t>(Kind::MbrFree));
  for (const Symbol symbol : {ldm, free}) {
    try {
      Zoapi::FindBasicVolume(spaces, symbol);
      ADD_FAILURE();
    } catch (const Zoapi::Error& error) {
      EXPECT_EQ(error.Code(), 0x3600C8u);
    }
  }
  Zoapi::DiskSpaceList frees{MakeSpace(Kind::RawFree)};
  EXPECT_FALSE(Zoapi::EnumerateVolumes(OrvCommon::MakeContainerEnumerator(frees)).IsValid());
  EXPECT_THROW(Zoapi::FindVolume(Zoapi::Enumerator<shared_ptr<DiskSpace>>(), ldm), Zoapi::Error);
}

TEST(SchemeNames, KindsAreComparedWhole) {
  const std::pair<uint32_t, const char*> rows[] = {{2, "Mbr"}, {4, "Apm"}, {8, "Gpt"}, {16, "Ldm"},
                                                   {32, "Md"}, {64, "Lvm"}, {0x8000, "Unsupported"},
                                                   {1, "Raw"}, {0, "Raw"}, {10, "Raw"}};
  for (const auto& row : rows) EXPECT_STREQ(Zoapi::GetPartitionSchemeName(row.first), row.second) << row.first;
  EXPECT_EQ(Zoapi::GetPartitionSchemeName(2), Zoapi::SchemeNames::kMbr);
}

}  // namespace
