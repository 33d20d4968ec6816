// A dynamic disk's own copy of the database: sector and byte I/O, the
// private header, the tables of contents, the VMDB header, the log, the
// VBLK area and the geometry of a new database.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"
#include "engine/schemes/ldm/ldm_meta_info.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::LdmDisk;
using Fdisk::VblkBlock;
using Fdisk::WiseObject;
using LdmRig::MemoryDisk;
namespace Codes = Fdisk::Ldm::Codes;

// Both sizes come to 4 MiB (8192 x 512 and 1024 x 4096), so a test that runs with either sector
// size covers a device of the same length in bytes.
constexpr uint64_t kSectors512 = 8192;
constexpr uint64_t kSectors4k = 1024;

// One device and the description of the database to put on it. The device gets its size in the
// constructor, so a test may change other fields of db afterwards, but not sectorSize or
// diskSectors.
struct Rig {
  explicit Rig(uint32_t sectorSize = 512) {
    db.sectorSize = sectorSize;
    db.diskSectors = sectorSize == 512 ? kSectors512 : kSectors4k;
    db.diskId = "0f1e2d3c-4b5a-4697-8877-665544332211";
    db.groupId = "aa11bb22-cc33-4d44-8e55-ff6677889900";
    id = machine.AddDevice(db.diskSectors, sectorSize);
  }
  // Device ids count from 1 and the vector from 0.
  MemoryDisk& Device() { return *machine.devices[id - 1]; }
  // The image goes onto the device here. Changes to db therefore come before this call, and damage
  // to single bytes on the device comes after it, or the write would cover it again.
  WiseObject<LdmDisk> Written() {
    db.WriteTo(Device());
    WiseObject<LdmDisk> disk = machine.Disk(id);
    LdmRig::Place(*disk, db);
    return disk;
  }
  LdmRig::Machine machine;
  LdmRig::Database db;
  uint32_t id = 0;
};

// The device counts its reads and writes, so the test sees the bytes and also that each range
// costs one transfer, however it lies across the sectors.
TEST(LdmDiskIo, ByteRangesCoverWholeSectors) {
  LdmRig::Machine machine;
  machine.AddDevice(16, 4096);
  machine.AddDevice(16, 512);
  MemoryDisk& big = *machine.devices[0];
  MemoryDisk& small = *machine.devices[1];
  for (size_t i = 0; i < big.bytes.size(); ++i) big.bytes[i] = static_cast<uint8_t>(i * 7);
  std::memset(small.bytes.data(), 0xEE, small.bytes.size());
  WiseObject<LdmDisk> bigDisk = machine.Disk(1);
  WiseObject<LdmDisk> smallDisk = machine.Disk(2);

  uint8_t head[512];
  // The caller's buffer holds 512 bytes and the sector 4096, so the sector cannot be read straight
  // into it. One read must still do.
  ASSERT_FALSE(bigDisk->ReadBytes(2, 0, head, 512).Failed());
  EXPECT_EQ(std::memcmp(head, big.At(2), 512), 0);
  EXPECT_EQ(big.reads, 1u);

  std::vector<uint8_t> data(600, 0x11);
  // Bytes 100 to 699 end 188 bytes into the second sector. Both sectors go out in one write, and
  // what lies around the range keeps its 0xEE because zero-fill is off.
  ASSERT_FALSE(smallDisk->WriteBytes(3, 100, data.data(), data.size(), false).Failed());
  EXPECT_EQ(small.writes, 1u);
  for (size_t i = 0; i < 1024; ++i) {
    uint8_t want = (i >= 100 && i < 700) ? 0x11 : 0xEE;
    ASSERT_EQ(*small.At(3, i), want) << i;
  }
  // With zero-fill on, the rest of the covered sector is cleared instead of kept: bytes 0 to 99
  // and 110 to 511 become 0.
  ASSERT_FALSE(smallDisk->WriteBytes(3, 100, data.data(), 10, true).Failed());
  EXPECT_EQ(*small.At(3, 0), 0);
  EXPECT_EQ(*small.At(3, 100), 0x11);
  EXPECT_EQ(*small.At(3, 511), 0);
  EXPECT_EQ(*small.At(4, 0), 0x11);  // the second sector was not covered

  // A run past the end never reaches the device.
  EXPECT_EQ(smallDisk->ReadBytes(15, 0, head, 1024).Code(), Codes::kIoFailed);
  // The read above needs sectors 15 and 16 of a device whose last sector is 15, so it must be
  // refused as a whole and not cut short.
  EXPECT_FALSE(small.outside);
}

