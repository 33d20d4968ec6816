// copy-volume and move-volume end to end over the real plug-in, on dos and
// gpt images sfdisk made, with an ext4 and a FAT32 in entries whose type
// names no file system: the engine finds the FAT32 there and copies its used
// clusters, and carries the ext4, which it does not read, as raw sectors. Without
// --commit both images keep their sha256; after it the entry lies where the
// queued run said, the table verifies, and the copy cut out of the image
// passes e2fsck or fsck.fat while the source keeps its bytes.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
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

constexpr uint64_t kSource = 2048;
// A FAT32 needs its clusters: 40 MiB, twice over on one disk.
constexpr uint64_t kSectors = 81920;
constexpr uint64_t kImageBytes = 128ull << 20;

class HostCopyVolume : public TestSupport::HostImageTest {
 protected:
  // Partition 1 at 2048 holding the file system; the second image has a
  // table and nothing else.
  void Layout(const std::string& label, bool fat) {
    second_ = dir_ / "second.img";
    for (const std::string& image : {image_, second_}) {
      ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image}).status, 0);
    }
    const std::string type = label == "dos" ? HostTest::kRawDosType : HostTest::kRawGptType;
    RunResult r = RunProgram({"sfdisk", "-q", image_},
                             "label: " + label + "\nstart=2048, size=" + std::to_string(kSectors) + ", type=" + type + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({"sfdisk", "-q", second_}, "label: " + label + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult made =
        fat ? RunProgram({"mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "--offset", std::to_string(kSource), image_,
                          std::to_string(kSectors / 2)})
            : RunProgram({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(kSource * 512), image_,
                          std::to_string(kSectors / 2) + "k"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  RunResult Transfer(const std::string& command, int toDisk, int free, bool commit) {
    std::vector<std::string> args = {"--image", second_, command, "--disk", "0", "--partition", "1",
                                     "--to-disk", std::to_string(toDisk), "--free", std::to_string(free)};
    if (commit) args.push_back("--commit");
    return Host(args);
  }
  std::string Check(const std::string& image, uint64_t start, bool fat) {
    const std::string copy = dir_ / "part.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image, start, kSectors, copy);
    const RunResult r = fat ? RunProgram({"fsck.fat", "-n", copy}) : RunProgram({"e2fsck", "-fn", copy});
    return r.status == 0 ? "" : r.out + r.err;
  }
  std::string SourceSha() {
    const std::string copy = dir_ / "source.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, kSource, kSectors, copy);
    return RunProgram({"sha256sum", copy}).out.substr(0, 64);
  }
  static uint64_t PlannedStart(const std::string& out) {
    const size_t at = out.rfind(" start=");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
  }
  // "Partition unique GUID" of entry `number` as sgdisk reads it; "" for
  // none.
  static std::string SgdiskUnique(const std::string& image, int number) {
    const RunResult r = RunProgram({"sgdisk", "-i", std::to_string(number), image});
    const std::string label = "Partition unique GUID: ";
    const size_t at = r.out.find(label);
    if (at == std::string::npos) return "";
    return r.out.substr(at + label.size(), 36);
  }
  std::string second_;
};

TEST_F(HostCopyVolume, ACopyOrMoveQueuesWithoutWritingAndCommitsWhereItSaid) {
  struct Row {
    const char* command;
    const char* label;
    bool fat;
    int toDisk;  // 0: the free space after the source; 1: the other image
  };
  const std::vector<Row> rows{
      {"copy-volume", "dos", false, 1}, {"copy-volume", "gpt", true, 1},  {"copy-volume", "dos", true, 0},
      {"move-volume", "dos", false, 0}, {"move-volume", "gpt", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.label + (row.fat ? " fat32" : " ext4") + " to disk " +
                 std::to_string(row.toDisk));
    Layout(row.label, row.fat);
    const std::string before = Sha256();
    const std::string beforeSecond = RunProgram({"sha256sum", second_}).out.substr(0, 64);
    const std::string sourceSha = SourceSha();
    // The free space after the source on its own disk, the only one on the
    // other (a first free space below 2048 counts on the source's disk).
    const int free = row.toDisk == 0 ? 1 : 0;
    const RunResult queued = Transfer(row.command, row.toDisk, free, false);
    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(Sha256(), before);
    EXPECT_EQ(RunProgram({"sha256sum", second_}).out.substr(0, 64), beforeSecond);
    const uint64_t planned = PlannedStart(queued.out);
    ASSERT_NE(planned, 0u) << queued.out;

    const RunResult done = Transfer(row.command, row.toDisk, free, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    const std::string target = row.toDisk == 0 ? image_ : second_;
    bool found = false;
    for (const Dumped& e : TestSupport::SfdiskDumpEntries(target))
      found = found || (e.start == planned && e.size == kSectors);
    EXPECT_TRUE(found) << RunProgram({"sfdisk", "--dump", target}).out;
    bool sourceStays = false;
    for (const Dumped& e : TestSupport::SfdiskDumpEntries(image_)) sourceStays = sourceStays || e.start == kSource;
    EXPECT_EQ(sourceStays, std::string(row.command) == "copy-volume");
    for (const std::string& image : {image_, second_}) {
      const RunResult verified = std::string(row.label) == "dos" ? RunProgram({"sfdisk", "--verify", image})
                                                                 : RunProgram({"sgdisk", "-v", image});
      EXPECT_EQ(verified.status, 0) << verified.out;
    }
    EXPECT_EQ(Check(target, planned, row.fat), "");
    if (sourceStays) {
      EXPECT_EQ(SourceSha(), sourceSha);
    }
  }
}

// The unique GUID of a partition made on a GPT disk (created, copied onto
// its own disk or another, moved, and twice over in two commits) is the one
// a later process's view answers and the one sgdisk reads in the table; no
// two partitions of the machine share one, and a copy never takes its
// source's.
TEST_F(HostCopyVolume, ANewGptPartitionsGuidIsTheOneViewAndSgdiskReadAndNoOtherOne) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> commands;  // each committed in a process of its own
    int toDisk;
  };
  // A GPT disk's only free space is the one after the source.
  const std::vector<std::string> copyHere{"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0",
                                          "--free", "0", "--commit"};
  const std::vector<std::string> copyThere{"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "1",
                                           "--free", "0", "--commit"};
  const std::vector<Row> rows{
      {"create", {{"create-volume", "--disk", "1", "--free", "0", "--size", "20M", "--commit"}}, 1},
      {"copy onto its own disk", {copyHere}, 0},
      {"copy onto the other disk", {copyThere}, 1},
      {"move onto the other disk",
       {{"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "1", "--free", "0", "--commit"}}, 1},
      {"two copies onto the other disk, one commit each", {copyThere, copyThere}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Layout("gpt", false);
    const std::string target = row.toDisk == 0 ? image_ : second_;
    const std::string source = SgdiskUnique(image_, 1);
    ASSERT_FALSE(source.empty());
    for (const std::vector<std::string>& command : row.commands) {
      std::vector<std::string> args{"--image", second_};
      args.insert(args.end(), command.begin(), command.end());
      const RunResult done = Host(args);
      ASSERT_EQ(done.status, 0) << done.out << done.err;
    }
    const RunResult view = Host({"--image", second_, "view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    boost::property_tree::ptree tree;
    std::istringstream in(view.out);
    boost::property_tree::read_json(in, tree);
    std::set<std::string> seen;
    size_t partitions = 0;
    for (const auto& disk : tree.get_child("disks")) {
      const std::string image = disk.second.get<std::string>("image");
      for (const auto& p : disk.second.get_child("partitions")) {
        const std::string uuid = p.second.get<std::string>("uuid");
        const int number = p.second.get<int>("number");
        EXPECT_EQ(uuid, SgdiskUnique(image, number)) << image << " " << number;
        seen.insert(uuid);
        ++partitions;
      }
    }
    EXPECT_EQ(seen.size(), partitions) << view.out;
    const size_t made = row.commands.size();
    const std::string moved = std::string(row.what).rfind("move", 0) == 0 ? "" : source;
    for (size_t n = 1; n <= made; ++n) {
      const int number = row.toDisk == 0 ? static_cast<int>(n + 1) : static_cast<int>(n);
      const std::string unique = SgdiskUnique(target, number);
      EXPECT_FALSE(unique.empty()) << number;
      EXPECT_NE(unique, source) << number;
    }
    EXPECT_EQ(SgdiskUnique(image_, 1), moved) << "a move leaves no entry behind, a copy its source's";
    for (const std::string& image : {image_, second_}) {
      const RunResult verified = RunProgram({"sgdisk", "-v", image});
      EXPECT_EQ(verified.status, 0) << verified.out;
    }
  }
}

// A free space smaller than the partition is refused before anything is
// queued, naming the target's image and both sizes; nothing is written.
TEST_F(HostCopyVolume, AFreeSpaceTooSmallIsRefusedWithBothSizes) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    Layout(label, false);
    // The second disk keeps 4 MiB free at its end, a tenth of the partition.
    const uint64_t filled = kImageBytes / 512 - 2048 - 8192 - 2048;
    const RunResult table = RunProgram(
        {"sfdisk", "-q", second_},
        "label: " + std::string(label) + "\nstart=2048, size=" + std::to_string(filled) + "\n");
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string before = RunProgram({"sha256sum", image_}).out.substr(0, 64);
    const std::string beforeSecond = RunProgram({"sha256sum", second_}).out.substr(0, 64);
    for (bool commit : {false, true}) {
      const RunResult r = Transfer("copy-volume", 1, 0, commit);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("second.img"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("partition 1 needs " + std::to_string(kSectors)), std::string::npos) << r.err;
      EXPECT_EQ(RunProgram({"sha256sum", image_}).out.substr(0, 64), before);
      EXPECT_EQ(RunProgram({"sha256sum", second_}).out.substr(0, 64), beforeSecond);
    }
  }
}

// Only the second disk's partitions of a view --json, as ViewedFileSystems
// reads them: both disks number their partitions from 1.
std::map<int, HostTest::ViewedFileSystem> SecondDiskFileSystems(const std::string& json) {
  const RunResult r = RunProgram(
      {"python3", "-c",
       "import json, sys\nv = json.load(sys.stdin)\nv['disks'] = [d for d in v['disks'] if d['disk'] == 1]\n"
       "print(json.dumps(v))\n"},
      json);
  EXPECT_EQ(r.status, 0) << r.err << json;
  return HostTest::ViewedFileSystems(r.out);
}

// An ext2 or ext3 with files copied to the other image: into a larger free
// space it keeps its size, into a smaller one it shrinks to the space, and
// below what its files need it is refused. A dry run writes neither image;
// the source never changes; the copy passes e2fsck -fn at the geometry the
// view reports, with the label and the files of the source.
TEST_F(HostCopyVolume, AnExt2OrExt3CopiesIntoALargerOrSmallerFreeSpace) {
  struct Row {
    const char* make;
    uint64_t freeSectors;  // at the second disk's end; 0: the whole disk free
    const char* refusal;   // empty: copied
  };
  const std::vector<Row> rows{
      {"mkfs.ext2", 0, ""},
      {"mkfs.ext3", 0, ""},
      {"mkfs.ext2", kSectors / 2 + 2048, ""},
      {"mkfs.ext3", kSectors / 2 + 2048, ""},
      // The files take some 7 MiB of the 40: the engine finds no size for
      // the copy that both holds them and fits.
      {"mkfs.ext2", 4096 + 2048, "Apply: An invalid parameter. (0x100404)"},
  };
  const std::string tree = dir_ / "tree";
  ASSERT_EQ(RunProgram({"mkdir", "-p", tree + "/docs", tree + "/more"}).status, 0);
  for (int i = 0; i < 30; ++i) {
    std::ofstream out(tree + "/docs/f" + std::to_string(i));
    out << std::string(static_cast<size_t>(i) * 7001 + 1, static_cast<char>('a' + i % 26));
  }
  std::ofstream(tree + "/more/big") << std::string(6u << 20, 'z');
  ASSERT_EQ(RunProgram({"ln", tree + "/docs/f3", tree + "/more/f3-again"}).status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.make) + " into " + std::to_string(row.freeSectors) + " free sectors");
    second_ = dir_ / "second.img";
    for (const std::string& image : {image_, second_}) {
      ASSERT_EQ(RunProgram({"truncate", "-s", "0", image}).status, 0);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image}).status, 0);
    }
    RunResult r = RunProgram({"sfdisk", "-q", image_},
                             "label: dos\nstart=2048, size=" + std::to_string(kSectors) + ", type=83\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string second = "label: dos\n";
    int copyNumber = 1;
    if (row.freeSectors != 0) {
      second += "start=2048, size=" + std::to_string(kImageBytes / 512 - 2048 - row.freeSectors) + "\n";
      copyNumber = 2;
    }
    r = RunProgram({"sfdisk", "-q", second_}, second);
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram({row.make, "-q", "-F", "-b", "1024", "-L", "COPIED", "-d", tree, "-E",
                    "offset=" + std::to_string(kSource * 512), image_, std::to_string(kSectors / 2) + "k"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string before = Sha256();
    const std::string beforeSecond = RunProgram({"sha256sum", second_}).out.substr(0, 64);
    // With the filler, space 0 is the gap below it and 1 the one at the end.
    const int free = row.freeSectors == 0 ? 0 : 1;

    const RunResult queued = Transfer("copy-volume", 1, free, false);
    EXPECT_EQ(Sha256(), before);
    EXPECT_EQ(RunProgram({"sha256sum", second_}).out.substr(0, 64), beforeSecond);
    if (*row.refusal != '\0') {
      EXPECT_EQ(queued.status, 1) << queued.out << queued.err;
      EXPECT_NE(queued.err.find(row.refusal), std::string::npos) << queued.err;
      const RunResult refused = Transfer("copy-volume", 1, free, true);
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      EXPECT_NE(refused.err.find(row.refusal), std::string::npos) << refused.err;
      EXPECT_EQ(Sha256(), before);
      EXPECT_EQ(RunProgram({"sha256sum", second_}).out.substr(0, 64), beforeSecond);
      continue;
    }
    ASSERT_EQ(queued.status, 0) << queued.err;
    const uint64_t planned = PlannedStart(queued.out);
    ASSERT_NE(planned, 0u) << queued.out;
    const RunResult done = Transfer("copy-volume", 1, free, true);
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(Sha256(), before);

    uint64_t copySectors = 0;
    for (const Dumped& e : TestSupport::SfdiskDumpEntries(second_))
      if (e.start == planned) copySectors = e.size;
    ASSERT_NE(copySectors, 0u) << RunProgram({"sfdisk", "--dump", second_}).out;
    if (row.freeSectors == 0) {
      EXPECT_EQ(copySectors, kSectors);
    } else {
      EXPECT_LT(copySectors, kSectors);
      EXPECT_LE(copySectors, row.freeSectors);
    }
    const std::string cut = dir_ / "copy.img";
    std::remove(cut.c_str());
    HostTest::CopyPartition(second_, planned, copySectors, cut);
    const RunResult checked = RunProgram({"e2fsck", "-fn", cut});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const std::map<std::string, std::string> fields = HostTest::Dumpe2fs(cut);
    ASSERT_EQ(fields.count("Block count"), 1u);
    EXPECT_EQ(std::stoull(fields.at("Block count")) * 2, copySectors);
    EXPECT_EQ(fields.count("Journal inode") == 1, std::string(row.make) == "mkfs.ext3");

    const RunResult view = Host({"--image", second_, "view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    const std::map<int, HostTest::ViewedFileSystem> viewed = SecondDiskFileSystems(view.out);
    ASSERT_EQ(viewed.count(copyNumber), 1u) << view.out;
    const HostTest::ViewedFileSystem& copy = viewed.at(copyNumber);
    EXPECT_EQ(copy.filesystem, std::string(row.make) == "mkfs.ext3" ? "FS_EXT3FS" : "FS_EXT2FS");
    EXPECT_EQ(copy.blocks, std::stoull(fields.at("Block count")));
    EXPECT_EQ(copy.freeBlocks, std::stoull(fields.at("Free blocks")));
    EXPECT_EQ(copy.label, "'COPIED'");
    EXPECT_EQ(copy.error, "");
    EXPECT_EQ(RunProgram({"debugfs", "-R", "cat /docs/f29", cut}).out,
              std::string(29 * 7001 + 1, static_cast<char>('a' + 29 % 26)));
    EXPECT_EQ(RunProgram({"debugfs", "-R", "cat /more/big", cut}).out, std::string(6u << 20, 'z'));
    const RunResult linked = RunProgram({"debugfs", "-R", "stat /more/f3-again", cut});
    EXPECT_NE(linked.out.find("Links: 2"), std::string::npos) << linked.out;
  }
}

// A 1 GiB copy's progress: on a terminal (script gives the host one for
// its standard error) one line rewritten in place with carriage returns,
// counting the bytes; into a file at most 21 lines, one each 5 points. The
// answer alone goes to standard output either way.
TEST_F(HostCopyVolume, ProgressIsOneLineOnATerminalAndFewLinesInALog) {
  constexpr uint64_t kGiBSectors = 2097152;
  const std::string table = "label: dos\nstart=2048, size=" + std::to_string(kGiBSectors) + ", type=" +
                            HostTest::kRawDosType + "\n";
  const std::string answer =
      "copy-volume: partition 1 of disk 0 (start=2048 size=2097152) to disk 0 start=2099200 size=2097152 (1G)\n"
      "copy-volume: copied\n";
  const std::vector<std::string> copy = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_,
                                         "copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0",
                                         "--free", "1", "--commit"};
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(2 * kGiBSectors * 512 + (4 << 20)), image_}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, table).status, 0);
    std::string out, err;
    if (terminal) {
      // The host's standard output goes to a file, its standard error to
      // script's terminal and from there into the typescript.
      std::string line;
      for (const std::string& word : copy) line += "'" + word + "' ";
      const std::string typescript = dir_ / "typescript";
      const std::string answerFile = dir_ / "answer.txt";
      const RunResult r = RunProgram({"script", "-qec", line + "> '" + answerFile + "'", typescript});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      err = RunProgram({"cat", typescript}).out;
      out = RunProgram({"cat", answerFile}).out;
    } else {
      const RunResult r = RunProgram(copy);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      out = r.out;
      err = r.err;
    }
    EXPECT_EQ(out, answer);
    size_t lines = 0, returns = 0;
    for (size_t at = err.find("progress "); at != std::string::npos; at = err.find("progress ", at + 1)) ++lines;
    for (size_t at = err.find("\rprogress "); at != std::string::npos; at = err.find("\rprogress ", at + 1)) ++returns;
    if (terminal) {
      EXPECT_GT(returns, 10u) << err;
      EXPECT_EQ(returns, lines) << "every update begins with a carriage return";
      EXPECT_NE(err.find("\rprogress 100% Copying volume: 1024 MiB of 1024 MiB"), std::string::npos) << err;
      // No update ends its line but the last.
      EXPECT_EQ(err.find("\nprogress "), std::string::npos) << err;
    } else {
      EXPECT_EQ(returns, 0u) << err;
      EXPECT_GE(lines, 3u) << err;
      EXPECT_LE(lines, 21u) << err;
      EXPECT_NE(err.find("progress 100% Copying volume\n"), std::string::npos) << err;
    }
  }
}

}  // namespace
