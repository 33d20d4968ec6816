// create-volume with sizes and starts in units, a type and a kind: the dry
// run states what the commit then writes (sfdisk and sgdisk read it back),
// says when the engine moved the start or size, and writes nothing itself.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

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
const char kDos4096[] = "label: dos\nstart=256, size=4096, type=83\n";
const char kGpt[] = "label: gpt\nstart=2048, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
// The engine's type for a new GPT partition.
const char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

const CreateCase kCases[] = {
    {"dos_mib_at_a_start", kDos, 512, {"--start", "34816", "--size", "10MiB"}, 34816, 20480, false, "2", "7"},
    {"dos_start_in_units", kDos, 512, {"--start", "17M", "--size", "+1M", "--type", "swap"}, 34816, 2048, false, "2",
     "82"},
    // The engine leaves a MiB for the logical's own table before it, as
    // sfdisk does.
    {"dos_logical_by_type_byte", kDos, 512, {"--free", "1", "--size", "4M", "--logical", "--type", "8e"}, 36864, 8192,
     true, "5", "8e"},
    {"dos_aligned", kDos, 512, {"--start", "40000", "--size", "1000"}, 38912, 2048, true, "2", "7"},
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

}  // namespace
