// Instances of one disk-group GUID told apart through an index of the
// groups by GUID, against the walk of every group it replaces, on seeded
// random groups in memory; and counts of the instances looked at as the
// groups grow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_computer.h"

namespace {

using Fdisk::LdmComputer;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmGroupGuidIndex;
using Fdisk::LdmGuidBytes;
using Fdisk::WiseObject;

struct Shape {
  uint32_t guid;
  uint64_t stamp;
  uint64_t commit;
  bool offline;
};

// A computer of one-disk groups; the disk is the group's primary disk and
// holds the VMDB.
WiseObject<LdmComputer> MakeComputer(const std::vector<Shape>& shapes) {
  const WiseObject<LdmComputer> computer = Fdisk::MakeWise<LdmComputer>();
  uint32_t n = 0;
  for (const Shape& shape : shapes) {
    const WiseObject<LdmDisk> disk = Fdisk::MakeWise<LdmDisk>(Fdisk::WeakObject<Fdisk::SimpleDisk>(),
                                                              Fdisk::WeakObject<Fdisk::LdmDriverSide>());
    std::snprintf(disk->diskId, sizeof disk->diskId, "%08x-1111-2222-3333-444455556666", ++n);
    const WiseObject<Fdisk::LdmVmdb> vmdb = Fdisk::MakeWise<Fdisk::LdmVmdb>();
    Common::PutBE64(vmdb->bytes + Fdisk::Ldm::Vmdb::kTimestamp, shape.stamp);
    Common::PutBE64(vmdb->bytes + Fdisk::Ldm::Vmdb::kCommitId, shape.commit);
    Common::PutBE64(vmdb->bytes + Fdisk::Ldm::Vmdb::kCommitId2, shape.commit / 2);
    disk->SetVmdbBuffer(vmdb);
    if (shape.offline) (void)disk->GetProperties().Set(Fdisk::NamedVars::VarKey<bool>("DiskOffline"), true);
    computer->AddDisk(disk);
    const WiseObject<LdmDgAccess> group = Fdisk::MakeWise<LdmDgAccess>(
        "G", Fdisk::WeakObject<Fdisk::LdmDriverSide>(WiseObject<Fdisk::LdmDriverSide>(computer)));
    std::snprintf(group->groupId, sizeof group->groupId, "%08x-aaaa-bbbb-cccc-ddddeeeeffff", shape.guid);
    group->AddDisk(disk);
    group->SetPrimaryDisk(disk);
    computer->AddGroup(group);
  }
  return computer;
}

// The walk as it was: the group against every instance of its GUID.
bool WalkHasSecond(const LdmComputer& computer, const LdmDgAccess& group) {
  if (group.IsPrimaryDiskOffline()) return true;
  for (const auto& other : computer.FindGroupsByGuid(LdmComputer::GroupGuid(group)))
    if (LdmComputer::IsNewerInstance(*other, group) && !other->IsPrimaryDiskOffline()) return true;
  return false;
}

// The one instance of the GUID that claims the plain description; `many`
// when more than one does.
WiseObject<LdmDgAccess> WalkFind(const LdmComputer& computer, const LdmGuidBytes& guid, bool& many) {
  WiseObject<LdmDgAccess> found;
  many = false;
  for (const auto& g : computer.GetDiskGroups()) {
    if (LdmComputer::GroupGuid(*g) != guid || WalkHasSecond(computer, *g)) continue;
    if (found) many = true;
    found = g;
  }
  return found;
}

uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fdisk::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(LdmGroupInstances, DescribeAndFindAsTheWalkOnRandomGroups) {
  for (const uint32_t guids : {1u, 2u, 5u}) {
    for (uint32_t seed = 1; seed <= 80; ++seed) {
      std::mt19937 random(seed * 4099 + guids);
      std::vector<Shape> shapes(1 + random() % 12);
      for (Shape& shape : shapes)
        shape = Shape{uint32_t(random() % guids), 1 + random() % 3, random() % 4, random() % 4 == 0};
      const WiseObject<LdmComputer> computer = MakeComputer(shapes);
      const LdmGroupGuidIndex index(computer->GetDiskGroups());
      for (const auto& group : computer->GetDiskGroups()) {
        const bool expected = WalkHasSecond(*computer, *group);
        for (const auto& info : {computer->MakeGroupInfo(group, index), computer->MakeGroupInfo(group)}) {
          ASSERT_EQ(info.hasSecondGuid, expected) << "guids " << guids << " seed " << seed;
          if (expected) EXPECT_EQ(info.secondGuid, group->GetPrimaryDisk()->GetDiskGuid());
        }
      }
      // Each GUID of the groups, and one of none.
      std::set<LdmGuidBytes> all;
      for (const auto& group : computer->GetDiskGroups()) all.insert(LdmComputer::GroupGuid(*group));
      LdmGuidBytes absent;
      absent.fill(0xEE);
      all.insert(absent);
      for (const LdmGuidBytes& guid : all) {
        bool many = false;
        const WiseObject<LdmDgAccess> expected = WalkFind(*computer, guid, many);
        if (many) {
          EXPECT_EQ(CodeOf([&] { computer->FindGroupByGuid(guid); }), 0x10047Fu) << "seed " << seed;
        } else {
          EXPECT_EQ(computer->FindGroupByGuid(guid), expected) << "guids " << guids << " seed " << seed;
        }
      }
    }
  }
}

// Every group described through one index: each instance of a GUID is
// looked at once, however many share it.
TEST(LdmGroupInstances, VisitsGrowWithTheGroups) {
  for (const uint32_t count : {200u, 2000u}) {
    for (const uint32_t guids : {1u, count}) {
      std::vector<Shape> shapes;
      for (uint32_t i = 0; i < count; ++i) shapes.push_back(Shape{i % guids, 1 + i % 7, i, i % 5 == 0});
      const WiseObject<LdmComputer> computer = MakeComputer(shapes);
      const LdmGroupGuidIndex index(computer->GetDiskGroups());
      for (const auto& group : computer->GetDiskGroups()) (void)computer->MakeGroupInfo(group, index);
      EXPECT_LE(index.Visits(), uint64_t(count)) << count << " groups, " << guids << " GUIDs";
    }
  }
}

}  // namespace
