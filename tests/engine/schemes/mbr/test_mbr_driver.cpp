// The MBR driver run by the director over images laid out by sfdisk: the
// portions it finds, the tables it writes at Store (checked by sfdisk), the
// images left alone before Store, a failed table write and ids kept across
// rebuilds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/disk.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/mbr/mbr_sector.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using MbrTest::Row;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");
const Fdisk::NamedVars::VarKey<bool> kHideVolume("HideVolume");

bool IsExtended(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

class MbrDriverImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  MbrDriverImages() : ImageRig("corvane-mbr-driver") {}

  Disk& Add(const std::string& name, const std::string& script, const std::string& size = "16M") {
    return AddImage(SfdiskImage(name, script, size));
  }
  std::unique_ptr<PS::DirectorImpl> Director() { return MakeImageDirector(73); }

  // The MBR portions of the top layer on `d`, as sfdisk lists them (used
  // entries only), by first partition number.
  static std::vector<Row> EngineRows(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<Row> rows;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      if (mbr == nullptr || entry.second.IsFree()) continue;
      if (mbr->GetExtents().begin()->GetDisk() != d.disk->GetId().GetNumber()) continue;
      const uint8_t byte = Fdisk::Mbr::EncodeTypeByte(mbr->GetPartitionType(),
                                                      static_cast<Fdisk::Mbr::HiddenMode>(mbr->GetHiddenMode()));
      rows.push_back(Row{mbr->GetTableWord(0), mbr->GetStart(), mbr->GetLength(), byte, mbr->IsActive()});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
    return rows;
  }
  static std::vector<Row> ToolRows(const Disk& d) {
    std::vector<Row> rows;
    for (const Row& row : MbrTest::SfdiskRows(d.path))
      if (!IsExtended(row.type)) rows.push_back(row);
    return rows;
  }
  // The id of the portion of `d` that starts at `start` (free or used).
  static uint32_t IdAt(const PS::DirectorImpl& director, const Disk& d, uint64_t start, bool free = false) {
    for (const auto& entry : director.GetTopLayer()) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      if (mbr == nullptr || entry.second.IsFree() != free) continue;
      if (mbr->GetExtents().begin()->GetDisk() != d.disk->GetId().GetNumber()) continue;
      if (mbr->GetStart() == start) return entry.first;
    }
    return 0;
  }
  // A request bag that places exactly where it is told.
  static Bag Request(uint32_t portion) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // A primary partition of type 0x83 at [start, start + size) in `portion`.
  static Bag PrimaryRequest(uint32_t portion, uint64_t start, uint64_t size) {
    Bag bag = Request(portion);
    (void)bag.Set(kStart, start);
    (void)bag.Set(kSize, size);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, true);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x83));
    return bag;
  }
  static PS::Driver* MbrDriverOf(PS::DirectorImpl& director) {
    for (uint32_t id : director.GetDriverOrder())
      if (director.GetDriver(id)->GetType() == PS::Type::kMbr) return director.GetDriver(id);
    return nullptr;
  }
  // The sector of the second EBR, read from the first one.
  static uint64_t SecondEbr(const Disk& d) {
    MbrTest::LoadedSet loaded(d.path, 512);
    EXPECT_TRUE(loaded.set.Load().Empty());
    for (const Fdisk::Mbr::Entry& e : loaded.set.Entries())
      if (e.IsLink() && !e.IsInMbr()) return e.GetStart();
    return 0;
  }
  static std::string Verify(const Disk& d) { return SchemeTests::SfdiskVerify(d.path); }

};

