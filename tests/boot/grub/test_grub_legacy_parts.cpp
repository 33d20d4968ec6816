// GRUB legacy's parts over small stand-ins: device names both ways, the
// volume searches over a computer of memory disks (a mirror across BIOS
// drives 0x81 and 0x80), runs of sectors and the track-0 room, stage
// records saved only when changed, and the patches activation makes.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "boot/grub/grub2_core_image.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_legacy_activators.h"
#include "boot/grub/grub_legacy_loaders.h"
#include "boot/grub/grub_stage_images.h"
#include "common/text.h"
#include "engine/platform/disk_properties.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/grub/grub_stage_checker.h"

namespace {

using boost::shared_ptr;

// Disks of memory sectors; partitions with volume locations. Every object
// is made anew over the shared world, as the engine's are.
struct Part {
  // Start and size count 512-byte sectors. The mirror in TwoDisks uses start 0 because it has no
  // place of its own; its real places are in `locations`.
  uint64_t start, size;
  uint32_t number;
  // Handed out as is_volume_member(). It marks a partition that is a piece of a larger volume, so
  // the member at 1024 has it set while the mirror built on it does not.
  bool member;
  std::vector<std::pair<size_t, uint64_t>> locations;  // disk, start (size = the part's)
  uint32_t fsType;
};
// The outer vectors run in parallel: index d means the same disk in `disks`, `bios`, `spt`,
// `scheme` and `parts`. A new disk needs an entry in each of them, since the classes below index
// without a check.
struct World {
  std::vector<std::vector<uint8_t>> disks;
  std::vector<uint32_t> bios;
  std::vector<uint8_t> spt;
  std::vector<uint32_t> scheme;
  std::vector<std::vector<Part>> parts;
  // Counts write calls, not sectors, so a test can tell how many runs were written. Bytes a test
  // copies straight into `disks` do not pass through here.
  size_t writes = 0;
};
using WorldPtr = std::shared_ptr<World>;

// Declared early because locations and partitions hand out disks, while MemDisk, whose own
// iterator hands out partitions, can only be defined after them.
shared_ptr<qir::disk_info> MemDiskAt(const WorldPtr& world, size_t disk);

// Holds the world and a disk index instead of a disk object. Two calls of get_disk() therefore
// give different pointers for one disk, and tests must compare disks by number or with IsSameDisk.
class MemLocation : public qir::volume_location_base {
 public:
  MemLocation(WorldPtr w, size_t disk, uint64_t start, uint64_t size) : w_(w), disk_(disk), start_(start), size_(size) {}
  shared_ptr<qir::disk_info> get_disk() const override { return MemDiskAt(w_, disk_); }
  uint64_t get_start() const override { return start_; }
  uint64_t get_size() const override { return size_; }

 private:
  WorldPtr w_;
  size_t disk_;
  uint64_t start_, size_;
};

// Copies the world as it stands into the plan the fake base classes are built from. What is
// answered from the plan, unlike the overrides that read the World, keeps the values from the
// moment the object was made: after a change to `bios`, a test has to fetch a new disk. Membership
// and locations are not in the plan, so MemPartition answers them itself.
TestBoot::PlanPointer PlanOf(const World& w) {
  TestBoot::FakeComputerPlan plan;
  for (size_t d = 0; d < w.disks.size(); ++d) {
    TestBoot::FakeDiskPlan disk;
    disk.id = uint32_t(d + 1);
    disk.bios = w.bios[d];
    for (const Part& p : w.parts[d]) {
      TestBoot::FakePartitionPlan part;
      part.start = p.start;
      part.size = p.size;
      part.number = p.number;
      part.fsType = p.fsType;
      disk.partitions.push_back(part);
    }
    plan.disks.push_back(disk);
  }
  return TestBoot::Share(plan);
}

class MemPartition : public TestBoot::FakePartition {
 public:
  // The plan lists disks and partitions in the world's order, so the same pair of indexes
  // addresses the base's copy and the live Part.
  MemPartition(WorldPtr w, size_t disk, size_t at) : FakePartition(PlanOf(*w), disk, at), w_(w), disk_(disk), at_(at) {}
  shared_ptr<qir::disk_info> get_disk() const override { return MemDiskAt(w_, disk_); }
  bool is_volume_member() const override { return P().member; }
  std::list<shared_ptr<qir::volume_location>> get_volume_locations() const override {
    std::list<shared_ptr<qir::volume_location>> all;
    // Each location takes the size of the whole part, which suits a mirror: both of its copies are
    // 512 sectors long, as the volume is. A part without locations gives an empty list.
    for (const auto& l : P().locations)
      all.push_back(shared_ptr<qir::volume_location>(new MemLocation(w_, l.first, l.second, P().size)));
    return all;
  }

 private:
  // Looks the part up on each call, so edits a test makes to the world show through partitions
  // that already exist. The reference must not be held across a change to the `parts` vectors.
  const Part& P() const { return w_->parts[disk_][at_]; }
  WorldPtr w_;
  size_t disk_, at_;
};

class MemPartitions : public qir::partition_iterator {
 public:
  MemPartitions(WorldPtr w, size_t disk) : w_(w), disk_(disk) {}
  bool is_valid() const override { return at_ < w_->parts[disk_].size(); }
  void next() override { ++at_; }
  // Call this only while is_valid() holds; one step past the end would index outside the disk's
  // parts.
  shared_ptr<qir::partition_info> get() const override {
    return shared_ptr<qir::partition_info>(new MemPartition(w_, disk_, at_));
  }

