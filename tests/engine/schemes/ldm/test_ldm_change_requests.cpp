// The volume changes the change dispatch hands on, run as it runs them on
// generated images: on a real driver the group is stored at once and
// ldmtool and a fresh rescan read what the request answered; on a virtual
// copy no image byte changes and the unstored mark is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/device_kinds.h"
#include "engine/schemes/ldm/ldm_change_requests.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_request_evacuate.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ldm/ldm_request_split.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/schemes/ldm/ldm_driver_rig.h"
#include "tests/engine/schemes/ldm/ldm_request_support.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::InternalID;
using Fdisk::LdmDgAccess;
using Fdisk::LdmRecord;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Record = WiseObject<LdmRecord>;

using LdmRequestTest::FeaturesScope;
using LdmRequestTest::Sha256;

// A real driver over the images of "mbr512" (every layout on three disks),
// its disks devices of a fake computer so the changes take their locks.
class LdmChangeRequests : public ::testing::Test {
 protected:
  // The order matters: the images must exist before load_ opens them, the devices before the raw
  // portions that name them, and byDevice_ and raw_ before Fresh() builds a driver from both.
  void SetUp() override {
    for (LdmTest::Scenario candidate : LdmTest::AllScenarios())
      if (candidate.name == "mbr512") s_ = candidate;
    // A scenario that was not found leaves s_ default-made. The fatal check ends SetUp, and gtest
    // then skips the test body.
    ASSERT_EQ(s_.name, "mbr512");
    LdmTest::Generate(s_, dir_.Path());
    load_.reset(new LdmRig::Load(s_, false, true));
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage_.get(), u"local"));
    stage_->local = computer_;
    // Disk i becomes raw portion 11 + i, so the three disks are 11, 12 and 13. The tests name a
    // target disk by this number, such as InternalID(13u) for the third.
    for (size_t i = 0; i < load_->devices.size(); ++i) {
      WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(computer_.get()));
      // The device gets only weak references, so locks_ keeps the lockable disk alive and load_
      // the image. Dropping either would leave the device without its disk.
      locks_.emplace_back(new Fakes::FakeLockableDisk());
      device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks_.back()),
                         Fdisk::WeakObject<Fdisk::SimpleDisk>(load_->devices[i]), &host_, 0x80 + static_cast<int>(i));
      computer_->AddDevice(device);
      const uint32_t id = device->GetId().GetNumber();
      // The device's number is both the key here and the number in the raw location below. The
      // resolver set in Fresh() uses it to get from a raw portion back to its image.
      byDevice_[id] = load_->devices[i];
      // GetMaxAbsSector() is the number of the last sector, so one is added to get the length in
      // sectors.
      raw_.emplace(static_cast<uint32_t>(11 + i),
                   PS::Portion(InternalID(), 1, 0,
                               std::unique_ptr<PS::Portion::Location>(new PS::RawLocation(
                                   InternalID(id), load_->devices[i]->GetMaxAbsSector() + 1))));
    }
    driver_ = Fresh();
    // Only driver_ gets the computer, since it is the one that runs changes. The other drivers
    // that Fresh() builds for Read() just look at the images.
    driver_->SetComputerFinder([this] { return WiseObject<Fdisk::ComputerImpl>(computer_); });
  }

  // Builds a new driver that scans the images as they are now and shares no group state with
  // driver_. This is how a test tells a stored change from one held in memory. The resolver uses
  // at(), so a device number not entered in SetUp throws.
  std::unique_ptr<PS::LdmDriver> Fresh() {
    std::unique_ptr<PS::LdmDriver> d(new PS::LdmDriver(0));
    d->SetPropertySource(&load_->properties);
    d->SetDeviceResolver([this](const PS::Portion&, uint32_t id) { return byDevice_.at(id); });
    d->ProcessDisks(raw_, load_->driver->initialHead, true);
    return d;
  }

  // The portion of the volume named `name` on `driver`'s layer; 0 if none.
  static uint32_t PortionOf(PS::LdmDriver& driver, const std::string& name) {
    // The name belongs to the volume record and not to the portion, so each LDM portion is asked
    // for its volume through a throwaway bag until one matches. Free portions and portions with
    // another kind of location are passed over.
    for (const auto& p : driver.GetPortions()) {
      if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
      NV::VarContainer bag;
      bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
      Record v;
      WiseObject<LdmDgAccess> g;
      if (driver.FindVolumeForRequest(bag, v, g).Code() == 0 && v->GetName() == name) return p.first;
    }
    // 0 is the "not found" answer. Ask() reports it as a failure, while Read() takes it as a
    // volume that is not there.
    return 0;
  }

  // The bag the dispatch gets, and the context it hands on.
  struct Request {
    // The context points at this bag, so both live in one heap object and the pointer stays good
    // while the caller holds the unique_ptr. Copying a Request would leave the copy's context on
    // the old bag.
    NV::VarContainer bag;
    PS::LdmChangeContext context;
  };
  // Finds the volume by name and fills in what the requests read: the portion, a file-system type,
  // the volume and group records and the aligner. The checks are EXPECT and not ASSERT because
  // gtest's fatal checks need a function that returns void.
  std::unique_ptr<Request> Ask(PS::LdmDriver& driver, const std::string& volume) {
    std::unique_ptr<Request> r(new Request);
    const uint32_t id = PortionOf(driver, volume);
    EXPECT_NE(id, 0u) << volume;
    r->bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    // Growth is refused with 0x101C03 when the bag has no file-system type, as the refusal test
    // shows, so every request starts out with one.
    r->bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
    r->context.bag = &r->bag;
    EXPECT_EQ(driver.FindVolumeForRequest(r->bag, r->context.volume, r->context.group).Code(), 0u);
    r->context.alignment = WiseObject<Fdisk::PSAlignerFactory>(
        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
    return r;
  }

  // What ldmtool and a fresh driver read of `name`: its size and plex count
  // (0 when the volume is not there), and ldmtool's type text.
  struct Seen {
    // Size and plex count come from the engine, the tool fields from ldmtool. Both sizes are in
    // sectors and should agree after a stored change.
    uint64_t size = 0;
    uint32_t plexes = 0;
    uint64_t toolSize = 0;
    std::string toolType;
    // One entry per plex, in the order the records are linked, so a count of false is the number
    // of plexes out of step.
    std::vector<bool> healthy;
  };
  // Reads the volume back twice from the images, once through a new driver and once through
  // ldmtool, so neither answer can come from what driver_ holds in memory.
  Seen Read(const std::string& name) {
    Seen seen;
    std::unique_ptr<PS::LdmDriver> again = Fresh();
    const uint32_t id = PortionOf(*again, name);
    // Without this test Ask() would report a failure for a volume that is gone. Here the engine's
    // fields just stay 0.
    if (id != 0) {
      std::unique_ptr<Request> r = Ask(*again, name);
      seen.size = r->context.group->GetVolumeSize(r->context.volume);
      seen.plexes = r->context.group->GetNumberOfPlexes(r->context.volume);
      for (Record p = r->context.volume->GetFirstChild(); p; p = p->GetNextSibling())
        seen.healthy.push_back(r->context.group->IsPlexHealthy(p));
    }
    // The fixture's tests need ldmtool: a reason to skip counts as a failure. The power-cut cases
    // further down leave that reader out instead.
    const LdmTest::LdmtoolView reader(s_);
    EXPECT_TRUE(reader.Skip().empty()) << reader.Skip();
    const LdmTest::ReaderGroup shown = reader.Group(s_.groups[0].guid);
    for (const LdmTest::ReaderVolume& v : shown.volumes)
      if (v.name == name) {
        seen.toolSize = v.size;
        seen.toolType = v.type;
      }
    return seen;
  }

  // One digest per present disk, in disk order. Comparing two of these lists shows whether any
  // image byte changed between them.
  std::vector<std::string> Digests() {
    std::vector<std::string> out;
    for (const auto& d : s_.disks)
      if (d.present) out.push_back(Sha256(d.image));
    return out;
  }

  FeaturesScope features_{0};
  TestSupport::TempDir dir_{"ldm-change-requests"};
  LdmTest::Scenario s_;
  std::unique_ptr<LdmRig::Load> load_;
  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  Fakes::ScriptedLockHost host_;
  std::vector<WiseObject<Fakes::FakeLockableDisk>> locks_;
  std::map<uint32_t, WiseObject<Fdisk::SimpleDisk>> byDevice_;
  PS::PortionMap raw_;
  // Declared last and so destroyed first, while the portions, disks and properties it reads
  // through still exist. Keep it after them.
  std::unique_ptr<PS::LdmDriver> driver_;
};

