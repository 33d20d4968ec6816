// The create and delete requests of the dynamic-disk driver over generated
// images: a virtual copy changes memory only, refusals leave every byte, a
// failing store still answers success, and power cuts over the store of
// each request leave the old or the new group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/ldm/ldm_driver_rig.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Fdisk::InternalID;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;

// Each call makes a new factory. The refusal test also builds its free-space probe from this
// policy, so the sizes it measures follow the same alignment as the bags it sends.
Fdisk::AlignmentKeys::FactoryRef Policy() {
  return Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory());
}

// Builds a complete create request; the refusal cases then overwrite or erase one key of it. A
// portion of 0 leaves the portion key out altogether instead of storing a zero id.
NV::VarContainer CreateBag(uint32_t portion, LdmVolType kind, uint64_t size) {
  NV::VarContainer bag;
  if (portion != 0) bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(portion));
  bag.Set(Fdisk::LdmKeys::VolumeType, kind);
  bag.Set(Fdisk::OperationKeys::Size, size);
  bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory, Policy());
  return bag;
}

// Disks that are not present are skipped, so an index here need not match an index in s.disks. The
// result is only good for comparing two calls over the same scenario.
std::vector<std::string> Digests(const LdmTest::Scenario& s) {
  std::vector<std::string> out;
  for (const auto& d : s.disks)
    if (d.present) out.push_back(LdmRig::Sha256(LdmRig::FileBytes(d.image)));
  return out;
}

// Counts portions that are in use and whose location is an LdmLocation. The cast gives null for
// any other kind of location, so ordinary partitions on the same disks do not count as volumes.
size_t VolumeCount(const PS::LdmDriver& driver) {
  size_t n = 0;
  for (const auto& p : driver.GetPortions())
    n += !p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation()) != nullptr;
  return n;
}

// The images are generated once for the whole suite and their bytes kept in memory. Each test gets
// them written back first, so no test depends on what an earlier one stored.
class LdmVolumeRequestImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ldm-volume-requests");
    for (LdmTest::Scenario s : LdmTest::AllScenarios()) {
      // If no scenario carries this name, scenario_ stays null and the assertion in SetUp stops
      // every test before its body runs.
      if (s.name != "mbr512") continue;
      LdmTest::Generate(s, dir_->Path());
      // The copy is taken after Generate, so whatever generation fills in, such as the image
      // paths, comes along; s itself ends with this pass of the loop.
      scenario_ = new LdmTest::Scenario(s);
      // One entry for every disk, present or not, because SetUp pairs original_[i] with disks[i].
      // A filter here would shift the pairs.
      for (const auto& d : s.disks) original_.push_back(LdmRig::FileBytes(d.image));
    }
  }
  static void TearDownTestSuite() {
    delete scenario_;
    delete dir_;
    original_.clear();
  }
  void SetUp() override {
    ASSERT_NE(scenario_, nullptr);
    for (size_t i = 0; i < original_.size(); ++i) LdmRig::PutFile(scenario_->disks[i].image, original_[i]);
  }
  // Static because SetUpTestSuite runs before any fixture object exists, while gtest makes a new
  // object for each test.
  static TestSupport::TempDir* dir_;
  static LdmTest::Scenario* scenario_;
  static std::vector<std::string> original_;
};
TestSupport::TempDir* LdmVolumeRequestImages::dir_ = nullptr;
LdmTest::Scenario* LdmVolumeRequestImages::scenario_ = nullptr;
std::vector<std::string> LdmVolumeRequestImages::original_;

