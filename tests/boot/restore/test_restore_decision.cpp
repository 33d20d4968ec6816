// The repair each restored partition gets over fake layouts (the scheme of
// its disk before and after the change), and the boot-sector geometry
// rewrite on volumes mkntfs and mkfs.fat made, read back with xxd and
// checked by ntfsfix -n and fsck.fat -n.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boot/restore/restore_decision.h"
#include "engine/platform/disk_properties.h"
#include "tests/boot/fake_workspace.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace RestoreDecision {

using namespace TestBoot;

// `parent` is the id of the partition this one was made from in the layout before the change. The
// default type 10 goes with the NTFS volumes of the geometry test, and 13 and 14 are the types of
// the FAT neighbours.
FakePartitionPlan Part(uint32_t id, uint64_t start, uint32_t parent, uint32_t fs = 10) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.parent = parent;
  p.fsType = fs;
  p.size = 4096;
  return p;
}

// The computer and disk ids are the same at each call, so the layouts before and after differ only
// in scheme and partitions.
FakeComputerPlan Computer(uint32_t scheme, std::vector<FakePartitionPlan> partitions) {
  FakeComputerPlan c;
  c.id = 1;
  FakeDiskPlan d;
  d.id = 11;
  d.scheme = scheme;
  d.partitions = std::move(partitions);
  c.disks.push_back(d);
  return c;
}

TEST(RestoreDecision, TheSchemesBeforeAndAfterChooseTheRepair) {
  const struct {
    const char* what;
    uint32_t before, after;
    uint32_t parent;                          // 0: made from nothing
    std::vector<FakePartitionPlan> neighbours;  // beside the restored one after the change
    // The names of the callbacks that ran, in order. An empty string means that none of them was
    // called.
    std::string calls;
    uint32_t code;
  } rows[] = {
      {"MBR to GPT", 2, 8, 101, {}, "uefi", 0},
      {"GPT to MBR", 8, 2, 101, {}, "bios", 0},
      {"GPT to GPT, two FAT partitions beside it", 8, 8, 101, {Part(301, 64, 0, 14), Part(302, 128, 0, 13)},
       "found 301 found 302", 0},
      {"GPT to GPT, no FAT partition", 8, 8, 101, {Part(303, 64, 0, 10)}, "", 0x600003},
      {"MBR to MBR", 2, 2, 101, {}, "", 0},
      {"nothing it was made from", 2, 8, 0, {}, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<FakePartitionPlan> after = row.neighbours;
    // The restored partition is 201. A parent of 101 ties it to the partition recorded below as
    // the layout before, which is how the old scheme can be found.
    after.push_back(Part(201, 2048, row.parent));
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    restorer->RecordBefore(boost::shared_ptr<qir::computers_workspace>(
        new FakeWorkspace({Computer(row.before, {Part(101, 2048, 0)})})));
    restorer->RestoreComputers(
        boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({Computer(row.after, after)})), {}, {});
    std::string calls;
    // Makes a callback that logs its name and reports success. The log is captured by reference,
    // so it has to outlive `repairs`; the name is a pointer to a string literal and stays valid.
    const auto note = [&calls](const char* name) {
      return [&calls, name](qir::boot_restore_impl&, const boost::shared_ptr<qir::partition_info>&) {
        calls += name;
        return Common::Error();
      };
    };
    qir::SchemeRepairs repairs;
    repairs.bios = note("bios");
    repairs.uefi = note("uefi");
    // No row expects "esp", so a call to this one would show up as a mismatch in `calls`.
    repairs.esp = note("esp");
    // Returning false does not end the search: the row with two FAT neighbours expects 301 and
    // then 302 to be offered, and still code 0.
    repairs.espFound = [&calls](qir::boot_restore_impl&, const boost::shared_ptr<qir::partition_info>& esp,
                                const boost::shared_ptr<qir::partition_info>& restored) {
      EXPECT_TRUE(restored->get_identifier()->equals(FakePartitionId(201)));
      for (uint32_t id : {301u, 302u})
        if (esp->get_identifier()->equals(FakePartitionId(id))) calls += (calls.empty() ? "" : " ") + ("found " + std::to_string(id));
      return false;
    };
    // Looked up in the restorer's own current layout, not taken from the plan, so the partition
    // passed on is the one the restorer holds.
    const boost::shared_ptr<qir::partition_info> restored =
        qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(201));
    ASSERT_TRUE(restored);
    EXPECT_EQ(qir::RestoreBootabilityOfPartition(*restorer, repairs, restored).Code(), row.code);
    EXPECT_EQ(calls, row.calls);
  }
}

