// create-volume with sizes and starts in units, a type and a kind: the dry
// run states what the commit then writes (sfdisk and sgdisk read it back),
// says when the engine moved the start or size, and writes nothing itself.
// New partitions go where sfdisk puts them; sizes the kind or the room
// cannot hold are refused.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/partition_table_checker.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;

// "node start size type" of every partition sfdisk --json shows.
const char kSfdisk[] =
    "import json, sys\n"
    "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
    "    print(p['node'], p['start'], p['size'], p['type'], p.get('uuid', '-'))\n";

struct CreateCase {
  const char* name;
  const char* script;  // sfdisk's, for a 64 MiB image
  uint32_t sectorSize;
  std::vector<std::string> args;  // after create-volume --disk 0
  uint64_t start;                 // what the answer states and sfdisk then shows
  uint64_t size;
  bool aligned;             // the answer says the engine moved it
  std::string number;       // the partition's number as Linux names it
  std::string type;         // sfdisk's type of it
};

void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.name; }

const char kDos[] = "label: dos\nstart=2048, size=32768, type=83\n";
// An extended partition over the rest of the disk with one logical in it.
const char kDosChain[] =
    "label: dos\nstart=2048, size=32768, type=83\nstart=34816, type=5\nstart=36864, size=8192, type=83\n";
const char kDosCylinders[] =
    "label: dos\nstart=63, size=16002, type=83\nstart=16065, size=64260, type=5\nstart=16128, size=16002, "
    "type=83\n";
const char kDos4096[] = "label: dos\nstart=256, size=4096, type=83\n";
const char kGpt[] = "label: gpt\nstart=2048, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
// The engine's type for a new GPT partition.
const char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

const CreateCase kCases[] = {
    {"dos_mib_at_a_start", kDos, 512, {"--start", "34816", "--size", "10MiB"}, 34816, 20480, false, "2", "7"},
    {"dos_start_in_units", kDos, 512, {"--start", "17M", "--size", "+1M", "--type", "swap"}, 34816, 2048, false, "2",
     "82"},
    // The logical's EBR goes on the free space's first 1 MiB boundary and the
    // logical 1 MiB after it, as sfdisk puts them.
    {"dos_logical_by_type_byte", kDos, 512, {"--free", "1", "--size", "4M", "--logical", "--type", "8e"}, 36864, 8192,
     true, "5", "8e"},
    // A start off the 1 MiB grid goes to the boundary below it; one on it stays.
    {"dos_aligned", kDos, 512, {"--start", "40000", "--size", "1000"}, 38912, 2048, true, "2", "7"},
    {"dos_start_on_the_grid", kDos, 512, {"--start", "40960", "--size", "1M"}, 40960, 2048, false, "2", "7"},
    // A new logical in an extended chain sfdisk made: its EBR on a 1 MiB
    // boundary at or below the start, the logical on the next one.
    {"dos_logical_in_a_chain", kDosChain, 512, {"--start", "45056", "--size", "3M"}, 47104, 6144, true, "6", "7"},
    {"dos_logical_in_a_chain_off_the_grid", kDosChain, 512, {"--start", "50000", "--size", "3M"}, 49152, 6144, true,
     "6", "7"},
    // A chain on cylinders keeps them: the EBR on a cylinder, the logical a
    // track after it, its end on a cylinder boundary.
    {"dos_logical_in_a_cylinder_chain", kDosCylinders, 512, {"--start", "32130", "--size", "8M"}, 32193, 32067, true,
     "6", "7"},
    {"dos_4096", kDos4096, 4096, {"--start", "4352", "--size", "1MiB", "--primary"}, 4352, 256, false, "2", "7"},
    {"gpt_the_rest", kGpt, 512, {"--free", "0"}, 34816, 94208, true, "2", kBasicData},
    {"gpt_mb_decimal", kGpt, 512, {"--start", "34816", "--size", "10MB"}, 34816, 20480, true, "2", kBasicData},
};

class HostCreateUnits : public ::testing::TestWithParam<CreateCase> {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image_}).status, 0);
    const RunResult made = RunProgram({"sfdisk", "-q", image_}, std::string(GetParam().script));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  RunResult Create(bool commit) {
    std::vector<std::string> args = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image",
                                     image_ + ":" + std::to_string(GetParam().sectorSize), "create-volume", "--disk",
                                     "0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    if (commit) args.push_back("--commit");
    return RunProgram(args);
  }
  std::string Sha256() { return RunProgram({"sha256sum", image_}).out.substr(0, 64); }
  std::vector<std::string> Sfdisk() {
    const RunResult json = RunProgram({"sfdisk", "--json", image_});
    EXPECT_EQ(json.status, 0) << json.err;
    const RunResult lines = RunProgram({"python3", "-c", kSfdisk}, json.out);
    std::vector<std::string> out;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::string image_;
};