// The blocks build on each other and share one driver: grow, mirror, drop the mirror, mirror
// another volume, shrink. `size` and `grownType` carry the state from one block to the next, so
// the blocks can't be reordered or run alone.
TEST_F(LdmChangeRequests, GrowMirrorRemoveAndShrinkAreStoredAndReadBack) {
  PS::LdmDriver& driver = *driver_;
  uint64_t size = 0;
  std::string grownType;
  {
    // Planned growth of the simple volume.
    std::unique_ptr<Request> r = Ask(driver, "Volume1");
    size = r->context.group->GetVolumeSize(r->context.volume);
    // The context takes the whole new size, not the difference: a volume of 2048 sectors would ask
    // for 4096.
    r->context.size = size + 2048;
    ASSERT_EQ(PS::LdmResizeRequest(driver, r->context).Code(), 0u);
    EXPECT_EQ(r->context.group->GetVolumeSize(r->context.volume), size + 2048);
    // On a real driver the request has already written the group, so nothing is left to be marked
    // as unstored.
    EXPECT_FALSE(driver.IsModified());
    size += 2048;
    const Seen seen = Read("Volume1");
    EXPECT_EQ(seen.size, size);
    EXPECT_EQ(seen.toolSize, size);
    // Kept so that, once the mirror has been added and removed, the type can be compared with the
    // one from before.
    grownType = seen.toolType;
  }
  {
    // A planned mirror: the new plex lies on a disk the volume does not
    // use and reads unavailable until the volume is reactivated.
    std::unique_ptr<Request> r = Ask(driver, "Volume1");
    const Fdisk::PS::LdmChangeContext& c = r->context;
    ASSERT_EQ(PS::LdmAddMirrorRequest(driver, c).Code(), 0u);
    EXPECT_EQ(c.group->GetNumberOfPlexes(c.volume), 2u);
    const Seen seen = Read("Volume1");
    EXPECT_EQ(seen.plexes, 2u);
    EXPECT_EQ(seen.toolType, "mirrored");
    // A mirror adds a copy and no room, so both readers must still answer the grown size.
    EXPECT_EQ(seen.size, size);
    EXPECT_EQ(seen.toolSize, size);
    EXPECT_EQ(std::count(seen.healthy.begin(), seen.healthy.end(), false), 1);
  }
  {
    // The mirror goes again, named by its plex number.
    std::unique_ptr<Request> r = Ask(driver, "Volume1");
    // The added plex is the one out of step, so its health gives it away. 0 means none was found,
    // and the check below stops the test before a request with that number is made.
    uint32_t added = 0;
    for (Record p = r->context.volume->GetFirstChild(); p; p = p->GetNextSibling())
      if (!r->context.group->IsPlexHealthy(p)) added = p->GetPlexNumber();
    ASSERT_NE(added, 0u);
    r->bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(added));
    ASSERT_EQ(PS::LdmRemoveMirrorRequest(driver, r->context).Code(), 0u);
    const Seen seen = Read("Volume1");
    EXPECT_EQ(seen.plexes, 1u);
    EXPECT_EQ(seen.toolType, grownType);
    EXPECT_EQ(seen.toolSize, size);
  }
  {
    // An explicit mirror of the spanned volume on the third disk.
    std::unique_ptr<Request> r = Ask(driver, "Volume2");
    const uint64_t spanned = r->context.group->GetVolumeSize(r->context.volume);
    std::deque<Fdisk::LdmOpRequest> asked;
    const uint32_t tail[4] = {0, 0, 0, 0};
    // 13 is the raw portion of the third disk, 11 + 2. The piece asked for is as long as the whole
    // volume, so one disk holds the full copy of a volume that is itself spread over several.
    asked.push_back(Fdisk::MakeLdmOpRequest(InternalID(13u), spanned, 0, tail));
    r->bag.Set(Fdisk::LdmKeys::OpRequest, asked);
    ASSERT_EQ(PS::LdmAddMirrorRequest(driver, r->context).Code(), 0u);
    const Seen seen = Read("Volume2");
    EXPECT_EQ(seen.plexes, 2u);
    EXPECT_EQ(seen.toolType, "mirrored");
    EXPECT_EQ(seen.toolSize, spanned);
  }
  {
    // Shrinking the simple volume back.
    std::unique_ptr<Request> r = Ask(driver, "Volume1");
    // `size` includes the 2048 sectors grown in the first block, so this asks for the size the
    // volume began with.
    r->context.size = size - 2048;
    ASSERT_EQ(PS::LdmResizeRequest(driver, r->context).Code(), 0u);
    const Seen seen = Read("Volume1");
    // The exact result isn't fixed here: the stored size has to match what the group in memory
    // answers and lie below the old one.
    EXPECT_EQ(seen.size, r->context.group->GetVolumeSize(r->context.volume));
    EXPECT_EQ(seen.toolSize, seen.size);
    EXPECT_LT(seen.size, size);
  }
}

