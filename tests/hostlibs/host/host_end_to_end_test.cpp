// corvane_host over the real plug-in and an sfdisk-made image: GetView,
// Apply of a new partition on the free space and Perform, with sfdisk, cmp
// and xmllint judging what was written and what was sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
namespace fs = std::filesystem;

constexpr uint64_t kImageBytes = 64ull << 20;
// Where the image's one partition ends: the free space the tests use starts
// there on both tables.
constexpr uint64_t kFreeStart = 34816;

struct Layout {
  const char* label;
  const char* script;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.label; }

const Layout kLayouts[] = {
    {"dos", "label: dos\nstart=2048, size=32768, type=83\n"},
    {"gpt", "label: gpt\nstart=2048, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"},
};

// "start size type" of every partition sfdisk --json shows, in table order.
const char kSfdiskPartitions[] =
    "import json, sys\n"
    "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
    "    print(p['start'], p['size'], p['type'])\n";

// Reads the one JSON document and prints "disk sectorsize label" for each
// disk, then "partition start size" and "free K start size".
const char kViewJson[] =
    "import json, sys\n"
    "for d in json.load(sys.stdin)['disks']:\n"
    "    print(d['disk'], d['sectorsize'], d['label'])\n"
    "    for p in d['partitions']:\n"
    "        print('partition', p['start'], p['size'])\n"
    "    for f in d['free']:\n"
    "        print('free', f['free'], f['start'], f['size'])\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HostEndToEnd : public TestSupport::PowerControlTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    PowerControlTest::SetUp();
    // A commit that asked for a restart or a power-off would be recorded.
    UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
    UseProgram("CORVANE_POWEROFF_PROGRAM", recorder_);
    image_ = dir_ / "disk.img";
    RunResult made = RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult layout = RunProgram({"sfdisk", "-q", image_}, std::string(GetParam().script));
    ASSERT_EQ(layout.status, 0) << layout.err;
    packets_ = dir_ / "packets";
    fs::create_directories(packets_);
  }

  // Each run keeps its packets in a folder of its own. Without `serveImage`
  // the host serves what HALLORN_MANIFEST names.
  RunResult Host(std::vector<std::string> args, bool serveImage = true) {
    const std::string kept = packets_ + "/" + std::to_string(runs_++);
    fs::create_directories(kept);
    if (serveImage) args.insert(args.begin(), {"--image", image_});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--packets", kept});
    return RunProgram(args);
  }

  // The number of the free space at kFreeStart in the view's JSON listing;
  // empty when there is none.
  std::string FreeAfterThePartition(bool serveImage = true) {
    RunResult listed = RunProgram({"python3", "-c", kViewJson}, Host({"view", "--json"}, serveImage).out);
    for (const std::string& line : Lines(listed.out)) {
      std::istringstream in(line);
      std::string word, k;
      uint64_t start = 0;
      if (in >> word >> k >> start && word == "free" && start == kFreeStart) return k;
    }
    ADD_FAILURE() << listed.out;
    return "";
  }

  std::string Sha256() { return RunProgram({"sha256sum", image_}).out.substr(0, 64); }

  std::vector<std::string> Partitions() {
    RunResult json = RunProgram({"sfdisk", "--json", image_});
    EXPECT_EQ(json.status, 0) << json.err;
    RunResult lines = RunProgram({"python3", "-c", kSfdiskPartitions}, json.out);
    EXPECT_EQ(lines.status, 0) << lines.err;
    return Lines(lines.out);
  }

  // Every packet kept so far is a well-formed document.
  void ExpectWellFormedPackets(size_t atLeast) {
    size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(packets_)) {
      if (!entry.is_regular_file()) continue;
      ++seen;
      RunResult lint = RunProgram({"xmllint", "--noout", entry.path().string()});
      EXPECT_EQ(lint.status, 0) << entry.path() << ": " << lint.err;
    }
    EXPECT_GE(seen, atLeast);
  }

  std::string image_;
  std::string packets_;
  int runs_ = 0;
};

