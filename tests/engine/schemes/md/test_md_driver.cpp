// The md driver over sfdisk-made images whose 0xFD partitions carry
// crafted md members, read by a real director.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

#include "common/text.h"
#include "common/trace.h"
#include "engine/schemes/md/md_driver.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/schemes/md/md_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

namespace PS = Fdisk::PS;
using TestSupport::CodeOf;

// Geometry shared by the fixtures below: the first 0xFD partition of an image starts at sector
// 2048 and spans 14336 sectors. That length is a multiple of 128, so a 0.90 superblock, placed by
// (length & ~127) - 128, sits at sector 14208 of the partition.
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartSectors = 14336;  // 7 MiB
// Start of the data area in a version 1 member, counted from the partition start. It leaves 14336
// - 2048 = 12288 sectors of data in each such member.
constexpr uint64_t kDataOffset = 2048;

// Global because Tap is handed over as a plain function and has no object to write into. It
// outlives a test, so a test that reads it clears it first.
std::vector<std::string> gTrace;
// Keeps level 1 messages of the md component and drops the rest, so tests can look for exact md
// lines without noise from other drivers.
void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  if (level == 1 && component == Fdisk::MD::kMdTraceComponent) gTrace.push_back(Common::ToUtf8(text));
}

// The one md array of a layer, or null.
const PS::MDLocation* OnlyArray(const PS::PortionMap& layer) {
  const PS::MDLocation* md = nullptr;
  for (const auto& entry : layer)
    if (const auto* found = dynamic_cast<const PS::MDLocation*>(&entry.second.GetLocation())) md = found;
  return md;
}

class MdDriverImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  MdDriverImages() : ImageRig("corvane-md-driver") {}

  // Disk A: two 0xFD partitions; disk B: one 0xFD partition and a Linux one.
  // A RAID-0 (1.2) over A1 and B1, a one-member RAID-1 (0.90) on A2.
  void SetUp() override {
    // The second partition begins where the first ends, 2048 + 14336 = 16384. SetUp repeats that
    // start as a literal when it places the mirror's superblock.
    const std::string script =
        "start=2048, size=14336, type=fd\nstart=16384, size=14336, type=fd\n";
    a_ = SfdiskImage("a.img", script);
    b_ = SfdiskImage("b.img", "start=2048, size=14336, type=fd\nstart=16384, size=8192, type=83\n");
    MdTest::Member1 stripe;
    stripe.level = 0;
    stripe.raidDisks = 2;
    stripe.chunkSectors = 16;
    stripe.dataOffset = kDataOffset;
    // Maps a device number to its position in the stripe: device 0 takes column 0 and device 1
    // column 1.
    stripe.roles = {0, 1};
    stripe.devNumber = 0;
    // A 1.2 superblock lies 4 KiB into the member, hence 8 sectors past the partition start.
    MdTest::WriteAt(a_, (kPartStart + 8) * 512, MdTest::Block1(stripe, kPartSectors));
    // Only the device number changes between the two blocks. The rest, the array's UUID included,
    // must stay equal or the two partitions would not be grouped into one array.
    stripe.devNumber = 1;
    MdTest::WriteAt(b_, (kPartStart + 8) * 512, MdTest::Block1(stripe, kPartSectors));
    MdTest::Member90 mirror;
    mirror.level = 1;
    // The superblock speaks of two disks but only A2 carries one, so this mirror comes up with one
    // member out of two.
    mirror.raidDisks = 2;
    // Sector 16384 + 14208 = 30592 of the image: the partition length rounded down to 128 sectors,
    // less another 128.
    MdTest::WriteAt(a_, (16384 + (kPartSectors & ~127ull) - 128) * 512, MdTest::Block90(mirror, kPartSectors));

    // Data in each member's data area.
    std::mt19937 random(1);
    // One generator with a fixed seed runs on through both buffers, so runs repeat and the two
    // members differ. A chunk read from the wrong member therefore shows up in the comparison.
    for (auto* data : {&dataA_, &dataB_}) {
      data->resize((kPartSectors - kDataOffset) * 512);
      for (uint8_t& byte : *data) byte = static_cast<uint8_t>(random());
    }
    MdTest::WriteAt(a_, (kPartStart + kDataOffset) * 512, dataA_);
    MdTest::WriteAt(b_, (kPartStart + kDataOffset) * 512, dataB_);
    // The tests on this fixture only read through the arrays; the fixtures whose tests write
    // through them pass true here.
    AddImage(a_, false);
    AddImage(b_, false);
  }

  static std::vector<const PS::MDLocation*> MdLocations(const PS::PortionMap& layer) {
    std::vector<const PS::MDLocation*> found;
    for (const auto& entry : layer)
      if (const auto* md = dynamic_cast<const PS::MDLocation*>(&entry.second.GetLocation())) found.push_back(md);
    return found;
  }
  // Counts MBR partitions of type 0xFD still visible in a layer. None may remain where the md
  // driver has taken them as members, and all three must show where the mask leaves md out.
  static size_t MdPartitions(const PS::PortionMap& layer) {
    size_t count = 0;
    for (const auto& entry : layer) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      if (mbr != nullptr && mbr->GetPartitionType() == 0xFD) ++count;
    }
    return count;
  }

  std::string a_, b_;
  std::vector<uint8_t> dataA_, dataB_;
};

