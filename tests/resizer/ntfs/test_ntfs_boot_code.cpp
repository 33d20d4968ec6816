// The boot code images, the loader they are recognised as from a boot
// area's second sector, the format's boot area built from the NTLDR one,
// and the loader check of a growing cluster on volumes made by mkntfs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_boot_code.h"
#include "resizer/ntfs/ntfs_format.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/ntfs/ntfs_plan_support.h"
#include "tests/resizer/ntfs/ntfs_resize_support.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/support/process.h"

namespace {

using resizer::ntfs::BootCodeImage;
using resizer::ntfs::BootImageOf;
using resizer::ntfs::BootLoader;
using resizer::ntfs::RecognizeBootLoader;

// Builds the counted string form used in the loader part: a 16-bit little-endian character count,
// then one 16-bit little-endian unit per character. "NTLDR" gives 2 + 2 * 5 = 12 bytes, starting
// 05 00 4E 00. The high byte of each unit stays at the zero the vector was filled with, so this
// works for plain ASCII names; there is no terminator.
std::vector<uint8_t> Counted(const std::string& name) {
  std::vector<uint8_t> b(2 + 2 * name.size(), 0);
  Common::PutLE16(&b[0], static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) b[2 + 2 * i] = static_cast<uint8_t>(name[i]);
  return b;
}

// The length is written out by hand rather than taken from the image, so an image that gains or
// loses a byte fails the test.
struct ImageCase {
  BootLoader loader;
  uint32_t length;
  const char* name;
};

const ImageCase kImages[] = {
    {BootLoader::kNtldr, 3362, "NTLDR"},
    {BootLoader::kBootmgr, 4037, "BOOTMGR"},
};

TEST(NtfsBootCode, ImagesHaveTheBootAreaStructure) {
  for (const ImageCase& c : kImages) {
    const BootCodeImage image = BootImageOf(c.loader);
    ASSERT_EQ(image.length, c.length) << c.name;
    const uint8_t* b = image.bytes;
    EXPECT_EQ(b[0], 0xEB);
    EXPECT_EQ(b[1], 0x52);
    EXPECT_EQ(b[2], 0x90);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 3), 8), "NTFS    ");
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    // The loader part: the loader's name, then the root index's.
    std::vector<uint8_t> names = Counted(c.name);
    // The two strings follow each other without a gap: "$I30" starts at byte 524 behind NTLDR (12
    // bytes) and at 528 behind BOOTMGR (16 bytes).
    const std::vector<uint8_t> i30 = Counted("$I30");
    names.insert(names.end(), i30.begin(), i30.end());
    EXPECT_EQ(std::vector<uint8_t>(b + 512, b + 512 + names.size()), names) << c.name;
    // No sector of the loader part is empty.
    for (uint32_t at = 512; at < image.length; at += 512) {
      // Neither image is a whole number of sectors, so the last piece is cut at the image's end:
      // 290 bytes for NTLDR (3362 - 3072) and 453 for BOOTMGR (4037 - 3584). Without the cut the
      // vector would read past the array.
      const uint32_t end = std::min(at + 512, image.length);
      EXPECT_NE(std::vector<uint8_t>(b + at, b + end), std::vector<uint8_t>(end - at, 0)) << c.name << " " << at;
    }
  }
  // No loader means an image of length 0, so its bytes must not be indexed; callers test the
  // loader first.
  EXPECT_EQ(BootImageOf(BootLoader::kNone).length, 0u);
}

// Sector 1 of a boot area: the bytes of an image from the sector size on,
// or other contents.
enum class Sector1 { kNtldr, kBootmgr, kZeros, kOther };

// The product of clusterBytes and bootClusters is the room the boot area has for an image; the
// sector contents alone do not decide the result.
struct RecognitionCase {
  const char* what;
  uint32_t sectorSize;
  Sector1 content;
  uint32_t clusterBytes;
  uint32_t bootClusters;
  BootLoader expected;
};