// All cases run on the same driver, so a refusal that left something behind could disturb the next
// one. The mark is checked after each case, the image digests once at the end.
TEST_F(LdmChangeRequests, RefusalsAnswerAndStoreNothing) {
  const std::vector<std::string> before = Digests();
  PS::LdmDriver& driver = *driver_;
  struct Case {
    const char* what;
    const char* volume;
    std::function<void(Request&)> edit;
    // A null `run` selects the growth path in the loop, which has to set a size and put the
    // portion back after the edit.
    std::function<Common::Error(PS::LdmDriver&, const PS::LdmChangeContext&)> run;
    uint32_t code;
  };
  const uint32_t tail[4] = {0, 0, 0, 0};
  // One request of 1024 sectors for each raw portion given, so {12, 13} names the second and third
  // disks.
  auto opRequests = [&](std::vector<uint32_t> disks) {
    std::deque<Fdisk::LdmOpRequest> asked;
    for (uint32_t d : disks) asked.push_back(Fdisk::MakeLdmOpRequest(InternalID(d), 1024, 0, tail));
    return asked;
  };
  const Case cases[] = {
      {"a mirror of a RAID-5 volume", "Volume5",
       [&](Request& r) { r.bag.Set(Fdisk::LdmKeys::OpRequest, opRequests({13})); }, PS::LdmAddMirrorRequest, 0x10900E},
      {"no plan for a mirror of a RAID-5 volume", "Volume5", [](Request&) {}, PS::LdmAddMirrorRequest, 0x109017},
      {"a mirror of a striped kind with the boot mark", "Volume1",
       [](Request& r) {
         r.bag.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kStripe);
         r.context.bootVolume = true;
       },
       PS::LdmAddMirrorRequest, 0x10904C},
      {"no plex of that number", "Volume4", [](Request& r) { r.bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(9)); },
       PS::LdmRemoveMirrorRequest, 0x101C11},
      {"no plex number at all", "Volume4", [](Request&) {}, PS::LdmRemoveMirrorRequest, 0x101C03},
      {"no column named and none failed", "Volume5",
       [&](Request& r) { r.bag.Set(Fdisk::LdmKeys::OpRequest, opRequests({13})); }, PS::LdmReplaceColumnRequest,
       0x1090E4},
      {"a column of a mirror", "Volume4", [&](Request& r) { r.bag.Set(Fdisk::LdmKeys::OpRequest, opRequests({13})); },
       PS::LdmReplaceColumnRequest, 0x10047F},
      {"two target disks", "Volume5",
       [&](Request& r) { r.bag.Set(Fdisk::LdmKeys::OpRequest, opRequests({12, 13})); }, PS::LdmReplaceColumnRequest,
       0x10047F},
      {"a column number the volume lacks", "Volume5",
       [&](Request& r) {
         // The target is the same as in the case with no column named, which answers 0x1090E4. The
         // column number is the only difference, so it is what brings 0x1090BE.
         r.bag.Set(Fdisk::LdmKeys::OpRequest, opRequests({13}));
         r.bag.Set(Fdisk::LdmKeys::StripeIndex, Fdisk::ULong32(7));
       },
       PS::LdmReplaceColumnRequest, 0x1090BE},
      {"growth without a file-system type", "Volume1", [](Request& r) {
         // A new bag is the way to lose the file-system type that Ask() put in. The portion 0 set
         // here is replaced by the real one in the loop.
         r.bag = NV::VarContainer();
         r.bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(0u));
       },
       nullptr, 0x101C03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case asks again and gets a bag of its own, so what one edit put in doesn't reach the
    // next case.
    std::unique_ptr<Request> r = Ask(driver, c.volume);
    if (c.run) {
      c.edit(*r);
      EXPECT_EQ(c.run(driver, r->context).Code(), c.code);
    } else {
      // The edit replaces the whole bag, so the portion is read before it and set again after it.
      // Otherwise the request would name portion 0 and could fail for that reason instead.
      const InternalID id = r->bag.Get(Fdisk::ObjectKeys::kPortionID);
      c.edit(*r);
      r->bag.Set(Fdisk::ObjectKeys::kPortionID, id);
      r->context.size = r->context.group->GetVolumeSize(r->context.volume) + 2048;
      EXPECT_EQ(PS::LdmResizeRequest(driver, r->context).Code(), c.code);
    }
    EXPECT_FALSE(driver.IsModified());
  }
  {
    // A refusal of the database itself is the result too, with nothing
    // marked: a lone plex that is not healthy passes the check, and the
    // removal refuses a volume that is no mirror.
    std::unique_ptr<Request> r = Ask(driver, "Volume1");
    const Record plex = r->context.volume->GetFirstChild();
    // Set in the record in memory only. It makes the one plex of the volume count as not healthy,
    // which gets the request past its own check and on to the database.
    plex->Data().plex.flags |= 0x2;
    r->bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(plex->GetPlexNumber()));
    EXPECT_EQ(PS::LdmRemoveMirrorRequest(driver, r->context).Code(), 0x10900Eu);
    EXPECT_FALSE(driver.IsModified());
    // The refused removal must leave the volume its only plex.
    EXPECT_EQ(r->context.group->GetNumberOfPlexes(r->context.volume), 1u);
    plex->Data().plex.flags &= ~0x2u;
  }
  EXPECT_EQ(Digests(), before);
}

