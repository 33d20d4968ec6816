// resize-volume, merge-volumes and split-volume end to end over the real
// plug-in, on dos and gpt images sfdisk made. What a partition holds must be
// where the table points after every commit: an ext4 (in an entry whose type
// names no file system, so the engine carries it as raw sectors) passes
// e2fsck -fn, raw bytes keep their digest. Without --commit every image
// keeps its sha256; refusals name the image and the reason, print nothing
// on stdout and write nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using Dumped = TestSupport::SfdiskDumpEntry;

using TestSupport::kRawDosType;
using TestSupport::kRawGptType;

constexpr uint64_t kFirstStart = 2048;
constexpr uint64_t kFirstSize = 16384;
constexpr uint64_t kSecondStart = 40960;
constexpr uint64_t kSecondSize = 8192;

class HostResizeVolume : public TestSupport::HostImageTest {
 protected:
  void Fresh() {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
  }
  void Table(const std::string& label, const std::string& first, const std::string& second) {
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: " + label + "\nstart=" +
                                                                 std::to_string(kFirstStart) + ", size=" +
                                                                 std::to_string(kFirstSize) + ", type=" + first +
                                                                 "\nstart=" + std::to_string(kSecondStart) +
                                                                 ", size=" + std::to_string(kSecondSize) +
                                                                 ", type=" + second + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Partition 1 (8 MiB) holds an ext4, partition 2 (4 MiB) raw bytes of a
  // known pattern; sectors 18432 to 40959 lie free between them.
  void Layout(const std::string& label) {
    Fresh();
    const std::string raw = label == "dos" ? kRawDosType : kRawGptType;
    Table(label, raw, raw);
    const RunResult made = RunProgram(
        {"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(kFirstStart * 512), image_, "8192k"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::fstream out(image_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kSecondStart * 512));
    std::string pattern(kSecondSize * 512, '\0');
    uint32_t x = 0x2545F491u;
    for (char& c : pattern) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    out.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
    ASSERT_TRUE(out.good());
  }
  std::vector<Dumped> Dump() { return TestSupport::SfdiskDumpEntries(image_); }
  std::string Cut(uint64_t start, uint64_t sectors, const char* name) {
    const std::string copy = dir_ / name;
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, start, sectors, copy);
    return copy;
  }
  // Empty when the ext4 at `start` is clean, else what e2fsck said.
  std::string Ext4At(uint64_t start) {
    const RunResult r = RunProgram({"e2fsck", "-fn", Cut(start, kFirstSize, "ext4.img")});
    return r.status == 0 ? "" : r.out + r.err;
  }
  std::string RawDigestAt(uint64_t start) {
    return RunProgram({"sha256sum", Cut(start, kSecondSize, "raw.img")}).out.substr(0, 64);
  }
  RunResult Run(const std::string& command, const std::vector<std::string>& args, bool commit) {
    std::vector<std::string> all = {command, "--disk", "0"};
    all.insert(all.end(), args.begin(), args.end());
    if (commit) all.push_back("--commit");
    return Host(all);
  }
  // sfdisk --verify, and sgdisk -v on a gpt, find nothing wrong.
  void ExpectTablesClean(const std::string& label) {
    const RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("No errors detected"), std::string::npos) << verify.out;
    if (label != "gpt") return;
    const RunResult v = RunProgram({"sgdisk", "-v", image_});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
  }
  struct Refusal {
    const char* command;
    std::vector<std::string> args;
    int status;
    const char* names;
  };
  // Each refusal, with and without --commit, exits with its status and
  // names why (and the image, past the usage checks) on stderr only, and
  // the image keeps its sha256.
  void ExpectRefusals(const std::vector<Refusal>& refusals) {
    const std::string before = Sha256();
    for (const Refusal& r : refusals) {
      for (bool commit : {false, true}) {
        std::string command = r.command;
        for (const std::string& a : r.args) command += " " + a;
        SCOPED_TRACE(command + (commit ? " --commit" : ""));
        const RunResult run = Run(r.command, r.args, commit);
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
        if (r.status == 1) {
          EXPECT_NE(run.err.find("disk.img"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Sha256(), before);
      }
    }
  }
  // What sfdisk --dump and, on a gpt, sgdisk -i read for partition `number`.
  void ExpectEntry(const std::string& label, size_t number, uint64_t start, uint64_t size) {
    const std::vector<Dumped> now = Dump();
    ASSERT_GE(now.size(), number);
    EXPECT_EQ(now[number - 1].start, start);
    EXPECT_EQ(now[number - 1].size, size);
    if (label != "gpt") return;
    const std::map<std::string, std::string> info =
        HostTest::ColonFields(RunProgram({"sgdisk", "-i", std::to_string(number), image_}).out);
    ASSERT_EQ(info.count("First sector"), 1u);
    ASSERT_EQ(info.count("Last sector"), 1u);
    EXPECT_EQ(info.at("First sector").substr(0, info.at("First sector").find(' ')), std::to_string(start));
    EXPECT_EQ(info.at("Last sector").substr(0, info.at("Last sector").find(' ')), std::to_string(start + size - 1));
  }
};

// The answer names the partition, where it lies and where it will; only the
// view changes. change-volume's --size/--offset are the same request.
TEST_F(HostResizeVolume, ADryRunQueuesTheNewExtentAndWritesNothing) {
  struct Case {
    const char* command;
    const char* partition;
    std::vector<std::string> extent;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"resize-volume", "2", {"--size", "16M"},
       "resize-volume: will change partition 2 of disk 0 (start=40960 size=8192, 4M) to start=40960 size=32768 "
       "(16M)\n"},
      {"resize-volume", "1", {"--start", "20480"},
       "resize-volume: will change partition 1 of disk 0 (start=2048 size=16384, 8M) to start=20480 size=16384 "
       "(8M)\n"},
      {"resize-volume", "2", {"--start", "20480", "--size", "10M"},
       "resize-volume: will change partition 2 of disk 0 (start=40960 size=8192, 4M) to start=20480 size=20480 "
       "(10M)\n"},
      // The engine fits the start asked for in front of partition 2.
      {"resize-volume", "1", {"--start", "30000"},
       "resize-volume: will change partition 1 of disk 0 (start=2048 size=16384, 8M) to start=30000 size=16384 "
       "(8M)\naligned: asked start=30000 size=16384, the engine uses start=24576 size=16384\n"},
      {"change-volume", "2", {"--offset", "10M", "--size", "20480"},
       "change-volume: will change partition 2 of disk 0 (start=40960 size=8192, 4M) to start=20480 size=20480 "
       "(10M)\n"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const std::string before = Sha256();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.extent[0]);
      std::vector<std::string> args = {"--partition", c.partition};
      args.insert(args.end(), c.extent.begin(), c.extent.end());
      const RunResult dry = Run(c.command, args, false);
      ASSERT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(dry.out, c.answer);
      EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
      EXPECT_EQ(Sha256(), before);
    }
  }
}

// Moves forward and back over the partition's own sectors, then a grow with
// a move: after each commit the tables read what the answer reported, they
// verify clean, and what the partition holds lies at its new start.
TEST_F(HostResizeVolume, CommitsMoveAndGrowWhatThePartitionsHold) {
  struct Step {
    const char* partition;
    std::vector<std::string> extent;
    uint64_t start;
    uint64_t size;
    const char* aligned;  // the answer's line when the engine moves the ask
  };
  const std::vector<Step> steps = {
      {"1", {"--start", "10240"}, 10240, kFirstSize, nullptr},  // overlaps its old place from below
      {"1", {"--start", "4096"}, 4096, kFirstSize, nullptr},    // overlaps it from above
      {"1", {"--start", "22528"}, 22528, kFirstSize, nullptr},  // clear of it
      {"2", {"--size", "16M"}, kSecondStart, 32768, nullptr},   // a grow in place
      {"2", {"--start", "43008", "--size", "20M"}, 43008, 40960, nullptr},
      {"1", {"--start", "30000"}, 26624, kFirstSize,
       "\naligned: asked start=30000 size=16384, the engine uses start=26624 size=16384\n"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const std::string raw = RawDigestAt(kSecondStart);
    uint64_t ext4Start = kFirstStart;
    uint64_t rawStart = kSecondStart;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.partition + std::string(" ") + s.extent[1]);
      std::vector<std::string> args = {"--partition", s.partition};
      args.insert(args.end(), s.extent.begin(), s.extent.end());
      const RunResult done = Run("resize-volume", args, true);
      ASSERT_EQ(done.status, 0) << done.err;
      EXPECT_NE(done.out.find("resize-volume: changed partition " + std::string(s.partition) + " of disk 0"),
                std::string::npos)
          << done.out;
      if (s.aligned) {
        EXPECT_NE(done.out.find(s.aligned), std::string::npos) << done.out;
      } else {
        EXPECT_NE(done.out.find(" to start=" + std::to_string(s.start) + " size=" + std::to_string(s.size) + " ("),
                  std::string::npos)
            << done.out;
        EXPECT_EQ(done.out.find("aligned:"), std::string::npos) << done.out;
      }
      EXPECT_NE(done.out.find("\non disk: start=" + std::to_string(s.start) + " size=" + std::to_string(s.size) +
                              "\n"),
                std::string::npos)
          << done.out;
      (s.partition == std::string("1") ? ext4Start : rawStart) = s.start;
      ExpectEntry(label, s.partition == std::string("1") ? 1 : 2, s.start, s.size);
      ExpectTablesClean(label);
      EXPECT_EQ(Ext4At(ext4Start), "");
      EXPECT_EQ(RawDigestAt(rawStart), raw);
    }
  }
}

