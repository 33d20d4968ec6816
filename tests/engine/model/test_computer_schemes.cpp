// The computer's scheme requests over sfdisk images through the real
// director and MBR driver: deleting a portion, creating and removing a
// table, the groups they report and the bags the director receives
// (sfdisk and sha256sum are the oracles).
#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "boot/os/os_objects.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_volume.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
namespace Vars = Fdisk::OperationVars;

const Fdisk::NamedVars::VarKey<PS::Type> kPSType("PSType");
// Tests only read this entry: the computer puts it into the bag when a request names a dynamic
// group.
const Fdisk::NamedVars::VarKey<PS::LdmLocation::GroupInfo> kLdmGroupInfo("LdmGroupInfo");

// The real director, which also keeps the bags of the scheme requests it
// is asked; `answer`, when set, is given instead of running a request.
class RecordingDirector : public PS::DirectorImpl {
 public:
  using DirectorImpl::DirectorImpl;
  Common::Error CreateScheme(Bag& parameters) override {
    return Run(parameters, [&] { return DirectorImpl::CreateScheme(parameters); });
  }
  Common::Error RemoveScheme(Bag& parameters) override {
    return Run(parameters, [&] { return DirectorImpl::RemoveScheme(parameters); });
  }
  Common::Error ApplyRequest(Bag& parameters) override {
    return Run(parameters, [&] { return DirectorImpl::ApplyRequest(parameters); });
  }
  // Deletion has its own result type and does not go through Run, so `answer` has no effect here
  // and the real deletion runs.
  PS::DeleteResult DeletePortion(Bag& parameters) override {
    seen.push_back(parameters);
    return DirectorImpl::DeletePortion(parameters);
  }

  // Bags are copied in before the real request runs, so they show what the computer passed down
  // and not what the director may change afterwards.
  std::vector<Bag> seen;
  // Once set, the answer applies to later requests too, until it is reset. An error object without
  // a code also counts as an answer, because the test is whether the optional holds a value.
  std::optional<Common::Error> answer;

 private:
  Common::Error Run(const Bag& parameters, const std::function<Common::Error()>& request) {
    seen.push_back(parameters);
    return answer ? *answer : request();
  }
};

// A directed computer with two points a test can control: the outcome of releasing a volume, and a
// director that records the requests it receives.
class SchemeComputer : public DirectedComputer {
 public:
  using DirectedComputer::DirectedComputer;
  // Answers `releaseError` for every volume it is asked to release.
  Common::Error ReleaseVolume(const Fdisk::WeakObject<Fdisk::Volume>&) override {
    // The hook runs before the answer is given, so a test can note how far the request had got at
    // the moment of release.
    if (onRelease) onRelease();
    return releaseError;
  }
  std::function<void()> onRelease;
  // Left at its default, this means that the release succeeded.
  Common::Error releaseError;
  RecordingDirector& UseRecordingDirector() {
    // The computer owns the director from SetDirector on. The returned reference is valid only
    // while that director stays installed, so a second call invalidates the reference from the
    // first.
    RecordingDirector* director = new RecordingDirector(this, GetProperties(), 0, 0x805F);
    SetDirector(std::unique_ptr<PS::DirectorImpl>(director));
    return *director;
  }
};

// Tests add their images first, then read the layout, then send a request. The results are checked
// in three places: the model, the bags recorded by the director, and the image files as outside
// tools see them.
class SchemeRequestTest : public DirectedFixture {
 protected:
  SchemeRequestTest() {
    schemes = new SchemeComputer(stage.get());
    // `schemes`, `directed` and `computer` all point to one object. Only `computer` owns it, so a
    // test that replaced it would leave the other two dangling.
    directed = schemes;
    computer = WiseObject<Fakes::LayoutComputer>(schemes);
    // Deleting a portion needs an OS manager; without one the request fails with 0x10047F, as the
    // table of refused deletions shows.
    computer->SetOSManager(std::unique_ptr<Fdisk::OSManagerImpl>(new Fdisk::OSManagerImpl(computer.get())));
  }
  // The recording director over the images, and the model read from it.
  RecordingDirector& ReadRecordedLayout() {
    // The order matters: the new director is installed, then reads the images, and only then is
    // the model refreshed from it. An image added after this call would be in neither.
    RecordingDirector& director = schemes->UseRecordingDirector();
    director.Process(true);
    Locked([&] { computer->RefreshContents(nullptr); });
    return director;
  }

