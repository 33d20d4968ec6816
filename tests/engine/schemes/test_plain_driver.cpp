// The table-driver base: matching and merging portion maps, the free portion
// of a range, the write-back caches and Store; beside it the unaligned
// aligner factory, the drivers' default tables and the GPT type table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/plain_none_aligner_factory.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_driver_kinds.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Fdisk;

// A plain location on a given device.
class DeviceLocation : public PS::PlainLocation {
 public:
  // The start, length and lower-layer id go to the base class; the device is what this class adds.
  DeviceLocation(uint64_t start, uint64_t length, uint32_t lower, const WeakObject<SimpleDisk>& disk)
      : PS::PlainLocation(start, length, lower), disk_(disk) {}
  // The clone is given `disk_` as well; without this a copied portion would no longer know its
  // device.
  std::unique_ptr<Location> Clone() const override {
    return std::unique_ptr<Location>(new DeviceLocation(GetStart(), GetLength(), GetLowerLayerId(), disk_));
  }
  WeakObject<SimpleDisk> GetDisk() const override { return disk_; }

 private:
  // The reference is weak, so a location in a portion map does not keep the disk alive.
  WeakObject<SimpleDisk> disk_;
};

PS::Portion MakePortion(uint32_t id, uint64_t start, uint64_t length, uint32_t lower, bool free,
                        const WeakObject<SimpleDisk>& disk = WeakObject<SimpleDisk>()) {
  // The 7 is the owning driver's id, the same for all portions made here, and the third argument
  // is 1 for a free portion. A test that needs another owner builds its portions itself.
  return PS::Portion(InternalID(id), 7, free ? 1u : 0u,
                     std::unique_ptr<PS::Portion::Location>(new DeviceLocation(start, length, lower, disk)));
}

// A minimal concrete driver for testing the base class. The using declarations open base methods
// to direct calls, the scheme operations are stubs that change nothing, and the accessors at the
// end let a test fill the portion maps by hand.
class TableDriver : public PS::PlainDriver {
 public:
  TableDriver() = default;
  void Accept(PS::DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PS::DriverVisitor& visitor) const override { visitor.Visit(*this); }

  using PlainDriver::FindFreePortionInRange;
  using PlainDriver::KeepStoredIds;
  using PlainDriver::MoveKey;
  using PlainDriver::MergeLowerLayer;
  using PlainDriver::SetChanged;
  using PlainDriver::SnapshotPortions;

  std::unique_ptr<PS::Driver> Clone() const override { return std::unique_ptr<PS::Driver>(new TableDriver(*this)); }
  // The incoming maps are ignored, so the current portions are just what the test put there.
  const PS::PortionMap& ProcessDisks(const PS::PortionMap&, const PS::PortionMap&, bool) override {
    return CurrentPortions();
  }
  Common::Error CreateScheme(PS::DirectorImpl&, const PS::PortionMap&, const PS::PortionMap&, const PS::PortionMap&,
                             NamedVars::VarContainer&) override {
    return {};
  }
  Common::Error RemoveScheme(PS::DirectorImpl&, const PS::PortionMap&, const PS::PortionMap&, const PS::PortionMap&,
                             NamedVars::VarContainer&) override {
    return {};
  }
  // Reports success with a placeholder portion; no entry is added to the current map.
  PS::PortionResult Create(NamedVars::VarContainer&) override { return {{}, PS::Portion(1u)}; }
  PS::DeleteResult Delete(NamedVars::VarContainer&) override { return {}; }
  Common::Error Change(PS::DirectorImpl&, NamedVars::VarContainer&) override { return {}; }
  // Forwards to the base class, whose flushing of the caches is what the store test examines.
  Common::Error Store() override { return PlainDriver::Store(); }

  // These accessors bypass the driver's own bookkeeping. Whoever adds an entry must use the
  // portion's own id as its key, as the tests here do.
  PS::PortionMap& Current() { return MutableCurrentPortions(); }
  PS::PortionMap& Stored() { return MutableStoredPortions(); }
  PS::PortionMap& Lower() { return MutableLowerPortions(); }
};