// The same kind of chain as on the real driver, but on a clone: every change stays in memory, and
// later blocks work on what earlier ones left in the copy.
TEST_F(LdmChangeRequests, AVirtualCopyChangesNoImageByte) {
  const std::vector<std::string> before = Digests();
  const std::unique_ptr<PS::Driver> clone = driver_->Clone();
  // Clone() answers the base type, while the requests take an LdmDriver. The cast holds because
  // driver_ is one.
  auto& copy = static_cast<PS::LdmDriver&>(*clone);
  {
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    const uint64_t size = r->context.group->GetVolumeSize(r->context.volume);
    r->context.size = size + 2048;
    ASSERT_EQ(PS::LdmResizeRequest(copy, r->context).Code(), 0u);
    EXPECT_EQ(r->context.group->GetVolumeSize(r->context.volume), size + 2048);
    // The opposite of the real driver: the group changed and wasn't written, so the mark must be
    // set.
    EXPECT_TRUE(copy.IsModified());
  }
  {
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    r->context.size = r->context.group->GetVolumeSize(r->context.volume) - 1024;
    ASSERT_EQ(PS::LdmResizeRequest(copy, r->context).Code(), 0u);
  }
  {
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    // The bag has no OpRequest, so the request plans the place of the new plex itself.
    ASSERT_EQ(PS::LdmAddMirrorRequest(copy, r->context).Code(), 0u);
    EXPECT_EQ(r->context.group->GetNumberOfPlexes(r->context.volume), 2u);
  }
  {
    // The new plex is not in step yet: the volume takes no other change.
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    r->context.size = r->context.group->GetVolumeSize(r->context.volume) + 1024;
    EXPECT_EQ(PS::LdmResizeRequest(copy, r->context).Code(), 0x1090E6u);
  }
  {
    // Reactivated in memory, it takes the growth.
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    ASSERT_EQ(PS::LdmReactivateRequest(copy, r->context).Code(), 0u);
    EXPECT_TRUE(r->context.group->IsVolumeActive(r->context.volume));
    // This is the growth that was just refused with 0x1090E6. It passes now, so the plex out of
    // step was what stood in its way.
    r->context.size = r->context.group->GetVolumeSize(r->context.volume) + 1024;
    EXPECT_EQ(PS::LdmResizeRequest(copy, r->context).Code(), 0u);
  }
  {
    // And the new plex goes again.
    std::unique_ptr<Request> r = Ask(copy, "Volume1");
    // After the reactivation both plexes are healthy, so the new one can't be found by its health
    // as in the stored test. It is taken by the highest plex number instead.
    uint32_t added = 0;
    for (Record p = r->context.volume->GetFirstChild(); p; p = p->GetNextSibling())
      added = std::max(added, p->GetPlexNumber());
    r->bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(added));
    ASSERT_EQ(PS::LdmRemoveMirrorRequest(copy, r->context).Code(), 0u);
    EXPECT_EQ(r->context.group->GetNumberOfPlexes(r->context.volume), 1u);
  }
  EXPECT_EQ(Digests(), before);
  // The real driver still reads the old group.
  const Seen seen = Read("Volume1");
  // Read() scans the images, where the mirror made in the copy has not arrived.
  EXPECT_EQ(seen.plexes, 1u);
}

}  // namespace

namespace {

// A retained volume that shrank goes on to the retain request, whose answer
// is the change's, with the portion and, for an active volume, the mark.
TEST_F(LdmChangeRequests, ARetainedVolumeIsHandedToTheRetainRequest) {
  // `answer` is what the retain callback returns. The resize must give it back unchanged, both for
  // success and for an error.
  struct Case {
    bool active;
    uint32_t answer;
  };
  // The case that isn't active has to come first: the flags are only added to the shared volume
  // record and not cleared, so the active bit would carry over into a case that followed it.
  for (const Case& c : {Case{false, 0u}, Case{true, 0x10302Eu}}) {
    SCOPED_TRACE(c.active);
    std::unique_ptr<Request> r = Ask(*driver_, "Volume1");
    PS::LdmChangeContext& context = r->context;
    // The two values differ in one bit: 0xC00000 is 0x800000 plus 0x400000. The first marks the
    // volume as retained, the added bit makes it the active one.
    context.volume->Data().volume.flags |= c.active ? 0xC00000 : 0x800000;
    const uint64_t size = context.group->GetVolumeSize(context.volume);
    std::vector<NV::VarContainer> handed;
    std::vector<std::set<Fdisk::Platform::DiskRange>> given;
    // Taken before the shrink, since afterwards the group answers only the new extent.
    const std::set<Fdisk::Platform::DiskRange> held = context.group->GetVolumeDiskRanges(context.volume);
    PS::DirectorImpl* director = reinterpret_cast<PS::DirectorImpl*>(&handed);
    context.director = director;
    // Copies the bag and the ranges, because they are checked after the request has returned. The
    // director is only compared by address.
    context.retain = [&](PS::DirectorImpl& d, NV::VarContainer& bag, const std::set<Fdisk::Platform::DiskRange>& old) {
      EXPECT_EQ(&d, director);
      handed.push_back(bag);
      given.push_back(old);
      return Common::Error(COMMON_LINE_TAG, c.answer);
    };
    // A second request does the shrinking, so `r` keeps a bag the resize hasn't touched to compare
    // with. Both reach the same volume in driver_, which is how the flag set through `r` counts
    // here.
    std::unique_ptr<Request> shrink = Ask(*driver_, "Volume1");
    shrink->context.director = director;
    shrink->context.retain = context.retain;
    // Half of the present size, so the second case shrinks again what the first one already
    // halved.
    shrink->context.size = size / 2;
    EXPECT_EQ(PS::LdmResizeRequest(*driver_, shrink->context).Code(), c.answer);
    ASSERT_EQ(handed.size(), 1u);
    // The extent the volume held before, whose entry below is to go.
    EXPECT_EQ(given.at(0), held);
    // The group has moved on to the smaller extent, so the ranges handed over really are the old
    // ones and not a late look at the volume.
    EXPECT_NE(context.group->GetVolumeDiskRanges(context.volume), held);
    EXPECT_EQ(handed[0].Get(Fdisk::ObjectKeys::kPortionID), r->bag.Get(Fdisk::ObjectKeys::kPortionID));
    // The mark must be absent, not just false, for a volume that isn't active.
    EXPECT_EQ(handed[0].Has(Fdisk::MbrKeys::ActiveFlag), c.active);
    if (c.active) EXPECT_TRUE(handed[0].Get(Fdisk::MbrKeys::ActiveFlag));
  }
}

}  // namespace

