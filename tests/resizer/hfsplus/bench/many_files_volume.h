#pragma once
// The benchmarks' volume of 100,000 files: 100 folders of 1000 small files
// laid out by xorriso in 2048-byte blocks, the blocks it leaves unowned
// freed, written to `path`; `work` holds the tree and the image meanwhile.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/process.h"

namespace HfsBench {

inline void MakeManyFilesVolume(const std::string& work, const std::string& path, int folders = 100) {
  const std::string tree = work + "/tree";
  for (int f = 0; f < folders; ++f) {
    const std::string folder = tree + "/folder" + std::to_string(f);
    TestSupport::RunProgram({"mkdir", "-p", folder});
    for (int i = 0; i < 1000; ++i)
      HfsChecker::WriteFile(folder + "/file" + std::to_string(i), std::vector<uint8_t>(1 + i % 5, 'x'));
  }
  const std::string iso = path + ".iso";
  TestSupport::RunProgram({"xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size", "2048", "-V", "BENCH",
                           "-o", iso, tree});
  const TestSupport::RunResult head = TestSupport::RunProgram({"head", "-c", "65536", iso});
  const std::vector<uint8_t> map(head.out.begin(), head.out.end());
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!HfsChecker::FindApmPartition(map, "Apple_HFS", offset, length)) throw std::runtime_error("no HFS+ volume");
  TestSupport::RunProgram({"dd", "if=" + iso, "of=" + path, "bs=1M", "iflag=skip_bytes,count_bytes",
                           "skip=" + std::to_string(offset), "count=" + std::to_string(length), "status=none"});
  TestSupport::RunProgram({"rm", "-rf", iso, tree});
  HfsChecker::VolumeEditor editor(path);
  editor.FreeUnowned();
  editor.Save();
}

}  // namespace HfsBench