TEST_F(MdDriverImages, ArraysStandAboveTheirHiddenPartitionsOnlyWhereTheMaskTakesMd) {
  gTrace.clear();
  // The tap is in place only while the director is made, so the trace holds the messages of the
  // first build and the later Process call adds nothing.
  Common::SetBelowThresholdTap(&Tap);
  std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(1, true, PS::DriversFactory::StandardDriverMakers(),
                                                                 kArchiveMask);
  Common::SetBelowThresholdTap(nullptr);
  // A copy, so the arrays found and their ids can be compared with the state after the second
  // pass.
  const PS::PortionMap top = *director->GetTopLayer();
  const std::vector<const PS::MDLocation*> arrays = MdLocations(top);
  // Three member partitions give two arrays: A1 and B1 share the stripe, A2 stands alone in the
  // mirror.
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(MdPartitions(top), 0u);
  // The Linux partition is passed up.
  size_t linux = 0;
  for (const auto& entry : top)
    if (const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation()))
      linux += mbr->GetPartitionType() == 0x83 ? 1 : 0;
  EXPECT_EQ(linux, 1u);
  // The device count in this message is the number of members found, not the width in the
  // superblock: the mirror below reports 1 although its superblock says 2.
  EXPECT_NE(std::find(gTrace.begin(), gTrace.end(), "Device was built level = 0, devices = 2"), gTrace.end());
  EXPECT_NE(std::find(gTrace.begin(), gTrace.end(), "Device was built level = 1, devices = 1"), gTrace.end());
  // rfind with position 0 can match only at the start, so this is a prefix test; the id that
  // follows is left open. The entry message must come before any other md message.
  EXPECT_EQ(gTrace.front().rfind("Enter to process disks in MD Driver (id = ", 0), 0u);

  // The striped array reads chunk by chunk from the members' data areas.
  const PS::MDLocation* stripe = arrays[0]->GetLevel() == 0 ? arrays[0] : arrays[1];
  // Each member gives 12288 sectors, or 768 whole chunks of 16, so the array has 2 * 12288 = 24576
  // sectors.
  EXPECT_EQ(stripe->GetSize(), 2 * (kPartSectors - kDataOffset) / 16 * 16);
  EXPECT_EQ(stripe->GetMembers().size(), 2u);
  EXPECT_EQ(stripe->GetMembers()[0].offset, kDataOffset);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device = stripe->GetDisk().Lock();
  ASSERT_TRUE(device);
  std::vector<uint8_t> read(stripe->GetSize() * 512);
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, read.data(), stripe->GetSize()).Failed());
  // Even chunks come from A and odd ones from B, each at the row chunk / 2. Chunk 5, for example,
  // is in dataB_ at 2 * 16 * 512 = 16384 bytes.
  for (uint64_t chunk = 0; chunk < stripe->GetSize() / 16; ++chunk) {
    const std::vector<uint8_t>& member = chunk % 2 == 0 ? dataA_ : dataB_;
    const uint64_t at = (chunk / 2) * 16 * 512;
    ASSERT_TRUE(std::equal(read.begin() + chunk * 16 * 512, read.begin() + (chunk + 1) * 16 * 512,
                           member.begin() + at))
        << "chunk " << chunk;
  }

  // The store lists the member partitions with their superblock sectors.
  const PS::MDDriver* driver = nullptr;
  // The director is asked for the driver of each layer; the cast picks out the md one, since its
  // layer number is not assumed.
  for (const auto& layer : director->GetLayers())
    if (const auto* md = dynamic_cast<const PS::MDDriver*>(director->GetDriver(layer.first))) driver = md;
  ASSERT_NE(driver, nullptr);
  {
    ASSERT_NE(driver->GetStore(), nullptr);
    EXPECT_EQ(driver->GetStore()->GetPortions().size(), 3u);
    for (const auto& sectors : driver->GetStore()->GetMemberSectors()) EXPECT_EQ(sectors.second.size(), 4u);
  }

  // A second pass keeps the arrays' portion ids, and the per-device map
  // names them.
  std::set<uint32_t> ids;
  for (const auto& entry : top)
    if (dynamic_cast<const PS::MDLocation*>(&entry.second.GetLocation())) ids.insert(entry.first);
  // The ids were collected before this call, so the comparison tells whether a repeated pass hands
  // out the same ids or new ones.
  director->Process(true);
  std::set<uint32_t> again;
  for (const auto& entry : director->GetTopLayer())
    if (dynamic_cast<const PS::MDLocation*>(&entry.second.GetLocation())) again.insert(entry.first);
  EXPECT_EQ(again, ids);
  // Counts listings over all devices, not distinct arrays. If the stripe were listed under both A
  // and B the sum would be 3, so 2 also checks that an array spanning disks is not repeated.
  size_t named = 0;
  for (const auto& device : director->GetPortionsByDevice())
    for (const auto& entry : device.second) named += ids.count(entry.first);
  EXPECT_EQ(named, 2u);

  // The real computer's mask leaves md out: the 0xFD partitions show.
  std::unique_ptr<PS::DirectorImpl> real = MakeImageDirector(2);
  const PS::PortionMap realTop = *real->GetTopLayer();
  EXPECT_TRUE(MdLocations(realTop).empty());
  EXPECT_EQ(MdPartitions(realTop), 3u);
}