 private:
  WorldPtr w_;
  size_t disk_, at_ = 0;
};

class MemComputer;

class MemDisk : public TestBoot::FakeDisk {
 public:
  MemDisk(WorldPtr w, size_t at) : FakeDisk(PlanOf(*w), at), w_(w), at_(at) {}
  // In sectors, taken from the live bytes: 4096 * 512 bytes give 4096. A disk enlarged by a test
  // reports its new size at once.
  uint64_t get_size() const override { return w_->disks[at_].size() / 512; }
  shared_ptr<qir::computer_info> get_computer() const override;
  shared_ptr<qir::partition_iterator> get_partitions() const override {
    return shared_ptr<qir::partition_iterator>(new MemPartitions(w_, at_));
  }
  // Op 2 reads and op 3 writes; another op changes nothing and succeeds. The range is tested
  // before any byte moves, so a refused transfer leaves buffer and disk as they were. On 4096
  // sectors, first 4094 with count 2 passes and count 3 fails with 0x600050. The method can be
  // const because the bytes belong to the shared world.
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    std::vector<uint8_t>& bytes = w_->disks[at_];
    if (first + count > bytes.size() / 512) return Common::Error(COMMON_LINE_TAG, 0x600050);
    if (op == 2) std::memcpy(buffer, &bytes[first * 512], count * 512);
    if (op == 3) {
      std::memcpy(&bytes[first * 512], buffer, count * 512);
      ++w_->writes;
    }
    return Common::Error();
  }
  // Sets just the sectors per track and leaves the rest of `locus` as the caller had it. This
  // value and the scheme are read live, so one disk object can serve several table rows.
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { locus.sectorsPerTrack = w_->spt[at_]; }
  uint32_t get_scheme_type() const override { return w_->scheme[at_]; }

 private:
  WorldPtr w_;
  size_t at_;
};

class MemDisks : public qir::disk_iterator {
 public:
  explicit MemDisks(WorldPtr w) : w_(w) {}
  bool is_valid() const override { return at_ < w_->disks.size(); }
  void next() override { ++at_; }
  shared_ptr<qir::disk_info> get() const override { return MemDiskAt(w_, at_); }

 private:
  WorldPtr w_;
  size_t at_ = 0;
};

class MemComputer : public TestBoot::FakeComputer {
 public:
  explicit MemComputer(WorldPtr w) : FakeComputer(PlanOf(*w)), w_(w) {}
  // The filter is ignored and the world's disks come back in index order, which makes disk 0 the
  // first one any search sees.
  shared_ptr<qir::disk_iterator> get_disks_filtered(const shared_ptr<qir::disk_identifier>&) const override {
    return shared_ptr<qir::disk_iterator>(new MemDisks(w_));
  }

 private:
  WorldPtr w_;
};

// Defined down here because creating a MemComputer needs its complete class, and that class needs
// MemDisks first.
shared_ptr<qir::computer_info> MemDisk::get_computer() const { return shared_ptr<qir::computer_info>(new MemComputer(w_)); }
shared_ptr<qir::disk_info> MemDiskAt(const WorldPtr& world, size_t disk) {
  return shared_ptr<qir::disk_info>(new MemDisk(world, disk));
}

// Two disks of 4096 sectors, BIOS 0x81 and 0x80, 63 sectors a track; a
// plain partition on each at 2048 and a mirror of members at 1024 of both.
WorldPtr TwoDisks() {
  WorldPtr w = std::make_shared<World>();
  w->disks.assign(2, std::vector<uint8_t>(4096 * 512, 0));
  w->bios = {0x81, 0x80};
  w->spt = {63, 63};
  w->scheme = {2, 2};
  w->parts.resize(2);
  for (size_t d = 0; d < 2; ++d) {
    // Members cover sectors 1024 to 1535 and the plain partitions 2048 to 3071, so sectors from
    // 3072 to 4095 belong to nothing on either disk.
    w->parts[d].push_back(Part{1024, 512, 1, true, {{d, 1024}}, 6});
    w->parts[d].push_back(Part{2048, 1024, 2, false, {{d, 2048}}, 6});
  }
  // The mirror volume itself, listed on the first disk.
  w->parts[0].push_back(Part{0, 512, 0, false, {{0, 1024}, {1, 1024}}, 6});
  return w;
}

TEST(GrubDeviceNames, ParseMakeStripAndCompare) {
  struct Row {
    // `disk` and `partition` count only for rows that parse. 0xFFFE stands for a name without a
    // partition, 0xFFFF for one without a disk.
    const char* text;
    bool parses;
    uint64_t disk, partition;
  };
  const Row rows[] = {
      {"(hd0)", true, 0, 0xFFFE},     {"(hd0,1)", true, 0, 1},       {"(hd1,msdos2)", true, 1, 2},
      {"(hd0,gpt3)", true, 0, 3},     {"(,5)", true, 0xFFFF, 5},     {"(hd0,0)/boot", true, 0, 0},
      {"(hd,1)", false, 0, 0},        {"(hd)", false, 0, 0},         {"hd0,1)", false, 0, 0},
      {"(hd0,1", false, 0, 0},        {"(hd0)/a,b", false, 0, 0},    {"(,)", false, 0, 0},
      {"(fd0)", false, 0, 0},         {"(hd0,x1)", false, 0, 0},
  };
  for (const Row& row : rows) {
    // Both outputs start at 77, a value no row expects, to show that a failed parse leaves the
    // caller's variables alone.
    uint64_t disk = 77, partition = 77;
    EXPECT_EQ(qir::ParseGrubDevice(row.text, disk, partition), row.parses) << row.text;
    EXPECT_EQ(disk, row.parses ? row.disk : 77u) << row.text;
    EXPECT_EQ(partition, row.parses ? row.partition : 77u) << row.text;
  }
  EXPECT_EQ(qir::MakeGrubDevice(0, 1), "(hd0,1)");
  // 65535 is the number for "no disk given", so it prints as an empty disk, the reverse of "(,5)"
  // parsing to 0xFFFF.
  EXPECT_EQ(qir::MakeGrubDevice(65535, 2), "(,2)");
  // Whatever MakeGrubDevice prints must parse back to the same pair. The list includes the
  // empty-disk number 65535, a disk number too large for a signed 32-bit integer, and 65534, the
  // partition value that means none.
  for (uint32_t disk : {0u, 1u, 7u, 65535u, 4000000000u})
    for (uint32_t part : {0u, 3u, 65534u}) {
      uint64_t d = 0, p = 0;
      ASSERT_TRUE(qir::ParseGrubDevice(qir::MakeGrubDevice(disk, part), d, p));
      EXPECT_EQ(d, disk);
      EXPECT_EQ(p, part);
    }
  EXPECT_EQ(qir::StripGrubDevice("(hd0,0)/boot/grub/stage2"), "/boot/grub/stage2");
  EXPECT_EQ(qir::StripGrubDevice("/boot/grub/stage2"), "/boot/grub/stage2");
  EXPECT_EQ(qir::StripGrubDevice("(hd0,0)"), "");
  EXPECT_EQ(qir::GetGrubDevice("(hd0,0)/boot/grub/stage2"), "(hd0,0)");
  EXPECT_EQ(qir::GetGrubDevice("/boot/grub/stage2"), "");
  EXPECT_TRUE(qir::IsSameGrubDisk("(hd0,1)", "(hd0,5)"));
  // Sharing hd0 is not enough: a name with no partition does not match one that has a partition.
  // Callers comparing a whole-disk name with a partition's name get false.
  EXPECT_FALSE(qir::IsSameGrubDisk("(hd0)", "(hd0,1)"));
  EXPECT_FALSE(qir::IsSameGrubDisk("(hd0,1)", "(hd1,1)"));
}