  // The running system, lying on `portion`.
  void RunSystemOn(const Fdisk::PortionImpl& portion) {
    // The same portion id is given as the system's place and again as the separate portion
    // argument, so the whole system lies on one portion.
    const Fdisk::OperatingSystemDescription description(
        u"Running", Fdisk::OperatingSystemDescription::SystemPlace{portion.GetId(), u"\\windows"}, portion.GetId(),
        25, {}, true);
    computer->GetOSManagerImpl().SetActiveOperatingSystem(
        WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemActiveOsReal(computer.get(), description)));
  }

  // The model's partitions of an image, in id order.
  std::vector<WiseObject<Fdisk::PortionImpl>> Partitions(const ImageDisk& image) const {
    std::vector<WiseObject<Fdisk::PortionImpl>> found;
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // Free space and portions without a location are skipped first, because GetLocation is
      // called on whatever remains.
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&portion->GetPsPortion().GetLocation());
      // The disk of the first extent decides which image a partition belongs to.
      if (mbr != nullptr && mbr->GetExtents().begin()->GetDisk() == image.disk->GetId().GetNumber())
        found.push_back(portion);
    }
    return found;
  }
  WiseObject<Fdisk::PortionImpl> RawPortion(const ImageDisk& image) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->HasLocation()) continue;
      // FindRawLocation returns null for a portion with no raw location, so partitions of the same
      // disk are passed over.
      const PS::RawLocation* raw = PS::FindRawLocation(portion->GetPsPortion().GetLocation());
      if (raw != nullptr && raw->GetDiskId() == image.disk->GetId()) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  ObjectHandle DeviceOf(const ImageDisk& image) const { return Device(image.disk->GetId())->GetHandle(); }
  // The locked group is used without a null check, so the handle must name a group that is still
  // in the model.
  uint32_t GroupKind(const ObjectHandle& group) const {
    return computer->FindPortionGroup(group).Lock()->GetTypeImpl().GetType();
  }
  static std::string Dump(const ImageDisk& image) {
    // The tool reads the image file itself, so a change still pending in the director does not
    // appear here.
    return TestSupport::ToolOutput({"sfdisk", "--dump", image.path});
  }
  bool Refreshed() const {
    // The call log also holds earlier refreshes. Clear it just before the action under test, or an
    // old entry will satisfy this check.
    return std::find(computer->calls.begin(), computer->calls.end(), "Rescan") != computer->calls.end();
  }

  SchemeComputer* schemes;
};

// Names the portion by handle, as a caller of the computer does; turning the handle into an id for
// the director is the computer's part.
Bag PortionBag(const ObjectHandle& portion) {
  Bag bag;
  (void)bag.Set(Vars::PortionHandle, portion);
  return bag;
}

