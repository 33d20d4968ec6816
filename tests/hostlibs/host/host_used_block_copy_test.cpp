// copy-volume and move-volume of a file system the engine reads write the
// blocks that file system uses and leave the rest of the target unwritten.
// Each kind is made by its own tool in a 256 MiB partition holding some
// 30 MB of files and carried onto a fresh sparse image (or a free space of
// its own): the target image grows by at most the bytes the real tool says
// the copy uses, plus a tenth, plus what the create clears before the table
// names the new partition (its first MiB and last 128 KiB); the real checker
// accepts the copy and every file reads back with its sha256. A partition
// of random bytes, which names no file system, goes over sector by sector
// and compares byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/hostlibs/host/host_resume_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/file_digest.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kVolumeSectors = 256ull << 11;
// Random bytes need no room to show sparseness: a small partition keeps
// the row quick.
constexpr uint64_t kRawSectors = 32ull << 11;
// Room for the volume and a second one after it, for a move on its disk.
constexpr uint64_t kSourceImageBytes = (kStart + 2 * kVolumeSectors + 4096) * 512;
constexpr uint64_t kTargetImageBytes = (kStart + kVolumeSectors + 4096) * 512;
// Before the table names a new partition the create clears its head
// (1 MiB and 4095 bytes) and tail (128 KiB less a byte); on a fresh image
// those zeros are written too. The rest of the slack: the host file
// system's 4 KiB blocks around the file system's 1 and 2 KiB ones.
constexpr uint64_t kCreateClears = (1ull << 20) + (128ull << 10) + (256ull << 10);
constexpr char kHfsLabel[] = "CARRIED";

enum class Kind { kExt3, kFat32, kNtfs, kHfsPlus, kReiserfs, kRaw };

struct Row {
  const char* name;
  const char* command;
  Kind kind;
  int toDisk;  // 1: the fresh image; 0: the free space after the source
};

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

