#pragma once
// The (start, size) of every partition `sfdisk --dump` lists on an image;
// none when it finds no table.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>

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

}  // namespace TestSupport