// Four clusters of 1024 bytes give 4096, enough for 3362 and for 4037 bytes; three give 3072, too
// few for either. These rows differ only in the cluster count, so they pin the size condition
// apart from the comparison of bytes.
const RecognitionCase kRecognitions[] = {
    {"NTLDR, 512-byte sectors", 512, Sector1::kNtldr, 8192, 1, BootLoader::kNtldr},
    {"BOOTMGR, 512-byte sectors", 512, Sector1::kBootmgr, 65536, 1, BootLoader::kBootmgr},
    {"NTLDR, 1 KiB sectors", 1024, Sector1::kNtldr, 8192, 1, BootLoader::kNtldr},
    {"BOOTMGR, 1 KiB sectors", 1024, Sector1::kBootmgr, 8192, 1, BootLoader::kBootmgr},
    {"NTLDR, 2 KiB sectors", 2048, Sector1::kNtldr, 4096, 1, BootLoader::kNtldr},
    {"BOOTMGR, 2 KiB sectors", 2048, Sector1::kBootmgr, 4096, 1, BootLoader::kBootmgr},
    {"NTLDR just fitting four clusters", 512, Sector1::kNtldr, 1024, 4, BootLoader::kNtldr},
    {"NTLDR beyond three clusters", 512, Sector1::kNtldr, 1024, 3, BootLoader::kNone},
    {"BOOTMGR just fitting four clusters", 512, Sector1::kBootmgr, 1024, 4, BootLoader::kBootmgr},
    {"BOOTMGR beyond three clusters", 512, Sector1::kBootmgr, 1024, 3, BootLoader::kNone},
    {"an empty sector, 512 bytes", 512, Sector1::kZeros, 8192, 1, BootLoader::kNone},
    {"an empty sector, 2 KiB", 2048, Sector1::kZeros, 8192, 1, BootLoader::kNone},
    {"other boot code", 512, Sector1::kOther, 8192, 1, BootLoader::kNone},
    // At or above an image's length nothing of it is compared.
    {"NTLDR name, 4 KiB sectors", 4096, Sector1::kNtldr, 8192, 1, BootLoader::kNone},
    {"BOOTMGR name, 4 KiB sectors", 4096, Sector1::kBootmgr, 8192, 1, BootLoader::kNone},
};