TEST_F(MbrDriverImages, FindsWhatSfdiskListsOnEveryShapeOfTable) {
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"primaries", "label: dos\nstart=2048, size=4096, type=83, bootable\nstart=8192, size=2048, type=7\n"},
      {"slots", "label: dos\n<img>2 : start=2048, size=2048, type=c\n<img>4 : start=6144, size=4096, type=83\n"},
      {"chain05", "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=20480, type=5\n"
                  "start=6144, size=2048, type=83\nstart=10240, size=2048, type=17\nstart=14336, size=4096, type=7\n"},
      {"chain0f", "label: dos\nstart=2048, size=24576, type=f\nstart=4096, size=4096, type=b\n"
                  "start=10240, size=4096, type=82, bootable\n"},
      {"chain85", "label: dos\nstart=2048, size=2048, type=17, bootable\nstart=6144, size=16384, type=85\n"
                  "start=8192, size=2048, type=83\n"},
  };
  for (const auto& layout : layouts) {
    std::string script = layout.second;
    const std::string path = dir_ / (layout.first + ".img");
    for (size_t at; (at = script.find("<img>")) != std::string::npos;) script.replace(at, 5, path);
    Add(layout.first + ".img", script);
  }
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  for (const Disk& d : disks_) {
    SCOPED_TRACE(d.path);
    EXPECT_EQ(EngineRows(*director, d), ToolRows(d));
  }
}

TEST_F(MbrDriverImages, CreateDeleteChangeReachTheImageOnlyAtStoreAndSfdiskAgrees) {
  Disk& d = Add("work.img",
                "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=4096, type=83\nstart=8192, size=16384, type=5\n"
                "start=10240, size=2048, type=83\nstart=14336, size=2048, type=7\n");
  const std::string before = d.Hash();
  const uint64_t ebr2 = SecondEbr(d);
  std::unique_ptr<PS::DirectorImpl> director = Director();

  // Change: type of the first primary and make it active; hide the second
  // logical partition.
  Bag change = Request(IdAt(*director, d, 2048));
  (void)change.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x0C));  // stored as asked
  (void)change.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  ASSERT_TRUE(director->ChangePortion(change).Empty());
  Bag hide = Request(IdAt(*director, d, 14336));
  (void)hide.Set(kHideVolume, true);
  ASSERT_TRUE(director->ChangePortion(hide).Empty());

  // Delete the first logical partition: its EBR leaves the chain.
  const uint32_t logical1 = IdAt(*director, d, 10240);
  Bag del = Request(logical1);
  const PS::DeleteResult deleted = director->DeletePortion(del);
  ASSERT_TRUE(deleted.error.Empty()) << deleted.error.Code();

  // Create a primary partition in the free space after the chain.
  uint32_t freeAtEnd = 0;
  for (const auto& entry : director->GetTopLayer()) {
    const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
    if (mbr != nullptr && entry.second.IsFree() && mbr->GetStart() <= 26624 &&
        26624 < mbr->GetStart() + mbr->GetLength())
      freeAtEnd = entry.first;
  }
  ASSERT_NE(freeAtEnd, 0u);
  Bag create = PrimaryRequest(freeAtEnd, 26624, 2048);
  const PS::PortionResult created = director->CreatePortion(create);
  ASSERT_TRUE(created.error.Empty()) << created.error.Code();

  EXPECT_EQ(d.Hash(), before);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(Verify(d), "");
  const std::vector<Row> rows = MbrTest::SfdiskRows(d.path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{1, 2048, 4096, 0x0C, true}));
  EXPECT_EQ(rows[2], (Row{3, 26624, 2048, 0x83, false}));
  // The second EBR is now the top-level extended partition, which ends with
  // the chain's last logical partition.
  EXPECT_EQ(rows[1].number, 2u);
  EXPECT_EQ(rows[1].start, ebr2);
  EXPECT_EQ(rows[1].start + rows[1].size, 16384u);
  EXPECT_TRUE(IsExtended(rows[1].type));
  EXPECT_EQ(rows[3], (Row{5, 14336, 2048, 0x17, false}));
  EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "--dump", d.path}).find("label-id: 0x1234abcd") != std::string::npos,
            true);

  // A fresh director reads back what was written, under the kept ids.
  director = Director();
  EXPECT_EQ(EngineRows(*director, d), ToolRows(d));
}

