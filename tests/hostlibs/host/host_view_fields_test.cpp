// Every field `view` and `view --json` give a partition, against what
// sfdisk --json, sfdisk -l and sgdisk -i read from the same image: dos with a
// gap among the primaries and logicals in a container, GPT with names and
// entries out of start order, dos on 4096-byte sectors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;

// "disk LABEL ID", then per partition "NUMBER KIND START SIZE BYTES TYPE
// BOOT NAME UUID", then per free space "free START END EXTENDED".
const char kOurs[] =
    "import json, sys\n"
    "for d in json.load(sys.stdin)['disks']:\n"
    "    print('disk', d['label'], d['id'])\n"
    "    for p in d['partitions']:\n"
    "        assert p['end'] == p['start'] + p['size'] - 1, p\n"
    "        assert p['node'] == d['image'] + str(p['number']), p\n"
    "        print(p['number'], p['kind'] or '-', p['start'], p['size'], p['bytes'], p['type'].lower(),\n"
    "              int(p['bootable']), repr(p['name']), p['uuid'] or '-')\n"
    "    for f in d['free']:\n"
    "        print('free', f['start'], f['end'], int(f['extended']))\n";

// The same lines from sfdisk --json; argv[1] is the sector size the image
// is served with (sfdisk itself counts what it reads as sectors).
const char kSfdisk[] =
    "import json, re, sys\n"
    "t = json.load(sys.stdin)['partitiontable']\n"
    "dos = t['label'] == 'dos'\n"
    "print('disk', t['label'], t['id'])\n"
    "for p in t.get('partitions', []):\n"
    "    n = int(re.search(r'(\\d+)$', p['node']).group(1))\n"
    "    kind = ('extended' if p['type'] in ('5', 'f', '85') else 'logical' if n >= 5 else 'primary') if dos else '-'\n"
    "    print(n, kind, p['start'], p['size'], p['size'] * int(sys.argv[1]), p['type'].lower(),\n"
    "          int(p.get('bootable', False)), repr(p.get('name', '')), p.get('uuid', '-'))\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct ViewCase {
  const char* name;
  uint32_t sectorSize;
  // Makes the table on the image at the path.
  std::function<void(const std::string&)> make;
};

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

void Sfdisk(const std::string& image, const std::string& script) {
  const RunResult r = RunProgram({"sfdisk", "-q", image}, script);
  ASSERT_EQ(r.status, 0) << r.err;
}

const ViewCase kCases[] = {
    {"dos_gap_and_logicals", 512,
     [](const std::string& image) {
       // Slot 2 left empty, the bootable one in slot 3, the container in 4.
       Sfdisk(image, "label: dos\n" + image + "1 : start=2048, size=8192, type=c\n" + image +
                         "3 : start=12288, size=4096, type=82, bootable\n" + image +
                         "4 : start=20480, size=100000, type=f\nstart=22528, size=10000, type=8e\n"
                         "start=34816, size=3000, type=83\n");
     }},
    {"gpt_names_out_of_order", 512,
     [](const std::string& image) {
       const RunResult r = RunProgram({"sgdisk", "-n", "3:2048:+4M", "-t", "3:8300", "-c", "3:root fs", "-n",
                                       "1:12288:+2M", "-t", "1:EF00", "-c", "1:EFI system", "-n", "2:20480:+8M",
                                       "-t", "2:8200", "-n", "7:40960:+1M", "-t", "7:0700", "-c", "7:data",
                                       image});
       ASSERT_EQ(r.status, 0) << r.out << r.err;
     }},
    // sfdisk writes the MBR's entries as numbers; served with 4096-byte
    // sectors they count those, and sfdisk reports the same numbers. (Only
    // primaries: sfdisk would place a logical's table by 512-byte sectors.)
    {"dos_4096", 4096,
     [](const std::string& image) {
       Sfdisk(image, "label: dos\n" + image + "1 : start=256, size=2048, type=83\n" + image +
                         "2 : start=2304, size=4096, type=82, bootable\n" + image +
                         "4 : start=8192, size=1024, type=7\n");
     }},
};

class HostViewFields : public ::testing::TestWithParam<ViewCase> {};

