#pragma once
// What the real tools show of a file system, and what drive-ls -l -R shows
// of a drive, as one form: path below the root -> (kind letter, size);
// directories' sizes are not compared.
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace DriveOracles {

using Listing = std::map<std::string, std::pair<char, uint64_t>>;
using Tool = std::function<TestSupport::RunResult(const std::vector<std::string>& args)>;

// drive-ls -l -R output of one drive: "K SIZE DATE TIME X:/path[ -> target]".
inline Listing ParseListed(const std::string& output, const std::string& drive) {
  Listing out;
  std::istringstream lines(output);
  std::string line;
  const std::string prefix = " " + drive + ":/";
  while (std::getline(lines, line)) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + prefix.size());
    const size_t arrow = path.find(" -> ");
    if (arrow != std::string::npos) path.resize(arrow);
    std::istringstream fields(line);
    char kind = 0;
    uint64_t size = 0;
    fields >> kind >> size;
    out[path] = {kind, kind == 'd' ? 0 : size};
  }
  return out;
}

// mdir's paths; each file's size from what mtype prints of it.
inline Listing MdirListing(const Tool& mtool) {
  Listing fat;
  const TestSupport::RunResult mdir = mtool({"mdir", "-/", "-a", "-b", "::/"});
  std::istringstream lines(mdir.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("::/", 0) != 0) continue;
    std::string path = line.substr(3);
    const bool directory = !path.empty() && path.back() == '/';
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    uint64_t size = 0;
    if (!directory) size = mtool({"mtype", "::/" + path}).out.size();
    fat[path] = {directory ? 'd' : '-', size};
  }
  return fat;
}

// debugfs ls -l of every directory, from the root down.
inline void DebugfsTree(const Tool& debugfs, const std::string& dir, Listing& out) {
  const TestSupport::RunResult r = debugfs({"-R", "ls -l " + (dir.empty() ? std::string("/") : "/" + dir)});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string inode, mode, type, uid, gid, date, time, name;
    uint64_t size = 0;
    if (!(fields >> inode >> mode >> type >> uid >> gid >> size >> date >> time >> name)) continue;
    if (name == "." || name == "..") continue;
    const char kind = mode.size() == 5 && mode[0] == '4' ? 'd' : (mode.rfind("120", 0) == 0 ? 'l' : '-');
    const std::string path = dir.empty() ? name : dir + "/" + name;
    out[path] = {kind, kind == 'd' ? 0 : size};
    if (kind == 'd') DebugfsTree(debugfs, path, out);
  }
}

// ntfsls -l of a whole NTFS volume (its root).
inline Listing NtfsListing(const std::string& volume) {
  Listing ntfs;
  const TestSupport::RunResult nls = TestSupport::RunProgram({"ntfsls", "-l", volume});
  std::istringstream lines(nls.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t size = 0;
    std::string month, day, time, year, name;
    if (fields >> size >> month >> day >> time >> year >> name) ntfs[name] = {'-', size};
  }
  return ntfs;
}

// The NTFS system files ('$...') taken out of our listing.
inline Listing WithoutSystemFiles(Listing listing) {
  for (auto it = listing.begin(); it != listing.end();) it = it->first[0] == '$' ? listing.erase(it) : std::next(it);
  return listing;
}

}  // namespace DriveOracles