TEST(GrubVolumeSearches, MirrorMembersAndLocations) {
  const WorldPtr w = TwoDisks();
  const shared_ptr<qir::disk_info> first = MemDiskAt(w, 0);
  // The mirror is the one entry on disk 0 that starts at 0; the others start at 1024 and 2048.
  const shared_ptr<qir::partition_info> mirror = first->find_partition_by_start(0);
  ASSERT_TRUE(mirror);
  // The member through which a BIOS reaches the mirror: the one on 0x80.
  shared_ptr<qir::partition_info> member;
  ASSERT_EQ(qir::SelectBiosMemberPartition(mirror, member).Code(), 0u);
  ASSERT_TRUE(member);
  // The mirror's second location wins here although the first is on disk 0, because disk 0 is BIOS
  // 0x81 and disk 1 is 0x80.
  EXPECT_EQ(member->get_disk()->get_bios_number(), 0x80u);
  EXPECT_EQ(member->get_start(), 1024u);
  // Both disks without a BIOS number: the member of the first location.
  w->bios = {0, 0};
  // The mirror object was made before the numbers changed, but its locations build their disks on
  // request, so the search sees the zeros.
  ASSERT_EQ(qir::SelectBiosMemberPartition(mirror, member).Code(), 0u);
  EXPECT_EQ(member->get_disk()->get_disk_number(), 0u);
  EXPECT_TRUE(qir::IsSameDisk(*member->get_disk(), *first));
  // The numbers go back to those of TwoDisks, so that what follows runs on the ordinary world
  // again.
  w->bios = {0x81, 0x80};
  // A member resolves to the volume built on it; a plain partition to itself.
  shared_ptr<qir::partition_info> volume;
  // The member is on disk 1 and the mirror is listed on disk 0, so the volume is found only if the
  // search goes through all disks of the computer.
  ASSERT_EQ(qir::ResolveVolume(MemDiskAt(w, 1)->find_partition_by_start(1024), volume).Code(), 0u);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->get_start(), 0u) << "the mirror, never the member itself";
  const shared_ptr<qir::partition_info> plain = first->find_partition_by_start(2048);
  ASSERT_EQ(qir::ResolveVolume(plain, volume).Code(), 0u);
  // Compares pointers. Partition objects are created on each request, so this holds only if
  // ResolveVolume hands back the very object it was given and does not look it up again.
  EXPECT_EQ(volume, plain);
  // Sector searches: inside a location, and past every one.
  ASSERT_EQ(qir::FindVolumeByDiskSector(MemDiskAt(w, 1), 2050, volume).Code(), 0u);
  // Sector 2050 lies in disk 1's plain partition, 2048 to 3071, while 4000 lies behind it.
  EXPECT_EQ(volume->get_start(), 2048u);
  EXPECT_EQ(qir::FindVolumeByDiskSector(MemDiskAt(w, 1), 4000, volume).Code(), 0x600003u);
  // `volume` still held the previous find, so a failed search must also clear the output.
  EXPECT_FALSE(volume);
  // A plain partition's own location finds no volume built on it.
  EXPECT_EQ(qir::FindVolumeByLocation(qir::DiskScope{first->get_computer(), nullptr},
                                      plain->get_volume_locations().front(), volume)
                .Code(),
            0x600003u);
  const qir::VolumeExtent extent = qir::GetSingleLocationExtent(plain);
  // One location gives its range. The mirror has two, no single range describes it, and the answer
  // is an extent of size 0, which callers have to test for.
  EXPECT_EQ(extent.start, 2048u);
  EXPECT_EQ(qir::GetSingleLocationExtent(mirror).size, 0u);
}

