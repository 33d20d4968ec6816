#include "engine/core/object_refs.h"

#include <gtest/gtest.h>

#include <list>
#include <set>

#include "engine/core/base/handle_registry.h"

namespace Fdisk {
namespace {

using NamedVars::VarContainer;
using NamedVars::VarKey;

const VarKey<ObjectHandle> kPortionHandle("PortionHandle");
const VarKey<InternalID> kPortionId("PortionID");
const VarKey<std::list<ObjectHandle>> kPortionHandleList("PortionHandleList");
const VarKey<std::list<InternalID>> kPortionIdList("PortionIDList");

TEST(HandleToId, BagWithoutHandleIsLeftAlone) {
  VarContainer bag;
  bag.Set(VarKey<int>("Other"), 3);
  NamedVars::HandleToId(bag, kPortionHandle, kPortionId);
  NamedVars::HandleListToIdList(bag, kPortionHandleList, kPortionIdList);
  EXPECT_EQ(bag.Size(), 1u);
  EXPECT_FALSE(bag.Has(kPortionId));
  EXPECT_FALSE(bag.Has(kPortionIdList));
}

TEST(HandleToId, HandleBecomesItsId) {
  ObjectHandle handle = Registry::ToObjectHandle(InternalID(31));
  VarContainer bag;
  bag.Set(kPortionHandle, handle);
  NamedVars::HandleToId(bag, kPortionHandle, kPortionId);
  EXPECT_EQ(bag.Get(kPortionId), InternalID(31));
  // The handle variable stays.
  EXPECT_EQ(bag.Get(kPortionHandle), handle);
}

TEST(HandleToId, EmptyHandleGivesIdZero) {
  VarContainer bag;
  bag.Set(kPortionHandle, ObjectHandle());
  NamedVars::HandleToId(bag, kPortionHandle, kPortionId);
  EXPECT_EQ(bag.Get(kPortionId), NullInternalID);
}

TEST(HandleToId, ReadOnlyIdKeepsItsValue) {
  VarContainer bag;
  bag.Set(VarKey<InternalID>("PortionID", NamedVars::kReadOnly), InternalID(5));
  bag.Set(kPortionHandle, Registry::ToObjectHandle(InternalID(32)));
  NamedVars::HandleToId(bag, kPortionHandle, kPortionId);
  EXPECT_EQ(bag.Get(kPortionId), InternalID(5));
}

TEST(HandleToId, HandleOfAnotherTypeIsATypeError) {
  VarContainer bag;
  bag.Set(VarKey<int>("PortionHandle"), 1);
  try {
    NamedVars::HandleToId(bag, kPortionHandle, kPortionId);
    FAIL() << "no throw";
  } catch (const NamedVars::Error& e) {
    EXPECT_EQ(e.Code(), 0x100802u);
  }
  EXPECT_FALSE(bag.Has(kPortionId));
}

TEST(HandleToId, ListKeepsLengthOrderAndEmptyPlaces) {
  ObjectHandle a = Registry::ToObjectHandle(InternalID(41));
  ObjectHandle c = Registry::ToObjectHandle(InternalID(43));
  VarContainer bag;
  bag.Set(kPortionHandleList, std::list<ObjectHandle>{c, ObjectHandle(), a});
  NamedVars::HandleListToIdList(bag, kPortionHandleList, kPortionIdList);
  const std::list<InternalID> ids = bag.Get(kPortionIdList);
  EXPECT_EQ(ids, (std::list<InternalID>{InternalID(43), NullInternalID, InternalID(41)}));

  bag.Set(kPortionHandleList, std::list<ObjectHandle>());
  NamedVars::HandleListToIdList(bag, kPortionHandleList, kPortionIdList);
  EXPECT_TRUE(bag.Get(kPortionIdList).empty());
}

ObjectHandle Numbered(uint32_t number) {
  return ObjectHandle(WiseObject<ObjectHandle::Impl>(
      new ObjectHandle::Impl(number, WiseObject<ObjectHandle::Impl::Observer>())));
}

TEST(DeviceSectorRange, ConstructionAndDefaults) {
  DeviceSectorRange none;
  EXPECT_FALSE(none.device.IsValid());
  EXPECT_EQ(none.begin, 0u);
  EXPECT_EQ(none.end, 0u);
  EXPECT_EQ(none.extra1, 0u);
  EXPECT_EQ(none.extra2, 0u);

  ObjectHandle device = Numbered(3);
  DeviceSectorRange r(device, 0x00000010u, 0x00000002u, 0xFFFFFFFFu, 0x00000003u, 7u, 9u);
  EXPECT_EQ(r.begin, 0x0000000200000010ull);
  EXPECT_EQ(r.end, 0x00000003FFFFFFFFull);
  EXPECT_EQ(r.extra1, 7u);
  EXPECT_EQ(r.extra2, 9u);
  EXPECT_EQ(r.device, device);
  EXPECT_EQ(device.GetImpl().use_count(), 2);
}

TEST(DeviceSectorRange, OrderIgnoresTrailingWords) {
  ObjectHandle d1 = Numbered(1);
  ObjectHandle d2 = Numbered(0x80000000u);
  std::set<DeviceSectorRange> set;
  set.insert(DeviceSectorRange(d2, uint64_t(0), uint64_t(10)));
  set.insert(DeviceSectorRange(d1, uint64_t(100), uint64_t(200), 1, 2));
  set.insert(DeviceSectorRange(d1, uint64_t(100), uint64_t(200), 3, 4));  // same key
  set.insert(DeviceSectorRange(d1, uint64_t(100), uint64_t(150)));
  set.insert(DeviceSectorRange(d1, uint64_t(50), uint64_t(300)));
  ASSERT_EQ(set.size(), 4u);
  auto it = set.begin();
  EXPECT_EQ(it->begin, 50u);
  ++it;
  EXPECT_EQ(it->end, 150u);
  ++it;
  EXPECT_EQ(it->end, 200u);
  EXPECT_EQ(it->extra1, 1u);  // the first one inserted stays
  ++it;
  EXPECT_EQ(it->device, d2);
}

TEST(OSLocation, ComparisonTable) {
  ObjectHandle h1 = Numbered(1);
  ObjectHandle h2 = Numbered(2);
  ObjectHandle hBig = Numbered(0x80000000u);
  struct Case {
    OSLocation a, b;
    bool less, equal;
  } cases[] = {
      {{h1, h1, u"abc"}, {h1, h1, u"abc"}, false, true},
      {{h1, h1, u"ab"}, {h1, h1, u"abc"}, true, false},       // a proper prefix first
      {{h1, h1, u"abc"}, {h1, h1, u"ab"}, false, false},
      {{h1, h2, u"zzz"}, {h2, h1, u"a"}, true, false},        // first handles decide
      {{h1, h1, u"zzz"}, {h1, h2, u"a"}, true, false},        // then the second
      {{h1, hBig, u""}, {h1, h2, u""}, false, false},         // numbers unsigned
      {{h1, h1, u"\u00e9"}, {h1, h1, u"\uff00"}, true, false},  // units unsigned
      {{h1, h1, u"B"}, {h1, h1, u"a"}, true, false},          // case-sensitive
      {{ObjectHandle(), h1, u""}, {h1, ObjectHandle(), u""}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << std::string(c.a.path.begin(), c.a.path.end());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    if (c.equal) {
      EXPECT_FALSE(c.b < c.a);
    }
  }
}

struct PointerBagObject {
  NamedVars::VarContainer bag;
  const NamedVars::VarContainer* GetProperties() const { return &bag; }
};

TEST(ReadBiosNumber, ReadsPropertyWithDefault) {
  PropertyObjectImpl object;
  int out = -1;
  EXPECT_EQ(ReadBiosNumber(object, &out), 0);
  EXPECT_EQ(out, 0);

  object.GetProperties().Set(VarKey<int>("BIOS_NUMBER"), 0x81);
  EXPECT_EQ(ReadBiosNumber(object, &out), 0x81);
  EXPECT_EQ(out, 0x81);

  PointerBagObject disk;
  disk.bag.Set(VarKey<int>("BIOS_NUMBER"), 0x80);
  EXPECT_EQ(ReadBiosNumber(disk, nullptr), 0x80);

  disk.bag.Set(VarKey<unsigned int>("BIOS_NUMBER"), 0x80u);
  out = 5;
  try {
    ReadBiosNumber(disk, &out);
    FAIL() << "no throw";
  } catch (const NamedVars::Error& e) {
    EXPECT_EQ(e.Code(), 0x100802u);
  }
  EXPECT_EQ(out, 5);
}

}  // namespace
}  // namespace Fdisk