TEST_F(SchemeRequestTest, ADeletionIsWrittenAndAnswersTheFreeSpaceThatTookThePortionsPlace) {
  // Each sfdisk line is start, size and type, counted in sectors: the first partition covers 2048
  // to 6143 and the second 8192 to 12287, so deleting the first leaves a gap before the second.
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n8192,4096,83\n");
  RecordingDirector& director = ReadRecordedLayout();
  const std::vector<WiseObject<Fdisk::PortionImpl>> partitions = Partitions(image);
  ASSERT_EQ(partitions.size(), 2u);
  // The id is noted now because it is needed after the deletion, to check both the director's bag
  // and the portion's absence from the model.
  const InternalID deleted = partitions[0]->GetId();

  const Fdisk::ComputerImpl::DeleteResult result = computer->DeletePortion(PortionBag(partitions[0]->GetHandle()));

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  // The director is asked by id.
  ASSERT_EQ(director.seen.size(), 1u);
  EXPECT_EQ(director.seen[0].Get(Vars::PortionID), deleted);
  const std::string dump = Dump(image);
  // The padding belongs to sfdisk's column layout. The search is for the whole field, so another
  // number containing 2048 cannot match.
  EXPECT_EQ(dump.find("start=        2048"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        8192"), std::string::npos) << dump;
  EXPECT_FALSE(computer->FindPortionById(deleted).Lock());
  const WiseObject<Fdisk::PortionImpl> free = computer->FindPortion(result.portion).Lock();
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->IsFree());
  EXPECT_FALSE(computer->IsRebootRequired());
}

TEST_F(SchemeRequestTest, ABoundVolumeIsReleasedBeforeTheDeletionAndItsFailureStopsIt) {
  // The first round lets the release succeed; the second makes it fail with the given code.
  for (const uint32_t failure : {0u, 0x100C07u}) {
    SCOPED_TRACE(failure);
    images.clear();
    // Each round uses its own image name, so the second does not start from the table that the
    // first one changed.
    ImageDisk& image = AddMbrImage(failure == 0 ? "released" : "kept", "label: dos\n2048,4096,83\n");
    RecordingDirector& director = ReadRecordedLayout();
    const WiseObject<Fdisk::PortionImpl> partition = Partitions(image).at(0);
    const WiseObject<Fakes::ScriptedVolume> volume(
        new Fakes::ScriptedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(image.sectors)));
    partition->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    schemes->releaseError =
        failure == 0 ? Common::Error() : Common::Error(0, failure, u"The operation is not supported.");
    // Holds the number of requests the director had seen at each release. The expected {0} proves
    // two things at once: there was exactly one release, and it came before the director was
    // asked.
    std::vector<size_t> askedBeforeRelease;
    schemes->onRelease = [&] { askedBeforeRelease.push_back(director.seen.size()); };
    const std::string hash = Hash(image);

    // ThrownCode gives 0 when nothing is thrown, so one comparison below serves both rounds.
    const uint32_t thrown = ThrownCode([&] { computer->DeletePortion(PortionBag(partition->GetHandle())); });

    EXPECT_EQ(thrown, failure);
    EXPECT_EQ(askedBeforeRelease, std::vector<size_t>{0});
    EXPECT_EQ(director.seen.size(), failure == 0 ? 1u : 0u);
    // The image has to stay the same exactly when the release failed: with failure 0 both sides
    // are false, with 0x100C07 both are true.
    EXPECT_EQ(Hash(image) == hash, failure != 0);
    // The next round begins by clearing the images, so the computer's list must let go of this
    // round's disk first.
    computer->disks.clear();
  }
}

TEST_F(SchemeRequestTest, DeletingThePortionOfTheRunningSystemRequiresAReboot) {
  for (const bool onDeleted : {false, true}) {
    SCOPED_TRACE(onDeleted ? "system on the deleted portion" : "system elsewhere");
    images.clear();
    ImageDisk& image = AddMbrImage(onDeleted ? "on" : "off", "label: dos\n2048,4096,83\n8192,4096,83\n");
    ReadLayout();
    // Cleared after the layout is read, so that the value checked at the end comes from the
    // deletion alone.
    computer->SetRebootRequired(false);
    const std::vector<WiseObject<Fdisk::PortionImpl>> partitions = Partitions(image);
    ASSERT_EQ(partitions.size(), 2u);
    // The first partition is the one deleted in both rounds; what changes is whether the system
    // lies on it or on its neighbour.
    RunSystemOn(*partitions[onDeleted ? 0 : 1]);
    computer->DeletePortion(PortionBag(partitions[0]->GetHandle()));
    EXPECT_EQ(computer->IsRebootRequired(), onDeleted);
    computer->disks.clear();
  }
}

