#pragma once
// Apple map images laid out by parted, and what parted and partx list of a
// map: the oracles of the Apple map tests.
#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace AppleTest {

// One map entry as partx lists it (every entry, free ones included).
struct PartxRow {
  uint32_t nr = 0;
  uint64_t start = 0;
  uint64_t sectors = 0;
  std::string type;
  std::string name;
  bool operator==(const PartxRow& o) const {
    return nr == o.nr && start == o.start && sectors == o.sectors && type == o.type && name == o.name;
  }
};

inline std::ostream& operator<<(std::ostream& out, const PartxRow& r) {
  return out << r.nr << ":" << r.start << "+" << r.sectors << ":" << r.type << ":" << r.name;
}

// One partition as parted lists it (no free entries).
struct PartedRow {
  uint32_t nr = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  std::string name;
  bool operator==(const PartedRow& o) const {
    return nr == o.nr && start == o.start && size == o.size && name == o.name;
  }
  bool operator<(const PartedRow& o) const { return nr < o.nr; }
};

inline std::ostream& operator<<(std::ostream& out, const PartedRow& r) {
  return out << r.nr << ":" << r.start << "+" << r.size << ":" << r.name;
}

// A zeroed image of `size` given `parted -s IMG mklabel mac` and `args`.
inline void PartedMac(const std::string& path, const std::vector<std::string>& args, const std::string& size = "16M") {
  TestSupport::ToolOutput({"truncate", "-s", size, path});
  std::vector<std::string> argv{"parted", "-s", path, "mklabel", "mac"};
  argv.insert(argv.end(), args.begin(), args.end());
  const TestSupport::RunResult made = TestSupport::RunProgram(argv, "");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
}

inline std::vector<PartxRow> PartxRows(const std::string& path) {
  const TestSupport::RunResult run =
      TestSupport::RunProgram({"partx", "-P", "-o", "NR,START,SECTORS,TYPE,NAME", path}, "");
  std::vector<PartxRow> rows;
  if (run.status != 0) return rows;
  const std::regex line("NR=\"(\\d+)\" START=\"(\\d+)\" SECTORS=\"(\\d+)\" TYPE=\"([^\"]*)\" NAME=\"([^\"]*)\"");
  std::istringstream in(run.out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    rows.push_back(PartxRow{static_cast<uint32_t>(std::stoul(m[1])), std::stoull(m[2]), std::stoull(m[3]), m[4], m[5]});
  }
  return rows;
}

// The partx rows without the free entries, as parted would list them.
inline std::vector<PartedRow> PartxAsParted(const std::vector<PartxRow>& rows) {
  std::vector<PartedRow> out;
  for (const PartxRow& r : rows)
    if (r.type != "Apple_Free") out.push_back(PartedRow{r.nr, r.start, r.sectors, r.name});
  std::sort(out.begin(), out.end());
  return out;
}

// `parted -s -m IMG unit s print`, by number; `label` gets the label it names ("" when
// parted finds none).
inline std::vector<PartedRow> PartedRows(const std::string& path, std::string* label = nullptr) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"parted", "-s", "-m", path, "unit", "s", "print"}, "");
  std::vector<PartedRow> rows;
  if (label != nullptr) label->clear();
  std::istringstream in(run.out);
  std::string text;
  const std::regex part("^(\\d+):(\\d+)s:(\\d+)s:(\\d+)s:[^:]*:([^:]*):.*;$");
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_match(text, m, part)) {
      rows.push_back(PartedRow{static_cast<uint32_t>(std::stoul(m[1])), std::stoull(m[2]), std::stoull(m[4]), m[5]});
      continue;
    }
    if (label != nullptr && text.rfind(path + ":", 0) == 0) {
      std::vector<std::string> fields;
      std::stringstream split(text);
      std::string f;
      while (std::getline(split, f, ':')) fields.push_back(f);
      if (fields.size() > 5 && run.status == 0) *label = fields[5];
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// parted's rows without its row for the map's own entry.
inline std::vector<PartedRow> WithoutMapRow(std::vector<PartedRow> rows, uint64_t mapStart = 1) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const PartedRow& r) { return r.start == mapStart; }),
             rows.end());
  return rows;
}

}  // namespace AppleTest
