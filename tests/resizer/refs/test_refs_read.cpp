// Reading generated ReFS volumes: what the processor reports against what
// the generator put there, the damage it reads past, and the damage it
// refuses without writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/refs/refs_test_support.h"

namespace {

using namespace RefsTestSupport;
using RefsImage::kMiB;

// The nine digits are the customary check input for a CRC. The expected value is written out here
// and not computed, so a change to the generator's checksum shows up in this test and not only as
// refused volumes in the tests below.
TEST(RefsGenerator, ItsChecksumIsTheOneTheVolumesUse) {
  const char text[] = "123456789";
  // The length 9 leaves out the array's terminating zero; counting it would give another checksum.
  EXPECT_EQ(RefsImage::Crc(reinterpret_cast<const uint8_t*>(text), 9), 0xAE8B14860A799888ull);
}

// One parameter set of the suite. The name becomes the end of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct SizeCase {
  const char* name;
  uint64_t bytes;
  uint32_t sectorSize;
};

const SizeCase kSizes[] = {
    {"s512_512M", 512 * kMiB, 512},
    {"s4096_512M", 512 * kMiB, 4096},
    {"s512_1G", 1024 * kMiB, 512},
    {"s4096_1G", 1024 * kMiB, 4096},
};

// GoogleTest builds a new fixture for each parameter, so each size works in a directory of its own
// and the fixed file name below cannot clash.
class RefsRead : public ::testing::TestWithParam<SizeCase> {
 protected:
  TestSupport::TempDir dir_{"corvane-refs-read"};
};