TEST(GrubSectorRuns, LimitsPaddingAndTrackZeroRoom) {
  WorldPtr w = TwoDisks();
  // The disk grows to 70000 sectors so that the 65537 sectors asked for below still fit on it. The
  // refusal then comes from the limit on the runs' total and not from the end of the disk.
  w->disks[1].assign(70000ull * 512, 0);
  const shared_ptr<qir::disk_info> big = MemDiskAt(w, 1);
  std::vector<uint8_t> image(3, 7);
  // Two runs of 0x8000 sectors add up to 0x10000, the largest total accepted. The three bytes
  // already in `image` are replaced, not appended to.
  qir::ReadSectorRuns(big, {{0, 0x8000}, {0x8000, 0x8000}}, image);
  EXPECT_EQ(image.size(), 0x10000u * 512);
  std::vector<uint8_t> kept(3, 7);
  EXPECT_THROW(qir::ReadSectorRuns(big, {{0, 0x8000}, {0x8000, 0x8001}}, kept), Common::Error);
  EXPECT_EQ(kept, std::vector<uint8_t>(3, 7)) << "refused before reading";
  // No runs is not an error: the 32 MiB left from the first read are dropped and the image ends up
  // empty.
  qir::ReadSectorRuns(big, {}, image);
  EXPECT_TRUE(image.empty());
  // Short images are padded with zeros, long ones cut.
  const shared_ptr<qir::disk_info> disk = MemDiskAt(w, 0);
  w->disks[0][3 * 512] = 0x55;
  // The run holds 1024 bytes and the image 600. Sector 2 is filled, sector 3 gets the last 88
  // bytes, and the remaining 424 are written as zeros.
  qir::WriteSectorRuns(disk, {{2, 2}}, std::vector<uint8_t>(600, 0xAB));
  EXPECT_EQ(w->disks[0][2 * 512 + 599], 0xAB);
  EXPECT_EQ(w->disks[0][2 * 512 + 600], 0);
  EXPECT_EQ(w->disks[0][3 * 512], 0xAB);
  EXPECT_EQ(w->disks[0][3 * 512 + 100], 0) << "the rest of the run is zeroed";
  // Of the 2048 bytes only the first 512 fit the run. Sector 6, just behind it, must keep its
  // zero.
  qir::WriteSectorRuns(disk, {{5, 1}}, std::vector<uint8_t>(2048, 0xCD));
  EXPECT_EQ(w->disks[0][6 * 512], 0) << "a longer image is cut";
  // Detection's gap against where a stage may really go.
  struct Row {
    uint8_t spt;
    uint32_t scheme;
    uint64_t firstPartition;
    // `gap` is where detection looks for a stage, `room` is how many sectors activation may fill.
    // Both ranges begin at sector 1, behind the MBR.
    uint64_t gap, room;
  };
  // The gap is the track length less one: 63 gives 62, 1 gives 0, and 0 wraps round to ~0. The
  // room also ends before the first partition, so a start of 34 leaves 33 sectors, 1 to 33. An
  // unknown track length of 0, or scheme 8, leaves no room at all, though the gap is unchanged by
  // the scheme.
  const Row rows[] = {{63, 2, 2048, 62, 62}, {63, 2, 34, 62, 33}, {0, 2, 2048, ~0ull, 0}, {63, 8, 2048, 62, 0},
                      {1, 2, 2048, 0, 0}};
  for (const Row& row : rows) {
    w->spt[0] = row.spt;
    w->scheme[0] = row.scheme;
    // Start and location move together, so that both descriptions of the partition agree. The
    // mirror's start of 0 does not count as an occupied sector, or the room would be 0 in each
    // row.
    w->parts[0][0].start = row.firstPartition;
    w->parts[0][0].locations = {{0, row.firstPartition}};
    const qir::SectorRange gap = qir::GetTrackZeroGap(disk);
    const qir::SectorRange room = qir::GetTrackZeroPlacement(disk);
    EXPECT_EQ(gap.first, 1u);
    EXPECT_EQ(gap.count, row.gap) << int(row.spt);
    EXPECT_EQ(room.count, row.room) << int(row.spt) << " " << row.scheme << " " << row.firstPartition;
  }
  // A protective MBR entry means GPT whatever the scheme reports.
  w->spt[0] = 63;
  // These values with a partition at 2048 gave 62 sectors in the first row. The zero below is
  // therefore due to the type byte alone.
  w->scheme[0] = 2;
  w->parts[0][0].start = 2048;
  // Each MBR partition entry is 16 bytes from 0x1BE on, with its type at offset 4; 0xEE is the
  // protective type.
  w->disks[0][0x1BE + 4] = 0xEE;
  EXPECT_EQ(qir::GetTrackZeroPlacement(disk).count, 0u);
}

// A stage record over raw sectors of disk 0: the first sector at 10 and the
// rest named by its block list.
// A stage whose slot 0 is empty gets a list naming its further sectors,
// unless `bare`.
std::unique_ptr<qir::GrubStageData> StageAt(const WorldPtr& w, std::string stage, bool bare = false) {
  // A slot is eight bytes: start at 504, count at 508, load segment at 510. A three-sector stage
  // gets start 11, count 2, segment 0x820, which is 0x800 plus the 0x20 paragraphs of 16 bytes
  // that one sector fills. Its block list then reads {10, 1, 0x800}, {11, 2, 0x820}.
  if (!bare && stage.size() > 512 && GrubCheck::Le16(stage, 508) == 0) {
    GrubCheck::Put32(stage, 504, 11);
    GrubCheck::Put16(stage, 508, uint16_t(stage.size() / 512 - 1));
    GrubCheck::Put16(stage, 510, 0x820);
  }
  // Copied straight into the bytes, so placing a stage does not disturb the write counter.
  std::memcpy(&w->disks[0][10 * 512], stage.data(), stage.size());
  std::string mbr(512, '\0');
  // The fields stage 1 uses to find the next stage: its sector at 0x44 and its load segment at
  // 0x48. They become the first entry of the block list.
  GrubCheck::Put32(mbr, 0x44, 10);
  GrubCheck::Put16(mbr, 0x48, 0x800);
  return qir::ReadStageDataFromStage1(reinterpret_cast<const uint8_t*>(mbr.data()), MemDiskAt(w, 0));
}

