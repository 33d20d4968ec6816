// md superblock images, their places and the grouping of members, checked
// against mdadm --examine on crafted member images.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/endian.h"
#include "engine/schemes/md/md_arrays.h"
#include "engine/schemes/md/md_superblock.h"
#include "tests/engine/schemes/md/md_images.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace Fdisk::MD;
using MdTest::Block1;
using MdTest::Block90;

// Each case starts from a block that md would accept and changes one thing, so a refusal can be
// traced to that change.
TEST(MdSuperblock, LoadAcceptsAndRefuses) {
  struct Case {
    const char* name;
    bool v1;
    std::function<void(std::vector<uint8_t>&)> patch;  // before the checksum is made right
    // When set, the sum is recomputed after the patch, so that a refusal comes from the patched
    // field and not from a stale checksum.
    bool fixSum;
    bool loads;
  };
  auto setMaxDev = [](uint32_t n) {
    return [n](std::vector<uint8_t>& b) { Common::PutLE32(&b[220], n); };
  };
  const Case cases[] = {
      {"0.90 as md writes it", false, [](std::vector<uint8_t>&) {}, false, true},
      {"0.90 minor 91", false, [](std::vector<uint8_t>& b) { Common::PutLE32(&b[8], 91); }, true, false},
      {"0.90 major 1", false, [](std::vector<uint8_t>& b) { Common::PutLE32(&b[4], 1); }, true, false},
      {"0.90 bad sum", false, [](std::vector<uint8_t>& b) { b[100] ^= 1; }, false, false},
      {"1.x max_dev 1920", true, setMaxDev(1920), true, true},
      {"1.x max_dev 1921", true, setMaxDev(1921), true, false},
      {"1.x data_size 9", true, [](std::vector<uint8_t>& b) { Common::PutLE64(&b[136], 9); }, true, false},
      {"1.x data_size 10", true, [](std::vector<uint8_t>& b) { Common::PutLE64(&b[136], 10); }, true, true},
      {"1.x bad magic", true, [](std::vector<uint8_t>& b) { b[0] ^= 1; }, true, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block = c.v1 ? Block1(MdTest::Member1(), 20480) : Block90(MdTest::Member90(), 20480);
    c.patch(block);
    // The sum covers 256 bytes plus two for each role. With 1920 roles that is exactly the 4096
    // bytes of the block; 1921 would need 4098, so that case keeps its old sum rather than read
    // past the end.
    if (c.fixSum && c.v1 && Common::GetLE32(&block[220]) <= 1920)
      Common::PutLE32(&block[216], Checksum1(block.data(), Common::GetLE32(&block[220])));
    if (c.fixSum && !c.v1) Common::PutLE32(&block[152], MdTest::EndAroundSum90(block.data()));
    std::unique_ptr<MDSuperWrapper> super(c.v1 ? static_cast<MDSuperWrapper*>(new MDSuper1Wrapper())
                                               : new MDSuper90Wrapper());
    EXPECT_EQ(super->Load(block.data(), 4096), c.loads) << c.name;
  }
}

// Store must give a block that loads again, with a sum folded to 16 bits, and the 1.x sum must
// reach a last role that does not fill a 32-bit word.
TEST(MdSuperblock, ChecksumsFoldAndCoverTheOddRoleWord) {
  std::vector<uint8_t> block = Block90(MdTest::Member90(), 20480);
  MDSuper90Wrapper super;
  ASSERT_TRUE(super.Load(block.data(), 4096));
  std::vector<uint8_t> stored(4096);
  const uint32_t sum = super.Store(stored.data(), 4096);
  EXPECT_LE(sum, 0xFFFFu);
  EXPECT_EQ(Common::GetLE32(&stored[152]), sum);
  EXPECT_TRUE(MDSuper90Wrapper().Load(stored.data(), 4096));
  // Store leaves the image as loaded.
  EXPECT_EQ(super.Word(38), Common::GetLE32(&block[152]));

  MdTest::Member1 odd;
  odd.roles = {0, 1, 2};  // 262 bytes: a last 16-bit word
  std::vector<uint8_t> v1 = Block1(odd, 20480);
  ASSERT_TRUE(MDSuper1Wrapper().Load(v1.data(), 4096));
  // Byte 260 belongs to the third role, the last two of the 262 summed bytes. A sum taken over
  // whole 32-bit words alone would miss this change and still accept the block.
  v1[256 + 4] ^= 0x40;  // the odd word only
  EXPECT_FALSE(MDSuper1Wrapper().Load(v1.data(), 4096));
}

// The 1.x member is given the very UUID of the 0.90 one, so the two differ in kind while their
// UUIDs compare equal. Layout and level are then varied one at a time between 0.90 members.
TEST(MdSuperblock, SameArrayNeedsTheSameKindUuidLevelAndLayout) {
  MdTest::Member90 a, otherLayout = a, otherLevel = a;
  otherLayout.layout = 0;
  otherLevel.level = 1;
  MdTest::Member1 v1;
  // A 0.90 block keeps its UUID in two pieces, 4 bytes at 20 and 12 bytes at 52; joined, they make
  // the 16 bytes of a 1.x UUID.
  std::memcpy(v1.uuid, &Block90(a, 20480)[20], 4);
  std::memcpy(v1.uuid + 4, &Block90(a, 20480)[52], 12);
  auto load90 = [](const MdTest::Member90& m) {
    std::unique_ptr<MDSuper90Wrapper> s(new MDSuper90Wrapper());
    EXPECT_TRUE(s->Load(Block90(m, 20480).data(), 4096));
    return s;
  };
  std::unique_ptr<MDSuper1Wrapper> one(new MDSuper1Wrapper());
  ASSERT_TRUE(one->Load(Block1(v1, 20480).data(), 4096));
  EXPECT_EQ(one->GetUuid(), load90(a)->GetUuid());
  EXPECT_FALSE(load90(a)->IsSameArray(*one));
  EXPECT_FALSE(one->IsSameArray(*load90(a)));
  EXPECT_TRUE(load90(a)->IsSameArray(*load90(a)));
  EXPECT_FALSE(load90(a)->IsSameArray(*load90(otherLayout)));
  EXPECT_FALSE(load90(a)->IsSameArray(*load90(otherLevel)));
}

TEST(MdSuperblock, SizesRolesAndTheWriteSide) {
  MDSuper90Wrapper big;
  big.SetWord(8, 0x80000000);
  // The size word counts KiB and the result counts sectors: 0x80000000 doubled is 0x100000000,
  // which no longer fits in 32 bits.
  EXPECT_EQ(big.GetMemberSize(), 0x100000000u);

  // A 1.x member's role is its slot in the role table; spares and faulty
  // members have none, and a dev_number past the table reads nothing.
  struct RoleCase {
    uint32_t devNumber;
    std::vector<uint16_t> roles;
    uint32_t role;
    bool slot;
    uint32_t state;
  };
  // In the first case device 1 reads entry 1 of {2, 0, 1} and gets role 0. Device 9 has no entry
  // in a table of three and is treated like the spare, with role 0xFFFF and no slot.
  const RoleCase roles[] = {
      {1, {2, 0, 1}, 0, true, 6},
      {3, {0, 1, 2, 0xFFFF}, 0xFFFF, false, 2},
      {2, {0, 1, 0xFFFE}, 0xFFFE, false, 1},
      {9, {0, 1, 2}, 0xFFFF, false, 2},
  };
  for (const RoleCase& c : roles) {
    MdTest::Member1 m;
    m.devNumber = c.devNumber;
    m.roles = c.roles;
    MDSuper1Wrapper s;
    ASSERT_TRUE(s.Load(Block1(m, 20480).data(), 4096));
    EXPECT_EQ(s.GetRole(), c.role) << c.devNumber;
    EXPECT_EQ(s.HasSlot(), c.slot);
    EXPECT_EQ(s.GetState(), c.state);
    EXPECT_EQ(s.GetNumber(), c.devNumber);
    EXPECT_EQ(s.GetDataOffset(), 2048u);
  }

  struct InitCase {
    uint32_t level, nrDisks, working;
  };
  // Word 35 after Init depends on the level: levels 1 and 5 count one disk less than they have,
  // level 0 counts all three, and level 10 counts none.
  for (const InitCase& c : {InitCase{1, 2, 1}, InitCase{5, 4, 3}, InitCase{10, 4, 0}, InitCase{0, 3, 3}}) {
    MDSuper90Wrapper s;
    EXPECT_FALSE(s.Init(MDSuperParams{0, 90, c.level, c.nrDisks, c.nrDisks, 1, 2, 3, 4, 0, 65536, 1000}).Failed());
    EXPECT_EQ(s.Word(35), c.working) << c.level;
    std::vector<uint8_t> stored(4096);
    s.Store(stored.data(), 4096);
    // Store supplies the checksum, so a superblock built by Init must pass the same Load checks as
    // one read from a disk.
    EXPECT_TRUE(MDSuper90Wrapper().Load(stored.data(), 4096));
  }
  MDSuper90Wrapper five;
  five.Init(MDSuperParams{0, 90, 5, 4, 4, 1, 2, 3, 4, 0, 65536, 1000});
  for (uint32_t number = 0; number < 4; ++number) {
    five.AddThisDisk(number, number);
    // The last disk added to the level 5 array has state 0 of its own, while its entry in the
    // descriptor table reads 6 like the others.
    EXPECT_EQ(five.GetState(), number == 3 ? 0u : 6u) << number;
    // Descriptors start at word 128 and take 32 words each, with the state in the fifth: disk 3
    // has it at word 228.
    EXPECT_EQ(five.Word(128 + 32 * number + 4), 6u);
  }
  five.MarkFaulty(3);
  // Disk 3 was the last one passed to AddThisDisk, so marking it faulty has to show both in the
  // superblock's own state and in descriptor 3.
  EXPECT_EQ(five.GetState(), 9u);
  EXPECT_EQ(five.Word(128 + 32 * 3 + 4), 9u);
  EXPECT_EQ(five.Word(36), 1u);
  // Descriptor 40 would begin at word 1408, beyond the 1024 words of a 4096-byte image, so nothing
  // may be written for it.
  five.MarkFaulty(40);  // past the descriptors: only the counts change
  EXPECT_EQ(five.Word(36), 2u);
}

TEST(MdArrays, DataSizeRoundsEachMemberToWholeChunks) {
  struct Case {
    uint32_t level, raidDisks, chunkBytes;
    uint64_t memberKiB;
    uint64_t size;
  };
  // A chunk of 65536 bytes is 128 sectors, so 1000 sectors hold 7 whole chunks, or 896. Level 6 on
  // five disks has three data disks and gives 2688 as well. Level 1 is not rounded, level 10 gives
  // 0, and level 5 with a chunk of 0 gives the largest 64-bit value.
  const Case cases[] = {
      {5, 4, 65536, 500, 2688},  // 1000 sectors: 896 in whole chunks, times 3
      {5, 4, 0, 500, ~uint64_t(0)},
      {1, 2, 65536, 500, 1000},
      {10, 4, 65536, 500, 0},
      {0, 3, 65536, 500, 2688},
      {6, 5, 65536, 500, 2688},
  };
  for (const Case& c : cases) {
    MdTest::Member90 m;
    m.level = c.level;
    m.raidDisks = c.raidDisks;
    m.chunkBytes = c.chunkBytes;
    m.sizeKiB = static_cast<uint32_t>(c.memberKiB);
    std::unique_ptr<MDSuperWrapper> super(new MDSuper90Wrapper());
    ASSERT_TRUE(super->Load(Block90(m, 20480).data(), 4096));
    MDDiskEntry entry;
    // The array is built from a single member, so the size has to come from that member's
    // superblock, whatever the number of members present.
    MDArray array(MDMember(std::move(super), std::unique_ptr<MDSuperPlaceWrapper>(new MDSuperPlace90Wrapper()), 1,
                           entry));
    EXPECT_EQ(array.GetDataSize(), c.size) << c.level;
  }
}

struct ImageDisk {
  ImageDisk(const std::string& path, uint64_t sectors) {
    MdTest::MakeSparse(path, sectors * 512);
    disk = Fdisk::WiseObject<TestSupport::FileSimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512)));
  }
  MDDiskEntry Entry(uint32_t tag = 0) const {
    MDDiskEntry entry;
    entry.tag = tag;
    // The disk reports its last sector, so one is added to get the length: a last sector of 2047
    // means 2048 sectors.
    entry.length = disk->GetMaxAbsSector() + 1;
    // The entry refers to the disk weakly, so the ImageDisk must stay alive for as long as its
    // entries are in use.
    entry.disk = Fdisk::WeakObject<Fdisk::SimpleDisk>(Fdisk::WiseObject<Fdisk::SimpleDisk>(disk));
    return entry;
  }
  Fdisk::WiseObject<TestSupport::FileSimpleDisk> disk;
};

