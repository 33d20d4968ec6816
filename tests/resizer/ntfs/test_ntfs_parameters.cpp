// Sizing of NTFS destinations: cluster count, log, free clusters and the
// refusals, and the required clusters moved between cluster sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/raw_processor.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using resizer::ntfs::SizeVolume;
using resizer::ntfs::VolumeSize;
using resizer::ntfs::VolumeSizing;

// A refused call as plain values, so that a table row can hold what is expected. Code 0 with an
// empty text, the default, means that the call went through.
struct Refusal {
  uint32_t code = 0;
  std::string text;
};

// Turns a thrown Common::Error into its code and UTF-8 text. An exception of another kind passes
// through and fails the test, so it cannot be mistaken for a refusal.
template <class F>
Refusal RefusalOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return {e.Code(), Common::ToUtf8(e.Text())};
  }
  return {};
}

// Describes a format on an existing drive; tests of a plan, a copy or a minimized volume change a
// flag on the result. The $MFT bitmap of the default 16 records fits in one cluster, which is the
// extra 1 in the sums below.
VolumeSizing Sizing(uint32_t bps, uint32_t spc, uint64_t sectors, uint32_t required, uint32_t records = 16) {
  VolumeSizing s;
  s.sectorSize = bps;
  s.sectorsPerCluster = spc;
  s.sectors = sectors;
  s.hasDrive = true;
  s.format = true;
  s.mftRecords = records;
  s.requiredClusters = required;
  return s;
}

// The log minimum is 2 MiB in each of these geometries: 512 clusters of 4 KiB, 4096 of 512 bytes
// or 4 of 512 KiB. A bitmap cluster of 4096 bytes describes 32768 clusters, so one more cluster
// needs a second.
TEST(NtfsSizing, SmallestLogAndGranule) {
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(8, 512), 512u);
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(1, 512), 4096u);
  EXPECT_EQ(resizer::ntfs::MinimumLogClusters(128, 4096), 4u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(0, 4096), 0u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(32768, 4096), 1u);
  EXPECT_EQ(resizer::ntfs::BitmapClusters(32769, 4096), 2u);
}

TEST(NtfsSizing, LogGrowsWithTheVolumeInWholeGranules) {
  struct Case {
    const char* what;
    VolumeSizing sizing;
    uint32_t clusters, bitmap, log, free;
  };
  // Free clusters are what the required ones, the $MFT bitmap, the volume bitmap and the log
  // leave: 262143 - 100 - 1 - 8 - 1824 = 260210. In the second row the minimum log of 512 leaves
  // 50, of which 48 are whole granules, hence 560 and 2. In the third, 4110 - 1 - 2 - 4096 = 11
  // stay free.
  const Case cases[] = {
      // 1 GiB of 4 KiB clusters: the log grows by half a percent, rounded
      // to granules of 4 clusters.
      {"1 GiB", Sizing(512, 8, 2097152, 100), 262143, 8, 1824, 260210},
      // Only 50 clusters stay free: the growth is cut to whole granules of
      // what is there.
      {"nearly full", Sizing(512, 8, 480001, 59435), 60000, 2, 560, 2},
      // A volume too small for the log to grow beyond its minimum.
      {"small", Sizing(512, 1, 4111, 0), 4110, 2, 4096, 11},
  };
  for (const Case& c : cases) {
    const VolumeSize size = SizeVolume(c.sizing);
    EXPECT_EQ(size.clusters, c.clusters) << c.what;
    EXPECT_EQ(size.bitmapClusters, c.bitmap) << c.what;
    EXPECT_EQ(size.logClusters, c.log) << c.what;
    EXPECT_EQ(size.freeClusters, c.free) << c.what;
    // Sectors that fill no cluster still belong to the volume: 262143 clusters of 8 and the backup
    // boot sector make 2097145, yet the size stays 2097152.
    EXPECT_EQ(size.sectors, c.sizing.sectors) << c.what;
  }
}

TEST(NtfsSizing, ClusterLimitCutsAPlanButNotADrive) {
  // One-sector clusters on 2^40 sectors go far beyond the limit of 0xFFFFFF00. Without a drive the
  // size is still open, so the sectors shrink to the clusters plus one for the backup boot sector.
  VolumeSizing plan = Sizing(512, 1, uint64_t{1} << 40, 100);
  plan.hasDrive = false;
  const VolumeSize cut = SizeVolume(plan);
  EXPECT_EQ(cut.clusters, 0xFFFFFF00u);
  EXPECT_EQ(cut.sectors, 0xFFFFFF00ull + 1);
  EXPECT_EQ(cut.bitmapClusters, resizer::ntfs::BitmapClusters(0xFFFFFF00u, 512));

  // With a drive the cluster count is held to the same limit, but the sector count remains that of
  // the partition.
  const VolumeSize kept = SizeVolume(Sizing(512, 1, uint64_t{1} << 40, 100));
  EXPECT_EQ(kept.clusters, 0xFFFFFF00u);
  EXPECT_EQ(kept.sectors, uint64_t{1} << 40);
}