TEST_F(SchemeRequestTest, AFailingDeleteStillStoresAndRefreshesBeforeItThrows) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n");
  // A disk without a table contributes a raw portion, which is what the deletion will be refused
  // for.
  ImageDisk& blank = AddImage("blank", 32768);
  ReadLayout();
  const std::vector<WiseObject<Fdisk::PortionImpl>> partitions = Partitions(image);
  ASSERT_EQ(partitions.size(), 1u);
  // A change the director holds pending, not yet written.
  Bag change;
  (void)change.Set(Vars::PortionID, partitions[0]->GetId());
  (void)change.Set(PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
  ASSERT_TRUE(computer->GetDirector().ChangePortion(change).Empty());
  // Confirms that the change is still pending, so that finding type 7 later can be put down to the
  // failing deletion.
  ASSERT_EQ(Dump(image).find("type=7"), std::string::npos);
  computer->calls.clear();

  // The raw driver refuses to delete the blank disk's raw portion.
  const WiseObject<Fdisk::PortionImpl> raw = RawPortion(blank);
  ASSERT_TRUE(raw);
  EXPECT_EQ(ThrownCode([&] { computer->DeletePortion(PortionBag(raw->GetHandle())); }), 0x100401u);

  // The deletion has thrown by now, yet the unrelated pending change is in the file: the store and
  // the refresh both run before the error leaves DeletePortion.
  EXPECT_NE(Dump(image).find("type=7"), std::string::npos) << Dump(image);
  EXPECT_TRUE(Refreshed());
}

// The MBR driver's Store finds the disk among the director's portions (a
// lower layer the model's portions do not hold) and writes under the disk's
// lock: a disk whose lock another holder keeps is not written and the
// refusal is the Store's answer; once free, the table is written and the
// lock given back.
TEST_F(SchemeRequestTest, StoreWritesATableOnlyUnderItsDisksLock) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n");
  ReadLayout();
  const std::vector<WiseObject<Fdisk::PortionImpl>> partitions = Partitions(image);
  ASSERT_EQ(partitions.size(), 1u);
  Bag change;
  (void)change.Set(Vars::PortionID, partitions[0]->GetId());
  (void)change.Set(PS::DefaultKeys::kType, Fdisk::ULong32(0x07));
  ASSERT_TRUE(computer->GetDirector().ChangePortion(change).Empty());

  // A non-zero lockError makes the fake platform refuse the lock.
  image.platform->lockError = 0x120001;
  EXPECT_TRUE(computer->GetDirector().Store().Failed());
  EXPECT_EQ(Dump(image).find("type=7"), std::string::npos) << "written without the lock";
  // Refused attempts are remembered because no unlock is due for them.
  const int refused = image.platform->lockCalls;
  EXPECT_GE(refused, 1) << "the disk's lock was never asked for";
  EXPECT_EQ(image.platform->unlockCalls, 0);

  image.platform->lockError = 0;
  // No new change is made before this call, so the refused Store must have left the earlier one
  // pending.
  EXPECT_TRUE(computer->GetDirector().Store().Empty());
  EXPECT_NE(Dump(image).find("type=7"), std::string::npos) << Dump(image);
  EXPECT_GT(image.platform->lockCalls, refused);
  // Refused attempts are subtracted first: with 1 refusal and 3 lock calls in total, 2 unlocks are
  // expected.
  EXPECT_EQ(image.platform->unlockCalls, image.platform->lockCalls - refused) << "every lock taken is given back";
}

// The GPT driver's Store locks the disk beneath a modified table's lower
// portion the same way.
TEST_F(SchemeRequestTest, StoreWritesAGptOnlyUnderItsDisksLock) {
  // The sgdisk argument creates partition 1 at sector 2048 with a size of 2 MiB, which is why the
  // partition is looked up at 2048.
  ImageDisk& image = AddGptImage("g", {"-n", "1:2048:+2M"});
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> partition = PortionAt(image, 2048);
  ASSERT_TRUE(partition);
  Bag change;
  (void)change.Set(Vars::PortionID, partition->GetId());
  (void)change.Set(PS::DefaultKeys::kFriendlyName, std::u16string(u"renamed"));
  const Common::Error changed = computer->GetDirector().ChangePortion(change);
  ASSERT_TRUE(changed.Empty()) << std::hex << changed.Code();
  // Comparing the hash of the whole image catches a write to any part of it, including a second
  // copy of the table.
  const std::string before = Hash(image);

  image.platform->lockError = 0x120001;
  EXPECT_TRUE(computer->GetDirector().Store().Failed());
  EXPECT_EQ(Hash(image), before) << "written without the lock";
  const int refused = image.platform->lockCalls;
  EXPECT_GE(refused, 1);

  image.platform->lockError = 0;
  EXPECT_TRUE(computer->GetDirector().Store().Empty());
  // sgdisk reads the new name back from the image, independently of the engine's own parser.
  EXPECT_NE(TestSupport::ToolOutput({"sgdisk", "-i", "1", image.path}).find("Partition name: 'renamed'"),
            std::string::npos);
  EXPECT_EQ(image.platform->unlockCalls, image.platform->lockCalls - refused);
}

