/*
 * Runs minfo and fsck.fat on an image and turns their text into values a test can compare.
 * MakeSparseImage and WriteFile prepare the input on disk and share no state with the readers.
 * Minfo yields a map of strings, from which Number takes one integer. Fsck sorts the report line
 * by line: the summary and the known layout lines fill numbers in an FsckVerdict, and other
 * non-empty lines become complaints. A test then asks Clean() and prints Complaints() when the
 * answer is no.
 */
#pragma once
// What the format and filter tests read FAT images with: the layout minfo
// prints, fsck.fat's verdict read from its output (it answers 0 even when
// it lists damage), and a sparse image in a scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace FatFormatTest {

// O_TRUNC empties an existing file before ftruncate extends it, so a reused path also reads as
// zeros throughout. The extension writes no data. A failed ASSERT returns from this function only,
// and the calling test goes on unless it checks for the failure.
inline void MakeSparseImage(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;
  close(fd);
}

// A file of `bytes` copies of `fill`, for mcopy to put on a volume.
inline void WriteFile(const std::string& path, size_t bytes, char fill) {
  const std::string data(bytes, fill);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// "key: value" and "key=value" lines of `minfo -i IMAGE ::`, from its boot
// sector part on; quotes around values are dropped.
inline std::map<std::string, std::string> Minfo(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"minfo", "-i", image, "::"});
  std::map<std::string, std::string> fields;
  EXPECT_EQ(r.status, 0) << "minfo: " << r.err;
  std::istringstream in(r.out);
  std::string line;
  bool boot = false;
  while (std::getline(in, line)) {
    if (line.find("bootsector information") != std::string::npos) boot = true;
    // This heading carries no value, so it is skipped, while the fields below it land in the same
    // map as the boot sector's.
    if (line.find("Infosector:") != std::string::npos) {
      boot = true;
      continue;
    }
    if (!boot) continue;
    size_t at = line.find(": ");
    size_t skip = 2;
    const size_t eq = line.find('=');
    // The separator that comes first splits the line, so a value may contain the other one: "a=b:
    // c" has '=' at 1 and ": " at 3, and gives key "a" with value "b: c". A line with neither is
    // dropped.
    if (at == std::string::npos || (eq != std::string::npos && eq < at)) {
      at = eq;
      skip = 1;
    }
    if (at == std::string::npos) continue;
    std::string key = line.substr(0, at);
    std::string value = line.substr(at + skip);
    // The size test keeps a lone quote, which is both front and back, from being taken for a
    // quoted value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A key printed twice keeps its last value.
    fields[key] = value;
  }
  return fields;
}

// The leading number of a minfo value ("512 bytes" -> 512).
inline uint64_t Number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto it = fields.find(key);
  if (it == fields.end()) {
    ADD_FAILURE() << "minfo printed no " << key;
    return 0;
  }
  // Base 0 lets the prefix choose the radix: "0x1f" gives 31, and a leading zero means octal.
  // Parsing stops at the first character that is no digit; a value that does not start with a
  // number throws std::invalid_argument.
  return std::stoull(it->second, nullptr, 0);
}

struct FsckVerdict {
  // Every line that is not part of a clean report.
  std::vector<std::string> complaints;
  // A number stays 0 when its line is not printed, so 0 may mean either a reported zero or an
  // absent line.
  uint32_t entryBits = 0;
  uint64_t files = 0, usedClusters = 0, clusters = 0;
  uint64_t reserved = 0, fatSectors = 0, rootEntries = 0, totalSectors = 0, hidden = 0;
  uint64_t bytesPerSector = 0, bytesPerCluster = 0, fats = 0, dataSector = 0;
  std::string output;

  // The cluster count comes from the summary line alone, so a default-constructed verdict is not
  // clean although it has no complaints.
  bool Clean() const { return complaints.empty() && clusters != 0; }
  std::string Complaints() const {
    std::string s;
    for (const std::string& c : complaints) s += "\n  " + c;
    return s + "\nwhole output:\n" + output;
  }
};

