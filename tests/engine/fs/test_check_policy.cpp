// The check policies over file systems the real tools make: what each level
// opens and reads, where it places the region, the figures beside the tools'
// own, the snapshot read and its fallbacks, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/fs/check_policy.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/fs/fs_testing.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/process.h"

namespace CheckPolicyTests {

using Fdisk::WiseObject;
using Fdisk::FS::CheckPolicy;
using Fdisk::FS::CheckRequest;
using Fdisk::FS::Information;
using FsTesting::ThrownCode;
using TestSupport::RunProgram;
using TestSupport::ToolOutput;

// Runs the registration while the program's constants are initialized, so the processors are in
// place before a test body starts. The comma drops the call's result and leaves true, which the
// first test asserts.
const bool kProcessorsRegistered = (resizer::RegisterProcessors(), true);
// Counted in sectors of 512 bytes: 2048 sectors are 1 MiB, so a partitioned disk image spans 1 MiB
// of empty lead and 16 MiB of file system, and the region ends at sector 34816.
constexpr uint64_t kPartitionStart = 2048;
constexpr uint64_t kFsSectors = 32768;  // 16 MiB

// A device of the given sector size and none of its own sectors.
class NoSectorSizeDisk : public TestSupport::MemorySimpleDisk {
 public:
  // The device object exists but its geometry is zeroed, which sets this case apart from an open
  // that yields no device; both must end in the same refusal.
  NoSectorSizeDisk() { SetGeometry(0, 0, Fdisk::Locus{0, 0, 0}); }
};

// Opens a disk image and records the modes; the snapshot, when the test
// gives one, reads the file system's own image.
class RecordingProvider : public Fdisk::FS::IOProvider {
 public:
  // Picks what Open hands out: the image, an empty handle, or a disk object without a sector size.
  enum class Device { kImage, kNone, kNoSectorSize };
  explicit RecordingProvider(const std::string& image) : image_(image) {}
  uint64_t GetDataOffset() override { return 0; }
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t mode) override {
    // Recorded before the device is chosen, so an open that yields nothing still leaves its mode
    // in the list.
    modes.push_back(mode);
    if (device == Device::kNone) return WiseObject<Fdisk::SimpleDisk>();
    if (device == Device::kNoSectorSize) return WiseObject<Fdisk::SimpleDisk>(new NoSectorSizeDisk());
    return WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image_, 512, false));
  }
  // Zero even when the file system lies at sector 2048 of the image. A record that reports Start
  // 2048 therefore took it from the request, not from here.
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return hint; }
  WiseObject<Fdisk::SnapshotVolume> CreateSnapshot() override {
    // Counts the request even when the handle returned is empty, which is how the level 3 fallback
    // shows one snapshot request and an opened disk together.
    ++snapshots;
    return snapshot;
  }
  uint64_t GetSourceStamp() override { return stamp; }

  // A test sets device, hint, stamp and snapshot before the check and reads modes and snapshots
  // after it. It can do so because its own handle and the policy's refer to the same provider.
  std::vector<uint32_t> modes;
  Device device = Device::kImage;
  uint32_t hint = 0;
  uint64_t stamp = 0;
  int snapshots = 0;
  WiseObject<Fdisk::SnapshotVolume> snapshot;

 private:
  std::string image_;
};

// The error carries its text in UTF-16; gtest's failure stream needs a narrow string.
std::string ErrorText(const Common::Error& error) {
  std::string text;
  Common::Utf16ToUtf8(text, error.Text());
  return text;
}

// Returns the number after the first match of `name`. The name goes into the pattern unescaped, so
// it must hold no regex metacharacters. "Block count:" against "Block count:   4096" gives 4096. A
// missing field adds a failure and yields 0 without stopping the caller.
uint64_t Field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + "\\s*([0-9]+)"))) {
    ADD_FAILURE() << "no \"" << name << "\" in:\n" << text;
    return 0;
  }
  return std::stoull(m[1]);
}

// The figures a tool reports, in the record's terms: block size in sectors,
// blocks and free blocks.
struct Figures {
  // In sectors of 512 bytes, as the record counts it: a tool's 4096-byte block is stored as 8.
  uint64_t blockSectors = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
};

// The tool prints the block size in bytes, hence the division: 1024 becomes 2 sectors. The two
// counts are taken over unchanged.
Figures ExtFigures(const std::string& fs) {
  const std::string out = ToolOutput({"dumpe2fs", "-h", fs});
  return Figures{Field(out, "Block size:") / 512, Field(out, "Block count:"), Field(out, "Free blocks:")};
}

