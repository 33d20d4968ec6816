// Power cuts over the conversions, the device caching every write until a
// flush: a first MBR disk and a first GPT disk into a new group, a second
// MBR disk into a stored group (its own writes cut, the group's first disk
// written whole) and a disk of one empty group back to basic. At every cut
// and every subset of the writes between two flushes the engine's scan
// finds each disk as it was or as the conversion leaves it, and every
// former partition's sectors reachable: as a partition of a basic disk or
// as a volume of a dynamic one. Where ldmtool reads the disks it lists
// the same places.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "tests/engine/schemes/ldm/ldm_convert_images.h"
#include "tests/support/power_cut_harness.h"

namespace {

using ConvertRig::Image;
using ConvertRig::Machine;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;
using TestSupport::PartitionSet;

bool DataType(const Fdisk::LdmLowerLayerVisitor& v) {
  if (v.isMbr) {
    const uint32_t t = v.mbr->GetPartitionType();
    return t != 0 && t != 0x42 && t != 0x05 && t != 0x0F && t != 0x85 && t != 0xEE;
  }
  return v.isGpt && !v.gptLocation->IsNonData() && !Fdisk::Gpt::IsReservedOrLdmType(v.gptLocation->GetTypeGuid());
}

// What the engine's scan finds on the images: each disk's kind (with its
// group's name) and the sectors each of its data partitions or volumes
// reaches.
PartitionSet EngineView(const std::vector<std::string>& paths, uint32_t ss) {
  std::vector<Image> images;
  for (const std::string& p : paths) images.push_back({p, ss, {}});
  PartitionSet set;
  try {
    Machine m(images, false);
    if (m.result.Failed()) set.insert("the scan failed");
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string disk = "disk " + std::to_string(i);
      WiseObject<LdmDisk> d = m.DiskOf(i);
      if (!d) {
        set.insert(disk + " not found");
        continue;
      }
      if (d->kind == LdmDisk::kBasic) {
        set.insert(disk + " basic");
        for (const auto& entry : m.side->initialHead) {
          if (entry.second.IsFree()) continue;
          Fdisk::LdmLowerLayerVisitor v(entry.second);
          const Fdisk::PS::PlainLocation* l = v.isMbr ? static_cast<const Fdisk::PS::PlainLocation*>(v.mbr)
                                              : v.isGpt ? static_cast<const Fdisk::PS::PlainLocation*>(v.gptLocation)
                                                        : nullptr;
          if (l == nullptr || l->GetLowerLayerId() != d->rawPortionId || !DataType(v)) continue;
          set.insert(disk + " reaches " + std::to_string(l->GetStart()) + "+" + std::to_string(l->GetLength()));
        }
        continue;
      }
      WiseObject<LdmDgAccess> group = d->groupLink.Lock();
      if (d->kind != LdmDisk::kDynamic || !group) {
        set.insert(disk + " of kind " + std::to_string(d->kind));
        continue;
      }
      set.insert(disk + " dynamic in " + std::string(group->groupName));
      for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext()) {
        if (r->GetKind() != LdmRecordData::kVolume) continue;
        for (const Fdisk::LdmLocationExtent& e : LdmRig::VolumeExtents(*group, r))
          if (e.diskObjectId == m.IdOf(i))
            set.insert(disk + " reaches " + std::to_string(e.start) + "+" + std::to_string(e.length));
      }
    }
  } catch (const Fdisk::Error& e) {
    set.insert("the scan threw " + std::to_string(e.Code()));
  }
  return set;
}