TEST_F(MbrDriverImages, AFailedTableWriteFailsStoreKeepsWhatWasWrittenAndASecondStoreWritesTheRest) {
  Disk& d = Add("fail.img",
                "label: dos\nstart=2048, size=2048, type=83\nstart=6144, size=16384, type=5\n"
                "start=8192, size=2048, type=83\nstart=12288, size=2048, type=83\n");
  std::unique_ptr<PS::DirectorImpl> director = Director();
  // Retyping both logical partitions rewrites both EBRs; the one further
  // down the chain (10240) goes first, the write of the first (6144) fails.
  for (uint64_t start : {8192u, 12288u}) {
    Bag change = Request(IdAt(*director, d, start));
    (void)change.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
    ASSERT_TRUE(director->ChangePortion(change).Empty());
  }
  d.file->FailSector(6144);
  const Common::Error failed = director->Store();
  EXPECT_EQ(failed.Code(), 0x10840Eu);
  std::vector<Row> rows = MbrTest::SfdiskRows(d.path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].type, 0x83u);
  EXPECT_EQ(rows[3].type, 0x07u);  // the second EBR was written

  // The failed table is still pending: the same director's next Store
  // writes it.
  d.file->HealSector(6144);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(Verify(d), "");
  rows = MbrTest::SfdiskRows(d.path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].type, 0x07u);
  EXPECT_EQ(rows[3].type, 0x07u);
}

TEST_F(MbrDriverImages, IdsStayAcrossRebuildsAndAChangedPartitionKeepsItsId) {
  Disk& d = Add("ids.img", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=8192, type=5\n"
                           "start=10240, size=2048, type=83\n");
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  const PS::PortionMap first = *director->GetTopLayer();
  director->Process(false);
  director->Process(true);
  const PS::PortionMap second = *director->GetTopLayer();
  ASSERT_EQ(first.size(), second.size());
  for (const auto& entry : first) {
    ASSERT_EQ(second.count(entry.first), 1u) << entry.first;
    EXPECT_TRUE(second.at(entry.first).GetLocation() == entry.second.GetLocation());
  }

  const uint32_t id = IdAt(*director, d, 2048);
  Bag move = Request(id);
  (void)move.Set(kSize, uint64_t(2048));
  (void)move.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
  ASSERT_TRUE(director->ChangePortion(move).Empty());
  EXPECT_EQ(IdAt(*director, d, 2048), id);
  const PS::PortionMap top = *director->GetTopLayer();
  ASSERT_EQ(top.count(id), 1u);
  const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&top.at(id).GetLocation());
  ASSERT_NE(mbr, nullptr);
  EXPECT_EQ(mbr->GetLength(), 2048u);
  EXPECT_EQ(mbr->GetPartitionType(), 0x07u);
}

// An import that fails part-way throws its error; the disks handled before
// the failure keep their new tables.
TEST_F(MbrDriverImages, AFailedImportThrowsAndKeepsTheDisksTakenInBeforeIt) {
  Disk& blank = Add("blank.img", "");
  Add("other.img", "label: dos\nstart=2048, size=2048, type=83\n");
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::PortionMap selected;
  for (const auto& entry : director->GetBottomLayer()) {
    const PS::RawLocation* raw = PS::FindRawLocation(entry.second.GetLocation());
    if (raw != nullptr && raw->GetDiskId() == blank.disk->GetId()) selected.emplace(entry.first, entry.second);
  }
  ASSERT_EQ(selected.size(), 1u);
  // A raw portion its driver does not know comes last and fails.
  const PS::Portion& known = selected.begin()->second;
  const uint32_t strangerId = Fdisk::NewInternalID().GetNumber();
  selected.emplace(strangerId, PS::Portion(InternalID(strangerId), known.GetDriverId(), 0, known.GetLocation().Clone()));
  PS::Driver* mbr = nullptr;
  for (const uint32_t id : director->GetDriverIds())
    if (director->GetDriver(id)->GetType() == PS::Type::kMbr) mbr = director->GetDriver(id);
  ASSERT_NE(mbr, nullptr);
  Bag bag;
  const PS::PortionMap bottom = *director->GetBottomLayer();
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)mbr->CreateScheme(*director, bottom, bottom, selected, bag); }),
            Fdisk::Codes::kInternalError);
  EXPECT_EQ(mbr->GetDiskIdentifiers({blank.Id()}).count(blank.Id()), 1u) << "the first disk keeps its new table";
}

