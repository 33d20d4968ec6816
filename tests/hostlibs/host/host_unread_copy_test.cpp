// copy-volume and move-volume of contents no driver of the engine reads: an
// ext4 as mkfs.ext4 makes it today, an XFS v5, an exFAT and random bytes,
// each under the Linux or Windows data type of a dos table and of a GPT. They
// travel sector by sector, as dd would carry them: the copy's extent equals
// the source's byte for byte, the real checker accepts the copy and blkid
// reads the same kind and UUID. A file system the engine reads but finds
// damaged is refused, naming the damage and the checker; a failed write
// names the image it failed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/hostlibs/host/host_resume_support.h"
#include "tests/support/sfdisk_entries.h"

namespace UnreadCopyTest {
namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSmallSectors = 64ull << 11;
// mkfs.xfs makes nothing below 300 MiB.
constexpr uint64_t kXfsSectors = 320ull << 11;
constexpr char kLinuxGpt[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr char kBasicDataGpt[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

enum class Kind { kExt4, kXfs, kExfat, kRandom };

struct Row {
  std::string name;
  Kind kind;
  bool gpt;
  const char* command;
};

uint64_t SectorsOf(Kind kind) { return kind == Kind::kXfs ? kXfsSectors : kSmallSectors; }

// The type a user gives such a volume: Windows data for exFAT, Linux data
// for the rest (random bytes included, as a disk wiped for reuse keeps it).
std::string TypeOf(Kind kind, bool gpt) {
  if (kind == Kind::kExfat) return gpt ? kBasicDataGpt : "7";
  return gpt ? kLinuxGpt : "83";
}

// blkid's low-level probe of the volume: its kind and UUID lines, empty for
// contents it finds nothing in.
std::string Probe(const std::string& volume) {
  const RunResult r = RunProgram({"blkid", "-p", "-o", "export", "-s", "TYPE", "-s", "UUID", volume});
  if (r.status != 0) return std::string();
  // The device line names the file probed.
  const size_t device = r.out.find("DEVNAME=");
  if (device == std::string::npos) return r.out;
  const size_t end = r.out.find('\n', device);
  return r.out.substr(0, device) + (end == std::string::npos ? "" : r.out.substr(end + 1));
}

class HostUnreadCopy : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    target_ = dir_ / "target.img";
  }

  // Some files of a few MiB for the ext4, none a multiple of a block.
  void MakeTree(const std::string& tree) {
    ASSERT_EQ(RunProgram({"mkdir", "-p", tree + "/sub"}).status, 0);
    for (int i = 0; i < 4; ++i) {
      const std::string path = tree + (i % 2 ? "/sub/file" : "/file") + std::to_string(i);
      ASSERT_EQ(RunProgram({"bash", "-c",
                            "head -c " + std::to_string((uint64_t(i + 1) << 20) + 1000 * i + 17) +
                                " /dev/urandom > " + path})
                    .status,
                0);
    }
  }

  // The volume by itself, made by the kind's own tool.
  void MakeVolume(Kind kind, const std::string& volume) {
    const uint64_t bytes = SectorsOf(kind) * 512;
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(bytes), volume}).status, 0);
    RunResult r;
    switch (kind) {
      case Kind::kExt4: {
        const std::string tree = dir_ / "tree";
        MakeTree(tree);
        if (HasFatalFailure()) return;
        r = RunProgram({"mkfs.ext4", "-q", "-F", "-d", tree, volume});
        break;
      }
      case Kind::kXfs: r = RunProgram({"mkfs.xfs", "-q", "-f", volume}); break;
      case Kind::kExfat: r = RunProgram({"mkfs.exfat", volume}); break;
      case Kind::kRandom:
        r = RunProgram({"bash", "-c", "head -c " + std::to_string(bytes) + " /dev/urandom > " + volume});
        break;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The source image with the volume in partition 1 and a fresh target with
  // an empty table of the same kind; blkid's probe of the volume.
  std::string PrepareImages(const Row& row) {
    const uint64_t sectors = SectorsOf(row.kind);
    const std::string label = row.gpt ? "gpt" : "dos";
    for (const std::string& image : {image_, target_}) {
      EXPECT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string((kStart + sectors + 4096) * 512), image}).status, 0);
    }
    RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: " + label + "\nstart=" + std::to_string(kStart) +
                                                           ", size=" + std::to_string(sectors) +
                                                           ", type=" + TypeOf(row.kind, row.gpt) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunProgram({"sfdisk", "-q", target_}, "label: " + label + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string volume = dir_ / "volume.img";
    MakeVolume(row.kind, volume);
    if (HasFatalFailure()) return "";
    EXPECT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=" + std::to_string(kStart * 512),
                          "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    const std::string probed = Probe(volume);
    std::remove(volume.c_str());
    return probed;
  }

  // The partition's sectors as a sparse file of their own.
  std::string CutOut(const std::string& image, uint64_t start, uint64_t sectors) {
    const std::string file = dir_ / "copy.img";
    std::remove(file.c_str());
    const RunResult r = RunProgram({"dd", "if=" + image, "of=" + file, "bs=1M", "iflag=skip_bytes,count_bytes",
                                    "skip=" + std::to_string(start * 512), "count=" + std::to_string(sectors * 512),
                                    "conv=sparse", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return file;
  }

  // The real checker's complaint about `copy`, empty when it is clean.
  static std::string CheckerComplaint(Kind kind, const std::string& copy) {
    RunResult r;
    switch (kind) {
      case Kind::kExt4: r = RunProgram({"e2fsck", "-fn", copy}); break;
      case Kind::kXfs: r = RunProgram({"xfs_repair", "-n", "-f", copy}); break;
      case Kind::kExfat: r = RunProgram({"fsck.exfat", "-n", copy}); break;
      case Kind::kRandom: return "";
    }
    return r.status == 0 ? "" : r.out + r.err;
  }

  // The copy on the target: byte-equal to the source's extent, accepted by
  // the checker, probed as the source was; its table entry has the
  // source's type.
  void ExpectFaithfulCopy(const Row& row, const std::string& probed, uint64_t start) {
    const uint64_t sectors = SectorsOf(row.kind);
    const RunResult same = RunProgram({"cmp", "-n", std::to_string(sectors * 512),
                                       "-i", std::to_string(kStart * 512) + ":" + std::to_string(start * 512),
                                       image_, target_});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    bool entry = false;
    for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(target_))
      if (e.start == start && e.size == sectors) {
        entry = true;
        EXPECT_EQ(e.type, TypeOf(row.kind, row.gpt));
      }
    EXPECT_TRUE(entry) << RunProgram({"sfdisk", "--dump", target_}).out;
    const std::string copy = CutOut(target_, start, sectors);
    EXPECT_EQ(CheckerComplaint(row.kind, copy), "");
    EXPECT_EQ(Probe(copy), probed);
    std::remove(copy.c_str());
  }

  bool SourceEntry() {
    for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image_))
      if (e.start == kStart) return true;
    return false;
  }

  RunResult Transfer(const Row& row, std::vector<std::string> before = {}) {
    before.insert(before.end(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--image",
                                 target_, row.command, "--disk", "0", "--partition", "1", "--to-disk", "1", "--free",
                                 "0", "--commit"});
    return RunProgram(before);
  }

  std::string target_;
};