TEST(GrubStageRecords, KindsSizesBlockListsAndSaving) {
  // Kinds by the header's jump and id.
  struct Kind {
    bool stage2;
    uint8_t id;
    qir::GrubStageKind kind;
  };
  // With the stage 1.5 jump, ids 1 and 10 are accepted while 0 and 11, just outside them, are not.
  // With the stage 2 jump the id must be 0, so jump and id have to agree.
  for (const Kind& k : {Kind{false, 1, qir::GrubStageKind::kStage1_5}, Kind{false, 10, qir::GrubStageKind::kStage1_5},
                        Kind{false, 0, qir::GrubStageKind::kNeither}, Kind{false, 11, qir::GrubStageKind::kNeither},
                        Kind{false, 0xFF, qir::GrubStageKind::kNeither}, Kind{true, 0, qir::GrubStageKind::kStage2},
                        Kind{true, 1, qir::GrubStageKind::kNeither}}) {
    const std::string stage = GrubCheck::MakeStage(2, k.stage2, k.id, "x");
    EXPECT_EQ(qir::GetStageKind(reinterpret_cast<const uint8_t*>(stage.data())), k.kind) << int(k.id);
  }
  WorldPtr w = TwoDisks();
  // 624 bytes read; 623 do not hold the header.
  {
    std::unique_ptr<qir::GrubStageData> record(new qir::GrubStageData(MemDiskAt(w, 0)));
    // Two sectors are 1024 bytes, enough for the 624 (0x270) of the header. The sectors hold zeros
    // here, so GetImage checks the length and not what the header says.
    record->BlockList().push_back({10, 2, 0x800});
    EXPECT_NO_THROW(record->GetImage());
  }
  // A first sector whose slot 0 is a terminator: the single entry.
  std::string stage = GrubCheck::MakeStage(3, true, 0, "/boot/grub/menu.lst");
  std::unique_ptr<qir::GrubStageData> record = StageAt(w, stage, true);
  ASSERT_EQ(record->BlockList().size(), 1u);
  EXPECT_THROW(record->GetImage(), Common::Error) << "one sector cannot hold the header";
  // A list of two runs behind the first sector; saving writes it once.
  GrubCheck::Put32(stage, 504, 11);
  // Slot 0 is filled by hand here. Its count is no longer zero, so StageAt leaves the list as it
  // is.
  GrubCheck::Put16(stage, 508, 2);
  GrubCheck::Put16(stage, 510, 0x820);
  record = StageAt(w, stage);
  ASSERT_EQ(record->BlockList().size(), 2u);
  // The version starts at 0x212 and "0.97" with its NUL takes five bytes, which puts the
  // configuration path at 0x217.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record->GetImage()) + 0x217, 19), "/boot/grub/menu.lst");
  w->writes = 0;
  record->Save();
  EXPECT_EQ(w->writes, 0u) << "nothing changed";
  // The byte is changed through a plain pointer, with nothing told to the record. Save has to
  // notice it by comparing the image with what was read.
  record->GetImage()[0x20A] = 3;
  record->Save();
  // Byte 0x20A is in the second sector, yet both runs, sector 10 and sectors 11 to 12, are
  // written: a change anywhere saves the whole image.
  EXPECT_EQ(w->writes, 2u) << "one write a run";
  EXPECT_EQ(w->disks[0][10 * 512 + 0x20A], 3);
  // A successful save becomes the new state to compare with, so a second one has nothing to write.
  record->Save();
  EXPECT_EQ(w->writes, 2u);
  // Room for n entries saves, n - 1 refuses before writing.
  std::string code = GrubCheck::MakeStage(3, true, 0, "m");
  // Slots run downwards from offset 504, slot k at 504 - 8k. A nonzero byte in slots 3 to 63 marks
  // them as occupied by code and leaves slots 0 to 2 for the list.
  for (int slot = 3; slot < 64; ++slot) code[504 - slot * 8] = 1;  // code below three free slots
  record = StageAt(w, code);
  // The first entry is the sector named by stage 1 and takes no slot; the other three need one
  // each plus a terminator. That makes four slots where three are free, so Save refuses. Without
  // the last entry, two slots and the terminator fit exactly.
  record->BlockList() = {{10, 1, 0x800}, {11, 1, 0x820}, {12, 1, 0x840}, {13, 1, 0x860}};
  const std::vector<uint8_t> before = w->disks[0];
  record->GetImage()[0x20A] = 5;
  EXPECT_THROW(record->Save(), Common::Error);
  // Comparing the whole disk shows that the check comes before the first write, so a refusal
  // cannot leave a half-saved stage.
  EXPECT_EQ(w->disks[0], before);
  record->BlockList().pop_back();
  EXPECT_NO_THROW(record->Save());
  // Sixty-four slots without a terminator: more than the sector can keep.
  std::string full = GrubCheck::MakeStage(3, true, 0, "m");
  // Slot 63 lands at offset 0, so the list fills the entire first sector. Reading stops after 64
  // slots, which with stage 1's own entry makes 65. Saving would need one more slot for the
  // terminator and is refused.
  for (int slot = 0; slot < 64; ++slot) {
    GrubCheck::Put32(full, 504 - slot * 8, 100 + slot);
    GrubCheck::Put16(full, 508 - slot * 8, 1);
  }
  record = StageAt(w, full);
  EXPECT_EQ(record->BlockList().size(), 65u);
  const std::vector<uint8_t> unchanged = w->disks[0];
  EXPECT_THROW(record->Save(), Common::Error);
  EXPECT_EQ(w->disks[0], unchanged);
}