namespace {

// One request through a real driver over `devices` (the scenario's present
// disks in order, their raw portions 11, 12, ...), its disks devices of a
// fake computer; "" or what failed.
using Entry = std::function<Common::Error(PS::LdmDriver&, const PS::LdmChangeContext&)>;
// Builds a driver, finds the volume by name, fills the bag much as Ask() does and runs one entry.
// Problems come back as text and not as gtest failures, because the power-cut harness runs this
// many times and judges the answer itself. The driver goes away on return, so the next call starts
// from the images.
std::string RunOnDevices(const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices,
                         const std::string& volume, uint64_t growth, const Entry& entry,
                         const std::function<void(NV::VarContainer&)>& edit = nullptr) {
  LdmRig::DriverOverImages rig(s, devices);
  PS::LdmDriver& driver = *rig.driver;
  NV::VarContainer bag;
  PS::LdmChangeContext context;
  for (const auto& p : driver.GetPortions()) {
    if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
    if (driver.FindVolumeForRequest(bag, context.volume, context.group).Code() == 0 &&
        context.volume->GetName() == volume)
      break;
    // Clears a volume whose name didn't match, so that after the loop an empty record means "not
    // found". On a match the loop ends with the bag still naming the right portion.
    context.volume.reset();
  }
  if (!context.volume) return "no " + volume;
  bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
  // Runs after the defaults are set, so a caller can replace them as well as add to them.
  if (edit) edit(bag);
  context.bag = &bag;
  context.alignment =
      WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // `growth` is unsigned and added with wrap-around, so a shrink is passed as the two's complement
  // of its amount. With 2048 sectors and 2^64 - 1024 the sum is 1024.
  context.size = context.group->GetVolumeSize(context.volume) + growth;
  const Common::Error error = entry(driver, context);
  return error.Failed() ? "refused: " + std::to_string(error.Code()) : "";
}

// Runs one request again and again with the power cut at different points of the writes to
// `cutDisk`, and has the readers judge the images each time. At the end it runs the request once
// in full and leaves that result on the images, which callers go on to read.
void CutsOverRequest(const char* what, const LdmTest::Scenario& s, size_t cutDisk, const std::string& volume,
                     uint64_t growth, const Entry& entry, const std::vector<TestSupport::PowerCutReader>& more = {},
                     uint64_t before = 0) {
  // The starting bytes of every image, including those of disks that aren't present. Each run
  // begins from these.
  std::vector<std::string> old;
  for (const auto& d : s.disks) old.push_back(LdmRig::FileBytes(d.image));
  auto run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
    std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
    for (size_t d = 0; d < s.disks.size(); ++d) {
      // An absent disk gets no device, so the raw portions number the present disks without a gap.
      if (!s.disks[d].present) continue;
      // The harness supplies the device for this disk and controls its writes. The others are
      // plain files, put back to their old bytes first because an earlier run may have changed
      // them.
      if (d == cutDisk) {
        devices.push_back(device);
        continue;
      }
      LdmRig::PutFile(s.disks[d].image, old[d]);
      devices.push_back(WiseObject<Fdisk::SimpleDisk>(
          new TestSupport::FileSimpleDisk(s.disks[d].image, TestSupport::ScratchDisk(512))));
    }
    const std::string result = RunOnDevices(s, devices, volume, growth, entry);
    // A cut in the primary copy leaves the replicas unwritten.
    for (size_t d = 0; d < s.disks.size(); ++d)
      if (d != cutDisk) LdmRig::PutFile(s.disks[d].image, old[d]);
    return result;
  };
  TestSupport::PowerCutEdit edit;
  edit.name = what;
  edit.image = s.disks[cutDisk].image;
  edit.writeCache = true;
  edit.run = run;
  // While the area is rewritten the copy is marked inconsistent; `before`
  // writes (a data copy) may come first.
  edit.misreadWindows = {{1 + before, 2 + before}};
  std::vector<TestSupport::PowerCutReader> readers = {
      {"engine", [&s](const std::string&) { return LdmRig::EngineView(s); }}};
  readers.insert(readers.end(), more.begin(), more.end());
  // At every state ldmtool lists the volumes the engine reads or refuses
  // the group.
  if (LdmTest::LdmtoolView(s).Skip().empty())
    readers.push_back({"ldmtool", [&s](const std::string&) {
                         // Refusing the group or listing the same volumes counts as agreement and
                         // gives one fixed answer. Otherwise both lists come back with their
                         // reader's name in front, so the report shows where they differ.
                         const TestSupport::PartitionSet shown = LdmRig::ReaderView(s);
                         const TestSupport::PartitionSet engine = LdmRig::SizesOnly(LdmRig::EngineView(s));
                         if (shown == TestSupport::PartitionSet{"refused"} || shown == engine)
                           return TestSupport::PartitionSet{"agrees"};
                         TestSupport::PartitionSet out;
                         for (const std::string& v : shown) out.insert("ldmtool: " + v);
                         for (const std::string& v : engine) out.insert("engine: " + v);
                         return out;
                       }});
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  // The request does not wait on its store: with every flush failing it
  // still answers success, and the next rescan reads what reached the disk.
  const std::string unflushed = "success was answered though no flush of its writes succeeded";
  // The exempt problem is matched by its full text, which must stay the same as the harness's
  // wording. If that wording changes, the tests fail here.
  for (const std::string& problem : report.problems)
    if (problem != unflushed) {
      std::string list;
      for (const std::string& w : report.sectors) list += " " + w;
      ADD_FAILURE() << problem << report.Writes() << ":" << list << "; misread at " << report.Windows();
    }
  // With fewer writes there would be no state between two writes to cut in, and the test would
  // prove little.
  EXPECT_GE(report.writes, 2u);
  // The whole request on every disk: ldmtool lists what the engine reads.
  for (size_t d = 0; d < s.disks.size(); ++d) LdmRig::PutFile(s.disks[d].image, old[d]);
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  for (const auto& d : s.disks)
    if (d.present) devices.push_back(WiseObject<Fdisk::SimpleDisk>(
        new TestSupport::FileSimpleDisk(d.image, TestSupport::ScratchDisk(512))));
  // Success is an empty text. The images now hold the finished request.
  ASSERT_EQ(RunOnDevices(s, devices, volume, growth, entry), "");
  // Drops the file devices before the readers open the same images.
  devices.clear();
  if (LdmTest::LdmtoolView(s).Skip().empty()) {
    EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(LdmRig::EngineView(s)));
  }
}