// The engine's view again, with what ldmtool lists held against it where
// ldmtool reads the disks: every group it lists must reach, on each disk it
// finds present, the sectors the engine reaches there (as volumes, or as the
// partitions of a member that still reads basic). A refusal, its disks
// carrying different commit ids or a database half written, is allowed.
PartitionSet LdmtoolAgrees(const std::vector<std::string>& paths, uint32_t ss) {
  PartitionSet set = EngineView(paths, ss);
  const LdmTest::LdmtoolView reader(ConvertImages::ReaderScenario(paths, ss));
  if (!reader.Skip().empty()) {
    set.insert("ldmtool cannot be shown the disks: " + reader.Skip());
    return set;
  }
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  if (scan.status != 0) return set;
  for (const std::string& guid : scan.groups) {
    LdmTest::ReaderGroup group;
    try {
      group = reader.Group(guid);
    } catch (const std::exception&) {
      continue;
    }
    std::map<std::string, std::pair<size_t, uint64_t>> present;  // disk name -> index, data start
    for (const LdmTest::ReaderDisk& d : group.disks)
      for (size_t i = 0; i < paths.size() && d.present; ++i)
        if (reader.PathOf(i) == d.device) present[d.name] = {i, d.dataStart};
    PartitionSet shown, engine;
    for (const auto& part : group.partitions) {
      const auto disk = present.find(part.second.disk);
      if (disk == present.end()) continue;
      shown.insert("disk " + std::to_string(disk->second.first) + " reaches " +
                   std::to_string(disk->second.second + part.second.start) + "+" + std::to_string(part.second.size));
    }
    for (const auto& disk : present) {
      const std::string prefix = "disk " + std::to_string(disk.second.first) + " reaches ";
      for (const std::string& line : set)
        if (line.compare(0, prefix.size(), prefix) == 0) engine.insert(line);
    }
    if (shown != engine) set.insert("ldmtool lists " + ::testing::PrintToString(shown) + " in " + group.name);
  }
  return set;
}

// After the uncut run ldmtool lists one group with every disk present and
// the places the engine reaches.
std::string LdmtoolListsAll(const std::vector<std::string>& paths) {
  const LdmTest::LdmtoolView reader(ConvertImages::ReaderScenario(paths, 512));
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  if (scan.status != 0 || scan.groups.size() != 1) return "ldmtool lists no group: " + scan.err;
  const LdmTest::ReaderGroup group = reader.Group(scan.groups[0]);
  size_t present = 0;
  for (const LdmTest::ReaderDisk& d : group.disks) present += d.present;
  if (present != paths.size()) return "ldmtool finds " + std::to_string(present) + " disks present";
  for (const std::string& line : LdmtoolAgrees(paths, 512))
    if (line.rfind("ldmtool", 0) == 0) return line;
  return "";
}

void Expect(const TestSupport::PowerCutEdit& edit, const std::vector<TestSupport::PowerCutReader>& readers) {
  SCOPED_TRACE(edit.name);
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  std::cout << "[power cuts] " << edit.name << ": " << report.Writes() << "; misread at cuts: " << report.Windows()
            << "\n";
  EXPECT_GT(report.writes, 0u);
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
}

std::string CopyOf(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

class LdmConvertPowerCuts : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_{"ldm-convert-cuts"};
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
};

