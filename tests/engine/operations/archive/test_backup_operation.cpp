// The backup over images sfdisk and sgdisk laid out, read by the real
// director, with a recording builder: the order of the builder's calls for
// whole disks, partitions and groups, what each call carries, the failures
// that end a run before its commit, and the virtual stage that does nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/archive_operations.h"
#include "engine/platform/disk_properties.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/file_simple_disk.h"
#include "tests/fakes/recording_backup_image_builder.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;
namespace Keys = Fdisk::EngineKeys;
using Fakes::RecordingBackupImageBuilder;
using OperationsTesting::RecordingObserver;

// The entries follow each other without gaps: 2048 + 4096 = 6144 and 6144 + 4096 = 10240. The type
// 5 entry is a container over sectors 10240 to 22527, and the logical partition inside it covers
// 12288 to 16383. Tests below spell these starts out in the calls and extents they expect, so a
// number changed here has to be carried over to them.
constexpr char kTwoPrimariesAndALogical[] =
    "label: dos\n"
    "start=2048, size=4096, type=83\n"
    "start=6144, size=4096, type=7, bootable\n"
    "start=10240, size=12288, type=5\n"
    "start=12288, size=4096, type=c\n";

// A volume that describes itself, or answers every request with `answer`.
class DescribedVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  // A non-zero `answer` fails the request whatever its kind, before anything is filled in.
  // Otherwise a GetVolParams request gets the description, and a request of another kind succeeds
  // untouched.
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    if (answer != 0) return Common::Error(COMMON_LINE_TAG, answer, u"scripted");
    if (auto* asked = dynamic_cast<Fdisk::GetVolParams*>(&request)) asked->SetDescription(description);
    return Common::Error();
  }
  // Both fields are read at the time of the request, so a test can switch one volume from
  // answering to failing between two runs.
  std::string description;
  uint32_t answer = 0;
};

// An image that says it is the block device `device`.
class BlockDeviceImage : public TestSupport::FileSimpleDisk {
 public:
  BlockDeviceImage(const std::string& path, uint64_t device) : FileSimpleDisk(path, 512, true), device_(device) {}
  // Reports a block device with the number given to the constructor, although the sectors still
  // come from the image file. A test can so claim a device number without having such a device.
  Fdisk::SectorOrigin GetOrigin() const noexcept override {
    Fdisk::SectorOrigin origin;
    origin.kind = Fdisk::SectorOrigin::Kind::kBlockDevice;
    origin.first = device_;
    return origin;
  }

 private:
  uint64_t device_;
};