TEST_F(MdDriverImages, MembersGroupAsMdadmExaminesThePartitions) {
  std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(1, true, PS::DriversFactory::StandardDriverMakers(),
                                                                 kArchiveMask);
  const PS::PortionMap top = *director->GetTopLayer();
  // Each member partition cut out sparsely for mdadm.
  for (const auto& [image, start] : std::vector<std::pair<std::string, uint64_t>>{{a_, 2048}, {b_, 2048}, {a_, 16384}}) {
    // The last five characters of the path, "a.img" or "b.img", keep the cut-outs apart: A1 and B1
    // start at the same sector and would otherwise share a file name.
    const std::string part = dir_.Path() + "/part" + std::to_string(start) + image.substr(image.size() - 5);
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(start),
                             "count=" + std::to_string(kPartSectors), "conv=sparse", "status=none"});
    const std::map<std::string, std::string> examined = MdTest::Examine(part);
    // Stays false when no array has a member at this start with the level mdadm names, so a
    // partition the driver overlooked fails the test instead of skipping the checks.
    bool matched = false;
    for (const PS::MDLocation* md : MdLocations(top)) {
      for (const auto& member : md->GetMembers()) {
        // The start does not tell A1 from B1, as both are at 2048. Both belong to the stripe, so
        // the figures compared below are the same for either.
        if (member.start != start) continue;
        const std::string level = examined.at("MD_LEVEL");
        if (level != (md->GetLevel() == 0 ? "raid0" : "raid1")) continue;
        // Columns are the width recorded in the superblock: for the mirror both sides must say 2,
        // even though one member was found.
        EXPECT_EQ(examined.at("MD_DEVICES"), std::to_string(md->GetColumns()));
        if (md->GetLevel() == 0) {
          EXPECT_EQ(examined.at("Data Offset"), std::to_string(member.offset) + " sectors");
          // 16 sectors of 512 bytes.
          EXPECT_EQ(examined.at("Chunk Size"), "8K");
        }
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << part;
  }
}