TEST(LdmDiskIo, AGoneDeviceFailsReadsByThrowAndWritesByResult) {
  LdmRig::Machine machine;
  machine.AddDevice(16, 512);
  WiseObject<LdmDisk> disk = machine.Disk(1);
  // Dropping the machine's devices is enough to make the device go away: the disk object holds no
  // reference that would keep it alive.
  machine.devices.clear();
  uint8_t block[512] = {};
  // The sector size becomes 0 instead of throwing, so code that divides by it has to check it
  // first.
  EXPECT_EQ(disk->GetSectorSize(), 0u);
  EXPECT_EQ(TestSupport::CodeOf([&] { disk->ReadSectors(0, block, 1); }), Codes::kDiskGone);
  EXPECT_EQ(TestSupport::CodeOf([&] { disk->ReadBytes(0, 0, block, 512); }), Codes::kDiskGone);
  // A write hands back the same code as its result, so its caller must look at the returned error;
  // no exception will stop it.
  EXPECT_EQ(disk->WriteSectors(0, block, 1).Code(), Codes::kDiskGone);
  EXPECT_EQ(disk->WriteBytes(0, 0, block, 512, true).Code(), Codes::kDiskGone);
}

TEST(LdmDiskIo, DeviceErrorsTravelAsTheReason) {
  LdmRig::Machine machine;
  machine.AddDevice(16, 512);
  WiseObject<LdmDisk> disk = machine.Disk(1);
  machine.devices[0]->failReads = true;
  uint8_t block[512] = {};
  Common::Error error = disk->ReadSectors(0, block, 1);
  EXPECT_EQ(error.Code(), Codes::kIoFailed);
  // The outer code says that the transfer failed, and the device's own code is kept below it as
  // the reason.
  EXPECT_EQ(error.Reason().Code(), 0x4321u);
  // Without zero-fill a partial write reads first, and stops when that fails.
  EXPECT_EQ(disk->WriteBytes(0, 1, block, 10, false).Code(), Codes::kIoFailed);
  // Nothing is written, so the bytes around the ten stay as they were.
  EXPECT_EQ(machine.devices[0]->writes, 0u);
}

// Both copies have to be good: damage to either one alone makes the whole read fail. The damage is
// done after Written(), on the device itself.
TEST(LdmPrivateHeader, ReadsTheFirstCopyThenTheEndOfDatabaseCopy) {
  struct Case {
    const char* what;
    uint32_t sectorSize;
    int damage;  // 0 none, 1 first copy magic, 2 end copy magic, 3 reads fail
    uint32_t code;
  } cases[] = {
      {"512", 512, 0, 0},
      {"4096", 4096, 0, 0},
      {"first copy", 512, 1, Codes::kCorrupted},
      {"end copy", 512, 2, Codes::kCorrupted},
      {"unreadable", 512, 3, Codes::kIoFailed},
  };
  for (const Case& c : cases) {
    Rig rig(c.sectorSize);
    WiseObject<LdmDisk> disk = rig.Written();
    if (c.damage == 1) rig.Device().At(6)[0] = 'X';
    // The end copy is in the last sector of the database. The second letter is spoiled here, so a
    // comparison of the first byte alone would not notice it.
    if (c.damage == 2) rig.Device().At(rig.db.DbStart() + rig.db.DbSize() - 1)[1] = 'X';
    if (c.damage == 3) rig.Device().failReads = true;
    Common::Error error = disk->ReadPrivHead();
    EXPECT_EQ(error.Code(), c.code) << c.what;
    // A failed read must leave no header behind, since other code may take a header that is
    // present as a valid one.
    EXPECT_EQ(static_cast<bool>(disk->GetPrivHead()), c.code == 0) << c.what;
    if (c.code != 0) continue;
    uint64_t start = rig.db.DbStart();
    EXPECT_EQ(disk->GetPrivHeadSector(0), start + rig.db.DbSize() - 1) << c.what;
    // Slot 1 lies at the same byte distance from the database start for both sector sizes: 1856 x
    // 512 and 232 x 4096 are both 950272.
    EXPECT_EQ(disk->GetPrivHeadSector(1), start + (c.sectorSize == 512 ? 1856 : 232)) << c.what;
    EXPECT_EQ(disk->GetPrivHeadSector(2), 6u) << c.what;
    EXPECT_EQ(disk->firstPrivheadSector, 6u) << c.what;
  }
}