// A partition over a volume file, placed on the disks the row gives.
class VolumePartition : public FakePartition {
 public:
  // One disk on which the volume lies. A volume may have several, and the order in the row is the
  // order in which they are listed.
  struct Place {
    uint32_t bios;
    uint32_t sectorSize;
    uint64_t start;
    uint8_t sectorsPerTrack, maxHead;
  };
  // The base is initialised before the members, so it receives `plan` before the move into `plan_`
  // empties it.
  VolumePartition(PlanPointer plan, std::string file, std::vector<Place> places)
      : FakePartition(plan, 0, 0), plan_(std::move(plan)), file_(std::move(file)), places_(std::move(places)) {}
  // Sector numbers count from the start of the volume file in units of 512 bytes, whatever sector
  // size the row gives its disk. A short read or a failed open leaves the stream in a failed state
  // and returns 0x600000.
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    std::fstream io(file_, std::ios::binary | std::ios::in | std::ios::out);
    // A file stream has one position for reading and writing, so this seek serves the write branch
    // as well.
    io.seekg(static_cast<std::streamoff>(first * 512));
    if (op == qir::SectorOps::kRead) io.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count * 512));
    else io.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(count * 512));
    ++(op == qir::SectorOps::kRead ? reads : writes);
    return io ? Common::Error() : Common::Error(COMMON_LINE_TAG, 0x600000);
  }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override {
    std::list<boost::shared_ptr<qir::volume_location>> list;
    for (const Place& place : places_)
      list.push_back(boost::shared_ptr<qir::volume_location>(new Location(plan_, place)));
    return list;
  }
  // Mutable because transfer_sectors is const and still has to count its calls.
  mutable int reads = 0, writes = 0;

 private:
  // Takes everything but BIOS number, sector size and geometry from the plan's first disk.
  class PlacedDisk : public FakeDisk {
   public:
    PlacedDisk(PlanPointer plan, Place place) : FakeDisk(std::move(plan), 0), place_(place) {}
    uint32_t get_bios_number() const override { return place_.bios; }
    uint32_t get_sector_size() const override { return place_.sectorSize; }
    void get_geometry(Fdisk::AdvancedLocus& locus) const override {
      locus.sectorsPerTrack = place_.sectorsPerTrack;
      // This is the highest head number, not a count: 63 here becomes 64 heads, 0x40, in the boot
      // sector.
      locus.maxHead = place_.maxHead;
    }

   private:
    Place place_;
  };
  class Location : public qir::volume_location_base {
   public:
    Location(PlanPointer plan, Place place) : plan_(std::move(plan)), place_(place) {}
    boost::shared_ptr<qir::disk_info> get_disk() const override {
      return boost::shared_ptr<qir::disk_info>(new PlacedDisk(plan_, place_));
    }
    uint64_t get_start() const override { return place_.start; }
    uint64_t get_size() const override { return 0; }

   private:
    PlanPointer plan_;
    Place place_;
  };
  PlanPointer plan_;
  std::string file_;
  std::vector<Place> places_;
};

// Reads sectors per track (2 bytes), heads (2 bytes) and hidden sectors (4 bytes), all
// little-endian. xxd ends its output with a newline, hence the "\n" in the expected fields.
std::string Fields(const std::string& file) {
  return TestSupport::RunProgram({"xxd", "-s", "0x18", "-l", "8", "-p", file}).out;
}

TEST(BootSectorGeometry, HiddenSectorsAndGeometryComeFromTheFirstBiosDisk) {
  using Place = VolumePartition::Place;
  const struct {
    const char* what;
    // The type the plan claims. Only 14 is formatted as FAT32; type 0 still gets a real NTFS
    // volume, so that row shows that the claimed type decides, not the content.
    uint32_t fs;
    std::vector<Place> places;
    // For 32 sectors per track, highest head 63 and start 4096 the bytes are 2000, 4000 and
    // 00100000, that is 0x20, 0x40 and 0x1000.
    const char* fields;  // bytes 0x18-0x1F after, "" when unchanged
  } rows[] = {
      {"already right, the heads not compared", 10, {{0x80, 512, 2048, 63, 15}}, ""},
      {"moved", 10, {{0x80, 512, 4096, 32, 63}}, "2000400000100000\n"},
      {"the lower BIOS number wins", 10, {{0x81, 512, 8192, 63, 254}, {0x80, 512, 4096, 32, 63}},
       "2000400000100000\n"},
      {"no BIOS number below 256", 10, {{256, 512, 4096, 32, 63}}, ""},
      {"a disk without a sector size", 10, {{0x80, 0, 4096, 32, 63}}, ""},
      {"a start of 0", 10, {{0x80, 512, 0, 32, 63}}, ""},
      {"a FAT32 volume", 14, {{0x80, 512, 6144, 16, 3}}, "1000040000180000\n"},
      {"no FAT or NTFS", 0, {{0x80, 512, 4096, 32, 63}}, ""},
  };
  TestSupport::TempDir dir("corvane-geometry");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = dir / "volume";
    // Each row starts from a new file, so nothing written for the row before can remain in it.
    std::remove(file.c_str());
    PlatformTest::MakeSparse(file, 32ull << 20);
    // Both tools record 2048 hidden sectors, and mkntfs also 63 sectors per track and 16 heads.
    // This is the state the first row calls already right.
    const TestSupport::RunResult made =
        row.fs == 14 ? TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "32", "-h", "2048", "-S",
                                                "512", file})
                     : TestSupport::RunProgram({PlatformTest::SbinTool("mkntfs"), "-F", "-Q", "-q", "-s", "512", "-p",
                                                "2048", "-S", "63", "-H", "16", file});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string before = TestSupport::FileSha256(file);
    const std::string fieldsBefore = Fields(file);
    FakeComputerPlan plan = Computer(2, {Part(1, 2048, 0, row.fs)});
    const VolumePartition partition(Share(plan), file, row.places);
    // Success is expected in the rows that change nothing as well: having no usable disk is not an
    // error.
    EXPECT_FALSE(qir::FixBootSectorGeometry(partition).Failed());
    if (row.fields[0] == '\0') {
      EXPECT_EQ(TestSupport::FileSha256(file), before);
      // The digest alone would miss a write of identical bytes; the counter catches it.
      EXPECT_EQ(partition.writes, 0);
      continue;
    }
    // Guards the check below: if the formatting tool had already written the expected bytes, the
    // row would pass without any rewrite.
    EXPECT_NE(fieldsBefore, row.fields);
    EXPECT_EQ(Fields(file), row.fields);
    // With -n both tools only check and leave the volume as it is, so the status judges the
    // rewritten boot sector itself.
    const TestSupport::RunResult check =
        row.fs == 14 ? TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", file})
                     : TestSupport::RunProgram({"ntfsfix", "-n", file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

}  // namespace RestoreDecision