// Runs the driver alone, with no director or images. Create, Delete and Store must all answer with
// the same error code, and a layer without md members must pass through with its portion and id
// intact.
TEST(MdDriver, ChangesAreRefusedAndAnEmptyLayerComesBackUnchanged) {
  PS::MDDriver driver;
  Fdisk::NamedVars::VarContainer bag;
  const PS::PortionResult created = driver.Create(bag);
  EXPECT_EQ(created.error.Code(), 0x100401u);
  EXPECT_EQ(driver.Delete(bag).error.Code(), 0x100401u);
  EXPECT_EQ(driver.Store().Code(), 0x100401u);
  EXPECT_EQ(driver.GetType(), PS::Type::kMD);
  PS::PortionMap layer;
  layer.emplace(7, PS::Portion(1u));
  // Bound as a reference, so the result is checked here, before ProcessDisks is called again at
  // the end.
  const PS::PortionMap& out = driver.ProcessDisks(PS::PortionMap(), layer, false);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.count(7), 1u);
  ASSERT_NE(driver.GetStore(), nullptr);
  EXPECT_TRUE(driver.GetStore()->GetPortions().empty());
  EXPECT_TRUE(driver.GetStore()->GetMemberSectors().empty());
  // The pass starts afresh: what left the layer leaves the driver.
  EXPECT_TRUE(driver.ProcessDisks(PS::PortionMap(), PS::PortionMap(), false).empty());
}

// A live location carries the size and device numbers it was given, but no extents and no disk to
// read from: its disk handle locks to nothing.
TEST(MdLiveLocation, NamesTheKernelDeviceOnly) {
  Fdisk::MD::LiveMdDevice device;
  device.size = 4096;
  device.major = 9;
  device.minor = 1;
  const PS::MDLiveLocation live(device);
  EXPECT_EQ(live.GetSize(), 4096u);
  EXPECT_EQ(live.GetMajor(), 9u);
  EXPECT_EQ(live.GetMinor(), 1u);
  EXPECT_TRUE(live.GetExtents().empty());
  EXPECT_FALSE(live.GetDisk().Lock());
  EXPECT_EQ(live.GetInnerTypes(), 0x807Fu);
  EXPECT_TRUE(live == *live.Clone());
  // Changing the source struct must not reach the location already made from it. If it did, the
  // two would compare equal on the next line.
  device.minor = 2;
  EXPECT_FALSE(live == PS::MDLiveLocation(device));
  // A different kind of location is unequal too, whatever values it holds.
  EXPECT_FALSE(live == PS::MDLocation(Common::Guid(), 1, {}));
}

}  // namespace

namespace {

// A left-symmetric RAID-5 (0.90, md layout 2) over three images, written
// through the array's device.
class MdRaid5Images : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  MdRaid5Images() : ImageRig("corvane-md-raid5") {}
  void SetUp() override {
    for (uint32_t i = 0; i < 3; ++i) {
      paths_.push_back(SfdiskImage("m" + std::to_string(i) + ".img", "start=2048, size=14336, type=fd\n"));
      MdTest::Member90 m;
      m.level = 5;
      m.raidDisks = 3;
      m.layout = 2;
      // Number and role both follow the image index, so paths_[i] is column i of the array. The
      // placement check in the test indexes the files on that basis.
      m.number = i;
      m.role = i;
      MdTest::WriteAt(paths_.back(), (2048 + (kPartSectors & ~127ull) - 128) * 512, MdTest::Block90(m, kPartSectors));
      AddImage(paths_.back(), true);
    }
  }
  std::vector<std::string> paths_;
};