TEST(LdmPrivateHeader, GptDisksReadTheLastSectorOfTheMetadataPartition) {
  Rig rig;
  WiseObject<LdmDisk> disk = rig.Written();
  // The flag alone changes where the header is looked for; the image is the same one the MBR cases
  // use.
  disk->gpt = 1;
  // Sector 6 is no header on a GPT disk.
  std::memset(rig.Device().At(6), 0, 512);
  ASSERT_FALSE(disk->ReadPrivHead().Failed());
  uint64_t end = rig.db.DbStart() + rig.db.DbSize();
  EXPECT_EQ(disk->firstPrivheadSector, end - 1);
  // On an MBR disk slot 0 is the last sector of the database. Here that sector is slot 1, and slot
  // 0 lies 192 sectors before the end.
  EXPECT_EQ(disk->GetPrivHeadSector(0), end - 192);
  EXPECT_EQ(disk->GetPrivHeadSector(1), end - 1);
}

TEST(LdmDatabase, ChoosesTheTableOfContentsWithTheHighestSequence) {
  // Sequences stand in the order of the four places on disk. For {5, 7, 7, 6} index 1 wins, so a
  // tie goes to the earlier place. Four zeros give no table at all: a sequence of 0 is not a
  // candidate.
  struct Case {
    uint64_t sequences[4];
    int primary;  // -1: none
  } cases[] = {
      {{5, 7, 7, 6}, 1},
      {{0, 0, 0, 0}, -1},
      {{0, 0, 0, 3}, 3},
      {{9, 1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Set before Written(), so that all four places hold a table whose sequence can be patched
    // below.
    rig.db.fourTocs = true;
    WiseObject<LdmDisk> disk = rig.Written();
    const uint64_t rels[4] = {rig.db.Pair1(), rig.db.Pair1() + 1, rig.db.Pair2(), rig.db.Pair2() + 1};
    for (int i = 0; i < 4; ++i) {
      uint8_t* toc = rig.Device().At(rig.db.DbStart() + rels[i]);
      Common::PutBE64(toc + 0x0C, c.sequences[i]);
      // Only the chosen copy points at the real VMDB.
      if (i != c.primary) Common::PutBE64(toc + 0x24 + 10, 1);
    }
    Common::Error error = disk->ValidateDatabase();
    if (c.primary < 0) {
      EXPECT_EQ(error.Code(), Codes::kCorrupted);
      EXPECT_EQ(disk->kind, LdmDisk::kCorrupted);
      // A failure leaves the state at started, so a caller can tell a database that was looked at
      // from one that is valid.
      EXPECT_EQ(disk->databaseState, LdmDisk::kDbStarted);
      continue;
    }
    EXPECT_FALSE(error.Failed()) << c.primary;
    // The table stores its regions relative to the database start. Had another copy been taken,
    // its patched config start of 1 would give DbStart() + 1 here.
    EXPECT_EQ(disk->vmdbSector, rig.db.DbStart() + 17) << c.primary;
    EXPECT_EQ(disk->logSector, rig.db.DbStart() + 1498);
    EXPECT_EQ(disk->databaseState, LdmDisk::kDbValid);
  }
}

// Each case spoils one thing and checks the error, the disk's kind and the database state
// together. An inconsistent database is not an error: the code is 0 and just kind and state tell
// it apart.
TEST(LdmDatabase, RefusesWhatDoesNotValidate) {
  struct Case {
    const char* what;
    // Changes the description before the image is written. Cases with an empty function are
    // spoiled later on the device, where they are picked by the text in what, so renaming such a
    // case means changing both places.
    void (*spoil)(Rig&);
    uint32_t code;
    uint32_t kind;
    uint32_t state;
  } cases[] = {
      {"VMDB 4.11", [](Rig& r) { r.db.vmdbMinor = 11; }, Codes::kVersionMismatch, LdmDisk::kIncompatible,
       LdmDisk::kDbStarted},
      {"inconsistent", [](Rig& r) { r.db.consistent = 0; }, 0, LdmDisk::kUndetermined, LdmDisk::kDbInconsistent},
      {"block count 3", [](Rig& r) { r.db.blockCount = 3; }, Codes::kCorrupted, LdmDisk::kCorrupted,
       LdmDisk::kDbStarted},
      {"block count past the region", [](Rig& r) { r.db.blockCount = 0x7FFFFFF0; }, Codes::kCorrupted,
       LdmDisk::kCorrupted, LdmDisk::kDbStarted},
      {"5921 blocks", [](Rig& r) { r.db.blockCount = 5925; }, Codes::kCorrupted, LdmDisk::kCorrupted,
       LdmDisk::kDbStarted},
      {"no log entry", [](Rig&) {}, Codes::kCorrupted, LdmDisk::kCorrupted, LdmDisk::kDbStarted},
      {"config region past the database", [](Rig&) {}, Codes::kCorrupted, LdmDisk::kCorrupted, LdmDisk::kDbStarted},
      {"bad VMDB magic", [](Rig&) {}, Codes::kCorrupted, LdmDisk::kCorrupted, LdmDisk::kDbStarted},
      {"sequence k + 5", [](Rig&) {}, Codes::kCorrupted, LdmDisk::kCorrupted, LdmDisk::kDbStarted},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.spoil(rig);
    WiseObject<LdmDisk> disk = rig.Written();
    std::string what = c.what;
    MemoryDisk& dev = rig.Device();
    // Both pairs are patched; otherwise the copy left intact could be chosen and the case would
    // pass validation.
    for (uint64_t rel : {rig.db.Pair1(), rig.db.Pair2()}) {
      uint8_t* toc = dev.At(rig.db.DbStart() + rel);
      if (what == "no log entry") std::memcpy(toc + 0x46, "loq", 3);
      // This is the length of the config region, 5000 sectors, which is more than the whole
      // database has.
      if (what == "config region past the database") Common::PutBE64(toc + 0x24 + 18, 5000);
    }
    uint64_t vmdb = rig.db.DbStart() + 17;
    if (what == "bad VMDB magic") dev.At(vmdb)[0] = 'W';
    // Block k carries sequence k + 4, so block 40 should hold 44. It gets 45, one too many, while
    // the blocks on both sides stay right.
    if (what == "sequence k + 5") Common::PutBE32(dev.At(vmdb, 512 + 128 * 40 + 4), 45);
    uint64_t readsBefore = dev.reads;
    Common::Error error = disk->ValidateDatabase();
    EXPECT_EQ(error.Code(), c.code) << c.what;
    EXPECT_EQ(disk->kind, c.kind) << c.what;
    EXPECT_EQ(disk->databaseState, c.state) << c.what;
    EXPECT_FALSE(dev.outside) << c.what;
    // Bounds are checked before the area is read: only the tables and VMDB.
    if (what == "block count 3" || what == "block count past the region" || what == "inconsistent") {
      // Four places for tables and one VMDB sector make five reads.
      EXPECT_EQ(dev.reads - readsBefore, 5u) << c.what;
    }
  }
}

TEST(LdmDatabase, ValidatesFourKilobyteSectors) {
  Rig rig(4096);
  WiseObject<LdmDisk> disk = rig.Written();
  ASSERT_FALSE(disk->ValidateDatabase().Failed());
  EXPECT_EQ(disk->databaseState, LdmDisk::kDbValid);
  EXPECT_EQ(disk->vmdbSector, rig.db.DbStart() + 2);
  // The number of blocks does not depend on the sector size; the VMDB header and the first 28
  // blocks merely share one sector here.
  EXPECT_EQ(disk->GetVblkCount(), 5920u);
}

TEST(LdmVblkArea, ReadsPadsAndWritesTheArea) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    Rig rig(sectorSize);
    WiseObject<LdmDisk> disk = rig.Written();
    ASSERT_FALSE(disk->ValidateDatabase().Failed()) << sectorSize;
    std::vector<VblkBlock> blocks;
    ASSERT_FALSE(disk->ReadVblkArea(blocks).Failed());
    ASSERT_EQ(blocks.size(), 5920u);
    EXPECT_EQ(Common::GetBE32(blocks.front().data() + 4), 4u);
    // Sequences start at 4, so the last of 5920 blocks has 4 + 5919 = 5923.
    EXPECT_EQ(Common::GetBE32(blocks.back().data() + 4), 5923u);

    std::vector<VblkBlock> few;
    // An empty vector is filled from sequence 4. One that already has blocks is continued from its
    // last sequence, as the 9 followed by 10 below shows.
    disk->PadVblkArea(few);
    ASSERT_EQ(few.size(), 5920u);
    EXPECT_EQ(Common::GetBE32(few[0].data() + 4), 4u);
    std::vector<VblkBlock> nine(1, VblkBlock{});
    Common::PutBE32(nine[0].data() + 4, 9);
    disk->PadVblkArea(nine);
    EXPECT_EQ(Common::GetBE32(nine[1].data() + 4), 10u);

    // A longer vector is cut; nothing past the area changes.
    std::vector<VblkBlock> more(6000, VblkBlock{});
    for (VblkBlock& b : more) std::memset(b.data(), 0x5A, 128);
    // The area ends 512 + 128 x 5920 = 758272 bytes after the start of the VMDB sector. With
    // 4096-byte sectors that is 512 bytes into a sector, so the last write shares its sector with
    // bytes that must survive.
    uint64_t areaEnd = (disk->vmdbSector * sectorSize) + 512 + 128ull * 5920;
    std::vector<uint8_t> after(rig.Device().bytes.begin() + areaEnd, rig.Device().bytes.end());
    // Of the 6000 blocks the last 80 are dropped.
    ASSERT_FALSE(disk->WriteVblkArea(more, false).Failed());
    EXPECT_EQ(std::vector<uint8_t>(rig.Device().bytes.begin() + areaEnd, rig.Device().bytes.end()), after);
    EXPECT_EQ(*rig.Device().At(disk->vmdbSector, 512), 0x5A);
    // Without zero-fill the header stays, even where it shares its sector with the first blocks.
    EXPECT_EQ(*rig.Device().At(disk->vmdbSector, 0), 'V');
    ASSERT_FALSE(disk->WriteVblkArea(more, true).Failed());
    // With 4096-byte sectors zero-fill clears the VMDB header until the
    // store writes it again; with 512-byte sectors the header is apart.
    EXPECT_EQ(*rig.Device().At(disk->vmdbSector, 0), sectorSize == 4096 ? 0 : 'V');
  }
}