TEST(MdArrays, PlacesOfEachVersion) {
  TestSupport::TempDir dir("corvane-md");
  // Two sectors more must not move the places at the end. For 0.90, 2050 rounds down to 2048 and
  // less 128 gives 1920; for 1.0, 2050 - 16 = 2034 rounds down to a multiple of 8, 2032.
  for (uint64_t sectors : {2048u, 2050u}) {
    ImageDisk image(dir.Path() + "/d" + std::to_string(sectors), sectors);
    const Fdisk::WeakObject<Fdisk::SimpleDisk> weak = image.Entry().disk;
    EXPECT_EQ(MDSuperPlace90Wrapper().GetSuperblockSector(weak), 1920u);
    EXPECT_EQ(MDSuperPlace100Wrapper().GetSuperblockSector(weak), 2032u);
    EXPECT_EQ(MDSuperPlace110Wrapper().GetSuperblockSector(weak), 0u);
    EXPECT_EQ(MDSuperPlace120Wrapper().GetSuperblockSector(weak), 8u);
  }
  // Too small for the places at the end: nothing read outside the device.
  ImageDisk tiny(dir.Path() + "/tiny", 12);
  // On 12 sectors both subtractions would go below zero, and unsigned arithmetic would turn that
  // into a huge sector number; kNoPlace has to come back instead.
  EXPECT_EQ(MDSuperPlace90Wrapper().GetSuperblockSector(tiny.Entry().disk), kNoPlace);
  EXPECT_EQ(MDSuperPlace100Wrapper().GetSuperblockSector(tiny.Entry().disk), kNoPlace);
  MDArraySet set;
  set.Collect({{1, tiny.Entry()}});
  EXPECT_TRUE(set.GetArrays().empty());
  // A 4096-byte block at sector 8 would end at sector 16, so the reads for the 1.2 place are held
  // to the device end as well.
  for (const auto& request : tiny.disk->Requests()) EXPECT_LE(request.first + request.count, 12u);
}

