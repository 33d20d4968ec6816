// The commands that change one partition (delete-volume, set-type,
// set-active, hide, show) end to end over the real plug-in, on dos and gpt
// images made by sfdisk and sgdisk: a dry run writes nothing; a commit makes
// the one change sfdisk --dump or sgdisk -i shows, and every other partition
// keeps its entry and its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Partition number -> its entry as the reference tool shows it.
using Entries = std::map<int, std::string>;

// Three logicals in the chain, the second primary active and the last
// logical hidden NTFS.
const char kDosScript[] =
    "label: dos\n"
    "start=2048, size=4096, type=83\n"
    "start=8192, size=4096, type=7, bootable\n"
    "start=16384, size=65536, type=5\n"
    "start=18432, size=4096, type=83\n"
    "start=24576, size=4096, type=82\n"
    "start=30720, size=4096, type=17\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HostOperations : public TestSupport::HostImageTest {
 protected:
  void MakeDos() {
    RunResult r = RunProgram({"sfdisk", "-q", image_}, kDosScript);
    ASSERT_EQ(r.status, 0) << r.err;
    gpt_ = false;
    FillPartitions();
  }

  void MakeGpt() {
    RunResult r =
        RunProgram({"sgdisk", "-n", "1:2048:+2M", "-t", "1:0700",      "-c", "1:data", "-n", "2:6144:+2M", "-t",
                    "2:8300", "-c", "2:two",      "-n", "3:10240:+2M", "-t", "3:8200", "-c", "3:three",    image_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    gpt_ = true;
    FillPartitions();
  }

  void Make(bool gpt) {
    if (gpt)
      MakeGpt();
    else
      MakeDos();
  }

  // Bytes of each partition's own that a change of the table must leave.
  void FillPartitions() {
    for (const auto& [number, entry] : Ranges()) {
      RunResult r = RunProgram({"dd", "if=/dev/urandom", "of=" + image_, "bs=512",
                                "seek=" + std::to_string(entry.first), "count=64", "conv=notrunc", "status=none"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // The entries as the reference tool shows them: "start=..., size=...,
  // type=..." after the device name for dos; sgdisk -i's lines for gpt.
  Entries Table() {
    Entries entries;
    if (!gpt_) {
      RunResult dump = RunProgram({"sfdisk", "--dump", image_});
      EXPECT_EQ(dump.status, 0) << dump.err;
      for (const std::string& line : Lines(dump.out)) {
        if (line.rfind(image_, 0) != 0) continue;
        const size_t colon = line.find(" : ");
        entries[std::stoi(line.substr(image_.size(), colon - image_.size()))] = line.substr(colon + 3);
      }
      return entries;
    }
    for (int n = 1; n <= 16; ++n) {
      RunResult info = RunProgram({"sgdisk", "-i", std::to_string(n), image_});
      if (info.out.find("does not exist") != std::string::npos) continue;
      std::string kept;
      for (const std::string& line : Lines(info.out))
        if (line.find(':') != std::string::npos && line.rfind("Partition size", 0) != 0) kept += line + "\n";
      if (!kept.empty()) entries[n] = kept;
    }
    return entries;
  }

  // Number -> first sector and count, from sfdisk --json (both tables).
  std::map<int, std::pair<uint64_t, uint64_t>> Ranges() {
    const char kScript[] =
        "import json, sys, re\n"
        "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
        "    if p.get('type') in ('5', 'f', '85'):\n"
        "        continue\n"
        "    print(re.search(r'(\\d+)$', p['node']).group(1), p['start'], p['size'])\n";
    RunResult json = RunProgram({"sfdisk", "--json", image_});
    EXPECT_EQ(json.status, 0) << json.err;
    RunResult lines = RunProgram({"python3", "-c", kScript}, json.out);
    EXPECT_EQ(lines.status, 0) << lines.err;
    std::map<int, std::pair<uint64_t, uint64_t>> ranges;
    for (const std::string& line : Lines(lines.out)) {
      std::istringstream in(line);
      int n = 0;
      uint64_t start = 0, size = 0;
      if (in >> n >> start >> size) ranges[n] = {start, size};
    }
    return ranges;
  }

  std::string RangeSha(uint64_t start, uint64_t size) {
    RunResult r = RunProgram({"sh", "-c", "dd if=\"$0\" bs=512 skip=$1 count=$2 status=none | sha256sum", image_,
                              std::to_string(start), std::to_string(size)});
    return r.out.substr(0, 64);
  }

  // The bytes of every data partition, by its range (numbers may shift).
  std::map<std::pair<uint64_t, uint64_t>, std::string> Contents() {
    std::map<std::pair<uint64_t, uint64_t>, std::string> contents;
    for (const auto& [number, range] : Ranges()) contents[range] = RangeSha(range.first, range.second);
    return contents;
  }

  bool gpt_ = false;
};

// One operation: its arguments (without --commit), and the entries after it
// as a function of the entries before.
struct Row {
  const char* name;
  bool gpt;
  std::vector<std::string> args;
  void (*expect)(Entries& entries);
  const char* said;  // a text the committed answer holds
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void Retype1To8e(Entries& e) { e[1] = "start=        2048, size=        4096, type=8e"; }
void Retype6ToFd(Entries& e) { e[6] = "start=       24576, size=        4096, type=fd"; }
// A FAT32 LBA type below the CHS limit is written in its CHS form.
void Retype5ToFat32(Entries& e) { e[5] = "start=       18432, size=        4096, type=c"; }
void Hide2(Entries& e) { e[2] = "start=        8192, size=        4096, type=17, bootable"; }
void Show7(Entries& e) { e[7] = "start=       30720, size=        4096, type=7"; }
void Activate1(Entries& e) {
  e[1] += ", bootable";
  e[2] = "start=        8192, size=        4096, type=7";
}
void Deactivate2(Entries& e) { e[2] = "start=        8192, size=        4096, type=7"; }
// Linux numbers the logicals in chain order: the one after takes the gap.
void DeleteLogical6(Entries& e) {
  e[6] = e[7];
  e.erase(7);
}
void DeletePrimary1(Entries& e) { e.erase(1); }
// The other GPT entries keep their places in the array, so their numbers.
void DeleteGpt2(Entries& e) { e.erase(2); }

const Row kRows[] = {
    {"dos_set_type_primary",
     false,
     {"set-type", "--disk", "0", "--partition", "1", "--type", "8e"},
     Retype1To8e,
     "set-type: set the type of partition 1"},
    {"dos_set_type_logical",
     false,
     {"set-type", "--disk", "0", "--partition", "6", "--type", "0xfd"},
     Retype6ToFd,
     "to type 0xfd"},
    {"dos_set_type_fat32_lba",
     false,
     {"set-type", "--disk", "0", "--partition", "5", "--type", "0c"},
     Retype5ToFat32,
     "to type 0x0c\n"},
    {"dos_hide_ntfs", false, {"hide", "--disk", "0", "--partition", "2"}, Hide2, "hide: hid partition 2"},
    {"dos_show_hidden_ntfs", false, {"show", "--disk", "0", "--partition", "7"}, Show7, "show: showed partition 7"},
    {"dos_set_active_moves_the_flag",
     false,
     {"set-active", "--disk", "0", "--partition", "1"},
     Activate1,
     "set-active: marked partition 1 of disk 0 (start=2048 size=4096, 2M) active (any other partition loses the flag)"},
    {"dos_set_active_off",
     false,
     {"set-active", "--disk", "0", "--partition", "2", "--off"},
     Deactivate2,
     "set-active: marked partition 2 of disk 0 (start=8192 size=4096, 2M) not active"},
    {"dos_delete_middle_logical",
     false,
     {"delete-volume", "--disk", "0", "--partition", "6"},
     DeleteLogical6,
     "delete-volume: deleted partition 6"},
    {"dos_delete_primary",
     false,
     {"delete-volume", "--disk", "0", "--partition", "1"},
     DeletePrimary1,
     "delete-volume: deleted partition 1"},
    {"gpt_delete_middle",
     true,
     {"delete-volume", "--disk", "0", "--partition", "2"},
     DeleteGpt2,
     "delete-volume: deleted partition 2"},
};

class HostOperationRows : public HostOperations, public ::testing::WithParamInterface<Row> {};

TEST_P(HostOperationRows, ADryRunWritesNothingAndACommitMakesOnlyTheChange) {
  const Row& row = GetParam();
  Make(row.gpt);
  const Entries before = Table();
  ASSERT_FALSE(before.empty());
  const auto contents = Contents();
  const std::string sha = Sha256();

  RunResult dry = Host(row.args);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find(row.args[0] + ": will "), std::string::npos) << dry.out;
  EXPECT_NE(dry.err.find("nothing was written"), std::string::npos) << dry.err;
  EXPECT_EQ(Sha256(), sha) << "a dry run wrote";

  std::vector<std::string> commit = row.args;
  commit.push_back("--commit");
  RunResult done = Host(commit);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find(row.said), std::string::npos) << done.out;

  Entries expected = before;
  row.expect(expected);
  Entries after = Table();
  if (!row.gpt) {
    // The container is the engine's to fit around what is left in it; the
    // test judges the chain by sfdisk --verify instead.
    for (Entries* e : {&expected, &after})
      for (auto& [n, entry] : *e)
        if (entry.find("type=5") != std::string::npos) entry = "extended";
  }
  EXPECT_EQ(after, expected);

  // Every data partition left has the bytes it had.
  for (const auto& [range, bytes] : contents) {
    bool kept = false;
    for (const auto& [n, now] : Ranges()) kept = kept || now == range;
    if (kept) {
      EXPECT_EQ(RangeSha(range.first, range.second), bytes) << "partition at " << range.first;
    }
  }
  if (row.gpt) {
    RunResult verify = RunProgram({"sgdisk", "-v", image_});
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  } else {
    RunResult verify = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_NE(verify.out.find("No errors detected."), std::string::npos) << verify.out << verify.err;
  }
  EXPECT_FALSE(Recorded()) << Record();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostOperationRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// What the host refuses before the engine writes anything: a partition the
// disk does not have, a change its table cannot carry, a type the engine
// will not give an entry. One line, exit 1, not a byte changed.
struct Refusal {
  const char* name;
  bool gpt;
  std::vector<std::string> args;
  const char* reason;  // in the one line
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const Refusal kRefusals[] = {
    {"no_such_partition", false, {"delete-volume", "--disk", "0", "--partition", "4"}, "no partition 4"},
    {"no_such_disk", false, {"hide", "--disk", "1", "--partition", "1"}, "has no disk 1"},
    {"active_logical", false, {"set-active", "--disk", "0", "--partition", "5"}, "only a primary partition"},
    {"type_unknown", false, {"set-type", "--disk", "0", "--partition", "1", "--type", "zz"}, "\"zz\""},
    {"type_extended", false, {"set-type", "--disk", "0", "--partition", "1", "--type", "05"}, "extended container"},
    {"the_container", false, {"hide", "--disk", "0", "--partition", "3"}, "is the extended container"},
    // The engine's own refusal: a Linux type byte has no hidden form here.
    {"hide_linux_type", false, {"hide", "--disk", "0", "--partition", "1"}, "cannot be hidden"},
    {"gpt_set_type_byte", true, {"set-type", "--disk", "0", "--partition", "1", "--type", "83"}, "is no gpt type"},
    {"gpt_set_type", true, {"set-type", "--disk", "0", "--partition", "3", "--type", "linux"}, "cannot be changed"},
    {"gpt_set_active", true, {"set-active", "--disk", "0", "--partition", "1"}, "only a dos partition"},
    {"gpt_hide", true, {"hide", "--disk", "0", "--partition", "1"}, "only a dos partition"},
};

class HostOperationRefusals : public HostOperations, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HostOperationRefusals, AreOneLineAndWriteNothing) {
  const Refusal& r = GetParam();
  Make(r.gpt);
  const std::string sha = Sha256();
  std::vector<std::string> args = r.args;
  args.push_back("--commit");
  RunResult run = Host(args);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_EQ(last.rfind("corvane_host: " + r.args[0] + ": ", 0), 0u) << run.err;
  EXPECT_NE(last.find(r.reason), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("committed"), std::string::npos) << run.out;
  EXPECT_EQ(Sha256(), sha);
}

INSTANTIATE_TEST_SUITE_P(Refusals, HostOperationRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Command lines these commands do not take: exit 2, one line naming the flag.
TEST_F(HostOperations, BadCommandLinesNameTheFlag) {
  MakeDos();
  const std::string sha = Sha256();
  const struct {
    std::vector<std::string> args;
    const char* named;
  } kLines[] = {
      {{"delete-volume", "--disk", "0"}, "--partition"},
      {{"set-type", "--disk", "0", "--partition", "1"}, "--type"},
      {{"hide", "--disk", "0", "--partition", "1", "--partition", "2"}, "--partition"},
      {{"show", "--disk", "0", "--partition", "0"}, "--partition"},
      {{"set-active", "--disk", "0", "--partition", "1", "--wipe"}, "--wipe"},
      {{"delete-volume", "--disk", "x", "--partition", "1"}, "--disk"},
  };
  for (const auto& l : kLines) {
    RunResult run = Host(l.args);
    EXPECT_EQ(run.status, 2) << l.args[0] << " " << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(l.named), std::string::npos) << run.err;
  }
  RunResult help = Host({"set-active", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("--off"), std::string::npos) << help.out;
  EXPECT_EQ(Sha256(), sha);
}

}  // namespace