TEST(NtfsSizing, MinimizedVolumeEndsAfterItsBitmap) {
  // 487 + 1 MFT bitmap cluster + 512 log clusters = 1000 needed; one bitmap
  // cluster describes them all.
  VolumeSizing s = Sizing(512, 8, 8000001, 487);
  s.minimize = true;
  const VolumeSize size = SizeVolume(s);
  EXPECT_EQ(size.clusters, 1001u);
  EXPECT_EQ(size.bitmapClusters, 1u);
  EXPECT_EQ(size.freeClusters, 0u);
  EXPECT_EQ(size.logClusters, 512u);
  EXPECT_EQ(size.sectors, 1001u * 8 + 1);

  // A bitmap that must describe itself too: 512-byte clusters hold 4096
  // bits each.
  struct Case {
    uint32_t required, clusters, bitmap;
  };
  // In the second row 4094 + 1 + 4096 = 8191. Two bitmap clusters raise that to 8193, one more
  // than their 8192 bits describe, so a third is added and the total is 8194. The bitmap has to be
  // measured against a total that includes itself.
  const Case cases[] = {
      {0, 4099, 2},     // 4097 needed: two bitmap clusters at once
      {4094, 8194, 3},  // 8191 needed: the second bitmap cluster asks for a third
  };
  for (const Case& c : cases) {
    VolumeSizing t = Sizing(512, 1, 100000, c.required);
    t.minimize = true;
    const VolumeSize u = SizeVolume(t);
    EXPECT_EQ(u.clusters, c.clusters) << c.required;
    EXPECT_EQ(u.bitmapClusters, c.bitmap) << c.required;
    EXPECT_EQ(u.sectors, c.clusters + 1ull) << c.required;
  }
}

TEST(NtfsSizing, Refusals) {
  const uint32_t kFormat = resizer::FormatImpossible::kCode;
  const uint32_t kResize = resizer::ResizeImpossible::kCode;
  // 100001 sectors hold 12500 clusters of 8, fewer than the 20000 required. The nine sectors below
  // leave (9 - 1) / 8 = 1 cluster, which has no room for a log.
  VolumeSizing copy = Sizing(512, 8, 100001, 20000);
  copy.format = false;
  VolumeSizing copyTight = Sizing(512, 8, 9, 0);
  copyTight.format = false;
  struct Case {
    const char* what;
    VolumeSizing sizing;
    uint32_t code;
    const char* text;
  };
  // When the content does not fit, the code follows the operation asked for. In the last row
  // 0xFFFFFFFF required clusters plus one for the $MFT bitmap no longer fit in 32 bits; a sum
  // wrapped to 0 would pass for an empty volume.
  const Case cases[] = {
      {"exactly one cluster", Sizing(512, 8, 8, 0), kFormat, "Format impossible"},
      {"one cluster and a sector, format", Sizing(512, 8, 9, 0), kFormat, "Format impossible"},
      {"one cluster and a sector, copy", copyTight, kResize, "Resize impossible"},
      {"content too large, format", Sizing(512, 8, 100001, 20000), kFormat, "Format impossible"},
      {"content too large, copy", copy, kResize, "Resize impossible"},
      {"overflow is a resize refusal even in a format", Sizing(512, 8, 1ull << 40, 0xFFFFFFFFu), kResize,
       "Resize impossible"},
  };
  for (const Case& c : cases) {
    const Refusal r = RefusalOf([&] { SizeVolume(c.sizing); });
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

// Entry k is the need at 2^k times the base cluster size. From 1 to 8 sectors the table moves by
// three, so entry 0 takes source[3] = 100. From 8 to 1, entries 3 to 7 take source[0] to
// source[4], and the first three are scaled up from source[0]: 800 << 3 = 6400, then 3200 and
// 1600.
TEST(NtfsRequiredClusters, MovedBetweenClusterSizes) {
  const uint32_t source[8] = {800, 400, 200, 100, 50, 25, 13, 7};
  struct Case {
    uint32_t from, to;
    uint32_t expected[8];
  };
  // Marks entries the call must leave alone because the source has no figure for such large
  // clusters. A zero there would read as a volume that needs nothing.
  constexpr uint32_t kUnset = 0xABABABAB;
  const Case cases[] = {
      {1, 8, {100, 50, 25, 13, 7, kUnset, kUnset, kUnset}},
      {8, 1, {6400, 3200, 1600, 800, 400, 200, 100, 50}},
      {2, 4, {400, 200, 100, 50, 25, 13, 7, kUnset}},
      {4, 4, {800, 400, 200, 100, 50, 25, 13, 7}},
  };
  for (const Case& c : cases) {
    uint32_t out[8];
    for (uint32_t& v : out) v = kUnset;
    resizer::ntfs::RescaleRequiredClusters(source, c.from, c.to, false, out);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], c.expected[k]) << c.from << " to " << c.to << " entry " << k;
  }
}