TEST_P(RefsRead, GivesTheLabelFreeCountAndUsedBitmap) {
  const SizeCase& c = GetParam();
  RefsImage::Spec spec;
  spec.bytes = c.bytes;
  spec.sectorSize = c.sectorSize;
  // Gives each size its own seed: 512 MiB comes to 512 + 512 = 1024 with small sectors and 512 +
  // 4096 = 4608 with large ones, 1 GiB to 1536 and 5120.
  spec.seed = static_cast<uint32_t>(c.bytes >> 20) + c.sectorSize;
  const std::string image = dir_ / "volume.img";
  const RefsImage::Result made = MakeImage(image, spec);
  // Taken before the processor opens the image, for the comparison after the reads.
  const std::string before = Sha256(image);

  Opened o(image, c.sectorSize);
  o.processor.ReadSuperblock();
  o.processor.ReadControlStructures(0, nullptr);
  EXPECT_EQ(o.processor.GetFSType(), 11u);
  EXPECT_EQ(o.processor.BlockCount(), made.clusters);
  // The cluster stays 64 KiB whatever the sector: 128 sectors of 512 bytes or 16 of 4096.
  EXPECT_EQ(o.processor.SectorsPerBlock(), 65536u / c.sectorSize);
  EXPECT_EQ(LabelOf(o.processor), "Corvane ReFS");
  resizer::PartitionInformation info;
  o.processor.GetPartitionInformation(info);
  EXPECT_EQ(info.FreeBlockCount, made.clusters - made.usedCount);
  // The size is counted in the volume's own sectors, so 512 MiB is 1048576 at 512 bytes and 131072
  // at 4096.
  EXPECT_EQ(info.FSSize, c.bytes / c.sectorSize);
  EXPECT_EQ(Common::GetLE64(info.SerialNumber), spec.serial);
  // The serial fills only the first eight bytes of the field, in little-endian order; the next
  // eight have to be zero.
  EXPECT_EQ(Common::GetLE64(info.SerialNumber + 8), 0u);

  resizer::Bitmap used;
  o.processor.GetBitmap(used);
  // Stops here on a wrong length, because the loop below indexes the bitmap and the generator's
  // list by the same cluster number.
  ASSERT_EQ(used.BitCount(), made.clusters);
  uint32_t differing = 0;
  // Counts the mismatches, so a wrong bitmap gives one failure with a number and not one for each
  // cluster.
  for (uint32_t i = 0; i < made.clusters; ++i) differing += used.Test(i) != made.used[i];
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(o.Writes(), 0u);
  EXPECT_EQ(Sha256(image), before);

  // A full read that tries every kind finds it among the others.
  resizer::RegisterProcessors();
  resizer::PartitionInformation record;
  record.Drive = &o.disk;
  record.SectorSize = c.sectorSize;
  record.Start = 0;
  record.Size = c.bytes / c.sectorSize;
  // Bits 1 to 20 are set and bit 0 is clear. The record is given no FSType here, so the 11
  // expected below has to come from the check itself.
  record.CandidateTypes = 0x1FFFFE;
  const Common::Error read = resizer::CheckInformation(record);
  ASSERT_FALSE(read.Failed()) << TextOf(read);
  EXPECT_EQ(record.FSType, 11u);
  EXPECT_EQ(record.FreeBlockCount, made.clusters - made.usedCount);
  EXPECT_EQ(Common::ToUtf8(std::u16string(record.VolumeLabel)), "Corvane ReFS");
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefsRead, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// Damage the reader passes over: the label shows which checkpoint it used.
TEST(RefsReadsPastDamage, TakesTheCopyOrTheRightCheckpoint) {
  // A null label marks the case whose label is compared in UTF-16 units further down; an empty
  // string is a real expectation, that of a volume without a label record.
  struct Case {
    const char* what;
    void (*change)(RefsImage::Spec&);
    const char* label;
  } cases[] = {
      {"intact", [](RefsImage::Spec&) {}, "Corvane ReFS"},
      {"first superblock damaged", [](RefsImage::Spec& s) { s.damageSuperblock[0] = true; }, "Corvane ReFS"},
      {"second superblock damaged", [](RefsImage::Spec& s) { s.damageSuperblock[1] = true; }, "Corvane ReFS"},
      {"sequence tie: the later entry",
       [](RefsImage::Spec& s) {
         // With equal numbers the entry at index 1 has to win, which its label shows.
         s.sequence[0] = 42;
         s.sequence[1] = 42;
       },
       "Corvane ReFS"},
      {"earlier entry newer",
       [](RefsImage::Spec& s) {
         // Here 43 beats 42, so the number decides before the position does and the label of entry
         // 0 is expected.
         s.sequence[0] = 43;
         s.sequence[1] = 42;
       },
       "older"},
      {"newest checkpoint damaged", [](RefsImage::Spec& s) { s.damageCheckpoint[1] = true; }, "older"},
      {"no label record", [](RefsImage::Spec& s) { s.withLabel = false; }, ""},
      {"label of 300 units", [](RefsImage::Spec& s) { s.labels[1] = std::u16string(300, u'\u00e9'); }, nullptr},
  };
  TestSupport::TempDir dir("corvane-refs-damage");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefsImage::Spec spec;
    c.change(spec);
    const std::string image = dir / "volume.img";
    MakeImage(image, spec);
    Opened o(image, 512);
    // An error is reported and the loop goes on, so one unreadable volume does not hide the
    // results of the cases after it.
    try {
      o.processor.ReadSuperblock();
      o.processor.ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << TextOf(e);
      continue;
    }
    const std::u16string label(o.processor.Label());
    if (c.label != nullptr) {
      EXPECT_EQ(Common::ToUtf8(label), c.label);
    } else {
      // The 300 units come back cut to 255. The comparison is in UTF-16 units because this
      // character takes two bytes in UTF-8.
      EXPECT_EQ(label, std::u16string(255, u'\u00e9'));
    }
    unlink(image.c_str());
  }
}

