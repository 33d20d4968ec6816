#pragma once
// The real tools' reading of a volume beside the test walk's: 7z's listing
// of files and sizes, blkid's label, and the walk's problems as text.
#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/process.h"

namespace HfsImages {

// path -> size for files, -1 for folders, as `7z l -slt` lists them below
// the volume's own folder. With `errors`, 7z's exit status and the text
// after its "ERRORS:" line go there instead of failing the test.
inline std::map<std::string, int64_t> SevenZipListing(const std::string& volume, const std::string& label,
                                                      std::string* errors = nullptr) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"7z", "l", "-slt", "-thfs", volume});
  if (errors == nullptr) {
    EXPECT_EQ(r.status, 0) << "7z: " << r.err << r.out;
  } else if (r.status != 0) {
    const size_t at = r.out.find("ERRORS:");
    *errors = "7z exits " + std::to_string(r.status) +
              (at == std::string::npos ? "" : ": " + r.out.substr(at + 8, r.out.find('\n', at + 8) - at - 8));
  }
  std::map<std::string, int64_t> listing;
  std::istringstream lines(r.out.substr(std::min(r.out.size(), r.out.find("----------"))));
  std::string line;
  std::string path;
  bool folder = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Folder = ", 0) == 0) folder = line.substr(9) == "+";
    if (line.rfind("Size = ", 0) == 0 && path.rfind(label + "/", 0) == 0) {
      listing[path.substr(label.size() + 1)] = folder ? -1 : std::stoll("0" + line.substr(7));
    }
  }
  return listing;
}

inline std::map<std::string, int64_t> WalkListing(const HfsChecker::Walk& walk) {
  std::map<std::string, int64_t> listing;
  for (const HfsChecker::Item& item : walk.items)
    if (item.id != 2) listing[item.path] = item.recordType == 1 ? -1 : static_cast<int64_t>(item.dataSize);
  return listing;
}

inline std::string BlkidLabel(const std::string& path) {
  const std::string out = TestSupport::ToolOutput({"blkid", "-p", "-s", "LABEL", "-o", "value", path});
  return out.substr(0, out.find('\n'));
}

inline std::string Problems(const HfsChecker::Walk& walk) {
  std::string all;
  for (const std::string& p : walk.problems) all += p + "\n";
  return all;
}

// Sound for the walk, and as 7z and blkid read it.
inline void ExpectAgreesWithTools(const std::string& volume, const HfsChecker::Walk& walk) {
  EXPECT_TRUE(walk.problems.empty()) << Problems(walk);
  EXPECT_EQ(walk.label, "WALKED");
  EXPECT_EQ(BlkidLabel(volume), walk.label);
  EXPECT_EQ(SevenZipListing(volume, walk.label), WalkListing(walk));
  EXPECT_EQ(walk.fileCount, walk.header.fileCount);
  EXPECT_EQ(walk.folderCount, walk.header.folderCount);
  EXPECT_EQ(walk.freeBlocks, walk.header.freeBlocks);
}

}  // namespace HfsImages
