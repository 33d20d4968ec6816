// Basic MBR and GPT disks made dynamic: a first disk into a new group and a
// second into it, on sfdisk and sgdisk images of 512- and 4096-byte
// sectors. After the store the table tools show the entries the conversion
// leaves, ldmtool and the engine's own scan show the group, its disks and
// one simple volume per former partition at its sectors, and the data
// stamped into each partition reads back through its volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_blocks.h"
#include "engine/schemes/ldm/ldm_convert.h"
#include "tests/engine/schemes/ldm/ldm_convert_images.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/error_testing.h"

namespace {

using ConvertImages::Former;
using ConvertRig::Image;
using ConvertRig::Machine;
using Fdisk::InternalID;
using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", code);
  return text;
}

// The codes of an error and its reasons, outermost first, with line tags.
std::string Chain(Common::Error error) {
  std::string out;
  char text[48];
  for (; error.Failed(); error = error.Reason()) {
    std::snprintf(text, sizeof text, " %x@%llx", error.Code(), static_cast<unsigned long long>(error.LineTag()));
    out += text;
  }
  return out;
}

// What one disk of a conversion was: its image, its former partitions and
// where its private header lies (sector 6 on MBR).
struct Converted {
  std::string image;
  std::vector<Former> partitions;
  uint64_t headerSector = 6;
};

// The group after the store, seen by the engine's own scan, by a reader of
// the format written here, by ldmtool and through the volumes: one simple
// volume per former partition, at its sectors, its data intact. ldmtool
// takes the table of contents 1024 bytes into the database whatever the
// sector size: with 4096-byte sectors the copies lie at relative 0 and 254,
// where the header names them, so it names the missing block and lists no
// group there.
void ExpectGroup(const std::vector<Converted>& disks, uint32_t ss, const std::string& groupId) {
  std::vector<Image> images;
  for (const Converted& c : disks) images.push_back({c.image, ss, {}});
  Machine rescan(images, false);
  ASSERT_FALSE(rescan.result.Failed()) << Hex(rescan.result.Code());
  WiseObject<LdmDgAccess> group = rescan.GroupOf(0);
  ASSERT_TRUE(group);
  EXPECT_EQ(std::string(group->groupId), groupId);
  std::set<std::string> expected, expectedShown;
  std::map<std::string, LdmTest::ReaderDisk> expectedDisks;  // by disk name
  size_t volumes = 0;
  for (const Converted& c : disks) volumes += c.partitions.size();
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE("disk " + std::to_string(i));
    WiseObject<LdmDisk> disk = rescan.DiskOf(i);
    EXPECT_EQ(disk->kind, LdmDisk::kDynamic);
    EXPECT_EQ(disk->databaseState, LdmDisk::kDbValid);
    EXPECT_EQ(disk->groupLink.Lock(), group);
    const WiseObject<LdmRecord> record = group->FindRecordById(disk->diskRecordId);
    ASSERT_TRUE(record);
    LdmTest::ReaderDisk& shownDisk = expectedDisks[record->GetName()];
    shownDisk.guid = disk->diskId;
    shownDisk.dataStart = disk->logicalStart;
    shownDisk.dataSize = disk->logicalSize;
    shownDisk.metadataStart = disk->databaseStart;
    for (const Former& f : disks[i].partitions) {
      expectedShown.insert(record->GetName() + " " + std::to_string(f.start - disk->logicalStart) + " " +
                           std::to_string(f.size));
      expected.insert(std::to_string(rescan.IdOf(i)) + " " + std::to_string(f.start) + " " + std::to_string(f.size));
      EXPECT_EQ(ConvertImages::ReadBack(rescan, *group, rescan.IdOf(i), ss, f), "") << f.start;
    }
    const ConvertImages::FormatView format = ConvertImages::ReadFormat(disks[i].image, ss, disks[i].headerSector);
    EXPECT_EQ(format.problem, "");
    EXPECT_EQ(format.diskId, std::string(disk->diskId));
    EXPECT_EQ(format.databaseStart, disk->databaseStart);
    EXPECT_EQ(format.databaseSize, ss == 512 ? 2048u : 256u);
    EXPECT_EQ(format.logicalStart, disk->logicalStart);
    EXPECT_EQ(format.groupName, std::string(group->groupName));
    EXPECT_EQ(format.volumes, volumes);
    EXPECT_EQ(format.plexes, volumes);
    EXPECT_EQ(format.subDisks, volumes);
    EXPECT_EQ(format.disks, disks.size());
    // Every copy a reader looks at carries the store's sequence.
    EXPECT_GT(format.headerSequence, 1u);
    EXPECT_EQ(format.firstPairSequence, format.headerSequence);
    EXPECT_EQ(format.secondPairSequence, format.headerSequence);
  }
  EXPECT_EQ(ConvertImages::VolumePlaces(*group), expected);

  std::vector<std::string> paths;
  for (const Converted& c : disks) paths.push_back(c.image);
  LdmTest::LdmtoolView reader(ConvertImages::ReaderScenario(paths, ss));
  ASSERT_EQ(reader.Skip(), "");
  const LdmTest::ReaderScan scan = reader.Scan();
  if (ss != 512) {
    EXPECT_EQ(std::find(scan.groups.begin(), scan.groups.end(), groupId), scan.groups.end());
    EXPECT_NE(scan.err.find("Didn't find TOCBLOCK at config offset 400"), std::string::npos) << scan.err;
    return;
  }
  ASSERT_NE(std::find(scan.groups.begin(), scan.groups.end(), groupId), scan.groups.end()) << scan.err;
  const LdmTest::ReaderGroup shown = reader.Group(groupId);
  EXPECT_EQ(shown.name, std::string(group->groupName));
  ASSERT_EQ(shown.disks.size(), disks.size());
  for (const LdmTest::ReaderDisk& d : shown.disks) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(expectedDisks.count(d.name), 1u);
    const LdmTest::ReaderDisk& want = expectedDisks[d.name];
    EXPECT_TRUE(d.present);
    EXPECT_EQ(d.guid, want.guid);
    EXPECT_EQ(d.dataStart, want.dataStart);
    EXPECT_EQ(d.dataSize, want.dataSize);
    EXPECT_EQ(d.metadataStart, want.metadataStart);
    EXPECT_EQ(d.metadataSize, 2048u);
  }
  std::set<std::string> places;
  EXPECT_EQ(shown.volumes.size(), volumes);
  for (const LdmTest::ReaderVolume& v : shown.volumes) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.type, "simple");
    ASSERT_EQ(v.partitions.size(), 1u);
    const LdmTest::ReaderPartition& p = shown.partitions.at(v.partitions[0]);
    EXPECT_EQ(v.size, p.size);
    places.insert(p.disk + " " + std::to_string(p.start) + " " + std::to_string(p.size));
  }
  EXPECT_EQ(places, expectedShown);
}

