// The lookups of the partition mapping: first built wins, the named disk is
// preferred, equivalent GRUB locations meet, mount points match exactly.
#include <gtest/gtest.h>

#include "boot/restore_linux/partition_mapping.h"
#include "tests/boot/restore_linux/stub_partition_info.h"

using namespace RestoreAnywhere;
using RestoreLinuxTest::Stub;
using RestoreLinuxTest::StubFields;

namespace {

// Each number gets its own signature, so parameters built from different numbers differ in several
// fields at once: Param(2, 20) has start 20, length 100 and data1 14. Two calls with the same
// arguments give equal fields, which is how the tests make two locations share a parameter.
UefiLocationParameters Param(uint32_t number, uint64_t start) {
  UefiLocationParameters p;
  p.partitionNumber = number;
  p.start = start;
  p.length = 100;
  p.signature.data1 = number * 7u;
  return p;
}

// With nullSet the uefi pointer stays unset, which is a different state from a pointer to an empty
// set. The tests build both, because the index has to treat them as the same place.
GrubLocation UefiLocation(uint32_t partition, std::initializer_list<UefiLocationParameters> params, bool nullSet = false) {
  GrubLocation l;
  l.kind = kLocationUefi;
  l.disk = 0;
  l.partition = partition;
  if (!nullSet) l.uefi.reset(new UefiParameterSet(params));
  return l;
}

GrubLocation Bios(uint32_t kind, uint32_t disk, uint32_t partition) {
  GrubLocation l;
  l.kind = kind;
  l.disk = disk;
  l.partition = partition;
  return l;
}

GrubLocation Lvm(const char* vg, const char* lv) {
  GrubLocation l;
  l.kind = kLocationLvm;
  l.vg = vg;
  l.lv = lv;
  return l;
}

}  // namespace

TEST(PartitionMapping, TextIndexesPreferTheNamedDiskElseFirstBuilt) {
  PartitionMappingImpl mapping{boost::shared_ptr<DiskNumbersMapper>()};
  const PartitionInfoPtr first = Stub({"sdb1", u"", "", kRoleUnknown, u"disk A"});
  const PartitionInfoPtr second = Stub({"sdc1", u"", "", kRoleUnknown, u"disk B"});
  // The order matters: first goes in before second under all three keys, so every fallback below
  // must answer first.
  for (const PartitionInfoPtr& p : {first, second}) {
    mapping.IndexDevice("/dev/sda1", p);
    mapping.IndexLabel("data", p);
    mapping.IndexUuid("1234", p);
  }
  // A device lookup takes no disk name, so the earlier record wins outright. The shorter
  // "/dev/sda" finds nothing, since a prefix is no match.
  EXPECT_EQ(mapping.FindByDevice("/dev/sda1"), first);
  EXPECT_FALSE(mapping.FindByDevice("/dev/sda"));
  struct Case {
    std::u16string disk;
    PartitionInfoPtr want;
  } cases[] = {{u"disk B", second}, {u"disk A", first}, {u"disk C", first}, {u"", first}, {u"disk B ", first}};
  // A disk name picks among records that share the key and never empties the result. "disk B"
  // skips to second, while the unknown "disk C", the empty name and "disk B " with its trailing
  // blank all fall back to first.
  for (const Case& c : cases) {
    EXPECT_EQ(mapping.FindByLabel("data", c.disk), c.want);
    EXPECT_EQ(mapping.FindByUuid("1234", c.disk), c.want);
  }
  // The fallback applies to the disk only. The key itself must match in full and in case, even
  // when the disk named is a right one.
  EXPECT_FALSE(mapping.FindByLabel("Data", u"disk A"));
  EXPECT_FALSE(mapping.FindByUuid("123", u"disk A"));
}

TEST(PartitionMapping, EquivalentLocationsKeepTheFirstInserted) {
  const UefiLocationParameters a = Param(1, 10), b = Param(2, 20), c = Param(3, 30), d = Param(4, 40);
  struct Step {
    GrubLocation location;
    bool inserted;
  };
  // Each step's position in this list is the value stored with it, so the numbers wanted in the
  // lookups further down are positions here.
  std::vector<Step> steps = {
      {Bios(kLocationBios, 0, 1), true},
      {Bios(kLocationBios, 0, 1), false},
      {Bios(kLocationBios, 1, 1), true},
      {Bios(kLocationMd, 0, 1), true},  // another kind never meets kind 0
      {Lvm("vg", "root"), true},
      {Lvm("vg", "root"), false},
      {Lvm("vg", "swap"), true},
      {UefiLocation(1, {a, b}), true},
      {UefiLocation(1, {b, c}), false},  // shares b with the first: equivalent
      {UefiLocation(1, {c}), true},      // under an order {a,b}~{b,c} but {c} apart
      {UefiLocation(2, {a}), true},      // shares a, yet another partition
      {UefiLocation(5, {}), true},
      {UefiLocation(6, {}, true), false},  // no parameters are all one place
  };
  LocationIndex<size_t> index;
  // A refused insert must leave nothing behind. Step 8, {b, c}, is refused because of b, so c
  // stays unknown to the index and step 9, {c}, still goes in.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(index.Insert(steps[i].location, i), steps[i].inserted) << i;

  struct Lookup {
    GrubLocation location;
    int want;  // -1: none
  } lookups[] = {
      {Bios(kLocationBios, 0, 1), 0},  {Bios(kLocationBios, 1, 1), 2},  {Bios(kLocationBios, 1, 2), -1},
      {Bios(kLocationMd, 0, 1), 3},    {Lvm("vg", "root"), 4},          {Lvm("vg", "swap"), 6},
      {Lvm("vg2", "root"), -1},        {UefiLocation(1, {b}), 7},               {UefiLocation(1, {c}), 9},
      {UefiLocation(1, {c, a}), 7},            {UefiLocation(1, {d}), -1},              {UefiLocation(2, {b, a}), 10},
      {UefiLocation(3, {a}), -1},              {UefiLocation(9, {}, true), 11},         {UefiLocation(1, {}), 11},
  };
  // A query with several parameters takes the earliest match: {c, a} on partition 1 meets both
  // step 9 and step 7, and 7 is wanted. The partition number counts as long as there are
  // parameters, so {a} on partition 3 finds nothing. Without parameters it is ignored, and
  // partitions 9 and 1 both give 11.
  for (const Lookup& l : lookups) {
    const size_t* found = index.Find(l.location);
    if (l.want < 0) {
      EXPECT_EQ(found, nullptr) << l.location.kind << " " << l.location.partition;
    } else {
      ASSERT_NE(found, nullptr) << l.location.kind << " " << l.location.partition;
      EXPECT_EQ(*found, static_cast<size_t>(l.want));
    }
  }
  // The replaced flag takes no part.
  GrubLocation replaced = Bios(kLocationBios, 0, 1);
  // Same kind, disk and partition as step 0, so value 0 must come back although the stored
  // location has the flag unset.
  replaced.replaced = true;
  ASSERT_NE(index.Find(replaced), nullptr);
  EXPECT_EQ(*index.Find(replaced), 0u);
}