TEST_F(SchemeRequestTest, RefusedDeletionsAreThrownAndWriteNothing) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> partition = Partitions(image).at(0);
  // A portion that is in the model but was given no scheme location, so it can be found by handle
  // and still not be deleted.
  const WiseObject<Fdisk::PortionImpl> unplaced(new Fdisk::PortionImpl(computer.get(), false));
  computer->AddPortion(unplaced);
  const std::string hash = Hash(image);
  Bag unknown;
  (void)unknown.Set(Vars::PortionID, InternalID(0xFFFFF0u));
  const struct {
    const char* what;
    std::function<void()> call;
    uint32_t code;
  } cases[] = {
      {"unknown portion", [&] { computer->DeletePortion(unknown); }, 0x101C09u},
      {"no portion named", [&] { computer->DeletePortion(Bag()); }, 0x100803u},
      {"portion without a scheme location", [&] { computer->DeletePortion(PortionBag(unplaced->GetHandle())); },
       0x100C07u},
      {"no OS manager",
       [&] {
         // This case takes the OS manager away for good, so it has to stay last in the table: a
         // deletion listed after it would run without one.
         computer->SetOSManager(nullptr);
         computer->DeletePortion(PortionBag(partition->GetHandle()));
       },
       0x10047Fu},
  };
  for (const auto& refused : cases) {
    EXPECT_EQ(ThrownCode(refused.call), refused.code) << refused.what;
    // Checked after each case, so a refusal that wrote something is reported under its own name.
    EXPECT_EQ(Hash(image), hash) << refused.what;
  }
  EXPECT_TRUE(computer->FindPortionById(partition->GetId()).Lock());
}

TEST_F(SchemeRequestTest, ANewTableIsTheOneGroupReportedAndStaysPendingUntilStored) {
  ImageDisk& blank = AddImage("blank", 32768);
  // A second disk with a table of its own shows that the answer names the new group alone, and
  // that neither creating nor storing touches other disks.
  ImageDisk& other = AddMbrImage("other", "label: dos\n2048,4096,83\n");
  ReadLayout();
  const std::string blankHash = Hash(blank);
  const std::string otherHash = Hash(other);
  Bag bag;
  (void)bag.Set(kPSType, PS::Type::kMbr);
  (void)bag.Set(Vars::DeviceHandle, DeviceOf(blank));

  const Fdisk::ComputerImpl::GroupsResult result = computer->CreatePartitionScheme(bag);

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  ASSERT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(GroupKind(result.groups.front()), Fdisk::GroupKinds::kMbr);
  const auto devices = computer->FindPortionGroup(result.groups.front()).Lock()->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.begin()->first, blank.disk->GetId());
  // The new table has its signature recorded; nothing reached the images.
  EXPECT_TRUE(blank.disk->GetProperties().Has(Fdisk::DiskKeys::kSignature));
  // Unchanged although the model already has the table: creating it changes the engine's state,
  // and StoreChanges is what writes it.
  EXPECT_EQ(Hash(blank), blankHash);
  EXPECT_EQ(Hash(other), otherHash);

  ASSERT_TRUE(computer->StoreChanges().Empty());
  EXPECT_NE(TestSupport::ToolOutput({"sfdisk", "--dump", blank.path}).find("label: dos"), std::string::npos);
  EXPECT_EQ(Hash(other), otherHash);
}