TEST(PlainDriver, MatchesEqualPortionsById) {
  PS::PortionMap a, b;
  a.emplace(1, MakePortion(1, 0, 100, 9, false));
  a.emplace(2, MakePortion(2, 100, 100, 9, true));
  a.emplace(3, MakePortion(3, 300, 100, 9, false));
  b.emplace(1, MakePortion(1, 0, 100, 9, false));
  b.emplace(5, MakePortion(5, 100, 100, 9, true));
  b.emplace(6, MakePortion(6, 300, 100, 9, true));  // free flag differs
  // The result maps an id in the first map to the id of the equal portion in the second. Portion 3
  // has no partner, since 6 differs in the free flag.
  const auto all = PS::PlainDriver::MatchPortions(a, b, false);
  EXPECT_EQ(all, (PS::Driver::PortionIdMap{{1, 1}, {2, 5}}));
  // With the last argument true, pairs that kept their id are left out: {1, 1} goes and {2, 5}
  // stays.
  const auto moved = PS::PlainDriver::MatchPortions(a, b, true);
  EXPECT_EQ(moved, (PS::Driver::PortionIdMap{{2, 5}}));
}

// Each portion of the second map takes the first equal one of the first
// map in id order, whether that one is a table entry of the same range or a
// location of another kind (the placeholder equals every location).
TEST(PlainDriver, MatchingTakesTheFirstEqualPortionInIdOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, PS::Portion>> a;
    PS::Driver::PortionIdMap expected;
  };
  const PS::Portion wanted = MakePortion(40, 100, 100, 9, true);
  // The first row lists id 8 before id 3, so the expected 3 shows that the order of ids decides
  // and not the order of insertion. The last row differs once in length, 101 against 100, and once
  // in the free flag, so both take part in the comparison.
  const Case cases[] = {
      {"two equal entries: the lower id", {{8, MakePortion(8, 100, 100, 9, true)}, {3, MakePortion(3, 100, 100, 9, true)}},
       {{3, 40}}},
      {"same range on another table: not equal", {{2, MakePortion(2, 100, 100, 5, true)}, {6, MakePortion(6, 100, 100, 9, true)}},
       {{6, 40}}},
      {"a placeholder before the entry", {{1, PS::Portion(1u)}, {6, MakePortion(6, 100, 100, 9, true)}}, {{1, 40}}},
      {"a placeholder after the entry", {{9, PS::Portion(1u)}, {6, MakePortion(6, 100, 100, 9, true)}}, {{6, 40}}},
      {"nothing equal", {{6, MakePortion(6, 100, 101, 9, true)}, {7, MakePortion(7, 100, 100, 9, false)}}, {}},
  };
  for (const Case& c : cases) {
    PS::PortionMap a, b;
    for (const auto& entry : c.a) a.emplace(entry.first, entry.second);
    // The wanted portion is the same in all rows, which is why the value in each expected pair is
    // 40.
    b.emplace(40, wanted);
    EXPECT_EQ(PS::PlainDriver::MatchPortions(a, b, false), c.expected) << c.name;
  }
}