// `fsck.fat -n -v IMAGE`: the report's numbers, and every line a clean
// volume does not produce.
inline FsckVerdict Fsck(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", "-v", image});
  FsckVerdict v;
  v.output = r.out + r.err;
  if (r.status != 0) v.complaints.push_back("exit status " + std::to_string(r.status));
  // Each pattern must match a whole line, so a known message with extra text after it counts as a
  // complaint. The list is static because compiling regexes is slow and the tests call this
  // repeatedly.
  static const std::vector<std::regex> informational = {
      std::regex(R"(fsck\.fat \d.*)"),
      std::regex(R"(Checking we can access the last sector of the filesystem)"),
      std::regex(R"(Boot sector contents:)"),
      std::regex(R"(System ID ".*")"),
      std::regex(R"(Media byte 0x[0-9a-f]+ \(.*\))"),
      std::regex(R"(\s*\d+ bytes per logical sector)"),
      std::regex(R"(\s*\d+ bytes per cluster)"),
      std::regex(R"(\s*\d+ reserved sectors?)"),
      std::regex(R"(First FAT starts at byte \d+ \(sector \d+\))"),
      std::regex(R"(\s*\d+ FATs?, \d+ bit entries)"),
      std::regex(R"(\s*\d+ bytes per FAT \(= \d+ sectors\))"),
      std::regex(R"(Root directory starts at byte \d+ \(sector \d+\))"),
      std::regex(R"(\s*\d+ root directory entries)"),
      std::regex(R"(Root directory start at cluster \d+ \(arbitrary size\))"),
      std::regex(R"(Data area starts at byte \d+ \(sector \d+\))"),
      std::regex(R"(\s*\d+ data clusters \(\d+ bytes\))"),
      std::regex(R"(\d+ sectors/track, \d+ heads)"),
      std::regex(R"(\s*\d+ hidden sectors)"),
      std::regex(R"(\s*\d+ sectors total)"),
      std::regex(R"(Checking for unused clusters\.)"),
      std::regex(R"(Checking free cluster summary\.)"),
      std::regex(R"(Checking for bad clusters\.)"),
  };
  // "disk.img: 3 files, 8/4084 clusters" gives files 3, usedClusters 8 and clusters 4084.
  static const std::regex summary(R"(.*: (\d+) files, (\d+)/(\d+) clusters)");
  static const std::regex bits(R"(\s*(\d+) FATs?, (\d+) bit entries)");
  static const std::regex number(R"(\s*(\d+) (.*))");
  std::istringstream in(r.out);
  std::string line;
  bool summarised = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::smatch m;
    // Tested before the informational list, which has no pattern for the summary and would let it
    // become a complaint.
    if (std::regex_match(line, m, summary)) {
      v.files = std::stoull(m[1]);
      v.usedClusters = std::stoull(m[2]);
      v.clusters = std::stoull(m[3]);
      summarised = true;
      continue;
    }
    bool known = false;
    for (const std::regex& re : informational)
      if (std::regex_match(line, re)) known = true;
    if (!known) {
      v.complaints.push_back(line);
      continue;
    }
    // Goes before the general number pattern, which would match this line too but keep only its
    // first number: "2 FATs, 16 bit entries" must give both fats 2 and entryBits 16.
    if (std::regex_match(line, m, bits)) {
      v.fats = std::stoull(m[1]);
      v.entryBits = static_cast<uint32_t>(std::stoul(m[2]));
    } else if (std::regex_match(line, m, number)) {
      const uint64_t n = std::stoull(m[1]);
      const std::string what = m[2];
      if (what == "bytes per logical sector") v.bytesPerSector = n;
      if (what == "bytes per cluster") v.bytesPerCluster = n;
      if (what.rfind("reserved sector", 0) == 0) v.reserved = n;
      // Relies on the sector size line having come earlier in the report; until then 512 is
      // assumed. With 512-byte sectors, 131072 bytes per FAT gives 256 sectors. The prefix match
      // ignores the sector count in brackets that follows.
      if (what.rfind("bytes per FAT", 0) == 0) v.fatSectors = n / (v.bytesPerSector ? v.bytesPerSector : 512);
      if (what == "root directory entries") v.rootEntries = n;
      if (what == "hidden sectors") v.hidden = n;
      if (what == "sectors total") v.totalSectors = n;
    }
  }
  if (!r.err.empty()) v.complaints.push_back("stderr: " + r.err);
  if (!summarised) v.complaints.push_back("no summary line");
  return v;
}

}  // namespace FatFormatTest