uint64_t Be32At(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

std::string Head(const std::string& file, size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(&head[0], static_cast<std::streamsize>(bytes));
  return head;
}

// The partition's sectors as a sparse file, a MiB a request.
void CutOut(const std::string& image, uint64_t start, uint64_t sectors, const std::string& file) {
  const RunResult r = RunProgram({"dd", "if=" + image, "of=" + file, "bs=1M", "iflag=skip_bytes,count_bytes",
                                  "skip=" + std::to_string(start * 512), "count=" + std::to_string(sectors * 512),
                                  "conv=sparse", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

uint64_t Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto it = fields.find(name);
  EXPECT_NE(it, fields.end()) << name;
  return it == fields.end() ? 0 : std::stoull(it->second);
}

class HostUsedBlockCopy : public TestSupport::HostImageTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    tree_ = dir_ / "tree";
    ASSERT_EQ(RunProgram({"mkdir", "-p", tree_}).status, 0);
    // Six files of 1 to 9 MiB and a few bytes, none a multiple of a block.
    const std::vector<uint64_t> sizes = {1, 2, 4, 6, 8, 9};
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "file" + std::to_string(i);
      const std::string path = tree_ + "/" + name;
      const RunResult r = RunProgram(
          {"bash", "-c", "head -c " + std::to_string((sizes[i] << 20) + 1000 * i + 17) + " /dev/urandom > " + path});
      ASSERT_EQ(r.status, 0) << r.err;
      files_[name] = TestSupport::FileSha256(path);
    }
  }

  // The volume by itself, made and filled by the kind's own tools.
  void MakeVolume(Kind kind, const std::string& volume) {
    const uint64_t sectors = kind == Kind::kRaw ? kRawSectors : kVolumeSectors;
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(sectors * 512), volume}).status, 0);
    RunResult r;
    switch (kind) {
      case Kind::kExt3:
        r = RunProgram({"mkfs.ext3", "-q", "-F", "-d", tree_, volume});
        break;
      case Kind::kFat32:
        r = RunProgram({"mkfs.fat", "-F", "32", volume});
        for (const auto& file : files_) {
          if (r.status != 0) break;
          r = Mtool("mcopy", {"-i", volume, tree_ + "/" + file.first, "::/" + file.first});
        }
        break;
      case Kind::kNtfs:
        r = RunProgram({"mkntfs", "-q", "-F", "-f", volume});
        for (const auto& file : files_) {
          if (r.status != 0) break;
          r = RunProgram({"ntfscp", "-f", volume, tree_ + "/" + file.first, file.first});
        }
        break;
      case Kind::kHfsPlus:
        MakeHfsPlus(volume, sectors);
        return;
      case Kind::kReiserfs:
        // No tool here writes a file into a ReiserFS without mounting it.
        r = RunProgram({"mkreiserfs", "-q", "-f", volume});
        break;
      case Kind::kRaw:
        r = RunProgram({"bash", "-c", "head -c " + std::to_string(sectors * 512) + " /dev/urandom > " + volume});
        break;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // xorriso makes the volume as large as its files and marks its own ISO
  // 9660 records inside it as used; the test's editor frees those and
  // grows the volume to the partition.
  void MakeHfsPlus(const std::string& volume, uint64_t sectors) {
    const std::string iso = dir_ / "hfs.iso";
    const RunResult made = RunProgram({"bash", "-c",
                                       "set -o pipefail; xorriso -as mkisofs -hfsplus -V " + std::string(kHfsLabel) +
                                           " " + tree_ + " 2>/dev/null | cp --sparse=always /dev/stdin " + iso});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string map = Head(iso, 65536);
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(HfsChecker::FindApmPartition(std::vector<uint8_t>(map.begin(), map.end()), "Apple_HFS", offset, length));
    ASSERT_EQ(RunProgram({"dd", "if=" + iso, "of=" + volume, "bs=1M", "iflag=skip_bytes,count_bytes",
                          "skip=" + std::to_string(offset), "count=" + std::to_string(length), "conv=sparse,notrunc",
                          "status=none"})
                  .status,
              0);
    const std::string header = Head(volume, 1536);
    const uint64_t blockSize = Be32At(header, 1024 + 40);
    const uint64_t blocks = Be32At(header, 1024 + 44);
    ASSERT_GT(blockSize, 0u);
    HfsChecker::VolumeEditor editor(volume);
    editor.FreeUnowned();
    editor.Grow(static_cast<uint32_t>(sectors * 512 / blockSize - blocks));
    editor.Save();
  }

  RunResult Mtool(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "MTOOLS_SKIP_CHECK=1", tool});
    return RunProgram(args);
  }

  // The bytes the file system on `copy` uses, as its tools (or, for HFS+,
  // its volume header) count them, its own metadata included.
  uint64_t UsedBytes(Kind kind, const std::string& copy) {
    switch (kind) {
      case Kind::kExt3: {
        const std::map<std::string, std::string> f = HostTest::Dumpe2fs(copy);
        return (Field(f, "Block count") - Field(f, "Free blocks")) * Field(f, "Block size");
      }
      case Kind::kFat32: {
        // The reserved sectors and the FATs, then the clusters fsck.fat
        // counts as used: "N files, USED/TOTAL clusters".
        const std::string boot = Head(copy, 512);
        const uint64_t sectorBytes = Le(boot, 11, 2);
        const uint64_t metadata = Le(boot, 14, 2) + Le(boot, 16, 1) * Le(boot, 36, 4);
        const RunResult r = RunProgram({"fsck.fat", "-n", copy});
        const size_t comma = r.out.rfind(", ");
        EXPECT_NE(comma, std::string::npos) << r.out;
        if (comma == std::string::npos) return 0;
        return metadata * sectorBytes + std::stoull(r.out.substr(comma + 2)) * Le(boot, 13, 1) * sectorBytes;
      }
      case Kind::kNtfs: {
        const std::map<std::string, std::string> f =
            HostTest::ColonFields(RunProgram({"ntfsinfo", "-f", "-m", copy}).out);
        std::map<std::string, std::string> trimmed;
        for (const auto& [name, value] : f) trimmed[name.substr(name.find_first_not_of("\t "))] = value;
        return (Field(trimmed, "Volume Size in Clusters") - Field(trimmed, "Free Clusters")) *
               Field(trimmed, "Cluster Size");
      }
      case Kind::kHfsPlus: {
        const std::string header = Head(copy, 1536);
        return (Be32At(header, 1024 + 44) - Be32At(header, 1024 + 48)) * Be32At(header, 1024 + 40);
      }
      case Kind::kReiserfs: {
        const std::map<std::string, std::string> f = HostTest::ColonFields(RunProgram({"debugreiserfs", copy}).out);
        return (Field(f, "Count of blocks on the device") -
                Field(f, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)")) *
               Field(f, "Blocksize");
      }
      case Kind::kRaw:
        break;
    }
    return 0;
  }

  // The real checker's complaint about `copy`, empty when it is clean.
  std::string CheckerComplaint(Kind kind, const std::string& copy) {
    RunResult r;
    switch (kind) {
      case Kind::kExt3: r = RunProgram({"e2fsck", "-fn", copy}); break;
      case Kind::kFat32: r = RunProgram({"fsck.fat", "-n", copy}); break;
      case Kind::kNtfs:
        r = RunProgram({"ntfsfix", "-n", copy});
        if (r.status == 0 && r.out.find("processed successfully") == std::string::npos) r.status = 1;
        break;
      case Kind::kHfsPlus:
        r = RunProgram({"7z", "t", "-thfs", copy});
        if (r.status == 0 && r.out.find("Everything is Ok") == std::string::npos) r.status = 1;
        break;
      case Kind::kReiserfs:
        r = RunProgram({"reiserfsck", "--check", "-q", "-y", copy}, std::string());
        if (r.status == 0 && (r.out + r.err).find("No corruptions found") == std::string::npos) r.status = 1;
        break;
      case Kind::kRaw: return "";
    }
    return r.status == 0 ? "" : r.out + r.err;
  }

  // The file's sha256 as the kind's reader takes it out of `copy`; the
  // bytes go through a file, not a pipe the test reads.
  std::string FileSha(Kind kind, const std::string& copy, const std::string& name) {
    const std::string out = dir_ / "out.bin";
    std::remove(out.c_str());
    RunResult r;
    switch (kind) {
      case Kind::kExt3: r = RunProgram({"debugfs", "-R", "dump /" + name + " " + out, copy}); break;
      case Kind::kFat32: r = Mtool("mcopy", {"-n", "-i", copy, "::/" + name, out}); break;
      case Kind::kNtfs: r = RunProgram({"bash", "-c", "ntfscat " + copy + " " + name + " > " + out}); break;
      case Kind::kHfsPlus:
        r = RunProgram({"bash", "-c", "7z x -thfs -so " + copy + " " + kHfsLabel + "/" + name + " > " + out});
        break;
      case Kind::kReiserfs:
      case Kind::kRaw: return "";
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return TestSupport::FileSha256(out);
  }

  static uint64_t SectorsOf(Kind kind) { return kind == Kind::kRaw ? kRawSectors : kVolumeSectors; }

  // The source image with the volume in partition 1 and `second` with an
  // empty dos table, both fresh; the volume's sha256.
  std::string PrepareImages(Kind kind, const std::string& second) {
    for (const auto& [image, bytes] : {std::pair<std::string, uint64_t>{image_, kSourceImageBytes},
                                       std::pair<std::string, uint64_t>{second, kTargetImageBytes}}) {
      EXPECT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(bytes), image}).status, 0);
    }
    static const std::map<Kind, std::string> kTypes = {{Kind::kExt3, "83"},    {Kind::kFat32, "c"},
                                                       {Kind::kNtfs, "7"},     {Kind::kHfsPlus, "af"},
                                                       {Kind::kReiserfs, "83"}, {Kind::kRaw, HostTest::kRawDosType}};
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=" + std::to_string(kStart) +
                                                                 ", size=" + std::to_string(SectorsOf(kind)) +
                                                                 ", type=" + kTypes.at(kind) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunProgram({"sfdisk", "-q", second}, "label: dos\n").status, 0);
    const std::string volume = dir_ / "volume.img";
    MakeVolume(kind, volume);
    EXPECT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=1M", "seek=" + std::to_string(kStart * 512),
                          "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    return TestSupport::FileSha256(volume);
  }

  std::string tree_;
  std::map<std::string, std::string> files_;  // name -> sha256
};