// Free clusters are not parsed, so freeBlocks stays 0 here. The FAT case sets freeKnown to false
// to keep that 0 from being compared.
Figures FatFigures(const std::string& fs) {
  // fsck.fat -n -v: "N bytes per cluster", "M data clusters".
  const TestSupport::RunResult r = RunProgram({"fsck.fat", "-n", "-v", fs});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch cluster;
  std::smatch clusters;
  EXPECT_TRUE(std::regex_search(r.out, cluster, std::regex("([0-9]+) bytes per cluster"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, clusters, std::regex("([0-9]+) data clusters"))) << r.out;
  // The expectations above do not end the function. Without this return, std::stoull would get an
  // empty submatch and throw, hiding the tool output already reported.
  if (cluster.empty() || clusters.empty()) return Figures();
  return Figures{std::stoull(cluster[1]) / 512, std::stoull(clusters[1]), 0};
}

Figures NtfsFigures(const std::string& fs) {
  const std::string out = ToolOutput({"ntfsinfo", "-m", fs});
  return Figures{Field(out, "Cluster Size:") / 512, Field(out, "Volume Size in Clusters:"),
                 Field(out, "Free Clusters:")};
}

// The resizer's kind numbers.
constexpr uint32_t kExt3Kind = 5;
constexpr uint32_t kNtfsKind = 10;
constexpr uint32_t kFat16Kind = 13;

// One row drives both sides of the comparison: `make` builds the volume, `figures` asks the tool
// about the bare file system image, and `kind` is the number the check must find.
struct FsCase {
  const char* name;
  uint32_t kind;
  std::vector<std::string> make;  // the file system's image is appended
  Figures (*figures)(const std::string&);
  bool partitioned;  // at kPartitionStart, else the whole image
  bool freeKnown;    // the tool reports free blocks
};

// A file system made by its tool in `fs`, and the disk image that holds it.
struct FsImages {
  // Formats a sparse file of 16 MiB and, for a partitioned case, copies it into the disk image at
  // the partition's start. Failures are reported with EXPECT because gtest's ASSERT macros return
  // from the function and cannot stand in a constructor.
  FsImages(const FsCase& c) {
    std::ofstream(fs).close();
    std::filesystem::resize_file(fs, kFsSectors * 512);
    std::vector<std::string> make = c.make;
    make.push_back(fs);
    const TestSupport::RunResult made = RunProgram(make);
    EXPECT_EQ(made.status, 0) << c.name << ": " << made.err;
    // Without a partition both names mean the same file, so the check reads the very image the
    // tool formatted and no copy is needed.
    if (!c.partitioned) {
      disk = fs;
      return;
    }
    // With bs=512 the seek counts sectors, so the file system's first byte lands at 2048 * 512 =
    // 1048576. conv=sparse leaves runs of zeros as holes, which keeps the copy small.
    const TestSupport::RunResult copied =
        RunProgram({"dd", "if=" + fs, "of=" + disk, "bs=512", "seek=" + std::to_string(kPartitionStart),
                    "conv=sparse,notrunc", "status=none"});
    EXPECT_EQ(copied.status, 0) << copied.err;
  }
  // Must stay the first member: the initializers of both paths use it, and members are initialized
  // in the order of their declaration. The directory also goes last, after the paths.
  TestSupport::TempDir dir{"corvane-check-policy"};
  std::string fs = dir / "fs.img";
  std::string disk = dir / "disk.img";
};

// The ext family as this build reads it: mkfs.ext4's defaults (extents,
// 64bit, metadata_csum) have no reader here, its ext3 form has.
const FsCase kFsCases[] = {
    {"ext3_partition", kExt3Kind, {"mkfs.ext4", "-t", "ext3", "-q", "-F", "-L", "chk"}, ExtFigures, true, true},
    {"fat_partition", kFat16Kind, {"mkfs.fat", "-F", "16", "-n", "CHK"}, FatFigures, true, false},
    {"ntfs_partition", kNtfsKind, {"mkntfs", "-q", "-F", "-f", "-L", "chk"}, NtfsFigures, true, true},
    {"ext3_whole_disk", kExt3Kind, {"mkfs.ext4", "-t", "ext3", "-q", "-F", "-L", "chk"}, ExtFigures, false, true},
};

// Builds the region for a case. A partition gives 2048 to 34816, the end being exclusive, which
// the record must turn into Size 32768. A whole disk gives 7 and 7; the tests expect Start 0 and
// the full size, so the equal pair acts as a marker and its value must not reach the record.
CheckRequest Request(int32_t level, const FsCase& c) {
  CheckRequest request;
  request.level = level;
  // The whole disk when first equals end.
  request.begin = c.partitioned ? kPartitionStart : 7;
  request.end = c.partitioned ? kPartitionStart + kFsSectors : 7;
  request.extra = 5;
  return request;
}

TEST(RealCheck, EachLevelOpensItsModeAndReadsWhatTheToolsReport) {
  ASSERT_TRUE(kProcessorsRegistered);
  for (const FsCase& c : kFsCases) {
    SCOPED_TRACE(c.name);
    const FsImages images(c);
    const Figures expected = c.figures(images.fs);
    // The tool readers return zeros when parsing fails; this stops the case there instead of
    // comparing the check with empty figures.
    ASSERT_GT(expected.blocks, 0u);
    for (int32_t level = 1; level <= 3; ++level) {
      SCOPED_TRACE("level " + std::to_string(level));
      // A new provider for each level, so that the recorded modes and the snapshot count belong to
      // one check.
      const WiseObject<RecordingProvider> provider(new RecordingProvider(images.disk));
      provider->stamp = 0x1234;
      // The braces matter: with parentheses this line would declare a function named policy that
      // takes a provider.
      CheckPolicy::RealCheck policy{WiseObject<Fdisk::FS::IOProvider>(provider)};
      Information record;
      policy.Check(Request(level, c), record);
      // Level 3 finds no snapshot and reads the disk opened for exclusive
      // reading instead.
      EXPECT_EQ(provider->modes, std::vector<uint32_t>{static_cast<uint32_t>(level - 1)});
      // The provider's snapshot handle is empty here, so level 3 asks once, gets nothing and opens
      // mode 2, which the modes above confirm.
      EXPECT_EQ(provider->snapshots, level == 3 ? 1 : 0);
      EXPECT_EQ(record.level, level);
      EXPECT_FALSE(record.info.Error.Failed()) << ErrorText(record.info.Error);
      // The finished record must not carry the device it was read from.
      EXPECT_EQ(record.info.Drive, nullptr);
      EXPECT_EQ(record.info.SectorSize, 512u);
      EXPECT_EQ(record.info.Start, c.partitioned ? kPartitionStart : 0);
      EXPECT_EQ(record.info.Size, kFsSectors);
      EXPECT_EQ(record.info.WriteCounter, 0x1234u);
      EXPECT_EQ(record.info.FSType, c.kind);
      // Level 1 is held to the kind and the region alone; block figures are compared from level 2
      // up.
      if (level < 2) continue;
      EXPECT_EQ(record.info.BlockSize, expected.blockSectors);
      EXPECT_EQ(record.info.BlockCount, expected.blocks);
      if (c.freeKnown) EXPECT_EQ(record.info.FreeBlockCount, expected.freeBlocks);
    }
  }
}

// Takes the kind from an unhinted level 1 check and feeds it back as the hint at all three levels.
// An ordinary volume must keep the hint; an unsupported version must leave its error in the record
// and set the hint to 0, so a later read is not steered by it.
TEST(RealCheck, TheHintGuidesTheReadAndAnUnsupportedVersionClearsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> make;
    uint64_t sectors;
    bool cleared;
  };
  // Sizes are in sectors: 320 * 2048 sectors of 512 bytes make 320 MiB for the XFS volume, against
  // 16 MiB for ext3.
  const Case cases[] = {
      {"ext3 keeps its hint", {"mkfs.ext4", "-t", "ext3", "-q", "-F"}, kFsSectors, false},
      // This build reads XFS only up to version 4.
      {"xfs v5", {"mkfs.xfs", "-q", "-f"}, 320 * 2048, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir{"corvane-check-hint"};
    const std::string image = dir / "fs.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, c.sectors * 512);
    std::vector<std::string> make = c.make;
    make.push_back(image);
    ASSERT_EQ(RunProgram(make).status, 0);
    // The kind a plain identification finds is the hint of the next read.
    const WiseObject<RecordingProvider> probe(new RecordingProvider(image));
    Information identified;
    CheckPolicy::RealCheck(WiseObject<Fdisk::FS::IOProvider>(probe)).Check(CheckRequest{1, 0, 0, 0}, identified);
    // A zero kind would make the hint look cleared from the start, and the comparison below could
    // not tell a kept hint from a cleared one.
    ASSERT_NE(identified.info.FSType, 0u);
    for (int32_t level = 1; level <= 3; ++level) {
      const WiseObject<RecordingProvider> provider(new RecordingProvider(image));
      provider->hint = identified.info.FSType;
      Information record;
      CheckPolicy::RealCheck(WiseObject<Fdisk::FS::IOProvider>(provider)).Check(CheckRequest{level, 0, 0, 0}, record);
      EXPECT_EQ(record.info.Error.Failed(), c.cleared) << ErrorText(record.info.Error);
      if (c.cleared) EXPECT_EQ(record.info.Error.Code(), 0x7000Au);
      EXPECT_EQ(record.hint, c.cleared ? 0u : identified.info.FSType) << "level " << level;
      EXPECT_EQ(record.level, level);
    }
  }
}

// The snapshot reads the file system's own image; the disk is never opened.
struct SnapshotRig {
  // The snapshot reads the bare file system image while the provider would open the disk image.
  // The two stamps differ so that WriteCounter shows the source used: 0xABCD for the snapshot,
  // 0x1234 for the disk.
  explicit SnapshotRig(const FsImages& images)
      : fsDisk(images.fs, 512, false),
        volume(new Fakes::FakeSnapshotVolume(fsDisk)),
        provider(new RecordingProvider(images.disk)) {
    volume->stamp = 0xABCD;
    provider->stamp = 0x1234;
    provider->snapshot = WiseObject<Fdisk::SnapshotVolume>(volume);
  }
  // Declared before the volume, which is constructed from it; the order of the members is the
  // order of construction, and destruction runs the other way.
  TestSupport::FileSimpleDisk fsDisk;
  WiseObject<Fakes::FakeSnapshotVolume> volume;
  WiseObject<RecordingProvider> provider;
};

// Both rows must give the same figures and region. They differ in the modes recorded, none against
// mode 2, and in the stamp, which together show where the data came from.
TEST(RealCheck, LevelThreeReadsOnTheSnapshotAndFallsBackToTheDiskWhenNoneIsMade) {
  const FsCase& ext4 = kFsCases[0];
  const FsImages images(ext4);
  const Figures expected = ExtFigures(images.fs);
  struct Case {
    const char* name;
    const char* failing;  // the snapshot request that fails; null: none
    bool onSnapshot;
  };
  const Case cases[] = {
      {"the snapshot is made", nullptr, true},
      {"the snapshot is refused", "CreateSnapshot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotRig rig(images);
    if (c.failing) rig.volume->failing = c.failing;
    Information record;
    CheckPolicy::RealCheck(WiseObject<Fdisk::FS::IOProvider>(rig.provider)).Check(Request(3, ext4), record);
    EXPECT_FALSE(record.info.Error.Failed()) << ErrorText(record.info.Error);
    EXPECT_EQ(record.level, 3);
    EXPECT_EQ(rig.provider->modes, c.onSnapshot ? std::vector<uint32_t>{} : std::vector<uint32_t>{2});
    EXPECT_EQ(record.info.WriteCounter, c.onSnapshot ? 0xABCDu : 0x1234u);
    EXPECT_EQ(record.info.BlockCount, expected.blocks);
    EXPECT_EQ(record.info.FreeBlockCount, expected.freeBlocks);
    // The snapshot image starts with the file system itself, yet the record must still give its
    // place on the disk, sector 2048.
    EXPECT_EQ(record.info.Start, kPartitionStart);
    EXPECT_EQ(record.info.Size, kFsSectors);
    EXPECT_EQ(record.info.Drive, nullptr);
    EXPECT_NE(record.info.Checked, 0);
  }
  // A snapshot that cannot tell its stamp is a fault of the source.
  SnapshotRig rig(images);
  rig.volume->failing = "GetStateStamp";
  Information record;
  CheckPolicy::RealCheck policy{WiseObject<Fdisk::FS::IOProvider>(rig.provider)};
  // This failure leaves Check as an exception, unlike a refused snapshot, which is replaced by a
  // read of the disk.
  EXPECT_EQ(ThrownCode([&] { policy.Check(Request(3, ext4), record); }), 0x10047Fu);
}

// A device that cannot be used makes Check throw, at each of the three levels. Levels outside 1 to
// 3 do not throw: they open nothing and return a record with the level and the provider's hint
// filled in.
TEST(RealCheck, AMissingDeviceOrOneWithoutSectorSizeIsRefusedAndOtherLevelsReadNothing) {
  const FsCase& ext4 = kFsCases[0];
  const FsImages images(ext4);
  for (const auto device : {RecordingProvider::Device::kNone, RecordingProvider::Device::kNoSectorSize}) {
    for (int32_t level = 1; level <= 3; ++level) {
      const WiseObject<RecordingProvider> provider(new RecordingProvider(images.disk));
      provider->device = device;
      CheckPolicy::RealCheck policy{WiseObject<Fdisk::FS::IOProvider>(provider)};
      Information record;
      EXPECT_EQ(ThrownCode([&] { policy.Check(Request(level, ext4), record); }), 0x100C10u) << "level " << level;
    }
  }
  for (const int32_t level : {0, 4, -1}) {
    const WiseObject<RecordingProvider> provider(new RecordingProvider(images.disk));
    // A nonzero hint shows that it is copied into the record although nothing is read and FSType
    // stays 0.
    provider->hint = 12;
    Information record;
    CheckPolicy::RealCheck(WiseObject<Fdisk::FS::IOProvider>(provider)).Check(Request(level, ext4), record);
    EXPECT_TRUE(provider->modes.empty());
    EXPECT_EQ(record.level, level);
    EXPECT_TRUE(record.info.Error.Empty());
    EXPECT_EQ(record.info.FSType, 0u);
    EXPECT_EQ(record.hint, 12u);
  }
}

TEST(RealCheck, AFailedReadStaysInTheRecord) {
  // mkfs.ext4's defaults with the superblock's checksum broken, under an
  // ext hint: no kind takes it, the read fails inside the record, the check
  // does not throw, and the hint stays.
  TestSupport::TempDir dir{"corvane-check-ext4"};
  const std::string image = dir / "ext4.img";
  std::ofstream(image).close();
  std::filesystem::resize_file(image, kFsSectors * 512);
  ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", image}).status, 0);
  {
    // The inner scope closes the stream, so the changed bytes are in the file before the first
    // check opens it.
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    // The ext superblock starts at byte 1024 and keeps its checksum in the last four of its 1024
    // bytes: 1024 + 0x3FC = 2044.
    file.seekp(1024 + 0x3FC);
    file.write("\x01\x02\x03\x04", 4);
  }
  for (int32_t level = 1; level <= 3; ++level) {
    const WiseObject<RecordingProvider> provider(new RecordingProvider(image));
    provider->hint = kExt3Kind;
    Information record;
    CheckPolicy::RealCheck policy{WiseObject<Fdisk::FS::IOProvider>(provider)};
    // ThrownCode gives 0 when nothing is thrown, so this line proves that Check returned; the next
    // one finds the error inside the record.
    EXPECT_EQ(ThrownCode([&] { policy.Check(CheckRequest{level, 0, 0, 0}, record); }), 0u);
    EXPECT_EQ(record.info.Error.Code(), 0x70005u) << "level " << level << ": " << ErrorText(record.info.Error);
    EXPECT_EQ(record.level, level);
    EXPECT_EQ(record.hint, kExt3Kind);
    // The region is filled in although the read failed: begin and end are both 0, which means the
    // whole image.
    EXPECT_EQ(record.info.Start, 0u);
    EXPECT_EQ(record.info.Size, kFsSectors);
  }
}

// The kept record has level 1 and answers a level 3 request with level 1 still. Start follows the
// request, 40 in place of 100, while Size stays at the kept 500 and is not recomputed as 90 - 40 =
// 50.
TEST(PreChecked, AnswersItsKeptRecordAtAnyLevelWithTheRequestsStart) {
  Information kept;
  kept.level = 1;
  kept.info.FSType = 9;
  kept.info.Start = 100;
  kept.info.Size = 500;
  kept.hint = 9;
  CheckPolicy::PreChecked policy(kept);
  for (const int32_t level : {1, 3}) {
    Information out;
    policy.Check(CheckRequest{level, 40, 90, 0}, out);
    EXPECT_EQ(out.level, 1);
    EXPECT_EQ(out.info.Start, 40u);
    EXPECT_EQ(out.info.Size, 500u);
    EXPECT_EQ(out.info.FSType, 9u);
    EXPECT_EQ(out.hint, 9u);
  }
}

}  // namespace CheckPolicyTests