TEST_F(MbrDriverImages, ABlankDiskTakesAnEmptyTableAndSignaturesAreUniqueAndWrittenAtOnce) {
  Disk& blank = Add("blank.img", "");
  Disk& other = Add("other.img", "label: dos\nlabel-id: 0x00000000\nstart=2048, size=2048, type=83\n");
  std::unique_ptr<PS::DirectorImpl> director = Director();
  uint32_t rawId = 0;
  for (const auto& entry : director->GetBottomLayer()) {
    const PS::RawLocation* raw = PS::FindRawLocation(entry.second.GetLocation());
    if (raw != nullptr && raw->GetDiskId() == blank.disk->GetId()) rawId = entry.first;
  }
  ASSERT_NE(rawId, 0u);
  Bag scheme;
  (void)scheme.Set(Fdisk::OperationVars::PortionID, InternalID(rawId));
  (void)scheme.Set(Fdisk::NamedVars::VarKey<PS::Type>("PSType"), PS::Type::kMbr);
  const std::string before = blank.Hash();
  ASSERT_TRUE(director->CreateScheme(scheme).Empty());
  // The new table offers its free space; nothing is written yet.
  uint32_t freeId = 0;
  for (const auto& entry : director->GetTopLayer()) {
    const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
    if (mbr != nullptr && entry.second.IsFree() &&
        mbr->GetExtents().begin()->GetDisk() == blank.disk->GetId().GetNumber())
      freeId = entry.first;
  }
  ASSERT_NE(freeId, 0u);
  EXPECT_EQ(blank.Hash(), before);
  Bag create = Request(freeId);
  (void)create.Set(kStart, uint64_t(2048));
  (void)create.Set(kSize, uint64_t(8192));
  (void)create.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, false);
  (void)create.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x83));
  const PS::PortionResult created = director->CreatePortion(create);
  ASSERT_TRUE(created.error.Empty()) << created.error.Code();
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(Verify(blank), "");
  const std::vector<Row> rows = ToolRows(blank);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].number, 5u);
  EXPECT_EQ(rows[0].type, 0x83u);
  EXPECT_GE(rows[0].start, 2048u);
  EXPECT_LE(rows[0].start + rows[0].size, 2048u + 8192u);

  // Signatures: the new table got one; the other disk has none and gets
  // one on request, on the image at once.
  director = Director();
  PS::Driver* mbr = MbrDriverOf(*director);
  ASSERT_NE(mbr, nullptr);
  PS::Driver::DiskIdentifierMap ids = mbr->GetDiskIdentifiers({});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[blank.disk->GetId().GetNumber()], "");
  EXPECT_EQ(ids[other.disk->GetId().GetNumber()], "");
  const std::string otherBefore = other.Hash();
  ASSERT_TRUE(mbr->RenewDiskIdentifiers({other.disk->GetId().GetNumber()}).Empty());
  EXPECT_NE(other.Hash(), otherBefore);
  ids = mbr->GetDiskIdentifiers({});
  EXPECT_NE(ids[other.disk->GetId().GetNumber()], "");
  EXPECT_NE(ids[other.disk->GetId().GetNumber()], ids[blank.disk->GetId().GetNumber()]);
  EXPECT_EQ(mbr->RenewDiskIdentifiers({0xFFFFFFu}).Code(), 0x100404u);
  ASSERT_TRUE(mbr->SetDiskIdentifier(other.disk->GetId(), "305419896").Empty());
  EXPECT_NE(TestSupport::ToolOutput({"sfdisk", "--dump", other.path}).find("label-id: 0x12345678"), std::string::npos);
  ASSERT_TRUE(mbr->SetDiskIdentifier(other.disk->GetId(), "12a").Empty());
  EXPECT_EQ(mbr->GetDiskIdentifiers({other.disk->GetId().GetNumber()})[other.disk->GetId().GetNumber()], "");
}