// The usual path through the helpers: Mbr or Gpt adds an image and describes it, Load reads the
// layout and gives the stage its computer, With starts a parameter bag around a builder, and Run
// executes the operation on it. Partition finds portions by start sector, so it is used after
// Load. The builder afterwards holds what the operation asked of it, in order, and the tests
// compare that.
class BackupOperation : public ComputerTests::DirectedFixture {
 protected:
  ComputerTests::ImageDisk& Mbr(const std::string& name, const std::string& script, uint32_t order) {
    ComputerTests::ImageDisk& image = AddMbrImage(name, script);
    Describe(image, order);
    return image;
  }
  ComputerTests::ImageDisk& Gpt(const std::string& name, const std::vector<std::string>& partitions, uint32_t order) {
    ComputerTests::ImageDisk& image = AddGptImage(name, partitions);
    Describe(image, order);
    return image;
  }
  // The properties a disk record is filled from.
  static void Describe(ComputerTests::ImageDisk& image, uint32_t order) {
    // This is a reference to the disk's own properties, so calling Describe again puts back a
    // value that a test erased. `order` ends up in three of them: order 2 gives disk order number
    // 2, interface target 2 and BIOS number 0x80 + 2 = 0x82.
    Bag& p = image.disk->GetProperties();
    namespace D = Fdisk::DiskKeys;
    (void)p.Set(D::kBiosNumber, int32_t(0x80 + order));
    (void)p.Set(D::kSectorSize, uint32_t{512});
    (void)p.Set(D::kAdvancedLocus, Fdisk::AdvancedLocus{63, 254, 2, 32767});
    (void)p.Set(D::kHDInterfaceHost, uint32_t{0});
    (void)p.Set(D::kHDInterfaceBus, uint32_t{0});
    (void)p.Set(D::kHDInterfaceTarget, order);
    (void)p.Set(D::kDiskOrderNumber, order);
    (void)p.Set(D::kHDInterfaceType, Fdisk::HDInterfaceType::Sata);
  }
  // Images are added first; the stage is pointed at the computer once their layout has been read.
  void Load() {
    ReadLayout();
    stage->local = computer;
  }
  // The bag carries a plain pointer, so the builder has to outlive the run. It is stored as the
  // base type because a bag value is matched by name and type: a value of another type under the
  // right name is an error, not a conversion.
  Bag With(RecordingBackupImageBuilder& builder) const {
    Bag bag;
    (void)bag.Set(Fdisk::BackupKeys::kBackupImageBuilder, static_cast<BackupImageBuilder*>(&builder));
    return bag;
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so a missing portion is
  // recorded as a failure with its start sector, and an empty handle goes back to the caller.
  ObjectHandle Partition(const ComputerTests::ImageDisk& image, uint64_t start) const {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(image, start);
    EXPECT_TRUE(portion) << start;
    return portion ? portion->GetHandle() : ObjectHandle();
  }
  // Each call makes a new operation, so a raised cancel flag cannot pass from one run to the next.
  // Tests that call Cancel or read the texts build the BackupImpl themselves, since this one is
  // gone on return.
  Common::Error Run(const Bag& bag, Ops::Observer* observer = nullptr, uint32_t kind = Ops::kRealStageKind) {
    Ops::BackupImpl backup(*stage, bag, observer, kind);
    return backup.Execute();
  }
  static std::vector<uint64_t> Starts(const RecordingBackupImageBuilder& builder) {
    std::vector<uint64_t> starts;
    for (const auto& p : builder.partitions) starts.push_back(p.information.Start);
    return starts;
  }
};

// The bag names the disk alone; the operation finds the partitions by itself. Order 2 makes the
// order and BIOS numbers in the record distinct from those of a first disk.
TEST_F(BackupOperation, AWholeMbrDiskIsOneDiskThenItsPartitionsThenTheCommit) {
  ComputerTests::ImageDisk& disk = Mbr("mbr.img", kTwoPrimariesAndALogical, 2);
  Load();
  RecordingBackupImageBuilder builder;
  Bag bag = With(builder);
  (void)bag.Set(Keys::DeviceHandle, disk.disk->GetHandle());
  RecordingObserver observer;
  const Common::Error answer = Run(bag, &observer);
  ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
  // The type 5 container gets no call of its own. The disk's id number is taken from the model,
  // since the test does not choose it.
  const std::vector<std::string> calls{"disk " + std::to_string(disk.disk->GetId().GetNumber()) + " whole",
                                       "partition 2048", "partition 6144", "partition 12288", "commit"};
  EXPECT_EQ(builder.calls, calls);
  ASSERT_EQ(builder.disks.size(), 1u);
  const RecordingBackupImageBuilder::Disk& d = builder.disks[0];
  // Addresses are compared: the builder has to receive the very device object the disk holds, not
  // another one opened over the same image.
  EXPECT_EQ(d.io, disk.disk->GetSimpleDisk().Lock().get());
  EXPECT_EQ(d.record.orderNumber, 2u);
  EXPECT_EQ(d.record.biosNumber, 0x82);
  // The tables and the sectors around the partitions; the extended
  // container's sectors outside its logical one are tables too.
  const std::vector<Common::SectorExtent> metadata{{0, 2048}, {10240, 2048}, {16384, 32768 - 16384}};
  // An extent is a first sector and a count. Sectors 0 to 2047 lie before the first partition, and
  // 10240 to 12287 between the container's start and the logical partition. The last extent starts
  // at 12288 + 4096 = 16384 and runs to the end of the 32768-sector disk, so the container's tail
  // up to 22527 and the free space behind it arrive as one piece.
  EXPECT_EQ(d.extents, metadata);
  ASSERT_EQ(builder.partitions.size(), 3u);
  struct Row {
    uint64_t start;
    bool primary, active;
    uint8_t type;
  };
  // Rows are matched to partitions by index, so they stand in the order of the calls. `bootable`
  // in the script is what makes the second one active, and the logical one is the row that is not
  // primary.
  const Row rows[] = {{2048, true, false, 0x83}, {6144, true, true, 0x07}, {12288, false, false, 0x0c}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].start);
    const auto& p = builder.partitions[i];
    EXPECT_EQ(p.information.Start, rows[i].start);
    EXPECT_EQ(p.information.Drive, d.io) << "read through the disk's own sector device";
    EXPECT_EQ(p.record.kind, Common::kSchemeMbr);
    EXPECT_EQ(p.record.primary, rows[i].primary);
    EXPECT_EQ(p.record.active, rows[i].active);
    EXPECT_EQ(p.record.typeId, rows[i].type);
    EXPECT_FALSE(p.record.sectorBySector);
  }
  // Event 10 with the parameters before the commit, then the builder's
  // own reports.
  ASSERT_FALSE(observer.events.empty());
  // Only the first event is pinned down; what may follow it is not compared.
  EXPECT_EQ(observer.events[0].first, 10u);
  EXPECT_TRUE(observer.events[0].second.Has(Keys::DeviceHandle));
  // The comparison is exact, so a report the operation added around the builder's two would fail
  // here.
  const std::vector<std::pair<uint64_t, uint64_t>> reports{{0, 2}, {2, 2}};
  EXPECT_EQ(observer.progress, reports);

  // An image the firmware does not list has no BIOS number: its record
  // stores none rather than the run failing.
  disk.disk->GetProperties().Erase(Fdisk::DiskKeys::kBiosNumber.name);
  // A second builder keeps the first run's calls out of the counts below. The properties are read
  // again for this run: the BIOS number is gone while the order number is still 2.
  RecordingBackupImageBuilder unlisted;
  Bag again = With(unlisted);
  (void)again.Set(Keys::DeviceHandle, disk.disk->GetHandle());
  const Common::Error kept = Run(again);
  ASSERT_EQ(kept.Code(), 0u) << Fdisk::Log::ErrorToString(kept);
  ASSERT_EQ(unlisted.disks.size(), 1u);
  const std::vector<uint8_t> bytes = Common::EncodeDiskRecord(unlisted.disks[0].record);
  EXPECT_EQ(bytes[28], 0) << "no BIOS number";
  EXPECT_EQ(unlisted.disks[0].record.orderNumber, 2u);
}