// The entries of `sfdisk --dump`: the kept ones exactly, then 0x42 entries
// that fill the gaps below the database, the last ending at it.
void ExpectMbrEntries(const std::string& image, uint32_t ss, const std::vector<std::string>& kept,
                      const std::vector<std::pair<uint64_t, uint64_t>>& filled) {
  const std::vector<std::string> entries = ConvertImages::DumpEntries(image, ss);
  ASSERT_EQ(entries.size(), kept.size() + filled.size()) << ::testing::PrintToString(entries);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(entries[i], kept[i]);
  for (size_t i = 0; i < filled.size(); ++i) {
    uint64_t start = 0, size = 0;
    char type[8] = {};
    ASSERT_EQ(std::sscanf(entries[kept.size() + i].c_str(), "%" SCNu64 " %" SCNu64 " %7s", &start, &size, type), 3);
    EXPECT_STREQ(type, "42");
    // The driver aligns the first gap's start; its end is the next entry's.
    EXPECT_LE(filled[i].first, start) << entries[kept.size() + i];
    EXPECT_LT(start, filled[i].second);
    EXPECT_EQ(start + size, filled[i].second) << entries[kept.size() + i];
  }
}

// Images of 64 MiB of the parameter's sector size.
class LdmConvert : public ::testing::TestWithParam<uint32_t> {
 protected:
  TestSupport::TempDir dir_{"ldm-convert"};
  const uint32_t ss = GetParam();
  const uint64_t mib = (1u << 20) / ss;
  const uint64_t sectors = 64 * mib;

