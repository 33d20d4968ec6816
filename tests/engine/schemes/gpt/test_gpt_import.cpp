// The GPT driver's scheme requests over images: empty disks taken into GPT
// (with the Microsoft reserved partition, checked by sgdisk and sfdisk),
// disks released back to MBR, and MBR twins of GPT partitions (checked by
// fdisk's view of the MBR). Nothing reaches an image before Store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/core/file_system_kinds.h"
#include "engine/model/disk.h"
#include "engine/schemes/cross_scheme.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

// SchemeBag stores the scheme type under this key, and CreateScheme on the director reads the
// request from that bag: kMbr for the empty MBR, kGpt for the import itself.
const Fdisk::NamedVars::VarKey<PS::Type> kPSType("PSType");
const Fdisk::NamedVars::VarKey<Fdisk::fs_type>& kFsType = Fdisk::FsKeys::FSType;
// Type GUID of the Microsoft reserved partition, kept as upper-case text because it is compared as
// a string with Guid::ToString, with the types in sfdisk's table and with the "type=" field of an
// sfdisk dump.
const std::string kMsReservedType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
// Code that an import returns when no free portion can hold the reserved partition. The disk is
// GPT all the same after this error, see the 16M case below.
constexpr uint32_t kNoReservedSpace = 0x108804;

// One MBR slot as `fdisk -l -t dos` lists it.
struct DosRow {
  // Slot number as fdisk counts it, from 1, while the slot index in a request counts from 0.
  uint32_t number = 0;
  bool boot = false;
  uint64_t start = 0;
  // The last sector of the partition itself, not the one after it: 8192 sectors from 2048 end at
  // 10239.
  uint64_t end = 0;
  // Type byte as fdisk prints it: lower-case hex without prefix or leading zero, so "ee" and "7",
  // not "0xEE" or "07".
  std::string id;
};

// Runs fdisk with the label type forced to dos, so that it shows the MBR slots even where a GPT is
// present, and parses each partition line. A line such as "x.img3 * 2048 10239 8192 4M 7 ..."
// gives number 3, boot set, start 2048, end 10239 and id "7".
std::vector<DosRow> FdiskDosRows(const std::string& image) {
  std::vector<DosRow> rows;
  std::istringstream in(TestSupport::ToolOutput({"fdisk", "-l", "-t", "dos", image}));
  std::string line;
  while (std::getline(in, line)) {
    // Partition lines begin with the image path itself. The summary line begins with "Disk" and
    // the column titles with "Device", so both are dropped here.
    if (line.rfind(image, 0) != 0) continue;
    // The slot number follows the path directly, as long as the image name does not end in a
    // digit: fdisk would then put a "p" between the two and the number would not parse. The images
    // here end in ".img".
    std::istringstream fields(line.substr(image.size()));
    DosRow row;
    std::string word, size;
    fields >> row.number >> word;
    // The boot column is either a star or blank, and a blank one vanishes when split at spaces.
    // The second word is therefore the star or already the start sector.
    if (word == "*") {
      row.boot = true;
      fields >> word;
    }
    row.start = std::stoull(word);
    uint64_t sectors = 0;
    // The sector count and the readable size are read only to reach the id behind them. The type's
    // name at the end of the line stays unread.
    fields >> row.end >> sectors >> size >> row.id;
    rows.push_back(row);
  }
  return rows;
}

// Fixture of the import and release tests. A test adds images, builds a director over them, sends
// requests through the director or straight to its GPT driver, and reads the result from the top
// layer. After Store it looks at the image with outside tools or with a second director, so that
// the check does not lean on the state in memory.
class GptSchemeImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  // The first and the last MiB of an image, where every table lies; cheaper
  // than hashing a sparse image of many GiB.
  static std::vector<uint8_t> Ends(const Disk& d) {
    // The image must hold at least 1 MiB, as the offset of the tail is an unsigned difference that
    // would wrap around otherwise. The smallest images compared this way are 32M or larger.
    const uint64_t size = std::filesystem::file_size(d.path);
    std::vector<uint8_t> bytes = SchemeTests::ReadBytes(d.path, 0, 1 << 20);
    const std::vector<uint8_t> tail = SchemeTests::ReadBytes(d.path, size - (1 << 20), 1 << 20);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  }

  GptSchemeImages() : ImageRig("corvane-gpt-import") {}

  // Each call gives a new director. Tests call it again after Store to see what was really
  // written, and they then fetch the driver, portion ids and layers anew, since those belong to
  // the director they came from.
  std::unique_ptr<PS::DirectorImpl> Director() { return MakeImageDirector(75); }
  static uint32_t DiskId(const Disk& d) { return d.disk->GetId().GetNumber(); }

  // Finds the GPT driver by its class among the director's drivers, for tests that need its
  // tables, its GUID bookkeeping or a call with hand-made portion maps. Null means that the
  // director has no such driver, so callers assert on it first.
  static PS::GptDriver* GptOf(const PS::DirectorImpl& director) {
    for (const auto& entry : director.GetFactory().GetDrivers())
      if (auto* gpt = dynamic_cast<PS::GptDriver*>(entry.second)) return gpt;
    return nullptr;
  }
  // Id of the portion that stands for the whole disk in the bottom layer. That is the id scheme
  // requests name as PortionID; 0 means that the disk was not found.
  static uint32_t RawId(const PS::DirectorImpl& director, const Disk& d) {
    for (const auto& entry : director.GetBottomLayer()) {
      const PS::RawLocation* raw = PS::FindRawLocation(entry.second.GetLocation());
      if (raw != nullptr && raw->GetDiskId() == d.disk->GetId()) return entry.first;
    }
    return 0;
  }
  // The whole-disk portions of the given disks, by raw portion id: what the
  // director hands a scheme request.
  static PS::PortionMap DisksOf(const PS::DirectorImpl& director, std::initializer_list<const Disk*> disks) {
    PS::PortionMap map;
    // A copy of the layer, so the portions taken from it do not depend on the snapshot behind it.
    const PS::PortionMap bottom = *director.GetBottomLayer();
    for (const Disk* d : disks) map.emplace(RawId(director, *d), bottom.at(RawId(director, *d)));
    return map;
  }
  // The alignment factory that scheme, conversion and partition requests carry in their bags. The
  // reserved partition stays unaligned in spite of it: it starts at the first usable sector.
  static WiseObject<Fdisk::PSAlignerFactory> Vista() {
    return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  }
  // The variables shared by scheme requests: the raw portion of the disk, the scheme wanted and
  // the alignment factory. Options such as the reserved partition are added by the caller.
  static Bag SchemeBag(uint32_t rawId, PS::Type type) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(rawId));
    (void)bag.Set(kPSType, type);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
    return bag;
  }
  // GPT over `d`; a disk without an MBR first gets an empty one, as the
  // GPT driver stands on the MBR driver's layer.
  static Common::Error MakeGpt(PS::DirectorImpl& director, const Disk& d, bool withMbr, const Bag& extra = Bag()) {
    // Both requests name the same raw portion. The id is taken once, before the MBR is made, and
    // used again for the GPT.
    const uint32_t raw = RawId(director, d);
    if (withMbr) {
      Bag mbr = SchemeBag(raw, PS::Type::kMbr);
      const Common::Error made = director.CreateScheme(mbr);
      // A failed MBR ends the helper at once, so a code seen by the caller may come from either
      // step when withMbr is set.
      if (made.Failed()) return made;
    }
    Bag gpt = SchemeBag(raw, PS::Type::kGpt);
    // Only the reserved partition option is carried over from `extra`; anything else in it is
    // ignored. When the option is absent it is left unset, and the import then makes the reserved
    // partition on its own.
    if (extra.Has(PS::DefaultKeys::kCreateMsReserved))
      (void)gpt.Set(PS::DefaultKeys::kCreateMsReserved, extra.Get(PS::DefaultKeys::kCreateMsReserved));
    return director.CreateScheme(gpt);
  }

  // GPT portions of the top layer on `d` as (start, length, free, type).
  struct GptRow {
    // Start and length count sectors of the disk's own size: 128 MiB is a length of 262144 on a
    // 512-byte disk and 32768 on a 4096-byte one.
    uint64_t start;
    uint64_t length;
    bool free;
    std::string type;
  };
  // Collects used and free GPT portions alike, so an empty result means that the director sees no
  // GPT on the disk, whereas an empty GPT gives one free row.
  static std::vector<GptRow> GptRows(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<GptRow> rows;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      // The top layer holds the portions of all disks and of other schemes, so both the class of
      // the location and its disk have to match.
      if (gpt == nullptr || gpt->GetDiskId() != DiskId(d)) continue;
      rows.push_back(GptRow{gpt->GetStart(), gpt->GetLength(), entry.second.IsFree(), gpt->GetTypeGuid().ToString()});
    }
    // The layer is walked by portion id, which need not follow the position on the disk. Sorting
    // by start lets tests say rows[0] for the first area and compare neighbours.
    std::sort(rows.begin(), rows.end(), [](const GptRow& a, const GptRow& b) { return a.start < b.start; });
    return rows;
  }
  // The MBR portions of the top layer on `d` as (type, free).
  static std::vector<std::pair<uint32_t, bool>> MbrRows(const PS::DirectorImpl& director, const Disk& d) {
    // Rows stay in the order of the portion ids, unsorted. Callers use this where they expect one
    // row or none.
    std::vector<std::pair<uint32_t, bool>> rows;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      // An MBR location is tied to its disk through its extents; the first one is enough to tell
      // which disk it is.
      if (mbr != nullptr && mbr->GetExtents().begin()->GetDisk() == DiskId(d))
        rows.emplace_back(mbr->GetPartitionType(), entry.second.IsFree());
    }
    return rows;
  }
  // Finds a used partition by its exact start sector. Free portions are passed over, as one could
  // start at the same place; 0 stands for no such partition, and callers assert against it.
  static uint32_t GptPortionAt(const PS::DirectorImpl& director, const Disk& d, uint64_t start) {
    for (const auto& entry : director.GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      if (gpt != nullptr && !entry.second.IsFree() && gpt->GetDiskId() == DiskId(d) && gpt->GetStart() == start)
        return entry.first;
    }
    return 0;
  }
};