TEST_F(BackupOperation, APartitionWithAVolumeCarriesTheVolumesDescription) {
  ComputerTests::ImageDisk& disk = Mbr("mbr.img", "label: dos\nstart=2048, size=4096, type=83\n", 0);
  Load();
  const WiseObject<Fdisk::PortionImpl> portion = PortionAt(disk, 2048);
  ASSERT_TRUE(portion);
  // The portion is given a weak reference, so this local is what keeps the volume alive through
  // both runs.
  const WiseObject<DescribedVolume> volume(new DescribedVolume(portion->GetSimpleDisk()));
  // Longer than the record's description field: of the 300 characters, 255 are left after encoding
  // and decoding.
  volume->description = std::string(300, 'd');
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  struct Case {
    const char* what;
    uint32_t answer;
    std::string description;
  };
  // A volume that fails to describe itself does not fail the backup. Its 0x100C07 does not reach
  // the caller: the run answers 0 and the stored description is empty.
  for (const Case& c : {Case{"a volume that answers", 0, std::string(255, 'd')}, Case{"one that fails", 0x100C07, ""}}) {
    SCOPED_TRACE(c.what);
    volume->answer = c.answer;
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    (void)bag.Set(Keys::PortionHandle, portion->GetHandle());
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    ASSERT_EQ(builder.partitions.size(), 1u);
    // Cut to its field as the record stores it.
    const Common::PartitionRecord stored =
        Common::DecodePartitionRecord(Common::EncodePartitionRecord(builder.partitions[0].record).data());
    EXPECT_EQ(stored.description, c.description);
  }
  // Detached while the volume still exists, so the portion is not left referring to one that is
  // gone.
  portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
}