// Volumes refused, each with its error and nothing written.
TEST(RefsRefusals, NameTheDefectAndWriteNothing) {
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything;
  // what a case needs besides the spec goes into a field.
  struct Case {
    const char* what;
    void (*change)(RefsImage::Spec&);
    uint64_t fileBytes;  // 0: the volume's size
    uint32_t code;
    const char* text;
    bool atSuperblock;  // refused by the boot-sector read
  } cases[] = {
      {"below 512 MiB", [](RefsImage::Spec& s) { s.bytes = 448 * kMiB; }, 0, 0x70005, "Invalid format", true},
      {"not a multiple of 64 MiB", [](RefsImage::Spec& s) { s.bytes = 544 * kMiB; }, 0, 0x70005, "Invalid format",
       true},
      {"boot checksum wrong", [](RefsImage::Spec& s) { s.wrongBootChecksum = true; }, 0, 0x70005, "Invalid format",
       true},
      {"no sectors per cluster", [](RefsImage::Spec& s) { s.zeroClusterFactor = true; }, 0, 0x70005,
       "Invalid format", true},
      {"larger than its partition", [](RefsImage::Spec&) {}, 448 * kMiB, 0x70006, "Invalid partition size", true},
      {"4 KiB clusters", [](RefsImage::Spec& s) { s.clusterBytes = 4096; }, 0, 0x7001D, "Node corrupted", false},
      {"both superblocks damaged",
       [](RefsImage::Spec& s) {
         // Both copies have to go: with one left the volume still reads, as the test above shows.
         s.damageSuperblock[0] = true;
         s.damageSuperblock[1] = true;
       },
       0, 0x7001D, "Node corrupted", false},
      {"no valid checkpoint",
       [](RefsImage::Spec& s) {
         // Damaging only the newest checkpoint would make the reader fall back to the older one,
         // so both are damaged.
         s.damageCheckpoint[0] = true;
         s.damageCheckpoint[1] = true;
       },
       0, 0x7001D, "Node corrupted", false},
      {"allocator ranges out of order", [](RefsImage::Spec& s) { s.rangesOutOfOrder = true; }, 0, 0x7001D,
       "Node corrupted", false},
      {"allocator ranges overlapping", [](RefsImage::Spec& s) { s.rangesOverlap = true; }, 0, 0x7001D,
       "Node corrupted", false},
      {"allocator range off a cluster", [](RefsImage::Spec& s) { s.rangeOffCluster = true; }, 0, 0x7001D,
       "Node corrupted", false},
      {"allocator page failing its CRC", [](RefsImage::Spec& s) { s.damageAllocatorLeaf = true; }, 0, 0x7001D,
       "Node corrupted", false},
      {"allocator child past the volume's end", [](RefsImage::Spec& s) { s.childPastTheEnd = true; }, 0, 0x7001D,
       "Node corrupted", false},
      {"allocator tree looping back to its root", [](RefsImage::Spec& s) { s.allocatorRootLoops = true; }, 0,
       0x7001D, "Node corrupted", false},
      {"no volume-information object", [](RefsImage::Spec& s) { s.withVolumeInformation = false; }, 0, 0x7001D,
       "Node corrupted", false},
  };
  TestSupport::TempDir dir("corvane-refs-refusals");
  for (const Case& c : cases) {
    for (const uint32_t sectorSize : {512u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
      RefsImage::Spec spec;
      // Set before the case's change, which edits the same spec and has the last word.
      spec.sectorSize = sectorSize;
      c.change(spec);
      const std::string image = dir / "volume.img";
      MakeImage(image, spec, c.fileBytes);
      Opened o(image, sectorSize, true);
      // Filled between the two reads. It stays 0 when the first one throws, but it is compared
      // only for the case with 4 KiB clusters, which passes the boot-sector read.
      uint64_t requestsAfterBoot = 0;
      try {
        o.processor.ReadSuperblock();
        requestsAfterBoot = o.Requests();
        // Reached only when the boot sector was accepted, so a case meant to be refused there
        // fails here even if the later read throws the same code.
        EXPECT_FALSE(c.atSuperblock);
        o.processor.ReadControlStructures(0, nullptr);
        ADD_FAILURE() << "read";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_EQ(TextOf(e), c.text);
      }
      // The refused cluster size costs no page read.
      if (spec.clusterBytes != 65536) {
        // An equal count shows that the refusal came from the cluster size already read with the
        // boot sector.
        EXPECT_EQ(o.Requests(), requestsAfterBoot);
      }
      EXPECT_EQ(o.Writes(), 0u);
      unlink(image.c_str());
    }
  }
}

}  // namespace