TEST(PlainDriver, ARebuiltPortionGetsItsStoredIdBackUnlessAnotherPortionHoldsIt) {
  TableDriver driver;
  // KeepStoredIds renames just the portions that belong to the driver, so the test's portions must
  // carry its real id and not the fixed one of MakePortion.
  const uint32_t self = driver.GetId().GetNumber();
  const auto owned = [](uint32_t id, uint64_t start, bool free, uint32_t driverId) {
    return PS::Portion(InternalID(id), driverId, free ? 1u : 0u,
                       std::unique_ptr<PS::Portion::Location>(new DeviceLocation(start, 100, 9, {})));
  };
  const auto own = [&](uint32_t id, uint64_t start, bool free) { return owned(id, start, free, self); };
  driver.Stored().emplace(1, own(1, 0, false));
  driver.Stored().emplace(2, own(2, 100, true));
  driver.Stored().emplace(3, own(3, 200, false));
  driver.Stored().emplace(4, own(4, 300, false));
  // 0 and 100 re-made under new ids; 300 by another driver; a new portion
  // at 200 holds id 3 while the old one from 200 came back as 9.
  driver.Current().emplace(5, own(5, 0, false));
  driver.Current().emplace(6, own(6, 100, true));
  driver.Current().emplace(3, own(3, 250, false));
  driver.Current().emplace(9, own(9, 200, false));
  driver.Current().emplace(8, owned(8, 300, false, self + 1));

  // Records the callback's arguments, the stored id first and then the id being given up, so that
  // a caller can rename its own tables in step.
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  const auto pairs = driver.KeepStoredIds([&](uint32_t stored, uint32_t now) { moves.emplace_back(stored, now); });
  // The returned pairs cover all four matches, even those that were not renamed. The callback ran
  // for just two: id 3 is held by the portion at 250, and portion 8 belongs to another driver.
  EXPECT_EQ(pairs, (PS::Driver::PortionIdMap{{1, 5}, {2, 6}, {3, 9}, {4, 8}}));
  EXPECT_EQ(moves, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}, {2, 6}}));
  std::map<uint32_t, uint64_t> starts;
  for (const auto& entry : driver.Current()) {
    // A rename has to change the map key and the id inside the portion together; this catches one
    // changed without the other.
    EXPECT_EQ(entry.second.GetId().GetNumber(), entry.first);
    starts[entry.first] = entry.second.GetLocation().GetRelativeStart();
  }
  // 5 and 6 became 1 and 2, while 9 and 8 kept their new ids.
  EXPECT_EQ(starts, (std::map<uint32_t, uint64_t>{{1, 0}, {2, 100}, {3, 250}, {8, 300}, {9, 200}}));
  EXPECT_TRUE(driver.Current().at(2).IsFree());

  std::map<uint32_t, std::string> tables{{6, "six"}, {7, "seven"}, {4, "four"}};
  // The arguments are the old key and then the new one. A move takes place only if the old key
  // exists and the new one is vacant, so no entry is overwritten.
  TableDriver::MoveKey(tables, 6, 2);
  TableDriver::MoveKey(tables, 7, 4);  // 4 is held: stays
  TableDriver::MoveKey(tables, 5, 1);  // nothing under 5
  EXPECT_EQ(tables, (std::map<uint32_t, std::string>{{2, "six"}, {4, "four"}, {7, "seven"}}));
}

TEST(PlainDriver, MergingKeepsUnchangedObjectsAndFollowsTheNewLayer) {
  TableDriver driver;
  PS::PortionMap first;
  first.emplace(10, MakePortion(10, 0, 1000, 0, false));
  first.emplace(11, MakePortion(11, 0, 2000, 0, false));
  // The second argument says whether disks absent from the new layer are dropped. The driver
  // starts with no lower disks, so both come in.
  driver.MergeLowerLayer(first, true);
  // The address serves as identity: if it is unchanged after a merge, the object was kept and not
  // replaced by an equal one.
  const PS::Portion::Location* kept = &driver.Lower().at(10).GetLocation();

  // Disk 11 replaced by another at the same id, a new disk 12.
  PS::PortionMap second;
  second.emplace(10, MakePortion(10, 0, 1000, 0, false));
  second.emplace(11, MakePortion(11, 0, 3000, 0, false));
  second.emplace(12, MakePortion(12, 0, 4000, 0, false));
  driver.MergeLowerLayer(second, true);
  ASSERT_EQ(driver.Lower().size(), 3u);
  // Disk 10 is equal in both layers, so its object stays, along with whatever is attached to it.
  // Disk 11 has a new length under the same id and is replaced.
  EXPECT_EQ(&driver.Lower().at(10).GetLocation(), kept);
  EXPECT_EQ(driver.Lower().at(11).GetLocation().GetSize(), 3000u);

  // Without dropping, only new disks come in.
  PS::PortionMap third;
  third.emplace(13, MakePortion(13, 0, 5000, 0, false));
  driver.MergeLowerLayer(third, false);
  // 10, 11 and 12 stay although the third map lacks them, and 13 is added.
  EXPECT_EQ(driver.Lower().size(), 4u);
  EXPECT_EQ(&driver.Lower().at(10).GetLocation(), kept);

  // Dropping with the same disk under a new id keeps only the new id.
  PS::PortionMap fourth;
  // Same range as disk 10 but another id. An equal disk under the old id must not survive beside
  // it, or one disk would be listed twice.
  fourth.emplace(20, MakePortion(20, 0, 1000, 0, false));
  driver.MergeLowerLayer(fourth, true);
  ASSERT_EQ(driver.Lower().size(), 1u);
  EXPECT_EQ(driver.Lower().count(20), 1u);
}

