// Swap, XFS and Reiser4 partitions through the host end to end:
// create-volume --fs swap and set-label give what blkid and swaplabel read;
// XFS and Reiser4 partitions the tools made show in view as xfs_db and
// debugfs.reiser4 read them and take a new label xfs_repair and
// fsck.reiser4 accept; dry runs change no byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/resizer/linux/xfs_test_support.h"
#include "tests/resizer/reiserfs/reiser4_test_support.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Each test builds a dos-labelled image, has the host show partition 1 and relabel it, then copies
// that partition out so that outside tools can judge the result. The swap volume is made by the
// host itself, while the XFS and Reiser4 volumes are made apart by their own mkfs and put in at 1
// MiB. Changes go through one helper that hashes the image around a dry run before it commits. A
// partition copy is a snapshot under one fixed name, so it must be taken again after each commit.
class HostLinux : public TestSupport::HostImageTest {
 protected:
  // The image's bytes, without reading its holes.
  std::string Hash() { return LinuxTestSupport::Sha256(image_); }

  // dd counts in pieces of 128 sectors, so start 2048 with 32768 sectors becomes skip=16 and
  // count=256. The divisions round down: an extent off a 64 KiB bound would be copied from the
  // wrong place or cut short. A second call replaces the file whose path the first one returned.
  std::string Partition(uint64_t start, uint64_t sectors) {
    const std::string copy = dir_ / "part.img";
    std::remove(copy.c_str());
    // Whole 64 KiB pieces: both partitions start and end on them.
    TestSupport::ToolOutput({"dd", "if=" + image_, "of=" + copy, "bs=64K", "skip=" + std::to_string(start / 128),
                             "count=" + std::to_string(sectors / 128), "conv=sparse", "status=none"});
    return copy;
  }

  // Runs `args` without and then with --commit: the first writes nothing.
  RunResult DryThenCommit(std::vector<std::string> args) {
    // The hash must come before the dry run, as it is the only record of the untouched image. The
    // checks here are EXPECTs, since ASSERT cannot be used in a function that returns a value; the
    // commit therefore runs even after a failed dry run.
    const std::string before = Hash();
    const RunResult dry = Host(args);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(Hash(), before) << "a dry run wrote";
    args.push_back("--commit");
    const RunResult done = Host(args);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("on disk:"), std::string::npos) << done.out;
    return done;
  }
};

TEST_F(HostLinux, SwapIsCreatedRelabelledAndViewed) {
  // Writes a table without partitions, so free space 0 is where the new volume can go.
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\n").status, 0);
  DryThenCommit({"create-volume", "--disk", "0", "--free", "0", "--size", "16M", "--fs", "swap", "--label", "SW"});
  const std::string json = RunProgram({"sfdisk", "--json", image_}).out;
  // At 1 MiB, where sfdisk puts a new partition.
  ASSERT_NE(json.find("\"start\": 2048,"), std::string::npos) << json;
  // 16 MiB in sectors of 512 bytes: 16777216 / 512 = 32768.
  ASSERT_NE(json.find("\"size\": 32768,"), std::string::npos) << json;
  std::string area = Partition(2048, 32768);
  auto blkid = LinuxTestSupport::Blkid(area);
  EXPECT_EQ(blkid["TYPE"], "swap");
  EXPECT_EQ(blkid["LABEL"], "SW");
  // The swap header's last page number, little-endian after the version field at byte 1024: 0x0FFF
  // is 4095, the last of 4096 pages counted from 0.
  EXPECT_EQ(LinuxTestSupport::ReadBytes(area, 1028, 4), (std::vector<uint8_t>{0xFF, 0x0F, 0, 0}));
  RunResult view = Host({"view", "--json"});
  HostTest::ViewedFileSystem v = HostTest::ViewedFileSystems(view.out).at(1);
  EXPECT_EQ(v.filesystem, "FS_LINUXSWAP");
  EXPECT_EQ(v.label, "'SW'");
  EXPECT_EQ(v.blockSize, 4096u);
  EXPECT_EQ(v.blocks, 4096u);
  // Page 0 holds the header, so one of the 4096 pages is never free.
  EXPECT_EQ(v.freeBlocks, 4095u);
  EXPECT_EQ(v.error, "");

  // Kept as a string of its own because blkid is read anew after the relabel, which must leave the
  // UUID alone.
  const std::string uuid = blkid["UUID"];
  DryThenCommit({"set-label", "--disk", "0", "--partition", "1", "--label", "NEWSW"});
  area = Partition(2048, 32768);
  blkid = LinuxTestSupport::Blkid(area);
  EXPECT_EQ(blkid["LABEL"], "NEWSW");
  EXPECT_EQ(blkid["UUID"], uuid);
  EXPECT_NE(TestSupport::ToolOutput({"swaplabel", area}).find("LABEL: NEWSW"), std::string::npos);
  view = Host({"view", "--json"});
  EXPECT_EQ(HostTest::ViewedFileSystems(view.out).at(1).label, "'NEWSW'");
}