TEST(LdmVblkArea, OddCountsReadWhatWholeSectorsHold) {
  {
    // 5921 blocks on 512-byte sectors: the last one is never read.
    Rig rig;
    // The stored count includes four blocks' worth of header (4 x 128 = 512 bytes), so 5925 means
    // 5921 blocks.
    rig.db.blockCount = 5925;
    WiseObject<LdmDisk> disk = rig.Written();
    // The result is left aside because this count is refused as corrupted. The VMDB buffer stays
    // loaded all the same, and the calls below work from it.
    disk->ValidateDatabase();
    ASSERT_TRUE(disk->GetVmdbBuffer());
    std::vector<VblkBlock> blocks;
    ASSERT_FALSE(disk->ReadVblkArea(blocks).Failed());
    ASSERT_EQ(blocks.size(), 5921u);
    // 1480 sectors of four blocks hold 5920, so block 5920 still has an entry in the vector but
    // keeps its zeros.
    EXPECT_EQ(blocks.back()[0], 0);
    EXPECT_EQ(disk->GetVblkSectorCount(), 1480u);
  }
  {
    // 28 blocks on 4096-byte sectors: the VMDB sector only.
    Rig rig(4096);
    // 32 less the four of the header leaves 28, exactly what fits behind the header: (4096 - 512)
    // / 128.
    rig.db.blockCount = 32;
    WiseObject<LdmDisk> disk = rig.Written();
    ASSERT_FALSE(disk->ValidateDatabase().Failed());
    std::vector<VblkBlock> blocks;
    uint64_t before = rig.Device().reads;
    ASSERT_FALSE(disk->ReadVblkArea(blocks).Failed());
    EXPECT_EQ(rig.Device().reads - before, 1u);
    EXPECT_EQ(blocks.size(), 28u);
  }
  {
    Rig rig;
    WiseObject<LdmDisk> disk = rig.Written();
    // The count comes from the VMDB, so asking for it before ValidateDatabase() throws instead of
    // answering 0.
    EXPECT_EQ(TestSupport::CodeOf([&] { disk->GetVblkCount(); }), Codes::kInternal);
  }
}