TEST(PlainDriver, FindsTheOneFreePortionMeetingARange) {
  TableDriver driver;
  driver.Current().emplace(1, MakePortion(1, 0, 2048, 9, true));
  driver.Current().emplace(2, MakePortion(2, 2048, 4096, 9, false));
  driver.Current().emplace(3, MakePortion(3, 6144, 1000, 9, true));
  // Covers the same range as portion 3 but on lower disk 8. The search on disk 9 must pass over
  // it, or this used portion would count as an inconsistency.
  driver.Current().emplace(4, MakePortion(4, 6144, 1000, 8, false));
  EXPECT_EQ(driver.FindFreePortionInRange(9, 6144, 500), 3u);
  // The range need not start at the portion's start: 100 to 110 lies inside 0 to 2048.
  EXPECT_EQ(driver.FindFreePortionInRange(9, 100, 10), 1u);
  // The last portion on disk 9 ends at 7144, so nothing meets 9000. The answer 0 means that no
  // portion was found and is not an error.
  EXPECT_EQ(driver.FindFreePortionInRange(9, 9000, 10), 0u);
  EXPECT_EQ(driver.FindFreePortionInRange(7, 100, 10), 0u);
  // A used portion inside the range is an inconsistent layout.
  EXPECT_EQ(TestSupport::CodeOf([&] { driver.FindFreePortionInRange(9, 2048, 10); }), Codes::kInternalError);
}

TEST(PlainDriver, StoreFlushesTheCachesAndResetForgets) {
  TestSupport::TempDir dir("corvane-plain");
  const std::string image = dir / "disk.img";
  // 1 MiB is 2048 sectors of 512 bytes, the length given to the lower portion below.
  MbrTest::MakeZeroImage(image, 1024 * 1024);
  // `disk` owns the object; the raw pointer is kept for the request log and the injected failure.
  auto* file = new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512));
  const WiseObject<SimpleDisk> disk(file);

  TableDriver driver;
  driver.SetChanged(true);
  // With no caches to flush, Store still succeeds and clears the changed mark.
  EXPECT_TRUE(driver.Store().Empty());
  EXPECT_FALSE(driver.IsModified());

  PS::PortionMap lower;
  lower.emplace(10, MakePortion(10, 0, 2048, 0, false, WeakObject<SimpleDisk>(disk)));
  driver.MergeLowerLayer(lower, true);
  // The portion must be decorated before a sector can be cached on it; the plain portion further
  // down shows the error otherwise.
  PS::PlainDriver::DecoratePortion(driver.Lower().at(10));
  PS::PlainDriver::DecoratePortion(driver.Lower().at(10));  // once is enough
  std::string sector(512, 'x');
  PS::PlainDriver::WriteCachedSector(driver.Lower().at(10), 5, sector.data());
  // Caching must not write to the disk. A read is allowed here, so the check is that the last
  // request, if there is one, is not a write.
  EXPECT_TRUE(file->Requests().empty() || file->Requests().back().op != DiskOp::Write);
  // If this merge replaced the portion with the equal plain one, the cached sector would be lost
  // before it was written.
  driver.MergeLowerLayer(lower, true);  // the decorated object stays with its cache

  // A failed write keeps the sector cached and the driver changed: the
  // next Store writes it rather than answering success without writing.
  file->FailSector(5, 1);
  // Store is expected to clear this mark only when the write succeeds, so it has to be set before
  // the failing attempt.
  driver.SetChanged(true);
  const Common::Error failed = driver.Store();
  EXPECT_EQ(failed.Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  EXPECT_TRUE(driver.IsModified());

  // The injected failure was good for one hit, so this second attempt reaches the image with the
  // sector kept from the first.
  EXPECT_TRUE(driver.Store().Empty());
  EXPECT_FALSE(driver.IsModified());
  std::ifstream in(image, std::ios::binary);
  // The portion starts at sector 0, so its sector 5 is also the disk's sector 5, at byte 2560.
  in.seekg(5 * 512);
  std::string back(512, '\0');
  in.read(&back[0], 512);
  EXPECT_EQ(back, sector);

  PS::PortionMap plainOnly;
  plainOnly.emplace(1, MakePortion(1, 0, 10, 0, false));
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::PlainDriver::WriteCachedSector(plainOnly.at(1), 0, sector.data()); }),
            0x100C06u);
  driver.Current().emplace(1, MakePortion(1, 0, 10, 0, false));
  // Copies the current portions to the stored ones, which gives the checks after Reset something
  // to tell the two maps apart by.
  driver.SnapshotPortions();
  EXPECT_TRUE(driver.Reset().Empty());
  EXPECT_TRUE(driver.Current().empty());
  EXPECT_TRUE(driver.Lower().empty());
  // Reset empties the current and the lower map, while the stored snapshot keeps its one portion.
  EXPECT_EQ(static_cast<const TableDriver&>(driver).StoredPortions().size(), 1u);
  EXPECT_EQ(TestSupport::CodeOf([&] {
              PS::DirectorImpl director;
              NamedVars::VarContainer bag;
              // The base class has no conversion of its own and reports that as an error; the test
              // driver does not override it.
              driver.ConvertPortion(director, bag);
            }),
            Codes::kNotImplemented);
}