TEST(NtfsBootCode, LoaderRecognisedFromTheSecondSector) {
  for (const RecognitionCase& c : kRecognitions) {
    // Starts zeroed because an image may end inside this sector, and what follows the image is
    // then expected to be zero.
    std::vector<uint8_t> sector(c.sectorSize, 0);
    if (c.content == Sector1::kNtldr || c.content == Sector1::kBootmgr) {
      const BootCodeImage image = BootImageOf(c.content == Sector1::kNtldr ? BootLoader::kNtldr : BootLoader::kBootmgr);
      // This test also keeps the unsigned subtraction below from wrapping when the sector is
      // larger than the image.
      if (c.sectorSize < image.length) {
        // With 2 KiB sectors NTLDR has 3362 - 2048 = 1314 bytes left, so the sector's last 734
        // bytes stay zero; with 512-byte sectors a full sector is copied.
        const uint32_t n = std::min(c.sectorSize, image.length - c.sectorSize);
        std::memcpy(sector.data(), image.bytes + c.sectorSize, n);
      } else {
        // What a loader's second sector begins with at 512 bytes.
        const std::vector<uint8_t> name = Counted(c.content == Sector1::kNtldr ? "NTLDR" : "BOOTMGR");
        std::memcpy(sector.data(), name.data(), name.size());
      }
    } else if (c.content == Sector1::kOther) {
      // The pattern begins 1, 14, 27, so it already differs from both loaders in the first byte,
      // where their name lengths 5 and 7 stand.
      for (uint32_t i = 0; i < c.sectorSize; ++i) sector[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    EXPECT_EQ(RecognizeBootLoader(sector.data(), c.sectorSize, c.clusterBytes, c.bootClusters), c.expected)
        << c.what;
  }
}

// The format's boot area is the NTLDR image with the volume's fields, and
// reads as that loader.
TEST(NtfsBootCode, FormatBootAreaIsTheNtldrImage) {
  // Clusters of 512 bytes, 4 KiB and 64 KiB: the image spans several clusters in the first case
  // and fits in one in the other two.
  for (const uint32_t spc : {1u, 8u, 128u}) {
    resizer::ntfs::FormatRequest request;
    request.sectorSize = 512;
    request.sectors = 1u << 22;
    request.sectorsPerCluster = spc;
    resizer::ntfs::FormatVolume v;
    v.layout = resizer::ntfs::PlanFormatLayout(request);
    v.sectors = request.sectors;
    v.clusters = static_cast<uint32_t>(request.sectors / spc) - 1;
    v.serialNumber = 0x1122334455667788ull;
    const std::vector<uint8_t> area = resizer::ntfs::BuildBootArea(v);
    const BootCodeImage image = BootImageOf(BootLoader::kNtldr);
    // The area covers whole clusters, so it can be written as the boot file's full contents, with
    // the rest of the last cluster included.
    ASSERT_EQ(area.size(), uint64_t{v.layout.bootClusters} * v.layout.ClusterBytes());
    for (uint32_t i = 0; i < area.size(); ++i) {
      // Bytes 0x0B to 0x53 hold the volume's own parameters and cannot match the image. The jump
      // and the OEM name before them, and the code from 0x54 on, must.
      if (i >= 11 && i < 0x54) continue;
      ASSERT_EQ(area[i], i < image.length ? image.bytes[i] : 0) << "spc " << spc << " byte " << i;
    }
    // These three fields lie inside the range the loop skipped, so they are checked here against
    // the request.
    EXPECT_EQ(Common::GetLE16(&area[0x0B]), 512u);
    EXPECT_EQ(area[0x0D], spc);
    EXPECT_EQ(Common::GetLE64(&area[0x48]), v.serialNumber);
    // A 64 KiB cluster is passed whatever spc is, so the room for the image cannot affect this
    // result.
    EXPECT_EQ(RecognizeBootLoader(&area[512], 512, 65536, 1), BootLoader::kNtldr);
  }
}

// Makes the boot file's cluster count settable, since this destination has a geometry only and
// never reads a volume.
struct CheckedProcessor : NtfsPlanSupport::PlanProcessor {
  using NTFSProcessor::bootFileClusters_;
};

// The loader check of a growing cluster on an mkntfs volume whose second
// sector is set as a case says: only index records that stop filling the
// new cluster, but did fill the old one, bring the boot code over.
struct LoaderCheckCase {
  const char* what;
  uint32_t sectorSize;
  uint32_t clusterBytes;
  // Sectors per cluster of the destination. The growth factor is derived from it: 16 * 512 / 4096
  // = 2 in the first case.
  uint32_t destinationSpc;
  Sector1 content;
  BootLoader expected;
};

// The cases turn on 4 KiB index records. Going from 4 KiB to 8 KiB clusters, a record drops from a
// whole cluster to half of one; from 512 bytes to 4 KiB it goes from eight clusters to exactly
// one. The last case meets the record condition, but its sector size exceeds both image lengths,
// so no loader is recognised.
const LoaderCheckCase kLoaderChecks[] = {
    {"4 KiB to 8 KiB, NTLDR", 512, 4096, 16, Sector1::kNtldr, BootLoader::kNtldr},
    {"4 KiB to 64 KiB, BOOTMGR", 512, 4096, 128, Sector1::kBootmgr, BootLoader::kBootmgr},
    {"4 KiB to 8 KiB, mkntfs's own boot code", 512, 4096, 16, Sector1::kOther, BootLoader::kNone},
    {"512 B to 8 KiB, NTLDR", 512, 512, 16, Sector1::kNtldr, BootLoader::kNtldr},
    {"512 B to 4 KiB: records still fill a cluster", 512, 512, 8, Sector1::kNtldr, BootLoader::kNone},
    {"8 KiB to 16 KiB: records never filled one", 512, 8192, 32, Sector1::kBootmgr, BootLoader::kNone},
    {"4 KiB sectors, 4 KiB to 8 KiB", 4096, 4096, 2, Sector1::kNtldr, BootLoader::kNone},
};

TEST(NtfsBootCode, LoaderCheckOnMkntfsVolumes) {
  TestSupport::TempDir dir("ntfs-boot-code");
  uint32_t n = 0;
  for (const LoaderCheckCase& c : kLoaderChecks) {
    const std::string image = NtfsTestSupport::MakeImage(dir.Path(), std::to_string(++n) + ".img", 16u << 20,
                                                         c.sectorSize, c.clusterBytes);
    // Unlike in the recognition test, kOther here leaves the sector as mkntfs wrote it.
    if (c.content != Sector1::kOther) {
      const BootCodeImage loader =
          BootImageOf(c.content == Sector1::kNtldr ? BootLoader::kNtldr : BootLoader::kBootmgr);
      std::vector<uint8_t> sector(c.sectorSize, 0);
      // For sectors beyond the image's length, 16 bytes are enough to carry either loader's
      // counted name: BOOTMGR takes all 16, NTLDR 12.
      if (c.sectorSize < loader.length)
        std::memcpy(sector.data(), loader.bytes + c.sectorSize, std::min(c.sectorSize, loader.length - c.sectorSize));
      else
        std::memcpy(sector.data(), loader.bytes + 512, 16);
      NtfsTestSupport::WriteBytes(image, c.sectorSize, sector);
    }
    // Taken after the sector is patched, so a difference at the end can only come from the steps
    // below.
    const std::string before = NtfsTestSupport::Sha256(image);
    NtfsTestSupport::Opened s(image, c.sectorSize);
    s.processor.ReadSuperblock();
    s.processor.ReadControlStructures(0, nullptr);
    CheckedProcessor d;
    d.Geometry(c.sectorSize, c.destinationSpc, 1024, 0);
    // One destination cluster is at least 4096 bytes in every case, which holds either image, so a
    // kNone result is not due to lack of room.
    d.bootFileClusters_ = 1;
    s.processor.LinkDestination(&d);
    // The cluster growth is set after linking and before the boot code is chosen, on a source
    // whose control structures are already read.
    s.processor.SetClusterGrowth(c.destinationSpc * c.sectorSize / c.clusterBytes);
    s.disk.ClearRequests();
    ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] { s.processor.ChooseBootCode(); }), "") << c.what;
    EXPECT_EQ(s.processor.BootCodeLoader(), c.expected) << c.what;
    // A chosen image takes a single block, as even the longer one fits in one new cluster.
    EXPECT_EQ(s.processor.BootCodeBlocks(), c.expected == BootLoader::kNone ? 0u : 1u) << c.what;
    EXPECT_EQ(s.Writes(), 0u) << c.what;
    EXPECT_EQ(NtfsTestSupport::Sha256(image), before) << c.what;
  }
}