TEST_P(HostCreateUnits, TheDryRunStatesWhatTheCommitWrites) {
  const CreateCase& c = GetParam();
  const std::string sha = Sha256();
  const std::vector<std::string> before = Sfdisk();

  const RunResult dry = Create(false);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(Sha256(), sha) << "a dry run writes nothing";
  char head[96];
  std::snprintf(head, sizeof head, "new partition start=%" PRIu64 " size=%" PRIu64 " (", c.start, c.size);
  EXPECT_EQ(dry.out.rfind(head, 0), 0u) << dry.out;
  EXPECT_EQ(dry.out.find("\naligned: asked ") != std::string::npos, c.aligned) << dry.out;
  const bool dos = std::string(c.script).find("dos") != std::string::npos;
  // A dos partition's id is the device it will be; a GPT one's is its GUID,
  // drawn when written, so only the commit prints it.
  EXPECT_NE(dry.out.find((dos ? " id=" + image_ + c.number : std::string()) + " number=" + c.number), std::string::npos)
      << dry.out;
  EXPECT_EQ(dry.out.find("on disk"), std::string::npos) << dry.out;

  const RunResult done = Create(true);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const std::string dryHead = dry.out.substr(0, dry.out.find('\n'));
  const std::string doneHead = done.out.substr(0, done.out.find('\n'));
  EXPECT_EQ(doneHead, dryHead) << "the same start, size, id, number and kind";
  const std::vector<std::string> after = Sfdisk();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]) << "the partition that was there is unchanged";
  std::string made;
  for (const std::string& line : after)
    if (line.rfind(image_ + c.number + " ", 0) == 0) made = line;
  ASSERT_FALSE(made.empty()) << ::testing::PrintToString(after);
  std::istringstream fields(made);
  std::string node, type, uuid;
  uint64_t start = 0, size = 0;
  fields >> node >> start >> size >> type >> uuid;
  EXPECT_EQ(start, c.start) << made;
  EXPECT_EQ(size, c.size) << made;
  EXPECT_EQ(type, c.type) << made;
  const std::string onDisk = "\non disk: number=" + c.number + " id=" + (dos ? image_ + c.number : uuid) + "\n";
  EXPECT_NE(done.out.find("\ncommitted" + onDisk), std::string::npos) << done.out;
  if (!dos) {
    const RunResult info = RunProgram({"sgdisk", "-i", c.number, image_});
    EXPECT_NE(info.out.find("Partition unique GUID: " + uuid + "\n"), std::string::npos) << info.out;
  }
  const RunResult verified = RunProgram({"sfdisk", "--verify", image_});
  EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCreateUnits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// An image of `size` with an empty table of `label`, made by sfdisk.
std::string EmptyImage(const TempDir& dir, const std::string& name, const std::string& size, const std::string& label) {
  const std::string image = dir / name;
  EXPECT_EQ(RunProgram({"truncate", "-s", size, image}).status, 0);
  const RunResult made = RunProgram({"sfdisk", "-q", image}, "label: " + label + "\n");
  EXPECT_EQ(made.status, 0) << made.err;
  return image;
}