TEST_P(HostUsedBlockCopy, WritesOnlyTheUsedBlocksAndTheCopyChecksClean) {
  const Row& row = GetParam();
  const bool raw = row.kind == Kind::kRaw;
  const uint64_t sectors = SectorsOf(row.kind);
  const std::string second = dir_ / "second.img";
  const std::string sourceSha = PrepareImages(row.kind, second);
  if (HasFatalFailure()) return;

  const std::string target = row.toDisk == 0 ? image_ : second;
  const uint64_t before = AllocatedBytes(target);
  // On its own disk the free space after the source is the second one.
  const std::string free = row.toDisk == 0 ? "1" : "0";
  const RunResult done = Host({"--image", second, row.command, "--disk", "0", "--partition", "1", "--to-disk",
                               std::to_string(row.toDisk), "--free", free, "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const uint64_t written = AllocatedBytes(target) - before;

  const size_t at = done.out.rfind(" start=");
  ASSERT_NE(at, std::string::npos) << done.out;
  const uint64_t start = std::stoull(done.out.substr(at + 7));
  bool entry = false, sourceEntry = false;
  for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(target))
    entry = entry || (e.start == start && e.size == sectors);
  for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image_))
    sourceEntry = sourceEntry || e.start == kStart;
  EXPECT_TRUE(entry) << RunProgram({"sfdisk", "--dump", target}).out;
  EXPECT_EQ(sourceEntry, std::string(row.command) == "copy-volume");

  const std::string copy = dir_ / "copy.img";
  CutOut(target, start, sectors, copy);
  const std::string left = dir_ / "left.img";
  CutOut(image_, kStart, sectors, left);
  // A copy leaves its source as it was; a move's source sectors are not
  // cleared either, only its entry goes.
  EXPECT_EQ(TestSupport::FileSha256(left), sourceSha);
  if (raw) {
    EXPECT_EQ(TestSupport::FileSha256(copy), sourceSha);
    return;
  }
  EXPECT_EQ(CheckerComplaint(row.kind, copy), "");
  const uint64_t used = UsedBytes(row.kind, copy);
  EXPECT_GT(used, 0u);
  // A whole copy of the partition would be 256 MiB.
  EXPECT_LE(written, used + used / 10 + kCreateClears) << "used " << used;
  if (row.kind == Kind::kReiserfs) return;
  for (const auto& [name, sha] : files_) EXPECT_EQ(FileSha(row.kind, copy, name), sha) << name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostUsedBlockCopy,
                         ::testing::Values(Row{"copy_ext3", "copy-volume", Kind::kExt3, 1},
                                           Row{"copy_fat32", "copy-volume", Kind::kFat32, 1},
                                           Row{"copy_ntfs", "copy-volume", Kind::kNtfs, 1},
                                           Row{"copy_hfsplus", "copy-volume", Kind::kHfsPlus, 1},
                                           Row{"copy_reiserfs", "copy-volume", Kind::kReiserfs, 1},
                                           Row{"copy_raw", "copy-volume", Kind::kRaw, 1},
                                           Row{"move_ext3", "move-volume", Kind::kExt3, 1},
                                           Row{"move_fat32_on_its_disk", "move-volume", Kind::kFat32, 0},
                                           Row{"move_raw_on_its_disk", "move-volume", Kind::kRaw, 0}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class HostUsedBlockCopyBarrier : public HostUsedBlockCopy {};

// Each barrier on the target image fails in turn, until a run has none left
// to fail: a run that fails says so, the target's table then names no copy
// or a whole one (its checker accepts it, every file reads back), and the
// source keeps its bytes, and its entry until the target lists a whole copy
// (a move). A barrier that fails after the change's record is complete
// leaves that record: `view` names it and `resume --commit` ends the change.
TEST_P(HostUsedBlockCopyBarrier, AFailedBarrierLeavesNoEntryOrAWholeCopy) {
  const Row& row = GetParam();
  const uint64_t sectors = SectorsOf(row.kind);
  const std::string second = dir_ / "second.img";
  const std::string sourceSha = PrepareImages(row.kind, second);
  if (HasFatalFailure()) return;
  const std::string empty = dir_ / "empty.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", second, empty}).status, 0);
  const std::string pristine = dir_ / "pristine.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, pristine}).status, 0);
  const std::vector<std::string> environment =
      TestSupport::FailingFsyncEnvironment(CORVANE_TEST_FAILING_FSYNC, second);
  bool committed = false;
  int failed = 0;
  for (int at = 1; at <= 20 && !committed; ++at) {
    SCOPED_TRACE("barrier " + std::to_string(at) + " fails");
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", empty, second}).status, 0);
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", pristine, image_}).status, 0);
    std::vector<std::string> argv = environment;
    argv.insert(argv.end(), {"CORVANE_FAIL_FSYNC_AT=" + std::to_string(at), CORVANE_TEST_HOST, "--lib",
                             CORVANE_TEST_REAL_PLUGIN, "--image", image_, "--image", second, row.command, "--disk",
                             "0", "--partition", "1", "--to-disk", "1", "--free", "0", "--commit"});
    const RunResult run = RunProgram(argv);
    committed = run.status == 0;
    bool recorded = false;
    if (!committed) {
      ++failed;
      EXPECT_NE(run.err.find(std::string("corvane_host: ") + row.command + ": "), std::string::npos) << run.err;
      recorded = run.err.find("interrupted " + std::string(row.command == std::string("copy-volume") ? "copy" : "move")) !=
                 std::string::npos;
    }
    if (recorded) {
      // The failed run and the view name the change the record finishes;
      // resume ends it.
      std::string named;
      ASSERT_EQ(TestSupport::ResumeWhatViewNames({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image",
                                                  image_, "--image", second},
                                                 &named),
                "");
      EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    }
    const bool done = committed || recorded;
    const std::vector<TestSupport::SfdiskDumpEntry> made = TestSupport::SfdiskDumpEntries(second);
    ASSERT_LE(made.size(), 1u);
    EXPECT_TRUE(!done || made.size() == 1) << run.out << run.err;
    // A failed barrier after the change's own last one leaves the whole new
    // state behind the failure; never a mix of the two.
    bool sourceEntry = false;
    for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image_))
      sourceEntry = sourceEntry || e.start == kStart;
    EXPECT_EQ(sourceEntry, made.empty() || std::string(row.command) == "copy-volume") << run.err;
    const std::string left = dir_ / "left.img";
    CutOut(image_, kStart, sectors, left);
    EXPECT_EQ(TestSupport::FileSha256(left), sourceSha);
    if (made.empty()) continue;
    EXPECT_EQ(made[0].size, sectors);
    const std::string copy = dir_ / "copy.img";
    CutOut(second, made[0].start, sectors, copy);
    if (row.kind == Kind::kRaw) {
      EXPECT_EQ(TestSupport::FileSha256(copy), sourceSha);
      continue;
    }
    EXPECT_EQ(CheckerComplaint(row.kind, copy), "");
    for (const auto& [name, sha] : files_) EXPECT_EQ(FileSha(row.kind, copy, name), sha) << name;
  }
  EXPECT_TRUE(committed) << "a run with no barrier left to fail";
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostUsedBlockCopyBarrier,
                         ::testing::Values(Row{"copy_ext3", "copy-volume", Kind::kExt3, 1},
                                           Row{"copy_fat32", "copy-volume", Kind::kFat32, 1},
                                           Row{"move_ext3", "move-volume", Kind::kExt3, 1},
                                           Row{"copy_raw", "copy-volume", Kind::kRaw, 1}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