TEST(LdmUpdates, StampTablesOfContentsAndLog) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    Rig rig(sectorSize);
    WiseObject<LdmDisk> disk = rig.Written();
    ASSERT_FALSE(disk->ValidateDatabase().Failed());
    MemoryDisk& dev = rig.Device();
    // A place that holds no table stays as it is.
    uint64_t spoiled = rig.db.DbStart() + rig.db.Pair1() + 1;
    std::vector<uint8_t> spoiledBefore(dev.At(spoiled), dev.At(spoiled) + sectorSize);
    // Marks what follows the two 512-byte log blocks in a 4096-byte sector. With 512-byte sectors
    // the length is 0 and nothing is filled.
    std::memset(dev.At(disk->logSector, 1024), 0x77, sectorSize == 4096 ? 3072 : 0);
    EXPECT_FALSE(disk->UpdateTocBlocks(0x99).Failed());
    EXPECT_FALSE(disk->UpdateKlog(0x1234).Failed());
    for (uint64_t rel : {rig.db.Pair1(), rig.db.Pair2()}) {
      uint8_t* toc = dev.At(rig.db.DbStart() + rel);
      EXPECT_EQ(Common::GetBE64(toc + 0x0C), 0x99u) << sectorSize;
      // The checksum is the plain sum of the table's 512 bytes, cut to 16 bits. Its own two bytes
      // are left out, as they cannot count themselves.
      uint32_t sum = 0;
      for (int i = 0; i < 512; ++i)
        if (i != 0x0A && i != 0x0B) sum += toc[i];
      EXPECT_EQ(Common::GetBE16(toc + 0x0A), static_cast<uint16_t>(sum));
    }
    EXPECT_EQ(std::vector<uint8_t>(dev.At(spoiled), dev.At(spoiled) + sectorSize), spoiledBefore);
    for (uint32_t i = 0; i < 2; ++i) {
      // The two log blocks are two sectors on a 512-byte disk but two 512-byte parts of one sector
      // on a 4096-byte disk.
      uint8_t* log = sectorSize == 512 ? dev.At(disk->logSector + i) : dev.At(disk->logSector, 512 * i);
      EXPECT_EQ(std::memcmp(log, "KLOG", 4), 0);
      EXPECT_EQ(Common::GetBE64(log + 4), 0x1234u);
      EXPECT_EQ(Common::GetBE32(log + 0x10), 2u);
      // This field tells the two blocks apart: 0 in the first, 1 in the second.
      EXPECT_EQ(Common::GetBE32(log + 0x14), i);
      EXPECT_EQ(log[0x18], 0);
    }
    if (sectorSize == 4096) {
      EXPECT_EQ(*dev.At(disk->logSector, 4095), 0x77);
    }
  }
}