// Whatever stops the change, the command says why and leaves every byte.
// Raw sectors do not shrink: the engine cannot tell what the cut would lose.
TEST_F(HostResizeVolume, RefusalsNameWhyAndWriteNothing) {
  const char* const c = "resize-volume";
  const std::vector<Refusal> refusals = {
      {c, {"--partition", "2", "--size", "4096"}, 1, "0x10303A"},
      {c, {"--partition", "1", "--start", "2048"}, 1, "lies at start=2048 size=16384 already"},
      {c, {"--partition", "1", "--start", "0"}, 1, "--start: "},
      {c, {"--partition", "1", "--size", "lots"}, 1, "--size: "},
      {c, {"--partition", "2", "--cluster", "4096"}, 1, "--cluster 4096: the engine would leave the blocks of FS_NONE at 512 bytes"},
      {c, {"--partition", "3", "--start", "20480"}, 1, "no partition 3"},
      {c, {"--partition", "1", "--start", "10M"}, 2, "--start takes a sector number, not 10M"},
      {c, {"--partition", "1", "--start", ""}, 2, "--start needs a value"},
      {c, {"--partition", "1"}, 2, "give --start, --size, --cluster or more than one"},
      {c, {"--partition", "0", "--size", "20480"}, 2, "--partition needs a partition number from 1"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    ExpectRefusals(refusals);
  }
}

// Where the engine would leave the partition as it lies, the request is
// refused instead of being reported done.
TEST_F(HostResizeVolume, AnExtentTheEngineCannotPlaceIsRefused) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    const RunResult filled = Run("resize-volume", {"--partition", "1", "--size", "38912"}, true);
    ASSERT_EQ(filled.status, 0) << filled.err;
    // The ext4 is read, so the file system's own size stops the move first.
    ExpectRefusals({{"resize-volume", {"--partition", "1", "--start", "4096"}, 1,
                     "the file system fills 16384 of its 38912 sectors"}});
    EXPECT_EQ(Ext4At(kFirstStart), "");
  }
}

