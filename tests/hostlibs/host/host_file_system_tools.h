#pragma once
// What the file-system tests of the host read with the reference tools: a
// partition copied out of an image (the e2fsprogs tools take a file, not an
// offset), the fields dumpe2fs -h prints, and each partition's file-system
// fields of `view --json`, parsed by Python's own JSON reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace HostTest {

// A dos type byte and a GPT type that promise no file system: the engine
// carries what lies in such a partition as raw sectors.
inline const char kRawDosType[] = "da";
inline const char kRawGptType[] = "8DA63339-0007-60C0-C436-083AC8230908";

// The partition's sectors of `image` as the file `copy`.
inline void CopyPartition(const std::string& image, uint64_t start, uint64_t sectors, const std::string& copy) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"dd", "if=" + image, "of=" + copy, "bs=512", "skip=" + std::to_string(start),
                               "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The file `volume` written into `image` from sector `start` on, its holes
// left holes.
inline void PutVolume(const std::string& image, const std::string& volume, uint64_t start) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"dd", "if=" + volume, "of=" + image, "bs=512",
                                                            "seek=" + std::to_string(start), "conv=notrunc,sparse",
                                                            "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The "name: value" lines of a tool's report, by name.
inline std::map<std::string, std::string> ColonFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// "Block count" -> "20480", ... from dumpe2fs -h.
inline std::map<std::string, std::string> Dumpe2fs(const std::string& file) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"dumpe2fs", "-h", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return ColonFields(r.out);
}

// One partition's file-system fields as `view --json` gives them; the label
// and error as Python prints a text (repr), so an empty one is visible.
struct ViewedFileSystem {
  std::string filesystem;
  std::string label;  // repr: 'OLD'
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  std::string used;  // a number, or None
  std::string error;
};

// Partition number -> its fields; the JSON must parse and every field be
// of its type.
inline std::map<int, ViewedFileSystem> ViewedFileSystems(const std::string& json) {
  const char kScript[] =
      "import json, sys\n"
      "sys.stdout.reconfigure(encoding='utf-8')\n"
      "for d in json.load(sys.stdin)['disks']:\n"
      "    for p in d['partitions']:\n"
      "        assert isinstance(p['label'], str) and isinstance(p['fserror'], str), p\n"
      "        for k in ('blocksize', 'blocks', 'freeblocks'):\n"
      "            assert isinstance(p[k], int), p\n"
      "        print(p['number'], p['filesystem'], p['blocksize'], p['blocks'], p['freeblocks'], p['usedblocks'])\n"
      "        print(repr(p['label']))\n"
      "        print(p['fserror'] or '-')\n";
  const TestSupport::RunResult r = TestSupport::RunProgram({"python3", "-c", kScript}, json);
  EXPECT_EQ(r.status, 0) << r.err << json;
  std::map<int, ViewedFileSystem> viewed;
  std::istringstream in(r.out);
  for (std::string head, label, error; std::getline(in, head) && std::getline(in, label) && std::getline(in, error);) {
    std::istringstream fields(head);
    int number = 0;
    ViewedFileSystem v;
    fields >> number >> v.filesystem >> v.blockSize >> v.blocks >> v.freeBlocks >> v.used;
    v.label = label;
    v.error = error == "-" ? "" : error;
    viewed[number] = v;
  }
  return viewed;
}

// The text fields of partition `number` of the first disk in `view --json`
// (name -> value); the JSON must parse.
inline std::map<std::string, std::string> PartitionJsonFields(const std::string& json, int number) {
  const char kScript[] =
      "import json, sys\n"
      "sys.stdout.reconfigure(encoding='utf-8')\n"
      "for p in json.load(sys.stdin)['disks'][0]['partitions']:\n"
      "    if p['number'] == int(sys.argv[1]):\n"
      "        for k, v in p.items():\n"
      "            if isinstance(v, str): print(k + '=' + v)\n";
  const TestSupport::RunResult r = TestSupport::RunProgram({"python3", "-c", kScript, std::to_string(number)}, json);
  EXPECT_EQ(r.status, 0) << r.err << json;
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// Python's repr of a text without quotes or backslashes in it.
inline std::string Repr(const std::string& text) { return "'" + text + "'"; }

}  // namespace HostTest