// Each kind goes through a full round on the clone: create, look up, delete. Because a round ends
// with the volume count it began with, the same baseline serves all three kinds.
TEST_F(LdmVolumeRequestImages, AVirtualCopyCreatesAndDeletesInMemoryAndWritesNothing) {
  const std::vector<std::string> before = Digests(*scenario_);
  LdmRig::DriverOverImages rig(*scenario_);
  const std::unique_ptr<PS::Driver> clone = rig.driver->Clone();
  // Clone returns the base type. The reference borrows from clone, which keeps ownership and has
  // to outlive it.
  auto& copy = static_cast<PS::LdmDriver&>(*clone);
  const size_t volumes = VolumeCount(copy);
  for (LdmVolType kind : {LdmVolType::kRaid5, LdmVolType::kMirror, LdmVolType::kSpanned}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The free portion is looked up again in every round, since the delete at the end of the
    // previous one hands back a replacement portion whose id need not be the old one.
    NV::VarContainer bag = CreateBag(rig.FreePortion(copy), kind, 3072);
    const PS::PortionResult made = copy.Create(bag);
    ASSERT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
    EXPECT_TRUE(copy.IsModified());
    EXPECT_FALSE(copy.HasRestrictedChanges());
    const uint32_t id = made.portion.GetId().GetNumber();
    ASSERT_EQ(copy.GetPortions().count(id), 1u);
    EXPECT_FALSE(copy.GetPortions().at(id).IsFree());
    // The new id must be unknown to the source driver, which shows that the clone does not share
    // its portion list.
    EXPECT_EQ(rig.driver->GetPortions().count(id), 0u);
    EXPECT_EQ(VolumeCount(copy), volumes + 1);
    NV::VarContainer doomed;
    doomed.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    const PS::DeleteResult gone = copy.Delete(doomed);
    ASSERT_EQ(gone.error.Code(), 0u) << std::hex << gone.error.Code();
    // The id reported as replacement has to be the free portion that a fresh search finds, so a
    // caller can go straight on with it.
    EXPECT_EQ(gone.replacement, rig.FreePortion(copy));
    EXPECT_EQ(VolumeCount(copy), volumes);
  }
  // A driver made for a virtual stage takes the same way.
  std::unique_ptr<PS::LdmDriver> virtualDriver = rig.Make(1);
  NV::VarContainer bag = CreateBag(rig.FreePortion(*virtualDriver), LdmVolType::kStripe, 2048);
  ASSERT_EQ(virtualDriver->Create(bag).error.Code(), 0u);
  EXPECT_TRUE(virtualDriver->IsModified());
  // Checked last, so it covers the work on the clone as well as on the virtual driver: neither may
  // mark the source as modified.
  EXPECT_FALSE(rig.driver->IsModified());
  EXPECT_EQ(Digests(*scenario_), before);
}