TEST(GrubStagePatches, InstallLocationsConfigPathsAndBootDrive) {
  WorldPtr w = TwoDisks();
  struct Row {
    std::string conf;
    uint8_t drive;
    bool keepBare;
    std::string expected;
  };
  // Partition 2 replaces the one in the path, while a disk already named stays: "(hd0,0)" becomes
  // "(hd0,2)" even for drive 0x81. A path without a device gets one from the drive number, 0x81
  // giving hd1, unless `keepBare` is set.
  const Row rows[] = {
      {"(hd0,0)/boot/grub/menu.lst", 0x81, false, "(hd0,2)/boot/grub/menu.lst"},
      {"/boot/grub/menu.lst", 0x80, false, "(hd0,2)/boot/grub/menu.lst"},
      {"/boot/grub/menu.lst", 0x81, false, "(hd1,2)/boot/grub/menu.lst"},
      {"/boot/grub/menu.lst", 0x81, true, "/boot/grub/menu.lst"},
      // The stage's own disk is 0x81: the current-disk form stays.
      {"(,1)/menu.lst", 0x81, false, "(,2)/menu.lst"},
  };
  for (const Row& row : rows) {
    std::string stage = GrubCheck::MakeStage(2, true, 0, row.conf);
    std::unique_ptr<qir::GrubStageData> record = StageAt(w, stage);  // disk 0 is BIOS 0x81
    qir::PatchStageInstallLocation(*record, row.drive, 2, row.keepBare);
    const std::string patched(reinterpret_cast<char*>(record->GetImage()), 1024);
    EXPECT_EQ(GrubCheck::Stage2Config(patched), row.expected) << row.conf;
    EXPECT_EQ(GrubCheck::InstallLocation(patched).partition, 2);
    // 0xFF means the drive the machine booted from. It is stored when the requested drive is the
    // stage's own disk, 0x81 here; another drive is stored by its number.
    EXPECT_EQ(GrubCheck::InstallLocation(patched).drive, row.drive == 0x81 ? 0xFF : row.drive);
  }
  // The new path fits up to 0x270 with its NUL; one byte more is left.
  const size_t room = 0x270 - (0x216 + 1) - 1;  // behind "0.97\0", less the NUL
  // From 0x217 to 0x270 there are 89 bytes, 88 without the NUL. "(hd0,2)" takes 7, so a path of 81
  // characters still fits and one of 82 does not. In the second case the old path must remain
  // whole, neither cut nor running past the header.
  for (size_t extra : {0u, 1u}) {
    const std::string rest = "/" + std::string(room - 7 - 1 + extra, 'a');
    std::unique_ptr<qir::GrubStageData> record = StageAt(w, GrubCheck::MakeStage(2, true, 0, "/x"));
    // Seed the longest path first, then patch a device in front of it.
    std::memset(record->GetImage() + 0x217, 0, 0x270 - 0x217);
    // Changes the image in memory only. Even the 82-character path ends at 0x269, so the zeros
    // laid down before it supply its NUL.
    std::memcpy(record->GetImage() + 0x217, rest.data(), rest.size());
    qir::PatchStageInstallLocation(*record, 0x80, 2, false);
    const std::string patched(reinterpret_cast<char*>(record->GetImage()), 1024);
    EXPECT_EQ(GrubCheck::Stage2Config(patched), extra == 0 ? "(hd0,2)" + rest : rest) << extra;
  }
  // A stage 1.5's location word behind its version; its install word set.
  std::unique_ptr<qir::GrubStageData> s15 =
      StageAt(w, GrubCheck::MakeStage(2, false, 2, std::string("\x00\x00\x00\xFF/boot/grub/stage2", 21)));
  // The configuration passed in begins with four location bytes, drive 0xFF last, followed by the
  // path. Its length of 21 is given explicitly because the leading zeros would otherwise end the
  // string. Patching rewrites the location and must leave the path behind it alone.
  qir::PatchStageInstallLocation(*s15, 0x80, 1, false);
  const std::string patched(reinterpret_cast<char*>(s15->GetImage()), 1024);
  EXPECT_EQ(GrubCheck::Stage1_5Location(patched).partition, 1);
  EXPECT_EQ(GrubCheck::Stage1_5Location(patched).drive, 0x80);
  EXPECT_EQ(GrubCheck::Stage1_5Path(patched), "/boot/grub/stage2");
  EXPECT_EQ(GrubCheck::Le32(patched, 0x208), 0xFFFFFFFFu);
  // Id 11 is neither kind of stage, so there is no known layout to patch and the call throws.
  EXPECT_THROW(qir::PatchStageInstallLocation(*StageAt(w, GrubCheck::MakeStage(2, false, 11, "")), 0x80, 1, false),
               Common::Error);
}

}  // namespace