// A disk with geometry and no image behind it. That is enough for the aligner factories, which
// need the sector size but read no data.
class SectorDisk : public SimpleDisk {
 public:
  explicit SectorDisk(uint32_t size) { SetGeometry(size, 100000, Locus{63, 254, 10}); }
};

TEST(NoneAlignerFactory, LeavesStartsAndKeepsTheMiBStep) {
  const SectorDisk disk512(512), disk4k(4096);
  // The braces matter: with round brackets this line would declare a function and not an object.
  const NoneAlignerFactory bare{WiseObject<PSAlignerFactory>()};
  const WiseObject<PSAligner> aligner = bare.CreateAligner(PS::Type::kMbr, disk512, WiseObject<PSAligner>());
  ASSERT_TRUE(aligner);
  const auto* none = dynamic_cast<const NoneAligner*>(aligner.get());
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->GetInner());
  for (const SectorDisk* disk : {&disk512, &disk4k}) {
    const auto size = bare.CreateSizeAligner(*disk);
    const auto* step = dynamic_cast<const SizeAligner*>(size.get());
    ASSERT_NE(step, nullptr);
    // Both units come to 1 MiB: 2048 × 512 and 256 × 4096 are each 1048576 bytes.
    EXPECT_EQ(step->GetUnit(), disk->GetSectorSize() == 512 ? 2048u : 256u);
    EXPECT_EQ(dynamic_cast<const SizeAligner*>(bare.CreateLbaAligner(*disk).get())->GetUnit(), step->GetUnit());
  }
  const NoneAlignerFactory wrapped{WiseObject<PSAlignerFactory>(new VistaAlignerFactory(kStandardVistaAlignmentTable))};
  const WiseObject<PSAligner> preset(new SizeAligner(8));
  const WiseObject<PSAligner> made = wrapped.CreateAligner(PS::Type::kMbr, disk512, preset);
  const auto* over = dynamic_cast<const NoneAligner*>(made.get());
  ASSERT_NE(over, nullptr);
  // The preset aligner passed to the call becomes the inner one, as the very same object, even
  // though this factory wraps another factory.
  EXPECT_EQ(over->GetInner().get(), preset.get());
  PSAligner::Range range(63, 1063);
  over->AlignInPlace(PSAligner::Range(0, 100000), range);
  // 63 is not a multiple of the inner aligner's unit of 8, so an unchanged start shows that the
  // inner aligner was not applied to it.
  EXPECT_EQ(range.begin, 63u);
}

