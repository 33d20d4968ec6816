#pragma once
// The test tree and the xorriso volumes made of it: deep folders, 1000
// files in one folder, names differing only in case or needing case
// folding, an empty file, a file to fragment and, for the big tree, a
// sparse file of 2 GiB and one byte. Volumes are cut out of the image
// where its Apple partition map says, kept sparse.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/process.h"

namespace HfsImages {

// The file the writer fragments, and its size.
constexpr const char* kFragmentedFile = "frag.bin";
constexpr uint32_t kFragmentedBytes = 96 * 1024;
constexpr uint64_t kBigBytes = (2ull << 30) + 1;

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::string MakeTree(const TestSupport::TempDir& dir, bool big) {
  const std::string tree = dir / (big ? "bigtree" : "tree");
  std::string deep = tree;
  for (int i = 1; i <= 12; ++i) deep += "/d" + std::to_string(i);
  TestSupport::ToolOutput({"mkdir", "-p", deep, tree + "/many"});
  HfsChecker::WriteFile(deep + "/leaf.txt", std::vector<uint8_t>(5000, 'l'));
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    HfsChecker::WriteFile(tree + "/many/" + name, std::vector<uint8_t>(static_cast<size_t>(i % 7) * 300 + 1, 'm'));
  }
  for (const char* name : {"Readme.TXT", "README.txt", "\xC3\x84rger", "\xC3\xA4rger", "\xCE\xA9mega", "\xCF\x89mega",
                           "Caf\xC3\xA9"})
    HfsChecker::WriteFile(tree + "/" + name, std::vector<uint8_t>(std::string(name).size() * 100, 'c'));
  HfsChecker::WriteFile(tree + "/empty", {});
  HfsChecker::WriteFile(tree + "/" + kFragmentedFile, Pattern(kFragmentedBytes, 7));
  if (big) TestSupport::ToolOutput({"truncate", "-s", std::to_string(kBigBytes), tree + "/big"});
  return tree;
}

// The HFS+ volume alone, at `volumePath`; false (with a failure) when
// xorriso or the cut fails.
// apmBlockSize: the Apple map's block size when not 0.
inline bool MakeVolume(const TestSupport::TempDir& dir, const std::string& tree, uint32_t blockSize,
                       const std::string& label, const std::string& volumePath, uint32_t apmBlockSize = 0) {
  const std::string iso = volumePath + ".iso";
  const std::string apm = apmBlockSize ? " -apm-block-size " + std::to_string(apmBlockSize) : "";
  // Through cp so that the image stays sparse however big its files are.
  const std::string script = "xorriso -as mkisofs -hfsplus -hfsplus-block-size " + std::to_string(blockSize) + apm +
                             " -V '" + label + "' '" + tree + "' | cp --sparse=always /dev/stdin '" + iso + "'";
  const TestSupport::RunResult made = TestSupport::RunProgram({"bash", "-c", "set -o pipefail; " + script});
  if (made.status != 0) {
    ADD_FAILURE() << "xorriso failed (" << made.status << "): " << made.err;
    return false;
  }
  (void)dir;
  const TestSupport::RunResult head = TestSupport::RunProgram({"head", "-c", "65536", iso});
  const std::vector<uint8_t> map(head.out.begin(), head.out.end());
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!HfsChecker::FindApmPartition(map, "Apple_HFS", offset, length)) {
    ADD_FAILURE() << "no Apple_HFS partition in the xorriso image";
    return false;
  }
  TestSupport::ToolOutput({"dd", "if=" + iso, "of=" + volumePath, "bs=1M", "iflag=skip_bytes,count_bytes",
                           "skip=" + std::to_string(offset), "count=" + std::to_string(length), "conv=sparse",
                           "status=none"});
  TestSupport::ToolOutput({"rm", "-f", iso});
  return true;
}

// The volumes the HFS+ tests of one process share, each made on first use,
// with the blocks xorriso leaves unowned freed; the copy as xorriso made
// it lies beside, named ".raw".
class Volumes {
 public:
  enum Kind { kSmall512, kSmall2048, kBig2048 };
  // Empty (after a failure) when xorriso or the cut failed.
  std::string Get(Kind kind) {
    std::string& path = made_[kind];
    if (!path.empty()) return path;
    const bool big = kind == kBig2048;
    std::string& tree = big ? bigTree_ : tree_;
    if (tree.empty()) tree = MakeTree(dir_, big);
    const std::string name = kind == kSmall512 ? "small512" : (big ? "big2048" : "small2048");
    if (!MakeVolume(dir_, tree, kind == kSmall512 ? 512 : 2048, "WALKED", dir_ / name)) return "";
    TestSupport::ToolOutput({"cp", "--sparse=always", dir_ / name, dir_ / name + ".raw"});
    HfsChecker::VolumeEditor editor(dir_ / name);
    editor.FreeUnowned();
    editor.Save();
    path = dir_ / name;
    return path;
  }
  const TestSupport::TempDir& Dir() const { return dir_; }

 private:
  TestSupport::TempDir dir_{"hfsplus-volumes"};
  std::string tree_, bigTree_;
  std::string made_[3];
};

inline Volumes& Shared() {
  static Volumes volumes;
  return volumes;
}

}  // namespace HfsImages
