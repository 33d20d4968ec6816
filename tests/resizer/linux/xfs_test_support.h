#pragma once
// Shared by the XFS tests: mkfs.xfs images filled from a prototype file,
// and what xfs_db and xfs_repair tell of them.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/resizer/linux/linux_test_support.h"

namespace XfsTestSupport {

using namespace LinuxTestSupport;

// Files of several sizes under `dir`, and a prototype naming them.
inline std::string WritePrototype(const std::string& dir) {
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"small", 100}, {"page", 4096}, {"medium", 300000}, {"large", 3 * kMiB + 17}};
  std::ostringstream proto;
  proto << "/dev/null\n0 0\nd--755 0 0\n";
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.first;
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < f.second; ++i) out.put(static_cast<char>('a' + (i * 7 + f.second) % 26));
    proto << f.first << " ---644 0 0 " << path << "\n";
  }
  proto << "sub d--755 0 0\n";
  for (int i = 0; i < 40; ++i) proto << "n" << i << " ---644 0 0 " << dir << "/small\n";
  proto << "$\n$\n";
  const std::string protoPath = dir + "/proto";
  std::ofstream(protoPath) << proto.str();
  return protoPath;
}

inline std::map<std::string, std::string> SuperblockFields(const std::string& image) {
  const std::string out = TestSupport::ToolOutput({"xfs_db", "-r", "-c", "sb 0", "-c", "p", image});
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return fields;
}

// The free blocks xfs_db lists, one byte per block of the volume (1: free);
// `outside` counts listed blocks past its end.
inline std::vector<uint8_t> FreeBlocks(const std::string& image, uint64_t blocksPerGroup, uint64_t blocks,
                                       uint64_t& outside) {
  const std::string out = TestSupport::ToolOutput({"xfs_db", "-r", "-c", "freesp -d", image});
  std::vector<uint8_t> free(blocks, 0);
  outside = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t group = 0, block = 0, length = 0;
    std::string rest;
    // The extent lines have three numbers; the summary after them has more.
    if (!(fields >> group >> block >> length) || (fields >> rest)) continue;
    const uint64_t first = group * blocksPerGroup + block;
    for (uint64_t b = first; b < first + length; ++b) {
      if (b < blocks)
        free[b] = 1;
      else
        ++outside;
    }
  }
  return free;
}

// xfs_repair -n: exit 0 and no line saying what it would change.
inline std::string RepairComplaints(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"xfs_repair", "-n", "-f", image});
  std::string complaints;
  std::istringstream in(r.out + r.err);
  std::string line;
  while (std::getline(in, line))
    if (line.find("would") != std::string::npos) complaints += line + "\n";
  if (r.status != 0) complaints += "exit " + std::to_string(r.status) + "\n";
  return complaints;
}

// Names in the root and below "sub", with sizes, as xfs_db lists them.
inline std::string Listing(const std::string& image) {
  return TestSupport::ToolOutput({"xfs_db", "-r", "-c", "ls /", "-c", "ls /sub", image});
}

inline std::string Fname(const std::string& image) {
  return TestSupport::ToolOutput({"xfs_db", "-r", "-c", "sb 0", "-c", "p fname", image});
}

}  // namespace XfsTestSupport