TEST_F(SchemeRequestTest, RemovingAnEmptyTableByItsGroupReportsTheRawGroupThatTookItsPlace) {
  ImageDisk& blank = AddMbrImage("blank", "label: dos\n");
  ImageDisk& other = AddMbrImage("other", "label: dos\n2048,4096,83\n");
  RecordingDirector& director = ReadRecordedLayout();
  ObjectHandle table;
  for (const auto& entry : computer->EnumeratePortionGroups()) {
    const auto devices = computer->FindPortionGroup(entry.first).Lock()->GetDevices();
    // Both images have an MBR group, so the kind alone is not enough; the group must also contain
    // the blank disk.
    if (GroupKind(entry.first) == Fdisk::GroupKinds::kMbr && devices.count(blank.disk->GetId()) != 0)
      table = entry.first;
  }
  ASSERT_TRUE(table.IsValid());
  const std::string otherHash = Hash(other);
  Bag bag;
  (void)bag.Set(Vars::GroupHandle, table);

  const Fdisk::ComputerImpl::GroupsResult result = computer->RemovePartitionScheme(bag);

  ASSERT_TRUE(result.error.Empty()) << result.error.Code();
  // The director is told the group by id and finds its disk.
  ASSERT_EQ(director.seen.size(), 1u);
  // The request carried a handle, while the recorded bag carries the id that belongs to it.
  EXPECT_EQ(director.seen[0].Get(Vars::GroupID), Fdisk::Registry::ToInternalID(table));
  // The vanished table is not named; the raw group that replaced it is.
  ASSERT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(GroupKind(result.groups.front()), Fdisk::GroupKinds::kRaw);
  EXPECT_FALSE(computer->FindPortionGroup(table).Lock());
  EXPECT_TRUE(RawPortion(blank));
  EXPECT_TRUE(Partitions(other).size() == 1u);
  ASSERT_TRUE(computer->StoreChanges().Empty());
  // sfdisk no longer finds a table there.
  const TestSupport::RunResult dumped = TestSupport::RunProgram({"sfdisk", "--dump", blank.path});
  // sfdisk exits with an error when it finds no table to dump, so a non-zero status is the
  // expected outcome.
  EXPECT_NE(dumped.status, 0) << dumped.out;
  EXPECT_EQ(Hash(other), otherHash);
}

TEST_F(SchemeRequestTest, AGroupIdOfAnExistingGroupIsReplacedAndADynamicGroupTravelsAsItsDescription) {
  ImageDisk& image = AddImage("blank", 32768);
  ImageDisk& table = AddMbrImage("table", "label: dos\n2048,4096,83\n");
  RecordingDirector& director = ReadRecordedLayout();
  PS::LdmLocation::GroupInfo info;
  info.groupNumber = 7;
  info.name = "dg0";
  // The group has neither devices nor portions; it exists so that its id can be found and its
  // description read.
  const WiseObject<Fdisk::PortionGroupImpl> dynamic = Fdisk::PortionGroupImpl::Make(
      computer.get(), {}, {}, std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::LdmGroupImpl(info)));
  computer->AddPortionGroup(dynamic);
  InternalID mbrGroup;
  for (const auto& entry : computer->GetPortionGroups()) {
    const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
    if (group->GetTypeImpl().GetType() == Fdisk::GroupKinds::kMbr &&
        group->GetDevices().count(table.disk->GetId()) != 0)
      mbrGroup = entry.first;
  }
  ASSERT_TRUE(mbrGroup.IsValid());
  // The director's own answer stands in: only the bag matters here.
  director.answer = Common::Error(0, 0x100401, u"The code is not implemented.");

  const struct {
    const char* what;
    InternalID group;
    bool describes;
  } cases[] = {
      {"dynamic group", dynamic->GetId(), true},
      {"table group", mbrGroup, false},
  };
  // Both requests name the raw portion as the target and differ only in the group id they carry.
  for (const auto& named : cases) {
    SCOPED_TRACE(named.what);
    director.seen.clear();
    Bag bag;
    (void)bag.Set(kPSType, PS::Type::kMbr);
    (void)bag.Set(Vars::PortionHandle, RawPortion(image)->GetHandle());
    (void)bag.Set(Vars::GroupID, named.group);
    EXPECT_EQ(computer->CreatePartitionScheme(bag).error.Code(), 0x100401u);
    ASSERT_EQ(director.seen.size(), 1u);
    const Bag& seen = director.seen[0];
    // The id is taken out for either kind of group. Only the dynamic group leaves something in its
    // place, namely its group info.
    EXPECT_FALSE(seen.Has(Vars::GroupID));
    ASSERT_EQ(seen.Has(kLdmGroupInfo), named.describes);
    if (named.describes) {
      EXPECT_EQ(seen.Get(kLdmGroupInfo).groupNumber, 7u);
      EXPECT_EQ(seen.Get(kLdmGroupInfo).name, "dg0");
    }
    EXPECT_EQ(seen.Get(Vars::PortionID), RawPortion(image)->GetId());
  }
  // A group id of no group stays in the bag, and the devices it would name
  // cannot be found before the director is asked.
  director.seen.clear();
  // No portion is named either, so the group id is the bag's only lead to a device.
  Bag missing;
  (void)missing.Set(kPSType, PS::Type::kMbr);
  (void)missing.Set(Vars::GroupID, InternalID(0xFFFFF1u));
  EXPECT_EQ(ThrownCode([&] { computer->CreatePartitionScheme(missing); }), 0x101C08u);
  // An empty record shows that the lookup failed in the computer, before the request reached the
  // director.
  EXPECT_TRUE(director.seen.empty());
}

