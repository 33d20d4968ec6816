// The host's refusals for a kind, a size or a label, end to end over the
// real plug-in: each names the kind or the limit, what the partition has,
// and what would work, and none writes a byte (the image's digest kept,
// with --commit too). A kind the engine does not make is refused before
// any request is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/partition_table_checker.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;

constexpr char kMadeKinds[] = "ext2, ext3, fat12, fat16, fat32, ntfs, reiserfs, hfsplus, hfsx, swap";

struct LimitRefusal {
  const char* name;
  // The table sfdisk writes on a sparse image of `imageSize`; `mkfs`, when
  // given, makes a file system of `partBytes` put at sector 2048.
  const char* imageSize;
  const char* table;
  std::vector<std::string> mkfs;
  const char* partBytes;
  uint32_t sectorSize;  // the disk's sectors as the host serves them
  std::vector<std::string> args;  // the command; --commit is added
  int status;
  std::vector<std::string> says;  // each a text the error line holds
  bool beforeRequest = false;     // refused before any request reaches the engine
};

void PrintTo(const LimitRefusal& r, std::ostream* out) { *out << r.name; }

const char kLimitEmptyDos[] = "label: dos\n";
const char kLimitRaw20M[] = "label: dos\nstart=2048, size=40960, type=da\n";
const char kLimitLinux120M[] = "label: dos\nstart=2048, size=245760, type=83\n";
// Partition 1, a 1 MiB gap, partition 2: the gap is too small for 1.
const char kLimitGap[] = "label: dos\nstart=2048, size=20480, type=da\nstart=24576, size=20480, type=da\n";

const LimitRefusal kLimitRefusals[] = {
    // Kinds the engine does not make, and no kind at all: a bad command
    // line (exit 2) before any request reaches the engine.
    {"kind_not_made_ext4", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "ext4"}, 2,
     {"--fs ext4: the engine does not make ext4 file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_xfs", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "xfs"}, 2,
     {"--fs xfs: the engine does not make xfs file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_exfat", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "exfat"}, 2,
     {"--fs exfat: the engine does not make exfat file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_btrfs", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "btrfs"}, 2,
     {"--fs btrfs: the engine does not make btrfs file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_refs", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "refs"}, 2,
     {"--fs refs: the engine does not make refs file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_hpfs", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "hpfs"}, 2,
     {"--fs hpfs: the engine does not make hpfs file systems; it makes ", kMadeKinds}, true},
    {"kind_not_made_jfs", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "jfs"}, 2,
     {"--fs jfs: the engine does not make jfs file systems; it makes ", kMadeKinds}, true},
    {"kind_unknown", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "zfs"}, 2,
     {"--fs: no file system \"zfs\" (one of ", kMadeKinds}, true},
    {"format_kind_not_made", "130M", kLimitLinux120M, {"mkfs.ext4", "-q", "-F", "-L", "four"}, "120M", 512,
     {"format-volume", "--disk", "0", "--partition", "1", "--fs", "refs", "--force"}, 1,
     {"the engine cannot make refs on partition 1 (120M, sectors of 512 bytes): it makes ", kMadeKinds}},
    // FAT32 on a small disk of 4096-byte sectors: its clusters do not fit.
    {"fat32_too_small_4096", "64M", kLimitEmptyDos, {}, "", 4096,
     {"create-volume", "--disk", "0", "--free", "0", "--fs", "fat32"}, 1,
     {"fat32 needs at least 65525 clusters: the partition is ", " bytes, at least 268439552 are needed (clusters of "
      "4096 bytes; or --fs fat16 or fat12)"}},
    {"fat12_too_large", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--size", "40M", "--fs", "fat12"}, 1,
     {"--fs fat12: a fat12 holds at most 4084 clusters", "give a smaller --size, or --fs fat16"}},
    {"fat16_too_large", "9G", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--size", "5G", "--fs", "fat16"}, 1,
     {"--fs fat16: a fat16 holds at most 4G (8386856 sectors) here; the partition would be 5G (10485760 sectors): "
      "give --size 8386856 or less"}},
    {"fat32_format_too_small", "64M", kLimitRaw20M, {}, "", 512,
     {"format-volume", "--disk", "0", "--partition", "1", "--fs", "fat32", "--force"}, 1,
     {"the engine cannot make fat32 on partition 1 (20M, sectors of 512 bytes); fat32 needs at least 65525 "
      "clusters: with clusters of 512 bytes, a partition of at least 33554944 bytes"}},
    {"cluster_not_a_power_of_two", "64M", kLimitRaw20M, {}, "", 512,
     {"format-volume", "--disk", "0", "--partition", "1", "--fs", "fat32", "--cluster", "3K", "--force"}, 1,
     {"--cluster 3K: 3072 bytes is not a power of two"}},
    {"fat_label_character", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--size", "40M", "--fs", "fat32", "--label", "a*b"}, 1,
     {"--label \"a*b\": \"*\" (U+002A) cannot stand in a FAT label (nor any of "}},
    {"reiserfs_too_small", "64M", kLimitEmptyDos, {}, "", 512,
     {"create-volume", "--disk", "0", "--free", "0", "--size", "2M", "--fs", "reiserfs"}, 1,
     {"reiserfs needs a partition of at least 2052K (2M asked)"}},
    // A shrink of what the engine does not read cuts it: raw sectors. An
    // ext4 with checksummed metadata (mkfs.ext4's default) is not shrunk,
    // for that reason.
    {"shrink_raw", "64M", kLimitRaw20M, {}, "", 512,
     {"resize-volume", "--disk", "0", "--partition", "1", "--size", "10M"}, 1,
     {"partition 1 holds raw sectors, which the engine does not read: it cannot shrink it from 20M to 10M without "
      "cutting it; it can grow it or move it at its size"}},
    {"shrink_ext4_change_volume", "130M", kLimitLinux120M, {"mkfs.ext4", "-q", "-F", "-L", "four"}, "120M", 512,
     {"change-volume", "--disk", "0", "--partition", "1", "--size", "60M"}, 1,
     {"ext4 with metadata_csum or bigalloc is not shrunk here"}},
    {"label_on_ext4", "130M", kLimitLinux120M, {"mkfs.ext4", "-q", "-F", "-L", "four"}, "120M", 512,
     {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"}, 1,
     {"partition 1 holds ext4 (label \"four\"), which the engine reads but does not change: it cannot set a label "
      "there; it sets the labels of ",
      kMadeKinds}},
    {"move_into_a_small_gap", "64M", kLimitGap, {}, "", 512,
     {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}, 1,
     {"free space 1 of disk 0 holds 2048 sectors; partition 1 needs 20480"}},
};