class HostUnreadCopyKinds : public HostUnreadCopy, public ::testing::WithParamInterface<Row> {};

TEST_P(HostUnreadCopyKinds, GoesOverSectorBySectorAndReadsAsTheSource) {
  const Row& row = GetParam();
  const std::string probed = PrepareImages(row);
  if (HasFatalFailure()) return;
  if (row.kind != Kind::kRandom) EXPECT_NE(probed.find("UUID="), std::string::npos) << probed;
  // The engine reads no file system there (the view names what libblkid
  // finds as not supported, or none), or reads an ext4 it copies block for
  // block only, and the copy goes on.
  const RunResult view = Host({"view"});
  if (row.kind == Kind::kExt4)
    EXPECT_NE(view.out.find("ext4 (read-only here)"), std::string::npos) << view.out;
  else
    EXPECT_TRUE(view.out.find("(not supported here)") != std::string::npos ||
                view.out.find(" none ") != std::string::npos)
        << view.out;

  const RunResult done = Transfer(row);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const size_t at = done.out.rfind(" start=");
  ASSERT_NE(at, std::string::npos) << done.out;
  const uint64_t start = std::stoull(done.out.substr(at + 7));
  EXPECT_NE(done.out.find(" size=" + std::to_string(SectorsOf(row.kind)) + " "), std::string::npos) << done.out;
  ExpectFaithfulCopy(row, probed, start);
  EXPECT_EQ(SourceEntry(), std::string(row.command) == "copy-volume");
}