// Four records, or a cluster's worth when more fit, must be in the $MFT.
TEST(NtfsRequiredClusters, MftCoversTheMirror) {
  struct Case {
    uint64_t records;
    uint32_t recordBytes, clusterBytes;
    bool covers;
  };
  // A cluster of 32768 bytes holds 32 records of 1024, so 27 are too few and 32 are enough. At 512
  // bytes the floor of four records decides. The last count has 32 zero low bits and would fail if
  // it were narrowed.
  const Case cases[] = {
      {27, 1024, 512, true},      {27, 1024, 4096, true},   {27, 1024, 16384, true},
      {27, 1024, 32768, false},   {27, 1024, 65536, false}, {32, 1024, 32768, true},
      {63, 1024, 65536, false},   {64, 1024, 65536, true},  {16, 4096, 65536, true},
      {15, 4096, 65536, false},   {4, 4096, 4096, true},    {3, 4096, 512, false},
      {1ull << 32, 1024, 65536, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resizer::ntfs::MftCoversMirror(c.records, c.recordBytes, c.clusterBytes), c.covers)
        << c.records << " records of " << c.recordBytes << " at " << c.clusterBytes;
}

TEST(NtfsRequiredClusters, Refusals) {
  uint32_t out[8] = {};
  const uint32_t fits[8] = {0xFFFFFF00u >> 3};
  // Eight times this is 0xFFFFFF08, which still fits in 32 bits, so the cluster limit has to
  // refuse it and not an overflow check.
  const uint32_t tooMany[8] = {(0xFFFFFF00u >> 3) + 1};
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 8, 1, false, out); }).code, 0u);
  EXPECT_EQ(out[0], 0xFFFFFF00u >> 3 << 3);
  const Refusal shrink = RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(tooMany, 8, 1, false, out); });
  EXPECT_EQ(shrink.code, resizer::ResizeImpossible::kCode);
  EXPECT_EQ(shrink.text, "Resize impossible");
  // Compressed data that cannot be recoded may keep or shrink its clusters
  // but not grow them.
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 1, 2, true, out); }).code,
            resizer::ResizeImpossible::kCode);
  EXPECT_EQ(RefusalOf([&] { resizer::ntfs::RescaleRequiredClusters(fits, 2, 1, true, out); }).code, 0u);
}

