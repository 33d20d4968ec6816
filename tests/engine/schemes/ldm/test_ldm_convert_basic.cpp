// Dynamic disks made basic again: the check that refuses a disk with
// volumes, an emptied disk leaving a group that keeps its other disk, the
// last disk dissolving its group (missing members with it), and a GPT disk
// losing only its LDM data partitions. The table tools, a reader of the
// format written here and the engine's own scan check the images.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_convert.h"
#include "tests/engine/schemes/ldm/ldm_convert_images.h"
#include "tests/support/error_testing.h"

namespace {

using ConvertRig::Image;
using ConvertRig::Machine;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;

bool ZeroSector(const std::string& image, uint32_t ss, uint64_t sector) {
  const std::vector<uint8_t> bytes = SchemeTests::ReadBytes(image, sector * ss, ss);
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return bytes.size() == ss;
}

// Converts disk `i` of the images into the group of disk 0 (a new group
// when `i` is 0), stored.
std::string Join(const std::vector<Image>& images, size_t i) {
  Machine m(images);
  if (m.result.Failed()) return "the scan failed";
  WiseObject<LdmDgAccess> group = i == 0 ? m.NewGroup("DgBack") : m.GroupOf(0);
  if (!group) return "no group";
  const Common::Error error = m.ToDynamic(*group, i, true);
  return error.Failed() ? "conversion failed: " + std::to_string(error.Code()) : "";
}

std::string Empty(TestSupport::TempDir& dir, const std::string& name, uint32_t ss, const std::string& label = "dos") {
  const std::string path = dir.Path() + "/" + name;
  EXPECT_EQ(ConvertImages::Sfdisk(path, (32u << 20) / ss, ss, "label: " + label + "\n"), "");
  return path;
}

class LdmConvertBack : public ::testing::TestWithParam<uint32_t> {
 protected:
  TestSupport::TempDir dir_{"ldm-convert-back"};
};

TEST_P(LdmConvertBack, AnEmptiedDiskLeavesItsGroupAndTheLastDissolvesIt) {
  const uint32_t ss = GetParam();
  const uint64_t mib = (1u << 20) / ss;
  const std::string a = dir_.Path() + "/a.img";
  const std::string skip =
      ConvertImages::Sfdisk(a, 32 * mib, ss, "label: dos\nstart=" + std::to_string(mib) + ", size=" +
                                                 std::to_string(8 * mib) + ", type=7\n");
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string b = Empty(dir_, "b.img", ss);
  const std::vector<Image> images = {{a, ss, {}}, {b, ss, {}}};
  ASSERT_EQ(Join(images, 0), "");
  ASSERT_EQ(Join(images, 1), "");
  const ConvertImages::FormatView bDynamic = ConvertImages::ReadFormat(b, ss, 6);
  ASSERT_EQ(bDynamic.problem, "");
  {
    Machine m(images);
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    ASSERT_EQ(m.GroupOf(1), group);
    // The disk with a volume is refused, the empty one goes.
    EXPECT_EQ(Fdisk::ConvertDiskToBasic(*group, m.DiskOf(0)).Code(), 0x108002u);
    EXPECT_EQ(Fdisk::ConvertDiskToBasic(*group, m.DiskOf(1)).Code(), 0u);
    std::set<uint32_t> changed;
    const Common::Error error =
        Fdisk::ConvertDynamicToBasic(*group, m.DiskOf(1), true, *m.director, Machine::Request(), changed);
    ASSERT_FALSE(error.Failed()) << std::hex << error.Code();
    EXPECT_EQ(changed, std::set<uint32_t>{m.IdOf(1)});
    EXPECT_EQ(m.DiskOf(1)->kind, LdmDisk::kBasic);
    EXPECT_FALSE(m.DiskOf(1)->GetVmdbBuffer());
    EXPECT_EQ(m.DiskOf(1)->groupId[0], 0);
    EXPECT_TRUE(group->ContainsDisk(m.DiskOf(0)));
    EXPECT_FALSE(group->ContainsDisk(m.DiskOf(1)));
    EXPECT_FALSE(group->StoreDB().Failed());
  }
  // No 0x42 entry is left, and every private-header sector is zero, the
  // whole sector whatever its size.
  EXPECT_TRUE(ConvertImages::DumpEntries(b, ss).empty());
  for (uint64_t sector : {uint64_t{6}, bDynamic.databaseStart + (ss == 512 ? 2047 : 255),
                          bDynamic.databaseStart + (ss == 512 ? 1856 : 232)})
    EXPECT_TRUE(ZeroSector(b, ss, sector)) << sector;
  {
    // This disk alone: other tests' loop devices carry groups of their own.
    LdmTest::LdmtoolView reader(ConvertImages::ReaderScenario({b}, ss));
    ASSERT_EQ(reader.Skip(), "");
    const LdmTest::ReaderScan scan = reader.ScanNamed();
    EXPECT_EQ(scan.status, 0);
    EXPECT_TRUE(scan.groups.empty());
    EXPECT_EQ(scan.err.find("TOCBLOCK"), std::string::npos) << scan.err;
  }
  // The group stands on the other disk without this one.
  {
    Machine m(images, false);
    ASSERT_FALSE(m.result.Failed());
    EXPECT_EQ(m.DiskOf(1)->kind, LdmDisk::kBasic);
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    uint32_t disks = 0, volumes = 0;
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
      disks += r->GetKind() == LdmRecordData::kDisk;
      volumes += r->GetKind() == LdmRecordData::kVolume;
    }
    EXPECT_EQ(disks, 1u);
    EXPECT_EQ(volumes, 1u);
    const ConvertImages::FormatView format = ConvertImages::ReadFormat(a, ss, 6);
    EXPECT_EQ(format.problem, "");
    EXPECT_EQ(format.disks, 1u);
    EXPECT_EQ(format.volumes, 1u);
    // ldmtool reads 512-byte disks only (see the conversion tests): there it
    // lists the group with the remaining disk and its volume alone.
    if (ss == 512) {
      const LdmTest::LdmtoolView reader(ConvertImages::ReaderScenario({a}, ss));
      const LdmTest::ReaderScan scan = reader.ScanNamed();
      ASSERT_EQ(scan.groups, std::vector<std::string>{std::string(group->groupId)}) << scan.err;
      const LdmTest::ReaderGroup shown = reader.Group(scan.groups[0]);
      ASSERT_EQ(shown.disks.size(), 1u);
      EXPECT_EQ(shown.disks[0].guid, std::string(m.DiskOf(0)->diskId));
      EXPECT_TRUE(shown.disks[0].present);
      ASSERT_EQ(shown.volumes.size(), 1u);
      EXPECT_EQ(shown.volumes[0].size, 8 * mib);
    }
  }