TEST_F(MdRaid5Images, WritesThroughTheArrayLandWhereMdPutsThemWithParity) {
  std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(1, true, PS::DriversFactory::StandardDriverMakers(),
                                                                 kArchiveMask);
  const PS::PortionMap top = *director->GetTopLayer();
  const PS::MDLocation* md = OnlyArray(top);
  ASSERT_NE(md, nullptr);
  const uint64_t member = (kPartSectors & ~127ull) - 128;  // used size: up to the superblock
  // 14208 sectors hold 111 chunks of 128. With one chunk of every stripe given to parity, two of
  // three count: 111 * 128 * 2 = 28416 sectors.
  EXPECT_EQ(md->GetSize(), member / 128 * 128 * 2);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device = md->GetDisk().Lock();
  ASSERT_TRUE(device);

  std::mt19937 random(3);
  std::vector<uint8_t> data(md->GetSize() * 512);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  // The write covers the device from end to end, so each stripe gets new data and the parity check
  // below can run over the members' whole used area.
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Write, 0, data.data(), md->GetSize()).Failed());
  std::vector<uint8_t> read(data.size());
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, read.data(), md->GetSize()).Failed());
  // Reading back through the same mapping would also succeed with a wrong but consistent
  // placement, which is why the member files are examined directly afterwards.
  EXPECT_TRUE(read == data);

  // md's left-symmetric placement: the parity walks down from the last
  // member, the data follows it round.
  std::vector<std::vector<uint8_t>> members;
  for (const std::string& path : paths_) members.push_back(SchemeTests::ReadBytes(path, 2048 * 512, member * 512));
  for (uint64_t chunk = 0; chunk < md->GetSize() / 128; ++chunk) {
    const uint64_t stripe = chunk / 2;
    // Chunk 5 is in stripe 2: parity is on 2 - 2 = 0 and the data on (0 + 1 + 1) % 3 = 2. Chunk 0
    // is in stripe 0, with parity on 2 and the data on 0.
    const uint32_t parity = static_cast<uint32_t>(2 - stripe % 3);
    const uint32_t disk = static_cast<uint32_t>((parity + 1 + chunk % 2) % 3);
    ASSERT_TRUE(std::equal(data.begin() + chunk * 128 * 512, data.begin() + (chunk + 1) * 128 * 512,
                           members[disk].begin() + stripe * 128 * 512))
        << "chunk " << chunk;
  }
  // Parity is the XOR of the data chunks, so all three members XOR to zero at each byte, whichever
  // of them holds the parity there. Half the array size is exactly one member's used area.
  for (uint64_t byte = 0; byte < (md->GetSize() / 2) * 512; ++byte)
    ASSERT_EQ(members[0][byte] ^ members[1][byte] ^ members[2][byte], 0) << "byte " << byte;
}