TEST_F(HostLinux, XfsIsViewedAndRelabelled) {
  constexpr uint64_t kStart = 2048;
  // 320 MiB is 655360 sectors, the size given to sfdisk below; with the 1 MiB before it the
  // partition ends well inside the 400 MiB image.
  constexpr uint64_t kSectors = 320 * LinuxTestSupport::kMiB / 512;
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(400 * LinuxTestSupport::kMiB), image_}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=655360, type=83\n").status, 0);
  const std::string volume = dir_ / "xfs.img";
  LinuxTestSupport::MakeSparse(volume, 320 * LinuxTestSupport::kMiB);
  // The prototype fills the volume with files while it is made, so no mount is needed and the
  // listings at the end have something to compare.
  TestSupport::ToolOutput({"mkfs.xfs", "-q", "-m", "crc=0", "-L", "XOLD", "-p", XfsTestSupport::WritePrototype(dir_.Path()), volume});
  // seek=1 with 1 MiB blocks lands on sector 2048. notrunc keeps the partition table and the
  // image's length; sparse skips zero blocks, which is right only while the image reads as zeros
  // there.
  TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  const auto sb = XfsTestSupport::SuperblockFields(volume);

  RunResult view = Host({"view", "--json"});
  HostTest::ViewedFileSystem v = HostTest::ViewedFileSystems(view.out).at(1);
  EXPECT_EQ(v.filesystem, "FS_XFS");
  EXPECT_EQ(v.label, "'XOLD'");
  EXPECT_EQ(std::to_string(v.blockSize), sb.at("blocksize"));
  EXPECT_EQ(std::to_string(v.blocks), sb.at("dblocks"));
  EXPECT_EQ(std::to_string(v.freeBlocks), sb.at("fdblocks"));
  EXPECT_EQ(v.error, "");

  DryThenCommit({"set-label", "--disk", "0", "--partition", "1", "--label", "XNEW"});
  const std::string copy = Partition(kStart, kSectors);
  EXPECT_EQ(LinuxTestSupport::Blkid(copy)["LABEL"], "XNEW");
  // The name field has 12 bytes: four letters and eight NULs, so the padding is checked too, which
  // blkid's answer would not show.
  EXPECT_EQ(XfsTestSupport::Fname(copy), "fname = \"XNEW\\000\\000\\000\\000\\000\\000\\000\\000\"\n");
  EXPECT_EQ(XfsTestSupport::RepairComplaints(copy), "");
  // The volume file was only read after mkfs, so its listing still stands for the tree before the
  // relabel.
  EXPECT_EQ(XfsTestSupport::Listing(copy), XfsTestSupport::Listing(volume));
}

TEST_F(HostLinux, Reiser4IsViewedAndRelabelled) {
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(100 * LinuxTestSupport::kMiB), image_}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=131072, type=83\n").status, 0);
  const std::string volume =
      Reiser4TestSupport::MakeReiser4(dir_ / "r4.img", 64 * LinuxTestSupport::kMiB, {"-L", "ROLD"});
  TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});

  const RunResult view = Host({"view", "--json"});
  const HostTest::ViewedFileSystem v = HostTest::ViewedFileSystems(view.out).at(1);
  EXPECT_EQ(v.filesystem, "FS_REISER4");
  EXPECT_EQ(v.label, "'ROLD'");
  EXPECT_EQ(v.blockSize, 4096u);
  // 64 MiB / 4096 = 16384 blocks, the same extent as the 131072 sectors in the table.
  EXPECT_EQ(v.blocks, 16384u);
  // The fresh file system takes 25 blocks: 16384 - 16359. The figure is fixed here, not read from
  // a tool, so it depends on how mkfs lays out an empty volume.
  EXPECT_EQ(v.freeBlocks, 16359u);
  EXPECT_EQ(v.error, "");

  DryThenCommit({"set-label", "--disk", "0", "--partition", "1", "--label", "RNEW"});
  const std::string copy = Partition(2048, 131072);
  EXPECT_EQ(LinuxTestSupport::Blkid(copy)["LABEL"], "RNEW");
  EXPECT_EQ(Reiser4TestSupport::FsckComplaints(copy, dir_ / "scratch.img"), "");
}

}  // namespace