class HostLimitRefusals : public ::testing::TestWithParam<LimitRefusal> {};

TEST_P(HostLimitRefusals, NameTheLimitAndWhatWorksAndWriteNothing) {
  const LimitRefusal& c = GetParam();
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", c.imageSize, image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image}, c.table).status, 0);
  if (!c.mkfs.empty()) {
    const std::string part = dir / "part.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", c.partBytes, part}).status, 0);
    std::vector<std::string> mkfs = c.mkfs;
    mkfs.push_back(part);
    ASSERT_EQ(RunProgram(mkfs).status, 0);
    ASSERT_EQ(RunProgram({"dd", "if=" + part, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
  }
  const std::string before = TableCheck::ImageState(image);
  ASSERT_NE(before.rfind("cannot", 0), 0u) << before;
  const std::string served = c.sectorSize == 512 ? image : image + ":" + std::to_string(c.sectorSize);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "dry run");
    // Each request and reply the run exchanges with the engine lands here.
    const std::string packets = dir / (commit ? "packets-commit" : "packets-dry");
    ASSERT_EQ(RunProgram({"mkdir", packets}).status, 0);
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--packets", packets,
                                     "--image", served};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (commit) argv.push_back("--commit");
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    const std::string sent = RunProgram({"find", packets, "-mindepth", "1"}).out;
    if (c.beforeRequest)
      EXPECT_EQ(sent, "") << "a request reached the engine";
    else
      EXPECT_NE(sent, "") << "the engine was asked before the refusal";
  }
  EXPECT_EQ(TableCheck::ImageState(image), before);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostLimitRefusals, ::testing::ValuesIn(kLimitRefusals),
                         [](const ::testing::TestParamInfo<LimitRefusal>& info) { return std::string(info.param.name); });

}  // namespace