  // A new group for the machine's first disk, which reads as basic.
  static WiseObject<LdmDgAccess> NewGroupFor(Machine& m, std::string& groupId) {
    EXPECT_FALSE(m.result.Failed()) << Hex(m.result.Code());
    EXPECT_EQ(m.DiskOf(0)->kind, LdmDisk::kBasic);
    WiseObject<LdmDgAccess> group = m.NewGroup("Dg0");
    groupId = group->groupId;
    return group;
  }
};

TEST_P(LdmConvert, MbrFirstDiskIntoANewGroupAndASecondIntoIt) {
  // Boot, system and data partitions, free space up to the disk's end.
  const std::vector<Former> first = {{mib, 8 * mib, 11}, {9 * mib, 8 * mib, 12}, {17 * mib, 16 * mib, 13}};
  const std::string a = dir_.Path() + "/a.img", b = dir_.Path() + "/b.img";
  std::string script = "label: dos\n";
  script += "start=" + std::to_string(first[0].start) + ", size=" + std::to_string(first[0].size) + ", type=7, bootable\n";
  script += "start=" + std::to_string(first[1].start) + ", size=" + std::to_string(first[1].size) + ", type=7\n";
  script += "start=" + std::to_string(first[2].start) + ", size=" + std::to_string(first[2].size) + ", type=83\n";
  const std::string skip = ConvertImages::Sfdisk(a, sectors, ss, script);
  if (!skip.empty()) GTEST_SKIP() << skip;
  for (const Former& f : first) ConvertImages::Stamp(a, ss, f.start, f.size, f.seed);

  std::string groupId;
  {
    Machine m({{a, ss, {}}});
    WiseObject<LdmDgAccess> group = NewGroupFor(m, groupId);
    const uint32_t boot = m.PortionAt(0, first[0].start), system = m.PortionAt(0, first[1].start);
    ASSERT_NE(boot * system, 0u);
    const Common::Error error = m.ToDynamic(*group, 0, true, {InternalID(boot)}, {InternalID(system)});
    ASSERT_FALSE(error.Failed()) << Chain(error);
    // The flags the kept entries give their volumes.
    std::map<uint64_t, uint32_t> flags;
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume)
        flags[LdmRig::VolumeExtents(*group, r).at(0).start] = r->Data().volume.flags;
    EXPECT_EQ(flags[first[0].start], 0xC00011u);
    EXPECT_EQ(flags[first[1].start], 0xA00011u);
    EXPECT_EQ(flags[first[2].start], 0x000011u);
  }
  // The boot and system entries stay in place as 0x42, the data entry goes,
  // and 0x42 entries cover the free space up to the database (the former
  // data partition's sectors among it).
  const uint64_t database = sectors - (ss == 512 ? 2048 : 256);
  const std::vector<std::string> kept = {
      std::to_string(first[0].start) + " " + std::to_string(first[0].size) + " 42 bootable",
      std::to_string(first[1].start) + " " + std::to_string(first[1].size) + " 42"};
  ExpectMbrEntries(a, ss, kept, {{1, first[0].start}, {first[1].start + first[1].size, database}});
  ExpectGroup({{a, first}}, ss, groupId);

  // A second disk joins after a rescan: its one data partition becomes a
  // volume, its header carries the primary disk's serial and the group GUID.
  const std::vector<Former> second = {{2 * mib, 12 * mib, 21}};
  const std::string skipB = ConvertImages::Sfdisk(
      b, sectors, ss,
      "label: dos\nstart=" + std::to_string(second[0].start) + ", size=" + std::to_string(second[0].size) +
          ", type=7\n");
  ASSERT_EQ(skipB, "");
  ConvertImages::Stamp(b, ss, second[0].start, second[0].size, second[0].seed);
  {
    Machine m({{a, ss, {}}, {b, ss, {}}});
    ASSERT_FALSE(m.result.Failed());
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    ASSERT_EQ(m.DiskOf(1)->kind, LdmDisk::kBasic);
    const Common::Error error = m.ToDynamic(*group, 1, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
    EXPECT_EQ(group->GetPrimaryDisk(), m.DiskOf(0));
    EXPECT_EQ(m.DiskOf(1)->GetVmdbBuffer(), m.DiskOf(0)->GetVmdbBuffer());
    const uint8_t* head = m.DiskOf(1)->GetPrivHead()->bytes;
    EXPECT_EQ(Common::GetLE32(head + 0x163), 0x1234A000u + m.IdOf(0));
    uint8_t guid[16];
    for (WiseObject<LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kDiskGroup) std::memcpy(guid, r->Data().group.guid, 16);
    EXPECT_EQ(std::memcmp(head + 0x167, guid, 16), 0);
    EXPECT_EQ(std::memcmp(head + 0x177, guid, 16), 0);
  }
  ExpectMbrEntries(b, ss, {}, {{1, database}});
  ExpectMbrEntries(a, ss, kept, {{1, first[0].start}, {first[1].start + first[1].size, database}});
  ExpectGroup({{a, first}, {b, second}}, ss, groupId);
}