// A group of `disks` 6 MiB disks with a 1 MiB simple volume on the first.
LdmTest::Scenario SmallGroup(uint32_t index, const std::string& name, size_t disks, const std::string& dir) {
  // The sizes are in sectors of 512 bytes: 6 * 2048 is 6 MiB and the volume's 2048 are 1 MiB,
  // which leaves room on the disk to grow.
  LdmTest::detail::Builder b(index, name);
  const size_t g = b.AddGroup("CorvDg" + name);
  for (size_t i = 0; i < disks; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * 2048;
  b.AddVolume(g, LdmTest::Layout::kSimple, {0}, 2048);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  return s;
}

TEST(LdmChangeRequestCuts, PlannedGrowthThroughTheDriver) {
  FeaturesScope features(0);
  TestSupport::TempDir dir("ldm-request-grow-cuts");
  const LdmTest::Scenario s = SmallGroup(187, "growreq", 1, dir.Path());
  // Grows the volume from 1 MiB to 2 MiB on its only disk.
  CutsOverRequest("planned growth", s, 0, "Volume1", 2048, PS::LdmResizeRequest);
}

TEST(LdmChangeRequestCuts, PlannedMirrorThroughTheDriverCutInTheFirstDisk) {
  FeaturesScope features(0);
  TestSupport::TempDir dir("ldm-request-mirror-cuts");
  // Two disks, because the new plex must go on one the volume doesn't use. The cut is in the
  // first, where the volume already lies.
  const LdmTest::Scenario s = SmallGroup(188, "mirrorreq", 2, dir.Path());
  CutsOverRequest("planned mirror", s, 0, "Volume1", 0, PS::LdmAddMirrorRequest);
}

}  // namespace

namespace {

// A RAID-5 volume whose second disk went: its failed column moves onto the
// fourth disk the caller names, and the new column waits for regeneration.
TEST(LdmChangeRequestImages, AFailedRaid5ColumnMovesToTheNamedDisk) {
  FeaturesScope features(0);
  TestSupport::TempDir dir("ldm-request-column");
  LdmTest::detail::Builder b(189, "columnreq");
  const size_t g = b.AddGroup("CorvDgColumnReq");
  for (int i = 0; i < 4; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * 2048;
  b.AddVolume(g, LdmTest::Layout::kRaid5, {0, 1, 2}, 2048);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  // Switched off only after the images were made, so the other disks still record a group of four
  // with a column on the lost disk.
  s.disks[1].present = false;
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  for (const auto& d : s.disks)
    if (d.present) devices.push_back(WiseObject<Fdisk::SimpleDisk>(
        new TestSupport::FileSimpleDisk(d.image, TestSupport::ScratchDisk(512))));
  // Present disks 0, 2, 3: the fourth is raw portion 13.
  const uint32_t tail[4] = {0, 0, 0, 0};
  // No column number is given: with one column failed the request finds it by itself. In the
  // refusal test the same call on a whole volume answers 0x1090E4.
  ASSERT_EQ(RunOnDevices(s, devices, "Volume1", 0, PS::LdmReplaceColumnRequest,
                         [&](NV::VarContainer& bag) {
                           bag.Set(Fdisk::LdmKeys::OpRequest, std::deque<Fdisk::LdmOpRequest>{Fdisk::MakeLdmOpRequest(
                                                                  InternalID(13u), 0, 0, tail)});
                         }),
            "");
  devices.clear();
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  const Record v = group->FindRecordByName("Volume1");
  ASSERT_TRUE(v);
  // DiskOf(3) counts all disks of the scenario, the absent one too, while raw portion 13 counts
  // the present ones. Both mean the fourth disk.
  EXPECT_TRUE(group->VolumeUsesDisk(v, load.DiskOf(3)->diskRecordId));
  EXPECT_EQ(group->GetVolumeState(v), Fdisk::LdmVolumeState::kFailedRedundancy);
  EXPECT_FALSE(group->IsVolumeActive(v));
  if (LdmTest::LdmtoolView(s).Skip().empty()) {
    EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(LdmRig::EngineView(s)));
  }
}

}  // namespace