// A signature that does not reach the disk is not shown either: the table
// keeps the one the disk carries, and a later renewal may take the value.
TEST_F(MbrDriverImages, ASignatureWriteThatFailsLeavesTheOldSignature) {
  const std::string path = SfdiskImage("locked.img", "label: dos\nlabel-id: 0x11223344\nstart=2048, size=4096, type=83\n");
  Disk& d = AddImage(path, false);
  const std::string before = d.Hash();
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::Driver* mbr = MbrDriverOf(*director);
  ASSERT_NE(mbr, nullptr);
  const std::string old = std::to_string(0x11223344u);
  ASSERT_EQ(mbr->GetDiskIdentifiers({d.Id()})[d.Id()], old);

  EXPECT_TRUE(mbr->RenewDiskIdentifiers({d.Id()}).Failed()) << "the image is read-only";
  EXPECT_EQ(mbr->GetDiskIdentifiers({d.Id()})[d.Id()], old);
  EXPECT_TRUE(mbr->SetDiskIdentifier(d.disk->GetId(), "305419896").Failed());
  EXPECT_EQ(mbr->GetDiskIdentifiers({d.Id()})[d.Id()], old);
  EXPECT_TRUE(director->Store().Empty()) << "no table was left changed";
  EXPECT_EQ(d.Hash(), before);
}

// A whole-disk file system's boot sector reads as a table without entries:
// no table is stored over it (its boot code, and on exFAT its checksum,
// stay), nor is it given a signature. The same boot sector once it holds
// an entry is a table like any other.
TEST_F(MbrDriverImages, NoTableOrSignatureIsStoredOverAWholeDiskFileSystem) {
  const std::string exfatPath = ZeroImage("exfat.img", "64M");
  const std::string fatPath = ZeroImage("fat16.img", "64M");
  ASSERT_EQ(TestSupport::RunProgram({"mkfs.exfat", exfatPath}, "").status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkfs.fat", "-F", "16", "--invariant", fatPath}, "").status, 0);
  // Slot 0 of the FAT image: type 0x83 at [2048, 4096), where sfdisk reads it.
  std::vector<uint8_t> entry(16, 0);
  entry[Fdisk::Mbr::kEntryType] = 0x83;
  Common::PutLE32(&entry[Fdisk::Mbr::kEntryStart], 2048);
  Common::PutLE32(&entry[Fdisk::Mbr::kEntryCount], 2048);
  SchemeTests::WriteBytes(fatPath, 446, entry);
  Disk& exfat = AddImage(exfatPath);
  Disk& fat = AddImage(fatPath);
  const std::string exfatBefore = exfat.Hash();
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::Driver* mbr = MbrDriverOf(*director);
  ASSERT_NE(mbr, nullptr);
  ASSERT_EQ(mbr->GetDiskIdentifiers({exfat.Id()})[exfat.Id()], "") << "taken as a table with signature 0";
  EXPECT_TRUE(mbr->RenewDiskIdentifiers({exfat.Id(), fat.Id()}).Empty());
  EXPECT_EQ(exfat.Hash(), exfatBefore);
  EXPECT_EQ(mbr->GetDiskIdentifiers({fat.Id()})[fat.Id()], "");

  // A boot sector that already names a partition is a table; a bare one
  // takes no partition, already when the create is planned.
  for (Disk* d : {&fat, &exfat}) {
    const uint32_t space = IdAt(*director, *d, d == &exfat ? 1 : 4096, true);
    ASSERT_NE(space, 0u);
    Bag create = PrimaryRequest(space, 8192, 8192);
    const PS::PortionResult created = director->CreatePortion(create);
    if (d == &exfat) {
      EXPECT_EQ(created.error.Code(), Fdisk::Codes::kInvalidParameter);
      continue;
    }
    ASSERT_TRUE(created.error.Empty()) << created.error.Code();
  }
  EXPECT_TRUE(director->Store().Empty());
  EXPECT_EQ(exfat.Hash(), exfatBefore);
  const TestSupport::RunResult checked = TestSupport::RunProgram({"fsck.exfat", "-n", exfat.path}, "");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(Verify(fat), "");
  const std::vector<Row> rows = ToolRows(fat);
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[1].start, 8192u);
}