TEST_F(SchemeRequestTest, AFailedSchemeRequestAnswersTheDirectorsErrorAndLeavesTheModelAsItWas) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n");
  ReadLayout();
  const std::string hash = Hash(image);
  // Reading the layout may have recorded a signature. With it erased, the check at the end can
  // tell whether a failed request recorded one.
  image.disk->GetProperties().Erase(Fdisk::DiskKeys::kSignature.name);
  computer->calls.clear();
  Bag bag;
  (void)bag.Set(kPSType, PS::Type::kMbr);  // names nothing to put it on

  // The same bag serves both requests, and both answer the same code in the result instead of
  // throwing it.
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "remove");
    const Fdisk::ComputerImpl::GroupsResult result =
        create ? computer->CreatePartitionScheme(bag) : computer->RemovePartitionScheme(bag);
    EXPECT_EQ(result.error.Code(), 0x101C09u);
    EXPECT_TRUE(result.groups.empty());
  }
  // The call log was cleared just before the requests, so this covers both: a failed one is not
  // followed by a refresh.
  EXPECT_FALSE(Refreshed());
  EXPECT_FALSE(image.disk->GetProperties().Has(Fdisk::DiskKeys::kSignature));
  EXPECT_EQ(Hash(image), hash);
}

TEST_F(SchemeRequestTest, AFurtherRequestGetsIdsAndIsFollowedByARefreshWhateverItAnswers) {
  ImageDisk& image = AddMbrImage("a", "label: dos\n2048,4096,83\n");
  RecordingDirector& director = ReadRecordedLayout();
  const WiseObject<Fdisk::PortionImpl> partition = Partitions(image).at(0);
  ObjectHandle group;
  // Leaves the last group enumerated in `group`. Which one it is does not matter, since the test
  // only compares its handle with the id passed on.
  for (const auto& entry : computer->EnumeratePortionGroups()) group = entry.first;
  Bag bag;
  (void)bag.Set(Vars::GroupHandle, group);
  (void)bag.Set(Vars::DeviceHandleList, std::list<ObjectHandle>{DeviceOf(image)});
  (void)bag.Set(Vars::PortionHandle, partition->GetHandle());

  // The successful round has to come first, because an answer set on the director stays in force.
  for (const uint32_t answered : {0u, 0x100C07u}) {
    SCOPED_TRACE(answered);
    director.seen.clear();
    computer->calls.clear();
    // In the first round nothing is set, so the real director answers the request.
    if (answered != 0) director.answer = Common::Error(0, answered, u"The operation is not supported.");
    EXPECT_EQ(computer->ApplyDirectorRequest(bag).Code(), answered);
    ASSERT_EQ(director.seen.size(), 1u);
    EXPECT_EQ(director.seen[0].Get(Vars::GroupID), Fdisk::Registry::ToInternalID(group));
    // The list entry is translated element by element, from device handles to the ids of the same
    // disks.
    EXPECT_EQ(director.seen[0].Get(Vars::DeviceIDList), std::list<InternalID>{image.disk->GetId()});
    EXPECT_EQ(director.seen[0].Get(Vars::PortionID), partition->GetId());
    EXPECT_TRUE(Refreshed());
  }
  // The caller's bag keeps its handles only.
  EXPECT_FALSE(bag.Has(Vars::PortionID));
}