namespace {

// Every refusal of the reactivation is the request's answer: the volume
// stays as it was, nothing is stored and nothing is marked unstored. The
// states are made in memory: a plex or column out of step, a disk gone.
TEST_F(LdmChangeRequests, ReactivationRefusalsAreTheAnswerAndStoreNothing) {
  const std::vector<std::string> before = Digests();
  PS::LdmDriver& driver = *driver_;
  struct Case {
    const char* what;
    const char* volume;
    // Puts the volume out of step; answers what to undo.
    std::function<std::function<void()>(Request&)> edit;
    uint32_t code;
  };
  // Marks the first `count` plexes as out of step and answers a function that clears the mark on
  // just those. On the mirror, 2 leaves no good copy and 1 leaves one to copy from.
  auto flagPlexes = [](Request& r, size_t count) {
    std::vector<Record> flagged;
    for (Record p = r.context.volume->GetFirstChild(); p && flagged.size() < count; p = p->GetNextSibling()) {
      p->Data().plex.flags |= 0x2;
      flagged.push_back(p);
    }
    return std::function<void()>([flagged] {
      for (const Record& p : flagged) p->Data().plex.flags &= ~0x2u;
    });
  };
  const Case cases[] = {
      {"no plex of the mirror in step", "Volume4", [&](Request& r) { return flagPlexes(r, 2); }, 0x109010},
      {"two RAID-5 columns to regenerate", "Volume5",
       [](Request& r) {
         std::vector<Record> flagged;
         std::set<uint32_t> columns;
         // Takes one subdisk from each of two different columns. insert() reports false for a
         // column already seen, so two pieces of the same column don't count as two failures.
         for (Record sd = r.context.volume->GetFirstChild()->GetFirstChild(); sd; sd = sd->GetNextSibling())
           if (columns.size() < 2 && columns.insert(sd->Data().subDisk.column).second) {
             sd->Data().subDisk.flags |= 0x08;
             flagged.push_back(sd);
           }
         return std::function<void()>([flagged] {
           for (const Record& sd : flagged) sd->Data().subDisk.flags &= ~0x08u;
         });
       },
       0x109010},
      {"a disk of the volume gone", "Volume4",
       [&](Request& r) {
         // One plex has to be out of step, or the volume would have nothing to reactivate. The
         // disk below the first plex is then made to look gone.
         const std::function<void()> undoPlex = flagPlexes(r, 1);
         const Record sd = r.context.volume->GetFirstChild()->GetFirstChild();
         const WiseObject<Fdisk::LdmDisk> disk = r.context.group->FindDiskById(sd->Data().subDisk.diskRid);
         const uint32_t kind = disk->kind;
         disk->kind = Fdisk::LdmDisk::kMissing;
         // Captures by copy, because the undo runs after this function has returned and its locals
         // are gone.
         return std::function<void()>([=] {
           disk->kind = kind;
           undoPlex();
         });
       },
       0x10900D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Request> r = Ask(driver, c.volume);
    const std::function<void()> undo = c.edit(*r);
    // Makes sure the edit took effect. On an active volume the request's answer would say nothing
    // about the refusal.
    ASSERT_FALSE(r->context.group->IsVolumeActive(r->context.volume));
    EXPECT_EQ(PS::LdmReactivateRequest(driver, r->context).Code(), c.code);
    EXPECT_FALSE(r->context.group->IsVolumeActive(r->context.volume));
    EXPECT_FALSE(driver.IsModified());
    EXPECT_FALSE(driver.HasRestrictedChanges());
    // The driver is shared and "Volume4" comes up in two cases, so the state is put back before
    // the next one.
    undo();
  }
  EXPECT_EQ(Digests(), before);
}

// Power cuts over the reactivation's store: a mirror whose added plex is
// out of step on the disks, made in one stored request first.
TEST(LdmChangeRequestCuts, ReactivationThroughTheDriver) {
  FeaturesScope features(0);
  TestSupport::TempDir dir("ldm-request-reactivate-cuts");
  const LdmTest::Scenario s = SmallGroup(190, "reactreq", 2, dir.Path());
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  for (const auto& d : s.disks)
    devices.push_back(WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(d.image, TestSupport::ScratchDisk(512))));
  // Puts the mirror on the disks in a finished request of its own. CutsOverRequest then takes
  // these images as its starting bytes, so only the reactivation's writes are cut.
  ASSERT_EQ(RunOnDevices(s, devices, "Volume1", 0, PS::LdmAddMirrorRequest), "");
  devices.clear();
  CutsOverRequest("reactivation", s, 0, "Volume1", 0, PS::LdmReactivateRequest);
  // Reads what the full run at the end of CutsOverRequest left behind: both plexes there and in
  // step.
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  const Record v = group->FindRecordByName("Volume1");
  ASSERT_TRUE(v);
  EXPECT_EQ(group->GetNumberOfPlexes(v), 2u);
  EXPECT_TRUE(group->IsVolumeActive(v));
}

}  // namespace

namespace {

// A group of `disks` 6 MiB disks with one volume of `layout` over the first
// `over` of them, `chunk` sectors a piece; `missing` left out after.
LdmTest::Scenario GroupWith(uint32_t index, const std::string& name, size_t disks, LdmTest::Layout layout,
                            const std::vector<size_t>& over, uint64_t chunk, const std::string& dir,
                            int missing = -1) {
  LdmTest::detail::Builder b(index, name);
  const size_t g = b.AddGroup("CorvDg" + name);
  for (size_t i = 0; i < disks; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * 2048;
  b.AddVolume(g, layout, over, chunk);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  // Only after Generate(), so the images describe the full group and the disk is lost afterwards.
  // -1 leaves them all present.
  if (missing >= 0) s.disks[static_cast<size_t>(missing)].present = false;
  return s;
}

// The highest plex number of the volume: the one the plex requests name.
uint32_t LastPlex(const PS::LdmChangeContext& c) {
  // 0 if the volume has no plex. In a mirror of two this picks the second one made, so the first
  // stays with the volume.
  uint32_t last = 0;
  for (Record p = c.volume->GetFirstChild(); p; p = p->GetNextSibling()) last = std::max(last, p->GetPlexNumber());
  return last;
}

// The bag's portion, named again in a copy the entry may add to.
NV::VarContainer Copy(const PS::LdmChangeContext& c) { return *c.bag; }

// "Volume1" read through the engine's view: every sector holds its number,
// as the evacuate case writes it first.
TestSupport::PartitionSet NumberedData(const LdmTest::Scenario& s) {
  // Looks at the first LDM portion it finds, which is enough because these groups hold one volume.
  // The answer is a single entry: the sector count when all is right, or else the first thing
  // wrong.
  LdmRig::DriverOverImages rig(s);
  for (const auto& p : rig.driver->GetPortions()) {
    if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
    const WiseObject<Fdisk::SimpleDisk> view = p.second.GetDisk().Lock();
    if (!view) return {"no view"};
    const uint64_t sectors = view->GetMaxAbsSector() + 1;
    std::vector<uint8_t> back(sectors * 512);
    if (view->IoOp(Fdisk::DiskOp::Read, 0, back.data(), sectors).Failed()) return {"unreadable"};
    for (uint64_t n = 0; n < sectors; ++n) {
      uint64_t held = 0;
      // One word from the middle of each sector is compared: for sector 3 it is the 8 bytes at
      // 1792, which must hold 3. NumberVolume() fills the whole sector with the number, so this
      // place holds it too.
      std::memcpy(&held, &back[n * 512 + 256], 8);
      if (held != n) return {"sector " + std::to_string(n) + " holds " + std::to_string(held)};
    }
    return {"numbered " + std::to_string(sectors)};
  }
  return {"no volume"};
}

// Writes through the volume's own view and not at disk positions, so the check still works after
// the evacuation has moved the data elsewhere on the disk.
void NumberVolume(const LdmTest::Scenario& s) {
  LdmRig::DriverOverImages rig(s);
  for (const auto& p : rig.driver->GetPortions()) {
    if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
    const WiseObject<Fdisk::SimpleDisk> view = p.second.GetDisk().Lock();
    ASSERT_TRUE(view);
    const uint64_t sectors = view->GetMaxAbsSector() + 1;
    std::vector<uint8_t> buffer(sectors * 512);
    for (uint64_t n = 0; n < sectors; ++n)
      for (size_t i = 0; i < 512; i += 8) std::memcpy(&buffer[n * 512 + i], &n, 8);
    ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Write, 0, buffer.data(), sectors).Code(), 0u);
    // The numbers must be in the image before CutsOverRequest() reads its starting bytes.
    ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);
    return;
  }
  FAIL() << "no volume";
}