TEST_F(MbrDriverImages, RefusedRequestsAnswerTheirCodeAndLeaveTheTablesAsTheyWere) {
  Disk& d = Add("full.img", "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=83\n"
                            "start=6144, size=2048, type=83\nstart=8192, size=16384, type=5\n"
                            "start=10240, size=2048, type=83\nstart=14336, size=2048, type=83\n");
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  const std::vector<Row> before = EngineRows(*director, d);
  const std::string hash = d.Hash();

  // Every MBR slot stays taken: the logical partition cannot become primary.
  Bag primary = Request(IdAt(*director, d, 10240));
  (void)primary.Set(Fdisk::PS::DefaultKeys::kPrimaryFlag, true);
  EXPECT_EQ(director->ChangePortion(primary).Code(), 0x10840Au);
  EXPECT_EQ(EngineRows(*director, d), before);

  // An active flag on a logical partition changes nothing and is no error.
  Bag active = Request(IdAt(*director, d, 14336));
  (void)active.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
  EXPECT_TRUE(director->ChangePortion(active).Empty());
  EXPECT_EQ(EngineRows(*director, d), before);

  // A portion the driver does not have.
  const uint32_t mbrId = director->GetTopLayer().at(IdAt(*director, d, 2048)).GetDriverId();
  Bag unknown = Request(0xFFFFF0u);
  EXPECT_EQ(director->GetDriver(mbrId)->Create(unknown).error.Code(), 0x101C09u);
  EXPECT_EQ(director->GetDriver(mbrId)->Delete(unknown).error.Code(), 0x101C09u);
  EXPECT_EQ(EngineRows(*director, d), before);

  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(d.Hash(), hash);
}

// After each kind of request on one disk of three, put to the driver itself
// (the director's pass after a request would rebuild every disk), the layer
// the driver derived for that disk alone, ids kept by start, is the layer a
// rebuild of every disk gives.
TEST_F(MbrDriverImages, TheRebuildOfTheRequestsDiskEqualsARebuildOfEveryDisk) {
  const std::string script =
      "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=16384, type=5\n"
      "start=10240, size=2048, type=83\nstart=14336, size=2048, type=7\n";
  Disk& touched = Add("one.img", script);
  Disk& other = Add("two.img", script);
  (void)Add("three.img", "label: dos\nstart=2048, size=8192, type=c\n");
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::MbrDriver* driver = static_cast<PS::MbrDriver*>(MbrDriverOf(*director));
  ASSERT_NE(driver, nullptr);
  // The driver's layer with ids, driver ids and entry fields.
  const auto layerOf = [](const PS::Driver& d) {
    std::map<uint32_t, std::string> shown;
    for (const auto& entry : d.GetPortions()) {
      std::ostringstream line;
      line << "driver " << entry.second.GetDriverId() << (entry.second.IsFree() ? " free" : "");
      if (const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation()))
        line << " disk " << mbr->GetLowerLayerId() << " " << mbr->GetStart() << "+" << mbr->GetLength() << " type "
             << mbr->GetPartitionType() << " hidden " << mbr->GetHiddenMode() << " active " << mbr->IsActive()
             << " number " << mbr->GetTableWord(0);
      shown[entry.first] = line.str();
    }
    return shown;
  };
  const auto freeAt = [&](const Disk& d, uint64_t sector) {
    for (const auto& entry : driver->GetPortions()) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      if (mbr == nullptr || !entry.second.IsFree()) continue;
      if (mbr->GetExtents().begin()->GetDisk() != d.disk->GetId().GetNumber()) continue;
      if (mbr->GetStart() <= sector && sector < mbr->GetStart() + mbr->GetLength()) return entry.first;
    }
    ADD_FAILURE() << "no free portion at " << sector;
    return 0u;
  };
  uint32_t made = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> requests = {
      {"delete a logical", [&] {
         Bag bag = Request(IdAt(*director, touched, 10240));
         ASSERT_TRUE(driver->Delete(bag).error.Empty());
       }},
      {"create a primary", [&] {
         Bag bag = PrimaryRequest(freeAt(touched, 26624), 26624, 2048);
         const PS::PortionResult created = driver->Create(bag);
         ASSERT_TRUE(created.error.Empty()) << created.error.Code();
         made = created.portion.GetId().GetNumber();
       }},
      {"change type, active flag and hiding", [&] {
         Bag bag = Request(made);
         (void)bag.Set(Fdisk::PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
         (void)bag.Set(Fdisk::PS::DefaultKeys::kActiveFlag, true);
         (void)bag.Set(kHideVolume, true);
         ASSERT_TRUE(driver->Change(*director, bag).Empty());
       }},
      {"move and resize", [&] {
         Bag bag = Request(made);
         (void)bag.Set(kStart, uint64_t(28672));
         (void)bag.Set(kSize, uint64_t(1024));
         ASSERT_TRUE(driver->Change(*director, bag).Empty());
       }},
      {"delete a primary", [&] {
         Bag bag = Request(IdAt(*director, touched, 2048));
         ASSERT_TRUE(driver->Delete(bag).error.Empty());
       }},
      {"delete on another disk", [&] {
         Bag bag = Request(IdAt(*director, other, 14336));
         ASSERT_TRUE(driver->Delete(bag).error.Empty());
       }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.first);
    request.second();
    const std::map<uint32_t, std::string> derived = layerOf(*driver);
    driver->RebuildPortions();
    EXPECT_EQ(derived, layerOf(*driver));
  }
  EXPECT_NE(made, 0u);
}

}  // namespace