// All refusals run on one driver, one after the other. Anything a refused request left behind in
// memory would show up in the volume count or in the modified flag at the end.
TEST_F(LdmVolumeRequestImages, RefusedRequestsLeaveEveryByte) {
  const std::vector<std::string> before = Digests(*scenario_);
  LdmRig::DriverOverImages rig(*scenario_);
  PS::LdmDriver& driver = *rig.driver;
  const uint32_t freeId = rig.FreePortion(driver);
  ASSERT_NE(freeId, 0u);
  // The disks' usable free space, largest first: a mirror of the largest
  // size with one plex more than the disks that hold it.
  NV::VarContainer probe;
  probe.Set(Fdisk::ObjectKeys::kPortionID, InternalID(freeId));
  const WiseObject<Fdisk::LdmDgAccess> group = driver.GetPortionGroup(probe);
  ASSERT_TRUE(group);
  const WiseObject<Fdisk::AlignerFactory> factory = Fdisk::MakeCreateAlignerFactory(Policy());
  std::vector<uint64_t> free;
  uint64_t total = 0;
  for (auto d = group->GetDisks(); d; d = d->GetNextDisk()) {
    free.push_back(d->GetTotalFreeSpace(0, factory));
    total += free.back();
  }
  // Sorting through reverse iterators puts the largest value first, so free[0] is the size that
  // the mirror case asks for.
  std::sort(free.rbegin(), free.rend());
  ASSERT_GE(free.size(), 2u);
  // With free spaces of 5000, 5000 and 3000, holders is 2. NumberOfMirrors then asks for two
  // plexes besides the first, three in all, and only two disks can hold 5000.
  const uint32_t holders = static_cast<uint32_t>(std::count(free.begin(), free.end(), free[0]));
  // Guarantees at least holders + 1 disks in the group. The mirror is then refused because a disk
  // is too small, not because there are too few disks.
  ASSERT_LT(holders, free.size()) << "every disk has the same free space";

  struct Case {
    const char* what;
    NV::VarContainer bag;
    uint32_t code;
  };
  std::vector<Case> cases;
  // The bag is taken by value and moved into the list, so the caller's b is left alone. Only the
  // pointer of what is stored, which is why it has to be a string literal.
  auto add = [&](const char* what, NV::VarContainer bag, uint32_t code) { cases.push_back({what, std::move(bag), code}); };
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kMirror, free[0]);
    b.Set(Fdisk::LdmKeys::NumberOfMirrors, Fdisk::ULong32(holders));
    add("mirror with fewer holding disks than plexes", b, 0x1090C7);
  }
  // One more than the sum over all disks, so no way of spreading the volume over them can hold it.
  add("spanned beyond the group's free space", CreateBag(freeId, LdmVolType::kSpanned, total + 1), 0x1090C6);
  // The key is present but holds 0, which is none of the kinds; this is not the same as leaving
  // the key out.
  add("no kind", CreateBag(freeId, static_cast<LdmVolType>(0), 2048), 0x109017);
  add("no group named", CreateBag(0, LdmVolType::kSimple, 2048), 0x109018);
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kStripe, 2048);
    b.Set(Fdisk::LdmKeys::StripeSize, Fdisk::ULong32(64));
    add("stripe size other than 128", b, 0x109026);
  }
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kSimple, 2048);
    // CreateBag always sets this key, so it has to be erased by name to get a request without a
    // factory.
    b.Erase(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory.GetName());
    add("no aligner factory", b, 0x101C03);
  }
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kSimple, 2048);
    const uint32_t tail[4] = {0, 0, 0, 0};
    // The entry repeats the bag's size of 2048, so what sets this case apart is the disk id, which
    // is meant to match no object in the group.
    b.Set(Fdisk::LdmKeys::OpRequest, std::deque<Fdisk::LdmOpRequest>{Fdisk::MakeLdmOpRequest(InternalID(0x7FFFFFF0u), 2048, 0, tail)});
    add("an extent on no disk", b, 0x101C06);
  }
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kSimple, 2048);
    b.Set(NV::VarKey<bool>("Split"), true);
    add("split of a free portion, which names no volume", b, 0x101C09);
  }
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kSimple, 2048);
    b.Set(Fdisk::LdmKeys::BreakMirror, true);
    add("mirror break of a free portion, which names no volume", b, 0x101C09);
  }
  {
    NV::VarContainer b = CreateBag(freeId, LdmVolType::kSimple, 2048);
    // Stores a uint32_t under the name that the driver reads as LdmVolType. The name is found, but
    // the type does not fit, and that has its own code, different from that of a missing kind.
    b.Set(NV::VarKey<uint32_t>(Fdisk::LdmKeys::VolumeType.GetName()), 2u);
    add("a value of the wrong type", b, 0x100802);
  }
  const size_t volumes = VolumeCount(driver);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PS::PortionResult r = driver.Create(c.bag);
    // True is the expected answer: the driver reports a request in progress even after it has
    // refused the create.
    EXPECT_TRUE(driver.IsRequestInProgress());
    EXPECT_EQ(r.error.Code(), c.code) << std::hex << r.error.Code();
    EXPECT_TRUE(r.portion.IsFree());
    EXPECT_EQ(VolumeCount(driver), volumes);
  }
  // Deleting what is no volume.
  NV::VarContainer freeBag;
  freeBag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(freeId));
  // The id exists here but belongs to free space, while the next delete names an id that does not
  // exist. Both give the same code.
  EXPECT_EQ(driver.Delete(freeBag).error.Code(), 0x101C09u);
  NV::VarContainer none;
  none.Set(Fdisk::ObjectKeys::kPortionID, InternalID(0x7FFFFFF0u));
  const PS::DeleteResult gone = driver.Delete(none);
  EXPECT_EQ(gone.error.Code(), 0x101C09u);
  // Zero means that no portion took the place of the deleted one, as nothing was deleted.
  EXPECT_EQ(gone.replacement, 0u);
  EXPECT_FALSE(driver.IsModified());
  EXPECT_EQ(Digests(*scenario_), before);
}

