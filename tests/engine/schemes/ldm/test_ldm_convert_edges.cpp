// The refusals and corner cases of the conversions to dynamic, each over a
// small sfdisk image: what is refused changes no sector, and so does any
// conversion with the write flag cleared.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "tests/engine/schemes/ldm/ldm_convert_images.h"
#include "tests/support/error_testing.h"

namespace {

using ConvertRig::Machine;
using Fdisk::InternalID;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

constexpr uint64_t kMib = 2048;
// The GPT type GUID of a basic data partition. The cases build their data partitions with it and
// expect those partitions to become volumes.
const std::string kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Walks the group's linked record list and adds 1 for each volume record, so disk, plex and
// sub-disk records do not count.
uint32_t Volumes(const LdmDgAccess& group) {
  uint32_t n = 0;
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) n += r->GetKind() == LdmRecordData::kVolume;
  return n;
}

// The type of every allocated entry the disk's table driver holds now,
// pending changes included, by start.
std::map<uint64_t, std::string> PendingEntries(const Machine& m) {
  std::map<uint64_t, std::string> out;
  for (const auto& layer : *m.director->GetLayers()) {
    PS::Driver* driver = m.director->GetDriver(layer.first);
    // Only the drivers of partition tables are wanted here; layers of other types would add
    // entries that are in neither table.
    if (driver->GetType() != PS::Type::kMbr && driver->GetType() != PS::Type::kGpt) continue;
    for (const auto& entry : driver->GetPortions()) {
      if (entry.second.IsFree()) continue;
      Fdisk::LdmLowerLayerVisitor v(entry.second);
      // MBR types are stored as decimal text, so 0x42 reads "66", while GPT types are stored as
      // GUID text. The protective 0xEE entry is left out, so on a GPT disk it does not show up
      // among the real partitions.
      if (v.isMbr && v.mbr->GetPartitionType() != 0xEE) out[v.mbr->GetStart()] = std::to_string(v.mbr->GetPartitionType());
      if (v.isGpt) out[v.gptLocation->GetStart()] = v.gptLocation->GetTypeGuid().ToString();
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::string script;  // sfdisk
  bool write;
  uint32_t code;       // 0: the conversion succeeds
  // Runs on the scanned disk before the group is made, to spoil a property the conversion needs;
  // left empty where the image alone sets up the case.
  std::function<void(Machine&)> before;
  // Runs only when the case expects code 0, with the group and the driver's table still in memory,
  // so it can look at both the records and the image.
  std::function<void(Machine&, LdmDgAccess&)> after;
  // Starts of the entries named as boot and system partitions.
  std::vector<uint64_t> keep = {};
};

// A case goes through a fixed order on an image of its own: hash, scan, before, new group,
// conversion, comparison of code and hash, after. The hash must come first, as it is the reference
// for an untouched disk.
TEST(LdmConvertEdges, RefusalsAndCornerCases) {
  TestSupport::TempDir dir("ldm-convert-edges");
  // Sectors 2048 to 6143 hold the system partition and 6144 to 14335 the reserved one, so a case
  // that appends its own partitions starts them at 14336.
  const std::string gptEnd = "label: gpt\nstart=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                             "start=6144, size=8192, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n";
  // The images have 32768 sectors, and on an MBR disk the last 2048 are the database's, leaving
  // partitions the sectors below 30720. The first case ends at 2048 + 30000 = 32048, past that
  // limit, and is refused.
  const std::vector<Case> cases = {
      {"an MBR partition reaching into the database's sectors", "start=2048, size=30000, type=7\n", true, 0x10901B,
       {}, {}},
      {"a geometry of 0 sectors per track", "start=2048, size=8192, type=7\n", true, 0x109001,
       [](Machine& m) {
         Fdisk::NamedVars::VarContainer& bag = m.DiskOf(0)->GetProperties();
         Fdisk::AdvancedLocus locus = bag.Get(Fdisk::DiskKeys::kAdvancedLocus);
         // This changes a local copy of the geometry; the conversion sees the 0 only after Set
         // puts the copy back into the disk's properties.
         locus.sectorsPerTrack = 0;
         (void)bag.Set(Fdisk::DiskKeys::kAdvancedLocus, locus);
       },
       {}},
      {"a disk without its geometry", "start=2048, size=8192, type=7\n", true, 0x100803,
       [](Machine& m) { m.DiskOf(0)->GetProperties().Erase("AdvancedLocus"); }, {}},
      {"four kept entries leave the free space unpartitioned",
       "start=2048, size=4096, type=7, bootable\nstart=6144, size=4096, type=7\n"
       "start=10240, size=4096, type=7\nstart=14336, size=4096, type=7\n",
       true, 0, {},
       [](Machine& m, LdmDgAccess& group) {
         EXPECT_EQ(Volumes(group), 4u);
         const std::vector<std::string> entries = ConvertImages::DumpEntries(m.PathOf(0), 512);
         // The four partitions fill the four primary slots and end at 14336 + 4096 = 18432. No
         // slot is left for a 0x42 entry over the sectors behind them, so exactly these four
         // entries remain.
         EXPECT_EQ(entries, (std::vector<std::string>{"2048 4096 42 bootable", "6144 4096 42", "10240 4096 42",
                                                      "14336 4096 42"}));
         // Boot and system at once: every flag of a kept entry.
         for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext())
           if (r->GetKind() == LdmRecordData::kVolume && LdmRig::VolumeExtents(group, r).at(0).start == 2048) {
             EXPECT_EQ(r->Data().volume.flags, 0xE00011u);
           }
       },
       {2048, 6144, 10240, 14336}},
      {"logical partitions become volumes and their container leaves the table",
       "start=2048, size=4096, type=83\nstart=6144, size=16384, type=5\nstart=8192, size=4096, type=7\n"
       "start=14336, size=4096, type=83\n",
       true, 0, {},
       [](Machine& m, LdmDgAccess& group) {
         // Each place reads as disk id, start and length. The container at 6144 yields no volume
         // of its own, only the two logical partitions inside it do, next to the primary one at
         // 2048.
         EXPECT_EQ(ConvertImages::VolumePlaces(group),
                   (std::set<std::string>{std::to_string(m.IdOf(0)) + " 8192 4096", std::to_string(m.IdOf(0)) + " 14336 4096",
                                          std::to_string(m.IdOf(0)) + " 2048 4096"}));
         const std::vector<std::string> entries = ConvertImages::DumpEntries(m.PathOf(0), 512);
         ASSERT_EQ(entries.size(), 1u);
         // stoull reads the leading start of the line and stops at the space. The size must then
         // be 30720 minus that start, so the single 0x42 entry ends where the database's sectors
         // begin: a start of 2048 would need a size of 28672.
         EXPECT_NE(entries[0].find(" " + std::to_string(30720 - std::stoull(entries[0])) + " 42"), std::string::npos)
             << entries[0];
       }},
      {"an MBR disk with the write flag cleared", "start=2048, size=8192, type=7, bootable\nstart=10240, size=8192, type=83\n",
       false, 0, {},
       [](Machine& m, LdmDgAccess& group) {
         // The records exist in memory but the database still waits to be stored, which is why the
         // volumes can be counted while the image hash stays the same.
         EXPECT_EQ(m.DiskOf(0)->databaseState, LdmDisk::kDbAwaitingStore);
         EXPECT_EQ(Volumes(group), 2u);
         // The driver holds the new table, unstored: the kept entry retyped,
         // the other gone, the free space as 0x42.
         const std::map<uint64_t, std::string> pending = PendingEntries(m);
         EXPECT_EQ(pending.at(2048), "66");
         // The second partition started at 2048 + 8192 = 10240, right behind the kept one, so the
         // entry made over the freed space starts at the same sector.
         EXPECT_EQ(pending.at(10240), "66");
       },
       {2048}},
      {"a GPT disk whose data partition lies outside the logical disk",
       gptEnd + "start=14336, size=2048, type=" + kBasicData +
           "\nstart=16384, size=2048, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC\n",
       true, 0x109001, {}, {}},
      {"a GPT disk whose data partitions leave no room for a reserved partition",
       "label: gpt\nstart=2048, size=16384, type=" + kBasicData + "\nstart=18432, type=" + kBasicData + "\n", true,
       0x10901C, {}, {}},
      {"a GPT disk with the write flag cleared", gptEnd + "start=14336, size=8192, type=" + kBasicData + "\n", false, 0,
       {},
       [](Machine& m, LdmDgAccess& group) {
         EXPECT_EQ(m.DiskOf(0)->databaseState, LdmDisk::kDbAwaitingStore);
         EXPECT_EQ(Volumes(group), 1u);
         const std::map<uint64_t, std::string> pending = PendingEntries(m);
         // The metadata partition takes the last 2048 sectors of the reserved partition, 12288 to
         // 14335, and the data partition behind it keeps its start at 14336.
         EXPECT_EQ(pending.at(14336 - 2048), Fdisk::Gpt::TypeLdmMetadata().ToString());
         EXPECT_EQ(pending.at(14336), Fdisk::Gpt::TypeLdmData().ToString());
       }},
      {"a GPT disk that has its metadata partition keeps it, the database at its end",
       gptEnd + "start=14336, size=4096, type=5808C8AA-7E8F-42E0-85D2-E1E90434CFB3\nstart=18432, size=8192, type=" +
           kBasicData + "\n",
       true, 0, {},
       [](Machine& m, LdmDgAccess& group) {
         // The existing metadata partition ends at 14336 + 4096 = 18432. The database fills its
         // last 2048 sectors and so starts at 16384, not at the partition's own start.
         EXPECT_EQ(m.DiskOf(0)->databaseStart, 18432u - 2048);
         const std::vector<std::string> entries = ConvertImages::DumpEntries(m.PathOf(0), 512);
         size_t metadata = 0;
         for (const std::string& e : entries) metadata += e.find("5808C8AA") != std::string::npos;
         // Exactly one: the conversion must reuse the partition it finds and not add a second.
         EXPECT_EQ(metadata, 1u);
         EXPECT_EQ(Volumes(group), 1u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Path() + "/e" + std::to_string(++n) + ".img";
    // A prefix test: GPT scripts bring their own label line, the others get "label: dos" put in
    // front.
    const bool gpt = c.script.rfind("label: gpt", 0) == 0;
    ASSERT_EQ(ConvertImages::Sfdisk(image, 32768, 512, gpt ? c.script : "label: dos\n" + c.script), "");
    const std::string hash = SchemeTests::Sha256(image);
    Machine m({{image, 512, {}}});
    ASSERT_FALSE(m.result.Failed());
    if (c.before) c.before(m);
    WiseObject<LdmDgAccess> group = m.NewGroup("DgEdge");
    std::list<InternalID> keep;
    // The conversion takes portion ids, not sectors, so the starts are looked up on the scanned
    // disk first.
    for (uint64_t start : c.keep) keep.push_back(InternalID(m.PortionAt(0, start)));
    uint32_t code = 0;
    // A refusal can come back as a returned error or as a thrown one; both end up in the same code
    // variable for the comparison.
    try {
      // The same list serves as boot and as system partitions, so a kept entry has both roles at
      // once.
      code = m.ToDynamic(*group, 0, c.write, keep, keep).Code();
    } catch (const Fdisk::Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, c.code) << std::hex << code;
    if (c.code != 0 || !c.write) {
      EXPECT_EQ(SchemeTests::Sha256(image), hash);
    }
    if (c.code == 0 && c.after) c.after(m, *group);
  }
}

// A sector size the database has no layout for is refused before anything
// is read of the disk's partitions.
TEST(LdmConvertEdges, OtherSectorSizesAreRefused) {
  TestSupport::TempDir dir("ldm-convert-1k");
  const std::string image = dir.Path() + "/k.img";
  ASSERT_EQ(ConvertImages::Sfdisk(image, 32768, 512, "label: dos\nstart=2048, size=8192, type=7\n"), "");
  const std::string hash = SchemeTests::Sha256(image);
  // The image was partitioned with 512-byte sectors and only here is presented with 1024-byte
  // ones.
  Machine m({{image, 1024, {}}});
  WiseObject<LdmDgAccess> group = m.NewGroup("Dg1k");
  // The scan still yields the disk, so the refusal below comes from the conversion itself.
  ASSERT_TRUE(m.DiskOf(0));
  EXPECT_EQ(m.ToDynamic(*group, 0, true).Code(), 0x1090E8u);
  EXPECT_EQ(SchemeTests::Sha256(image), hash);
}

// The metadata partition never takes room from a data partition: with no
// reserved partition and the last region in use, the GPT step refuses.
TEST(LdmConvertEdges, GptStepNeverShortensADataPartition) {
  TestSupport::TempDir dir("ldm-convert-host");
  const std::string image = dir.Path() + "/h.img";
  // The second partition has no size and so runs to the end of the usable space, leaving no free
  // region behind it.
  ASSERT_EQ(ConvertImages::Sfdisk(image, 131072, 512,
                                  "label: gpt\nstart=2048, size=16384, type=" + kBasicData + "\nstart=18432, type=" +
                                      kBasicData + "\n"),
            "");
  Machine m({{image, 512, {}}});
  WiseObject<LdmDgAccess> group = m.NewGroup("DgHost");
  const std::map<uint64_t, std::string> before = PendingEntries(m);
  EXPECT_EQ(Fdisk::ConvertGptDiskToDynamic(*group, m.DiskOf(0), *m.director, false, nullptr, Machine::Request()).Code(),
            0x10901Cu);
  // The refusal must also leave the driver's table in memory as it was, or a later store could
  // write a half-made change.
  EXPECT_EQ(PendingEntries(m), before);
  // A request without the list of system partitions names what it lacks.
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::ReadPortionIdList(Fdisk::NamedVars::VarContainer(), "SystemPortionIDList"); }),
            0x100803u);
}

// With no free portion on the disk there is nothing to probe the reach of
// the table with.
TEST(LdmConvertEdges, LogicalDiskEndNeedsAFreePortion) {
  TestSupport::TempDir dir("ldm-convert-full");
  const std::string image = dir.Path() + "/f.img";
  // The partition covers sectors 1 to 32767, all but the table's own sector 0, so no free portion
  // exists.
  ASSERT_EQ(ConvertImages::Sfdisk(image, 32768, 512, "label: dos\nstart=1, size=32767, type=7\n"), "");
  Machine m({{image, 512, {}}});
  WiseObject<LdmDgAccess> group = m.NewGroup("DgFull");
  WiseObject<LdmDisk> disk = m.DiskOf(0);
  // The step is called on its own here, so the logical disk is set by hand: from sector 63 up to
  // 30720.
  disk->logicalStart = 63;
  disk->logicalSize = 30720 - 63;
  EXPECT_EQ(TestSupport::CodeOf([&] {
              Fdisk::LimitLogicalDiskEnd(*group, *disk, *m.director, m.side->initialHead, Machine::Request());
            }),
            0x10047Fu);
  // The failed call must not have shortened the logical disk already.
  EXPECT_EQ(disk->logicalSize, 30720u - 63);
}

}  // namespace