// Snapshots of groups by id with their members' ids.
Fdisk::ComputerImpl::GroupSnapshot Snapshot(
    const std::vector<std::tuple<uint32_t, std::vector<uint32_t>, std::vector<uint32_t>>>& groups) {
  Fdisk::ComputerImpl::GroupSnapshot snapshot;
  for (const auto& group : groups) {
    Fdisk::ComputerImpl::GroupMembers members;
    members.group = Fdisk::Registry::ToObjectHandle(InternalID(std::get<0>(group)));
    // Member handles are left empty, so two snapshots built here can differ in their ids alone.
    for (uint32_t id : std::get<1>(group)) members.devices.emplace(InternalID(id), ObjectHandle());
    for (uint32_t id : std::get<2>(group)) members.portions.emplace(InternalID(id), ObjectHandle());
    snapshot.emplace(InternalID(std::get<0>(group)), members);
  }
  return snapshot;
}

TEST(GroupSnapshotDiff, NewAndChangedGroupsAreNamedInIdOrderAndVanishedOnesAreNot) {
  // Compared with the later snapshot, each entry stands for one outcome: 0xA10 stays equal, 0xA20
  // to 0xA40 change in one member list, and 0xA50 disappears.
  const Fdisk::ComputerImpl::GroupSnapshot before =
      Snapshot({{0xA10, {1}, {11, 12}}, {0xA20, {2, 3}, {21}}, {0xA30, {4}, {41}}, {0xA40, {5}, {51}},
                {0xA50, {6}, {61}}});
  const Fdisk::ComputerImpl::GroupSnapshot after = Snapshot({
      {0xA05, {7}, {71}},      // new
      {0xA10, {1}, {11, 12}},  // unchanged
      {0xA20, {2}, {21}},      // lost a device
      {0xA30, {4}, {42}},      // one portion replaced by another
      {0xA40, {5}, {51, 52}},  // gained a portion
                               // 0xA50 vanished
  });
  std::vector<uint32_t> named;
  for (const ObjectHandle& handle : Fdisk::ComputerImpl::DiffGroupSnapshots(before, after))
    named.push_back(Fdisk::Registry::ToInternalID(handle).GetNumber());
  // 0xA05 is named first although it is the new group, because the order follows the ids. In 0xA30
  // the number of portions is still one, so comparing sizes would have missed the swap from 41 to
  // 42.
  EXPECT_EQ(named, (std::vector<uint32_t>{0xA05, 0xA20, 0xA30, 0xA40}));
  // Equal snapshots yield an empty list, so a request that changed no group reports none.
  EXPECT_TRUE(Fdisk::ComputerImpl::DiffGroupSnapshots(before, before).empty());
}

TEST_F(SchemeRequestTest, TheArchiveComputerAnswersEveryRequestWithNotImplemented) {
  // Declared before the archive computer, which is given its address, so that the reader is
  // destroyed after it.
  Fakes::FakeBackupImageReader reader;
  const WiseObject<Fdisk::ComputerArchiveImpl> archive(new Fdisk::ComputerArchiveImpl(stage.get(), &reader, {}));
  Bag bag;
  (void)bag.Set(kPSType, PS::Type::kMbr);
  const Fdisk::ComputerImpl::DeleteResult deleted = archive->DeletePortion(bag);
  EXPECT_EQ(deleted.error.Code(), 0x100401u);
  // An unanswered deletion must not name a portion either, so the handle stays invalid.
  EXPECT_FALSE(deleted.portion.IsValid());
  for (const auto& result : {archive->CreatePartitionScheme(bag), archive->RemovePartitionScheme(bag)}) {
    EXPECT_EQ(result.error.Code(), 0x100401u);
    EXPECT_TRUE(result.groups.empty());
  }
  EXPECT_EQ(archive->ApplyDirectorRequest(bag).Code(), 0x100401u);
}

}  // namespace
}  // namespace ComputerTests