TEST(LdmMetaInfo, BuildsTheImagesOfANewDatabase) {
  EXPECT_FALSE(Fdisk::LdmMetaInfo::Create(1024));
  // Cut to 32 bits this value would be 512 and look valid, so the check has to be made on the full
  // 64 bits.
  EXPECT_FALSE(Fdisk::LdmMetaInfo::Create(512 + (1ull << 32)));
  // Expected positions, relative to the database start. A config or log pair is start and length,
  // and the log follows the config region directly: 17 + 1481 = 1498, and 2 + 186 = 188.
  struct Case {
    uint32_t sectorSize;
    uint64_t copies[2], toc[4], klog[2], vmdb, pairs[2], config[2], log[2];
  } cases[] = {
      {512, {2047, 1856}, {1, 2, 2045, 2046}, {1498, 1499}, 17, {2, 2045}, {17, 1481}, {1498, 224}},
      {4096, {255, 232}, {0, 1, 254, 255}, {188, 188}, 2, {0, 254}, {2, 186}, {188, 28}},
  };
  // The arrays are zero-filled up to their full length, which is the length passed to Init.
  const char host[64] = "host-id";
  const char group[64] = "group-id";
  const char name[31] = "Dg0";
  for (const Case& c : cases) {
    WiseObject<Fdisk::LdmMetaInfo> meta = Fdisk::LdmMetaInfo::Create(c.sectorSize);
    ASSERT_TRUE(meta);
    meta->Init(1000, c.sectorSize == 512 ? 2048 : 256, 34, 900, {}, host, 64, group, 64, name, 31);
    // Header copies are given as sectors of the disk, with the start of 1000 added. The tables,
    // the log and the VMDB below stay relative to the database.
    EXPECT_EQ(meta->GetPrivHeadSectors()[0], 1000 + c.copies[0]);
    EXPECT_EQ(meta->GetPrivHeadSectors()[1], 1000 + c.copies[1]);
    EXPECT_EQ(meta->GetPrivHeadSectors()[2], 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(meta->GetTocSectors()[i], c.toc[i]);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(meta->GetKlogSectors()[i], c.klog[i]);
    EXPECT_EQ(meta->GetVmdbSector(), c.vmdb);
    const uint8_t* h = meta->GetPrivHead();
    EXPECT_EQ(std::memcmp(h, "PRIVHEAD", 8), 0);
    EXPECT_EQ(Common::GetBE16(h + 0x0C), 2);
    EXPECT_EQ(Common::GetBE16(h + 0x0E), 11);
    EXPECT_EQ(Common::GetBE64(h + 0x18), 1u);
    // Inside the header the same two copies are stored without the 1000.
    EXPECT_EQ(Common::GetBE64(h + 0x20), c.copies[0]);
    EXPECT_EQ(Common::GetBE64(h + 0x28), c.copies[1]);
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 0x70), "host-id");
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 0xB0), "group-id");
    EXPECT_STREQ(reinterpret_cast<const char*>(h + 0xF0), "Dg0");
    EXPECT_EQ(Common::GetBE32(h + 0x10F), c.sectorSize);
    EXPECT_EQ(Common::GetBE64(h + 0x11B), 34u);
    EXPECT_EQ(Common::GetBE64(h + 0x123), 900u);
    EXPECT_EQ(Common::GetBE64(h + 0x12B), 1000u);
    EXPECT_EQ(Common::GetBE64(h + 0x13B), c.pairs[0]);
    EXPECT_EQ(Common::GetBE64(h + 0x143), c.pairs[1]);
    EXPECT_EQ(Common::GetBE64(h + 0x153), c.config[1]);
    EXPECT_EQ(Common::GetBE64(h + 0x15B), c.log[1]);
    EXPECT_EQ(Common::GetBE16(h + 0x0A), 0);  // the checksum goes in just before the write
    char text[37];
    Fdisk::Ldm::FormatGuid(meta->GetDiskGuid(), text);
    // 36 characters are compared, without the terminator.
    EXPECT_EQ(std::memcmp(h + 0x30, text, 36), 0);
    const uint8_t* t = meta->GetTocBlock();
    EXPECT_EQ(std::memcmp(t, "TOCBLOCK", 8), 0);
    EXPECT_EQ(Common::GetBE64(t + 0x0C), 1u);
    // Seven bytes, so that the terminating zero after the name is checked too.
    EXPECT_EQ(std::memcmp(t + 0x24, "config", 7), 0);
    EXPECT_EQ(Common::GetBE64(t + 0x24 + 10), c.config[0]);
    EXPECT_EQ(Common::GetBE64(t + 0x24 + 18), c.config[1]);
    EXPECT_EQ(std::memcmp(t + 0x46, "log", 4), 0);
    EXPECT_EQ(Common::GetBE64(t + 0x46 + 10), c.log[0]);
    EXPECT_EQ(Common::GetBE64(t + 0x46 + 18), c.log[1]);
    const uint8_t flags[8] = {0, 6, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(t + 0x24 + 26, flags, 8), 0);
    const uint8_t* v = meta->GetVmdb();
    EXPECT_EQ(std::memcmp(v, "VMDB", 4), 0);
    // 5920 blocks and the four of the header. With 512-byte sectors this fills the region (1481 x
    // 4); with 4096-byte sectors there is room for 5952 and the count stays the same.
    EXPECT_EQ(Common::GetBE32(v + 4), 5924u);
    EXPECT_EQ(Common::GetBE32(v + 8), 128u);
    EXPECT_EQ(Common::GetBE32(v + 12), 512u);
    EXPECT_EQ(Common::GetBE16(v + 0x10), 1);
    EXPECT_EQ(Common::GetBE16(v + 0x12), 4);
    EXPECT_EQ(Common::GetBE16(v + 0x14), 10);
    for (int i = 512; i < 528; ++i) EXPECT_EQ(v[i], 0);
  }
}

}  // namespace

