// The host's file-system commands over NTFS, end to end through the real
// plug-in on dos images: view gives the label, cluster size and counts
// ntfsinfo reads of a partition mkntfs made; create-volume --fs ntfs makes
// a partition ntfsfix accepts and ntfslabel names; set-label writes nothing
// in a dry run and relabels with --commit as ntfslabel reads it; a bad
// argument or a volume the engine refuses names why and writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/file_bytes.h"
#include "tests/support/io_log.h"

namespace {

using HostTest::ViewedFileSystem;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 40960;  // 20 MiB; the rest of the disk is free

const char kTable[] = "label: dos\nstart=2048, size=40960, type=7\n";

// "Cluster Size" -> "4096", ... from ntfsinfo -m.
std::map<std::string, std::string> Ntfsinfo(const std::string& file) {
  const RunResult r = RunProgram({"ntfsinfo", "-f", "-m", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of("\t ");
    const size_t colon = line.find(':');
    if (start == std::string::npos || colon == std::string::npos || colon < start) continue;
    // One blank after the colon: a label may begin with more.
    fields.emplace(line.substr(start, colon - start), colon + 2 <= line.size() ? line.substr(colon + 2) : "");
  }
  return fields;
}

// The sizes (`runs` false) or the runs of every $DATA attribute of record
// `inode`, as ntfsinfo -v dumps them.
std::string DataAttributes(const std::string& file, uint32_t inode, bool runs) {
  const RunResult r = RunProgram({"ntfsinfo", "-f", "-v", "-i", std::to_string(inode), file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string kept;
  bool inData = false;
  bool inRuns = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      inData = line.find("$DATA") != std::string::npos;
      inRuns = false;
      if (inData) kept += "$DATA\n";
      continue;
    }
    if (!inData) continue;
    if (line.find("Runlist:") != std::string::npos) inRuns = true;
    if (line.find("End of inode") != std::string::npos) inRuns = false;
    if (runs ? inRuns : line.find("size:") != std::string::npos || line.find("VCN") != std::string::npos)
      kept += line + "\n";
  }
  return kept;
}

std::string Ntfslabel(const std::string& file) {
  const RunResult r = RunProgram({"ntfslabel", "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ntfsfix -n accepts the volume and would change nothing.
void ExpectNtfsfixAccepts(const std::string& file) {
  const RunResult r = RunProgram({"ntfsfix", "-n", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("processed successfully"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("corrected"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("rror"), std::string::npos) << r.out << r.err;
}

class HostNtfs : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, kTable);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // mkntfs writes from the start of its file: the volume is made apart and
  // put in at the partition's offset.
  void Make(uint32_t clusterSize, const std::string& label, uint64_t sectors = kSectors) {
    const std::string part = dir_ / "made.img";
    std::remove(part.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(sectors * 512), part}).status, 0);
    std::vector<std::string> argv = {"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(clusterSize),
                                     "-p", std::to_string(kStart), "-H", "0", "-S", "0"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    argv.push_back(part);
    const RunResult made = RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const RunResult put = RunProgram({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                                      "conv=notrunc,sparse", "status=none"});
    ASSERT_EQ(put.status, 0) << put.err;
  }

  // `local` as `name` in the root of partition 1's volume; ntfscp writes
  // through a volume file of its own.
  void PutFile(const std::string& local, const std::string& name) {
    const std::string part = Copy(kStart, kSectors, "fill.img");
    const RunResult put = RunProgram({"ntfscp", "-f", part, local, name});
    ASSERT_EQ(put.status, 0) << put.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                          "conv=notrunc", "status=none"})
                  .status,
              0);
    std::remove(part.c_str());
  }

  // A partition as a file of its own, for the ntfs-3g tools.
  std::string Copy(uint64_t start, uint64_t sectors, const std::string& name = "part.img") {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, start, sectors, copy);
    return copy;
  }

  std::map<int, ViewedFileSystem> ViewJson() {
    const RunResult r = Host({"view", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return HostTest::ViewedFileSystems(r.out);
  }

  // Partition `number`'s start and size in sectors, as sfdisk reads them.
  void Partition(int number, uint64_t& start, uint64_t& size) {
    const RunResult json = RunProgram({"sfdisk", "--json", image_});
    ASSERT_EQ(json.status, 0) << json.err;
    const RunResult r = RunProgram({"python3", "-c",
                                    "import json, sys\np = json.load(sys.stdin)['partitiontable']['partitions'][" +
                                        std::to_string(number - 1) + "]\nprint(p['start'], p['size'])"},
                                   json.out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream(r.out) >> start >> size;
  }

  // `args` without --commit answers `dry` and writes nothing; with it,
  // the answer holds `committed`.
  void DryRunThenCommit(const std::vector<std::string>& args, const std::string& dry, const std::string& committed) {
    const std::string before = Sha256();
    const RunResult look = Host(args);
    ASSERT_EQ(look.status, 0) << look.err;
    EXPECT_NE(look.out.find(dry), std::string::npos) << look.out;
    EXPECT_EQ(Sha256(), before);
    std::vector<std::string> commit = args;
    commit.push_back("--commit");
    const RunResult done = Host(commit);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find(committed), std::string::npos) << done.out;
  }

  // The view's figures of partition `number` against ntfsinfo of `copy`.
  void ExpectViewMatches(int number, const std::string& copy, const std::string& label) {
    const std::map<std::string, std::string> info = Ntfsinfo(copy);
    const std::map<int, ViewedFileSystem> viewed = ViewJson();
    ASSERT_EQ(viewed.count(number), 1u);
    const ViewedFileSystem& v = viewed.at(number);
    EXPECT_EQ(v.filesystem, "FS_NTFS");
    EXPECT_EQ(v.label, HostTest::Repr(label));
    EXPECT_EQ(info.at("Volume Name"), label);
    EXPECT_EQ(std::to_string(v.blockSize), info.at("Cluster Size"));
    EXPECT_EQ(std::to_string(v.blocks), info.at("Volume Size in Clusters"));
    // "35983 (87.9%)"
    EXPECT_EQ(std::to_string(v.freeBlocks), info.at("Free Clusters").substr(0, info.at("Free Clusters").find(' ')));
    EXPECT_EQ(v.used, std::to_string(v.blocks - v.freeBlocks));
    EXPECT_EQ(v.error, "");
  }
};

struct ViewCase {
  const char* name;
  uint32_t clusterSize;
  const char* label;
};

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

class HostNtfsView : public HostNtfs, public ::testing::WithParamInterface<ViewCase> {};

const ViewCase kViewCases[] = {
    {"c512", 512, "small clusters"},
    {"c4096_utf8", 4096, "Größe"},
    {"c65536_no_label", 65536, ""},
};

TEST_P(HostNtfsView, ShowsWhatNtfsinfoReads) {
  const ViewCase& c = GetParam();
  Make(c.clusterSize, c.label);
  const std::string before = Sha256();
  ExpectViewMatches(1, Copy(kStart, kSectors), c.label);
  EXPECT_EQ(Sha256(), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, HostNtfsView, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

TEST_F(HostNtfs, CreateVolumeFormatsWhatTheToolsAccept) {
  // Free space 1 is the rest of the disk after partition 1.
  const std::vector<std::string> args = {"create-volume", "--disk", "0", "--free", "1", "--fs", "ntfs", "--label",
                                         "New Volume"};
  ASSERT_NO_FATAL_FAILURE(
      DryRunThenCommit(args, " fs=ntfs label=\"New Volume\"\n", " filesystem=FS_NTFS label=\"New Volume\"\n"));

  uint64_t start = 0, sectors = 0;
  Partition(2, start, sectors);
  ASSERT_GT(sectors, 0u);
  const std::string copy = Copy(start, sectors);
  ExpectNtfsfixAccepts(copy);
  EXPECT_EQ(Ntfslabel(copy), "New Volume");
  EXPECT_EQ(Ntfsinfo(copy).at("Volume Version"), "1.2");
  ExpectViewMatches(2, copy, "New Volume");
}

struct LabelCase {
  const char* name;
  const char* label;
  const char* onDisk;  // as ntfslabel reads it
};

void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class HostNtfsSetLabel : public HostNtfs, public ::testing::WithParamInterface<LabelCase> {};

const LabelCase kLabelCases[] = {
    {"short", "NEW", "NEW"},
    {"markup_and_spaces", " a<b>&c ", " a<b>&c "},
    {"not_ascii", "Ärger über Öl", "Ärger über Öl"},
    {"thirty_two", "abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
    {"cleared", "", ""},
};

TEST_P(HostNtfsSetLabel, DryRunWritesNothingAndCommitRelabels) {
  const LabelCase& c = GetParam();
  Make(4096, "OLD");
  const std::vector<std::string> args = {"set-label", "--disk", "0", "--partition", "1", "--label", c.label};
  ASSERT_NO_FATAL_FAILURE(DryRunThenCommit(args, "set-label: will relabel partition 1",
                                           std::string("on disk: label=\"") + c.onDisk + "\"\n"));
  const std::string copy = Copy(kStart, kSectors);
  EXPECT_EQ(Ntfslabel(copy), c.onDisk);
  ExpectNtfsfixAccepts(copy);
  ExpectViewMatches(1, copy, c.onDisk);
}

INSTANTIATE_TEST_SUITE_P(Labels, HostNtfsSetLabel, ::testing::ValuesIn(kLabelCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// Bad arguments and a volume whose MFT the engine refuses: exit status, a
// line naming why, nothing on standard output and every byte as it was.
TEST_F(HostNtfs, RefusalsNameWhyAndWriteNothing) {
  Make(4096, "OLD");
  // Record 0's second 512-byte block no longer ends in its update sequence
  // number: the boot sector still names the volume, its MFT is torn.
  const std::map<std::string, std::string> info = Ntfsinfo(Copy(kStart, kSectors));
  const uint64_t mft = std::stoull(info.at("LCN of Data Attribute for FILE_MFT")) * 4096;
  struct Refusal {
    const char* name;
    bool tornMft;
    std::vector<std::string> args;
    int status;
    const char* names;  // a text the error line holds
  };
  const std::string invalidUtf8("\xff\xfe", 2);
  const std::vector<Refusal> refusals = {
      {"no_such_partition", false, {"set-label", "--disk", "0", "--partition", "2", "--label", "X", "--commit"}, 1,
       "no partition 2"},
      // The engine takes 32 characters at most for NTFS.
      {"label_of_thirty_three",
       false,
       {"set-label", "--disk", "0", "--partition", "1", "--label", "abcdefghijklmnopqrstuvwxyz0123456", "--commit"},
       1,
       "Apply: An invalid parameter. (0x100404)"},
      {"no_label", false, {"set-label", "--disk", "0", "--partition", "1", "--commit"}, 2, "--label"},
      {"label_not_utf8", false, {"set-label", "--disk", "0", "--partition", "1", "--label", invalidUtf8, "--commit"},
       2, "UTF-8"},
      {"label_without_kind", false, {"create-volume", "--disk", "0", "--free", "0", "--label", "X", "--commit"}, 2,
       "--label needs --fs"},
      // Free space 0 is the 2047 sectors before partition 1.
      {"too_small_for_a_volume", false,
       {"create-volume", "--disk", "0", "--free", "0", "--fs", "ntfs", "--label", "X", "--commit"}, 1,
       "Format impossible (0x70007)"},
      {"kind_in_capitals", false, {"create-volume", "--disk", "0", "--free", "0", "--fs", "NTFS", "--commit"}, 2,
       "--fs"},
      {"torn_mft_commit", true, {"set-label", "--disk", "0", "--partition", "1", "--label", "X", "--commit"}, 1,
       "File record corrupted"},
      {"torn_mft_dry_run", true, {"set-label", "--disk", "0", "--partition", "1", "--label", "X"}, 1,
       "File record corrupted"},
  };
  bool torn = false;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    if (r.tornMft && !torn) {
      torn = true;
      const RunResult flip = RunProgram(
          {"python3", "-c",
           "import sys\nf = open(sys.argv[1], 'r+b')\nf.seek(int(sys.argv[2]))\nb = f.read(1)\n"
           "f.seek(int(sys.argv[2]))\nf.write(bytes([b[0] ^ 0xFF]))",
           image_, std::to_string(kStart * 512 + mft + 1022)});
      ASSERT_EQ(flip.status, 0) << flip.err;
    }
    const std::string before = Sha256();
    const RunResult run = Host(r.args);
    EXPECT_EQ(run.status, r.status) << run.out << run.err;
    EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Sha256(), before);
    if (r.tornMft) {
      // The view still names the volume, with the engine's error.
      const std::map<int, ViewedFileSystem> viewed = ViewJson();
      EXPECT_NE(viewed.at(1).error.find("File record corrupted"), std::string::npos) << viewed.at(1).error;
    }
  }
}

// An NTFS with a file grows, shrinks and moves through resize-volume, then
// is copied into free space with copy-volume: a dry run writes nothing; each
// commit leaves the entry where view --json and sfdisk read it, a volume
// ntfsfix accepts over it, the file's bytes and the label.
TEST_F(HostNtfs, ResizeMoveAndCopyCarryTheVolume) {
  Make(4096, "CARRIED");
  const std::string payload = dir_ / "payload.bin";
  {
    std::ofstream out(payload, std::ios::binary);
    for (uint32_t i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 13 + (i >> 11)));
  }
  PutFile(payload, "payload.bin");
  if (HasFatalFailure()) return;
  std::string expected;
  {
    expected = TestSupport::FileBytes(payload);
  }
  auto expectVolume = [&](int number, const std::string& what) {
    SCOPED_TRACE(what);
    uint64_t start = 0;
    uint64_t size = 0;
    Partition(number, start, size);
    const std::string copy = Copy(start, size);
    ExpectNtfsfixAccepts(copy);
    const RunResult check = RunProgram({"ntfsresize", "--check", "-f", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const RunResult cat = RunProgram({"ntfscat", copy, "payload.bin"});
    EXPECT_TRUE(cat.out == expected) << "payload differs";
    ExpectViewMatches(number, copy, "CARRIED");
    const RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_NE(verify.out.find("No errors detected."), std::string::npos) << verify.out;
  };
  struct Step {
    const char* name;
    std::vector<std::string> args;
    uint64_t start, size;
  };
  const std::vector<Step> steps = {
      {"grow", {"--size", "30M"}, kStart, 61440},
      {"shrink", {"--size", "12M"}, kStart, 24576},
      {"move", {"--start", "65536"}, 65536, 24576},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = {"resize-volume", "--disk", "0", "--partition", "1"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    DryRunThenCommit(args, "resize-volume: will change partition 1", "on disk: start=" + std::to_string(step.start));
    uint64_t start = 0;
    uint64_t size = 0;
    Partition(1, start, size);
    EXPECT_EQ(start, step.start) << step.name;
    EXPECT_EQ(size, step.size) << step.name;
    expectVolume(1, step.name);
  }
  DryRunThenCommit({"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "0"},
                   "copy-volume: partition 1 of disk 0", "copy-volume: copied");
  expectVolume(2, "copy");
  // Below what the files need: refused with the reason, nothing written.
  const std::string before = Sha256();
  const RunResult refused = Host({"resize-volume", "--disk", "0", "--partition", "1", "--size", "1M", "--commit"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err, "");
  EXPECT_EQ(Sha256(), before);
}

// --cluster gives the file system a new cluster size, with the extent or
// alone: a dry run answers what would change and writes nothing; a size
// that is no cluster size, or one the engine refuses, names why, prints
// nothing on stdout and writes nothing.
TEST_F(HostNtfs, ClusterSizeDryRunsAndRefusalsWriteNothing) {
  Make(4096, "GROW");
  const std::string from = "resize-volume: will change partition 1 of disk 0 (start=2048 size=40960, 20M) to ";
  struct Dry {
    std::vector<std::string> args;
    std::string answer;
  };
  const std::vector<Dry> dries = {
      {{"--cluster", "16K"}, from + "start=2048 size=40960 (20M) with clusters of 16384 bytes (now 4096)\n"},
      {{"--size", "30M", "--cluster", "8K"}, from + "start=2048 size=61440 (30M) with clusters of 8192 bytes (now 4096)\n"},
      // The size it has keeps it.
      {{"--size", "40960", "--cluster", "16384"},
       from + "start=2048 size=40960 (20M) with clusters of 16384 bytes (now 4096)\n"},
  };
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* names;
  };
  const std::vector<Refusal> refusals = {
      {{"--cluster", "1000"}, 1, "--cluster 1000: 1000 bytes is not a power of two"},
      {{"--cluster", "256"}, 1, "--cluster 256: 256 bytes is less than a sector (512 bytes)"},
      {{"--cluster", "lots"}, 1, "--cluster: "},
      {{"--cluster", "128K"}, 1, "Resize impossible (0x70008)"},
      {{"--cluster", ""}, 2, "--cluster needs a value"},
  };
  const std::string before = Sha256();
  for (const Dry& d : dries) {
    std::vector<std::string> args = {"resize-volume", "--disk", "0", "--partition", "1"};
    args.insert(args.end(), d.args.begin(), d.args.end());
    SCOPED_TRACE(d.args.back());
    const RunResult r = Host(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, d.answer);
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(), before);
  }
  for (const Refusal& f : refusals) {
    for (bool commit : {false, true}) {
      std::vector<std::string> args = {"resize-volume", "--disk", "0", "--partition", "1"};
      args.insert(args.end(), f.args.begin(), f.args.end());
      if (commit) args.push_back("--commit");
      SCOPED_TRACE(f.args.back() + (commit ? " --commit" : ""));
      const RunResult r = Host(args);
      EXPECT_EQ(r.status, f.status) << r.out << r.err;
      EXPECT_NE(r.err.find(f.names), std::string::npos) << r.err;
      if (f.status == 1) {
        EXPECT_NE(r.err.find("disk.img"), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Sha256(), before);
    }
  }
  // The fresh volume's $MFT is shorter than one such cluster: the dry run
  // does not read it, the commit does and refuses before any write.
  for (const char* cluster : {"32K", "65536"}) {
    SCOPED_TRACE(cluster);
    const RunResult r = Host({"resize-volume", "--disk", "0", "--partition", "1", "--cluster", cluster, "--commit"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Resize impossible (0x70008)"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(), before);
  }
}

// A volume with a tree of files takes larger clusters in place, then larger
// ones again with a grow: after each commit view --json and ntfsinfo read
// the new cluster size, ntfsresize --check and ntfsfix -n accept it, and
// ntfsls -R and ntfscat read the same tree and bytes.
TEST_F(HostNtfs, LargerClustersCarryTheFiles) {
  Make(4096, "GROW");
  const std::string tree = dir_ / "tree";
  ASSERT_EQ(RunProgram({"mkdir", "-p", tree + "/many"}).status, 0);
  // More records than a 64 KiB cluster holds.
  for (int i = 0; i < 90; ++i) std::ofstream(tree + "/many/file-" + std::to_string(i) + ".txt") << "file " << i;
  std::string big;
  for (uint32_t i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 13 + (i >> 11)));
  std::ofstream(tree + "/big.bin", std::ios::binary) << big;
  ASSERT_EQ(RunProgram({"ln", tree + "/many/file-1.txt", tree + "/link.txt"}).status, 0);
  const std::string wim = dir_ / "tree.wim";
  RunResult r = RunProgram({"wimcapture", tree, wim});
  ASSERT_EQ(r.status, 0) << "wimcapture: " << r.err;
  {
    const std::string part = Copy(kStart, kSectors, "fill.img");
    r = RunProgram({"wimapply", wim, part});
    ASSERT_EQ(r.status, 0) << "wimapply: " << r.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                          "conv=notrunc", "status=none"})
                  .status,
              0);
  }
  const std::string listing = RunProgram({"ntfsls", "-R", Copy(kStart, kSectors)}).out;
  ASSERT_NE(listing.find("file-89.txt"), std::string::npos) << listing;

  struct Step {
    const char* name;
    std::vector<std::string> args;
    uint32_t cluster;
  };
  const std::vector<Step> steps = {
      {"8 KiB in place", {"--cluster", "8192"}, 8192},
      {"64 KiB with a grow", {"--size", "30M", "--cluster", "64K"}, 65536},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = {"resize-volume", "--disk", "0", "--partition", "1"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    DryRunThenCommit(args, "with clusters of " + std::to_string(step.cluster) + " bytes",
                     "\non disk: cluster=" + std::to_string(step.cluster) + "\n");
    uint64_t start = 0;
    uint64_t size = 0;
    Partition(1, start, size);
    const std::string copy = Copy(start, size);
    EXPECT_EQ(Ntfsinfo(copy).at("Cluster Size"), std::to_string(step.cluster));
    ExpectViewMatches(1, copy, "GROW");
    EXPECT_EQ(ViewJson().at(1).blockSize, step.cluster);
    ExpectNtfsfixAccepts(copy);
    const RunResult check = RunProgram({"ntfsresize", "--check", "-f", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(RunProgram({"ntfsls", "-R", copy}).out, listing);
    EXPECT_TRUE(RunProgram({"ntfscat", copy, "big.bin"}).out == big) << "big.bin differs";
    EXPECT_EQ(RunProgram({"ntfscat", copy, "many/file-7.txt"}).out, "file 7");
    const RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_NE(verify.out.find("No errors detected."), std::string::npos) << verify.out;
  }
}

// A grow in place leaves the volume ntfsresize makes of a copy: the same
// cluster count, free clusters and $LogFile size (a larger volume's log
// is not made larger), the log in its old clusters.
TEST_F(HostNtfs, GrowInPlaceMatchesNtfsresize) {
  struct Case {
    uint32_t cluster;
    uint64_t sectors;
    const char* size;
    uint64_t grown;
    // The grown bitmap fits its old clusters (ntfsresize moves it anyway);
    // else it goes where ntfsresize puts it, as the clusters behind it are
    // taken.
    bool bitmapStays;
  };
  const std::vector<Case> cases = {{4096, kSectors, "60M", 122880, true},
                                   {2048, kSectors, "44M", 90112, false},
                                   {65536, kSectors, "62M", 126976, true},
                                   {4096, 2097152, "2G", 4194304, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cluster) + " to " + c.size);
    // Sparse: room for the grown partition behind the volume.
    const uint64_t imageBytes = std::max<uint64_t>(TestSupport::kHostImageBytes, (kStart + c.grown) * 512 + (1u << 20));
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(imageBytes), image_}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_},
                         "label: dos\nstart=2048, size=" + std::to_string(c.sectors) + ", type=7\n")
                  .status,
              0);
    Make(c.cluster, "GROWN", c.sectors);
    const std::string before = Copy(kStart, c.sectors);
    const std::string logBefore = DataAttributes(before, 2, false) + DataAttributes(before, 2, true);
    const std::string bitmapBefore = DataAttributes(before, 6, true);
    const std::string peer = Copy(kStart, c.sectors, "peer.img");
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(c.grown * 512), peer}).status, 0);
    const RunResult resized = RunProgram({"ntfsresize", "-f", "-f", "-s", std::to_string(c.grown * 512), peer});
    ASSERT_EQ(resized.status, 0) << resized.out << resized.err;
    DryRunThenCommit({"resize-volume", "--disk", "0", "--partition", "1", "--size", c.size},
                     "resize-volume: will change partition 1",
                     "\non disk: start=2048 size=" + std::to_string(c.grown) + "\n");
    const std::string ours = Copy(kStart, c.grown);
    ExpectNtfsfixAccepts(ours);
    const std::map<std::string, std::string> mine = Ntfsinfo(ours);
    const std::map<std::string, std::string> theirs = Ntfsinfo(peer);
    for (const char* field : {"Volume Size in Clusters", "Free Clusters", "Cluster Size"})
      EXPECT_EQ(mine.at(field), theirs.at(field)) << field;
    auto logSize = [](const std::string& file) {
      const std::string out = RunProgram({"ntfsinfo", "-f", "-i", "2", file}).out;
      const size_t at = out.find("Allocated size:");
      return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_FALSE(logSize(ours).empty());
    EXPECT_EQ(logSize(ours), logSize(peer));
    // The log stays where it was; $Bitmap and $BadClus get ntfsresize's
    // sizes.
    EXPECT_EQ(DataAttributes(ours, 2, false) + DataAttributes(ours, 2, true), logBefore);
    for (const uint32_t inode : {6u, 8u}) EXPECT_EQ(DataAttributes(ours, inode, false), DataAttributes(peer, inode, false));
    EXPECT_EQ(DataAttributes(ours, 8, true), DataAttributes(peer, 8, true));
    EXPECT_EQ(DataAttributes(ours, 6, true), c.bitmapStays ? bitmapBefore : DataAttributes(peer, 6, true));
    if (c.bitmapStays) EXPECT_NE(bitmapBefore, DataAttributes(peer, 6, true));
    ExpectViewMatches(1, ours, "GROWN");
    std::remove(ours.c_str());
    std::remove(peer.c_str());
  }
}

// A grow in place through the host reads each sector of $Bitmap's data once
// from the commit's exclusive lock until its record is complete: the change
// reads the bitmap to learn the old volume's free clusters, and the resize
// takes what it read instead of reading it again. ntfsfix accepts the grown
// volume and the file keeps its bytes, whether the bitmap stays or moves.
TEST_F(HostNtfs, GrowReadsEachBitmapSectorOnceFromTheLockToTheRecord) {
  struct Case {
    uint32_t cluster;
    const char* size;
    uint64_t grown;
  };
  const Case cases[] = {{4096, "60M", 122880}, {2048, "44M", 90112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cluster) + " to " + c.size);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, kTable).status, 0);
    Make(c.cluster, "READS");
    const std::string payload = dir_ / "payload.bin";
    {
      std::ofstream out(payload, std::ios::binary);
      for (uint32_t i = 0; i < 700000; ++i) out.put(static_cast<char>(i * 29 + (i >> 9) + c.cluster));
    }
    PutFile(payload, "payload.bin");
    if (HasFatalFailure()) return;
    // $Bitmap's runs: "0x0  0x5787  0x6" (VCN, LCN, clusters).
    const std::string before = Copy(kStart, kSectors);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::istringstream listed(DataAttributes(before, 6, true));
    for (std::string line; std::getline(listed, line);) {
      std::istringstream fields(line);
      std::string vcn, lcn, length;
      if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) continue;
      runs.emplace_back(std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16));
    }
    ASSERT_FALSE(runs.empty()) << DataAttributes(before, 6, true);
    // "Data size:\t\t 640 (0x280)": the bitmap's bytes, from its first run on.
    const std::string sizes = DataAttributes(before, 6, false);
    const size_t sizeAt = sizes.find("Data size:");
    ASSERT_NE(sizeAt, std::string::npos) << sizes;
    const uint64_t dataSectors = (std::stoull(sizes.substr(sizes.find_first_of("0123456789", sizeAt))) + 511) / 512;
    std::remove(before.c_str());

    const std::string log = dir_ / "io.log";
    std::remove(log.c_str());
    std::vector<std::string> grow = TestSupport::IoLogEnvironment(CORVANE_TEST_IO_LOG, log, image_);
    grow.insert(grow.end(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "resize-volume",
                             "--disk", "0", "--partition", "1", "--size", c.size, "--commit"});
    const RunResult done = RunProgram(grow);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("\non disk: start=2048 size=" + std::to_string(c.grown) + "\n"), std::string::npos)
        << done.out;
    const std::string ours = Copy(kStart, c.grown);
    ExpectNtfsfixAccepts(ours);
    EXPECT_TRUE(RunProgram({"ntfscat", ours, "payload.bin"}).out == TestSupport::FileBytes(payload))
        << "payload differs";
    std::remove(ours.c_str());

    const std::vector<TestSupport::LoggedIo> io = TestSupport::ReadIoLog(log);
    const TestSupport::ChangeSpan span = TestSupport::SpanOfChange(io);
    ASSERT_TRUE(span.Found()) << "no exclusive lock on the image followed by a completed record";
    uint64_t sector = 0;
    for (const auto& run : runs)
      for (uint64_t k = 0; k < run.second * c.cluster / 512 && sector < dataSectors; ++k, ++sector) {
        const uint64_t byte = kStart * 512 + run.first * c.cluster + k * 512;
        EXPECT_EQ(TestSupport::ReadsBeforeWritten(span, byte, byte + 512), 1u) << "sector " << sector << " of $Bitmap";
      }
    EXPECT_EQ(sector, dataSectors);
  }
}

}  // namespace