TEST(MdArrays, MembersGroupByTheirSuperblocksInPortionOrder) {
  TestSupport::TempDir dir("corvane-md");
  const uint64_t sectors = 20480;
  ImageDisk a(dir.Path() + "/a", sectors), b(dir.Path() + "/b", sectors), c(dir.Path() + "/c", sectors),
      both(dir.Path() + "/both", sectors), late(dir.Path() + "/late", sectors), none(dir.Path() + "/none", sectors);
  MdTest::Member1 one;
  MdTest::Member1 other = one;
  // One changed UUID byte is enough to make this member belong to a different array.
  other.uuid[0] = 99;
  MdTest::WriteAt(dir.Path() + "/a", 8 * 512, Block1(one, sectors));
  MdTest::WriteAt(dir.Path() + "/b", 8 * 512, Block1(other, sectors));
  MdTest::WriteAt(dir.Path() + "/c", 8 * 512, Block1(one, sectors));
  // A valid 0.90 block wins over a 1.x one; a 1.1 block over a 1.2 one.
  MdTest::WriteAt(dir.Path() + "/both", 8 * 512, Block1(one, sectors));
  // For 20480 sectors the 0.90 place is 20480 - 128 = 20352, far from the 1.2 block at sector 8,
  // so both blocks are intact and the choice between them is what counts.
  MdTest::WriteAt(dir.Path() + "/both", ((sectors & ~127ull) - 128) * 512, Block90(MdTest::Member90(), sectors));
  // The 1.1 block takes the UUID of b while the 1.2 block on the same disk has that of a, so the
  // group that portion 5 lands in shows which block was taken.
  MdTest::Member1 eleven = other;
  eleven.minor = 1;
  eleven.dataOffset = 16;
  MdTest::WriteAt(dir.Path() + "/late", 8 * 512, Block1(one, sectors));
  MdTest::WriteAt(dir.Path() + "/late", 0, Block1(eleven, sectors));
  // Sectors 0 and 8 are where the 1.1 and 1.2 blocks start. Failed reads there must leave this
  // disk out without stopping the collection for the others.
  none.disk->FailSector(0);
  none.disk->FailSector(8);

  MDArraySet set;
  set.Collect({{1, a.Entry()}, {2, b.Entry()}, {3, c.Entry()}, {4, both.Entry()}, {5, late.Entry()},
               {6, none.Entry()}});
  ASSERT_EQ(set.GetArrays().size(), 3u);
  auto ids = [](const MDArray& array) {
    std::vector<uint32_t> out;
    for (const MDMember& m : array.GetMembers()) out.push_back(m.GetPortionId());
    return out;
  };
  // Arrays come in the order of their first member, and members in portion order. Portion 4 stands
  // alone because its 0.90 superblock was chosen over the 1.x block it shares with a.
  auto it = set.GetArrays().begin();
  EXPECT_EQ(ids(*it), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ids(*++it), (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(ids(*++it), (std::vector<uint32_t>{4}));
  EXPECT_EQ(it->GetSuper().GetImageSize(), 4096u);
  // The last member of the second array is portion 5, and sector 0 confirms that it was read from
  // the 1.1 place.
  EXPECT_EQ(std::next(set.GetArrays().begin())->GetMembers().back().GetSuperblockSector(), 0u);
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// mdadm prints a 0.90 UUID as host-order words, a 1.x UUID as bytes.
std::string UuidText(const Uuid& uuid, bool words) {
  std::string out;
  for (int w = 0; w < 4; ++w) {
    if (w != 0) out += ":";
    // For the bytes 01 02 03 04 the word form prints 04030201 and the byte form 01020304; the
    // padding to eight digits keeps leading zeros.
    if (words) {
      char text[9];
      std::snprintf(text, sizeof text, "%08x", Common::GetLE32(uuid.data() + 4 * w));
      out += text;
    } else {
      out += Hex(uuid.data() + 4 * w, 4);
    }
  }
  return out;
}

// The same image is read by mdadm and by Collect, and the two readings are compared field by
// field. A field missing from mdadm's output makes `at` throw, which fails the test.
TEST(MdArrays, CraftedMembersReadAsMdadmExaminesThem) {
  TestSupport::TempDir dir("corvane-md");
  const uint64_t sectors = 20480;
  struct Case {
    const char* version;
    bool v090;
    int minor;
    uint32_t level;
    uint32_t raidDisks;
    uint64_t dataOffset;
    const char* mdLevel;
  };
  const Case cases[] = {
      {"0.90", true, 0, 5, 3, 0, "raid5"},
      {"1.0", false, 0, 1, 2, 0, "raid1"},
      {"1.1", false, 1, 0, 4, 16, "raid0"},
      {"1.2", false, 2, 5, 3, 2048, "raid5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string path = dir.Path() + "/m" + c.version;
    ImageDisk image(path, sectors);
    if (c.v090) {
      MdTest::Member90 m;
      m.level = c.level;
      m.raidDisks = c.raidDisks;
      MdTest::WriteAt(path, ((sectors & ~127ull) - 128) * 512, Block90(m, sectors));
    } else {
      MdTest::Member1 m;
      m.minor = c.minor;
      m.level = static_cast<int32_t>(c.level);
      m.raidDisks = c.raidDisks;
      m.dataOffset = c.dataOffset;
      m.roles.resize(c.raidDisks);
      // Device i gets role i, so the role table names every slot of the array once.
      for (uint32_t i = 0; i < c.raidDisks; ++i) m.roles[i] = static_cast<uint16_t>(i);
      MdTest::WriteAt(path, MdTest::Place1(c.minor, sectors) * 512, Block1(m, sectors));
    }
    const std::map<std::string, std::string> examined = MdTest::Examine(path);
    MDArraySet set;
    set.Collect({{7, image.Entry()}});
    ASSERT_EQ(set.GetArrays().size(), 1u);
    const MDArray& array = set.GetArrays().front();
    EXPECT_EQ(examined.at("MD_LEVEL"), c.mdLevel);
    EXPECT_EQ(array.GetLevel(), c.level);
    EXPECT_EQ(examined.at("MD_DEVICES"), std::to_string(array.GetRaidDisks()));
    EXPECT_EQ(examined.at("MD_UUID"), UuidText(array.GetUuid(), c.v090));
    EXPECT_EQ(examined.at("Version"), c.v090 ? std::string("0.90.00") : std::string(c.version));
    // Chunks are held in sectors of 512 bytes and mdadm prints KiB, so 128 sectors must read as
    // 64K. Level 1 is left out of this check.
    if (c.level != 1) { EXPECT_EQ(examined.at("Chunk Size"), std::to_string(array.GetChunkSectors() / 2) + "K"); }
    // mdadm leaves a data offset of 0 out.
    const uint64_t offset = array.GetMembers().front().GetSuper().GetDataOffset();
    EXPECT_EQ(offset, c.dataOffset);
    if (!c.v090 && offset != 0) { EXPECT_EQ(examined.at("Data Offset"), std::to_string(offset) + " sectors"); }
    if (!c.v090 && offset == 0) { EXPECT_EQ(examined.count("Data Offset"), 0u); }
  }
}

}  // namespace