// A source as a read volume leaves it, without the volume.
class SourceVolume : public resizer::NTFSProcessor {
 public:
  SourceVolume(uint32_t sectorSize, uint32_t sectorsPerCluster, Fdisk::SimpleDisk* drive = nullptr, uint64_t start = 0,
               uint64_t sectors = 1 << 21) {
    SetPlacement(drive, sectorSize, start, sectors, nullptr, nullptr, nullptr, nullptr);
    sectorsPerBlock_ = sectorsPerCluster;
    // The last sector is kept for the backup boot sector, hence the - 1: (2097152 - 1) / 8 =
    // 262143 clusters.
    blockCount_ = static_cast<uint32_t>((sectors - 1) / sectorsPerCluster);
    // A 1024-byte record takes two sectors of 512 bytes. With 4096-byte sectors the division gives
    // 0, and one sector is used instead.
    sectorsPerRecord_ = 1024 / sectorSize ? 1024 / sectorSize : 1;
    bytesPerRecord_ = 1024;
    mftRecordCount_ = 4096;
    freeRecordCount_ = 1000;
    extraNameCount_ = 7;
    objIdRecord_ = 25;
    reparseRecord_ = 26;
    bootFileClusters_ = 16 / sectorsPerCluster ? 16 / sectorsPerCluster : 1;
    for (uint32_t k = 0; k < kScales; ++k) reqBlocks_[k] = 20000u >> k;
    for (uint32_t j = 0; j < kIndexLevels; ++j) indexRewrite_[j] = 100 + j;
    const char16_t label[] = u"SOURCE";
    // The end of the array includes the terminating zero, which reading the label back as a string
    // relies on.
    std::copy(std::begin(label), std::end(label), label_);
    for (uint32_t i = 0; i < 8; ++i) volumeId_[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void SetBadClusters(uint32_t count) { badBlocks_ = count; }
  void SetConditionFlags(uint32_t flags) { auxiliaryWord_ = flags; }
};

// A processor that has a place on a drive but has read no volume, as CalculateParameters expects
// of a destination.
struct Destination {
  explicit Destination(uint32_t sectorSize, uint64_t sectors = 1 << 22, Fdisk::SimpleDisk* drive = nullptr,
                       uint64_t start = 2048) {
    processor.SetPlacement(drive, sectorSize, start, sectors, nullptr, nullptr, nullptr, nullptr);
  }
  resizer::NTFSProcessor processor;
};

TEST(NtfsCalculateParameters, CopyCarriesTheSourceAndSizesTheDestination) {
  SourceVolume source(512, 8);
  source.SetConditionFlags(0x28);
  Destination d(512, 1 << 22);
  resizer::OperationParameters p(resizer::NTFSProcessor::kKind);
  p.BlockSize = 1;
  p.ExtPartitionStart = 48;
  d.processor.CalculateParameters(p, &source);
  const resizer::NTFSProcessor& n = d.processor;
  EXPECT_EQ(n.SectorsPerBlock(), 1u);
  // Shrinking 8 to 1 sector per cluster.
  const uint32_t expected[8] = {160000, 80000, 40000, 20000, 10000, 5000, 2500, 1250};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(n.ReqBlocks(k), expected[k]) << k;
  // The source's 16 / 8 = 2 boot file clusters are 8 KiB, which take 16 clusters of 512 bytes.
  EXPECT_EQ(n.BootFileClusters(), 16u);
  EXPECT_EQ(n.MftRecordCount(), 4096u);
  EXPECT_EQ(n.FreeRecordCount(), 1000u);
  EXPECT_EQ(n.ExtraNameCount(), 7u);
  EXPECT_EQ(n.BytesPerMftRecord(), 1024u);
  EXPECT_EQ(n.ObjIdRecord(), 25u);
  EXPECT_EQ(n.ReparseRecord(), 26u);
  EXPECT_EQ(n.ConditionFlags(), 0x20u) << "only the compression flag is carried";
  for (uint32_t j = 0; j < 7; ++j) EXPECT_EQ(n.IndexRewriteEstimate(j), 100u + j);
  EXPECT_EQ(std::u16string(n.Label()), u"SOURCE");
  EXPECT_EQ(n.VolumeIdentifier()[0], 0xA0);
  // 4 MiB sectors - 1 in 512-byte clusters; 1 MFT bitmap cluster, a 4096
  // cluster log.
  const VolumeSize size = SizeVolume(Sizing(512, 1, 1 << 22, 160000, 4096));
  EXPECT_EQ(n.BlockCount(), size.clusters);
  EXPECT_EQ(n.FreeClusters(), size.freeClusters);
  EXPECT_EQ(n.LogFileClusters(), size.logClusters);
}

TEST(NtfsCalculateParameters, LabelAndSerialNumberByRequest) {
  SourceVolume source(512, 8);
  Destination d(512);
  resizer::OperationParameters p(resizer::NTFSProcessor::kKind);
  p.NewSerialNumber = 1;
  p.LabelGiven = 1;
  p.VolumeLabel[0] = u'N';
  p.VolumeLabel[1] = u'W';
  d.processor.CalculateParameters(p, &source);
  EXPECT_EQ(std::u16string(d.processor.Label()), u"NW");
  // The identifiers are copied into vectors because comparing the returned pointers would compare
  // addresses, which differ in any case.
  EXPECT_NE(std::vector<uint8_t>(d.processor.VolumeIdentifier(), d.processor.VolumeIdentifier() + 8),
            std::vector<uint8_t>(source.VolumeIdentifier(), source.VolumeIdentifier() + 8))
      << "a new serial number is not the source's";
  EXPECT_EQ(d.processor.SectorsPerBlock(), 8u) << "the source's cluster size is kept";
}

TEST(NtfsCalculateParameters, CopyRefusals) {
  TestSupport::TempDir dir("ntfs-parameters");
  const std::string image = dir / "drive.img";
  TestSupport::ToolOutput({"truncate", "-s", "1G", image});
  TestSupport::FileSimpleDisk drive(image, 512, false);

  struct Case {
    const char* what;
    std::function<void(resizer::NTFSProcessor&)> run;
    uint32_t code;
    const char* text;
  };
  // Rows are built so that the intended check is the one that refuses. The raw source shares the
  // 512-byte sectors. Clusters of 256 sectors would need just 20000 >> 5 = 625, so space is not
  // the reason. A destination of 160000 sectors has 19999 clusters, one short of the content.
  // Eight sectors hold no cluster beside the backup boot sector, which is a format refusal even in
  // a copy.
  const Case cases[] = {
      {"the source is no NTFS",
       [](resizer::NTFSProcessor& d) {
         resizer::NoFSProcessor raw;
         raw.SetPlacement(nullptr, 512, 0, 1 << 20, nullptr, nullptr, nullptr, nullptr);
         d.CalculateParameters(resizer::OperationParameters(10), &raw);
       },
       0x70008, "Resize impossible"},
      {"sector sizes differ",
       [](resizer::NTFSProcessor& d) {
         SourceVolume s(4096, 1);
         d.CalculateParameters(resizer::OperationParameters(10), &s);
       },
       0x7002D, "Sector size mismatch."},
      {"bad clusters under an overlapping destination",
       [&](resizer::NTFSProcessor& d) {
         SourceVolume s(512, 8, &drive, 0, 1 << 20);
         s.SetBadClusters(1);
         // The source covers sectors 0 to 1048575 and the destination starts at 524288, so half of
         // the source would be overwritten.
         d.SetPlacement(&drive, 512, 1 << 19, 1 << 20, nullptr, nullptr, nullptr, nullptr);
         d.CalculateParameters(resizer::OperationParameters(10), &s);
       },
       0x70023, "Partition with bad blocks cannot be resized"},
      {"a block size of 256 sectors",
       [](resizer::NTFSProcessor& d) {
         SourceVolume s(512, 8);
         resizer::OperationParameters p(10);
         p.BlockSize = 256;
         d.CalculateParameters(p, &s);
       },
       0x70008, "Resize impossible"},
      {"larger clusters over unrecodable compression",
       [](resizer::NTFSProcessor& d) {
         SourceVolume s(512, 1);
         s.SetConditionFlags(0x20);
         resizer::OperationParameters p(10);
         p.BlockSize = 2;
         d.CalculateParameters(p, &s);
       },
       0x70008, "Resize impossible"},
      {"content larger than the destination",
       [](resizer::NTFSProcessor& d) {
         SourceVolume s(512, 8);
         d.SetPlacement(nullptr, 512, 0, 20000 * 8, nullptr, nullptr, nullptr, nullptr);
         d.CalculateParameters(resizer::OperationParameters(10), &s);
       },
       0x70008, "Resize impossible"},
      {"a destination of one cluster",
       [](resizer::NTFSProcessor& d) {
         SourceVolume s(512, 8);
         d.SetPlacement(nullptr, 512, 0, 8, nullptr, nullptr, nullptr, nullptr);
         d.CalculateParameters(resizer::OperationParameters(10), &s);
       },
       0x70007, "Format impossible"},
  };
  for (const Case& c : cases) {
    // A new destination for each row, since a row may change the placement and a refused
    // calculation may leave fields set.
    Destination d(512);
    const Refusal r = RefusalOf([&] { c.run(d.processor); });
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }

  // Bad clusters on another part of the drive, or on another drive, do not
  // matter.
  SourceVolume s(512, 8, &drive, 0, 1 << 20);
  s.SetBadClusters(1);
  // Starts at sector 1048576, the first one after the source, so ranges that merely touch must not
  // count as overlapping.
  Destination apart(512, 1 << 20, &drive, 1 << 20);
  EXPECT_EQ(RefusalOf([&] { apart.processor.CalculateParameters(resizer::OperationParameters(10), &s); }).code, 0u);
  // Has the source's sector numbers but no drive, so the drives must be compared as well as the
  // ranges.
  Destination elsewhere(512, 1 << 20, nullptr, 0);
  EXPECT_EQ(RefusalOf([&] { elsewhere.processor.CalculateParameters(resizer::OperationParameters(10), &s); }).code, 0u);
}

}  // namespace