namespace {

using Fdisk::Mbr::Partitions;

// Table-set edits over sfdisk images, checked by sfdisk after Flush.
class MbrChainEdits : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  MbrChainEdits() : ImageRig("corvane-mbr-chain") {}

  std::string Image(const std::string& script) { return SfdiskImage("t" + std::to_string(++count_) + ".img", script); }
  static void Flush(MbrTest::LoadedSet& loaded) { ASSERT_TRUE(loaded.set.Flush().Empty()); }
  static std::string Verify(const std::string& path) { return SchemeTests::SfdiskVerify(path); }
  static uint32_t Code(const std::function<void()>& call) {
    try {
      call();
    } catch (const Common::Error& error) {
      return error.Code();
    }
    return 0;
  }
  static WiseObject<Fdisk::PSAlignerFactory> MiB() {
    return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  }

  int count_ = 0;
};

const char kThreeLogicals[] =
    "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=20480, type=5\n"
    "start=6144, size=2048, type=83\nstart=10240, size=2048, type=83\nstart=14336, size=2048, type=83\n";

TEST_F(MbrChainEdits, DeletingLogicalPartitionsRepairsTheChain) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<uint64_t> deleted;
    std::vector<Row> rows;  // what sfdisk lists afterwards (extended rows by start/end only)
  };
  const std::string one = "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=8192, type=5\n"
                          "start=6144, size=2048, type=83\n";
  const std::vector<Case> cases = {
      {"only logical: the extended partition goes too", one, {6144}, {Row{1, 2048, 2048, 0x83, false}}},
      {"first logical: the second EBR becomes the extended partition", kThreeLogicals, {6144}, {}},
      {"last logical: the extended partition ends with the one before", kThreeLogicals, {14336}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Image(c.script);
    const std::vector<Row> before = MbrTest::SfdiskRows(path);
    MbrTest::LoadedSet loaded(path, 512, true);
    ASSERT_TRUE(loaded.set.Load().Empty());
    for (uint64_t start : c.deleted) loaded.set.DeleteEntry(start);
    Flush(loaded);
    EXPECT_EQ(Verify(path), "");
    const std::vector<Row> after = MbrTest::SfdiskRows(path);
    if (!c.rows.empty()) {
      EXPECT_EQ(after, c.rows);
      continue;
    }
    // Every logical partition but the deleted one is still there, and the
    // extended partition spans exactly the rest of the chain.
    std::vector<Row> logical;
    uint64_t extStart = 0, extEnd = 0;
    for (const Row& r : after) {
      if (IsExtended(r.type)) {
        extStart = r.start;
        extEnd = r.start + r.size;
      } else if (r.number >= 5) {
        logical.push_back(r);
      }
    }
    ASSERT_EQ(logical.size(), 2u);
    for (const Row& r : logical) EXPECT_NE(r.start, c.deleted[0]);
    EXPECT_LT(extStart, logical.front().start);
    EXPECT_GT(extStart, c.deleted[0] == 6144 ? 8191u : 4095u);
    EXPECT_EQ(extEnd, logical.back().start + logical.back().size);
  }
}