// ---- Importing empty disks ----

TEST_F(GptSchemeImages, AnEmptyDiskBecomesGptWithTheReservedPartitionOfItsSize) {
  struct Case {
    std::string name;
    std::string size;
    bool zeroed;  // no MBR at all (sgdisk --zap-all) rather than an empty sfdisk label
    // Expected size in 512-byte sectors: 65536 is 32 MiB and 262144 is 128 MiB.
    uint64_t reserved;
  };
  // The size steps up at 16 GiB: 10G has 20971520 sectors and gets 65536, while 16G has exactly
  // 33554432 and already gets 262144, as 20G does. The 16G case therefore sits right on the limit.
  const std::vector<Case> cases = {
      {"ten.img", "10G", false, 65536},
      {"sixteen.img", "16G", true, 262144},
      {"big.img", "20G", false, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetComputer();
    const std::string path = c.zeroed ? SgdiskImage(c.name, {}, c.size) : SfdiskImage(c.name, "label: dos\n", c.size);
    // An image made by sgdisk carries a GPT and a protective MBR. Zapping removes both, which
    // leaves a disk without any label.
    if (c.zeroed) TestSupport::ToolOutput({"sgdisk", "--zap-all", path});
    Disk& d = AddImage(path);
    const std::vector<uint8_t> before = Ends(d);
    std::unique_ptr<PS::DirectorImpl> director = Director();
    // The zapped disk needs the MBR step first, so `zeroed` doubles as withMbr. The sfdisk images
    // already carry an empty MBR and go straight to GPT.
    ASSERT_EQ(MakeGpt(*director, d, c.zeroed).Code(), 0u);

    const std::vector<GptRow> rows = GptRows(*director, d);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].free);
    EXPECT_EQ(rows[0].type, kMsReservedType);
    EXPECT_EQ(rows[0].length, c.reserved);
    EXPECT_TRUE(rows[1].free);
    // The free portion starts right behind the reserved partition, with no gap for alignment
    // between them.
    EXPECT_EQ(rows[1].start, rows[0].start + c.reserved);
    EXPECT_TRUE(Ends(d) == before) << "nothing is written before Store";

    ASSERT_TRUE(director->Store().Empty());
    EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
    // Reads the written table through sfdisk, independently of the engine. Only partitions are
    // listed there, so the free portion from above has no row and one is left.
    const GptTest::Table table = GptTest::SfdiskTable(d.path);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0].type, kMsReservedType);
    EXPECT_EQ(table.rows[0].start, table.firstLba) << "unaligned, at the start of the usable area";
    EXPECT_EQ(table.rows[0].size, c.reserved);

    // A fresh look at the disk finds the same.
    director = Director();
    const std::vector<GptRow> again = GptRows(*director, d);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].length, c.reserved);
  }
}

TEST_F(GptSchemeImages, FourKibibyteSectorsTakeTheReservedSizeInTheirOwnSectors) {
  const std::string path = SfdiskImage("4k.img", "", "16G");
  // The image is presented as a device with 4096-byte sectors, so the engine has to place the
  // headers and count lengths in that unit.
  Disk& d = AddImage(path, true, 4096);
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // The image was given no label line, hence the MBR step before the GPT.
  ASSERT_EQ(MakeGpt(*director, d, true).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  // Read back through a fresh director over the same 4096-byte device.
  director = Director();
  const std::vector<GptRow> rows = GptRows(*director, d);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, kMsReservedType);
  // The limit goes by bytes, not by sector count: 16G is 4194304 sectors here, and the reserved
  // partition is still 128 MiB, 134217728 / 4096 = 32768 sectors.
  EXPECT_EQ(rows[0].length, 32768u);
  // The protective MBR lies at sector 0 with its signature, the header at
  // byte 4096.
  const std::vector<uint8_t> mbr = SchemeTests::ReadBytes(d.path, 510, 2);
  // The signature stays at bytes 510 and 511 even though the sector is 4096 bytes long.
  EXPECT_EQ(mbr, (std::vector<uint8_t>{0x55, 0xAA}));
  const std::vector<uint8_t> header = SchemeTests::ReadBytes(d.path, 4096, 8);
  EXPECT_EQ(std::string(header.begin(), header.end()), "EFI PART");
}