  // A group of one empty disk dissolves with it; left for a later store,
  // the change writes nothing.
  const std::string c = Empty(dir_, "c.img", ss);
  ASSERT_EQ(Join({{c, ss, {}}}, 0), "");
  {
    const std::string hash = SchemeTests::Sha256(c);
    Machine m({{c, ss, {}}});
    std::set<uint32_t> changed;
    ASSERT_FALSE(Fdisk::ConvertDynamicToBasic(*m.GroupOf(0), m.DiskOf(0), false, *m.director, Machine::Request(),
                                              changed)
                     .Failed());
    EXPECT_EQ(m.DiskOf(0)->kind, LdmDisk::kBasic);
    EXPECT_EQ(SchemeTests::Sha256(c), hash);
  }
  {
    Machine m({{c, ss, {}}});
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    std::set<uint32_t> changed;
    ASSERT_FALSE(Fdisk::ConvertDynamicToBasic(*group, m.DiskOf(0), true, *m.director, Machine::Request(), changed)
                     .Failed());
    EXPECT_FALSE(group->HasDisks());
    EXPECT_FALSE(group->GetPrimaryDisk());
    EXPECT_EQ(changed, std::set<uint32_t>{m.IdOf(0)});
  }
  EXPECT_TRUE(ConvertImages::DumpEntries(c, ss).empty());
  EXPECT_TRUE(ZeroSector(c, ss, 6));
  Machine after({{c, ss, {}}}, false);
  EXPECT_EQ(after.DiskOf(0)->kind, LdmDisk::kBasic);
  EXPECT_TRUE(after.side->groups.empty());
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmConvertBack, ::testing::Values(512u, 4096u));

// Disks the group names but that are not here leave with the last usable
// one; a disk that still carries sub-disks is refused before its table
// changes.
TEST(LdmConvertBackMembers, MissingMembersLeaveWithTheLastDisk) {
  TestSupport::TempDir dir("ldm-convert-missing");
  const std::string b = Empty(dir, "b.img", 512), c = Empty(dir, "c.img", 512);
  ASSERT_EQ(Join({{b, 512, {}}, {c, 512, {}}}, 0), "");
  ASSERT_EQ(Join({{b, 512, {}}, {c, 512, {}}}, 1), "");
  Machine m({{b, 512, {}}});
  WiseObject<LdmDgAccess> group = m.GroupOf(0);
  ASSERT_TRUE(group);
  WiseObject<LdmDisk> missing;
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk())
    if (d->kind == LdmDisk::kMissing) missing = d;
  ASSERT_TRUE(missing);
  EXPECT_EQ(Fdisk::ConvertDiskToBasic(*group, missing).Code(), 0u);
  std::set<uint32_t> changed;
  ASSERT_FALSE(
      Fdisk::ConvertDynamicToBasic(*group, m.DiskOf(0), true, *m.director, Machine::Request(), changed).Failed());
  EXPECT_EQ(changed, (std::set<uint32_t>{m.IdOf(0), static_cast<uint32_t>(missing->GetId().GetNumber())}));
  EXPECT_FALSE(group->HasDisks());
  EXPECT_EQ(missing->kind, LdmDisk::kMissing);
}