TEST_F(LdmVolumeRequestImages, AStoreThatFailsLeavesTheRequestSuccessfulAndTheDisksOld) {
  const std::vector<std::string> before = Digests(*scenario_);
  // Devices that do not accept writes replace the rig's usual ones, so the create can finish in
  // memory while its store has to fail.
  std::vector<WiseObject<Fdisk::SimpleDisk>> readOnly;
  for (const auto& d : scenario_->disks)
    if (d.present) readOnly.emplace_back(new TestSupport::FileSimpleDisk(d.image, d.sectorSize, false));
  LdmRig::DriverOverImages rig(*scenario_, readOnly);
  const size_t volumes = VolumeCount(*rig.driver);
  NV::VarContainer bag = CreateBag(rig.FreePortion(*rig.driver), LdmVolType::kSimple, 2048);
  const PS::PortionResult made = rig.driver->Create(bag);
  ASSERT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
  EXPECT_FALSE(made.portion.IsFree());
  EXPECT_EQ(VolumeCount(*rig.driver), volumes + 1);
  // The driver does not count as modified although the disks are still old. Neither the result nor
  // this flag shows the failed store; only loading the images again does, as done below.
  EXPECT_FALSE(rig.driver->IsModified());
  EXPECT_EQ(Digests(*scenario_), before);
  LdmRig::DriverOverImages again(*scenario_);
  EXPECT_EQ(VolumeCount(*again.driver), volumes);
}

TEST_F(LdmVolumeRequestImages, WaysOfTheCreateAndDeleteRequests) {
  const std::vector<std::string> before = Digests(*scenario_);
  // One code serves both the create and the delete of a case. unstored is the expected IsModified:
  // true when the change was made but stays in memory, false when the request was refused.
  struct Case {
    const char* what;
    uint32_t isVirtual, features, code;
    bool restricted, unstored;
  };
  const Case cases[] = {
      {"virtual, this platform: way 3", 1, 0, 0, false, true},
      {"virtual, service features: way 4 marks the driver restricted", 1, 0x10, 0, true, true},
      {"real, service features, not the primary group: way 0", 0, 0x10, 0x109012, false, false},
  };
  LdmRig::DriverOverImages rig(*scenario_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before Make, so that the driver is built and used under these features.
    Fdisk::SetLdmPlatformFeaturesForTest(&c.features);
    std::unique_ptr<PS::LdmDriver> driver = rig.Make(c.isVirtual);
    const size_t volumes = VolumeCount(*driver);
    NV::VarContainer bag = CreateBag(rig.FreePortion(*driver), LdmVolType::kSimple, 2048);
    const PS::PortionResult made = driver->Create(bag);
    EXPECT_EQ(made.error.Code(), c.code) << std::hex << made.error.Code();
    EXPECT_EQ(driver->HasRestrictedChanges(), c.restricted);
    EXPECT_EQ(driver->IsModified(), c.unstored);
    // A case with code 0 adds one volume; the one with 0x109012 must leave the count as it was.
    EXPECT_EQ(VolumeCount(*driver), volumes + (c.code == 0 ? 1 : 0));
    // Deleting the first volume takes the same way.
    for (const auto& p : driver->GetPortions()) {
      if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
      NV::VarContainer doomed;
      doomed.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
      EXPECT_EQ(driver->Delete(doomed).error.Code(), c.code);
      // The loop has to end here: the delete may change the portions being walked, and p would no
      // longer be valid.
      break;
    }
    // The override is global and must be taken back before the next test. The checks in this loop
    // are EXPECT, not ASSERT, because a fatal one would return past this line.
    Fdisk::SetLdmPlatformFeaturesForTest(nullptr);
  }
  EXPECT_EQ(Digests(*scenario_), before);
}