// The view's free space after the partition, by the JSON listing.
TEST_P(HostEndToEnd, ViewListsTheDiskAsSfdiskMadeIt) {
  const std::string sha = Sha256();
  RunResult r = Host({"view", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  RunResult listed = RunProgram({"python3", "-c", kViewJson}, r.out);
  ASSERT_EQ(listed.status, 0) << r.out << listed.err;
  const std::vector<std::string> lines = Lines(listed.out);
  ASSERT_GE(lines.size(), 3u) << listed.out;
  EXPECT_EQ(lines[0], std::string("0 512 ") + GetParam().label);
  EXPECT_EQ(lines[1], "partition 2048 32768");
  bool after = false;
  const std::string at = " " + std::to_string(kFreeStart) + " ";
  for (const std::string& line : lines)
    after = after || (line.rfind("free ", 0) == 0 && line.find(at) != std::string::npos);
  EXPECT_TRUE(after) << listed.out;

  RunResult text = Host({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("disk 0: " + image_ + ": 64M, 67108864 bytes, 131072 sectors of 512 bytes\nlabel: " +
                               GetParam().label + ", identifier: ",
                           0),
            0u)
      << text.out;
  // The partition's row: number, device, start, end, sectors, size.
  const size_t row = text.out.find("\n  1  " + image_ + "1 ");
  ASSERT_NE(row, std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" 2048 34815   32768  16M ", row), std::string::npos) << text.out;
  EXPECT_EQ(Sha256(), sha);
  ExpectWellFormedPackets(4);
}

TEST_P(HostEndToEnd, CreateVolumeWritesOnlyWithCommitWhatApplyReported) {
  const std::vector<std::string> before = Partitions();
  ASSERT_EQ(before.size(), 1u);
  const std::string sha = Sha256();
  const std::string copy = dir_ / "before.img";
  ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, copy}).status, 0);

  const std::string free = FreeAfterThePartition();
  ASSERT_FALSE(free.empty());

  // Queued only: the decoded result, and not a byte written.
  RunResult queued = Host({"create-volume", "--disk", "0", "--free", free});
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
  EXPECT_NE(queued.err.find("nothing was written"), std::string::npos) << queued.err;
  EXPECT_EQ(Sha256(), sha);

  RunResult committed = Host({"create-volume", "--disk", "0", "--free", free, "--commit"});
  ASSERT_EQ(committed.status, 0) << committed.out << committed.err;
  EXPECT_NE(committed.err.find("progress "), std::string::npos) << committed.err;
  EXPECT_NE(committed.err.find(" Creating new volume\n"), std::string::npos) << committed.err;
  EXPECT_NE(committed.out.find("committed\n"), std::string::npos) << committed.out;

  // Both runs decode the same new partition.
  uint64_t start = 0;
  uint64_t size = 0;
  std::string reported;
  for (const std::string& line : Lines(committed.out))
    if (line.rfind("new partition ", 0) == 0) reported = line;
  ASSERT_EQ(std::sscanf(reported.c_str(), "new partition start=%" SCNu64 " size=%" SCNu64, &start, &size), 2)
      << committed.out;
  EXPECT_NE(queued.out.find(reported.substr(0, reported.find(" id="))), std::string::npos) << queued.out;
  EXPECT_EQ(start, kFreeStart);
  EXPECT_GT(size, 0u);

  const std::vector<std::string> after = Partitions();
  ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], before[0]) << "the partition that was there is unchanged";
  EXPECT_EQ(after[1].rfind(std::to_string(start) + " " + std::to_string(size) + " ", 0), 0u) << after[1];
  RunResult verified = RunProgram({"sfdisk", "--verify", image_});
  EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;

  // With no file system only the new range's head and tail are cleared,
  // which on a zero-filled image leaves it as it was.
  RunResult same = RunProgram({"cmp", "-i", std::to_string(start * 512), "-n", std::to_string(size * 512), copy,
                               image_});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_FALSE(Recorded()) << "a bare create needs no restart: " << Record();
  ExpectWellFormedPackets(12);
}

// An image the manifest marks read-only: the commit fails naming the image
// and the system's own refusal, and not a byte changes.
TEST_P(HostEndToEnd, ACommitOnAReadOnlyImageNamesTheSystemsRefusal) {
  const std::string manifest = dir_ / "manifest";
  std::ofstream(manifest) << image_ << " 512 flags=16\n";
  const TestSupport::EnvGuard restore("HALLORN_MANIFEST");
  setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
  const std::string sha = Sha256();
  const std::string free = FreeAfterThePartition(false);
  ASSERT_FALSE(free.empty());
  // Without -v the error is one line with the system's reason and code;
  // with it, the whole chain and the engine's trace.
  RunResult committed = Host({"create-volume", "--disk", "0", "--free", free, "--commit"}, false);
  EXPECT_EQ(committed.status, 1) << committed.out << committed.err;
  EXPECT_NE(committed.err.find("\ncorvane_host: create-volume: " + image_ + ": Perform: " +
                               std::string(std::strerror(EROFS)) + " (0xFFF1)\n"),
            std::string::npos)
      << committed.err;
  EXPECT_EQ(committed.err.find("(reason: "), std::string::npos) << committed.err;
  RunResult verbose = Host({"-v", "create-volume", "--disk", "0", "--free", free, "--commit"}, false);
  EXPECT_EQ(verbose.status, 1) << verbose.out << verbose.err;
  EXPECT_NE(verbose.err.find("(reason: error 0xFFF1: " + std::string(std::strerror(EROFS)) + ")"), std::string::npos)
      << verbose.err;
  EXPECT_GT(verbose.err.size(), committed.err.size()) << "the trace: " << verbose.err;
  for (const RunResult* run : {&committed, &verbose})
    EXPECT_EQ(run->err.find("Success"), std::string::npos) << run->err;
  EXPECT_EQ(Sha256(), sha);
}

INSTANTIATE_TEST_SUITE_P(Tables, HostEndToEnd, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.label); });

}  // namespace