TEST(LdmConvertBackMembers, TheCheckRefusesDisksWithVolumesAndOtherKinds) {
  TestSupport::TempDir dir("ldm-convert-check");
  const std::string a = dir.Path() + "/a.img";
  ASSERT_EQ(ConvertImages::Sfdisk(a, 65536, 512, "label: dos\nstart=2048, size=8192, type=7\n"), "");
  const std::string b = Empty(dir, "b.img", 512);
  ASSERT_EQ(Join({{a, 512, {}}, {b, 512, {}}}, 0), "");
  Machine m({{a, 512, {}}, {b, 512, {}}});
  WiseObject<LdmDgAccess> group = m.GroupOf(0);
  ASSERT_TRUE(group);
  WiseObject<LdmDisk> disk = m.DiskOf(0);
  WiseObject<LdmRecord> volume, plex, diskRecord = group->FindRecordById(disk->diskRecordId);
  for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume) volume = r, plex = r->GetFirstChild();
  ASSERT_TRUE(plex);

  struct Case {
    const char* what;
    std::function<WiseObject<LdmDisk>()> disk;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"no disk", [] { return WiseObject<LdmDisk>(); }, 0x101C06},
      {"a basic disk", [&] { return m.DiskOf(1); }, 0x109008},
      {"a disk with one simple volume", [&] { return disk; }, 0x108002},
      {"an incompatible disk",
       [&] {
         WiseObject<LdmDisk> copy = Fdisk::MakeWise<LdmDisk>(*disk);
         copy->kind = LdmDisk::kIncompatible;
         return copy;
       },
       0x109008},
      {"a plex of two sub-disks",
       [&] {
         group->NewSubDiskRecord(diskRecord, plex, 9000, 100, 8192, 0);
         return disk;
       },
       0x10901D},
      {"a volume of two plexes",
       [&] {
         WiseObject<LdmRecord> second = group->NewPlexRecord(volume, Fdisk::LdmVolType::kSimple, 0, 0);
         group->NewSubDiskRecord(diskRecord, second, 9500, 100, 0, 0);
         return m.DiskOf(0);
       },
       0x10901D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Fdisk::ConvertDiskToBasic(*group, c.disk()).Code(), c.code);
  }
  // Converted regardless of the check, the disk keeps its table.
  const std::string hash = SchemeTests::Sha256(a);
  std::set<uint32_t> changed;
  EXPECT_EQ(Fdisk::ConvertDynamicToBasic(*group, disk, true, *m.director, Machine::Request(), changed).Code(),
            0x10901Du);
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(SchemeTests::Sha256(a), hash);
}

// A GPT disk loses its LDM data partitions; the metadata and reserved
// partitions stay.
TEST(LdmConvertBackMembers, GptDiskKeepsItsMetadataAndReservedPartitions) {
  TestSupport::TempDir dir("ldm-convert-gpt-back");
  const std::string a = dir.Path() + "/a.img";
  ASSERT_EQ(ConvertImages::Sfdisk(a, 65536, 512,
                                  "label: gpt\nstart=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                                  "start=6144, size=8192, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"),
            "");
  ASSERT_EQ(Join({{a, 512, {}}}, 0), "");
  {
    Machine m({{a, 512, {}}});
    ASSERT_EQ(m.DiskOf(0)->kind, LdmDisk::kDynamic);
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    std::set<uint32_t> changed;
    ASSERT_FALSE(
        Fdisk::ConvertDynamicToBasic(*group, m.DiskOf(0), true, *m.director, Machine::Request(), changed).Failed());
  }
  EXPECT_EQ(ConvertImages::DumpEntries(a, 512),
            (std::vector<std::string>{"2048 4096 C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                                      "6144 6144 E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
                                      "12288 2048 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"}));
  EXPECT_EQ(SchemeTests::SgdiskVerify(a), "");
  Machine after({{a, 512, {}}}, false);
  EXPECT_EQ(after.DiskOf(0)->kind, LdmDisk::kBasic);
}

}  // namespace
