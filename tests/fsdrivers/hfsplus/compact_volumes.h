#pragma once
// A tree small enough to make a volume of in a fraction of a second, and
// the xorriso volumes of it one test process shares: deep folders, a folder
// of 40 files, case-only and non-ASCII names, an empty file, the file the
// editor fragments, a name with ':' and a link.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/support/process.h"

namespace HfsCompact {

inline std::string MakeTree(const TestSupport::TempDir& dir) {
  const std::string tree = dir / "compact";
  std::string deep = tree;
  for (int i = 1; i <= 12; ++i) deep += "/d" + std::to_string(i);
  TestSupport::ToolOutput({"mkdir", "-p", deep, tree + "/many"});
  HfsChecker::WriteFile(deep + "/leaf.txt", std::vector<uint8_t>(5000, 'l'));
  for (int i = 0; i < 40; ++i)
    HfsChecker::WriteFile(tree + "/many/f" + std::to_string(1000 + i), HfsImages::Pattern(i * 301 + 1, i));
  for (const char* name : {"Readme.TXT", "README.txt", "\xC3\x84rger", "Caf\xC3\xA9"})
    HfsChecker::WriteFile(tree + "/" + name, std::vector<uint8_t>(std::string(name).size() * 100, 'c'));
  HfsChecker::WriteFile(tree + "/empty", {});
  HfsChecker::WriteFile(tree + "/" + HfsImages::kFragmentedFile, HfsImages::Pattern(HfsImages::kFragmentedBytes, 7));
  HfsChecker::WriteFile(tree + "/a:b", std::vector<uint8_t>(3, 'x'));
  TestSupport::ToolOutput({"ln", "-s", "d1/d2", tree + "/link"});
  return tree;
}

// Label "COMPACT", the blocks xorriso leaves unowned freed; empty (after a
// failure) when xorriso fails.
class Volumes {
 public:
  std::string Get(uint32_t blockSize) {
    std::string& path = made_[blockSize];
    if (!path.empty()) return path;
    if (tree_.empty()) tree_ = MakeTree(dir_);
    const std::string volume = dir_ / ("compact" + std::to_string(blockSize));
    if (!HfsImages::MakeVolume(dir_, tree_, blockSize, "COMPACT", volume)) return "";
    HfsChecker::VolumeEditor editor(volume);
    editor.FreeUnowned();
    editor.Save();
    path = volume;
    return path;
  }

 private:
  TestSupport::TempDir dir_{"hfsplus-compact"};
  std::string tree_;
  std::map<uint32_t, std::string> made_;
};

inline Volumes& Shared() {
  static Volumes volumes;
  return volumes;
}

}  // namespace HfsCompact