namespace {

// One disk of 4096 sectors, BIOS 0x80, 63 sectors a track, plain
// partitions at 2048 (GRUB 0) and 3072 (GRUB 1).
WorldPtr OneDisk() {
  WorldPtr w = std::make_shared<World>();
  w->disks.assign(1, std::vector<uint8_t>(4096 * 512, 0));
  w->bios = {0x80};
  w->spt = {63};
  w->scheme = {2};
  w->parts.resize(1);
  // No locations are listed, so a sector can be matched to these partitions only through their
  // start and size. Together they fill the disk from 2048 to its end, leaving sectors 1 to 62 free
  // for an embedded stage.
  w->parts[0].push_back(Part{2048, 1024, 1, false, {}, 6});
  w->parts[0].push_back(Part{3072, 1024, 2, false, {}, 6});
  return w;
}

// Stage 1 as the tables describe it, "GRUB " at `mark`.
std::string Stage1(uint8_t drive, uint32_t sector, uint16_t segment, size_t mark = 0x17E) {
  std::string mbr(512, '\0');
  mbr[0] = char(0xEB);
  mbr[1] = 0x48;
  mbr[2] = char(0x90);
  // The three fields detection follows: boot drive at 0x40 (0xFF for the booting disk), sector of
  // the next stage at 0x44, and its load segment at 0x48.
  mbr[0x40] = char(drive);
  GrubCheck::Put32(mbr, 0x44, sector);
  GrubCheck::Put16(mbr, 0x48, segment);
  // Replaces five bytes by five, so the sector stays 512 bytes long and the signature offsets
  // below remain right.
  mbr.replace(mark, 5, "GRUB ");
  mbr[0x1FE] = 0x55;
  mbr[0x1FF] = char(0xAA);
  return mbr;
}

// A stage at `first` whose slot 0 names its further sectors.
void Put(const WorldPtr& w, std::string stage, uint32_t first) {
  const uint32_t sectors = uint32_t(stage.size() / 512);
  // A stage of one sector has no further sectors to name and keeps its slot 0. One of four sectors
  // placed at 1 gets start 2, count 3, segment 0x820. Unlike StageAt, an existing slot 0 is
  // overwritten.
  if (sectors > 1) {
    GrubCheck::Put32(stage, 504, first + 1);
    GrubCheck::Put16(stage, 508, uint16_t(sectors - 1));
    GrubCheck::Put16(stage, 510, 0x820);
  }
  std::memcpy(&w->disks[0][uint64_t(first) * 512], stage.data(), stage.size());
}

// The defaults describe a loader that was made without an error but has no volume, so a row
// expecting that outcome gives just {}.
struct Detected {
  bool thrown = false;
  std::string reason;  // the cause inside 4624
  bool activated = false;
  // 0 stands for no partition. That is unambiguous because OneDisk's partitions start at 2048 and
  // 3072.
  uint64_t start = 0;
  std::string config;
};

Detected Detect(const WorldPtr& w, const std::string& mbr) {
  Detected d;
  const shared_ptr<qir::disk_info> disk = MemDiskAt(w, 0);
  try {
    const shared_ptr<qir::GrubLoader> loader = qir::CreateGrubLegacyLoader(
        reinterpret_cast<const uint8_t*>(mbr.data()), qir::CreateRegularGrubLayout(disk, nullptr));
    d.activated = loader->IsActivated();
    d.start = loader->GetPartition() ? loader->GetPartition()->get_start() : 0;
    d.config = loader->GetConfigPath();
  } catch (const Common::Error& e) {
    d.thrown = true;
    // The outer text is the same for each failure and is checked here; the rows then need to give
    // just the cause beneath it.
    EXPECT_NE(Common::ToUtf8(e.Text()).find("Failed to process GRUB loader"), std::string::npos);
    d.reason = Common::ToUtf8(e.Reason().Text());
  }
  return d;
}

TEST(GrubLegacyDetection, StageOneKindsAndPlaces) {
  // 435 is the last place where the mark is accepted: its five bytes end at 440 (0x1B8), where the
  // disk signature begins. At 436 it would run into that field.
  EXPECT_TRUE(qir::IsGrubStage1(reinterpret_cast<const uint8_t*>(Stage1(0xFF, 1, 0x200, 435).data())));
  EXPECT_FALSE(qir::IsGrubStage1(reinterpret_cast<const uint8_t*>(Stage1(0xFF, 1, 0x200, 436).data())));
  EXPECT_FALSE(qir::IsGrub2BootSector(reinterpret_cast<const uint8_t*>(Stage1(0xFF, 1, 0x200).data())));
  struct Row {
    const char* name;
    std::string mbr;
    std::function<void(const WorldPtr&)> place;
    Detected expected;
  };
  // Byte 0x20A is the partition part of the install word. It decides the volume when the
  // configuration path names no device.
  const auto stage2 = [](const std::string& conf, uint8_t partition) {
    std::string s = GrubCheck::MakeStage(4, true, 0, conf);
    s[0x20A] = char(partition);
    return s;
  };
  // Bytes 0x212 to 0x26F are filled without a NUL, so neither the version nor a path has an end.
  // The volume still comes from the install word, and the configuration path is reported as empty.
  const std::string longVersion = [] {
    std::string s = GrubCheck::MakeStage(4, true, 0, "");
    for (size_t at = 0x212; at < 0x270; ++at) s[at] = 'v';
    s[0x20A] = 0;
    return s;
  }();
  // The gap is sectors 1 to 62. Sector 63 lies behind it and before the first partition, hence an
  // error, whereas an unrecognised stage inside the gap just gives a loader with no volume. In the
  // rows with a path, "(hd0,1)" selects the partition at 3072, and the reported path drops both
  // the device and the leading slash.
  const Row rows[] = {
      {"boot drive 0x7F", Stage1(0x7F, 1, 0x800), [](const WorldPtr&) {}, {true, "The bootdevice"}},
      {"stage 2 sector 0", Stage1(0xFF, 0, 0x800), [](const WorldPtr&) {}, {true, "An invalid volume"}},
      {"sector S outside the gap and every partition", Stage1(0xFF, 63, 0x800), [](const WorldPtr&) {},
       {true, "An invalid volume"}},
      {"custom stage at S - 1", Stage1(0x80, 62, 0x200),
       [](const WorldPtr& w) { Put(w, GrubCheck::MakeStage(2, false, 0, ""), 61 + 1); }, {}},
      {"stage id 11", Stage1(0xFF, 1, 0x200), [](const WorldPtr& w) { Put(w, GrubCheck::MakeStage(2, false, 11, ""), 1); },
       {}},
      {"stage id 0xFF", Stage1(0xFF, 1, 0x200),
       [](const WorldPtr& w) { Put(w, GrubCheck::MakeStage(2, false, 0xFF, ""), 1); }, {}},
      {"embedded stage 2 with a device", Stage1(0xFF, 1, 0x800),
       [&](const WorldPtr& w) { Put(w, stage2("(hd0,1)/boot/grub/menu.lst", 1), 1); },
       {false, "", true, 3072, "boot/grub/menu.lst"}},
      {"embedded stage 2, absolute path", Stage1(0xFF, 1, 0x800),
       [&](const WorldPtr& w) { Put(w, stage2("/grub/menu.lst", 0), 1); }, {false, "", true, 2048, "grub/menu.lst"}},
      {"embedded stage 2, bare name", Stage1(0xFF, 1, 0x800),
       [&](const WorldPtr& w) { Put(w, stage2("menu.lst", 0), 1); }, {false, "", true, 2048, "menu.lst"}},
      {"header without an end before 0x270", Stage1(0xFF, 1, 0x800), [&](const WorldPtr& w) { Put(w, longVersion, 1); },
       {false, "", true, 2048, ""}},
      {"block list past the disk", Stage1(0xFF, 1, 0x800),
       [&](const WorldPtr& w) {
         std::string s = stage2("menu.lst", 0);
         Put(w, s, 1);
         // Put worked on its own copy and set a valid slot 0 there. The bad entry, sector 5000 on
         // a disk of 4096, must therefore be laid over the first sector afterwards, or Put would
         // replace it.
         GrubCheck::Put32(s, 504, 5000);
         GrubCheck::Put16(s, 508, 3);
         std::memcpy(&w->disks[0][512], s.data(), 512);
       },
       {true, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WorldPtr w = OneDisk();
    row.place(w);
    // Taken after the stage is placed, so a later difference can come only from detection itself.
    const std::vector<std::vector<uint8_t>> before = w->disks;
    const Detected d = Detect(w, row.mbr);
    EXPECT_EQ(d.thrown, row.expected.thrown) << d.reason;
    // Compares as much of the cause as the row spells out, so a row can demand an error without
    // fixing its wording.
    EXPECT_EQ(d.reason.substr(0, row.expected.reason.size()), row.expected.reason);
    EXPECT_EQ(d.activated, row.expected.activated);
    EXPECT_EQ(d.start, row.expected.start);
    EXPECT_EQ(d.config, row.expected.config);
    EXPECT_EQ(w->disks, before) << "looking wrote";
  }
}

TEST(GrubLegacyDetection, LinkedStageTwoTakesItsVolumeFromAnOrderlyList) {
  struct Row {
    const char* name;
    std::vector<qir::GrubBlockListEntry> list;
    uint64_t start;  // 0: no volume
  };
  // Each run must load where the previous one ended: one sector at 0x800 leads to 0x820, three
  // more to 0x880. Disk order is free, but no sector may appear twice, as 2100 does in the third
  // row. The lists stay inside the partition at 2048, so a result of 0 comes from the list's shape
  // and not from its place.
  const Row rows[] = {
      {"contiguous runs", {{2100, 1, 0x800}, {2101, 3, 0x820}, {2200, 2, 0x880}}, 2048},
      {"runs in any order", {{2200, 1, 0x800}, {2101, 3, 0x820}}, 2048},
      {"overlapping runs", {{2100, 1, 0x800}, {2100, 3, 0x820}}, 0},
      {"a gap between segments", {{2100, 1, 0x800}, {2101, 3, 0x840}}, 0},
      {"no entry at all", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WorldPtr w = OneDisk();
    const shared_ptr<qir::disk_info> disk = MemDiskAt(w, 0);
    std::unique_ptr<qir::GrubStageData> record(new qir::GrubStageData(disk));
    // No stage is put on the disk, so the partition can be worked out from this list alone.
    record->BlockList() = row.list;
    const shared_ptr<qir::GrubLoader> loader =
        qir::CreateStage2LinkedLoader(qir::CreateRegularGrubLayout(disk, nullptr), std::move(record));
    EXPECT_EQ(loader->IsActivated(), row.start != 0);
    EXPECT_EQ(loader->GetPartition() ? loader->GetPartition()->get_start() : 0, row.start);
  }
}

}  // namespace

namespace {

TEST(GrubLegacyActivation, BootDriveFollowsTheTargetDisk) {
  // Layout disk 1 is BIOS 0x80, disk 0 is 0x81.
  const WorldPtr w = TwoDisks();
  // The layout is built on disk 1, the one with BIOS number 0x80, so target 1 means the booting
  // disk and target 0 the other one.
  const shared_ptr<qir::GrubLayout> layout = qir::CreateRegularGrubLayout(MemDiskAt(w, 1), nullptr);
  struct Row {
    uint8_t before;
    size_t target;
    uint8_t after;
  };
  // For the booting disk both 0xFF and 0x80 already fit and are left, while a wrong 0x81 becomes
  // 0xFF and not 0x80. For the other disk the byte has to be its real number, 0x81.
  const Row rows[] = {
      {0xFF, 1, 0xFF},  // already the booting disk
      {0x80, 1, 0x80},  // names it by number: left
      {0xFF, 0, 0x81},
      {0x81, 1, 0xFF},
      {0x81, 0, 0x81},
  };
  for (const Row& row : rows) {
    std::string mbr = Stage1(row.before, 1, 0x800);
    qir::GrubMbrImage image(layout, reinterpret_cast<const uint8_t*>(mbr.data()));
    qir::PatchMbrBootDrive(image, MemDiskAt(w, row.target));
    EXPECT_EQ(image.Working()[0x40], row.after) << int(row.before) << " to disk " << row.target;
    // The patch may touch the drive byte alone: everything from 0x41 to the end of the sector, the
    // stage 2 address and the partition table included, must match the input.
    EXPECT_EQ(std::memcmp(image.Working() + 0x41, mbr.data() + 0x41, 512 - 0x41), 0);
  }
  // Saving an unchanged MBR writes nothing, even without a device.
  std::string mbr = Stage1(0xFF, 1, 0x800);
  qir::GrubMbrImage unchanged(layout, reinterpret_cast<const uint8_t*>(mbr.data()));
  EXPECT_NO_THROW(unchanged.Save());
}

}  // namespace
