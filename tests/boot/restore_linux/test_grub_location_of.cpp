// The GRUB location of a partition: md and LVM names first, then the disk's
// BIOS number (BIOS) or UEFI node parameters (UEFI) from the mapper.
#include <gtest/gtest.h>

#include "boot/restore_linux/grub_location_of.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"

using namespace RestoreAnywhere;
using namespace TestBoot;

namespace {

// Builds fake computers from one-partition disks and checks which GRUB location GrubLocationOf
// derives from the device name, the partition scheme and the mapper's numbers. OneDisk describes a
// disk, and Locate turns it into a partition, registers that with a mapper for the chosen firmware
// and returns the location with the errors traced on the way. The last test builds its mapper by
// hand, because it needs a partition whose disk was not registered.
constexpr uint32_t kSchemeLvm = 64;

// Disk 1 gets partition id 11 and disk 2 gets 21, so ids stay distinct within one computer. The
// start, 2048, is the value the UEFI check expects back.
FakeDiskPlan OneDisk(uint32_t id, uint32_t bios, const char16_t* device, uint32_t scheme = 1) {
  FakeDiskPlan disk;
  disk.id = id;
  disk.bios = bios;
  disk.scheme = scheme;
  FakePartitionPlan p;
  p.id = id * 10 + 1;
  p.number = 1;
  p.start = 2048;
  p.size = 8192;
  p.devicePath = device;
  disk.partitions.push_back(p);
  return disk;
}

// The errors are a copy, because the capture they come from ends with Locate.
struct Built {
  PlanPointer plan;
  boost::shared_ptr<DiskNumbersMapper> mapper;
  GrubLocation location;
  std::vector<RestoreLinuxTest::TracedError> errors;
};

Built Locate(const FakeDiskPlan& disk, uint32_t firmware) {
  FakeComputerPlan computer;
  computer.id = 1;
  computer.disks = {disk};
  Built built;
  built.plan = Share(computer);
  boost::shared_ptr<qir::partition_info> partition = MakeFakeDisk(built.plan, 0)->get_partitions()->get();
  RestoreLinuxTest::TraceCapture capture;
  // The partition stands on both sides of the pair, which is enough to make its disk known to the
  // mapper. The callback replaces firmware detection with the value of the case.
  built.mapper = CreateDiskNumbersMapper({{partition, partition}},
                                         [firmware](const qir::computer_info&) { return firmware; });
  // The repair's own warning is not this Part's; only what locating traces.
  RestoreLinuxTest::Errors().clear();
  built.location = GrubLocationOf(partition, *built.mapper);
  built.errors = capture.TracedErrors();
  return built;
}

}  // namespace

TEST(GrubLocationOf, FromNamesAndNumbers) {
  // BIOS 0x81 less 0x80 gives disk 1, and partition number 1 becomes 0, as the location counts
  // from zero. On the same disk the name /dev/md127 wins and gives disk 127. The refused LVM name
  // does not fall back to BIOS number 0x80 but ends as no location.
  struct Case {
    const char* what;
    FakeDiskPlan disk;
    uint32_t firmware;
    uint32_t kind, diskNumber, partition;
    bool replaced;
    const char* vg;
  } cases[] = {
      {"md on an ordinary disk", OneDisk(1, 0x81, u"/dev/md127"), kFirmwareBios, kLocationMd, 127, 0, false, ""},
      {"md whatever the BIOS number", OneDisk(1, 0, u"/dev/md3"), kFirmwareUefi, kLocationMd, 3, 0, false, ""},
      {"LVM volume", OneDisk(1, 0x80, u"/dev/mapper/vg0-root", kSchemeLvm), kFirmwareBios, kLocationLvm,
       kLocationNoNumber, kLocationNoNumber, false, "vg0"},
      {"LVM name the reader refuses", OneDisk(1, 0x80, u"/dev/vg0-", kSchemeLvm), kFirmwareBios, kLocationNone,
       kLocationNoNumber, kLocationNoNumber, false, ""},
      {"first partition of BIOS 0x81", OneDisk(1, 0x81, u"/dev/sdb1"), kFirmwareBios, kLocationBios, 1, 0, false, ""},
      {"UEFI disk numbered by the repair", OneDisk(1, 0, u"/dev/sda1"), kFirmwareUefi, kLocationUefi, 0, 0, true, ""},
      {"other firmware", OneDisk(1, 0x80, u"/dev/sda1"), 5, kLocationNone, kLocationNoNumber, kLocationNoNumber,
       false, ""},
  };
  for (const Case& c : cases) {
    const Built b = Locate(c.disk, c.firmware);
    EXPECT_EQ(b.location.kind, c.kind) << c.what;
    EXPECT_EQ(b.location.disk, c.diskNumber) << c.what;
    EXPECT_EQ(b.location.partition, c.partition) << c.what;
    EXPECT_EQ(b.location.replaced, c.replaced) << c.what;
    EXPECT_EQ(b.location.vg, c.vg) << c.what;
    // The cases without a location are silent too: neither a refused name nor an unknown firmware
    // traces an error.
    EXPECT_TRUE(b.errors.empty()) << c.what;
    // The parameter set exists for UEFI locations only; the assertions guard the dereferences that
    // follow.
    if (c.kind == kLocationUefi) {
      ASSERT_TRUE(b.location.uefi) << c.what;
      ASSERT_EQ(b.location.uefi->size(), 1u);
      EXPECT_EQ(b.location.uefi->begin()->start, 2048u);
    } else {
      EXPECT_FALSE(b.location.uefi) << c.what;
    }
  }
}

TEST(GrubLocationOf, UnknownBiosNumberWarnsOnBiosOnly) {
  // A disk the mapper never saw answers 0.
  FakeComputerPlan computer;
  computer.id = 1;
  computer.disks = {OneDisk(1, 0x80, u"/dev/sda1"), OneDisk(2, 0x81, u"/dev/sdb1")};
  const PlanPointer plan = Share(computer);
  // Both partitions come from one plan, but only the first is given to the mapper.
  const auto registered = MakeFakeDisk(plan, 0)->get_partitions()->get();
  const auto stranger = MakeFakeDisk(plan, 1)->get_partitions()->get();
  for (uint32_t firmware : {kFirmwareBios, kFirmwareUefi}) {
    const auto mapper = CreateDiskNumbersMapper({{registered, registered}},
                                                [firmware](const qir::computer_info&) { return firmware; });
    RestoreLinuxTest::TraceCapture capture;
    const GrubLocation location = GrubLocationOf(stranger, *mapper);
    EXPECT_EQ(location.kind, kLocationNone);
    EXPECT_EQ(location.disk, kLocationNoNumber);
    if (firmware == kFirmwareBios) {
      // Asserted, since the next lines index the first error.
      ASSERT_EQ(capture.TracedErrors().size(), 1u);
      EXPECT_EQ(capture.TracedErrors()[0].level, 3);
      // OneDisk sets no disk name, hence the empty quotes.
      EXPECT_EQ(capture.TracedErrors()[0].text, "Failed to assign the BIOS number to disk ''.");
    } else {
      EXPECT_TRUE(capture.TracedErrors().empty());
    }
  }
  // No computer behind the disk: the empty location.
  EXPECT_EQ(GrubLocationOf(boost::shared_ptr<qir::partition_info>(), *CreateDiskNumbersMapper({}, nullptr)).kind,
            kLocationNone);
}