// A growth from 4 KiB to 8 KiB clusters onto a second image, through the
// driver: a recognised loader's boot area becomes its image, the boot
// sector's parameters apart, with zeros after it; mkntfs's own boot code
// arrives as it was. The tools accept the result either way, and the
// backup boot sector is the first one.
TEST(NtfsBootCode, GrowthGivesARecognisedLoaderItsImage) {
  TestSupport::TempDir dir("ntfs-boot-growth");
  const Sector1 contents[] = {Sector1::kBootmgr, Sector1::kNtldr, Sector1::kOther};
  uint32_t n = 0;
  for (const Sector1 content : contents) {
    // The trace takes n before it is raised: trace 0 belongs to 1-s.img and 1-d.img.
    SCOPED_TRACE(n);
    const uint64_t bytes = 16u << 20;
    const std::string image = NtfsTestSupport::MakeImage(dir.Path(), std::to_string(++n) + "-s.img", bytes, 512, 4096);
    const BootLoader loader = content == Sector1::kNtldr    ? BootLoader::kNtldr
                              : content == Sector1::kBootmgr ? BootLoader::kBootmgr
                                                             : BootLoader::kNone;
    const BootCodeImage code = BootImageOf(loader);
    // Only the loader part is written, so the first sector keeps mkntfs's code. The guard is
    // needed because kNone has length 0, which would put the range's end before its start.
    if (loader != BootLoader::kNone)
      NtfsTestSupport::WriteBytes(image, 512, std::vector<uint8_t>(code.bytes + 512, code.bytes + code.length));
    // Read after the patch; 8192 bytes are one cluster of the new size.
    const std::vector<uint8_t> before = NtfsTestSupport::ReadBytes(image, 0, 8192);
    const std::string target = dir.Path() + "/" + std::to_string(n) + "-d.img";
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), target});
    // Declared outside the block because the offset of the backup sector is needed after both
    // images are closed, and the tools should see the target only then.
    uint64_t last = 0;
    {
      NtfsTestSupport::Opened s(image, 512);
      NtfsTestSupport::Opened d(target, 512, true);
      s.processor.ReadSuperblock();
      s.processor.ReadControlStructures(0, nullptr);
      resizer::OperationParameters parameters;
      // Counted in sectors: 16 * 512 = 8 KiB, the value byte 0x0D of the new boot sector must
      // show.
      parameters.BlockSize = 16;
      ASSERT_EQ(NtfsPlanSupport::ErrorTextOf([&] {
                  d.processor.CalculateParameters(parameters, &s.processor);
                  d.processor.Resize(s.processor);
                }),
                "");
      // File offsets are used as volume offsets below, which holds only if the volume starts at
      // sector 0.
      ASSERT_EQ(d.processor.StartSector(), 0u);
      last = d.processor.FileSystemSize() - 1;
    }
    EXPECT_EQ(NtfsResizeSupport::ToolsVerdict(target), "");
    const std::vector<uint8_t> after = NtfsTestSupport::ReadBytes(target, 0, 8192);
    EXPECT_EQ(after[0x0D], 16);
    for (uint32_t i = 0; i < after.size(); ++i) {
      if (i >= 11 && i < 0x54) continue;
      // For NTLDR, byte 3361 is the image's last and bytes 3362 to 8191 must be zero. This
      // includes the first sector, which the source never had from the image, so the code must
      // have been replaced and not merely copied.
      const uint8_t expected = loader == BootLoader::kNone ? before[i] : i < code.length ? code.bytes[i] : 0;
      ASSERT_EQ(after[i], expected) << "byte " << i;
    }
    // Compares all 512 bytes, so the parameters skipped in the loop must agree between the two
    // copies as well.
    EXPECT_EQ(NtfsTestSupport::ReadBytes(target, last * 512, 512), std::vector<uint8_t>(after.begin(), after.begin() + 512));
  }
}

}  // namespace
