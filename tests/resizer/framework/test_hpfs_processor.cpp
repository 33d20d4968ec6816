// HPFS recognition over boot, super and spare blocks written byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

namespace {

using namespace resizer;

// The three sectors of a minimal volume that is accepted as it stands. Tests change single fields
// of a fresh copy, so a refusal can be traced to that change.
struct Volume {
  std::vector<uint8_t> boot = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> super = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> spare = std::vector<uint8_t>(512, 0);

  Volume() {
    boot[0] = 0xEB;
    // The 16-bit sector count; when it is 0 the 32-bit count at offset 32 applies instead.
    Common::PutLE16(boot.data() + 19, 1000);
    Common::PutLE32(boot.data() + 39, 0xCAFEF00D);
    // The 11-byte label has a zero inside and blanks behind. It is expected back as "MY VOL": the
    // zero reads as a space and the trailing blanks are dropped.
    std::memcpy(boot.data() + 43, "MY\0VOL     ", 11);
    std::memcpy(boot.data() + 54, "HPFS    ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    Common::PutLE32(super.data(), 0xF995E849);
    Common::PutLE32(super.data() + 4, 0xFA53E9C5);
    // Deliberately below the boot sector's 1000, so that the test can tell which of the two counts
    // ends up in which field of the record.
    Common::PutLE32(super.data() + 16, 990);
    Common::PutLE32(super.data() + 20, 3);
    // The directory band's length, first and last sector. Both ends count: 30 - 20 + 1 = 11, so
    // the table's 12 does not add up.
    Common::PutLE32(super.data() + 48, 11);
    Common::PutLE32(super.data() + 52, 20);
    Common::PutLE32(super.data() + 56, 30);
    Common::PutLE32(spare.data(), 0xF9911849);
    Common::PutLE32(spare.data() + 4, 0xFA5229C5);
  }
};

struct Read {
  Common::Error error;
  PartitionInformation record;
};

// Puts the volume on a blank disk and reads it through the public interface. regionSize is only
// what the record claims; the disk itself always has 200000 sectors. The flags value is not passed
// on: 0x8 selects ReadInformation and any other value CheckInformation.
Read ReadHpfs(const Volume& v, uint64_t regionSize, uint32_t sectorSize = 512, uint32_t flags = 0x8) {
  FuzzSupport::SparseMemoryDisk disk(sectorSize, 200000);
  // A start other than 0 makes a read that ignored the region's start find blank sectors.
  const uint64_t start = 64;
  disk.Put(start * sectorSize, v.boot.data(), v.boot.size());
  // The superblock and the spare block sit at sectors 16 and 17 of the region, so a volume needs
  // at least 18 sectors. Offsets scale with the sector size, while the contents stay 512 bytes.
  disk.Put((start + 16) * sectorSize, v.super.data(), v.super.size());
  disk.Put((start + 17) * sectorSize, v.spare.data(), v.spare.size());
  Read r;
  r.record.Drive = &disk;
  r.record.Start = start;
  r.record.Size = regionSize;
  r.record.FSType = 12;
  r.error = flags == 0x8 ? ReadInformation(r.record) : CheckInformation(r.record);
  // Neither reading nor checking may write to the disk, whether it succeeds or fails.
  EXPECT_TRUE(disk.Writes().empty());
  // The disk is local and ends with this function, so the returned record must not keep pointing
  // at it.
  r.record.Drive = nullptr;
  return r;
}

TEST(HpfsProcessor, DescribesAVolume) {
  RegisterProcessors();
  const Read r = ReadHpfs(Volume(), 2000);
  ASSERT_FALSE(r.error.Failed()) << Common::ToUtf8(r.error.Text());
  EXPECT_EQ(r.record.FSType, 12u);
  // The boot sector's count becomes the file system's size, the superblock's 990 its number of
  // blocks.
  EXPECT_EQ(r.record.FSSize, 1000u);
  EXPECT_EQ(r.record.BlockCount, 990u);
  EXPECT_EQ(r.record.BlockSize, 1u);
  EXPECT_EQ(r.record.BadBlockCount, 3u);
  EXPECT_EQ(std::u16string(r.record.VolumeLabel), u"MY VOL");
  EXPECT_EQ(Common::GetLE32(r.record.SerialNumber), 0xCAFEF00Du);
  // HPFS fills only the first 4 of the 16 serial bytes; the others have to be zero.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(r.record.SerialNumber[i], 0) << i;
}

TEST(HpfsProcessor, EdgeCases) {
  RegisterProcessors();
  struct Case {
    const char* what;
    std::function<void(Volume&)> change;
    uint64_t regionSize;
    uint32_t sectorSize;
    uint32_t code;
    uint64_t fsSize;  // when read
  };
  // Code 0 means the volume is read. 0x70005 covers whatever is not recognised, including limits
  // missed by one: 17 sectors where 18 are needed, and a superblock count of 1001 against a boot
  // count of 1000. 0x70006 is kept for a recognised volume that does not fit its partition.
  const Case cases[] = {
      {"the 32-bit count when the 16-bit one is 0",
       [](Volume& v) {
         Common::PutLE16(v.boot.data() + 19, 0);
         Common::PutLE32(v.boot.data() + 32, 70000);
         Common::PutLE32(v.super.data() + 16, 70000);
       },
       80000, 512, 0, 70000},
      {"a boot count beyond the partition",
       [](Volume& v) {
         Common::PutLE16(v.boot.data() + 19, 0);
         // 100000 exceeds the region's 90000 sectors but not the disk's 200000, so it is the
         // region that sets the limit.
         Common::PutLE32(v.boot.data() + 32, 100000);
       },
       90000, 512, 0x70006, 0},
      {"no signature", [](Volume& v) { v.boot[511] = 0; }, 2000, 512, 0x70005, 0},
      {"another name", [](Volume& v) { v.boot[57] = 'X'; }, 2000, 512, 0x70005, 0},
      {"17 sectors", [](Volume& v) { Common::PutLE16(v.boot.data() + 19, 17); }, 2000, 512, 0x70005, 0},
      {"a region of 17 sectors", [](Volume&) {}, 17, 512, 0x70005, 0},
      {"4096-byte sectors", [](Volume&) {}, 2000, 4096, 0x70005, 0},
      {"a bad superblock magic", [](Volume& v) { v.super[0] ^= 1; }, 2000, 512, 0x70005, 0},
      {"a bad spare magic", [](Volume& v) { v.spare[7] ^= 1; }, 2000, 512, 0x70005, 0},
      {"a superblock larger than the boot count", [](Volume& v) { Common::PutLE32(v.super.data() + 16, 1001); },
       2000, 512, 0x70005, 0},
      {"a superblock below 18 sectors", [](Volume& v) { Common::PutLE32(v.super.data() + 16, 17); }, 2000, 512,
       0x70005, 0},
      {"a directory band that does not add up", [](Volume& v) { Common::PutLE32(v.super.data() + 48, 12); }, 2000,
       512, 0x70005, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new volume for each case, so changes do not add up.
    Volume v;
    c.change(v);
    const Read r = ReadHpfs(v, c.regionSize, c.sectorSize);
    EXPECT_EQ(r.error.Code(), c.code);
    // A refused case has no size to compare; its fsSize of 0 is a filler.
    if (c.code == 0) {
      EXPECT_EQ(r.record.FSSize, c.fsSize);
    }
    // A defect of a recognised volume keeps its kind in the record.
    if (c.code == 0x70006) {
      EXPECT_EQ(r.record.FSType, 12u);
    }
  }
}

TEST(HpfsProcessor, ReadingControlStructuresPlanningAndFormattingAreRefused) {
  RegisterProcessors();
  // The same volume that reads without error above. 0x18 takes the CheckInformation path, which
  // refuses it for the operation and not for its contents.
  EXPECT_EQ(ReadHpfs(Volume(), 2000, 512, 0x18).error.Code(), 0x70010u);
  PartitionInformation destination;
  destination.SectorSize = 512;
  destination.Size = 1000;
  // The destination has a size but no drive, so the refusal comes without any disk access.
  EXPECT_EQ(CalculateFormat(destination, OperationParameters(12)).Code(), 0x70007u);
}

}  // namespace