namespace {

class Progress : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override { calls.push_back({done, total}); }
  std::vector<std::pair<uint64_t, uint64_t>> calls;
};

TEST(LdmDiskIo, CopiesInChunksOf2048Sectors) {
  LdmRig::Machine machine;
  machine.AddDevice(12000, 512);
  machine.AddDevice(12000, 512);
  // Each sector is filled with its own number modulo 256, so a copy shifted by a sector would not
  // compare equal.
  for (size_t i = 0; i < machine.devices[0]->bytes.size(); ++i) machine.devices[0]->bytes[i] = static_cast<uint8_t>(i / 512);
  WiseObject<LdmDisk> from = machine.Disk(1);
  WiseObject<LdmDisk> to = machine.Disk(2);
  Progress progress;
  ASSERT_FALSE(LdmDisk::CopySectors(*from, 100, 5100, *to, 6000, 11000, &progress).Failed());
  // Progress is reported before each chunk, so the last call says 4096 and none says 5000. The
  // chunks are 2048, 2048 and 904 sectors.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5000}, {2048, 5000}, {4096, 5000}}));
  EXPECT_EQ(machine.devices[1]->writes, 3u);
  EXPECT_EQ(std::memcmp(machine.devices[1]->At(6000), machine.devices[0]->At(100), 5000 * 512), 0);
  // The end of a range is exclusive: sector 11000 is not written.
  EXPECT_EQ(*machine.devices[1]->At(11000), 0);
  // Ranges of different length are a caller's mistake and throw, while a failing device further
  // down is returned as an error. An empty range succeeds.
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmDisk::CopySectors(*from, 0, 10, *to, 0, 11, nullptr); }), 0x10047Fu);
  EXPECT_FALSE(LdmDisk::CopySectors(*from, 5, 5, *to, 9, 9, nullptr).Failed());
  machine.devices[1]->failWrites = true;
  Common::Error error = LdmDisk::CopySectors(*from, 0, 10, *to, 0, 10, nullptr);
  EXPECT_EQ(error.Code(), Codes::kIoFailed);
  EXPECT_EQ(error.Reason().Code(), 0x4322u);
}

TEST(LdmDiskIo, MetadataSectorsAreTheDatabaseAndOnMbrSectorSix) {
  LdmRig::Machine machine;
  machine.AddDevice(64, 512);
  WiseObject<LdmDisk> disk = machine.Disk(1);
  disk->databaseStart = 40;
  disk->databaseSize = 3;
  std::deque<uint64_t> sectors;
  disk->GetMetadataSectors(sectors);
  // Sector 6 comes before the database sectors, and the end, 43, is not included. Start and size
  // are taken from the fields set above; nothing is read.
  EXPECT_EQ(sectors, (std::deque<uint64_t>{6, 40, 41, 42}));
  disk->gpt = 1;
  sectors.clear();
  disk->GetMetadataSectors(sectors);
  EXPECT_EQ(sectors, (std::deque<uint64_t>{40, 41, 42}));
}

}  // namespace