// A left-symmetric RAID-5 (0.90) of four members whose third member lost
// its superblock: the array keeps four columns and rebuilds the missing one
// from the others.
class MdDegradedRaid5Images : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  static constexpr uint32_t kMembers = 4;
  static constexpr uint32_t kMissing = 2;
  static constexpr uint64_t kChunk = 128;
  static constexpr uint64_t kUsed = (kPartSectors & ~127ull) - 128;  // up to the superblock

  MdDegradedRaid5Images() : ImageRig("corvane-md-degraded") {}
  void SetUp() override {
    std::mt19937 random(5);
    for (uint32_t i = 0; i < kMembers; ++i) {
      paths_.push_back(SfdiskImage("m" + std::to_string(i) + ".img", "start=2048, size=14336, type=fd\n"));
      MdTest::Member90 m;
      m.level = 5;
      m.raidDisks = kMembers;
      m.layout = 2;
      m.number = i;
      m.role = i;
      const uint64_t place = (2048 + kUsed) * 512;
      MdTest::WriteAt(paths_.back(), place, MdTest::Block90(m, kPartSectors));
      // Blanks the block just written, so nothing on this partition marks it as an md member any
      // more, while its data area is still filled below.
      if (i == kMissing) MdTest::WriteAt(paths_.back(), place, std::vector<uint8_t>(4096, 0));
      // Every member gets independent random bytes, so the parity does not hold at first and the
      // blank member's contents differ from what the others rebuild. A read that took the blank
      // member's own bytes would be caught.
      std::vector<uint8_t> data(kUsed * 512);
      for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
      // The data ends at sector 2048 + 14208, right where the superblock begins, so writing it
      // after the superblock does not damage it.
      MdTest::WriteAt(paths_.back(), 2048 * 512, data);
      AddImage(paths_.back(), true);
    }
  }

  // Reads the image files afresh, past the array's device. Calls before and after a write
  // therefore give two snapshots to compare.
  std::vector<std::vector<uint8_t>> MemberData() const {
    std::vector<std::vector<uint8_t>> members;
    for (const std::string& path : paths_) members.push_back(SchemeTests::ReadBytes(path, 2048 * 512, kUsed * 512));
    return members;
  }

  // md's left-symmetric placement of a chunk: (member, stripe).
  static std::pair<uint32_t, uint64_t> Place(uint64_t chunk) {
    const uint64_t stripe = chunk / (kMembers - 1);
    const uint32_t parity = static_cast<uint32_t>(kMembers - 1 - stripe % kMembers);
    return {static_cast<uint32_t>((parity + 1 + chunk % (kMembers - 1)) % kMembers), stripe};
  }

  // A chunk as the members hold it; the missing member's chunks are the XOR
  // of the other members at the same place.
  static std::vector<uint8_t> Expected(const std::vector<std::vector<uint8_t>>& members, uint64_t chunk) {
    const std::pair<uint32_t, uint64_t> place = Place(chunk);
    const size_t bytes = kChunk * 512, at = place.second * bytes;
    if (place.first != kMissing) return {members[place.first].begin() + at, members[place.first].begin() + at + bytes};
    // The three other members hold the stripe's remaining two data chunks and its parity, so their
    // XOR is the lost chunk. Starting from zeros leaves the first XOR equal to the first member
    // read.
    std::vector<uint8_t> out(bytes, 0);
    for (uint32_t i = 0; i < kMembers; ++i)
      if (i != kMissing)
        for (size_t b = 0; b < bytes; ++b) out[b] ^= members[i][at + b];
    return out;
  }

  std::vector<std::string> paths_;
};

TEST_F(MdDegradedRaid5Images, TheMissingMemberIsRebuiltOnReadAndWritesGoDegraded) {
  // mdadm agrees: three members of a four-disk raid5, the third one blank.
  for (uint32_t i = 0; i < kMembers; ++i) {
    const std::string part = dir_.Path() + "/part" + std::to_string(i);
    TestSupport::ToolOutput({"dd", "if=" + paths_[i], "of=" + part, "bs=512", "skip=2048",
                             "count=" + std::to_string(kPartSectors), "conv=sparse", "status=none"});
    if (i == kMissing) {
      // mdadm must find no superblock here; otherwise the member would not count as missing and
      // the rebuild would go untested.
      EXPECT_NE(TestSupport::RunProgram({"mdadm", "--examine", part}).status, 0);
      continue;
    }
    const std::map<std::string, std::string> examined = MdTest::Examine(part);
    EXPECT_EQ(examined.at("MD_LEVEL"), "raid5");
    EXPECT_EQ(examined.at("MD_DEVICES"), "4");
    EXPECT_EQ(examined.at("Layout"), "left-symmetric");
  }

  std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(1, true, PS::DriversFactory::StandardDriverMakers(),
                                                                 kArchiveMask);
  const PS::PortionMap top = *director->GetTopLayer();
  const PS::MDLocation* md = OnlyArray(top);
  ASSERT_NE(md, nullptr);
  // The width stays that of the superblock. Were it the three members found, the chunks would be
  // mapped to the wrong places.
  EXPECT_EQ(md->GetColumns(), kMembers);
  // 111 whole chunks per member and three data columns give 42624 sectors, or 333 chunks; the
  // missing member takes nothing off the size.
  EXPECT_EQ(md->GetSize(), kUsed / kChunk * kChunk * (kMembers - 1));
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device = md->GetDisk().Lock();
  ASSERT_TRUE(device);
  const uint64_t chunks = md->GetSize() / kChunk;

  std::vector<uint8_t> read(md->GetSize() * 512);
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, read.data(), md->GetSize()).Failed());
  // Serves twice: as the source of the expected reads, and at the end as proof that the blank
  // member was left alone.
  const std::vector<std::vector<uint8_t>> before = MemberData();
  for (uint64_t chunk = 0; chunk < chunks; ++chunk)
    ASSERT_TRUE(std::equal(read.begin() + chunk * kChunk * 512, read.begin() + (chunk + 1) * kChunk * 512,
                           Expected(before, chunk).begin()))
        << "chunk " << chunk << " on member " << Place(chunk).first;

  // The whole device written and read back; on the members every chunk,
  // the missing member's included, is what was written.
  std::mt19937 random(6);
  std::vector<uint8_t> data(read.size());
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Write, 0, data.data(), md->GetSize()).Failed());
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, read.data(), md->GetSize()).Failed());
  EXPECT_TRUE(read == data);
  const std::vector<std::vector<uint8_t>> after = MemberData();
  // A chunk that belongs on the missing member can match only if the write put the right parity on
  // the others, since Expected derives it from them alone.
  for (uint64_t chunk = 0; chunk < chunks; ++chunk)
    ASSERT_TRUE(std::equal(data.begin() + chunk * kChunk * 512, data.begin() + (chunk + 1) * kChunk * 512,
                           Expected(after, chunk).begin()))
        << "chunk " << chunk << " on member " << Place(chunk).first;
  // The blank member is never written.
  EXPECT_EQ(after[kMissing], before[kMissing]);
}

}  // namespace