TEST_F(MbrChainEdits, AttributeEditsAndTheirRefusals) {
  const std::string path = Image(std::string(kThreeLogicals) + "start=24576, size=2048, type=7, bootable\n");
  MbrTest::LoadedSet loaded(path, 512, true);
  ASSERT_TRUE(loaded.set.Load().Empty());
  Partitions& set = loaded.set;
  // A logical partition cannot be active; a primary one takes the flag from
  // the one that had it.
  EXPECT_FALSE(set.SetActive(6144, true).first);
  EXPECT_TRUE(set.SetActive(2048, true).first);
  EXPECT_FALSE(set.SetActive(2048, true).first);
  EXPECT_TRUE(set.SetType(14336, 0x07));
  EXPECT_EQ(set.SetHiddenMode(14336, Fdisk::Mbr::HiddenMode::kNormal).second.GetRaw()[Fdisk::Mbr::kEntryType], 0x17);
  EXPECT_FALSE(set.SetHiddenMode(14336, Fdisk::Mbr::HiddenMode::kNormal).first);
  // No partition there; a taken slot, the entry's own slot.
  EXPECT_EQ(Code([&] { set.SetType(7777, 0x07); }), 0x108408u);
  EXPECT_EQ(Code([&] { set.DeleteEntry(7777); }), 0x108408u);
  EXPECT_EQ(set.MoveToSlot(7777, 3).Code(), 0x108408u);
  EXPECT_EQ(set.MoveToSlot(2048, 0).Code(), 0x10840Au);
  EXPECT_EQ(set.MoveToSlot(2048, 1).Code(), 0x10840Au);
  EXPECT_TRUE(set.MoveToSlot(2048, 3).Empty());
  Flush(loaded);
  EXPECT_EQ(Verify(path), "");
  const std::vector<Row> rows = MbrTest::SfdiskRows(path);
  const std::vector<Row> expected = {Row{2, 4096, 20480, 0x05, false}, Row{3, 24576, 2048, 0x07, false},
                                     Row{4, 2048, 2048, 0x83, true},   Row{5, 6144, 2048, 0x83, false},
                                     Row{6, 10240, 2048, 0x83, false}, Row{7, 14336, 2048, 0x17, false}};
  EXPECT_EQ(rows, expected);
}

TEST_F(MbrChainEdits, ConvertingALogicalPartitionToPrimaryAndBack) {
  const std::string path = Image(kThreeLogicals);
  MbrTest::LoadedSet loaded(path, 512, true);
  ASSERT_TRUE(loaded.set.Load().Empty());
  // keep = 0: the primary partition takes over the EBR sector and the gap.
  uint64_t ebr = 0;
  for (const Fdisk::Mbr::Entry& e : loaded.set.Entries())
    if (e.IsLink() && e.IsInMbr()) ebr = e.GetStart();
  const auto converted = loaded.set.SetPrimary(6144, true, 0, MiB());
  EXPECT_TRUE(converted.first);
  EXPECT_TRUE(converted.second.IsInMbr());
  EXPECT_EQ(converted.second.GetStart(), ebr);
  EXPECT_EQ(converted.second.GetEnd(), 8192u);
  // Already primary: nothing to do.
  EXPECT_FALSE(loaded.set.SetPrimary(2048, true, 0, MiB()).first);
  Flush(loaded);
  EXPECT_EQ(Verify(path), "");
  const std::vector<Row> rows = MbrTest::SfdiskRows(path);
  size_t logical = 0;
  for (const Row& r : rows) logical += r.number >= 5 ? 1 : 0;
  EXPECT_EQ(logical, 2u);
}

TEST_F(MbrChainEdits, DetectedPolicyFollowsTheFirstAlignedPartitionAndIsCancelledByAStrayOne) {
  {
    const std::string path = Image("label: dos\nstart=2048, size=4096, type=83\n");
    MbrTest::LoadedSet loaded(path, 512);
    ASSERT_TRUE(loaded.set.Load().Empty());
    EXPECT_TRUE(loaded.set.GetPresetAligner());
  }
  {
    // A second partition a few sectors off every boundary.
    const std::string path = Image("label: dos\nstart=2048, size=4096, type=83\nstart=8197, size=1001, type=83\n");
    MbrTest::LoadedSet loaded(path, 512);
    ASSERT_TRUE(loaded.set.Load().Empty());
    EXPECT_FALSE(loaded.set.GetPresetAligner());
  }
}

}  // namespace