RunResult HostOn(const std::string& image, std::vector<std::string> args) {
  std::vector<std::string> all = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

// "start size type" of each partition sfdisk --json shows, in its order.
std::vector<std::string> SfdiskRows(const std::string& image) {
  const RunResult json = RunProgram({"sfdisk", "--json", image});
  EXPECT_EQ(json.status, 0) << json.err;
  const RunResult lines = RunProgram(
      {"python3", "-c",
       "import json, sys\n"
       "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
       "    print(p['start'], p['size'], p['type'])\n"},
      json.out);
  std::vector<std::string> rows;
  std::istringstream in(lines.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

uint64_t StartOf(const std::string& row) { return std::stoull(row.substr(0, row.find(' '))); }

// The number view --json gives the free space that starts at or after
// `sector`; -1 for none.
int FreeFrom(const std::string& image, uint64_t sector) {
  const RunResult view = HostOn(image, {"view", "--json"});
  EXPECT_EQ(view.status, 0) << view.err;
  const RunResult found = RunProgram(
      {"python3", "-c",
       "import json, sys\n"
       "d = json.load(sys.stdin)['disks'][0]\n"
       "print(min([f['free'] for f in d['free'] if f['start'] >= " + std::to_string(sector) + "] or [-1]))\n"},
      view.out);
  return std::stoi(found.out);
}

// New partitions start where sfdisk puts them on a twin image, the first at
// 1 MiB and the next on a 1 MiB boundary, whatever the disk's size: the
// aligner the engine's size table gives small disks would put them on
// 64 KiB steps.
TEST(HostCreatePlacement, NewPartitionsStartWhereSfdiskPutsThem) {
  struct Disk {
    const char* label;
    const char* size;
  };
  const Disk disks[] = {{"dos", "64M"}, {"dos", "1G"}, {"dos", "8G"}, {"gpt", "64M"}, {"gpt", "1G"}, {"gpt", "8G"}};
  for (const Disk& d : disks) {
    SCOPED_TRACE(std::string(d.label) + " " + d.size);
    TempDir dir;
    const std::string image = EmptyImage(dir, "disk.img", d.size, d.label);
    const std::string twin = EmptyImage(dir, "twin.img", d.size, d.label);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--append", twin}, "size=10MiB\nsize=3MiB\n").status, 0);
    const std::vector<std::string> expected = SfdiskRows(twin);
    ASSERT_EQ(expected.size(), 2u);
    uint64_t after = 0;
    for (const char* size : {"10M", "3M"}) {
      const int free = FreeFrom(image, after);
      ASSERT_GE(free, 0);
      const RunResult made =
          HostOn(image, {"create-volume", "--disk", "0", "--free", std::to_string(free), "--size", size, "--commit"});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
      const std::vector<std::string> rows = SfdiskRows(image);
      ASSERT_FALSE(rows.empty());
      after = StartOf(rows.back()) + 1;
    }
    const std::vector<std::string> rows = SfdiskRows(image);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(StartOf(rows[i]), StartOf(expected[i])) << rows[i] << " / sfdisk: " << expected[i];
      EXPECT_EQ(StartOf(rows[i]) % 2048, 0u) << rows[i];
    }
    const RunResult verified = RunProgram({"sfdisk", "--verify", image});
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
  }
}

// "ebr start size" of each logical partition of a dos image, its EBR's
// sector and its absolute start and size, read along the chain from the
// MBR's extended entry.
const char kEbrChain[] =
    "import struct, sys\n"
    "f = open(sys.argv[1], 'rb')\n"
    "def entries(sector):\n"
    "    f.seek(sector * 512)\n"
    "    b = f.read(512)\n"
    "    assert b[510:512] == b'\\x55\\xaa', sector\n"
    "    return [(b[446 + 16 * i + 4],) + struct.unpack_from('<II', b, 446 + 16 * i + 8) for i in range(4)]\n"
    "base = [s for t, s, n in entries(0) if t in (0x05, 0x0f, 0x85)][0]\n"
    "ebr = base\n"
    "for _ in range(64):\n"
    "    e = entries(ebr)\n"
    "    print(ebr, ebr + e[0][1], e[0][2])\n"
    "    if e[1][0] == 0: break\n"
    "    ebr = base + e[1][1]\n";

std::vector<std::string> EbrChain(const std::string& image) {
  const RunResult read = RunProgram({"python3", "-c", kEbrChain, image});
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::string> rows;
  std::istringstream in(read.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Logical partitions go where sfdisk puts them on a twin image: the first
// in a new extended partition, its EBR on the free space's first 1 MiB
// boundary and the logical 1 MiB after it, the next likewise after it,
// whatever the disk's size. On 64 KiB steps, or with the EBR's room on
// other steps than the logical's, they would start or end elsewhere.
TEST(HostCreatePlacement, LogicalPartitionsAndTheirEbrsGoWhereSfdiskPutsThem) {
  for (const char* size : {"64M", "1G", "8G"}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string first = "start=2048, size=32768, type=83\n";
    const std::string image = EmptyImage(dir, "disk.img", size, "dos");
    const std::string twin = EmptyImage(dir, "twin.img", size, "dos");
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--append", image}, first).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--append", twin}, first + "type=5\nsize=4MiB\nsize=3MiB\n").status, 0);
    uint64_t after = 34816;
    for (const char* part : {"4M", "3M"}) {
      const int free = FreeFrom(image, after);
      ASSERT_GE(free, 0);
      const RunResult made = HostOn(
          image, {"create-volume", "--disk", "0", "--free", std::to_string(free), "--size", part, "--logical", "--commit"});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
      const std::vector<std::string> rows = SfdiskRows(image);
      ASSERT_FALSE(rows.empty());
      after = StartOf(rows.back()) + 1;
    }
    const std::vector<std::string> ours = EbrChain(image);
    const std::vector<std::string> theirs = EbrChain(twin);
    ASSERT_EQ(theirs.size(), 2u) << ::testing::PrintToString(theirs);
    EXPECT_EQ(ours, theirs) << "each EBR's sector, its logical's start and size";
    EXPECT_EQ(theirs[0], "34816 36864 8192");
    const RunResult verified = RunProgram({"sfdisk", "--verify", image});
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
  }
}

// HFSX on a dos disk is placed as any other kind, with the type byte of
// HFS+, and its checker reads it.
TEST(HostCreatePlacement, HfsxOnADosDiskGetsItsTypeByteAndPassesItsChecker) {
  TempDir dir;
  const std::string image = EmptyImage(dir, "disk.img", "64M", "dos");
  const RunResult dry = HostOn(image, {"create-volume", "--disk", "0", "--free", "0", "--size", "32M", "--fs", "hfsx"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  const std::string planned = "new partition start=2048 size=65536 (32M) id=" + image + "1 number=1 kind=primary";
  EXPECT_EQ(dry.out.rfind(planned + " type=af", 0), 0u) << dry.out;
  const RunResult done = HostOn(
      image, {"create-volume", "--disk", "0", "--free", "0", "--size", "32M", "--fs", "hfsx", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("filesystem=FS_HFSX"), std::string::npos) << done.out;
  const std::vector<std::string> rows = SfdiskRows(image);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "2048 65536 af");
  const std::string volume = dir / "volume.img";
  ASSERT_EQ(RunProgram({"dd", "if=" + image, "of=" + volume, "bs=1M", "skip=1", "count=32", "status=none"}).status, 0);
  const RunResult tested = RunProgram({"7z", "t", "-thfs", volume});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("Everything is Ok"), std::string::npos) << tested.out;
  // The view names it as blkid does: HFSX is an hfsplus to both.
  const RunResult type = RunProgram({"blkid", "-c", "/dev/null", "-o", "value", "-s", "TYPE", volume});
  EXPECT_EQ(type.out, "hfsplus\n");
  const RunResult view = HostOn(image, {"view"});
  EXPECT_NE(view.out.find(" primary hfsplus "), std::string::npos) << view.out;
}

// A size the request cannot have is refused, naming the most it can,
// before anything is written: a kind's own limit (FAT16 stops near 4 GiB,
// FAT12 at 4084 clusters), and a size that alignment leaves no room for.
TEST(HostCreatePlacement, ASizeTheKindOrTheRoomCannotHoldIsRefused) {
  TempDir dir;
  const std::string big = EmptyImage(dir, "big.img", "9G", "dos");
  const std::string small = EmptyImage(dir, "small.img", "64M", "dos");
  struct Refusal {
    const std::string* image;
    std::vector<std::string> args;
    std::string names;
  };
  const Refusal refusals[] = {
      {&big, {"--size", "8G", "--fs", "fat16"},
       "--fs fat16: a fat16 holds at most 4G (8386856 sectors) here; the partition would be 8G (16777216 sectors)"},
      {&small, {"--size", "8M", "--fs", "fat12"}, "--fs fat12: a fat12 holds at most 4084 clusters"},
      {&small, {"--size", "129023"},
       "--size 129023 (129023 sectors) does not fit once aligned: the most a new partition there can take from "
       "start=2048 is 126976 sectors (62M)"},
      {&small,
       {"--size", "1PiB"},
       "--size 1PiB (2199023255552 sectors) is larger than the 129023 sectors free in the free space"},
  };
  for (const Refusal& r : refusals) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(r.args[1] + (commit ? " --commit" : ""));
      const std::string state = TableCheck::ImageState(*r.image);
      ASSERT_NE(state.rfind("cannot", 0), 0u) << state;
      std::vector<std::string> args = {"create-volume", "--disk", "0", "--free", "0"};
      args.insert(args.end(), r.args.begin(), r.args.end());
      if (commit) args.push_back("--commit");
      const RunResult run = HostOn(*r.image, args);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(*r.image + ": " + r.names), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(TableCheck::ImageState(*r.image), state);
    }
  }
  // The most named is what the engine then makes.
  const RunResult most = HostOn(small, {"create-volume", "--disk", "0", "--free", "0", "--size", "126976", "--commit"});
  ASSERT_EQ(most.status, 0) << most.out << most.err;
  EXPECT_EQ(SfdiskRows(small), std::vector<std::string>{"2048 126976 7"});
  const RunResult fat16 =
      HostOn(big, {"create-volume", "--disk", "0", "--free", "0", "--size", "8386856", "--fs", "fat16"});
  EXPECT_EQ(fat16.status, 0) << fat16.out << fat16.err;
}

}  // namespace
