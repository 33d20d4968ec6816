#pragma once
// The partitions `sfdisk --dump` lists on an image; none when it finds no
// table.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace TestSupport {

using SfdiskEntrySet = std::set<std::pair<uint64_t, uint64_t>>;

inline SfdiskEntrySet SfdiskEntries(const std::string& image) {
  SfdiskEntrySet out;
  std::istringstream lines(RunProgram({"sfdisk", "--dump", image}).out);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("start=");
    const size_t size = line.find("size=");
    if (start != std::string::npos && size != std::string::npos)
      out.emplace(std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5)));
  }
  return out;
}

// One partition as `sfdisk --dump` lists it: `number` is the one its name
// ends in (5 and up for a logical partition), `type` the hex type as sfdisk
// writes it.
struct SfdiskDumpEntry {
  int number = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
};

inline std::vector<SfdiskDumpEntry> SfdiskDumpEntries(const std::string& image) {
  std::vector<SfdiskDumpEntry> entries;
  std::istringstream lines(RunProgram({"sfdisk", "--dump", image}).out);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(" : start=");
    if (colon == std::string::npos || line.compare(0, image.size(), image) != 0) continue;
    SfdiskDumpEntry e;
    e.number = std::stoi(line.substr(image.size(), colon - image.size()));
    e.start = std::stoull(line.substr(line.find("start=") + 6));
    e.size = std::stoull(line.substr(line.find("size=") + 5));
    const size_t type = line.find("type=");
    if (type != std::string::npos) e.type = line.substr(type + 5, line.find_first_of(", ", type + 5) - type - 5);
    entries.push_back(e);
  }
  return entries;
}

}  // namespace TestSupport