TEST_F(BackupOperation, TheDiskThatHoldsTheArchiveSaysSo) {
  // Only the path is kept, because the loop lays a device of its own over the same file for each
  // case.
  const std::string path = Mbr("mbr.img", "label: dos\nstart=2048, size=4096, type=83\n", 0).path;
  struct stat st {};
  // This yields the device number of the file system the image is on. The archive path is in the
  // same directory, so the number stands for the archive's file system too.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Replaces the last path component: `dir/mbr.img` becomes `dir/backup.cva`. The path needs a
  // slash, since without one rfind gives npos and substr would keep the whole name.
  const std::string beside = path.substr(0, path.rfind('/')) + "/backup.cva";
  struct Case {
    const char* what;
    uint64_t device;
    std::string output;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"the device of the archive's file system", st.st_dev, beside, true},
      {"another device", makedev(major(st.st_dev) + 1, minor(st.st_dev)), beside, false},
      {"an image the archive lies beside", 0, beside, false},
      {"a builder that names no output", st.st_dev, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Device number 0 selects the plain image; another number goes into a BlockDeviceImage over
    // the same file. The third case shows that sharing a directory with the archive is not enough:
    // the disk has to be the block device its file system is on.
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(
        c.device != 0 ? static_cast<Fdisk::SimpleDisk*>(new BlockDeviceImage(path, c.device))
                      : new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
    ComputerTests::ImageDisk& disk = Over(path, device);
    Describe(disk, 0);
    RecordingBackupImageBuilder builder;
    builder.output = c.output;
    Bag bag = With(builder);
    (void)bag.Set(Keys::DeviceHandle, disk.disk->GetHandle());
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    ASSERT_FALSE(builder.calls.empty());
    // The mark is a suffix of the disk call. As the whole string is compared, a mark that appears
    // where none is expected fails as well.
    EXPECT_EQ(builder.calls[0], "disk " + std::to_string(disk.disk->GetId().GetNumber()) + " whole" +
                                    (c.holds ? " output" : ""));
  }
}

TEST_F(BackupOperation, SourcesNamedTwiceAndExcludedAreBackedUpOnce) {
  ComputerTests::ImageDisk& disk = Mbr("mbr.img", kTwoPrimariesAndALogical, 0);
  Load();
  const std::string diskCall = "disk " + std::to_string(disk.disk->GetId().GetNumber());
  struct Case {
    const char* what;
    std::function<void(Bag&)> sources;
    std::vector<std::string> calls;
    bool sectorBySector;
  };
  // A partition goes out once however often it is named. In the first case the disk brings 2048,
  // 6144 and 12288 and the list repeats two of them: the disk gets a second, partial call, but no
  // partition is repeated. In the second case 6144 is named twice and ahead of 2048, and the calls
  // still come in ascending order.
  const std::vector<Case> cases = {
      {"the disk and again its partitions",
       [&](Bag& b) {
         (void)b.Set(Keys::DeviceHandle, disk.disk->GetHandle());
         (void)b.Set(Keys::PortionHandleList, Keys::HandleList{Partition(disk, 2048), Partition(disk, 6144)});
       },
       {diskCall + " whole", "partition 2048", "partition 6144", "partition 12288", diskCall + " partial", "commit"},
       false},
      {"one partition alone and in the list, sector by sector",
       [&](Bag& b) {
         (void)b.Set(Keys::PortionHandle, Partition(disk, 6144));
         (void)b.Set(Keys::PortionHandleList, Keys::HandleList{Partition(disk, 6144), Partition(disk, 2048)});
         (void)b.Set(Fdisk::BackupKeys::kSectorBySector, true);
       },
       {diskCall + " partial", "partition 2048", "partition 6144", "commit"},
       true},
      {"an excluded partition",
       [&](Bag& b) {
         (void)b.Set(Keys::DeviceHandle, disk.disk->GetHandle());
         (void)b.Set(Fdisk::BackupKeys::kBackupExcludeSet, std::set<ObjectHandle>{Partition(disk, 6144)});
       },
       {diskCall + " whole", "partition 2048", "partition 12288", "commit"},
       false},
      {"the whole disk without its MBR partitions",
       [&](Bag& b) {
         (void)b.Set(Keys::DeviceHandle, disk.disk->GetHandle());
         (void)b.Set(Fdisk::BackupKeys::kArchiveExcludeQVK, true);
       },
       {diskCall + " whole", "commit"},
       false},
      {"nothing named", [](Bag&) {}, {"commit"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    c.sources(bag);
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    // Having no sources is not an error: the last case expects a lone commit, so a builder may be
    // asked to commit without having been given a disk.
    EXPECT_EQ(builder.calls, c.calls);
    // Checks nothing in the cases that pass no partition. The flag is kept in each partition's
    // record and stays false unless the bag sets it.
    for (const auto& p : builder.partitions) EXPECT_EQ(p.record.sectorBySector, c.sectorBySector);
  }
}

TEST_F(BackupOperation, GptPartitionsGoUnderTheirGroupAndReservedOnesNever) {
  // sgdisk takes number:first:last with the last sector included, so 1:2048:6143 is 4096 sectors.
  // Type 0c01 is Microsoft reserved and 8300 a Linux file system, which is why the partition at
  // 2048 appears in none of the calls expected for this disk.
  ComputerTests::ImageDisk& gpt =
      Gpt("gpt.img", {"-n", "1:2048:6143", "-t", "1:0c01", "-n", "2:6144:10239", "-t", "2:8300", "-c", "2:linux root"}, 1);
  ComputerTests::ImageDisk& mbr = Mbr("mbr.img", "label: dos\nstart=2048, size=4096, type=83\n", 0);
  Load();
  const std::string gptDisk = "disk " + std::to_string(gpt.disk->GetId().GetNumber());
  const std::string mbrDisk = "disk " + std::to_string(mbr.disk->GetId().GetNumber());
  {
    SCOPED_TRACE("the whole GPT disk");
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    (void)bag.Set(Keys::DeviceHandle, gpt.disk->GetHandle());
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    // A whole GPT disk gets a disk call and no group call; the group call belongs to partitions
    // named one by one.
    EXPECT_EQ(builder.calls, (std::vector<std::string>{gptDisk + " whole", "partition 6144", "commit"}));
    ASSERT_EQ(builder.partitions.size(), 1u);
    const Common::PartitionRecord& r = builder.partitions[0].record;
    EXPECT_EQ(r.kind, Common::kSchemeGpt);
    EXPECT_EQ(r.gptName, u"linux root");
    // The expected type is read back from the image through sgdisk and turned from text into 16
    // bytes, so the record's byte order is checked along with its value.
    const auto [first, type] = SgdiskEntry(gpt, 2);
    EXPECT_EQ(first, 6144u);
    Common::Guid expected;
    ASSERT_TRUE(Common::Guid::FromString(expected, type.c_str()));
    uint8_t bytes[16];
    expected.ToBytes(bytes);
    EXPECT_EQ(std::vector<uint8_t>(r.typeGuid, r.typeGuid + 16), std::vector<uint8_t>(bytes, bytes + 16));
  }
  {
    SCOPED_TRACE("an MBR and a GPT partition together");
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    (void)bag.Set(Keys::PortionHandleList, Keys::HandleList{Partition(gpt, 6144), Partition(mbr, 2048)});
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    // The MBR disk first, its partition only after the group, with the
    // GPT one in ascending portion id.
    ASSERT_EQ(builder.calls.size(), 5u);
    // The MBR disk leads although the list names the GPT partition first. The GPT disk gets no
    // disk call here; its order number 1 reaches the builder in the group's list.
    EXPECT_EQ(builder.calls[0], mbrDisk + " partial");
    EXPECT_EQ(builder.calls[1], "group 8 of 1");
    // Which of the two comes first depends on portion ids the test does not choose. The pair is
    // therefore compared as a set, and the ascending order is checked on the ids below.
    const std::set<std::string> added{builder.calls[2], builder.calls[3]};
    EXPECT_EQ(added, (std::set<std::string>{"partition 2048", "partition 6144"}));
    EXPECT_EQ(builder.calls[4], "commit");
    ASSERT_EQ(builder.groups.size(), 1u);
    EXPECT_EQ(builder.groups[0].diskOrderNumbers, std::vector<uint32_t>{1});
    EXPECT_LT(builder.partitions[0].id, builder.partitions[1].id);
  }
  {
    SCOPED_TRACE("an excluded group");
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    // Exclusion reaches through the group: the bag names the partition, the exclude set names only
    // its group, and nothing but the commit is left.
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(gpt, 6144);
    ASSERT_TRUE(portion);
    (void)bag.Set(Keys::PortionHandle, portion->GetHandle());
    (void)bag.Set(Fdisk::BackupKeys::kBackupExcludeSet, std::set<ObjectHandle>{portion->GetGroup()->GetHandle()});
    const Common::Error answer = Run(bag);
    ASSERT_EQ(answer.Code(), 0u) << Fdisk::Log::ErrorToString(answer);
    EXPECT_EQ(builder.calls, std::vector<std::string>{"commit"});
  }
}

TEST_F(BackupOperation, FailuresEndTheRunBeforeItsCommit) {
  ComputerTests::ImageDisk& disk = Mbr("mbr.img", kTwoPrimariesAndALogical, 0);
  Load();
  // A handle made from an id that none of the objects here has, so the device, group and partition
  // lookups each have something to miss.
  const ObjectHandle nowhere = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(0x7FFFFF));
  struct Case {
    const char* what;
    std::function<void(Bag&)> change;
    uint32_t inner;
  };
  // Each change is applied to a bag that already holds the builder. `inner` is the reason below
  // the outer 0x10301D: a missing value gives 0x101C03, a value of the wrong type 0x100802, and a
  // device, group or partition that cannot be found has a code of its own.
  const std::vector<Case> cases = {
      {"no builder", [](Bag& b) { b.Erase(Fdisk::BackupKeys::kBackupImageBuilder.name); }, 0x101C03},
      {"a list where one handle goes",
       [&](Bag& b) {
         b.Erase(Keys::PortionHandle.name);
         (void)b.Set(Fdisk::NamedVars::VarKey<Keys::HandleList>("PortionHandle"), Keys::HandleList{});
       },
       0x100802},
      {"a device on no computer", [&](Bag& b) { (void)b.Set(Keys::DeviceHandle, nowhere); }, 0x101C05},
      {"a group that is nowhere", [&](Bag& b) { (void)b.Set(Keys::GroupHandle, nowhere); }, 0x101C08},
      {"a partition that is nowhere", [&](Bag& b) { (void)b.Set(Keys::PortionHandle, nowhere); }, 0x101C09},
      {"a disk without its order number",
       [&](Bag& b) {
         // This alters the disk shared by the cases, not the bag. Describe at the end of the loop
         // puts the number back.
         disk.disk->GetProperties().Erase(Fdisk::DiskKeys::kDiskOrderNumber.name);
         (void)b.Set(Keys::DeviceHandle, disk.disk->GetHandle());
       },
       0x101C03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackupImageBuilder builder;
    Bag bag = With(builder);
    c.change(bag);
    const Common::Error answer = Run(bag);
    EXPECT_EQ(answer.Code(), 0x10301Du) << Fdisk::Log::ErrorToString(answer);
    EXPECT_EQ(answer.Reason().Code(), c.inner) << Fdisk::Log::ErrorToString(answer);
    // Stricter than the absence of a commit: the builder is not called at all, not even in the
    // last case, where the disk is found but its order number is missing.
    EXPECT_TRUE(builder.calls.empty()) << builder.calls.size();
    Describe(disk, 0);
  }
}

TEST_F(BackupOperation, TheCommitsAnswerAndItsCancelFlag) {
  Mbr("mbr.img", "label: dos\nstart=2048, size=4096, type=83\n", 0);
  Load();
  struct Case {
    const char* what;
    Common::Error commit;
    uint32_t code;
  };
  // A completion that arrives in the form of an error: 0x10301E with the reason 0x103024 makes the
  // run answer 0.
  Common::Error transferred(COMMON_LINE_TAG, 0x10301E, u"outer");
  transferred.SetReason(Common::Error(COMMON_LINE_TAG, 0x103024, u"done"));
  const Common::Error refused(COMMON_LINE_TAG, 0x40003, u"Error occurred while writing the file.");
  const std::vector<Case> cases = {
      {"sound", Common::Error(), 0}, {"a copy target's completion", transferred, 0}, {"a write failure", refused, 0x10301D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackupImageBuilder builder;
    builder.commitAnswer = c.commit;
    // The bag names no source, so the commit is the builder's only call and its answer decides the
    // result.
    const Common::Error answer = Run(With(builder));
    EXPECT_EQ(answer.Code(), c.code) << Fdisk::Log::ErrorToString(answer);
    // A failed commit is wrapped: 0x10301D outside, the builder's own 0x40003 as the reason.
    if (c.code != 0) EXPECT_EQ(answer.Reason().Code(), 0x40003u);
  }
  {
    SCOPED_TRACE("the operation's own flag reaches the commit");
    RecordingBackupImageBuilder builder;
    Ops::BackupImpl backup(*stage, With(builder), nullptr, Ops::kRealStageKind);
    // Raised before Execute, the flag does not keep the run from reaching the commit; the commit
    // finds it already true. The bag holds no flag, so the pointer the builder gets comes from the
    // operation.
    backup.Cancel();
    (void)backup.Execute();
    ASSERT_NE(builder.cancelFlag, nullptr);
    EXPECT_TRUE(builder.canceledAtCommit);
  }
  {
    SCOPED_TRACE("the caller's flag stays the caller's");
    RecordingBackupImageBuilder builder;
    bool volatile mine = false;
    Bag bag = With(builder);
    (void)bag.Set(Fdisk::OperationKeys::CancelFlag, &mine);
    Ops::BackupImpl backup(*stage, bag, nullptr, Ops::kRealStageKind);
    (void)backup.Execute();
    // The address is compared, not the value. A copy would also read false here but would miss the
    // caller raising the flag during the commit.
    EXPECT_EQ(builder.cancelFlag, &mine);
  }
}

TEST_F(BackupOperation, AVirtualStageReadsNothingAndTheTextsNameTheBackup) {
  ComputerTests::ImageDisk& disk = Mbr("mbr.img", kTwoPrimariesAndALogical, 0);
  Load();
  RecordingBackupImageBuilder builder;
  // Even an empty bag passes on a virtual stage, while on the real one a missing builder ends the
  // run with 0x101C03.
  EXPECT_EQ(Run(Bag(), nullptr, Ops::kVirtualStageKind).Code(), 0u);
  Bag bag = With(builder);
  (void)bag.Set(Keys::DeviceHandle, disk.disk->GetHandle());
  EXPECT_EQ(Run(bag, nullptr, Ops::kVirtualStageKind).Code(), 0u);
  EXPECT_TRUE(builder.calls.empty());
  Ops::BackupImpl backup(*stage, bag, nullptr, Ops::kRealStageKind);
  EXPECT_EQ(backup.GetStartedText(), u"The backup operation started");
  EXPECT_EQ(backup.GetCompletedText(), u"The backup operation completed");
  EXPECT_EQ(backup.GetFailedText(), u"The backup operation failed");
  // Both codes start at 0, so if GetEstimate returned instead of throwing, the two expectations
  // below would fail.
  uint32_t code = 0, inner = 0;
  try {
    (void)backup.GetEstimate();
  } catch (const Common::Error& error) {
    code = error.Code();
    inner = error.Reason().Code();
  }
  EXPECT_EQ(code, 0x10301Du);
  EXPECT_EQ(inner, 0x100401u);
}

}  // namespace