// A file system the engine reads moves at its size to a new place and
// passes its checker there. The tool checks the copy cut out at the new
// start.
struct FileSystemMove {
  const char* name;
  const char* dosType;
  const char* gptType;
  std::vector<std::string> make;  // the image path and `size` are appended
  const char* size;
  std::vector<std::string> check;
};

const std::vector<FileSystemMove>& FileSystemMoves() {
  static const std::vector<FileSystemMove> moves = {
      {"fat16", "6", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
       {"mkfs.fat", "-F", "16", "-s", "2", "--offset=2048"}, "8192", {"fsck.fat", "-n"}},
      {"ext2", "83", "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
       {"mkfs.ext2", "-q", "-F", "-E", "offset=1048576"}, "8192k", {"e2fsck", "-fn"}},
  };
  return moves;
}

TEST_F(HostResizeVolume, AFileSystemMovesAtItsSizeAndPassesItsCheckerThere) {
  for (const char* label : {"dos", "gpt"}) {
    for (const FileSystemMove& m : FileSystemMoves()) {
      SCOPED_TRACE(std::string(label) + " " + m.name);
      Fresh();
      const bool dos = label == std::string("dos");
      Table(label, dos ? m.dosType : m.gptType, dos ? kRawDosType : kRawGptType);
      std::vector<std::string> make = m.make;
      make.push_back(image_);
      make.push_back(m.size);
      const RunResult made = RunProgram(make);
      ASSERT_EQ(made.status, 0) << made.out << made.err;
      const std::string before = Sha256();
      const RunResult dry = Run("resize-volume", {"--partition", "1", "--start", "22528"}, false);
      ASSERT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(Sha256(), before);
      const RunResult done = Run("resize-volume", {"--partition", "1", "--start", "22528"}, true);
      ASSERT_EQ(done.status, 0) << done.err;
      EXPECT_NE(done.out.find("\non disk: start=22528 size=16384\n"), std::string::npos) << done.out;
      ExpectEntry(label, 1, 22528, kFirstSize);
      ExpectTablesClean(label);
      std::vector<std::string> check = m.check;
      check.push_back(Cut(22528, kFirstSize, "moved.img"));
      const RunResult checked = RunProgram(check);
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
  }
}

// An ext2 with files shrinks and grows through resize-volume: a dry run
// writes nothing, a commit leaves the entry at the new size, a volume
// e2fsck -fn finds clean over it, and view --json reads the block count,
// free blocks and label that dumpe2fs -h gives.
TEST_F(HostResizeVolume, AnExt2ShrinksAndGrowsWithItsFiles) {
  Fresh();
  Table("dos", "83", kRawDosType);
  const std::string tree = dir_ / "tree";
  ASSERT_EQ(RunProgram({"mkdir", "-p", tree + "/docs", tree + "/more"}).status, 0);
  for (int i = 0; i < 40; ++i) {
    std::ofstream out(tree + "/docs/f" + std::to_string(i));
    out << std::string(static_cast<size_t>(i) * 701 + 1, static_cast<char>('a' + i % 26));
  }
  ASSERT_EQ(RunProgram({"ln", tree + "/docs/f3", tree + "/more/f3-again"}).status, 0);
  const RunResult made = RunProgram({"mkfs.ext2", "-q", "-F", "-b", "1024", "-L", "RESIZED", "-d", tree, "-E",
                                     "offset=" + std::to_string(kFirstStart * 512), image_, "8192k"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  struct Step {
    const char* size;
    uint64_t sectors;
  };
  // Partition 2 begins at 40960: 12M is the most partition 1 can grow to.
  const Step steps[] = {{"6M", 12288}, {"12M", 24576}, {"3M", 6144}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    const std::string before = Sha256();
    const RunResult dry = Run("resize-volume", {"--partition", "1", "--size", step.size}, false);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Sha256(), before);
    const RunResult done = Run("resize-volume", {"--partition", "1", "--size", step.size}, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    ExpectEntry("dos", 1, kFirstStart, step.sectors);
    ExpectTablesClean("dos");
    const std::string cut = Cut(kFirstStart, step.sectors, "ext2.img");
    const RunResult checked = RunProgram({"e2fsck", "-fn", cut});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const std::map<std::string, std::string> fields =
        HostTest::ColonFields(RunProgram({"dumpe2fs", "-h", cut}).out);
    ASSERT_EQ(fields.count("Block count"), 1u);
    EXPECT_EQ(std::stoull(fields.at("Block count")) * 2, step.sectors);
    const RunResult view = Host({"view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    const std::map<int, HostTest::ViewedFileSystem> viewed = HostTest::ViewedFileSystems(view.out);
    ASSERT_EQ(viewed.count(1), 1u);
    EXPECT_EQ(viewed.at(1).blocks, std::stoull(fields.at("Block count")));
    EXPECT_EQ(viewed.at(1).freeBlocks, std::stoull(fields.at("Free blocks")));
    EXPECT_EQ(viewed.at(1).label, "'RESIZED'");
    EXPECT_EQ(viewed.at(1).error, "");
    const RunResult listed = RunProgram({"debugfs", "-R", "ls -l /more", cut});
    EXPECT_NE(listed.out.find("f3-again"), std::string::npos) << listed.out;
    const RunResult content = RunProgram({"debugfs", "-R", "cat /docs/f39", cut});
    EXPECT_EQ(content.out, std::string(39 * 701 + 1, static_cast<char>('a' + 39 % 26)));
  }
  // Below what the files need: refused with the reason, nothing written.
  ExpectRefusals({{"resize-volume", {"--partition", "1", "--size", "256K"}, 1, "requires more free space"}});
}

// Merging and splitting carry files between file systems the engine reads:
// a partition it reads none in (raw bytes, an ext4 under a raw type) is
// refused before anything is queued, with or without --commit, and so are
// bad sizes, partitions and paths.
TEST_F(HostResizeVolume, MergeAndSplitRefuseWhatTheyCannotCarryAndWriteNothing) {
  const char* const m = "merge-volumes";
  const char* const s = "split-volume";
  const std::vector<Refusal> refusals = {
      {m, {"--partition", "2", "--into", "1"}, 1,
       "partition 2 holds no file system the engine reads; its files cannot be carried"},
      {m, {"--partition", "1", "--into", "3"}, 1, "no partition 3"},
      {m, {"--partition", "3", "--into", "1"}, 1, "no partition 3"},
      {m, {"--partition", "1", "--into", "1"}, 2, "--into names the partition being merged"},
      {m, {"--partition", "1"}, 2, "missing flag: --into"},
      {s, {"--partition", "1", "--size", "4M"}, 1,
       "partition 1 holds ext4, which the engine resizes but does not format; a split cannot make its new partition"},
      {s, {"--partition", "1", "--size", "4M", "--move", "a", "--move", "b/c"}, 1,
       "partition 1 holds ext4, which the engine resizes but does not format"},
      {s, {"--partition", "1", "--size", "4M", "--move", ""}, 2, "--move needs a path"},
      {s, {"--partition", "1", "--size", "16384"}, 1, "do not leave partition 1 any of its 16384"},
      {s, {"--partition", "1", "--size", "lots"}, 1, "--size: "},
      {s, {"--partition", "4", "--size", "4M"}, 1, "no partition 4"},
      {s, {"--partition", "1"}, 2, "missing flag: --size"},
      {s, {"--partition", "1", "--size", "4M", "--size", "8M"}, 2, "flag given twice: --size"},
  };
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label);
    ExpectRefusals(refusals);
  }
}

// A FAT16 grows into the free space after it and shrinks again: the file
// system follows the partition, fsck.fat finds nothing, the files read back
// equal and view reports the new size. Without --commit nothing changes.
TEST_F(HostResizeVolume, AFatVolumeGrowsAndShrinksWithItsFiles) {
  Fresh();
  Table("dos", "6", kRawDosType);
  const RunResult made = RunProgram({"mkfs.fat", "-F", "16", "-s", "2", "-n", "HOSTFAT", "--offset=2048", image_,
                                     "8192"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string volume = image_ + "@@" + std::to_string(kFirstStart * 512);
  const std::string payload = dir_ / "payload.bin";
  {
    std::ofstream out(payload, std::ios::binary);
    for (uint32_t i = 0; i < 70000; ++i) out.put(static_cast<char>(i * 7 + (i >> 9)));
  }
  ASSERT_EQ(RunProgram({"mmd", "-i", volume, "::/Folder"}).status, 0);
  ASSERT_EQ(RunProgram({"mcopy", "-i", volume, payload, "::/Folder/A long name.bin"}).status, 0);
  ASSERT_EQ(RunProgram({"mcopy", "-i", volume, payload, "::/SHORT.BIN"}).status, 0);
  const std::string before = dir_ / "tree-before";
  ASSERT_EQ(RunProgram({"mkdir", "-p", before}).status, 0);
  ASSERT_EQ(RunProgram({"mcopy", "-s", "-n", "-i", volume, "::/", before}).status, 0);

  struct Step {
    const char* name;
    uint64_t size;
  };
  const std::vector<Step> steps = {{"grow", 24576}, {"shrink", 12288}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string sha = Sha256();
    const std::vector<std::string> args = {"--partition", "1", "--size", std::to_string(step.size)};
    const RunResult dry = Run("resize-volume", args, false);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(Sha256(), sha);
    const RunResult done = Run("resize-volume", args, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    ExpectEntry("dos", 1, kFirstStart, step.size);
    ExpectTablesClean("dos");
    const std::string cut = Cut(kFirstStart, step.size, "fat.img");
    const RunResult fsck = RunProgram({"fsck.fat", "-n", "-v", cut});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.out.find("wrong"), std::string::npos) << fsck.out;
    // The file system itself took the new size, give or take the last
    // cluster's slack.
    std::smatch total;
    ASSERT_TRUE(std::regex_search(fsck.out, total, std::regex(R"((\d+) sectors total)"))) << fsck.out;
    const uint64_t sectors = std::stoull(total[1]);
    EXPECT_LE(sectors, step.size);
    EXPECT_GT(sectors + 8, step.size);
    const RunResult info = RunProgram({"minfo", "-i", cut, "::"});
    EXPECT_NE(info.out.find("disk label=\"HOSTFAT    \""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("hidden sectors: 2048"), std::string::npos) << info.out;
    const std::string after = dir_ / (std::string("tree-") + step.name);
    ASSERT_EQ(RunProgram({"mkdir", "-p", after}).status, 0);
    ASSERT_EQ(RunProgram({"mcopy", "-s", "-n", "-i", cut, "::/", after}).status, 0);
    const RunResult diff = RunProgram({"diff", "-r", before, after});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    const RunResult view = Host({"view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_NE(view.out.find(std::to_string(step.size * 512)), std::string::npos) << view.out;
  }
}

}  // namespace

namespace {

// Partition 1 holds an ext2 (which the engine shrinks and grows), partition
// 2 raw bytes; 22528 sectors lie free between them, so partition 1 may take
// 38912 sectors at most where it starts.
class HostResizeRoom : public HostResizeVolume {
 protected:
  void Ext2Layout(const std::string& label) {
    Fresh();
    Table(label, label == "dos" ? "83" : "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
          label == "dos" ? kRawDosType : kRawGptType);
    const RunResult made = RunProgram({"mkfs.ext2", "-q", "-F", "-b", "1024", "-E",
                                       "offset=" + std::to_string(kFirstStart * 512), image_, "8192k"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  // The starts and sizes sfdisk --json reads, in table order.
  std::vector<std::pair<uint64_t, uint64_t>> Extents() {
    const RunResult json = RunProgram({"sfdisk", "--json", image_});
    EXPECT_EQ(json.status, 0) << json.err;
    const RunResult lines = RunProgram({"python3", "-c",
                                        "import json, sys\n"
                                        "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
                                        "    print(p['start'], p['size'])\n"},
                                       json.out);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(lines.out);
    for (uint64_t start = 0, size = 0; in >> start >> size;) out.emplace_back(start, size);
    return out;
  }
};

// A table of resizes: each one that is done keeps every start it was not
// given (sfdisk --json before and after) and lands where its answer says;
// each size beyond the room is refused with the most that fits, with and
// without --commit, and the image keeps its sha256.
TEST_F(HostResizeRoom, NoResizeMovesAStartItWasNotGivenAndTooLargeIsRefused) {
  struct Case {
    const char* name;
    const char* command;
    const char* partition;
    std::vector<std::string> args;
    uint64_t start;        // done: the partition's start after it
    uint64_t size;         // done: its size after it
    const char* refusal;   // refused: what stderr names
  };
  const char* const most1 = "the most partition 1 can take from start=2048 is 38912 sectors (19M)";
  const std::vector<Case> cases = {
      {"grow", "resize-volume", "1", {"--size", "12M"}, kFirstStart, 24576, nullptr},
      {"shrink", "resize-volume", "1", {"--size", "6M"}, kFirstStart, 12288, nullptr},
      {"the exact room", "resize-volume", "1", {"--size", "38912"}, kFirstStart, 38912, nullptr},
      {"one sector more", "resize-volume", "1", {"--size", "38913"}, 0, 0, most1},
      {"a petabyte", "resize-volume", "1", {"--size", "1PiB"}, 0, 0, most1},
      {"change-volume a petabyte", "change-volume", "1", {"--size", "1PiB"}, 0, 0, most1},
      {"a move a petabyte long", "change-volume", "1", {"--offset", "10M", "--size", "1PiB"}, 0, 0,
       "the most partition 1 can take from start=20480 is 20480 sectors (10M)"},
  };
  for (const char* label : {"dos", "gpt"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(label) + " " + c.name);
      Ext2Layout(label);
      const std::vector<std::pair<uint64_t, uint64_t>> before = Extents();
      ASSERT_EQ(before.size(), 2u);
      std::vector<std::string> args = {"--partition", c.partition};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (c.refusal) {
        const std::string sha = Sha256();
        for (bool commit : {false, true}) {
          const RunResult run = Run(c.command, args, commit);
          EXPECT_EQ(run.status, 1) << run.out << run.err;
          EXPECT_NE(run.err.find("disk.img: --size " + c.args.back() + " ("), std::string::npos) << run.err;
          EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
          EXPECT_EQ(run.out, "");
          EXPECT_EQ(Sha256(), sha);
        }
        continue;
      }
      const RunResult done = Run(c.command, args, true);
      ASSERT_EQ(done.status, 0) << done.out << done.err;
      EXPECT_EQ(done.out.find("aligned:"), std::string::npos) << done.out;
      EXPECT_NE(done.out.find(" to start=" + std::to_string(c.start) + " size=" + std::to_string(c.size) + " ("),
                std::string::npos)
          << done.out;
      EXPECT_NE(done.out.find("\non disk: start=" + std::to_string(c.start) + " size=" + std::to_string(c.size) +
                              "\n"),
                std::string::npos)
          << done.out;
      const std::vector<std::pair<uint64_t, uint64_t>> after = Extents();
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after[0], std::make_pair(c.start, c.size));
      EXPECT_EQ(after[1], before[1]);
      ExpectTablesClean(label);
      const RunResult checked = RunProgram({"e2fsck", "-fn", Cut(c.start, c.size, "ext2.img")});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
  }
}

// The most that fits, as a refusal names it, is what the engine then does:
// at its start and that size, with no alignment note.
TEST_F(HostResizeRoom, TheMostARefusalNamesIsWhatTheResizeThenDoes) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Ext2Layout(label);
    const RunResult refused = Run("resize-volume", {"--partition", "2", "--size", "1PiB"}, false);
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    std::smatch most;
    ASSERT_TRUE(std::regex_search(refused.err, most,
                                  std::regex("the most partition 2 can take from start=40960 is (\\d+) sectors")))
        << refused.err;
    const std::string largest = most[1];
    const RunResult over =
        Run("resize-volume", {"--partition", "2", "--size", std::to_string(std::stoull(largest) + 1)}, false);
    EXPECT_EQ(over.status, 1) << over.out << over.err;
    EXPECT_NE(over.err.find(most[0].str()), std::string::npos) << over.err;
    const RunResult done = Run("resize-volume", {"--partition", "2", "--size", largest}, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(done.out.find("aligned:"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("\non disk: start=40960 size=" + largest + "\n"), std::string::npos) << done.out;
    const std::vector<std::pair<uint64_t, uint64_t>> after = Extents();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], std::make_pair(kFirstStart, kFirstSize));
    EXPECT_EQ(after[1], std::make_pair(kSecondStart, static_cast<uint64_t>(std::stoull(largest))));
    ExpectTablesClean(label);
  }
}

}  // namespace