namespace {

class MdMirrorImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  MdMirrorImages() : ImageRig("corvane-md-mirror") {}
};

// Every copy of a mirror serves: with the first member failing, reads come
// from the second and writes reach the others.
TEST_F(MdMirrorImages, AMirrorReadsOnWhenItsFirstMemberFails) {
  // The data offset is not set here: the test counts on the default of Member1 being kDataOffset,
  // where the data is written below.
  MdTest::Member1 mirror;
  mirror.level = 1;
  mirror.raidDisks = 2;
  mirror.roles = {0, 1};
  std::vector<uint8_t> data(64 * 512);
  std::mt19937 random(4);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < 2; ++i) {
    paths.push_back(SfdiskImage("m" + std::to_string(i) + ".img", "start=2048, size=14336, type=fd\n"));
    mirror.devNumber = i;
    MdTest::WriteAt(paths.back(), (2048 + 8) * 512, MdTest::Block1(mirror, kPartSectors));
    // Both members get the same bytes, as copies of a mirror must; a read may then come from
    // either and still be checked against one buffer.
    MdTest::WriteAt(paths.back(), (2048 + kDataOffset) * 512, data);
    AddImage(paths.back(), true);
  }
  std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(1, true, PS::DriversFactory::StandardDriverMakers(),
                                                                 kArchiveMask);
  const PS::PortionMap top = *director->GetTopLayer();
  const PS::MDLocation* md = OnlyArray(top);
  ASSERT_NE(md, nullptr);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device = md->GetDisk().Lock();
  ASSERT_TRUE(device);

  std::vector<uint8_t> fresh(8 * 512, 0x6B);
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Write, 8, fresh.data(), 8).Failed());
  // Read straight from each file, at sector 2048 + 2048 + 8 = 4104, because a read through the
  // array would not show whether both copies were written.
  for (const std::string& path : paths)
    EXPECT_EQ(SchemeTests::ReadBytes(path, (2048 + kDataOffset + 8) * 512, fresh.size()), fresh) << path;

  // The first member's data area fails from now on.
  for (uint64_t s = 2048 + kDataOffset; s < 2048 + kDataOffset + 64; ++s) disks_.front().file->FailSector(s);
  std::vector<uint8_t> read(64 * 512);
  ASSERT_FALSE(device->IoOp(Fdisk::DiskOp::Read, 0, read.data(), 64).Failed());
  // Brings the expected bytes up to date with the earlier write of 8 sectors at sector 8, so the
  // second member must return the new data there and the original elsewhere.
  std::copy(fresh.begin(), fresh.end(), data.begin() + 8 * 512);
  EXPECT_TRUE(read == data);
}

}  // namespace