TEST(DefaultParameters, AreFilledOnceWithTheirDefaults) {
  const NamedVars::VarContainer& mbr = PS::MbrDefaultParameters();
  // The same address twice means one shared container, so a change made to it would be seen by all
  // its users.
  EXPECT_EQ(&mbr, &PS::MbrDefaultParameters());
  // The seven keys read below make up the whole set; a new default needs this count changed as
  // well.
  EXPECT_EQ(mbr.Size(), 7u);
  EXPECT_EQ(mbr.Get(PS::DefaultKeys::kType).value, 7u);
  EXPECT_FALSE(mbr.Get(PS::DefaultKeys::kPrimaryFlag));
  EXPECT_EQ(mbr.Get(PS::DefaultKeys::kHiddenFlag), Mbr::HiddenMode::kNone);
  EXPECT_TRUE(mbr.Get(PS::DefaultKeys::kBeginAligned));
  EXPECT_TRUE(mbr.Get(PS::DefaultKeys::kAlign));
  EXPECT_EQ(mbr.Get(PS::DefaultKeys::kSlotIndex), -1);
  EXPECT_FALSE(mbr.Get(PS::DefaultKeys::kActiveFlag));
  // The container is handed out as const, but the variables in it must not be marked read-only
  // themselves.
  for (const auto& var : mbr) EXPECT_FALSE(var.second.GetVar().IsReadOnly()) << var.first;

  const NamedVars::VarContainer& gpt = PS::GptDefaultParameters();
  // This is the well-known type GUID of a Microsoft basic data partition.
  EXPECT_EQ(gpt.Get(PS::DefaultKeys::kPartitionType).ToString(), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_TRUE(gpt.Get(PS::DefaultKeys::kFriendlyName).empty());
  EXPECT_TRUE(gpt.Get(PS::DefaultKeys::kCreateMsReserved));

  const NamedVars::VarContainer& ldm = PS::LdmDefaultParameters();
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kSize), 0u);
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kAutoStrategy).value, 4u);
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kVolumeType), LdmVolType::kSpanned);
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kNumberOfMirrors).value, 1u);
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kStripeSize).value, 128u);
  EXPECT_EQ(ldm.Get(PS::DefaultKeys::kType).value, 7u);
  EXPECT_TRUE(ldm.Get(PS::DefaultKeys::kOpRequest).empty());
}

TEST(GptTypeGuids, OneTableWithItsTests) {
  const auto& table = Gpt::PartitionTypeGuids();
  EXPECT_EQ(table.size(), 57u);
  for (uint32_t row = 0; row < 57; ++row) {
    // Rows 2 and 3 hold the default-constructed GUID, so they are left out of the comparison with
    // the text.
    if (row == 2 || row == 3) {
      EXPECT_EQ(table[row], Gpt::TypeGuid()) << row;
      continue;
    }
    // Each row reads back as its text, whatever the case of the text.
    std::string text = Gpt::PartitionTypeText(row);
    // The text is raised to upper case because ToString answers in upper case. The cast to
    // unsigned char is needed since toupper is undefined for negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(table[row].ToString(), text) << row;
  }
  // Two rows share one GUID, so a search by GUID cannot tell them apart and a row number is not
  // implied by the type.
  EXPECT_EQ(table[20], table[38]);
  EXPECT_EQ(Gpt::NullGuid(), Gpt::TypeUnused());
  EXPECT_EQ(Gpt::TypeEfiSystem().ToString(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(Gpt::TypeLinuxLvm().ToString(), "E6D6D379-F507-44C2-A23C-238F2A3DF928");
  EXPECT_FALSE(Gpt::IsNotDataType(table[20]));
  EXPECT_FALSE(Gpt::IsNotDataType(table[38]));
  EXPECT_FALSE(Gpt::IsNotDataType(Gpt::TypeBasicData()));
  EXPECT_FALSE(Gpt::IsNotDataType(table[47]));
  EXPECT_TRUE(Gpt::IsNotDataType(Gpt::TypeEfiSystem()));
  EXPECT_TRUE(Gpt::IsNotDataType(Gpt::TypeMsReserved()));
  // The null GUID marks an unused entry, and it too counts as not being data.
  EXPECT_TRUE(Gpt::IsNotDataType(Gpt::NullGuid()));
  EXPECT_TRUE(Gpt::IsReservedOrLdmType(Gpt::TypeMsReserved()));
  EXPECT_TRUE(Gpt::IsReservedOrLdmType(Gpt::TypeLdmData()));
  EXPECT_FALSE(Gpt::IsReservedOrLdmType(Gpt::TypeBasicData()));
  // The required flag is the lowest bit: the value 1 has it set, the value 2 does not.
  EXPECT_TRUE(Gpt::Attributes(1).IsRequired());
  EXPECT_FALSE(Gpt::Attributes(2).IsRequired());
  Gpt::TypeGuid lower;
  // Parsing accepts lower-case digits, and the result equals the table row because the comparison
  // is of the GUID's value and not of its text.
  ASSERT_TRUE(Gpt::TypeGuid::FromString(lower, "37affc90-ef7d-4e96-91c3-2d7ae055b174"));
  EXPECT_EQ(lower, table[47]);
}

}  // namespace