TEST_P(HostViewFields, EveryFieldAsTheToolsReadIt) {
  const ViewCase& c = GetParam();
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image}).status, 0);
  c.make(image);
  if (HasFatalFailure()) return;
  const std::string served = image + ":" + std::to_string(c.sectorSize);
  const RunResult json =
      RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", served, "view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const RunResult ours = RunProgram({"python3", "-c", kOurs}, json.out);
  ASSERT_EQ(ours.status, 0) << json.out << ours.err;
  const RunResult sfdiskJson = RunProgram({"sfdisk", "--json", image});
  ASSERT_EQ(sfdiskJson.status, 0) << sfdiskJson.err;
  const RunResult theirs =
      RunProgram({"python3", "-c", kSfdisk, std::to_string(c.sectorSize)}, sfdiskJson.out);
  ASSERT_EQ(theirs.status, 0) << theirs.err;

  std::vector<std::string> partitions;
  std::vector<std::string> free;
  for (const std::string& line : Lines(ours.out)) (line.rfind("free ", 0) == 0 ? free : partitions).push_back(line);
  EXPECT_EQ(partitions, Lines(theirs.out)) << json.out;

  // Free spaces inside the container are said to be, the others are not.
  uint64_t containerStart = 0, containerEnd = 0;
  for (const std::string& line : partitions) {
    const std::vector<std::string> w = Words(line);
    if (w.size() > 3 && w[1] == "extended") {
      containerStart = std::stoull(w[2]);
      containerEnd = containerStart + std::stoull(w[3]) - 1;
    }
  }
  for (const std::string& line : free) {
    const std::vector<std::string> w = Words(line);
    ASSERT_EQ(w.size(), 4u) << line;
    const uint64_t start = std::stoull(w[1]), end = std::stoull(w[2]);
    const bool inside = containerEnd != 0 && start >= containerStart && end <= containerEnd;
    EXPECT_EQ(w[3], inside ? "1" : "0") << line;
    if (!inside) {
      EXPECT_TRUE(end < containerStart || start > containerEnd || containerEnd == 0) << line;
    }
  }

  // The file system the engine found: none, where blkid finds none.
  const RunResult fields = RunProgram(
      {"python3", "-c",
       "import json, sys\nfor p in json.load(sys.stdin)['disks'][0]['partitions']:\n"
       "    if p['kind'] != 'extended': print(p['start'], p['filesystem'])"},
      json.out);
  for (const std::string& line : Lines(fields.out)) {
    const std::vector<std::string> w = Words(line);
    ASSERT_EQ(w.size(), 2u) << line;
    const RunResult probed = RunProgram(
        {"blkid", "-p", "-o", "value", "-s", "TYPE", "-O", std::to_string(std::stoull(w[0]) * c.sectorSize), image});
    EXPECT_EQ(probed.out, "") << line;
    EXPECT_EQ(w[1], "FS_NONE") << line;
  }

  // Text mode: each partition's row holds its device, and its size in the
  // units sfdisk -l shows (on 512-byte sectors, where sfdisk reads them as
  // served).
  const RunResult text = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", served, "view"});
  ASSERT_EQ(text.status, 0) << text.err;
  if (c.sectorSize == 512) {
    const RunResult listed = RunProgram({"sfdisk", "-l", image});
    size_t rows = 0;
    for (const std::string& line : Lines(listed.out)) {
      std::vector<std::string> w = Words(line);
      if (w.empty() || w[0].rfind(image, 0) != 0) continue;
      if (w.size() > 1 && w[1] == "*") w.erase(w.begin() + 1);
      ASSERT_GT(w.size(), 4u) << line;
      bool found = false;
      for (const std::string& row : Lines(text.out)) {
        std::vector<std::string> ours = Words(row);
        if (ours.size() < 7 || ours[1] != w[0]) continue;
        if (ours[2] == "*") ours.erase(ours.begin() + 2);
        found = true;
        EXPECT_EQ(ours[2] + " " + ours[3] + " " + ours[4] + " " + ours[5], w[1] + " " + w[2] + " " + w[3] + " " + w[4])
            << row << "\n" << line;
      }
      EXPECT_TRUE(found) << w[0] << "\n" << text.out;
      ++rows;
    }
    EXPECT_EQ(rows, partitions.size() - 1) << listed.out;
  }

  // sgdisk's own reading of each GPT entry.
  if (partitions[0].rfind("disk gpt ", 0) == 0) {
    for (size_t i = 1; i < partitions.size(); ++i) {
      const std::vector<std::string> w = Words(partitions[i]);
      const RunResult info = RunProgram({"sgdisk", "-i", w[0], image});
      ASSERT_EQ(info.status, 0) << info.err;
      std::map<std::string, std::string> said;
      for (const std::string& line : Lines(info.out)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) said[line.substr(0, colon)] = line.substr(colon + 2);
      }
      const RunResult mine = RunProgram(
          {"python3", "-c",
           "import json, sys\nfor p in json.load(sys.stdin)['disks'][0]['partitions']:\n"
           "    if p['number'] == int(sys.argv[1]): print(p['type']); print(p['uuid']); print(p['start']);"
           " print(p['end']); print(p['size']); print(repr(p['name']))",
           w[0]},
          json.out);
      const std::vector<std::string> m = Lines(mine.out);
      ASSERT_EQ(m.size(), 6u) << mine.out << mine.err;
      EXPECT_EQ(said["Partition GUID code"].substr(0, 36), m[0]);
      EXPECT_EQ(said["Partition unique GUID"], m[1]);
      EXPECT_EQ(said["First sector"].substr(0, said["First sector"].find(' ')), m[2]);
      EXPECT_EQ(said["Last sector"].substr(0, said["Last sector"].find(' ')), m[3]);
      EXPECT_EQ(said["Partition size"].substr(0, said["Partition size"].find(' ')), m[4]);
      EXPECT_EQ(said["Partition name"], m[5]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, HostViewFields, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

}  // namespace