TEST_F(LdmConvertPowerCuts, FirstDisksIntoNewGroups) {
  struct Case {
    const char* name;
    uint32_t ss;
    std::string script;
  } cases[] = {
      {"MBR disk into a new group", 512,
       "label: dos\nstart=2048, size=8192, type=7, bootable\nstart=10240, size=8192, type=83\n"},
      // The log's second block and the first record blocks share sectors
      // with what is written before them.
      {"MBR disk of 4096-byte sectors into a new group", 4096,
       "label: dos\nstart=256, size=1024, type=7, bootable\nstart=1280, size=1024, type=83\n"},
      {"GPT disk into a new group", 512,
       "label: gpt\nstart=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
       "start=6144, size=8192, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
       "start=14336, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string image = Path("first" + std::to_string(++n) + ".img");
    const std::string skip = ConvertImages::Sfdisk(image, (16u << 20) / c.ss, c.ss, c.script);
    if (!skip.empty() && c.ss != 512) {
      std::cout << "[power cuts] " << c.name << " skipped: " << skip << "\n";
      continue;
    }
    ASSERT_EQ(skip, "");
    const uint32_t ss = c.ss;
    const uint64_t boot = ss == 512 ? 2048 : 256;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.sectorSize = ss;
    edit.writeCache = true;
    edit.run = [image, ss, boot](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      Machine m({{image, ss, device}});
      if (m.result.Failed()) return "the scan failed";
      WiseObject<LdmDgAccess> group = m.NewGroup("DgCut");
      const Common::Error error = m.ToDynamic(*group, 0, true, {Fdisk::InternalID(m.PortionAt(0, boot))}, {});
      return error.Failed() ? "the conversion failed: " + std::to_string(error.Code()) : "";
    };
    std::vector<TestSupport::PowerCutReader> readers = {
        {"engine", [ss](const std::string& p) { return EngineView({p}, ss); }}};
    // sfdisk reads a file as 512-byte sectors.
    if (ss == 512) {
      readers.push_back({"sfdisk --json", TestSupport::SfdiskJsonPartitions});
      readers.push_back({"ldmtool", [](const std::string& p) { return LdmtoolAgrees({p}, 512); }});
      edit.verify = [](const std::string& p) { return LdmtoolListsAll({p}); };
    }
    Expect(edit, readers);
  }
}

// The joining disk's writes are cut; the group's first disk, restored
// before each run, takes its own. Cut after the store and before its
// table the disk is in the group's records yet reads basic: a missing
// member whose partition is still reachable.
TEST_F(LdmConvertPowerCuts, SecondDiskIntoAStoredGroup) {
  const std::string first = Path("a.img"), pristine = Path("a-stored.img");
  ASSERT_EQ(ConvertImages::Sfdisk(first, 32768, 512, "label: dos\nstart=2048, size=8192, type=7\n"), "");
  {
    Machine m({{first, 512, {}}});
    WiseObject<LdmDgAccess> group = m.NewGroup("DgPair");
    ASSERT_FALSE(m.ToDynamic(*group, 0, true).Failed());
  }
  CopyOf(first, pristine);
  struct Case {
    const char* name;
    std::string script;
    bool ldmtool;
  } cases[] = {
      {"second MBR disk into a stored group", "label: dos\nstart=4096, size=8192, type=7\n", true},
      // Without a reserved partition: one is made in its last free region.
      {"second GPT disk into a stored group",
       "label: gpt\nstart=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
       "start=4096, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string second = Path("b" + std::to_string(++n) + ".img");
    ASSERT_EQ(ConvertImages::Sfdisk(second, 65536, 512, c.script), "");
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = second;
    edit.writeCache = true;
    edit.run = [=](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      CopyOf(pristine, first);
      Machine m({{first, 512, {}}, {second, 512, device}});
      WiseObject<LdmDgAccess> group = m.GroupOf(0);
      if (!group) return "no group on the first disk";
      const Common::Error error = m.ToDynamic(*group, 1, true);
      return error.Failed() ? "the conversion failed: " + std::to_string(error.Code()) : "";
    };
    const auto verify = [=](const std::string&) -> std::string {
      Machine m({{first, 512, {}}, {second, 512, {}}}, false);
      if (m.GroupOf(0) != m.GroupOf(1) || !m.GroupOf(0)) return "the disks are not in one group";
      return "";
    };
    std::vector<TestSupport::PowerCutReader> readers = {
        {"engine", [=](const std::string& p) { return EngineView({first, p}, 512); }}};
    // ldmtool shows the whole stored group at every state here, some ten
    // runs each: the MBR case alone keeps the time small, the GPT one is
    // held against ldmtool after its uncut run.
    if (c.ldmtool) readers.push_back({"ldmtool", [=](const std::string& p) { return LdmtoolAgrees({first, p}, 512); }});
    edit.verify = [=](const std::string& p) -> std::string {
      const std::string grouped = verify(p);
      return grouped.empty() ? LdmtoolListsAll({first, p}) : grouped;
    };
    Expect(edit, readers);
  }
}

TEST_F(LdmConvertPowerCuts, LastDiskBackToBasic) {
  const std::string image = Path("empty.img");
  ASSERT_EQ(ConvertImages::Sfdisk(image, 32768, 512, "label: dos\n"), "");
  {
    Machine m({{image, 512, {}}});
    WiseObject<LdmDgAccess> group = m.NewGroup("DgGone");
    ASSERT_FALSE(m.ToDynamic(*group, 0, true).Failed());
  }
  TestSupport::PowerCutEdit edit;
  edit.name = "last disk of a group back to basic";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [image](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Machine m({{image, 512, device}});
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    if (!group) return "no group";
    std::set<uint32_t> changed;
    const Common::Error error =
        Fdisk::ConvertDynamicToBasic(*group, m.DiskOf(0), true, *m.director, Machine::Request(), changed);
    return error.Failed() ? "the conversion failed: " + std::to_string(error.Code()) : "";
  };
  Expect(edit, {{"engine", [](const std::string& p) { return EngineView({p}, 512); }},
                {"sfdisk --json", TestSupport::SfdiskJsonPartitions},
                {"ldmtool", [](const std::string& p) { return LdmtoolAgrees({p}, 512); }}});
}

}  // namespace