TEST(PartitionMapping, ManyEquivalentUefiLocationsStayCheap) {
  // Each location shares one parameter with the one before it; a chain
  // that would break a container ordered by overlap.
  LocationIndex<size_t> index;
  // Only even positions get in. Location 0 holds parameters 0 and 1; location 1 shares 1 and is
  // refused; location 2 shares parameter 2 only with the refused one, so it is inserted. That
  // makes 1000 of 2000.
  size_t inserted = 0;
  for (uint32_t i = 0; i < 2000; ++i)
    if (index.Insert(UefiLocation(1, {Param(i, i), Param(i + 1, i + 1)}), i)) ++inserted;
  EXPECT_EQ(inserted, 1000u);
  for (uint32_t i = 0; i < 2000; ++i) {
    const size_t* found = index.Find(UefiLocation(1, {Param(i, i)}));
    ASSERT_NE(found, nullptr) << i;
    // Rounds down to the even location that holds parameter i: parameter 7 gives 7 / 2 * 2 = 6,
    // whose set is {6, 7}.
    EXPECT_EQ(*found, i / 2 * 2) << i;
  }
}

TEST(PartitionMapping, MountPointsRootsAndSwaps) {
  PartitionMappingImpl mapping{boost::shared_ptr<DiskNumbersMapper>()};
  // A mapping with nothing set answers with null pointers and an empty list.
  EXPECT_FALSE(mapping.FindRoot(u""));
  EXPECT_FALSE(mapping.FindByMountPoint("/", u""));
  EXPECT_TRUE(mapping.GetSwapPartitions().empty());

  const PartitionInfoPtr rootA = Stub({"sda1", u"", "", kRoleLinuxRoot, u"A"});
  const PartitionInfoPtr rootB = Stub({"sdb1", u"", "", kRoleLinuxRoot, u"B"});
  const PartitionInfoPtr boot = Stub({"sda2", u"", "", kRoleBoot, u"A"});
  const PartitionInfoPtr boot2 = Stub({"sdb2", u"", "", kRoleBoot, u"B"});
  const PartitionInfoPtr home = Stub({"sda3", u"", "", kRoleHome});
  const PartitionInfoPtr var = Stub({"sda4", u"", "", kRoleVar});
  const PartitionInfoPtr usr = Stub({"sda5", u"", "", kRoleUsr});
  const PartitionInfoPtr esp = Stub({"sda6", u"", "", kRoleEsp});
  const PartitionInfoPtr swap = Stub({"sda7", u"", "", kRoleSwap});
  // Both roots are accepted, one after the other. The order decides the fallback: rootB is set
  // last, and it answers "/" when the disk is empty or unknown, unlike labels, where the first
  // built does.
  for (const PartitionInfoPtr& p : {rootA, rootB, boot, home, var, usr, esp, swap})
    EXPECT_TRUE(mapping.SetRolePartition(p->GetRole(), p));
  // Roles other than root hold one partition here, so the refused boot2 is not found even when
  // "/boot" is asked for with its own disk B.
  EXPECT_FALSE(mapping.SetRolePartition(kRoleBoot, boot2)) << "the first /boot keeps the slot";

  struct Case {
    const char* mountPoint;
    std::u16string disk;
    PartitionInfoPtr want;
  } cases[] = {
      {"/", u"A", rootA},       {"/", u"B", rootB},     {"/", u"", rootB},       {"/", u"C", rootB},
      {"/boot", u"B", boot},    {"/home", u"", home},   {"/var", u"", var},      {"/usr", u"", usr},
      {"/boot/efi", u"", esp},  {"/boot/", u"", {}},    {"/BOOT", u"", {}},      {"", u"", {}},
      {"/srv", u"", {}},        {"//", u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(mapping.FindByMountPoint(c.mountPoint, c.disk), c.want) << c.mountPoint;

  std::list<PartitionInfoPtr> swaps = mapping.GetSwapPartitions();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps.front(), swap);
  // Clearing the caller's list must not reach the mapping, which still reports its one swap
  // afterwards.
  swaps.clear();
  EXPECT_EQ(mapping.GetSwapPartitions().size(), 1u);
}