const char kEfi[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char kReserved[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char kRecovery[] = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
const char kMetadata[] = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
const char kLdmData[] = "AF9B60A0-1431-4F62-BC68-3311714A69AD";

std::string Entry(uint64_t start, uint64_t size, const char* type) {
  return std::to_string(start) + " " + std::to_string(size) + " " + type;
}

// The unique GUID sfdisk gives the entry at `start`.
std::string UuidAt(const std::string& image, uint32_t ss, uint64_t start) {
  std::istringstream in(ConvertImages::ToolListing(image, ss, {"sfdisk", "--dump"}));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("start=");
    if (at == std::string::npos || std::stoull(line.substr(at + 6)) != start) continue;
    const size_t u = line.find("uuid=");
    return u == std::string::npos ? "" : line.substr(u + 5, 36);
  }
  return "";
}

// The volume GUIDs of the group, upper-case text.
std::set<std::string> VolumeGuids(const LdmDgAccess& group) {
  std::set<std::string> out;
  for (WiseObject<LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() != LdmRecordData::kVolume) continue;
    uint8_t bytes[16];
    group.GetVolumeGuid(r, bytes);
    out.insert(Common::Guid::FromBytes(bytes).ToString());
  }
  return out;
}

TEST_P(LdmConvert, GptFirstDiskIntoANewGroupAndASecondIntoIt) {
  // EFI system, Microsoft reserved, data and recovery (required), then a
  // free tail shorter than the data partition.
  const uint64_t efi = mib, msr = 5 * mib, data = 21 * mib, recovery = 45 * mib, tail = 49 * mib;
  const std::string a = dir_.Path() + "/a.img", b = dir_.Path() + "/b.img";
  const std::string skip = ConvertImages::Sgdisk(
      a, sectors, ss,
      {"-o", "-n1:" + std::to_string(efi) + ":+4M", "-t1:ef00", "-n2:0:+16M", "-t2:0c01", "-n3:0:+24M", "-t3:0700",
       "-n4:0:+4M", "-t4:2700", "-A4:set:0"});
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::vector<Former> first = {{data, 24 * mib, 31}};
  ConvertImages::Stamp(a, ss, data, 24 * mib, 31);
  const std::string dataGuid = UuidAt(a, ss, data);
  ASSERT_EQ(dataGuid.size(), 36u);

  std::string groupId;
  {
    Machine m({{a, ss, {}}});
    WiseObject<LdmDgAccess> group = NewGroupFor(m, groupId);
    const Common::Error error = m.ToDynamic(*group, 0, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
    // The database ends where the reserved partition did, the logical disk
    // runs from the reserved partition's end to the recovery partition.
    EXPECT_EQ(m.DiskOf(0)->databaseStart, data - (ss == 512 ? 2048 : 256));
    EXPECT_EQ(m.DiskOf(0)->logicalStart, data);
    EXPECT_EQ(m.DiskOf(0)->logicalSize, recovery - data);
    EXPECT_EQ(VolumeGuids(*group), std::set<std::string>{dataGuid});
  }
  // The metadata partition takes the reserved partition's last 2048
  // sectors, LDM data covers the gap below the first partition, the former
  // data partition and the free tail; EFI and recovery stay as they were.
  const uint64_t firstUsable = ss == 512 ? 34 : 6;
  const uint64_t lastUsable = sectors - 1 - (ss == 512 ? 33 : 5);
  const std::vector<std::string> wanted = {Entry(firstUsable, efi - firstUsable, kLdmData),
                                           Entry(efi, 4 * mib, kEfi),
                                           Entry(msr, 16 * mib - 2048, kReserved),
                                           Entry(data - 2048, 2048, kMetadata),
                                           Entry(data, 24 * mib, kLdmData),
                                           Entry(recovery, 4 * mib, kRecovery),
                                           Entry(tail, lastUsable + 1 - tail, kLdmData)};
  EXPECT_EQ(ConvertImages::InStartOrder(ConvertImages::DumpEntries(a, ss)), wanted);
  EXPECT_EQ(SchemeTests::SgdiskVerify(a), "");
  // The new entries carry their names; the reserved partition has none.
  const std::string listing = ConvertImages::ToolListing(a, ss, {"sgdisk", "-p"});
  auto count = [&listing](const std::string& text) {
    size_t n = 0;
    for (size_t at = listing.find(text); at != std::string::npos; at = listing.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("LDM metadata partition"), 1u) << listing;
  EXPECT_EQ(count("LDM data partition"), 3u) << listing;
  ExpectGroup({{a, first, data - 1}}, ss, groupId);

  // A second disk, laid out by sfdisk, without a reserved partition (an EFI
  // system partition in front, a data partition, free space): one is made at the end of its
  // last free region, the metadata partition at its end, the logical disk
  // stops where the reserved partition begins, and one LDM data partition
  // covers the former data partition with the free space behind it.
  const std::string skipB = ConvertImages::Sfdisk(
      b, sectors, ss,
      "label: gpt\nstart=" + std::to_string(mib) + ", size=" + std::to_string(mib) + ", type=" + kEfi +
          "\nstart=" + std::to_string(2 * mib) + ", size=" + std::to_string(16 * mib) +
          ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
  ASSERT_EQ(skipB, "");
  const std::vector<Former> second = {{2 * mib, 16 * mib, 41}};
  ConvertImages::Stamp(b, ss, 2 * mib, 16 * mib, 41);
  const uint64_t reservedSize = 32 * mib, reservedStart = lastUsable + 1 - reservedSize;
  {
    Machine m({{a, ss, {}}, {b, ss, {}}});
    ASSERT_FALSE(m.result.Failed());
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    const Common::Error error = m.ToDynamic(*group, 1, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
    EXPECT_EQ(m.DiskOf(1)->databaseStart, lastUsable + 1 - (ss == 512 ? 2048 : 256));
    EXPECT_EQ(m.DiskOf(1)->logicalStart, 2 * mib);
    EXPECT_EQ(m.DiskOf(1)->logicalStart + m.DiskOf(1)->logicalSize, reservedStart);
  }
  const std::vector<std::string> wantedB = {
      // sfdisk's first usable sector is 1 MiB in: no gap below the EFI entry.
      Entry(mib, mib, kEfi), Entry(2 * mib, reservedStart - 2 * mib, kLdmData), Entry(reservedStart, reservedSize - 2048, kReserved),
      Entry(lastUsable + 1 - 2048, 2048, kMetadata)};
  EXPECT_EQ(ConvertImages::InStartOrder(ConvertImages::DumpEntries(b, ss)), wantedB);
  EXPECT_EQ(SchemeTests::SgdiskVerify(b), "");
  EXPECT_EQ(ConvertImages::InStartOrder(ConvertImages::DumpEntries(a, ss)), wanted);
  ExpectGroup({{a, first, data - 1}, {b, second, lastUsable}}, ss, groupId);
}

// Both disks in one session: the second takes the group the first made, its
// VMDB in memory and its primary disk, before any rescan.
TEST_P(LdmConvert, TwoDisksInOneSession) {
  const std::string a = dir_.Path() + "/a.img", b = dir_.Path() + "/b.img";
  const std::vector<Former> first = {{mib, 8 * mib, 51}}, second = {{4 * mib, 8 * mib, 52}};
  for (const auto& [path, f] : {std::make_pair(a, first[0]), std::make_pair(b, second[0])}) {
    const std::string skip = ConvertImages::Sfdisk(
        path, sectors, ss,
        "label: dos\nstart=" + std::to_string(f.start) + ", size=" + std::to_string(f.size) + ", type=7\n");
    if (!skip.empty()) GTEST_SKIP() << skip;
    ConvertImages::Stamp(path, ss, f.start, f.size, f.seed);
  }
  std::string groupId;
  {
    Machine m({{a, ss, {}}, {b, ss, {}}});
    WiseObject<LdmDgAccess> group = NewGroupFor(m, groupId);
    Common::Error error = m.ToDynamic(*group, 0, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
    error = m.ToDynamic(*group, 1, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
    EXPECT_EQ(group->GetPrimaryDisk(), m.DiskOf(0));
    EXPECT_EQ(m.DiskOf(1)->GetVmdbBuffer(), m.DiskOf(0)->GetVmdbBuffer());
  }
  ExpectGroup({{a, first}, {b, second}}, ss, groupId);
}

// A converted disk keeps a spare table of contents where readers look: with
// either named copy zeroed it still loads whole; with both gone it reads as
// corrupted.
TEST_P(LdmConvert, OneDamagedTableOfContentsLeavesTheOther) {
  const std::string a = dir_.Path() + "/a.img";
  const Former data = {4 * mib, 8 * mib, 61};
  const std::string skip = ConvertImages::Sfdisk(
      a, sectors, ss, "label: dos\nstart=" + std::to_string(data.start) + ", size=" + std::to_string(data.size) + ", type=7\n");
  if (!skip.empty()) GTEST_SKIP() << skip;
  ConvertImages::Stamp(a, ss, data.start, data.size, data.seed);
  {
    Machine m({{a, ss, {}}});
    std::string groupId;
    WiseObject<LdmDgAccess> group = NewGroupFor(m, groupId);
    const Common::Error error = m.ToDynamic(*group, 0, true);
    ASSERT_FALSE(error.Failed()) << Chain(error);
  }
  const ConvertImages::FormatView format = ConvertImages::ReadFormat(a, ss, 6);
  ASSERT_EQ(format.problem, "");
  struct Damage {
    const char* what;
    std::vector<uint64_t> zeroed;  // relative sectors
    bool loads;
  } cases[] = {
      {"first named copy zeroed", {format.firstPair}, true},
      {"second named copy zeroed", {format.secondPair}, true},
      {"both named copies zeroed", {format.firstPair, format.secondPair}, false},
  };
  int n = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir_.Path() + "/damaged" + std::to_string(++n) + ".img";
    std::filesystem::copy_file(a, copy, std::filesystem::copy_options::overwrite_existing);
    {
      std::fstream io(copy, std::ios::binary | std::ios::in | std::ios::out);
      const std::vector<char> zeros(ss, 0);
      for (uint64_t rel : c.zeroed) {
        io.seekp(static_cast<std::streamoff>((format.databaseStart + rel) * ss));
        io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      }
      ASSERT_TRUE(io.good());
    }
    Machine m({{copy, ss, {}}}, false);
    WiseObject<LdmDisk> disk = m.DiskOf(0);
    ASSERT_TRUE(disk);
    if (!c.loads) {
      EXPECT_EQ(disk->kind, LdmDisk::kCorrupted);
      continue;
    }
    EXPECT_EQ(disk->kind, LdmDisk::kDynamic);
    EXPECT_EQ(disk->databaseState, LdmDisk::kDbValid);
    WiseObject<LdmDgAccess> group = m.GroupOf(0);
    ASSERT_TRUE(group);
    EXPECT_EQ(ConvertImages::ReadBack(m, *group, m.IdOf(0), ss, data), "");
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmConvert, ::testing::Values(512u, 4096u));

}  // namespace