std::vector<Row> AllRows() {
  static const std::vector<Row> kinds = {
      {"ext4_dos", Kind::kExt4, false, ""},    {"ext4_gpt", Kind::kExt4, true, ""},
      {"xfs_dos", Kind::kXfs, false, ""},      {"xfs_gpt", Kind::kXfs, true, ""},
      {"exfat_dos", Kind::kExfat, false, ""},  {"exfat_gpt", Kind::kExfat, true, ""},
      {"random_dos", Kind::kRandom, false, ""}, {"random_gpt", Kind::kRandom, true, ""}};
  std::vector<Row> rows;
  for (const char* command : {"copy-volume", "move-volume"})
    for (Row row : kinds) {
      row.name = std::string(command[0] == 'c' ? "copy_" : "move_") + row.name;
      row.command = command;
      rows.push_back(row);
    }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostUnreadCopyKinds, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Each barrier on the target fails in turn until a run has none left to
// fail: a failed run names the target image, the one that failed, and
// leaves the source's entry; the move takes the entry away only with a
// whole copy in place. A failure after the change's record is complete
// names the change, and resume finishes it.
TEST_F(HostUnreadCopy, AFailedTargetIsNamedAndTheMoveKeepsItsSourceUntilTheCopyIsWhole) {
  const Row row{"move_ext4_gpt", Kind::kExt4, true, "move-volume"};
  const std::string probed = PrepareImages(row);
  if (HasFatalFailure()) return;
  const std::string empty = dir_ / "empty.img";
  const std::string pristine = dir_ / "pristine.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", target_, empty}).status, 0);
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, pristine}).status, 0);
  const std::vector<std::string> environment =
      TestSupport::FailingFsyncEnvironment(CORVANE_TEST_FAILING_FSYNC, target_);
  bool committed = false;
  int failed = 0;
  for (int at = 1; at <= 20 && !committed; ++at) {
    SCOPED_TRACE("barrier " + std::to_string(at) + " fails");
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", empty, target_}).status, 0);
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", pristine, image_}).status, 0);
    std::vector<std::string> before = environment;
    before.push_back("CORVANE_FAIL_FSYNC_AT=" + std::to_string(at));
    const RunResult run = Transfer(row, before);
    committed = run.status == 0;
    // A failure once the change's record is complete names the change
    // that resume finishes as the run's last line.
    const bool recorded = !committed && run.err.find("interrupted move") != std::string::npos;
    if (!committed) {
      ++failed;
      const size_t failure = run.err.find("corvane_host: move-volume: " + target_ + ": ");
      EXPECT_NE(failure, std::string::npos) << run.err;
      if (!recorded) EXPECT_EQ(run.err.find(image_ + ":"), std::string::npos) << run.err;
    }
    if (recorded) {
      std::string named;
      ASSERT_EQ(TestSupport::ResumeWhatViewNames(
                    {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--image", target_}, &named),
                "");
      EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    }
    const std::vector<TestSupport::SfdiskDumpEntry> made = TestSupport::SfdiskDumpEntries(target_);
    ASSERT_LE(made.size(), 1u);
    // A failure after the copy is whole may come when the source's entry
    // is gone already; never before.
    if (committed || recorded || !SourceEntry()) ASSERT_EQ(made.size(), 1u) << run.err;
    if (recorded) EXPECT_FALSE(SourceEntry());
    if (!made.empty()) ExpectFaithfulCopy(row, probed, made[0].start);
  }
  EXPECT_TRUE(committed) << "a run with no barrier left to fail";
  EXPECT_GT(failed, 0);
}

// An ext3 the engine reads, with a block bitmap of random bytes: its copy
// would carry the damage, so it is refused, and the message says what is
// wrong and which checker mends it. Nothing is written.
TEST_F(HostUnreadCopy, ADamagedFileSystemTheEngineReadsIsRefusedNamingTheDamageAndTheChecker) {
  const std::string volume = dir_ / "volume.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSmallSectors * 512), volume}).status, 0);
  ASSERT_EQ(RunProgram({"mkfs.ext3", "-q", "-F", volume}).status, 0);
  const std::string field = RunProgram({"bash", "-c", "dumpe2fs " + volume + " 2>/dev/null | grep -m1 'Block bitmap at'"}).out;
  const size_t at = field.find(" at ");
  ASSERT_NE(at, std::string::npos) << field;
  const uint64_t bitmap = std::stoull(field.substr(at + 4));
  ASSERT_EQ(RunProgram({"dd", "if=/dev/urandom", "of=" + volume, "bs=1024", "seek=" + std::to_string(bitmap),
                        "count=1", "conv=notrunc", "status=none"})
                .status,
            0);
  ASSERT_NE(RunProgram({"e2fsck", "-fn", volume}).status, 0) << "the bitmap is damaged";
  for (const std::string& image : {image_, target_}) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string((kStart + kSmallSectors + 4096) * 512), image}).status, 0);
  }
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=" + std::to_string(kSmallSectors) +
                                                     ", type=83\n")
                .status,
            0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", target_}, "label: dos\n").status, 0);
  ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
                .status,
            0);
  const std::string sourceSha = Sha256();
  const std::string targetSha = RunProgram({"sha256sum", target_}).out.substr(0, 64);
  for (const char* command : {"copy-volume", "move-volume"}) {
    SCOPED_TRACE(command);
    const RunResult run = Transfer(Row{"damaged", Kind::kExt4, false, command});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("corvane_host: " + std::string(command) + ": " + image_ + ": "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Block bitmap corrupted"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the ext3 file system of partition 1 is damaged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("e2fsck -f"), std::string::npos) << run.err;
    EXPECT_EQ(Sha256(), sourceSha);
    EXPECT_EQ(RunProgram({"sha256sum", target_}).out.substr(0, 64), targetSha);
  }
}

}  // namespace
}  // namespace UnreadCopyTest