// Passes every request on and notes a failed flush: the requests answer
// success whatever their store met, so only the device tells whether the
// change is on the disk.
class FlushWatch : public Fdisk::SimpleDisk {
 public:
  // Takes over the inner device's sector size, last sector and locus, so a driver sees the same
  // disk through the wrapper.
  explicit FlushWatch(const WiseObject<Fdisk::SimpleDisk>& inner) : inner_(inner) {
    SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), *inner->GetMaxLocus());
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    const Common::Error error = inner_->IoOp(op, first, buffer, count);
    // The flag is set by the first failed flush and not cleared again. A failed read or write is
    // only returned to the caller, not noted.
    if (op == Fdisk::DiskOp::Flush && error.Failed()) flushFailed = true;
    return error;
  }
  bool flushFailed = false;

 private:
  WiseObject<Fdisk::SimpleDisk> inner_;
};

// Each request runs twice from the same old image: once under the power cuts, then once uncut on a
// plain file, to compare the finished state with the second reader.
TEST(LdmVolumeRequestPowerCuts, CreateAndDeleteRequestsWithTheirStores) {
  TestSupport::TempDir dir("ldm-request-cuts");
  const LdmTest::Scenario s = LdmRig::OneDisk(95, "rcut1", dir.Path());
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  const std::string old = LdmRig::FileBytes(s.disks[0].image);
  using Request = std::function<std::string(PS::LdmDriver&, LdmRig::DriverOverImages&)>;
  struct Case {
    const char* what;
    // An empty answer means success, and any other text says what went wrong. edit.run keeps the
    // same convention.
    Request request;
  } cases[] = {
      {"create",
       [](PS::LdmDriver& d, LdmRig::DriverOverImages& rig) {
         NV::VarContainer bag = CreateBag(rig.FreePortion(d), LdmVolType::kSimple, 2048);
         const PS::PortionResult r = d.Create(bag);
         return r.error.Code() == 0 ? std::string() : "create refused";
       }},
      {"delete",
       [](PS::LdmDriver& d, LdmRig::DriverOverImages&) {
         for (const auto& p : d.GetPortions()) {
           if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
           NV::VarContainer bag;
           bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
           // Returns straight after the delete, so the loop never steps on over portions that the
           // delete may have changed.
           return d.Delete(bag).error.Code() == 0 ? std::string() : "delete refused";
         }
         return std::string("no volume");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LdmRig::PutFile(s.disks[0].image, old);
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = s.disks[0].image;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      // The rig's device list takes ownership. The raw pointer is only read while rig is still
      // alive, inside the return expression below.
      FlushWatch* watch = new FlushWatch(device);
      LdmRig::DriverOverImages rig(s, {WiseObject<Fdisk::SimpleDisk>(watch)});
      const std::string answer = c.request(*rig.driver, rig);
      // A refusal keeps its own text. Only a request that claims success is turned into a failure
      // by a failed flush, since its change may then not be on the disk.
      return answer.empty() && watch->flushFailed ? "answered success, the store's flush failed" : answer;
    };
    // While the area is rewritten the copy is marked inconsistent.
    edit.misreadWindows = {{1, 2}};
    // The reader ignores the path it is given and reads the images of s, so edit.image has to be
    // the image of s.disks[0].
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {{"engine", [&s](const std::string&) { return LdmRig::EngineView(s); }}});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem << " " << report.Writes();
    // The final state is ldmtool's too.
    LdmRig::PutFile(s.disks[0].image, old);
    const TestSupport::PartitionSet oldView = LdmRig::EngineView(s);
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(s.disks[0].image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(edit.run(file), "");
    const TestSupport::PartitionSet engine = LdmRig::EngineView(s);
    // Guards the cuts above: if the request changed nothing, old and new would be the same and
    // every cut would pass.
    EXPECT_NE(engine, oldView);
    // A non-empty skip text means the ldmtool reader cannot be used here; the engine's own check
    // above still counts.
    if (readerSkip.empty()) {
      EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(engine));
    }
  }
}

}  // namespace