TEST_F(GptSchemeImages, WithoutTheReservedPartitionOneFreePortionCoversTheUsableArea) {
  Disk& d = AddImage(SfdiskImage("plain.img", "label: dos\n", "64M"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  Bag extra;
  (void)extra.Set(PS::DefaultKeys::kCreateMsReserved, false);
  // The option is passed as false explicitly; leaving it out would give the reserved partition,
  // for which 64M has room.
  ASSERT_EQ(MakeGpt(*director, d, false, extra).Code(), 0u);
  const std::vector<GptRow> rows = GptRows(*director, d);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].free);
  EXPECT_EQ(MbrRows(*director, d).size(), 0u) << "the protective partition is the GPT's now";
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
  const GptTest::Table table = GptTest::SfdiskTable(d.path);
  EXPECT_TRUE(table.rows.empty());
  EXPECT_EQ(rows[0].start, table.firstLba);
  // lastLba names the last usable sector itself, hence the minus one. With the usual 128 entries a
  // 64M disk of 131072 sectors has 34 to 131038 usable, so the one free portion is 131005 sectors
  // long.
  EXPECT_EQ(rows[0].start + rows[0].length - 1, table.lastLba);
}

TEST_F(GptSchemeImages, ADiskTooSmallForTheReservedPartitionStaysGptWithoutIt) {
  Disk& d = AddImage(SfdiskImage("small.img", "label: dos\n", "16M"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // 16M is 32768 sectors in all, and even the smaller reserved partition takes 65536. The request
  // reports the error, yet the GPT made before it is kept.
  const Common::Error refused = MakeGpt(*director, d, false);
  EXPECT_EQ(refused.Code(), kNoReservedSpace);
  EXPECT_EQ(refused.Text(), u"Failed to locate free space on the disk for Microsoft Reserved Partition creation.");
  const std::vector<GptRow> rows = GptRows(*director, d);
  // The free portion proves that the error did not roll the import back. Store then writes a valid
  // GPT without partitions.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].free);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
}

TEST_F(GptSchemeImages, ADiskWithAnMbrPartitionIsRefusedAndLeftAsItWas) {
  Disk& d = AddImage(SfdiskImage("used.img", "label: dos\nstart=2048, size=4096, type=83\n", "64M"));
  // The whole image is hashed here, which is cheap at 64M and would also catch a change to the
  // partition's own sectors.
  const std::string before = d.Hash();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // No MBR step: making an empty MBR first would not leave the partition that is to cause the
  // refusal.
  const Common::Error refused = MakeGpt(*director, d, false);
  EXPECT_EQ(refused.Code(), PS::Codes::kNotEmptyDevice);
  EXPECT_EQ(refused.Text(), u"Not empty device.");
  EXPECT_TRUE(GptRows(*director, d).empty());
  // Store runs after the refusal on purpose. If the refused request had left anything pending, it
  // would reach the image now and change the hash.
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(d.Hash(), before);
}

TEST_F(GptSchemeImages, TheReservedPartitionGoesToTheEndOfTheLastFreePortionWhenTheFirstIsTooSmall) {
  // 2014 free sectors before the first partition, 600 MiB free after it.
  Disk& d = AddImage(SgdiskImage("tail.img", {"-n", "1:2048:+1M", "-t", "1:8300"}, "1G"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // The reserved partition is asked for on a disk that is GPT already, so the driver's own method
  // is called instead of an import.
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  const PS::PortionMap disks = DisksOf(*director, {&d});
  const std::vector<GptRow> before = GptRows(*director, d);
  // Free space, the partition, free space. The first free portion runs from 34 to 2047, that is
  // 2014 sectors, and cannot take the 65536 that a disk under 16 GiB needs.
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(before[0].free && before[2].free);
  ASSERT_TRUE(gpt->CreateMsReservedPartitions(Bag(), disks).Empty());
  // The driver was called past the director, so the director has to process the change before its
  // top layer is read again.
  director->Process(false);
  const std::vector<GptRow> rows = GptRows(*director, d);
  // The last free portion is split in two: what remains free comes first and the new partition
  // becomes the fourth row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].type, kMsReservedType);
  EXPECT_EQ(rows[3].length, 65536u);
  // The partition takes the very end of the former free portion, so no free sectors are left
  // behind it.
  EXPECT_EQ(rows[3].start + rows[3].length, before[2].start + before[2].length);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
}

// ---- Releasing disks ----

TEST_F(GptSchemeImages, ADiskWithOnlyTheReservedPartitionReleasesToAnMbrDiskWithFreeSpace) {
  Disk& d = AddImage(SfdiskImage("release.img", "label: dos\n", "10G"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  ASSERT_EQ(MakeGpt(*director, d, false).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  // The backup header lies in the last sector: 10 GiB is 20971520 sectors, so that is number
  // 20971519.
  const uint64_t lastSector = (10ull << 30) / 512 - 1;

  // The release starts from what was read back from the image, not from the tables the import left
  // in memory.
  director = Director();
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  // One GUID is in use, that of the reserved partition. The count is checked here so that the
  // empty set after the release means something.
  ASSERT_EQ(gpt->GetUsedGuids().size(), 1u);
  const std::vector<uint8_t> before = Ends(d);
  Bag release;
  (void)release.Set(Fdisk::OperationVars::PortionID, InternalID(RawId(*director, d)));
  // The release names the whole disk by its raw portion, as the import did. A reserved partition
  // does not count as content, so the disk is still accepted as empty.
  ASSERT_TRUE(director->RemoveScheme(release).Empty());
  EXPECT_TRUE(gpt->GetUsedGuids().empty()) << "the reserved partition's GUID is free again";
  EXPECT_TRUE(gpt->GetTables().empty());
  EXPECT_TRUE(GptRows(*director, d).empty());
  const std::vector<std::pair<uint32_t, bool>> mbr = MbrRows(*director, d);
  // One free MBR portion is left. The protective partition must be gone as well, or it would show
  // as a used row.
  ASSERT_EQ(mbr.size(), 1u);
  EXPECT_TRUE(mbr[0].second);
  EXPECT_TRUE(Ends(d) == before) << "nothing is written before Store";

  ASSERT_TRUE(director->Store().Empty());
  // Sector 1 holds the primary header. It and the backup header must be all zero, or tools would
  // go on finding a GPT on the disk.
  EXPECT_EQ(SchemeTests::ReadBytes(d.path, 512, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(SchemeTests::ReadBytes(d.path, lastSector * 512, 512), std::vector<uint8_t>(512, 0));
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", d.path});
  EXPECT_EQ(GptTest::HeaderValue(dump, "label"), "dos") << dump;
  // sfdisk prints " : start=" for every partition in a dump, so its absence shows that the MBR has
  // no entry left, the protective one included.
  EXPECT_EQ(dump.find(" : start="), std::string::npos) << dump;
  const TestSupport::RunResult sgdisk = TestSupport::RunProgram({"sgdisk", "-v", d.path}, "");
  EXPECT_NE(sgdisk.out.find("Found invalid GPT and valid MBR"), std::string::npos) << sgdisk.out << sgdisk.err;

  // A refresh shows an MBR disk with free space and nothing of GPT.
  director = Director();
  EXPECT_TRUE(GptRows(*director, d).empty());
  const std::vector<std::pair<uint32_t, bool>> after = MbrRows(*director, d);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].second);
}

// Released and imported again before one Store: the new GPT is what
// reaches the disk, not the cleared header sectors of the release.
TEST_F(GptSchemeImages, ADiskReleasedAndImportedAgainBeforeStoreIsANewGptDisk) {
  Disk& d = AddImage(SfdiskImage("again.img", "label: dos\n", "64M"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  Bag extra;
  (void)extra.Set(PS::DefaultKeys::kCreateMsReserved, false);
  ASSERT_EQ(MakeGpt(*director, d, false, extra).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  // For a GPT disk sfdisk gives the disk GUID as "label-id". It is kept to tell the second table
  // from the first one.
  const std::string first = GptTest::HeaderValue(TestSupport::ToolOutput({"sfdisk", "--dump", d.path}), "label-id");

  director = Director();
  Bag release;
  (void)release.Set(Fdisk::OperationVars::PortionID, InternalID(RawId(*director, d)));
  ASSERT_TRUE(director->RemoveScheme(release).Empty());
  // The release leaves an empty MBR, so the import needs no MBR step. This time the reserved
  // partition is not switched off; finding it later shows that the second table was written.
  ASSERT_EQ(MakeGpt(*director, d, false).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());

  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", d.path});
  EXPECT_EQ(GptTest::HeaderValue(dump, "label"), "gpt") << dump;
  EXPECT_NE(GptTest::HeaderValue(dump, "label-id"), first) << "a new disk GUID";
  EXPECT_NE(dump.find("type=" + kMsReservedType), std::string::npos) << dump;
  const std::vector<DosRow> rows = FdiskDosRows(d.path);
  // The protective entry has to come back too, since the release had taken it out of the same MBR.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "ee");
}

TEST_F(GptSchemeImages, ADiskWithADataPartitionIsNotReleasedAndNothingIsWritten) {
  Disk& d = AddImage(SgdiskImage("data.img", {"-n", "1:2048:+4M", "-t", "1:0700"}, "32M"));
  const std::string before = d.Hash();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  const PS::PortionMap disks = DisksOf(*director, {&d});
  Bag none;
  // Both layer maps are passed empty: the data partition is enough for the refusal, and it comes
  // before anything is looked up in them.
  const Common::Error refused = gpt->RemoveScheme(*director, PS::PortionMap(), PS::PortionMap(), disks, none);
  EXPECT_EQ(refused.Code(), PS::Codes::kNotEmptyDevice);
  // The table is still held by the driver, so the disk goes on being shown as GPT after the
  // refusal.
  EXPECT_EQ(gpt->GetTables().size(), 1u);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(d.Hash(), before);
}

TEST_F(GptSchemeImages, AReleaseStopsAtTheFirstRefusedDiskAndLeavesItsGptWhole) {
  Disk& first = AddImage(SfdiskImage("first.img", "label: dos\n", "64M"));
  Disk& second = AddImage(SgdiskImage("second.img", {"-n", "1:2048:+4M", "-t", "1:0700"}, "32M"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  Bag extra;
  (void)extra.Set(PS::DefaultKeys::kCreateMsReserved, false);
  // The first disk becomes a GPT without any partition, which can be released. The second has a
  // data partition and cannot.
  ASSERT_EQ(MakeGpt(*director, first, false, extra).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  const std::string secondBefore = second.Hash();

  director = Director();
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  const PS::PortionMap bottom = *director->GetBottomLayer();
  const PS::PortionMap disks = DisksOf(*director, {&first, &second});
  // The selected disks are visited in the order of their raw ids. The test means something only if
  // the releasable disk comes first, so that the refusal strikes after one disk has been done.
  ASSERT_LT(RawId(*director, first), RawId(*director, second));
  Bag none;
  EXPECT_EQ(gpt->RemoveScheme(*director, bottom, bottom, disks, none).Code(), PS::Codes::kNotEmptyDevice);
  // Store writes what had been released before the refusal. The request as a whole failed, but its
  // finished part is neither undone nor dropped.
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(second.Hash(), secondBefore);
  // The first disk ends as MBR although the request returned an error: a caller must not take a
  // failed release for one that changed nothing.
  EXPECT_EQ(GptTest::HeaderValue(TestSupport::ToolOutput({"sfdisk", "--dump", first.path}), "label"), "dos");
}

TEST_F(GptSchemeImages, AReleaseWhoseGuidBookkeepingFailsClearsNoHeader) {
  Disk& d = AddImage(SfdiskImage("books.img", "label: dos\n", "10G"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  ASSERT_EQ(MakeGpt(*director, d, false).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  director = Director();
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  ASSERT_EQ(gpt->GetTables().size(), 1u);
  // A reference to the driver's own table, not a copy, so the change below is seen by the release.
  Fdisk::Gpt::GptPartitions& table = *gpt->GetTables().begin()->second;
  ASSERT_EQ(table.GetEntries().size(), 1u);
  // The entry's GUID changed behind the bookkeeping's back.
  Fdisk::Gpt::Guid other;
  Fdisk::Gpt::Guid::Generate(other);
  // Only the table learns the new GUID. The driver's list of used GUIDs still has the old one, so
  // the release cannot give back the GUID it finds in the entry.
  table.SetUniqueGuid(table.GetEntries()[0].unique, other);

  const PS::PortionMap disks = DisksOf(*director, {&d});
  Bag none;
  EXPECT_EQ(gpt->RemoveScheme(*director, disks, disks, disks, none).Code(), Fdisk::Codes::kInternalError);
  // The table must stay with the driver. Dropping it while the headers remain on disk would leave
  // the two out of step.
  EXPECT_EQ(gpt->GetTables().size(), 1u);
  // Store writes the changed table first and the cleared sectors after it:
  // a header cleared despite the refusal would not survive.
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "") << "the headers are still there";
}

TEST_F(GptSchemeImages, ReleasingADiskWithoutAGptIsRefusedAndWritesNothing) {
  Disk& gptDisk = AddImage(SgdiskImage("g.img", {"-n", "1:2048:+1M", "-t", "1:0C01"}, "16M"));
  Disk& mbrDisk = AddImage(SfdiskImage("m.img", "label: dos\nstart=2048, size=4096, type=83\n", "16M"));
  // Both copies of this GPT are damaged: the disk shows its 0xEE entry only.
  Disk& broken = AddImage(SgdiskImage("b.img", {"-n", "1:2048:+1M", "-t", "1:0C01"}, "16M"));
  // Sector 1 is the primary header. A 16M image has 32768 sectors, so 32767 below is the backup
  // one; with both damaged the GPT cannot be rebuilt from either copy.
  GptTest::Smash(broken.path, 512, 1, 1);
  GptTest::Smash(broken.path, 512, 32767, 1);
  (void)gptDisk;
  // Taken after the damage, so the comparison at the end covers only what the requests and Store
  // do.
  const std::vector<std::string> before = Hashes();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  // Sends a release for one disk and gives back its code. A returned error is thrown on so that
  // CodeOf sees returned and thrown refusals alike.
  const auto release = [&](const Disk& d) {
    // The one-disk map serves as both layers and as the selection, which is enough for requests
    // that are refused.
    const PS::PortionMap disks = DisksOf(*director, {&d});
    Bag none;
    return TestSupport::CodeOf([&] {
      const Common::Error e = gpt->RemoveScheme(*director, disks, disks, disks, none);
      if (e.Failed()) throw e;
    });
  };
  // No protective partition beneath the GPT driver: no MBR driver to ask.
  EXPECT_EQ(release(mbrDisk), PS::Codes::kDriverNotFound);
  // A protective partition without a table.
  EXPECT_EQ(release(broken), Fdisk::Codes::kPartitionNotFound);
  // One Store after both refusals: all three images, the healthy GPT disk included, must come out
  // unchanged.
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(Hashes(), before);
}

// ---- MBR twins ----

class GptTwinImages : public GptSchemeImages {
 protected:
  // Gives every twin test a ready disk. A test that needs several disks calls Prepare again, which
  // replaces the disk, the director and the id together.
  void SetUp() override { Prepare("twin.img"); }
  void Prepare(const std::string& name) {
    // Partition 1 covers sectors 2048 to 10239 and is the one to get a twin. Partition 2 stays
    // without one, so a test can see that it gets no MBR entry.
    d_ = &AddImage(SgdiskImage(name, {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+2M", "-t", "2:8300"},
                               "32M"));
    director_ = Director();
    // Looks the first partition up by its start sector, as ids are handed out by the director and
    // are not known beforehand.
    id_ = GptPortionAt(*director_, *d_, 2048);
    ASSERT_NE(id_, 0u);
  }
  // A request for an MBR twin of the prepared partition. The file system kind decides the type
  // byte of the MBR entry; boot flag and slot are left for the test to add.
  Bag Convert(uint32_t fs) const {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(id_));
    (void)bag.Set(kFsType, Fdisk::fs_type(fs));
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
    return bag;
  }

  // Refers to the image that AddImage registered with the rig; the fixture does not own it.
  Disk* d_ = nullptr;
  std::unique_ptr<PS::DirectorImpl> director_;
  // Portion id of partition 1 within director_. It is not carried to another director; the
  // partition is looked up again there.
  uint32_t id_ = 0;
};

TEST_F(GptTwinImages, TheTwinIsWhatFdiskShowsAfterStore) {
  struct Case {
    uint32_t fs;
    bool active;
    // Counted from 0 and with the protective entry in slot 0, so index 2 is what fdisk lists as
    // number 3.
    int32_t slot;  // -1: none asked
    std::string id;
    uint32_t number;
  };
  // The first case asks for everything, and slot 2 leaves slot 1 empty. The second asks for
  // nothing, and the twin then takes the first slot behind the protective entry, number 2 for
  // fdisk.
  const std::vector<Case> cases = {
      {Fdisk::FsTypes::kNtfs, true, 2, "7", 3},
      {Fdisk::FsTypes::kFat32, false, -1, "b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ResetComputer();
    // SetUp has already prepared a disk; this replaces it with one of the case's own, named after
    // the expected type, such as "twin-7.img".
    Prepare("twin-" + c.id + ".img");
    const std::string before = d_->Hash();
    Bag bag = Convert(c.fs);
    if (c.active) (void)bag.Set(PS::DefaultKeys::kActiveFlag, true);
    if (c.slot != -1) (void)bag.Set(PS::DefaultKeys::kSlotIndex, c.slot);
    ASSERT_EQ(director_->ConvertPortion(bag).Code(), 0u);
    // The conversion alone writes nothing; the entry reaches the image with Store.
    EXPECT_EQ(d_->Hash(), before);
    ASSERT_TRUE(director_->Store().Empty());

    const std::vector<DosRow> rows = FdiskDosRows(d_->path);
    // Two rows only: the area behind the twin, where the second GPT partition lies, gets no MBR
    // entry.
    ASSERT_EQ(rows.size(), 2u) << TestSupport::ToolOutput({"fdisk", "-l", "-t", "dos", d_->path});
    EXPECT_EQ(rows[0].number, 1u);
    EXPECT_EQ(rows[0].id, "ee");
    EXPECT_EQ(rows[0].start, 1u);
    EXPECT_EQ(rows[0].end, 2047u) << "the protective entry ends right before the twin";
    EXPECT_EQ(rows[1].number, c.number);
    EXPECT_EQ(rows[1].id, c.id);
    EXPECT_EQ(rows[1].boot, c.active);
    EXPECT_EQ(rows[1].start, 2048u);
    // 4 MiB are 8192 sectors, so the twin covers 2048 to 10239, exactly the sectors of its GPT
    // partition.
    EXPECT_EQ(rows[1].end, 2048u + 8192u - 1);

    // The GPT itself is untouched and still read; the twin rides on its
    // partition.
    const std::unique_ptr<PS::DirectorImpl> again = Director();
    const uint32_t id = GptPortionAt(*again, *d_, 2048);
    ASSERT_NE(id, 0u);
    // The snapshot is held in a variable because `gpt` points into it; taken from a temporary, the
    // pointer would dangle.
    const PS::PortionMapSnapshot layer = again->GetTopLayer();
    const auto* gpt = dynamic_cast<const PS::GptLocation*>(&layer.at(id).GetLocation());
    ASSERT_NE(gpt, nullptr);
    // The link between partition and twin is not just kept in memory: a new director finds it
    // again from the two tables on disk.
    EXPECT_TRUE(gpt->HasCompanion());
    EXPECT_EQ(GptRows(*again, *d_).size(), GptRows(*director_, *d_).size());
  }
}

TEST_F(GptTwinImages, RefusedRequestsChangeNothing) {
  const std::string before = d_->Hash();
  // Slot 0 belongs to the protective entry, so a twin may not ask for it.
  Bag slotZero = Convert(Fdisk::FsTypes::kNtfs);
  (void)slotZero.Set(PS::DefaultKeys::kSlotIndex, 0);
  EXPECT_EQ(director_->ConvertPortion(slotZero).Code(), Fdisk::Codes::kInvalidParameter);

  Bag badSlot = Convert(Fdisk::FsTypes::kNtfs);
  (void)badSlot.Set(Fdisk::NamedVars::VarKey<uint64_t>("SlotIndex"), uint64_t(2));
  // The slot is stored under the right name but as a 64-bit value. Reading it as the type of
  // kSlotIndex throws instead of returning an error, hence CodeOf.
  EXPECT_EQ(TestSupport::CodeOf([&] { director_->ConvertPortion(badSlot); }), Fdisk::NamedVars::Codes::kBadCast);

  Bag noFs;
  (void)noFs.Set(Fdisk::OperationVars::PortionID, InternalID(id_));
  // The file system kind has no default. A request without it ends in an exception for the missing
  // variable, not in a twin of some assumed type.
  EXPECT_EQ(TestSupport::CodeOf([&] { director_->ConvertPortion(noFs); }), Fdisk::Codes::kVariableNotFound);

  // A kind without an MBR type would give the twin type 0, which marks an
  // unused slot: the twin would not exist for any other tool.
  Bag unknownKind = Convert(999);
  EXPECT_EQ(director_->ConvertPortion(unknownKind).Code(), Fdisk::Codes::kInvalidParameter);
  // A twin from sector 1 leaves the protective entry no sector.
  Bag low = Convert(Fdisk::FsTypes::kNtfs);
  (void)low.Set(Fdisk::OperationVars::DiskID, d_->disk->GetId());
  (void)low.Set(Fdisk::NamedVars::VarKey<uint64_t>("Start"), uint64_t(1));
  (void)low.Set(Fdisk::NamedVars::VarKey<uint64_t>("Size"), uint64_t(2047));
  // Called directly, without ConvertPortion, because no GPT partition can start at sector 1, where
  // the primary header lies. Such a range can only come from hand-set Start and Size.
  EXPECT_EQ(PS::MakeHybridMbrEntry(low, *director_).Code(), Fdisk::Codes::kInvalidParameter);

  // A single Store follows all the refusals, so anything that one of them left pending would show
  // in the hash.
  ASSERT_TRUE(director_->Store().Empty());
  EXPECT_EQ(d_->Hash(), before);
  const std::vector<DosRow> rows = FdiskDosRows(d_->path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "ee");
}

}  // namespace

// An MBR entry names its start and count in 32 bits: a twin of a partition
// beyond that would point at other sectors, so it is refused and nothing
// changes; an MBR entry for such a range is "no space".
TEST_F(GptSchemeImages, NoTwinBeyondWhatAnMbrEntryCanName) {
  // The second partition starts at 2^32 + 2048. Cut to 32 bits that is 2048, the start of the
  // first partition, so a twin with a truncated start would quietly point at the wrong data.
  Disk& d = AddImage(SgdiskImage("far.img", {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:4294969344:+4M", "-t",
                                             "2:0700"}, "3T"));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // The image is 3T and sparse, so only its two ends are compared; the MBR and both GPT copies lie
  // there.
  const std::vector<uint8_t> before = Ends(d);
  const uint32_t far = GptPortionAt(*director, d, 4294969344u);
  ASSERT_NE(far, 0u);
  Bag bag;
  (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(far));
  (void)bag.Set(kFsType, Fdisk::fs_type(Fdisk::FsTypes::kNtfs));
  (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
  // The conversion is refused as a bad parameter before any MBR entry is made.
  EXPECT_EQ(director->ConvertPortion(bag).Code(), Fdisk::Codes::kInvalidParameter);

  Bag place;
  (void)place.Set(Fdisk::OperationVars::DiskID, d.disk->GetId());
  // Only the disk is needed to find the MBR driver beneath the GPT, so the bag holds nothing else.
  PS::Driver& mbr = PS::FindDriverOfDisk(place, *director, PS::Type::kMbr);
  const Fdisk::Platform::DiskRange range(DiskId(d), 4294969344u, 8192);
  // The same range is tried one level lower, without the check of the conversion. The MBR side has
  // to refuse it by itself, with its own code.
  EXPECT_EQ(PS::CreateMbrPartitionForRange(mbr, range, 0x07, Bag(), -1).error.Code(), 0x10840Fu);

  ASSERT_TRUE(director->Store().Empty());
  EXPECT_TRUE(Ends(d) == before);
  const std::vector<DosRow> rows = FdiskDosRows(d.path);
  // Only the protective entry is there, so neither attempt left an entry behind.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "ee");
}

// ---- Imports stored together with later MBR edits ----

namespace {

// The first MBR portion of the top layer on `d` (free or used as asked).
uint32_t MbrPortionOn(const PS::DirectorImpl& director, uint32_t diskId, bool free) {
  // Walks the layer by portion id and stops at the first match. `free` must match exactly, so one
  // function finds the partition to delete and the space to fill; 0 means none.
  for (const auto& entry : director.GetTopLayer()) {
    const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
    if (mbr != nullptr && entry.second.IsFree() == free && mbr->GetExtents().begin()->GetDisk() == diskId)
      return entry.first;
  }
  return 0;
}

}  // namespace

// The copy of the MBR driver that an import keeps for the protective MBR
// must not write back what that driver held at the time of the import over
// MBR edits made after it, on the imported disk or on any other.
TEST_F(GptSchemeImages, AStoreAfterAnImportKeepsTheMbrEditsMadeSinceTheImport) {
  Disk& a = AddImage(SfdiskImage("imported.img", "label: dos\n", "32M"));
  Disk& b = AddImage(SfdiskImage("other.img", "label: dos\nstart=2048, size=4096, type=83\n", "32M"));
  std::unique_ptr<PS::DirectorImpl> director = Director();

  // Pending on the other disk when the import runs: its partition deleted.
  Bag removal;
  (void)removal.Set(Fdisk::OperationVars::PortionID, InternalID(MbrPortionOn(*director, DiskId(b), false)));
  // The deletion stays pending, not stored, so the MBR driver holds a state that differs from the
  // disk at the moment of the import.
  ASSERT_TRUE(director->DeletePortion(removal).error.Empty());

  Bag extra;
  (void)extra.Set(PS::DefaultKeys::kCreateMsReserved, false);
  // No reserved partition, so the whole usable area of the disk is one free portion for the
  // partition made below.
  ASSERT_EQ(MakeGpt(*director, a, false, extra).Code(), 0u);

  // After the import: a new partition on the other disk, and a GPT
  // partition on the imported disk with an MBR twin.
  Bag made;
  (void)made.Set(Fdisk::OperationVars::PortionID, InternalID(MbrPortionOn(*director, DiskId(b), true)));
  (void)made.Set(PS::DefaultKeys::kStart, uint64_t(2048));
  (void)made.Set(PS::DefaultKeys::kSize, uint64_t(8192));
  (void)made.Set(PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
  (void)made.Set(PS::DefaultKeys::kBeginAligned, false);
  (void)made.Set(PS::DefaultKeys::kPrimaryFlag, true);
  (void)made.Set(PS::DefaultKeys::kAlign, false);
  (void)made.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
  // The new partition starts where the deleted one did but has 8192 sectors instead of 4096 and
  // type 07 instead of 83, so old and new cannot be confused later.
  const PS::PortionResult entered = director->CreatePortion(made);
  ASSERT_TRUE(entered.error.Empty()) << std::hex << entered.error.Code();

  uint32_t gptFree = 0;
  for (const auto& entry : director->GetTopLayer()) {
    const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
    // The last match wins, which is no matter here: the imported disk has a single free portion.
    if (gpt != nullptr && entry.second.IsFree() && gpt->GetDiskId() == DiskId(a)) gptFree = entry.first;
  }
  ASSERT_NE(gptFree, 0u);
  Bag partition;
  (void)partition.Set(Fdisk::OperationVars::PortionID, InternalID(gptFree));
  (void)partition.Set(PS::DefaultKeys::kStart, uint64_t(2048));
  (void)partition.Set(PS::DefaultKeys::kSize, uint64_t(8192));
  (void)partition.Set(PS::DefaultKeys::kBeginAligned, false);
  (void)partition.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
  // Made at sector 2048 with 8192 sectors, leaving sectors before it for the protective entry once
  // the twin exists.
  const PS::PortionResult created = director->CreatePortion(partition);
  ASSERT_TRUE(created.error.Empty()) << created.error.Code();
  Bag twin;
  (void)twin.Set(Fdisk::OperationVars::PortionID, created.portion.GetId());
  (void)twin.Set(kFsType, Fdisk::fs_type(Fdisk::FsTypes::kNtfs));
  (void)twin.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, Vista());
  // The twin edits the imported disk's own MBR after the import, the second kind of change that an
  // outdated copy would undo.
  ASSERT_EQ(director->ConvertPortion(twin).Code(), 0u);

  ASSERT_TRUE(director->Store().Empty());
  const std::vector<DosRow> other = FdiskDosRows(b.path);
  // A stale copy written back would show here as no partition at all, or as the deleted one, which
  // ended at 6143 and had type 83.
  ASSERT_EQ(other.size(), 1u) << TestSupport::ToolOutput({"fdisk", "-l", "-t", "dos", b.path});
  EXPECT_EQ(other[0].start, 2048u);
  EXPECT_EQ(other[0].end, 2048u + 8192u - 1);
  EXPECT_EQ(other[0].id, "7");
  const std::vector<DosRow> rows = FdiskDosRows(a.path);
  ASSERT_EQ(rows.size(), 2u) << TestSupport::ToolOutput({"fdisk", "-l", "-t", "dos", a.path});
  EXPECT_EQ(rows[0].id, "ee");
  // The protective entry was cut back to end before the twin. Had the state of the import won, it
  // would cover the disk and the second row would be missing.
  EXPECT_EQ(rows[0].end, 2047u);
  EXPECT_EQ(rows[1].id, "7");
  EXPECT_EQ(rows[1].start, 2048u);
  EXPECT_EQ(SchemeTests::SgdiskVerify(a.path), "");
}

// ---- Many disks in one request ----

// One import and one release naming many disks beside a disk of many
// partitions: each disk ends as a disk of its size imported alone, what
// sgdisk and sfdisk read after Store agrees, and the requests' lookups step
// over each disk and each portion of a layer a bounded number of times.
TEST_F(GptSchemeImages, ManyDisksInOneRequestEndEachAsImportedAlone) {
  std::vector<std::string> many;
  // Start 0 lets sgdisk take the next free place, so the 48 partitions of 1 MiB follow one
  // another. They only serve to make the layer long.
  for (int k = 1; k <= 48; ++k) {
    many.push_back("-n");
    many.push_back(std::to_string(k) + ":0:+1M");
  }
  Disk& data = AddImage(SgdiskImage("data.img", many, "96M"));
  // Odd-numbered disks are 20G and even ones 64M, so both reserved sizes occur in one request, and
  // `i % 2` picks the matching disk in `alone`.
  const std::vector<std::string> sizes = {"64M", "20G"};
  std::vector<Disk*> alone;
  for (const std::string& size : sizes) alone.push_back(&AddImage(SfdiskImage("alone" + size + ".img", "label: dos\n", size)));
  std::vector<Disk*> disks;
  for (int i = 0; i < 12; ++i)
    disks.push_back(&AddImage(SfdiskImage("many" + std::to_string(i) + ".img", "label: dos\n", sizes[i % 2])));

  std::unique_ptr<PS::DirectorImpl> director = Director();
  // The models are imported one by one through the director, before the layers for the large
  // request are taken.
  for (Disk* d : alone) ASSERT_EQ(MakeGpt(*director, *d, false).Code(), 0u) << d->path;
  PS::GptDriver* gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  PS::PortionMap selected;
  const PS::PortionMap bottom = *director->GetBottomLayer();
  // The selection is keyed by raw portion id and so ordered by it, whatever the order of `disks`.
  for (Disk* d : disks) selected.emplace(RawId(*director, *d), bottom.at(RawId(*director, *d)));
  const PS::PortionMap top = *director->GetTopLayer();
  // A running counter shared by the class, not reset per request; only the difference around a
  // call has a meaning.
  uint64_t steps = PS::GptDriver::LookupSteps();
  Bag bag = SchemeBag(RawId(*director, *disks.front()), PS::Type::kGpt);
  // The bag names just the first disk as PortionID. The disks to import are those in `selected`.
  ASSERT_EQ(gpt->CreateScheme(*director, bottom, top, selected, bag).Code(), 0u);
  steps = PS::GptDriver::LookupSteps() - steps;
  director->Process(false);
  const size_t layer = director->GetTopLayer().size();
  // The layer has to be long for the bound to tell anything. With 48 data partitions and two
  // portions on each of 14 imported disks it has at least 76; a walk per disk would cost 12 * 76 =
  // 912 steps, against a bound of about 4 * (12 + 76) = 352.
  ASSERT_GT(layer, 60u);
  // Each of: the disks, the lower layer, the MBR layer, the GPT layer.
  EXPECT_LE(steps, 4 * (selected.size() + std::max(layer, top.size()))) << "import of " << selected.size();

  const std::vector<GptRow> dataRows = GptRows(*director, data);
  // The data disk was not selected, so its 48 partitions must all still be there.
  EXPECT_EQ(std::count_if(dataRows.begin(), dataRows.end(), [](const GptRow& r) { return !r.free; }), 48);
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE("disk " + std::to_string(i));
    const std::vector<GptRow> rows = GptRows(*director, *disks[i]);
    // Comparing with a disk of the same size imported alone catches a size or position carried
    // over from a neighbour in the request.
    const std::vector<GptRow> expected = GptRows(*director, *alone[i % 2]);
    ASSERT_EQ(rows.size(), expected.size());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].type, kMsReservedType);
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r].start, expected[r].start);
      EXPECT_EQ(rows[r].length, expected[r].length);
      EXPECT_EQ(rows[r].free, expected[r].free);
      EXPECT_EQ(rows[r].type, expected[r].type);
    }
  }
  const std::string dataBefore = data.Hash();
  ASSERT_TRUE(director->Store().Empty());
  // The data disk shares the layer and the Store with the imports, but not a byte of it may
  // change.
  EXPECT_EQ(data.Hash(), dataBefore);
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE("disk " + std::to_string(i));
    EXPECT_EQ(SchemeTests::SgdiskVerify(disks[i]->path), "");
    const GptTest::Table table = GptTest::SfdiskTable(disks[i]->path);
    const GptTest::Table expected = GptTest::SfdiskTable(alone[i % 2]->path);
    ASSERT_EQ(table.rows.size(), 1u);
    ASSERT_EQ(expected.rows.size(), 1u);
    EXPECT_EQ(table.rows[0].type, kMsReservedType);
    EXPECT_EQ(table.rows[0].start, expected.rows[0].start);
    EXPECT_EQ(table.rows[0].size, expected.rows[0].size);
  }

  // Released again in one request, on a fresh look at the disks.
  director = Director();
  gpt = GptOf(*director);
  ASSERT_NE(gpt, nullptr);
  const PS::PortionMap fresh = *director->GetBottomLayer();
  selected.clear();
  for (Disk* d : disks) selected.emplace(RawId(*director, *d), fresh.at(RawId(*director, *d)));
  // Taken before the release, because the layer shrinks through it and the bound has to allow for
  // the portions the release walked.
  const size_t before = director->GetTopLayer().size();
  steps = PS::GptDriver::LookupSteps();
  Bag none;
  ASSERT_TRUE(gpt->RemoveScheme(*director, fresh, fresh, selected, none).Empty());
  steps = PS::GptDriver::LookupSteps() - steps;
  EXPECT_LE(steps, 4 * (selected.size() + before)) << "release of " << selected.size();
  director->Process(false);
  // The tables left are those of the data disk and of the two models: exactly the selected disks
  // lost theirs.
  EXPECT_EQ(gpt->GetTables().size(), 1u + alone.size());
  for (Disk* d : disks) {
    EXPECT_TRUE(GptRows(*director, *d).empty());
    const std::vector<std::pair<uint32_t, bool>> mbr = MbrRows(*director, *d);
    ASSERT_EQ(mbr.size(), 1u);
    EXPECT_TRUE(mbr[0].second);
  }
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(data.Hash(), dataBefore);
  for (Disk* d : disks) {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", d->path});
    EXPECT_EQ(GptTest::HeaderValue(dump, "label"), "dos") << dump;
    EXPECT_EQ(dump.find(" : start="), std::string::npos) << dump;
  }
}

// The reserved partitions of an import naming many disks beside a disk of
// many partitions: the import steps over the layer a bounded number of
// times whatever the number of disks, and its portions, drawn in the same
// order, are those of the same creates made one request at a time.
TEST_F(GptSchemeImages, ReservedPartitionsOfManyDisksTakeOneWalkOfTheLayer) {
  std::vector<std::string> many;
  // 128 partitions fill a GPT of the usual size. This makes the layer much longer than the number
  // of imported disks.
  for (int k = 1; k <= 128; ++k) {
    many.push_back("-n");
    many.push_back(std::to_string(k) + ":0:+1M");
  }
  AddImage(SgdiskImage("wide.img", many, "160M"));
  // One set of disks for each way of making the reserved partitions.
  const std::vector<std::string> sizes = {"64M", "20G"};
  // Set 0 is imported with its reserved partitions in one request, set 1 gets them by separate
  // creates. Both sets have the same sizes in the same order, so results can be compared disk by
  // disk.
  std::vector<std::vector<Disk*>> sets(2);
  for (size_t set = 0; set < sets.size(); ++set)
    for (int i = 0; i < 24; ++i)
      sets[set].push_back(&AddImage(SfdiskImage("set" + std::to_string(set) + "-" + std::to_string(i) + ".img",
                                                "label: dos\n", sizes[i % 2])));

  // Every portion on the imported disks in id order, as (disk, row).
  struct Placed {
    // Index within the set, not the disk number, as the two sets are different disks.
    size_t disk;
    GptRow row;
  };
  auto placed = [](const PS::DirectorImpl& director, const std::vector<Disk*>& disks) {
    std::map<uint32_t, size_t> diskOf;
    for (size_t i = 0; i < disks.size(); ++i) diskOf[DiskId(*disks[i])] = i;
    std::vector<Placed> rows;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      // The check with count comes first: operator[] on a disk outside the set would add it to the
      // map as index 0.
      if (gpt == nullptr || diskOf.count(gpt->GetDiskId()) == 0) continue;
      rows.push_back(Placed{diskOf[gpt->GetDiskId()], GptRow{gpt->GetStart(), gpt->GetLength(), entry.second.IsFree(),
                                                            gpt->GetTypeGuid().ToString()}});
    }
    return rows;
  };

  std::vector<std::vector<Placed>> results;
  for (const bool batched : {true, false}) {
    const std::vector<Disk*>& disks = sets[batched ? 0 : 1];
    SCOPED_TRACE(batched ? "one request" : "one create a disk");
    // Each round starts from the images. The second one therefore sees the disks of set 0 as the
    // GPT disks that the first has stored.
    std::unique_ptr<PS::DirectorImpl> director = Director();
    PS::GptDriver* gpt = GptOf(*director);
    ASSERT_NE(gpt, nullptr);
    const PS::PortionMap bottom = *director->GetBottomLayer();
    PS::PortionMap selected;
    for (Disk* d : disks) selected.emplace(RawId(*director, *d), bottom.at(RawId(*director, *d)));
    const PS::PortionMap top = *director->GetTopLayer();
    Bag bag = SchemeBag(RawId(*director, *disks.front()), PS::Type::kGpt);
    // In the second round the import must not make the reserved partitions itself, as they are
    // created one at a time below.
    if (!batched) (void)bag.Set(PS::DefaultKeys::kCreateMsReserved, false);
    uint64_t steps = PS::GptDriver::LookupSteps();
    ASSERT_EQ(gpt->CreateScheme(*director, bottom, top, selected, bag).Code(), 0u);
    steps = PS::GptDriver::LookupSteps() - steps;
    const size_t layer = gpt->GetPortions().size();
    // 128 partitions plus a reserved and a free portion on each of 24 disks make 176. The free
    // space on the wide disk puts the layer above that.
    ASSERT_GT(layer, 128u + 2 * disks.size());
    if (batched) {
      // Each of: the disks, the lower layer, the MBR layer, the GPT layer,
      // the store ids; a walk of the layer per disk is many times this.
      EXPECT_LE(steps, 6 * (selected.size() + std::max(layer, top.size()))) << "import of " << selected.size();
    } else {
      // The reserved partitions one create at a time, in the import's disk
      // order, each at the start of its disk's one free portion.
      for (const auto& disk : selected) {
        uint32_t free = 0;
        for (const auto& entry : gpt->GetPortions()) {
          const auto* at = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
          // The free portion is tied to its disk through the id of the layer beneath it, which is
          // the key in `selected`.
          if (at != nullptr && entry.second.IsFree() && at->GetLowerLayerId() == disk.first) free = entry.first;
        }
        ASSERT_NE(free, 0u);
        const auto* at = dynamic_cast<const PS::GptLocation*>(&gpt->GetPortions().at(free).GetLocation());
        // The size is worked out here by hand: 16 << 21 is 33554432 sectors, or 16 GiB. 64M has
        // 131072 sectors and gets 65536; 20G has 41943040 and gets 262144.
        const uint64_t sectors = PS::FindRawLocation(disk.second.GetLocation())->GetDiskSectorCount();
        // The copy keeps the alignment factory of the scheme request. Its PortionID, the raw disk,
        // is then replaced by the free portion to create in.
        Bag request(bag);
        (void)request.Set(PS::DefaultKeys::kStart, at->GetStart());
        (void)request.Set(PS::DefaultKeys::kSize, uint64_t(sectors < (uint64_t(16) << 21) ? 65536 : 262144));
        (void)request.Set(Fdisk::OperationVars::PortionID, InternalID(free));
        (void)request.Set(PS::DefaultKeys::kPartitionType, Fdisk::Gpt::TypeMsReserved());
        (void)request.Set(PS::DefaultKeys::kBeginAligned, false);
        ASSERT_TRUE(gpt->Create(request).error.Empty());
      }
    }
    // Needed in both rounds: the driver was called directly, and the rows are read from the
    // director's top layer.
    director->Process(false);
    results.push_back(placed(*director, disks));
    ASSERT_TRUE(director->Store().Empty());
    for (size_t i = 0; i < disks.size(); ++i) {
      SCOPED_TRACE("disk " + std::to_string(i));
      EXPECT_EQ(SchemeTests::SgdiskVerify(disks[i]->path), "");
      const GptTest::Table table = GptTest::SfdiskTable(disks[i]->path);
      ASSERT_EQ(table.rows.size(), 1u);
      EXPECT_EQ(table.rows[0].type, kMsReservedType);
      // Sector 0 holds the protective MBR, sector 1 the header and sectors 2 to 33 the 128
      // entries, so 34 is the first usable sector.
      EXPECT_EQ(table.rows[0].start, 34u);
      EXPECT_EQ(table.rows[0].size, i % 2 == 1 ? 262144u : 65536u);
    }
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  // A reserved and a free portion per disk: 48 for 24 disks.
  ASSERT_EQ(results[0].size(), 2 * sets[0].size());
  // Compared place by place in id order. The ids themselves may differ between the rounds, but the
  // order in which they were drawn must not.
  for (size_t r = 0; r < results[0].size(); ++r) {
    SCOPED_TRACE("portion " + std::to_string(r));
    EXPECT_EQ(results[0][r].disk, results[1][r].disk);
    EXPECT_EQ(results[0][r].row.start, results[1][r].row.start);
    EXPECT_EQ(results[0][r].row.length, results[1][r].row.length);
    EXPECT_EQ(results[0][r].row.free, results[1][r].row.free);
    EXPECT_EQ(results[0][r].row.type, results[1][r].row.type);
  }
}