// Power cuts over the store of each remaining volume request, each through
// the driver's entry on its own small group, cut in the first disk written.
TEST(LdmChangeRequestCuts, EveryVolumeRequestThroughTheDriver) {
  FeaturesScope features(0);
  using LdmTest::Layout;
  struct Case {
    const char* what;
    size_t disks;
    Layout layout;
    std::vector<size_t> over;
    int missing;
    uint64_t growth;
    Entry entry;
    bool numbered;
  };
  // Minus 1024 as an unsigned value. RunOnDevices adds it to the size with wrap-around, so 2048
  // sectors become 1024.
  const uint64_t shrink = ~uint64_t{1024} + 1;
  const uint32_t tail[4] = {0, 0, 0, 0};
  const Case cases[] = {
      {"split", 2, Layout::kSpanned, {0, 1}, -1, 0,
       [](PS::LdmDriver& d, const PS::LdmChangeContext& c) {
         // Some entries take a bag and not a context. They get a copy, so the keys added here stay
         // out of the bag the caller owns.
         NV::VarContainer bag = Copy(c);
         bag.Set(Fdisk::OperationKeys::Size, c.group->GetVolumeSize(c.volume) / 2);
         return PS::RunLdmSplitRequest(d, bag).error;
       },
       false},
      {"break mirror", 2, Layout::kMirror, {0, 1}, -1, 0,
       [](PS::LdmDriver& d, const PS::LdmChangeContext& c) {
         NV::VarContainer bag = Copy(c);
         bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(LastPlex(c)));
         return PS::RunLdmBreakMirrorRequest(d, bag).error;
       },
       false},
      {"remove mirror", 2, Layout::kMirror, {0, 1}, -1, 0,
       [](PS::LdmDriver& d, const PS::LdmChangeContext& c) {
         NV::VarContainer bag = Copy(c);
         bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(LastPlex(c)));
         // The context passed in is const and points at the caller's bag, so a copy of it is
         // turned to the extended bag. Both are locals that live until the call returns.
         PS::LdmChangeContext asked = c;
         asked.bag = &bag;
         return PS::LdmRemoveMirrorRequest(d, asked);
       },
       false},
      {"column replacement", 4, Layout::kRaid5, {0, 1, 2}, 1, 0,
       [tail](PS::LdmDriver& d, const PS::LdmChangeContext& c) {
         NV::VarContainer bag = Copy(c);
         // Present disks 0, 2, 3: the fourth is raw portion 13.
         bag.Set(Fdisk::LdmKeys::OpRequest,
                 std::deque<Fdisk::LdmOpRequest>{Fdisk::MakeLdmOpRequest(InternalID(13u), 0, 0, tail)});
         PS::LdmChangeContext asked = c;
         asked.bag = &bag;
         return PS::LdmReplaceColumnRequest(d, asked);
       },
       false},
      {"shrink", 1, Layout::kSimple, {0}, -1, shrink, PS::LdmResizeRequest, false},
      {"evacuate", 1, Layout::kSimple, {0}, -1, 0,
       [](PS::LdmDriver& d, const PS::LdmChangeContext& c) {
         const std::set<Fdisk::Platform::DiskRange> held = c.group->GetVolumeDiskRanges(c.volume);
         // The source below describes one range, so a volume in several pieces can't be used. The
         // error shows up as "refused: 1" in the result.
         if (held.size() != 1) return Common::Error(COMMON_LINE_TAG, 1);
         const Fdisk::Platform::DiskRange from = *held.begin();
         NV::VarContainer source;
         source.Set(Fdisk::EngineKeys::DeviceID, InternalID(from.GetDisk()));
         source.Set(Fdisk::MbrKeys::Start, from.GetBegin());
         source.Set(Fdisk::OperationKeys::Size, from.GetSize());
         NV::VarContainer bag = Copy(c);
         // The target is the source's own disk: the group has just one, so the volume moves to
         // another place on it.
         bag.Set(Fdisk::EngineKeys::DeviceID, InternalID(from.GetDisk()));
         bag.Set(Fdisk::OperationKeys::Source, source);
         bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
                 Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
         return PS::RunLdmEvacuateRequest(d, bag, c.volume, c.group);
       },
       true},
  };
  // The six cases take 191 to 196, following on from 187 to 190 in the tests above. The number is
  // also part of the group's name.
  uint32_t index = 191;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir("ldm-request-cuts-each");
    const uint32_t n = index++;
    const LdmTest::Scenario s = GroupWith(n, "cuts" + std::to_string(n), c.disks, c.layout, c.over, 2048, dir.Path(), c.missing);
    std::vector<TestSupport::PowerCutReader> more;
    if (c.numbered) {
      // Has to come before CutsOverRequest(), so that the numbers are part of the bytes each run
      // starts from and must survive every cut.
      NumberVolume(s);
      // The records move only once the copy is on the disk: its one write
      // and flush come before the store's.
      more.push_back({"data", [&s](const std::string&) { return NumberedData(s); }});
    }
    const TestSupport::PartitionSet before = LdmRig::EngineView(s);
    // The last argument counts the writes before the store: one for the evacuation's data copy,
    // none for the others.
    CutsOverRequest(c.what, s, 0, "Volume1", c.growth, c.entry, more, c.numbered ? 1 : 0);
    // A request that did nothing would pass every cut, so the full run must have changed what the
    // engine reads.
    EXPECT_NE(LdmRig::EngineView(s), before);
    if (c.numbered) {
      const TestSupport::PartitionSet data = NumberedData(s);
      ASSERT_EQ(data.size(), 1u);
      // The volume must hold its numbers in its new place as well. Any other text names the first
      // sector that is wrong, and it is printed.
      EXPECT_EQ(data.begin()->compare(0, 9, "numbered "), 0) << *data.begin();
    }
  }
}

}  // namespace
